// `qvusbreport block` end to end against the server emulator, next to curl doing the same post
// (needs root): the sandbox holds an enrolled agent (token, client certificate and key stored
// encrypted as the agent keeps them) and the emulator, in the sandbox's network, refuses the
// report resource to a client without a certificate from its CA. Rounds alternate the reporter,
// curl posting the same body to the same resource with the same certificate and key in clear
// PEM, and the bare starts (/bin/true, qvusbreport without an argument, "curl --version"). A
// process's wall time is taken inside the sandbox by a shell around it (fork to reap), and also
// around the harness's whole Run. Every post is checked: exit status, and exactly one POST of
// the expected body and query recorded by the emulator. Prints median, p10 and p90 of each and
// the ratio of the medians, then where the reporter's time goes: the medians of the steps
// between lines of its own log, over every round.
//
//   report_bench [--rounds N] [--timeline] [--strace FILE] [--program PATH] [--serve DIR]
//     --timeline     every line the reporter logged in its last run, with the gap before it
//     --strace FILE  one more run under "strace -f -ttt -T", its trace copied to FILE
//     --program PATH another build of qvusbreport in place of this one's (a before-and-after)
//     --serve DIR    no rounds: after the first report and curl post, writes DIR/enter (the
//                    sandbox's namespaces, then exec of its arguments) and prints both commands
//                    through it, for a timer of whole processes outside; when something writes
//                    to the pipe DIR/stop, checks every request the emulator recorded meanwhile
//                    and prints how many posts came from each
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/logtime.h"
#include "tests/system/agenttree.h"
#include "tests/system/commsagent.h"

using namespace qvtest;

namespace {

using Clock = std::chrono::steady_clock;

struct Flags {
  int rounds = 30;
  bool timeline = false;
  std::string strace;
  std::string program = QVUSBREPORT_BIN;
  std::string serve;
};

bool parseFlags(int argc, char** argv, Flags& flags) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      flags.rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--timeline") {
      flags.timeline = true;
    } else if (a == "--strace" && i + 1 < argc) {
      flags.strace = argv[++i];
    } else if (a == "--program" && i + 1 < argc) {
      flags.program = argv[++i];
    } else if (a == "--serve" && i + 1 < argc) {
      flags.serve = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--rounds N] [--timeline] [--strace FILE] [--program PATH] [--serve DIR]\n",
                   argv[0]);
      return false;
    }
  }
  return true;
}

// The summary "block" posts for the enrolled agent, as the reporter encodes it.
std::string blockBody() {
  return "[\n\t{\n\t\t\"blocked_list\": \"2\",\n\t\t\"configType\": \"1\",\n\t\t\"domainName\": \"--\",\n\t\t"
         "\"resourceId\": \"" +
         kResourceId + "\",\n\t\t\"unblocked_list\": \"\",\n\t\t\"userName\": \"--\"\n\t}\n]";
}

// Nearest-rank percentile of an unsorted sample.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(p * static_cast<double>(v.size()) + 0.999999);
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// What the emulator recorded for one run: empty when it was exactly one POST of the expected
// body to the expected resource with a verified client certificate, else what was wrong.
std::string checkPost(Agent& agent, const std::string& body, const std::string& query) {
  const std::vector<ReceivedRequest> all = agent.Server().Requests();
  const std::vector<ReceivedRequest> posts = agent.RequestsFor("usbreport", "POST");
  if (posts.size() != 1 || all.size() != 1)
    return std::to_string(posts.size()) + " report POSTs among " + std::to_string(all.size()) + " requests";
  if (posts[0].Body != body) return "body differs: " + posts[0].Body;
  if (posts[0].Query != query) return "query differs: " + posts[0].Query;
  if (!posts[0].ClientCertificateVerified) return "no verified client certificate";
  return "";
}

void printFigures(const char* what, const std::vector<double>& ms) {
  std::printf("  %-38s median %7.2f ms   p10 %7.2f ms   p90 %7.2f ms\n", what, percentile(ms, 0.5), percentile(ms, 0.1),
              percentile(ms, 0.9));
}

// One line of the reporter's log: its time and the text after "| pid | INFO |".
struct LogLine {
  int64_t At;
  std::string Text;
};

std::vector<LogLine> logLines(const std::string& log) {
  std::vector<LogLine> out;
  for (const std::string& line : Lines(log)) {
    const int64_t at = qvbench::LogLineMicros(line);
    if (at < 0) continue;
    size_t text = line.find(" | ");
    for (int bars = 0; bars < 2 && text != std::string::npos; ++bars) text = line.find('|', text + 3);
    out.push_back({at, text == std::string::npos ? line : line.substr(text + 1)});
  }
  return out;
}

