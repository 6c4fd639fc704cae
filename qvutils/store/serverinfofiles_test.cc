/*
 * Checks reading, merging and rewriting of the server-info files, the locking of the current
 * record, and the read of the system details file, all in a temporary agent directory. The fixture
 * empties the conf directory and resets the current record before each test, since both outlive a
 * single test. Most cases follow one path: write the stored files, set a current record that
 * differs from them, run the update, then compare the bytes of both files and the captured log.
 * Stored() is the in-memory twin of kStoredJson, and expected results are built by changing a copy
 * of it, so the two must be edited together.
 */
#include "qvutils/store/serverinfofiles.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qvutils/store/agentpaths.h"
#include "qvutils/store/files.h"
#include "qvutils/store/json.h"
#include "qvutils/testing/test_support.h"

namespace qvutils {
namespace {

using agentdetails::ServerInfo;
using agentdetails::SystemDetails;
using ::testing::Contains;
using testing::FileText;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::WriteFile;

// These banners are spelled out again instead of shared with the implementation, so a change of
// the logged text there makes a test fail.
const std::string kUpdatedBanner = "*********************    Updated Json Object    ************************";
const std::string kSystemBanner = "***********************    System Details    ***************************";
const std::string kStars(72, '*');

// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// environment, so nothing here deletes it.
const auto* const kAgentDirectory = ::testing::AddGlobalTestEnvironment(new testing::AgentDirectory({"conf"}));

// The stored file as the agent might leave it: member names in other letter cases, a member this
// record does not declare, the rate limit as quoted digits.
const char kStoredJson[] = R"({
	"ServerProtocol": "https",
	"serverlastaccessname": "mgmt.corp.test",
	"SERVERNAME": "mgmt.corp.test",
	"serverflatname": "mgmt",
	"serveripaddress": "10.0.0.5",
	"serverport": "80",
	"ServerSecurePort": "443",
	"AgentVersion": "10.1",
	"customerid": "7",
	"performpatchscan": "yes",
	"enabledistributionserver": "yes",
	"dsserveripaddress": "10.0.0.9",
	"EnableProxy": "yes",
	"proxypassword": "st0red-pw",
	"value1": "tok-old",
	"value2": "key-old",
	"dsfailoverenabled": "false",
	"insecureskipverify": "false",
	"data_transfer_rate": "5000",
	"agentOnlySetting": "not ours"
})";

// What kStoredJson holds.
ServerInfo Stored() {
  // Members that kStoredJson does not name, such as M_linuxAgentVersion, keep their defaults; the
  // update cases rely on that when they set one of them as a change.
  ServerInfo s;
  s.M_qvServerProtocol = "https";
  s.M_qvServerLastAccessName = "mgmt.corp.test";
  s.M_qvServerName = "mgmt.corp.test";
  s.M_qvServerFlatName = "mgmt";
  s.M_qvServerIpAddr = "10.0.0.5";
  s.M_qvServerPort = "80";
  s.M_qvServerSecurePort = "443";
  s.M_agentVersion = "10.1";
  s.M_qvCustomerId = "7";
  s.M_performPatchScan = "yes";
  s.M_dsEnabled = "yes";
  s.M_dsIpAddr = "10.0.0.9";
  s.M_proxyEnabled = "yes";
  s.M_proxyPassword = "st0red-pw";
  s.M_value1 = "tok-old";
  s.M_value2 = "key-old";
  s.M_dsFailoverEnabled = "false";
  s.M_inSecureSkipVerify = "false";
  // A number here, though the file holds the quoted digits "5000".
  s.M_dataTransferRate = 5000;
  return s;
}

// Uses tab indentation without a prefix, the form in which the update leaves its files, so a test
// can compare whole files byte for byte.
std::string Encoded(const ServerInfo& record) { return json::Encode(record, "", "\t"); }

class ServerInfoFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path checks come before remove_all on purpose: a fatal failure leaves SetUp before
    // anything is deleted, so the deletion runs only where the agent paths point into the test
    // directory.
    const std::string conf = testing::AgentDirectory::Path() + "/conf";
    ASSERT_EQ(Paths().ServerInfoFile, conf + "/ServerInfo.json");
    ASSERT_EQ(Paths().DupServerInfoFile, conf + "/DupServerInfo.json");
    std::filesystem::remove_all(conf);
    std::filesystem::create_directories(conf);
    // The current record is a process-wide static, so without this a test would start with the
    // values of the one before it.
    SetCurrentServerInfo(ServerInfo{});
  }

  // Writes the stored files, dated long ago so that any rewrite shows in the times too.
  void WriteStoredFiles() {
    WriteFile(Paths().ServerInfoFile, kStoredJson);
    // Not JSON, so a run that succeeds with this duplicate in place must have taken its base from
    // the main file.
    WriteFile(Paths().DupServerInfoFile, "previous duplicate");
    // utimensat takes the access time first and the modification time second. Both are set after
    // the writes, because writing a file would move its modification time to the present again.
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    for (const std::string* path : {&Paths().ServerInfoFile, &Paths().DupServerInfoFile}) {
      ASSERT_EQ(utimensat(AT_FDCWD, path->c_str(), old, 0), 0);
    }
  }

  static struct stat StatOf(const std::string& path) {
    struct stat st {};
    // A failing stat is reported without stopping the test, and the caller then gets the zeroed
    // struct, whose time of 0 does not match the old date either.
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
  }

  // Both files were rewritten with the expected record.
  static void ExpectRewritten(const ServerInfo& expected) {
    EXPECT_EQ(FileText(Paths().ServerInfoFile), Encoded(expected));
    // Comparing file with file pins the rule that main and duplicate end up with identical
    // content.
    EXPECT_EQ(FileText(Paths().DupServerInfoFile), FileText(Paths().ServerInfoFile));
  }

  // Neither file was touched: same bytes, still the old time.
  static void ExpectUntouched() {
    EXPECT_EQ(FileText(Paths().ServerInfoFile), kStoredJson);
    EXPECT_EQ(FileText(Paths().DupServerInfoFile), "previous duplicate");
    for (const std::string* path : {&Paths().ServerInfoFile, &Paths().DupServerInfoFile}) {
      struct stat st = StatOf(*path);
      // The time catches what the byte comparison cannot: a rewrite that puts the same content
      // back.
      EXPECT_EQ(st.st_mtim.tv_sec, 1000000000) << *path;
    }
  }
};

TEST_F(ServerInfoFiles, StoredFileReadWithOtherLetterCases) {
  WriteStoredFiles();
  ServerInfo read;
  EXPECT_EQ(ReadJsonFileNoPrint(Paths().ServerInfoFile, read), errors::NoError);
  // Equality of the whole record also shows that agentOnlySetting, which ServerInfo does not
  // declare, is skipped without an error.
  EXPECT_EQ(read, Stored()) << Text(read);

  // The rate limit as a bare number is not the agent's form: the read reports it and leaves the
  // field at 0, while the other members are still read.
  std::string bare = kStoredJson;
  // The six characters replaced are the four digits and their two quotes, which turns "5000" into
  // the bare number 5000.
  bare.replace(bare.find("\"5000\""), 6, "5000");
  WriteFile(Paths().ServerInfoFile, bare);
  ServerInfo fromBare;
  // The error code and the filled members come together: a read that reports failure may still
  // have changed the record it was given.
  EXPECT_EQ(ReadJsonFileNoPrint(Paths().ServerInfoFile, fromBare).Code, -1);
  ServerInfo want = Stored();
  want.M_dataTransferRate = 0;
  EXPECT_EQ(fromBare, want) << Text(fromBare);
}

