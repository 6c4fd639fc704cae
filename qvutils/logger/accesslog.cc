#include "qvutils/logger/accesslog.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>

#include "qvutils/base/timeutil.h"
#include "qvutils/logger/logger.h"

namespace qvutils::logger {

namespace {

// The columns of the HTTP access-log line. The line and the header are both built from this
// table, so a title always starts where its values do.
struct Column {
  std::string_view Title;
  size_t Width;  // padded with blanks to this width; 0: written as it is
  bool Cut;      // cut at the width
};

constexpr std::array<Column, 15> kColumns = {{
    {"DATE", 12, true},
    {"TIME", 10, true},
    {"PROCESS ID | NAME", 24, true},
    {"SERVER_NAME", 29, true},
    {"PORT", 7, true},
    {"PROTOCOL", 11, true},
    {"PROXY", 10, true},
    {"DS", 10, true},
    {"IF_MODIFIED_SINCE", 20, false},
    {"REQUEST_URI", 195, true},
    {"STATUS", 33, true},
    {"CONTENT_TYPE", 20, true},
    {"SIZE(in bytes)", 23, false},  // a long size text shifts the later columns rather than lose digits
    {"LATENCY(ms)", 17, false},
    {"STORE_LOCATION", 0, false},
}};

// Where column i starts: the widths before it, each followed by one blank.
constexpr size_t startColumn(size_t i) {
  size_t at = 0;
  for (size_t j = 0; j < i; ++j) at += kColumns[j].Width + 1;
  return at;
}

constexpr bool titlesFitTheirColumns() {
  for (size_t i = 0; i + 1 < kColumns.size(); ++i) {
    if (kColumns[i].Title.size() > kColumns[i].Width) return false;
  }
  return true;
}

static_assert(titlesFitTheirColumns(), "a title wider than its column would shift the header");
static_assert(startColumn(kColumns.size() - 1) + kColumns.back().Title.size() == 449,
              "the header lines are 449 characters");

void appendColumn(std::string& out, const Column& column, std::string_view value) {
  if (column.Cut && value.size() > column.Width) value = value.substr(0, column.Width);
  out.append(value);
  if (value.size() < column.Width) out.append(column.Width - value.size(), ' ');
}

// Big enough for any int64_t in decimal, sign included.
struct DecimalText {
  char Digits[24];
  size_t Size;
  std::string_view View() const { return {Digits, Size}; }
};

DecimalText decimal(int64_t v) {
  DecimalText text{};
  auto result = std::to_chars(text.Digits, text.Digits + sizeof text.Digits, v);
  text.Size = static_cast<size_t>(result.ptr - text.Digits);
  return text;
}

std::string buildHttpAccessLogHeader() {
  std::string titles, rules;
  for (size_t i = 0; i < kColumns.size(); ++i) {
    titles.resize(startColumn(i), ' ');
    rules.resize(startColumn(i), ' ');
    titles += kColumns[i].Title;
    rules.append(kColumns[i].Title.size(), '-');
  }
  return "\n" + titles + "\n" + rules + "\n";
}

// The one-line header of the other programs' access logs: the log's title over a rule.
std::string titledHeader(std::string_view title) {
  std::string header = "\n";
  header += title;
  header += '\n';
  header.append(title.size(), '-');
  header += '\n';
  return header;
}

struct AccessLogState {
  std::mutex Mutex;  // guards Buffer and Remarks
  std::string Buffer;
  std::string Remarks;
  std::atomic<bool> Enabled{true};
  std::atomic<int> Operations{0};  // AccessLogOperation objects alive
};

// Never destroyed, like the logger's own state.
AccessLogState& accessLogState() {
  static AccessLogState* s = new AccessLogState;
  return *s;
}

}  // namespace

const std::string AccessLogBuffer() {
  AccessLogState& st = accessLogState();
  std::lock_guard lock(st.Mutex);
  return st.Buffer;
}

void AppendToAccessLogBuffer(std::string_view lines) {
  AccessLogState& st = accessLogState();
  std::lock_guard lock(st.Mutex);
  st.Buffer.append(lines);
}

void ClearAccessLogBuffer() {
  AccessLogState& st = accessLogState();
  std::lock_guard lock(st.Mutex);
  st.Buffer.clear();
}

const std::string AccessLogRemarks() {
  AccessLogState& st = accessLogState();
  std::lock_guard lock(st.Mutex);
  return st.Remarks;
}

void SetAccessLogRemarks(std::string remarks) {
  AccessLogState& st = accessLogState();
  std::lock_guard lock(st.Mutex);
  st.Remarks = std::move(remarks);
}

void AppendAccessLogRemarks(std::string_view text) {
  AccessLogState& st = accessLogState();
  std::lock_guard lock(st.Mutex);
  st.Remarks.append(text);
}

void ClearAccessLogBuffers() {
  AccessLogState& st = accessLogState();
  std::lock_guard lock(st.Mutex);
  st.Buffer.clear();
  st.Remarks.clear();
}

AccessLogOperation::AccessLogOperation() {
  if (accessLogState().Operations.fetch_add(1) == 0) ClearAccessLogBuffers();
}

AccessLogOperation::~AccessLogOperation() { accessLogState().Operations.fetch_sub(1); }

bool AccessLogEnabled() { return accessLogState().Enabled.load(); }

void SetAccessLogEnabled(bool enabled) { accessLogState().Enabled.store(enabled); }

void FormatHttpAccessLogMessage(HttpAccessLogEntry entry) {
  AccessLogState& st = accessLogState();
  const DecimalText ifModifiedSince = decimal(entry.IfModifiedSince);
  const DecimalText latency = decimal(entry.Latency);
  std::lock_guard lock(st.Mutex);
  const std::array<std::string_view, kColumns.size()> values = {
      entry.Date,     entry.Time,        entry.Process,   entry.ServerName,       entry.Port,
      entry.Protocol, entry.Proxy,       entry.DsEnabled, ifModifiedSince.View(), entry.Request,
      entry.Status,   entry.ContentType, entry.Size,      latency.View(),         st.Remarks,
  };
  std::string& out = st.Buffer;
  out += '\n';
  for (size_t i = 0; i < kColumns.size(); ++i) {
    if (i > 0) out += ' ';
    appendColumn(out, kColumns[i], values[i]);
  }
  st.Remarks.clear();
}

void FormatHttpAccessLogMessage(HttpAccessLogEntry entry, std::chrono::system_clock::time_point when) {
  LocalDateTime stamp = GetSystemCurrentDateTime(when);
  entry.Date = std::move(stamp.Date);
  entry.Time = std::move(stamp.Time);
  FormatHttpAccessLogMessage(std::move(entry));
}

const std::string& HttpAccessLogHeader() {
  static const std::string* header = new std::string(buildHttpAccessLogHeader());
  return *header;
}

const std::array<AccessLogKind, kAccessLogKindCount>& AccessLogKinds() {
  // Searched in this order for the first name within a log's name: no name may occur within a
  // later one, or the later log would get the earlier one's header.
  static const auto* kinds = new std::array<AccessLogKind, kAccessLogKindCount>{{
      {"policyaccess", titledHeader("POLICY ACCESS LOG")},
      {"notificationaccess", titledHeader("NOTIFICATION ACCESS LOG")},
      {"scanaccess", titledHeader("SCAN ACCESS LOG")},
      {"patchaccess", titledHeader("PATCH ACCESS LOG")},
      {"configurationaccess", titledHeader("CONFIGURATION ACCESS LOG")},
      {"upgradeaccess", titledHeader("UPGRADE ACCESS LOG")},
      {"deploymentaccess", titledHeader("DEPLOYMENT ACCESS LOG")},
      {"packagecacheaccess", titledHeader("PACKAGE CACHE ACCESS LOG")},
      {"fileinfoaccess", titledHeader("FILE INFORMATION ACCESS LOG")},
      {"messageaccess", titledHeader("MESSAGE ACCESS LOG")},
      {"toolaccess", titledHeader("TOOL ACCESS LOG")},
      {"rebootaccess", titledHeader("REBOOT ACCESS LOG")},
      {"metadatacacheaccess", titledHeader("METADATA CACHE ACCESS LOG")},
      {"misconfigaccess", titledHeader("MISCONFIGURATION ACCESS LOG")},
      {std::string(kHttpAccessLogName), HttpAccessLogHeader()},
      {"risksoftwareaccess", titledHeader("RISK SOFTWARE ACCESS LOG")},
      {"integrityaccess", titledHeader("INTEGRITY ACCESS LOG")},
      {"selfserviceaccess", titledHeader("SELF SERVICE ACCESS LOG")},
      {"inventoryaccess", titledHeader("INVENTORY ACCESS LOG")},
      {"downloadaccess", titledHeader("DOWNLOAD ACCESS LOG")},
  }};
  return *kinds;
}

const AccessLogKind* FindAccessLogKind(std::string_view logName) {
  for (const AccessLogKind& kind : AccessLogKinds()) {
    if (logName.find(kind.Name) != std::string_view::npos) return &kind;
  }
  return nullptr;
}

bool IsNewAccessLogFile(const std::string& name) {
  const std::string path = AgentDirectory() + "/logs/" + name + "0.log";
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

void StartAccessLogToFile(const std::string& name) {
  std::shared_ptr<Logger> access = AccessLoggerPtr();
  access->SetOriginalFileName(name);
  // Access mode leaves the file closed, and removes it when empty so that it gets its header.
  access->RotateLogger(true);
  const AccessLogKind* kind = IsNewAccessLogFile(name) ? FindAccessLogKind(name) : nullptr;
  access->OpenCurrentLogFile();
  if (kind) access->WriteUnprefixed(kind->Header);
}

void AccessPrint() {
  // A copy, so the file write is made without holding the state's mutex.
  const std::string pending = AccessLogBuffer();
  AccessLoggerPtr()->WriteUnprefixed(pending);
}

void EndAccessLogToFile() { AccessLoggerPtr()->CloseLogFile(); }

}  // namespace qvutils::logger