// The reporter's steps, each from the first log line holding From to the first line from there
// on holding To; "" stands for the process's start (From) or its end (To).
struct Step {
  const char* Name;
  const char* From;
  const char* To;
};
const Step kSteps[] = {
    {"fork, exec, libraries, settings, log start", "", "Entered Main"},
    {"instance lock", "Received Arguments :", "Entered qvutils.InitializeServerInfo()"},
    {"server information, system details", "Entered qvutils.InitializeServerInfo()",
     "Exiting qvutils.InitializeSystemDetailsFromFile()"},
    {"root store (the agent's two files)", "Entered crypto.LoadCACertFromFile()",
     "Exiting crypto.LoadCACertFromFile()"},
    {"client certificate files read", "Exiting loadRootCert", "Successfully loaded Client Certificate."},
    {"auth-props read, token decrypted", "Successfully loaded Client Certificate.", "Successfully got authtoken."},
    {"curl handle made", "Entered HttpConnection.SendData()", "Connect Time Out Added"},
    {"key and certificate decrypted, TLS set", "No proxy.", "Read-Write Time Out Added"},
    {"connect, TLS handshake, POST, answer", "Request URL :", "Response Code :"},
    {"server information write-back check", "Response Code :", "Exiting HttpSender.Send()"},
    {"access-log flush", "Exiting HttpSender.Send()", "Exiting Main"},
    {"exit and reap", "Exiting Main", ""},
};

// One program run in the sandbox, timed twice.
struct Timed {
  RunResult Run;
  double InnerMs = -1;         // fork to reap, as a shell in the sandbox sees it; -1 when not recorded
  double OuterMs = 0;          // the harness's Run: nsenter, its shell, the program, the harness's wait
  int64_t Start = 0, End = 0;  // the inner window, microseconds since the epoch
};

// The shell that times the program: the program and its arguments come from the environment
// and "$@", so its own command line stays short.
const char* kTimer =
    "s=$EPOCHREALTIME; \"$QV_PROGRAM\" \"$@\"; rc=$?; e=$EPOCHREALTIME; echo \"$s $e\" > \"$QV_TIMES\"; exit $rc";

Timed timedRun(Sandbox& sb, const std::string& program, const std::vector<std::string>& args, RunOptions options) {
  const std::string times = sb.Scratch() + "/times";
  std::filesystem::remove(times);
  options.env.push_back("QV_PROGRAM=" + program);
  options.env.push_back("QV_TIMES=" + times);
  std::vector<std::string> argv = {"/bin/bash", "-c", kTimer, "bash"};
  argv.insert(argv.end(), args.begin(), args.end());
  Timed t;
  const Clock::time_point start = Clock::now();
  t.Run = sb.Run(argv, options);
  t.OuterMs = msSince(start);
  long long s1 = 0, s2 = 0, e1 = 0, e2 = 0;
  if (std::filesystem::exists(times) &&
      std::sscanf(ReadHostFile(times).c_str(), "%lld.%lld %lld.%lld", &s1, &s2, &e1, &e2) == 4) {
    t.Start = s1 * 1000000 + s2;
    t.End = e1 * 1000000 + e2;
    t.InnerMs = (t.End - t.Start) / 1000.0;
  }
  return t;
}

// The milliseconds of step in one run's log, -1 when a line is missing.
double stepMs(const Step& step, const std::vector<LogLine>& lines, int64_t start, int64_t end) {
  size_t i = 0;
  int64_t from = start;
  if (*step.From) {
    while (i < lines.size() && lines[i].Text.find(step.From) == std::string::npos) ++i;
    if (i == lines.size()) return -1;
    from = lines[i].At;
  }
  int64_t to = end;
  if (*step.To) {
    while (i < lines.size() && lines[i].Text.find(step.To) == std::string::npos) ++i;
    if (i == lines.size()) return -1;
    to = lines[i].At;
  }
  return (to - from) / 1000.0;
}

