// Lines per second through Logger::Println against the floor it is built on: a loop of one
// write(2) per line of the same, pre-built text into a file opened for appending. Prints the
// ratio of the two rates at the end ("Println/write ratio").
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "qvutils/logger/logger.h"

namespace {

namespace lg = qvutils::logger;

std::string g_agentDir;

// A line the daemon writes for every blocked device.
void logBlockedDevice(lg::Logger& logger) {
  logger.Println("Blocked USB device", "idVendor:", "0781", "idProduct:", "5567",
                 "path:", "/sys/bus/usb/devices/1-1.2/authorized");
}

void truncateLogs() {
  for (const auto& entry : std::filesystem::directory_iterator(g_agentDir + "/logs")) {
    std::filesystem::remove_all(entry.path());
  }
}

void BM_Println(benchmark::State& state) {
  auto logger = lg::StartLoggingToFile("qvbench", g_agentDir, false, "");
  for (auto _ : state) logBlockedDevice(*logger);
  state.SetItemsProcessed(state.iterations());
  lg::EndLoggingToFile("qvbench");
  truncateLogs();
}

// With self-rotation on, every line also compares the time with the next slot.
void BM_PrintlnSelfRotation(benchmark::State& state) {
  auto logger = lg::StartLoggingToFile("qvbench", g_agentDir, true, "");
  for (auto _ : state) logBlockedDevice(*logger);
  state.SetItemsProcessed(state.iterations());
  lg::EndLoggingToFile("qvbench");
  truncateLogs();
}

void BM_PlainWrite(benchmark::State& state) {
  const std::string line = lg::TimestampNow() + " | " + std::to_string(getpid()) +
                           " | INFO | [Blocked USB device idVendor: 0781 idProduct: 5567 path: "
                           "/sys/bus/usb/devices/1-1.2/authorized]\n";
  const std::string path = g_agentDir + "/logs/plain0.log";
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    state.SkipWithError("cannot open the plain file");
    return;
  }
  for (auto _ : state) {
    ssize_t n = write(fd, line.data(), line.size());
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
  close(fd);
  truncateLogs();
}

BENCHMARK(BM_Println);
BENCHMARK(BM_PrintlnSelfRotation);
BENCHMARK(BM_PlainWrite);

// Keeps the console output and remembers each benchmark's lines per second.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rates;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.real_accumulated_time > 0) {
        rates[run.run_name.function_name] = static_cast<double>(run.iterations) / run.real_accumulated_time;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string pattern = (std::filesystem::temp_directory_path() / "qvlogger_bench_XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  g_agentDir = pattern;
  std::filesystem::create_directory(g_agentDir + "/logs");

  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::filesystem::remove_all(g_agentDir);

  auto rate = [&](const char* name) {
    auto it = reporter.rates.find(name);
    return it == reporter.rates.end() ? 0.0 : it->second;
  };
  const double println = rate("BM_Println"), selfRotation = rate("BM_PrintlnSelfRotation"),
               plain = rate("BM_PlainWrite");
  if (println > 0 && plain > 0) {
    std::printf("Println: %.0f lines/s, write(2): %.0f lines/s\n", println, plain);
    std::printf("Println/write ratio: %.3f\n", println / plain);
  }
  if (selfRotation > 0 && plain > 0) {
    std::printf("Println (self-rotation on)/write ratio: %.3f\n", selfRotation / plain);
  }
  return 0;
}