// A change in each group, and changes that must not reach the file. The current record starts as
// a copy of the stored one.
TEST_F(ServerInfoFiles, UpdateServerInfoFileIfNeeded) {
  struct Case {
    const char* name;
    std::function<void(ServerInfo&)> change;  // to the current record
    std::optional<ServerInfo> written;        // what both files then hold; none: not rewritten
    // The "Changed ..." lines expected between the read of the main file and the verdict, in
    // order; empty where a change is written without a line or where nothing changes.
    std::vector<std::string> changedLines;
  };
  // Builds an expected record from the stored one, so a case names only the members that should
  // differ in the files.
  auto with = [](std::function<void(ServerInfo&)> f) {
    ServerInfo s = Stored();
    f(s);
    return s;
  };
  const Case cases[] = {
      {"server group, an empty current value never clears",
       [](ServerInfo& s) {
         // Of these three assignments only the first may count: the name is empty and must not
         // clear mgmt.corp.test, and port 80 equals the stored value. Hence one member in the
         // expected record and one log line.
         s.M_qvServerLastAccessName = "10.0.0.5";
         s.M_qvServerName = "";
         s.M_qvServerPort = "80";
       },
       with([](ServerInfo& s) { s.M_qvServerLastAccessName = "10.0.0.5"; }),
       {"Changed M_qvServerLastAccessName to : 10.0.0.5"}},
      {"agent version group",
       [](ServerInfo& s) { s.M_linuxAgentVersion = "10.2"; },
       with([](ServerInfo& s) { s.M_linuxAgentVersion = "10.2"; }),
       {"Changed M_linuxAgentVersion to : 10.2"}},
      {"customer group",
       [](ServerInfo& s) { s.M_remoteOfficeId = "12"; },
       with([](ServerInfo& s) { s.M_remoteOfficeId = "12"; }),
       {"Changed M_remoteOfficeId to : 12"}},
      {"post-install group",
       [](ServerInfo& s) { s.M_performAssetScan = "yes"; },
       with([](ServerInfo& s) { s.M_performAssetScan = "yes"; }),
       {"Changed M_performAssetScan to : yes"}},
      {"DS group",
       [](ServerInfo& s) { s.M_dsLastAccessName = "10.0.0.9"; },
       with([](ServerInfo& s) { s.M_dsLastAccessName = "10.0.0.9"; }),
       {"Changed M_dsLastAccessName to : 10.0.0.9"}},
      {"proxy group",
       [](ServerInfo& s) { s.M_proxyServerName = "proxy.corp.test:3128"; },
       with([](ServerInfo& s) { s.M_proxyServerName = "proxy.corp.test:3128"; }),
       {"Changed M_proxyServerName to : proxy.corp.test:3128"}},
      {"auth group: only the token, written without a line",
       [](ServerInfo& s) { s.M_value1 = "tok-new"; },
       with([](ServerInfo& s) { s.M_value1 = "tok-new"; }),
       {}},
      {"fail-over group, written without a line",
       [](ServerInfo& s) { s.M_skipDs = "true"; },
       with([](ServerInfo& s) { s.M_skipDs = "true"; }),
       {}},
      {"equal values", [](ServerInfo&) {}, std::nullopt, {}},
      {"only an empty current value", [](ServerInfo& s) { s.M_qvServerName = ""; }, std::nullopt, {}},
      {"only InsecureSkipVerify", [](ServerInfo& s) { s.M_inSecureSkipVerify = "true"; }, std::nullopt, {}},
      {"only the protocol", [](ServerInfo& s) { s.M_qvServerProtocol = "http"; }, std::nullopt, {}},
      {"only other fields no group compares",
       [](ServerInfo& s) {
         // Each of the three differs from the stored record (the rate is 0 against 5000), yet none
         // is compared, so the files must stay untouched.
         s.M_isProxyNeeded = "yes";
         s.M_dataTransferRate = 0;
         s.M_qvCertErrorCode = "9220";
       },
       std::nullopt,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, since a case that rewrites the files would otherwise become the
    // base of the next one.
    WriteStoredFiles();
    ServerInfo current = Stored();
    c.change(current);
    SetCurrentServerInfo(current);
    // Capture starts after the preparation, so the first line seen is the entry line of the update
    // itself.
    testing::LogCapture log;
    UpdateServerInfoFileIfNeeded();
    EXPECT_EQ(CurrentServerInfoCopy(), current)
        << "the current record is only the source: " << Text(CurrentServerInfoCopy());

    std::vector<std::string> lines = log.Lines();
    // Fatal because lines[1] and the range that starts at begin() + 2 below need these entries to
    // exist.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "Entered UpdateServerInfoFileIfNeeded");
    EXPECT_EQ(lines[1], "Entered JsonParser.ReadJsonFileNoPrint( " + Paths().ServerInfoFile + " )");
    EXPECT_EQ(lines.back(), "Exited UpdateServerInfoFileIfNeeded");
    const std::string verdict =
        c.written ? "New Server Details Updated" : "No valid change in Server Details. No need to update file";
    // The verdict marks the end of the change lines. With the two fixed lines at the front
    // skipped, what lies before it must be exactly changedLines, so an unexpected extra line fails
    // as well.
    auto at = std::find(lines.begin(), lines.end(), verdict);
    ASSERT_NE(at, lines.end());
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, at), c.changedLines);
    if (c.written) {
      ExpectRewritten(*c.written);
      // The file is written from the ServerInfo record alone, so a member the record does not
      // declare is gone after a rewrite.
      EXPECT_THAT(FileText(Paths().ServerInfoFile), Not(HasSubstr("agentOnlySetting")));
      // The rate has to go back as quoted digits, because the read reports a bare number as an
      // error. This holds for the changed cases, all of which keep 5000.
      EXPECT_THAT(FileText(Paths().ServerInfoFile), HasSubstr("\n\t\"data_transfer_rate\": \"5000\",\n"));
    } else {
      ExpectUntouched();
      // Entry, read, verdict and exit: a fifth line would mean that a change or a write was
      // logged.
      EXPECT_EQ(lines.size(), 4u);
    }
  }
}

