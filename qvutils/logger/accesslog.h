// The access logs: the fixed-width line of one HTTP exchange (FormatHttpAccessLogMessage), the
// process-wide pending lines, remarks and flush switch, the table of the agent's access-log kinds
// with their headers, and opening, writing and closing an access log's file through the access Logger.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace qvutils::logger {

// The one access log this system writes.
inline constexpr std::string_view kHttpAccessLogName = "httpaccess";

// One HTTP exchange, in the order of the line's columns; the last column (STORE_LOCATION) comes
// from AccessLogRemarks.
struct HttpAccessLogEntry {
  std::string Date;     // local, YYYY-MM-DD
  std::string Time;     // local, HH:MM:SS
  std::string Process;  // "<pid> | <name>"
  std::string ServerName;
  std::string Port;
  std::string Protocol;     // "http" or "https"
  std::string Proxy;        // "Yes" or "No"
  std::string DsEnabled;    // M_dsEnabled as stored
  int IfModifiedSince = 0;  // -1 for a POST or HEAD; a GET's If-Modified-Since mode
  std::string Request;      // method, blank, resource
  std::string Status;       // status line text; empty when no response arrived
  std::string ContentType;
  std::string Size;     // never cut: a range with its total can be long
  int64_t Latency = 0;  // milliseconds
};

// The process-wide access-log state. The send and receive code and the stalled-download watchdog
// thread both touch it, so it is reached only through these calls: the pending lines and the
// remarks are guarded by one mutex declared beside them in accesslog.cc (a line and the remarks
// it consumes change together), and the flush switch is an atomic.
// The lines formatted since the last flush (a copy; const, so assigning to it cannot compile).
[[nodiscard]] const std::string AccessLogBuffer();
// Appends preformatted lines (each beginning with its newline) as they are.
void AppendToAccessLogBuffer(std::string_view lines);
void ClearAccessLogBuffer();
// Fills the last column of the next line; consumed by FormatHttpAccessLogMessage.
[[nodiscard]] const std::string AccessLogRemarks();
void SetAccessLogRemarks(std::string remarks);
void AppendAccessLogRemarks(std::string_view text);
// Clears the pending lines and the remarks together, as an operation does at its start and end.
void ClearAccessLogBuffers();
// One operation's hold on the pending lines and remarks (a send, a download), alive for the whole
// operation, its flush included. The outermost operation starts them afresh; one that runs inside
// another (a repeated send, a root-certificate download during recovery) adds to them, so the
// outer operation's lines are still there when they are flushed.
class AccessLogOperation {
 public:
  AccessLogOperation();
  ~AccessLogOperation();
  AccessLogOperation(const AccessLogOperation&) = delete;
  AccessLogOperation& operator=(const AccessLogOperation&) = delete;
};
// The end-of-operation flush runs only while this is set; true at start.
[[nodiscard]] bool AccessLogEnabled();
void SetAccessLogEnabled(bool enabled);

// Appends the entry's line (it begins with a newline) and the pending remarks to
// AccessLogBuffer, then clears AccessLogRemarks.
void FormatHttpAccessLogMessage(HttpAccessLogEntry entry);
// The same with the entry's Date and Time taken from the one time point when, the moment of the
// exchange. Writers pass one reading of the clock here rather than reading it twice.
void FormatHttpAccessLogMessage(HttpAccessLogEntry entry, std::chrono::system_clock::time_point when);

// The header of a new HTTP access-log file: a newline, the column titles, a newline, a run of
// hyphens under each title, a newline.
const std::string& HttpAccessLogHeader();

// An access log of the agent suite and the header its new files start with.
struct AccessLogKind {
  std::string Name;
  std::string Header;
};

inline constexpr size_t kAccessLogKindCount = 20;
const std::array<AccessLogKind, kAccessLogKindCount>& AccessLogKinds();
// The first kind, in table order, whose name occurs within logName; null when none does.
const AccessLogKind* FindAccessLogKind(std::string_view logName);

// True when <agent directory>/logs/<name>0.log does not exist; any other outcome of the test
// counts as existing.
bool IsNewAccessLogFile(const std::string& name);

// Points the access Logger at the named log, rotates it in access mode, and opens file 0 for
// appending; a file begun anew gets the header of the log's kind.
void StartAccessLogToFile(const std::string& name);
// Writes AccessLogBuffer as it is, in one write, to the open access-log file; the buffer is kept.
void AccessPrint();
void EndAccessLogToFile();

}  // namespace qvutils::logger