// A word as a shell would read it back.
std::string quoted(const std::string& word) {
  if (!word.empty() &&
      word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-:@%{}=") ==
          std::string::npos)
    return word;
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string commandLine(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + quoted(w);
  return out;
}

// --serve: the two commands for an outside timer, then the check of every post they made.
int serve(const std::string& dir, Agent& agent, const std::string& report, const std::vector<std::string>& curlArgs,
          const std::string& query) {
  std::filesystem::create_directories(dir);
  const std::string enter = dir + "/enter", stop = dir + "/stop";
  {
    std::ofstream script(enter, std::ios::trunc);
    script << "#!/bin/sh\n# enters the benchmark's sandbox, then becomes the program named\nexec "
           << commandLine(agent.Box().EnterCommand()) << " \"$@\"\n";
  }
  std::filesystem::permissions(enter, std::filesystem::perms(0755));
  std::filesystem::remove(stop);
  if (mkfifo(stop.c_str(), 0600) != 0) {
    std::perror("mkfifo");
    return 1;
  }
  std::vector<std::string> curl = {enter, "curl"};
  curl.insert(curl.end(), curlArgs.begin(), curlArgs.end());
  agent.Server().ClearRequests();
  std::printf("reporter: %s\ncurl:     %s\nready; write to %s when done\n",
              commandLine({enter, report, "block"}).c_str(), commandLine(curl).c_str(), stop.c_str());
  std::fflush(stdout);
  {
    std::ifstream waiting(stop);  // opens when a writer does
    std::string ignored;
    while (std::getline(waiting, ignored)) {
    }
  }
  int reports = 0, curls = 0, faults = 0;
  for (const ReceivedRequest& r : agent.Server().Requests()) {
    std::string fault;
    if (r.Method != "POST" || r.Path != "/usbreport") {
      fault = r.Method + " " + r.Path;
    } else if (r.Body != blockBody()) {
      fault = "body differs: " + r.Body;
    } else if (r.Query != query) {
      fault = "query differs: " + r.Query;
    } else if (!r.ClientCertificateVerified) {
      fault = "no verified client certificate";
    }
    if (!fault.empty()) {
      if (++faults <= 5) std::printf("  wrong request: %s\n", fault.c_str());
      continue;
    }
    (Header(r, "User-Agent").rfind("curl/", 0) == 0 ? curls : reports)++;
  }
  std::printf("recorded: %d report posts by qvusbreport, %d by curl, each exactly as expected; %d other requests\n",
              reports, curls, faults);
  return faults ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  if (!parseFlags(argc, argv, flags)) return 2;
  if (!SandboxUnavailableReason().empty()) {
    std::fprintf(stderr, "report_bench: sandbox unavailable: %s\n", SandboxUnavailableReason().c_str());
    return 1;
  }

  qvtools::emulator::Options options = ServerOptions();
  options.Server->RequireClientCertificateForResources = true;
  Agent agent(flags.program, options);
  agent.WriteServerInfo();
  agent.Enrolled();
  Sandbox& sb = agent.Box();
  RunOptions runOptions;
  runOptions.timeout = std::chrono::seconds(60);
  const std::string report = agent.Program();

  // One untimed run first: it shows the resource the reporter posts to, which curl then uses.
  const Timed warm = timedRun(sb, report, {"block"}, runOptions);
  const std::vector<ReceivedRequest> first = agent.RequestsFor("usbreport", "POST");
  if (warm.Run.status != 0 || warm.InnerMs < 0 || first.size() != 1 || first[0].Body != blockBody()) {
    std::fprintf(stderr, "the first report failed (status %d, %zu posts):\n%s%s\n%s\n", warm.Run.status, first.size(),
                 warm.Run.out.c_str(), warm.Run.err.c_str(), agent.AgentLog().c_str());
    return 1;
  }
  const std::string query = first[0].Query;
  const std::string url = "https://" + first[0].Address + ":" + agent.Port() + "/usbreport?" + query;

  // curl's copies: the same client identity in clear PEM, the CA, the body. It sends
  // "Connection: close" as the reporter does: on a kept-alive connection the emulator's answer
  // waits about 40 ms (its small writes without TCP_NODELAY meet the client's delayed ACK), which
  // would be the emulator's time, not curl's. curl prints the status and its own connect,
  // handshake-done, total and request-sent times in seconds.
  const std::string scratch = sb.Scratch();
  sb.WriteFile(scratch + "/ca.pem", agent.Ca());
  sb.WriteFile(scratch + "/client.pem", ReadHostFile(agent.Server().ClientCertificate()));
  sb.WriteFile(scratch + "/client.key", ReadHostFile(agent.Server().ClientKey()), 0600);
  sb.WriteFile(scratch + "/body.json", blockBody());
  const std::vector<std::string> curlArgs = {
      "-s",
      "-o",
      "/dev/null",
      "-w",
      "%{http_code} %{time_connect} %{time_appconnect} %{time_total} %{time_pretransfer}",
      "--cacert",
      scratch + "/ca.pem",
      "--cert",
      scratch + "/client.pem",
      "--key",
      scratch + "/client.key",
      "-u",
      "1:" + kToken,
      "-H",
      "Content-Type: application/json",
      "-H",
      "Connection: close",
      "--data-binary",
      "@" + scratch + "/body.json",
      url};
  // curl's own view of its transfer, without its start and exit.
  std::vector<double> curlConnects, curlHandshakes, curlAnswers, curlTransfers;
  auto curlOk = [&](const Timed& c, std::string& fault) {
    int code = 0;
    double connect = 0, appconnect = 0, total = 0, sent = 0;
    if (c.Run.status != 0 || c.InnerMs < 0 ||
        std::sscanf(c.Run.out.c_str(), "%d %lf %lf %lf %lf", &code, &connect, &appconnect, &total, &sent) != 5 ||
        code != 200) {
      fault = "status " + std::to_string(c.Run.status) + ", " + c.Run.out + " " + c.Run.err;
      return false;
    }
    curlConnects.push_back(connect * 1000);
    curlHandshakes.push_back((appconnect - connect) * 1000);
    curlAnswers.push_back((total - sent) * 1000);
    curlTransfers.push_back(total * 1000);
    return true;
  };
  agent.Server().ClearRequests();
  std::string warmFault;
  if (!curlOk(timedRun(sb, "curl", curlArgs, runOptions), warmFault) ||
      !(warmFault = checkPost(agent, blockBody(), query)).empty()) {
    std::fprintf(stderr, "the first curl post failed: %s\n", warmFault.c_str());
    return 1;
  }
  for (auto* v : {&curlConnects, &curlHandshakes, &curlAnswers, &curlTransfers}) v->clear();
  if (!flags.serve.empty()) return serve(flags.serve, agent, report, curlArgs, query);

  // Per series: the inner (fork to reap) and outer (harness's Run) times.
  struct Series {
    const char* Name;
    std::vector<double> Inner, Outer;
    void Add(const Timed& t) {
      Inner.push_back(t.InnerMs);
      Outer.push_back(t.OuterMs);
    }
  };
  Series reports{"qvusbreport block", {}, {}}, curls{"curl, the same post", {}, {}};
  Series trues{"/bin/true", {}, {}}, reportStarts{"qvusbreport without an argument", {}, {}},
      curlStarts{"curl --version", {}, {}};
  std::vector<std::vector<double>> steps(std::size(kSteps));
  std::vector<double> rests;  // per run: the whole less its steps
  std::vector<LogLine> lastLines;
  int64_t lastStart = 0;
  int failures = 0;
  for (int i = 0; i < flags.rounds; ++i) {
    const std::string logBefore = agent.AgentLog();
    agent.Server().ClearRequests();
    const Timed r = timedRun(sb, report, {"block"}, runOptions);
    std::string fault = checkPost(agent, blockBody(), query);
    if (r.Run.status != 0 || !r.Run.out.empty() || r.InnerMs < 0)
      fault = "status " + std::to_string(r.Run.status) + ": " + r.Run.out + r.Run.err;
    if (!fault.empty()) {
      std::fprintf(stderr, "round %d, qvusbreport: %s\n", i + 1, fault.c_str());
      ++failures;
    } else {
      reports.Add(r);
      // This run's lines are what it appended; a log that rotated meanwhile gives no steps.
      const std::string logAfter = agent.AgentLog();
      if (logAfter.size() > logBefore.size() && logAfter.compare(0, logBefore.size(), logBefore) == 0) {
        lastLines = logLines(logAfter.substr(logBefore.size()));
        lastStart = r.Start;
        double rest = r.InnerMs;
        for (size_t s = 0; s < std::size(kSteps); ++s) {
          const double ms = stepMs(kSteps[s], lastLines, r.Start, r.End);
          if (ms >= 0) steps[s].push_back(ms);
          rest -= std::max(ms, 0.0);
        }
        rests.push_back(rest);
      }
    }

    agent.Server().ClearRequests();
    const Timed c = timedRun(sb, "curl", curlArgs, runOptions);
    fault.clear();
    if (curlOk(c, fault)) fault = checkPost(agent, blockBody(), query);
    if (!fault.empty()) {
      std::fprintf(stderr, "round %d, curl: %s\n", i + 1, fault.c_str());
      ++failures;
    } else {
      curls.Add(c);
    }

    // Bare starts: nothing read, nothing sent.
    const Timed t = timedRun(sb, "/bin/true", {}, runOptions);
    const Timed rs = timedRun(sb, report, {}, runOptions);
    const Timed cs = timedRun(sb, "curl", {"--version"}, runOptions);
    if (t.Run.status != 0 || rs.Run.status != 1 || cs.Run.status != 0 || t.InnerMs < 0 || rs.InnerMs < 0 ||
        cs.InnerMs < 0) {
      std::fprintf(stderr, "round %d: a bare start failed (%d, %d, %d)\n", i + 1, t.Run.status, rs.Run.status,
                   cs.Run.status);
      ++failures;
    } else {
      trues.Add(t);
      reportStarts.Add(rs);
      curlStarts.Add(cs);
    }
  }

  std::printf("qvusbreport block against curl, HTTPS POST with client certificate, %d rounds\n", flags.rounds);
  std::printf("  resource: %s\n", url.c_str());
  std::printf("wall time of the whole process (fork to reap, timed by a shell in the sandbox):\n");
  for (const Series* s : {&reports, &curls}) printFigures(s->Name, s->Inner);
  const double a = percentile(reports.Inner, 0.5), b = percentile(curls.Inner, 0.5);
  std::printf("  ratio of medians qvusbreport/curl: %.2f\n", b > 0 ? a / b : 0.0);
  std::printf("bare starts (nothing read, nothing sent):\n");
  for (const Series* s : {&trues, &reportStarts, &curlStarts}) printFigures(s->Name, s->Inner);
  std::printf("the same through the harness's whole Run (nsenter, a shell, the timing shell, the harness's wait):\n");
  for (const Series* s : {&reports, &curls, &trues}) printFigures(s->Name, s->Outer);
  const double ao = percentile(reports.Outer, 0.5), bo = percentile(curls.Outer, 0.5);
  std::printf("  ratio of medians qvusbreport/curl: %.2f\n", bo > 0 ? ao / bo : 0.0);
  std::printf("curl's own times (-w):\n");
  printFigures("TCP connect", curlConnects);
  printFigures("TLS handshake", curlHandshakes);
  printFigures("request sent to answer read", curlAnswers);
  printFigures("transfer, all of it", curlTransfers);

  std::printf("qvusbreport block, its steps from its log (median over the rounds):\n");
  for (size_t s = 0; s < std::size(kSteps); ++s) {
    if (steps[s].empty()) {
      std::printf("  %-42s   (log lines not found)\n", kSteps[s].Name);
      continue;
    }
    std::printf("  %-42s %7.2f ms   p90 %7.2f ms\n", kSteps[s].Name, percentile(steps[s], 0.5),
                percentile(steps[s], 0.9));
  }
  std::printf("  %-42s %7.2f ms   p90 %7.2f ms\n", "between the steps (whole less the steps)", percentile(rests, 0.5),
              percentile(rests, 0.9));

  if (flags.timeline && !lastLines.empty()) {
    std::printf("last run's log, the gap before each line:\n");
    int64_t previous = lastStart;
    for (const LogLine& line : lastLines) {
      std::printf("  %8.2f ms  %s\n", (line.At - previous) / 1000.0, line.Text.substr(0, 100).c_str());
      previous = line.At;
    }
  }

  if (!flags.strace.empty()) {
    // strace's command line names only the shell, for the reporter's instance check.
    const std::string trace = scratch + "/report.strace";
    agent.Server().ClearRequests();
    RunOptions traced = runOptions;
    traced.env.push_back("QV_PROGRAM=" + report);
    const RunResult s =
        sb.Run({"strace", "-f", "-ttt", "-T", "-o", trace, "/bin/sh", "-c", "exec \"$QV_PROGRAM\" block"}, traced);
    const std::string fault = checkPost(agent, blockBody(), query);
    if (s.status != 0 || !fault.empty()) {
      std::fprintf(stderr, "the traced run failed (status %d): %s %s\n", s.status, fault.c_str(), s.err.c_str());
      ++failures;
    } else {
      std::filesystem::copy_file(trace, flags.strace, std::filesystem::copy_options::overwrite_existing);
      std::printf("strace of one more run: %s\n", flags.strace.c_str());
    }
  }
  if (failures) std::printf("failed runs: %d\n", failures);
  return failures ? 1 : 0;
}