// The whole log of a rewrite: the password change names no value, and the dumps show the
// secrets as their lengths.
TEST_F(ServerInfoFiles, PasswordChangeLogsNoSecret) {
  WriteStoredFiles();
  ServerInfo current = Stored();
  // Two secrets change, but only this one announces itself, with a line that ends after the colon;
  // the new M_value2 is written without a line.
  current.M_proxyPassword = "n3w-Pr0xy-pw";
  current.M_value2 = "key-new-value";
  SetCurrentServerInfo(current);
  // Both changed members belong to compared groups and the rest equals the stored record, so the
  // files must end up equal to the current record.
  ServerInfo expected = current;

  testing::LogCapture log;
  UpdateServerInfoFileIfNeeded();
  ExpectRewritten(expected);

  const std::string dump = Text(expected);
  // The lengths are those of the new values: n3w-Pr0xy-pw has 12 characters and key-new-value 13,
  // while the unchanged tok-old has 7.
  EXPECT_THAT(dump, HasSubstr(" M_proxyPassword:12 "));
  EXPECT_THAT(dump, HasSubstr(" M_value1:7 M_value2:13 "));
  std::vector<std::string> want = {
      "Entered UpdateServerInfoFileIfNeeded",
      "Entered JsonParser.ReadJsonFileNoPrint( " + Paths().ServerInfoFile + " )",
      "Changed M_proxyPassword to :",
      "New Server Details Updated",
  };
  // Each file adds the same nine lines, main file first. With the four above and the exit line the
  // log has 23 lines, compared as a whole so that no other line can slip in.
  for (const std::string* path : {&Paths().ServerInfoFile, &Paths().DupServerInfoFile}) {
    for (std::string line : {"Entered JsonEncoder.UpdateServerInfoJson( " + *path + " )",
                             "Entered JsonEncoder.UpdateJsonFileNoPrint( " + *path + " )",
                             std::string("Entered JsonEncoder.JsonMarshalIndent()"),
                             std::string("Exiting JsonEncoder.JsonMarshalIndent() & Returning Byte Buffer"),
                             std::string("Exiting JsonEncoder.UpdateJsonFileNoPrint()"),
                             std::string("Exiting JsonEncoder.UpdateServerInfoJson()"), kUpdatedBanner, dump, kStars}) {
      want.push_back(line);
    }
  }
  want.push_back("Exited UpdateServerInfoFileIfNeeded");
  EXPECT_EQ(log.Lines(), want);
  // Old and new values are both searched for, since a change line or a dump could expose either
  // side.
  for (const char* secret : {"n3w-Pr0xy-pw", "st0red-pw", "tok-old", "key-new-value", "key-old"}) {
    EXPECT_THAT(log.Text(), Not(HasSubstr(secret)));
  }
}

