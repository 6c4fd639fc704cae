// The access logs: the fixed-width line of one HTTP exchange (FormatHttpAccessLogMessage), the
// process-wide pending lines, remarks and flush switch, the table of the agent's access-log kinds
// with their headers, and opening, writing and closing an access log's file through the access Logger.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qvutils::logger {

// The one access log this system writes.
inline constexpr std::string_view kHttpAccessLogName = "httpaccess";

// One HTTP exchange, in the order of the line's columns; the last column (STORE_LOCATION) comes
// from AccessLogRemarks.
struct HttpAccessLogEntry {
  std::string Date;         // local, YYYY-MM-DD
  std::string Time;         // local, HH:MM:SS
  std::string Process;      // "<pid> | <name>"
  std::string ServerName;
  std::string Port;
  std::string Protocol;     // "http" or "https"
  std::string Proxy;        // "Yes" or "No"
  std::string DsEnabled;    // M_dsEnabled as stored
  int IfModifiedSince = 0;  // -1 for a POST or HEAD; a GET's If-Modified-Since mode
  std::string Request;      // method, blank, resource
  std::string Status;       // status line text; empty when no response arrived
  std::string ContentType;
  std::string Size;         // never cut: a range with its total can be long
  int64_t Latency = 0;      // milliseconds
};

// The process-wide access-log state. It belongs to the thread that runs a send or receive; there
// is no lock around it.
// The lines formatted since the last flush.
std::string& AccessLogBuffer();
// Fills the last column of the next line; consumed by FormatHttpAccessLogMessage.
std::string& AccessLogRemarks();
// The end-of-operation flush runs only while this is set; true at start.
bool& AccessLogEnabled();

// Appends the entry's line (it begins with a newline) and the pending remarks to
// AccessLogBuffer, then clears AccessLogRemarks.
void FormatHttpAccessLogMessage(HttpAccessLogEntry entry);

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
// Writes AccessLogBuffer as it is, in one write, to the open access-log file.
void AccessPrint();
void EndAccessLogToFile();

}  // namespace qvutils::logger
