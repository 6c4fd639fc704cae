// One HTTPS POST with a client certificate to the server emulator: through a fresh HttpConnection
// set up as the request code sets it up (root store, decrypted client key and certificate), and
// through the curl command line with the same files to the same emulator. Prints the median wall
// time per request of each and their ratio (connection / curl; below 1 is faster than curl).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qvutils/base/command.h"
#include "qvutils/crypto/crypto.h"
#include "qvutils/http/connection.h"
#include "qvutils/testing/crypto_test_support.h"
#include "tools/emulator/emulator.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A file that cannot be opened gives an empty string, not an error.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sorts its own copy. An even count takes the upper of the two middle values, so 50 rounds use the
// 26th smallest; an empty sample gives 0.
double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // atoi turns text that is not a number into 0, which max raises to 1, so at least one round
  // runs.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  // The process ID in the name keeps simultaneous runs out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("qvhttp-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // Has to precede the EncryptWithSalt calls below, which assemble the master key from what is
  // installed here.
  qvutils::crypto::testing::InstallMasterKeyTable((dir / "agent").string());

  std::string error;
  qvtools::emulator::Options options;
  options.Tls = true;
  options.RequireClientCertificate = true;
  options.Dir = dir / "pki";
  auto emulator = qvtools::emulator::Emulator::Start(options, &error);
  if (!emulator) {
    std::fprintf(stderr, "emulator: %s\n", error.c_str());
    return 1;
  }
  emulator->SetResource("/api/agent/status", "{\"Result\":\"ok\"}");
  const std::string port = std::to_string(emulator->Port());
  const std::string body = "{\"UsbBlockStatus\":\"block\",\"ComputerName\":\"bench-host\"}";
  const std::string salt = "1700000000";

  // Stored as the agent stores them: encrypted with the install time as salt key.
  const std::string encryptedKey = qvutils::crypto::EncryptWithSalt(readFile(emulator->ClientKey()), salt);
  // The salt used here must be the one later passed to SetClientCertificate, or the key and
  // certificate would not decrypt.
  const std::string encryptedCert = qvutils::crypto::EncryptWithSalt(readFile(emulator->ClientCertificate()), salt);
  // The root store is loaded once, outside the timed loop, whereas each curl process reads its CA
  // file anew.
  const auto pool = qvutils::crypto::LoadCACertFromFile(emulator->CaCertificate().string(), "");
  if (encryptedKey.empty() || encryptedCert.empty() || !pool.value_or(nullptr)) {
    std::fprintf(stderr, "setup failed: %s\n", pool.error().Message.c_str());
    return 1;
  }
  qvutils::http::ServerSettings info;
  info.M_qvServerProtocol = "https";
  info.M_qvInstallTime = salt;

  std::vector<double> ours, theirs;
  int failures = 0;
  for (int i = 0; i < rounds; ++i) {
    // The clock starts before the connection is constructed, so decrypting the key and certificate
    // counts in every round.
    const auto start = Clock::now();
    qvutils::http::HttpConnection c(qvutils::http::Sources{});
    c.InitSettings(info, false);
    c.SetProtocol(info, false);
    c.SetRootCACertificate(*pool);
    c.SetClientCertificate(encryptedKey, encryptedCert, salt);
    c.SetBasicAuthDetails("1", "token");
    c.SetContentType(1);
    const qvutils::errors::Error result = c.SendData("127.0.0.1", port, "api/agent/status", body);
    std::string answer;
    // Reading and closing the body stay inside the timed span, since curl's time also covers
    // receiving the whole answer.
    const bool read = c.ReadResponseBody(answer);
    c.CloseResponseBody();
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // Checked after the clock has stopped. A failed round still leaves its time in the sample, but
    // makes the exit status 1.
    if (!result.Ok() || !read || c.GetResponseStatusCode() != 200) ++failures;
  }
  const std::string url = "https://127.0.0.1:" + port + "/api/agent/status?uniqueValue=";
  // The curl rounds follow all the connection rounds, and each includes starting and reaping a
  // process.
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    // The body goes to /dev/null and -s silences progress, so standard output holds just the
    // status code and can be compared with "200".
    const auto outcome = qvutils::Execute(
        "curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert", emulator->CaCertificate().string(),
                 "--cert", emulator->ClientCertificate().string(), "--key", emulator->ClientKey().string(), "-u",
                 "1:token", "-H", "Content-Type: application/json", "--data-binary", body, url});
    theirs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!(outcome && outcome->Succeeded()) || outcome->out != "200") ++failures;
  }
  // The emulator is stopped before the directory holding its certificates and keys is removed.
  emulator->Stop();
  fs::remove_all(dir);

  const double a = medianMs(ours), b = medianMs(theirs);
  std::printf("HTTPS POST with client certificate, %d rounds each\n", rounds);
  std::printf("  HttpConnection (fresh, keys decrypted): median %.2f ms\n", a);
  std::printf("  curl command line:                      median %.2f ms\n", b);
  // Medians of 6 ms and 12 ms print 0.50; the test avoids dividing by a zero median.
  std::printf("  ratio connection/curl: %.2f\n", b > 0 ? a / b : 0.0);
  if (failures) std::printf("  failed requests: %d\n", failures);
  return failures ? 1 : 0;
}