// A main file that cannot be read is never the base of a rewrite: the duplicate is, when it
// reads, so the members that no group compares survive; when neither reads, neither is touched.
TEST_F(ServerInfoFiles, UnreadableMainFileRewritesFromTheDuplicate) {
  ServerInfo current = Stored();
  current.M_qvServerLastAccessName = "10.0.0.5";
  current.M_qvServerPort = "";  // an incomplete current record: nothing may clear these
  current.M_qvCustomerId = "";
  current.M_value1 = "";
  current.M_did = "42";  // no group compares it: never written from here
  // Of the five changes to the current record only the access name gets through: three are empty
  // and M_did is not compared, so the base keeps its port, customer and token.
  ServerInfo expected = Stored();
  expected.M_qvServerLastAccessName = "10.0.0.5";

  // The deeply nested text opens 1 + 80000 brackets and closes 80001, so it is balanced: being cut
  // short, as in the broken case before it, is not what makes it unreadable.
  struct {
    const char* name;
    std::optional<std::string> main;  // none: missing
    std::optional<std::string> dup;
    bool rewritten;
  } cases[] = {
      {"main missing", std::nullopt, Encoded(Stored()), true},
      {"main broken", std::string(R"({"serverport": "80", )"), Encoded(Stored()), true},
      {"main nested too deep", "[" + std::string(80000, '[') + std::string(80001, ']'), Encoded(Stored()), true},
      {"both missing", std::nullopt, std::nullopt, false},
      {"main missing, duplicate broken", std::nullopt, std::string("previous duplicate"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // std::filesystem::remove returns false for a file that is not there, so the first case and
    // those that left no file need no check.
    std::filesystem::remove(Paths().ServerInfoFile);
    std::filesystem::remove(Paths().DupServerInfoFile);
    if (c.main) WriteFile(Paths().ServerInfoFile, *c.main);
    if (c.dup) WriteFile(Paths().DupServerInfoFile, *c.dup);
    SetCurrentServerInfo(current);

    testing::LogCapture log;
    UpdateServerInfoFileIfNeeded();
    if (c.rewritten) {
      // The duplicate held Encoded(Stored()), so finding the new access name in both files shows
      // that the duplicate was merged with the current record and not merely copied back.
      ExpectRewritten(expected);
      EXPECT_THAT(log.Lines(),
                  Contains("Server Info file could not be read. Updating from : " + Paths().DupServerInfoFile));
      EXPECT_THAT(log.Lines(), Contains("New Server Details Updated"));
    } else {
      // A file that was missing must not be created, and one that was present must not be removed.
      EXPECT_EQ(IsPathExists(Paths().ServerInfoFile), c.main.has_value());
      EXPECT_EQ(IsPathExists(Paths().DupServerInfoFile), c.dup.has_value());
      if (c.dup) {
        // A duplicate that could not be read still keeps its bytes, as it may be the last trace of
        // the stored data.
        EXPECT_EQ(FileText(Paths().DupServerInfoFile), *c.dup);
      }
      // The message of the main file's read comes first in this line; the prefix check leaves the
      // duplicate's message after it open.
      EXPECT_THAT(log.Lines(),
                  Contains(::testing::StartsWith("Server Info files could not be read. Not updating them : open " +
                                                 Paths().ServerInfoFile)));
      EXPECT_THAT(log.Lines(), Not(Contains("New Server Details Updated")));
      EXPECT_EQ(log.Lines().back(), "Exited UpdateServerInfoFileIfNeeded");
    }
  }
}

// The request code and the download watchdog touch the current record from two threads.
TEST_F(ServerInfoFiles, CurrentServerInfoIsGuarded) {
  // The writer sets two members to the same number under one lock, so a copy in which they differ
  // was taken in the middle of a write. Many rounds make such an overlap likely if the lock were
  // missing.
  constexpr int kRounds = 20000;
  std::thread writer([] {
    for (int i = 0; i < kRounds; ++i) {
      WithCurrentServerInfo([&](ServerInfo& s) {
        s.M_qvServerPort = std::to_string(i);
        s.M_qvServerSecurePort = std::to_string(i);
      });
    }
  });
  int torn = 0;
  for (int i = 0; i < kRounds; ++i) {
    // Before the first write both ports are empty, because SetUp reset the record, so an early
    // copy counts as consistent too.
    ServerInfo seen = CurrentServerInfoCopy();
    // Counted here and checked once after the loop, so a broken lock gives one failure and not
    // thousands.
    if (seen.M_qvServerPort != seen.M_qvServerSecurePort) ++torn;
  }
  // Joined before the last check: only then is the final write, 19999 for 20000 rounds counted
  // from 0, certain to have happened.
  writer.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(CurrentServerInfoCopy().M_qvServerPort, std::to_string(kRounds - 1));
}

TEST_F(ServerInfoFiles, InitializeSystemDetailsFromFile) {
  const std::string path = Paths().SystemDetailsFile;
  // The members that the first case's file sets; the rest keep their defaults, so the comparison
  // with the whole record also catches a member filled by mistake.
  SystemDetails present;
  present.M_localMachineName = "ws-042";
  present.M_localMachineFQDN = "ws-042.corp.test";
  present.M_compCannonicalName = "corp.test/Computers/ws-042";
  present.M_qvAgentResourceId = "301";
  present.M_uniqueValue = "u-9f";
  present.M_isUPEnabled = "false";
  struct {
    const char* name;
    std::optional<std::string> file;
    SystemDetails want;
    // Empty for a read that succeeds, which logs only its entry line; the missing file adds one
    // line with the system's reason.
    std::vector<std::string> readLines;  // after the read's own first line
  } cases[] = {
      {"present, other letter cases, unknown member",
       R"({"LOCALMACHINENAME": "ws-042", "LocalMachineFQDN": "ws-042.corp.test",
           "compcanonicalname": "corp.test/Computers/ws-042", "QVAgentResourceId": "301",
           "UniqueValue": "u-9f", "IsUPEnabled": "false", "SomethingElse": "x"})",
       present,
       {}},
      {"missing",
       std::nullopt,
       SystemDetails{},
       {"Unable to Open File : " + path + " open " + path + ": No such file or directory"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    if (c.file) WriteFile(path, *c.file);
    // The record is shared by the whole process. Without the reset, the missing-file case would
    // still see ws-042 from the case before it and could not show that nothing was read.
    SystemDetailsRecord() = SystemDetails{};
    testing::LogCapture log;
    InitializeSystemDetailsFromFile(SystemDetailsRecord());
    EXPECT_EQ(SystemDetailsRecord(), c.want) << Text(SystemDetailsRecord());

    std::vector<std::string> want = {
        "Entered qvutils.InitializeSystemDetailsFromFile()",
        "Reading the Latest SystemDetails.json File",
        "Entered JsonParser.ReadJsonFileNoPrint( " + path + " )",
    };
    want.insert(want.end(), c.readLines.begin(), c.readLines.end());
    // The exit line, the banner and the dump follow in both cases: a missing file changes what the
    // dump shows, not whether it is logged.
    want.insert(want.end(), {"Exiting qvutils.InitializeSystemDetailsFromFile()", kSystemBanner, Text(c.want), kStars});
    EXPECT_EQ(log.Lines(), want);
  }
}

}  // namespace
}  // namespace qvutils
