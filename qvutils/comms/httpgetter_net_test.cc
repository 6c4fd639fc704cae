// The GET loop and its preparation against the emulator: the tried set, the port rules, the
// statuses that delete credentials, resumption and its Range per address, the download lock
// shared with another process, 304, "skip_ds", the probe, and the mode of a downloaded credential.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "qvutils/comms/internal/httpgetter.h"
#include "qvutils/http/connection.h"
#include "qvutils/store/json.h"
#include "qvutils/store/locks.h"
#include "qvutils/testing/comms_test_support.h"

namespace qvutils {
namespace {

using qvtools::emulator::Behaviour;
using qvtools::emulator::ReceivedRequest;
using qvtools::emulator::Reply;
using testing::CommsNet;
using ::testing::ElementsAreArray;
using testing::FileText;
using ::testing::HasSubstr;
using testing::kDeadPort;
using ::testing::Not;

size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

const std::string kLastModified = "Wed, 01 Jan 2025 00:00:00 GMT";

std::string header(const ReceivedRequest& r, const std::string& name) {
  for (const auto& [key, value] : r.Headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return "<absent>";
}

std::string bodyOf(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

std::string local(const std::string& name) { return testing::AgentDirectory::Path() + "/data/" + name; }

// A connection equipped as the public operations equip theirs.
errors::Error getInto(const std::string& remote, const std::string& localPath, int mode, http::LastModified* map,
                      bool resume) {
  http::HttpConnection connection(ProcessRecords());
  (void)GetAuthTokenAndCertificate(connection);
  return IterateReceiveAndWrite(connection, remote, localPath, mode, map, resume).Status;
}

class GetNet : public CommsNet {
 protected:
  void SetUp() override {
    CommsNet::SetUp();
    std::filesystem::remove_all(testing::AgentDirectory::Path() + "/data/files");
    for (const char* name : {"a.json", "big.bin", "big.bin.tmp", "shared.bin", "shared.bin.tmp", "policy.json"}) {
      std::filesystem::remove(local(name));
    }
  }
  std::vector<ReceivedRequest> Gets(const std::string& path) const {
    std::vector<ReceivedRequest> out;
    for (const auto& r : m_emulator->Requests()) {
      if (r.Method == "GET" && r.Path == path) out.push_back(r);
    }
    return out;
  }
};

// Empty and repeated slots are skipped, each address asked once in slot order; 401 and 403
// delete the credentials and the loop goes on; the first delivered body ends it.
TEST_F(GetNet, FailOverOverTheTriedSet) {
  struct Case {
    const char* name;
    std::array<std::string, 5> slots;
    std::map<std::string, int> statuses;  // per address; others 200
    std::vector<std::string> asked;
    errors::Error result;
    std::string lastAccess;
    bool credentialsLeft;
  };
  const Case cases[] = {
      {"empty and repeated slots",
       {"", "127.0.0.2", "127.0.0.2", "", "127.0.0.3"},
       {{"127.0.0.2", 500}, {"127.0.0.3", 500}},
       {"127.0.0.2", "127.0.0.3"},
       errors::ReceivedNoData,
       "",
       true},
      {"200 on slot 2",
       {"", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"},
       {{"127.0.0.2", 500}},
       {"127.0.0.2", "127.0.0.3"},
       errors::NoError,
       "127.0.0.3",
       true},
      {"401 and 403",
       {"127.0.0.2", "127.0.0.3", "127.0.0.4", "", ""},
       {{"127.0.0.2", 401}, {"127.0.0.3", 403}},
       {"127.0.0.2", "127.0.0.3", "127.0.0.4"},
       errors::NoError,
       "127.0.0.4",
       false},
      {"all empty", {"", "", "", "", ""}, {}, {}, errors::ReceivedNoData, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    SetSlots(false, c.slots);
    Install();
    m_emulator->SetResource("/files/a.json", "{\"a\":1}");
    for (const auto& [address, status] : c.statuses) m_emulator->SetBehaviour(address, "/files/a.json", Reply(status));

    EXPECT_EQ(getInto("files/a.json", local("a.json"), 0, nullptr, false), c.result);

    EXPECT_THAT(AddressesOf("GET", "files/a.json"), ElementsAreArray(c.asked));
    EXPECT_EQ(Current().M_qvServerLastAccessName, c.lastAccess);
    EXPECT_EQ(IsPathExists(local("a.json")), c.result == errors::NoError);
    EXPECT_EQ(IsPathExists(Paths().AuthPropsFile), c.credentialsLeft);
    EXPECT_EQ(IsPathExists(Paths().PrivateKeyFile), c.credentialsLeft);
    // One access-log line per attempt.
    const std::string lines = logger::AccessLogBuffer();
    size_t count = 0;
    for (size_t at = lines.find("GET files/a.json"); at != std::string::npos;
         at = lines.find("GET files/a.json", at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, c.asked.size()) << lines;
  }
}

// Which addresses and which port pair a GET uses. The other pair's port is dead.
TEST_F(GetNet, AddressesAndPortByDsRoutingAndReceiveFromServer) {
  struct Case {
    std::string dsEnabled, route, receiveFromServer, address;
    bool managementPort;
  };
  const Case cases[] = {
      {"no", "true", "true", "127.0.0.2", true},    {"yes", "false", "false", "127.0.0.3", false},
      {"yes", "false", "true", "127.0.0.3", false}, {"yes", "true", "false", "127.0.0.3", false},
      {"yes", "true", "true", "127.0.0.3", true},
  };
  m_emulator->SetResource("/files/a.json", "{}");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsEnabled + " " + c.route + " " + c.receiveFromServer);
    SetSlots(false, {"", "127.0.0.2", "", "", ""});
    SetSlots(true, {"", "127.0.0.3", "", "", ""});
    m_info.M_dsEnabled = c.dsEnabled;
    m_info.M_dsRouteEnabled = c.route;
    m_info.M_isReceiveFromServer = c.receiveFromServer;
    m_info.M_qvServerSecurePort = c.managementPort ? m_port : kDeadPort;
    m_info.M_dsSecurePort = c.managementPort ? kDeadPort : m_port;
    Install();
    m_emulator->ClearRequests();

    EXPECT_EQ(getInto("files/a.json", local("a.json"), 0, nullptr, false), errors::NoError);
    EXPECT_THAT(AddressesOf("GET", "files/a.json"), ElementsAreArray({c.address}));
    const agentdetails::ServerInfo current = Current();
    EXPECT_EQ(c.dsEnabled == "yes" ? current.M_dsLastAccessName : current.M_qvServerLastAccessName, c.address);
  }
}

// A partial file is resumed with a Range when the server's Last-Modified is the one it was begun
// with; a changed Last-Modified or a partial file as long as the resource discards it, and the
// download starts afresh from byte 0.
TEST_F(GetNet, ResumeOfAPartialFile) {
  struct Case {
    const char* name;
    std::string storedLastModified;
    std::string partial;
    std::string range, size;
  };
  const std::string body = bodyOf(1000);
  const Case cases[] = {
      {"unchanged", kLastModified, body.substr(0, 100), "bytes=100-999", "100-999/1000"},
      {"changed Last-Modified", "Tue, 31 Dec 2024 00:00:00 GMT", std::string(100, 'x'), "bytes=0-999", " 0-999/1000 "},
      {"partial as long as the whole", kLastModified, std::string(1000, 'y'), "<absent>", " 1000 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    m_emulator->SetResource("/files/big.bin", body, kLastModified);
    testing::WriteFile(local("big.bin.tmp"), c.partial);
    http::LastModified map{{"files/big.bin.tmp", c.storedLastModified}};

    EXPECT_EQ(getInto("files/big.bin", local("big.bin"), 0, &map, true), errors::NoError);

    const auto gets = Gets("/files/big.bin");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(header(gets[0], "Range"), c.range);
    EXPECT_EQ(FileText(local("big.bin")), body);
    EXPECT_FALSE(IsPathExists(local("big.bin.tmp")));
    // The GET's access-log line, after the HEAD's.
    const std::string lines = logger::AccessLogBuffer();
    const size_t get = lines.find("GET files/big.bin");
    ASSERT_NE(get, std::string::npos) << lines;
    EXPECT_THAT(lines.substr(get), HasSubstr(c.size));
    // The finished download leaves only its Last-Modified, saved.
    http::LastModified saved;
    ASSERT_EQ(ReadJsonFileNoPrint(Paths().LastModifiedFile, saved), errors::NoError);
    EXPECT_EQ(saved, (http::LastModified{{"files/big.bin", kLastModified}}));
  }
}

// An address whose HEAD request gets no answer says nothing about the resource: the partial file
// and the Last-Modified it was begun with stay, and the next address resumes it.
TEST_F(GetNet, FailedHeadRequestKeepsThePartialFile) {
  const std::string body = bodyOf(1000);
  SetSlots(false, {"", "127.0.0.7", "127.0.0.2", "", ""});  // nothing listens on 127.0.0.7
  Install();
  m_emulator->SetResource("/files/big.bin", body, kLastModified);
  testing::WriteFile(local("big.bin.tmp"), body.substr(0, 100));
  http::LastModified map{{"files/big.bin.tmp", kLastModified}};

  EXPECT_EQ(getInto("files/big.bin", local("big.bin"), 0, &map, true), errors::NoError);

  const auto gets = Gets("/files/big.bin");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].Address, "127.0.0.2");
  EXPECT_EQ(header(gets[0], "Range"), "bytes=100-999");
  EXPECT_EQ(FileText(local("big.bin")), body);
}

// The Range prepared for one address does not follow the request to the next one: here the
// first address offers ranges and then fails the GET, the second offers none.
TEST_F(GetNet, RangeBelongsToOneAddress) {
  const std::string body = bodyOf(1000);
  SetSlots(false, {"", "127.0.0.2", "127.0.0.3", "", ""});
  Install();
  m_emulator->SetResource("/files/big.bin", body, kLastModified);
  Behaviour noRanges = Reply(200, body);
  noRanges.LastModified = kLastModified;
  noRanges.AcceptRanges = false;
  m_emulator->SetBehaviour("127.0.0.3", "/files/big.bin", noRanges);
  m_onRequest = [this](const ReceivedRequest& r) {
    if (r.Address == "127.0.0.2" && r.Method == "GET")
      m_emulator->SetBehaviour("127.0.0.2", "/files/big.bin", Reply(500));
  };
  testing::WriteFile(local("big.bin.tmp"), body.substr(0, 100));
  http::LastModified map{{"files/big.bin.tmp", kLastModified}};

  EXPECT_EQ(getInto("files/big.bin", local("big.bin"), 0, &map, true), errors::NoError);

  const auto gets = Gets("/files/big.bin");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0].Address, "127.0.0.2");
  EXPECT_EQ(header(gets[0], "Range"), "bytes=100-999");
  EXPECT_EQ(gets[1].Address, "127.0.0.3");
  EXPECT_EQ(header(gets[1], "Range"), "<absent>");
  EXPECT_EQ(FileText(local("big.bin")), body);
  const std::string lines = logger::AccessLogBuffer();
  EXPECT_THAT(lines.substr(lines.rfind("GET files/big.bin")), Not(HasSubstr("100-999/1000")));
}

// Another agent process holds the download lock: this one waits for it and takes its outcome
// without downloading.
TEST_F(GetNet, SecondDownloaderWaitsAndTakesTheFirstOnesOutcome) {
  struct Case {
    std::string outcome;
    errors::Error result;
  };
  const Case cases[] = {{"done", errors::NoError}, {"failed", errors::OtherDownloadFailed}};
  testing::TempDir programs;
  const std::string holder = programs / "qvfilescan";  // one of the agent's programs
  std::filesystem::copy_file(QV_COMMS_TEST_HELPER, holder);
  m_emulator->SetResource("/files/shared.bin", bodyOf(500), kLastModified);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    std::filesystem::remove(local("shared.bin"));
    std::filesystem::remove(local("shared.bin.tmp"));
    int out[2], in[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(out[1], 1);
      dup2(in[0], 0);
      execl(holder.c_str(), holder.c_str(), testing::AgentDirectory::Path().c_str(), local("shared.bin").c_str(),
            c.outcome.c_str(), nullptr);
      _exit(127);
    }
    close(out[1]);
    close(in[0]);
    char line[8] = {};
    ASSERT_GT(read(out[0], line, sizeof line - 1), 0);
    close(out[0]);
    ASSERT_STREQ(line, "1\n");
    http::LastModified map;
    const std::string logFile = testing::AgentDirectory::Path() + "/logs/" + testing::kLogName + "0.log";
    const size_t waitingBefore = countOf(FileText(logFile), "File is already being downloaded.");

    auto download =
        std::async(std::launch::async, [&] { return getInto("files/shared.bin", local("shared.bin"), 0, &map, true); });
    // The holder lets go only once this downloader is waiting for the lock.
    for (int i = 0; i < 3000 && countOf(FileText(logFile), "File is already being downloaded.") == waitingBefore; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    close(in[1]);
    const errors::Error result = download.get();

    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(result, c.result);
    EXPECT_TRUE(m_emulator->Requests().empty());
    EXPECT_EQ(IsPathExists(local("shared.bin")), c.outcome == "done");
    EXPECT_FALSE(IsPathExists(LockFilePath(local("shared.bin"), false)));  // released again
  }
}

// A 304 returns 205 and leaves LastModified.json unwritten.
TEST_F(GetNet, UnmodifiedIs205WithoutSavingLastModified) {
  SetSlots(false, {"", "127.0.0.2", "", "", ""});
  Install();
  m_emulator->SetResource("/files/policy.json", "{}", kLastModified);
  http::LastModified map{{"files/policy.json", kLastModified}};

  EXPECT_EQ(getInto("files/policy.json", local("policy.json"), 1, &map, true), errors::HttpGetUnmodified);

  const auto gets = Gets("/files/policy.json");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(header(gets[0], "If-Modified-Since"), kLastModified);
  EXPECT_FALSE(IsPathExists(Paths().LastModifiedFile));
  EXPECT_FALSE(IsPathExists(local("policy.json")));
  EXPECT_EQ(Current().M_qvServerLastAccessName, "127.0.0.2");
  EXPECT_THAT(logger::AccessLogBuffer(), HasSubstr("Content UnModified " + local("policy.json")));
}

// "skip_ds": the download comes straight from the management server, once; with routing on it
// goes to the DS addresses on the management server's port instead of being handed over again.
TEST_F(GetNet, SkipDsWithRoutingOffAndOn) {
  struct Case {
    std::string route, address;
  };
  const Case cases[] = {{"false", "127.0.0.2"}, {"true", "127.0.0.3"}};
  m_emulator->SetResource("/files/a.json", "{\"a\":1}");
  const std::string accessLog = testing::AgentDirectory::Path() + "/logs/httpaccess0.log";
  for (const Case& c : cases) {
    SCOPED_TRACE("routing " + c.route);
    std::filesystem::remove(accessLog);
    std::filesystem::remove(local("a.json"));
    SetSlots(false, {"", "127.0.0.2", "", "", ""});
    SetSlots(true, {"", "127.0.0.3", "", "", ""});
    m_info.M_dsEnabled = "yes";
    m_info.M_dsRouteEnabled = c.route;
    m_info.M_skipDs = "true";
    m_info.M_dsSecurePort = kDeadPort;
    Install();
    m_emulator->ClearRequests();

    EXPECT_EQ(ReceiveAndWrite("files/a.json", local("a.json"), 0), errors::NoError);

    EXPECT_THAT(AddressesOf("GET", "files/a.json"), ElementsAreArray({c.address}));
    EXPECT_EQ(FileText(local("a.json")), "{\"a\":1}");
    const agentdetails::ServerInfo current = Current();
    EXPECT_EQ(current.M_dsEnabled, "yes");
    EXPECT_EQ(current.M_isReceiveFromServer, "false");
    EXPECT_TRUE(logger::AccessLogEnabled());
    const std::string written = FileText(accessLog);
    const std::string note =
        "Receive And Write Data Directly From the QV Server, irrespective of whether DS is Enabled";
    const size_t first = written.find(note);
    EXPECT_NE(first, std::string::npos) << written;
    EXPECT_EQ(written.find(note, first + 1), std::string::npos) << written;
  }
}

// The probe counts only a 404 as reached, asks every slot without a tried set, and the proxy
// check keeps its outcome in memory.
TEST_F(GetNet, ProbeReachesOnlyOn404) {
  struct Case {
    const char* name;
    std::array<std::string, 5> slots;
    std::map<std::string, int> statuses;  // for the probe path; unscripted addresses answer 404
    std::vector<std::string> asked;
    std::string proxyNeeded, lastAccess;
  };
  const Case cases[] = {
      {"200 then 404",
       {"127.0.0.2", "127.0.0.3", "127.0.0.4", "", ""},
       {{"127.0.0.2", 200}},
       {"127.0.0.2", "127.0.0.3"},
       "no",
       "127.0.0.3"},
      {"repeated address asked again",
       {"127.0.0.2", "127.0.0.2", "", "", ""},
       {{"127.0.0.2", 200}},
       {"127.0.0.2", "127.0.0.2"},
       "yes",
       "127.0.0.2"},
      {"no 404 anywhere",
       {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"},
       {{"127.0.0.2", 200}, {"127.0.0.3", 500}, {"127.0.0.4", 401}, {"127.0.0.5", 200}, {"127.0.0.6", 200}},
       {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"},
       "yes",
       "127.0.0.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    SetSlots(false, c.slots);
    m_info.M_isProxyNeeded = "unset";
    Install();
    for (const auto& [address, status] : c.statuses) {
      m_emulator->SetBehaviour(address, "client-data/ipaddrchk.xml", Reply(status));
    }

    CheckIsProxyNeeded();

    EXPECT_TRUE(ProxyCheckDone());
    EXPECT_THAT(AddressesOf("GET", "client-data/ipaddrchk.xml"), ElementsAreArray(c.asked));
    EXPECT_EQ(Current().M_isProxyNeeded, c.proxyNeeded);
    EXPECT_EQ(Current().M_qvServerLastAccessName, c.lastAccess);
    EXPECT_EQ(Stored().M_isProxyNeeded, "unset");
  }
}

// A downloaded credential is 0600 from the start; other downloads follow the umask.
TEST_F(GetNet, DownloadedCredentialsAre0600) {
  struct Case {
    std::string path;
    mode_t mode;
  };
  const Case cases[] = {{Paths().AuthPropsFile, 0600}, {local("a.json"), 0644}};
  testing::Umask umask(022);
  SetSlots(false, {"", "127.0.0.2", "", "", ""});
  Install();
  m_emulator->SetResource("/servlets/agentAuthPropsRequest", "{\"resourceId\":\"4711\"}");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::filesystem::remove(c.path);
    EXPECT_EQ(getInto("servlets/agentAuthPropsRequest", c.path, 0, nullptr, false), errors::NoError);
    EXPECT_EQ(FileText(c.path), "{\"resourceId\":\"4711\"}");
    EXPECT_EQ(testing::ModeOf(c.path), c.mode);
  }
}

// A download that fails before its end leaves the file that is there as it was, also when not a
// byte arrived and no size was expected (a download that is not resumed, as "auth-props.json").
TEST_F(GetNet, FailedDownloadKeepsTheOldFile) {
  struct Case {
    const char* name;
    size_t stallAfter, dropAfter;
  };
  const Case cases[] = {
      {"stalled before the first byte", 0, SIZE_MAX},
      {"dropped before the first byte", SIZE_MAX, 0},
      {"dropped after 100 bytes", SIZE_MAX, 100},
  };
  SetSlots(false, {"", "127.0.0.2", "", "", ""});
  Install();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WriteFile(local("policy.json"), "{\"old\":true}");
    Behaviour failing = Reply(200, bodyOf(1000));
    failing.StallAfterBytes = c.stallAfter;
    failing.DropAfterBytes = c.dropAfter;
    m_emulator->SetBehaviour("", "/files/policy.json", failing);
    testing::LogCapture log;

    EXPECT_EQ(getInto("files/policy.json", local("policy.json"), 0, nullptr, false), errors::ReceivedNoData);

    EXPECT_EQ(FileText(local("policy.json")), "{\"old\":true}");
    EXPECT_THAT(log.Text(), Not(HasSubstr("Download complete")));
    EXPECT_THAT(logger::AccessLogBuffer(), Not(HasSubstr("Download complete")));
  }
}

// The direct download puts "isreceivefromserver" back as it found it: an outer request may have
// set it for its own repeat.
TEST_F(GetNet, DirectDownloadRestoresReceiveFromServer) {
  SetSlots(false, {"", "127.0.0.2", "", "", ""});
  Install();
  m_emulator->SetResource("/files/a.json", "{\"a\":1}");
  for (const char* before : {"true", "false", ""}) {
    SCOPED_TRACE(std::string("isreceivefromserver \"") + before + "\"");
    WithCurrentServerInfo([&](agentdetails::ServerInfo& info) { info.M_isReceiveFromServer = before; });
    std::filesystem::remove(local("a.json"));

    EXPECT_EQ(ReceiveAndWriteFromQVServer("files/a.json", local("a.json"), 0), errors::NoError);

    EXPECT_EQ(Current().M_isReceiveFromServer, before);
    EXPECT_TRUE(IsPathExists(local("a.json")));
  }
}

// The download lock, once taken, stays with the loop until its end: a waiting process gets no
// gap between two addresses (the lock file is removed once, at the end, and not in between).
TEST_F(GetNet, DownloadLockHeldOverTheWholeLoop) {
  SetSlots(false, {"", "127.0.0.2", "127.0.0.3", "", ""});
  Install();
  m_emulator->SetResource("/files/big.bin", bodyOf(2000), kLastModified);
  m_emulator->SetBehaviour("127.0.0.2", "/files/big.bin", Reply(500));
  const std::string lockPath = LockFilePath(local("big.bin"), false);
  const std::string lockName = std::filesystem::path(lockPath).filename().string();
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, std::filesystem::path(lockPath).parent_path().c_str(), IN_DELETE), 0);
  http::LastModified map;

