/*
 * Tests the access log from the single formatted line up to the file it is written to. Expected
 * lines come from a printf rendering and a hand-written table of column offsets, so the
 * formatter's own width table is never used to check its lines. The line tests push entries
 * through the formatter and read the pending buffer back, while the file test carries appended
 * text through opening, writing and closing in a fresh agent directory. The pending lines and
 * remarks are process-wide, so each test that fills the buffer clears it first.
 */
#include "qvutils/logger/accesslog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "qvutils/logger/logger.h"
#include "qvutils/testing/test_support.h"

namespace qvutils::logger {
namespace {

using testing::FileText;
using testing::LogCapture;
using testing::ModeOf;
using testing::WriteFile;

// The line as printf makes it from the documented format: the reference the line is held to.
std::string PrintfLine(const HttpAccessLogEntry& e, const std::string& remarks) {
  // Called twice: with a null buffer of size 0 snprintf only returns the length, and the second
  // call writes the text.
  auto print = [&](char* out, size_t size) {
    // A width with a precision, as in %-12.12s, both pads and cuts; the two numbers and the size
    // have a width alone, so they are padded but never cut. The remarks have neither and end the
    // line without padding.
    return std::snprintf(out, size,
                         "\n%-12.12s %-10.10s %-24.24s %-29.29s %-7.7s %-11.11s %-10.10s %-10.10s %-20d "
                         "%-195.195s %-33.33s %-20.20s %-23s %-17" PRId64 " %s",
                         e.Date.c_str(), e.Time.c_str(), e.Process.c_str(), e.ServerName.c_str(), e.Port.c_str(),
                         e.Protocol.c_str(), e.Proxy.c_str(), e.DsEnabled.c_str(), e.IfModifiedSince, e.Request.c_str(),
                         e.Status.c_str(), e.ContentType.c_str(), e.Size.c_str(), e.Latency, remarks.c_str());
  };
  // The extra byte holds the terminating null that snprintf writes; the returned string leaves it
  // out.
  std::vector<char> out(static_cast<size_t>(print(nullptr, 0)) + 1);
  print(out.data(), out.size());
  return std::string(out.data(), out.size() - 1);
}

// The line FormatHttpAccessLogMessage adds for entry with remarks pending.
std::string Formatted(const HttpAccessLogEntry& entry, const std::string& remarks) {
  // Emptying the buffer first makes the returned text exactly one line. That line stays in the
  // buffer afterwards, so a test that counts or accumulates lines must clear it again.
  ClearAccessLogBuffer();
  SetAccessLogRemarks(remarks);
  FormatHttpAccessLogMessage(entry);
  return AccessLogBuffer();
}

HttpAccessLogEntry Post() {
  return {"2024-05-06",
          "10:11:12",
          "4711 | qvusbreport",
          "qvserver.example.net",
          "443",
          "https",
          "No",
          "false",
          -1,
          "POST /api/usb/report",
          "200 OK",
          "application/json",
          "187",
          42};
}

// An answer without a body: the empty content type and size must still fill their columns with
// blanks, or the latency would move left.
HttpAccessLogEntry GetWithIfModifiedSince() {
  return {"2024-05-06", "23:59:59", "4711 | qvusbreport",    "10.1.2.3",         "8080", "http", "Yes",
          "true",       1,          "GET /data/policy.json", "304 Not Modified", "",     "",     7};
}

// Where each title of the header starts, and where the line starts the value below it.
const std::pair<const char*, size_t> kTitleColumns[] = {
    {"DATE", 0},
    {"TIME", 13},
    {"PROCESS ID | NAME", 24},
    {"SERVER_NAME", 49},
    {"PORT", 79},
    {"PROTOCOL", 87},
    {"PROXY", 99},
    {"DS", 110},
    {"IF_MODIFIED_SINCE", 121},
    {"REQUEST_URI", 142},
    {"STATUS", 338},
    {"CONTENT_TYPE", 372},
    {"SIZE(in bytes)", 393},
    {"LATENCY(ms)", 417},
    {"STORE_LOCATION", 435},
};

TEST(HttpAccessLogHeader, EveryTitleStandsAtItsColumnOverARunOfHyphens) {
  std::string titles, rules;
  for (const auto& [title, column] : kTitleColumns) {
    // Stops the test if a title runs into the next column, since the resize below would then cut
    // the title instead of padding it.
    ASSERT_LE(titles.size(), column) << title;
    titles.resize(column, ' ');
    rules.resize(column, ' ');
    titles += title;
    rules.append(std::strlen(title), '-');
  }
  ASSERT_EQ(titles.size(), 449u);
  const std::string& header = HttpAccessLogHeader();
  // Two rows of 449 characters and three newlines: 2 * 449 + 3 = 901.
  EXPECT_EQ(header.size(), 901u);
  EXPECT_EQ(header, "\n" + titles + "\n" + rules + "\n");

  // The values of a line start in the same columns (after the line's leading newline).
  HttpAccessLogEntry e{"D", "T", "P", "S", "O", "R", "X", "Y", 9, "Q", "U", "C", "Z", 8};
  // One-character values make each start visible: two characters read at a column must be the
  // value and a blank. The last column has width 0, so nothing follows its value.
  const std::string line = Formatted(e, "L");
  const char* values[] = {"D", "T", "P", "S", "O", "R", "X", "Y", "9", "Q", "U", "C", "Z", "8", "L"};
  for (size_t i = 0; i < std::size(values); ++i) {
    EXPECT_EQ(line.substr(1 + kTitleColumns[i].second, 2),
              values[i] + std::string(i + 1 < std::size(values) ? " " : ""))
        << kTitleColumns[i].first;
  }
}

TEST(HttpAccessLogLine, MatchesTheFixedWidthFormat) {
  // 40 characters against a column of 29, so the cut falls inside "branch" and leaves
  // "distribution-server-0001.bran".
  const std::string server40 = "distribution-server-0001.branch.example1";
  ASSERT_EQ(server40.size(), 40u);
  // 31 characters in a column of 23, which pushes the later columns 8 places to the right.
  const std::string longSize = "1048576-2097151/107374182400000";
  ASSERT_GT(longSize.size(), 23u);

  // The entries at index 2 and 3 are used again by number below the loop, so a new case belongs at
  // the end.
  struct Case {
    const char* label;
    HttpAccessLogEntry entry;
    std::string remarks;
  } cases[] = {
      {"POST", Post(), ""},
      {"GET with If-Modified-Since mode 1", GetWithIfModifiedSince(), "-> /opt/agent/data/policy.json"},
      {"long texts are cut at their widths",
       {"2024-05-06T10:11", "10:11:12.123456", "4711 | a-process-name-that-is-long", server40, "4430443",
        "https-or-more", "Yes-through", "something-long", 0, "GET /" + std::string(250, 'r'),
        "500 Internal Server Error while proxying", "application/octet-stream; charset=x", "0", 1},
       "Error while httpclient.do : " + std::string(300, 'e')},
      {"a long size is written whole and latency beyond 32 bits",
       {"2024-05-06", "10:11:12", "4711 | qvusbreport", "ds", "80", "http", "No", "true", 1, "GET /pkg.bin",
        "206 Partial Content", "application/octet-stream", longSize, INT64_C(5000000000)},
       "Download complete -> /tmp/pkg.bin"},
      {"no response, negative numbers", {"", "", "", "", "", "", "", "", -7, "", "", "", "", -12}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string line = Formatted(c.entry, c.remarks);
    EXPECT_EQ(line, PrintfLine(c.entry, c.remarks));
    EXPECT_EQ(AccessLogRemarks(), "") << "the remarks are consumed by their line";
  }

  // The cases above, spelled out where a fault would hide in plain sight.
  EXPECT_EQ(Formatted(Post(), "").substr(1 + 121, 21), "-1" + std::string(19, ' '));
  // 21 characters are the 20 of the column and the blank after it: one digit leaves 19 blanks of
  // padding and the separator.
  EXPECT_EQ(Formatted(GetWithIfModifiedSince(), "").substr(1 + 121, 21), "1" + std::string(20, ' '));
  // The 31 characters read here are the 29 kept from the server name, the separating blank and the
  // first digit of the port, which shows that the cut name does not move the next column.
  const std::string cut = Formatted(cases[2].entry, "");
  EXPECT_EQ(cut.substr(1 + 49, 31), server40.substr(0, 29) + " 4");
  // The latency starts at 393 + 31 + 1 = 425 instead of 417. Its 10 digits are still padded to 17,
  // then come the separator and the remark.
  const std::string shifted = Formatted(cases[3].entry, "x");
  EXPECT_EQ(shifted.substr(1 + 393), longSize + " 5000000000" + std::string(7, ' ') + " x");
}

// Calls the formatter directly because Formatted would empty the buffer between the two lines. The
// second line must have no remark, as the first one consumed it.
TEST(HttpAccessLogLine, LinesAccumulateInOrderAndRemarksStayWithTheirLine) {
  ClearAccessLogBuffer();
  SetAccessLogRemarks("first line's remark");
  FormatHttpAccessLogMessage(Post());
  FormatHttpAccessLogMessage(GetWithIfModifiedSince());
  EXPECT_EQ(AccessLogBuffer(), PrintfLine(Post(), "first line's remark") + PrintfLine(GetWithIfModifiedSince(), ""));
  ClearAccessLogBuffer();
}

// The send/receive thread formats lines while the watchdog thread adds remarks: every line stays
// whole, no line is lost, and every remark ends up in exactly one line (or is still pending).
TEST(HttpAccessLogLine, ConcurrentWritersKeepEveryLineAndRemark) {
  // Remarks must be cleared along with the lines here: a leftover one would be attached to the
  // first line and spoil the count.
  ClearAccessLogBuffers();
  constexpr int kLines = 2000;
  std::thread sender([] {
    for (int i = 0; i < kLines; ++i) FormatHttpAccessLogMessage(Post());
  });
  std::thread watchdog([] {
    for (int i = 0; i < kLines; ++i) {
      // Appending and formatting take the lock separately, so the sender may format a line in
      // between and carry off this "w". The test therefore accepts the mark on either kind of line
      // and checks only the total.
      AppendAccessLogRemarks("w");
      FormatHttpAccessLogMessage(GetWithIfModifiedSince());
    }
  });
  sender.join();
  watchdog.join();

  // Without remarks both kinds are 435 characters long, the offset of the last column, because no
  // value overflows. That is why post.size() can split the remark off a GET line too.
  const std::string post = PrintfLine(Post(), "").substr(1), get = PrintfLine(GetWithIfModifiedSince(), "").substr(1);
  const std::string buffer = AccessLogBuffer();
  ASSERT_FALSE(buffer.empty());
  size_t lines = 0, remarks = AccessLogRemarks().size(), bad = 0;
  size_t start = 1;  // every line begins with its newline
  // The last line has no newline after it, so its end is the buffer's size; start then becomes
  // size + 1 and the loop stops.
  while (start <= buffer.size()) {
    size_t end = buffer.find('\n', start);
    if (end == std::string::npos) end = buffer.size();
    const std::string line = buffer.substr(start, end - start);
    ++lines;
    const bool whole = line.starts_with(post) || line.starts_with(get);
    const std::string rest = line.substr(std::min(line.size(), post.size()));
    if (!whole || rest.find_first_not_of('w') != std::string::npos) {
      // Prints only the first two broken lines, but bad goes on counting for the check after the
      // loop.
      if (++bad < 3) ADD_FAILURE() << "broken line: " << line.substr(0, 80);
    }
    remarks += rest.size();
    start = end + 1;
  }
  EXPECT_EQ(bad, 0u);
  // 2000 lines from each thread make 4000, while only the watchdog adds remarks, one per round,
  // which makes 2000.
  EXPECT_EQ(lines, size_t{2 * kLines});
  EXPECT_EQ(remarks, size_t{kLines});
  ClearAccessLogBuffers();
}

// A local wall-clock time of 2024-05-06 plus an offset in milliseconds.
std::chrono::system_clock::time_point LocalMay6(int hour, int minute, int second, int millis) {
  std::tm parts{};
  parts.tm_year = 2024 - 1900;
  // Months count from 0, so 4 is May.
  parts.tm_mon = 4;
  parts.tm_mday = 6;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // A negative value lets mktime work out whether daylight saving time applies. mktime also
  // normalises the fields, so hour 24 on the 6th becomes 00:00:00 on the 7th.
  parts.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&parts)) + std::chrono::milliseconds(millis);
}

// The date and the time of a line come from one reading of the clock: a line stamped just before
// midnight shows that day's date with that day's last second, never the next day's date.
TEST(HttpAccessLogLine, DateAndTimeComeFromOneTimePoint) {
  struct Case {
    const char* label;
    std::chrono::system_clock::time_point when;
    const char* date;
    const char* time;
  } cases[] = {
      {"last millisecond of the day", LocalMay6(23, 59, 59, 999), "2024-05-06", "23:59:59"},
      {"midnight", LocalMay6(24, 0, 0, 0), "2024-05-07", "00:00:00"},
      {"noon", LocalMay6(12, 0, 0, 1), "2024-05-06", "12:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HttpAccessLogEntry stamped = Post();
    stamped.Date = c.date;
    stamped.Time = c.time;
    HttpAccessLogEntry unstamped = Post();
    // Placeholder texts that must not reach the line: the overload taking a time point replaces
    // both fields.
    unstamped.Date = "stale";
    unstamped.Time = "stale";
    ClearAccessLogBuffer();
    SetAccessLogRemarks("r");
    FormatHttpAccessLogMessage(unstamped, c.when);
    // For the first case 23:59:59.999 must show as 23:59:59, so the milliseconds are dropped and
    // not rounded up into the next day.
    EXPECT_EQ(AccessLogBuffer(), PrintfLine(stamped, "r"));
  }
  ClearAccessLogBuffer();
}

TEST(AccessLogKinds, HttpAccessIsTheFifteenthAndEveryNameFindsItsOwnKind) {
  const auto& kinds = AccessLogKinds();
  ASSERT_EQ(kinds.size(), 20u);
  EXPECT_EQ(kinds[14].Name, "httpaccess");
  EXPECT_EQ(kinds[14].Header, HttpAccessLogHeader());
  // The search returns the first name found within the log's name, so an earlier name contained in
  // "httpaccess" would give this log the wrong header.
  for (size_t i = 0; i < 14; ++i) {
    EXPECT_EQ(std::string("httpaccess").find(kinds[i].Name), std::string::npos) << kinds[i].Name;
  }
  // No earlier name hides a later one, and every header is a header.
  for (const AccessLogKind& kind : kinds) {
    // Compares addresses, which works because AccessLogKinds returns the same array on every call.
    EXPECT_EQ(FindAccessLogKind(kind.Name), &kind) << kind.Name;
    // An empty name would occur within every log name and hide all kinds after it.
    EXPECT_FALSE(kind.Name.empty());
    EXPECT_TRUE(kind.Header.size() > 2 && kind.Header.front() == '\n' && kind.Header.back() == '\n') << kind.Name;
  }

  // A kind's name may stand anywhere in the log's name, as in "qvhttpaccess2", but must be
  // complete: "httpacces" lacks one letter and finds nothing.
  struct Case {
    const char* logName;
    const AccessLogKind* want;
  } cases[] = {
      {"httpaccess", &kinds[14]}, {"qvhttpaccess2", &kinds[14]}, {"qvpolicyaccess", &kinds[0]},
      {"qvusb", nullptr},         {"httpacces", nullptr},        {"", nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(FindAccessLogKind(c.logName), c.want) << c.logName;
}

// Opening an access-log file in its possible states, then one write and the close.
TEST(StartAccessLogToFile, HeaderOnlyForAFileBegunAnew) {
  const std::string body = "\nthe buffered line";
  const std::string old = "\nan earlier line";
  struct Case {
    const char* label;
    const char* settings;  // LoggerDetails.json; nullptr: none
    std::string name;
    std::optional<std::string> before;  // file 0; nullopt: none
    std::string want0;
    std::optional<std::string> want1;  // file 1; nullopt: none
  } cases[] = {
      {"no file", nullptr, "httpaccess", std::nullopt, HttpAccessLogHeader() + body, std::nullopt},
      {"empty file", nullptr, "httpaccess", "", HttpAccessLogHeader() + body, std::nullopt},
      {"non-empty file", nullptr, "httpaccess", old, old + body, std::nullopt},
      {"over the size limit", R"({"MAX_FILE_SIZE":"10","httpaccess":"3"})", "httpaccess", old,
       HttpAccessLogHeader() + body, old},
      {"another kind", nullptr, "qvpatchaccess", std::nullopt, AccessLogKinds()[3].Header + body, std::nullopt},
      {"a name of no kind", nullptr, "qvusbtraffic", std::nullopt, body, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;  // a fresh agent directory with its "logs/"
    const std::string logs = AgentDirectory() + "/logs/";
    const std::string path0 = logs + c.name + "0.log", path1 = logs + c.name + "1.log";
    // Written before the log is started, so that the rotation in StartAccessLogToFile can find it.
    // In the size case the old text has 16 characters against a limit of "10"; it must end up in
    // file 1 while file 0 begins anew with a header.
    if (c.settings) WriteFile(AgentDirectory() + "/conf/LoggerDetails.json", c.settings);
    if (c.before) WriteFile(path0, *c.before, 0600);
    // An empty file counts as existing at this point. It still gets a header, because the rotation
    // removes it before StartAccessLogToFile makes the same test.
    EXPECT_EQ(IsNewAccessLogFile(c.name), !c.before.has_value());

    StartAccessLogToFile(c.name);
    // Drops lines left by earlier tests, which AccessPrint would otherwise write into this file.
    ClearAccessLogBuffer();
    AppendToAccessLogBuffer(body);
    AccessPrint();
    EndAccessLogToFile();
    // AccessPrint keeps the buffer, so the text has to be removed here.
    ClearAccessLogBuffer();

    EXPECT_EQ(FileText(path0), c.want0);
    EXPECT_EQ(ModeOf(path0), 0600u);
    // The file now exists even for a name of no kind, so another start that leaves it in place
    // would add no header.
    EXPECT_FALSE(IsNewAccessLogFile(c.name));
    EXPECT_FALSE(AccessLogger().IsOpen());
    // Checked in both directions: a case without want1 fails if the rotation leaves a file 1
    // behind.
    EXPECT_EQ(std::filesystem::exists(path1), c.want1.has_value());
    if (c.want1) {
      EXPECT_EQ(FileText(path1), *c.want1);
    }
  }
}

}  // namespace
}  // namespace qvutils::logger