  EXPECT_EQ(getInto("files/big.bin", local("big.bin"), 0, &map, true), errors::NoError);

  EXPECT_THAT(AddressesOf("GET", "files/big.bin"), ElementsAreArray({"127.0.0.2", "127.0.0.3"}));
  EXPECT_EQ(FileText(local("big.bin")), bodyOf(2000));
  size_t removals = 0;
  alignas(inotify_event) char events[4096];
  for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;) {
    for (char* at = events; at < events + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->len > 0 && lockName == event->name) ++removals;
      at += sizeof(inotify_event) + event->len;
    }
  }
  close(watch);
  EXPECT_EQ(removals, 1u);
  EXPECT_FALSE(IsPathExists(lockPath));
}

// A download whose only address fails on its certificate. "0": the root certificate is fetched
// again, verification relaxed, and the GET loop runs once more, which downloads. "1": the code
// is recorded, nothing is fetched, and the loop does not run again.
TEST_F(GetNet, DownloadCertificateRecoveryBySetting) {
  struct Case {
    std::string scValue;
    errors::Error result;
    size_t passes;  // access-log lines of the download
    std::vector<std::string> certificateFetches;
    std::string errorCode;
  };
  const Case cases[] = {
      {"0", errors::NoError, 2, {"127.0.0.2"}, ""},
      {"1", errors::ReceivedNoData, 1, {}, "92002"},
  };
  const std::string certificatePath = "//client-data/server-certificates/VADuziVE.crt";
  for (const Case& c : cases) {
    SCOPED_TRACE("sc_value \"" + c.scValue + "\"");
    Reset();
    testing::LogCapture log;
    std::filesystem::remove(local("a.json"));
    m_emulator->SetCertificate("127.0.0.2", qvtools::emulator::CertificateKind::UnknownAuthority);
    m_emulator->SetResource("/files/a.json", "{\"a\":1}");
    m_emulator->SetResource(certificatePath, m_caPem);
    SetSlots(false, {"", "127.0.0.2", "", "", ""});
    m_info.M_scValue = c.scValue;
    Install();

    EXPECT_EQ(ReceiveAndWrite("files/a.json", local("a.json"), 0), c.result);

    EXPECT_EQ(IsPathExists(local("a.json")), c.result == errors::NoError);
    EXPECT_EQ(testing::Occurrences(testing::HttpAccessLogText(), "GET files/a.json"), c.passes);
    EXPECT_THAT(AddressesOf("GET", certificatePath), ElementsAreArray(c.certificateFetches));
    EXPECT_EQ(testing::Occurrences(log.Text(), "Entered qvutils.ReDownloadCertificateAndUpdateErrorCode()"), 1u);
    EXPECT_EQ(Current().M_qvCertErrorCode, c.errorCode);
    EXPECT_EQ(Stored().M_qvCertErrorCode, c.errorCode);
  }
}

}  // namespace
}  // namespace qvutils
