#include "qvutils/logger/logger.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <vector>

#include "qvutils/base/jsonparse.h"
#include "qvutils/base/timeutil.h"
#include "qvutils/base/wholefile.h"
#include "qvutils/errors/errors.h"

namespace qvutils::logger {

namespace {

constexpr int64_t kDefaultSizeLimit = 2000000;
constexpr int kDefaultFileCount = 5;
constexpr std::chrono::seconds kSlotInterval{10800};

// Everything the package keeps for the whole process, in one place.
struct PackageState {
  std::mutex mutex;  // guards every field below except debug
  std::unordered_map<std::string, std::shared_ptr<Logger>> registry;
  std::shared_ptr<Logger> common = std::make_shared<Logger>();
  // Common loggers that were replaced stay alive: callers may still hold the reference that
  // CommonLogger() handed out.
  std::vector<std::shared_ptr<Logger>> formerCommon;
  std::shared_ptr<Logger> access = std::make_shared<Logger>();
  std::string agentDirectory;
  std::string tempLogPath;
  std::unordered_map<std::string, std::string> settings;
  LoggerDetailsReader detailsReader = nullptr;
  int64_t sizeLimit = kDefaultSizeLimit;
  int fileCount = kDefaultFileCount;
  // Written under mutex; read without it by every DebugPrintln.
  std::atomic<bool> debug{false};
};

// Never destroyed: library code may still log from other static destructors at exit.
PackageState& state() {
  static PackageState* s = new PackageState;
  return *s;
}

// Registry lookup; the caller holds state().mutex.
std::shared_ptr<Logger> getLoggerLocked(PackageState& st, const std::string& name) {
  auto& slot = st.registry[name];
  if (!slot) slot = std::make_shared<Logger>();
  return slot;
}

void appendDigits(std::string& out, int64_t v, int width) {
  char buf[20];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<size_t>(width));
}

void putDigits(char* out, int v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// "YYYY/MM/DD HH:MM:SS" of a second, in local time: 19 characters.
void formatLocalSecond(time_t sec, char* out) {
  struct tm tm {};
  localtime_r(&sec, &tm);
  putDigits(out, tm.tm_year + 1900, 4);
  out[4] = '/';
  putDigits(out + 5, tm.tm_mon + 1, 2);
  out[7] = '/';
  putDigits(out + 8, tm.tm_mday, 2);
  out[10] = ' ';
  putDigits(out + 11, tm.tm_hour, 2);
  out[13] = ':';
  putDigits(out + 14, tm.tm_min, 2);
  out[16] = ':';
  putDigits(out + 17, tm.tm_sec, 2);
}

timespec realtimeNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

int64_t toNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The slot time as the rotation lines show it: date, time with nanoseconds, offset and zone.
std::string slotText(int64_t nanos) {
  time_t sec = static_cast<time_t>(nanos / 1000000000);
  int64_t frac = nanos % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --sec;
  }
  struct tm tm {};
  localtime_r(&sec, &tm);
  char head[32], zone[64];
  strftime(head, sizeof head, "%Y-%m-%d %H:%M:%S", &tm);
  strftime(zone, sizeof zone, " %z %Z", &tm);
  std::string out = head;
  out += '.';
  appendDigits(out, frac, 9);
  out += zone;
  return out;
}

void writeAll(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // write failures are not reported
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string openFailure(const std::string& path, int err) { return "open " + path + ": " + std::strerror(err); }

// Ends the program at once: the message with date and time on standard error, status 1.
// _exit, not exit: other threads may still be writing and static destructors must not race them.
[[noreturn]] void fatal(const std::string& message) {
  std::string line = TimestampNow() + " " + message + "\n";
  writeAll(STDERR_FILENO, line);
  std::fflush(nullptr);
  _exit(1);
}

// A decimal integer with an optional sign; anything else is 0. Out of range saturates.
int64_t parseDecimal(std::string_view s) {
  bool negative = false;
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return 0;
  for (size_t j = i; j < s.size(); ++j)
    if (s[j] < '0' || s[j] > '9') return 0;
  constexpr uint64_t kMaxMagnitude = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
  uint64_t magnitude = 0;
  for (; i < s.size() && magnitude < kMaxMagnitude; ++i) {
    const uint64_t digit = static_cast<uint64_t>(s[i] - '0');
    magnitude = magnitude > (kMaxMagnitude - digit) / 10 ? kMaxMagnitude : magnitude * 10 + digit;
  }
  if (negative) {
    return magnitude == kMaxMagnitude ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  }
  return magnitude >= kMaxMagnitude ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(magnitude);
}

int parseCount(std::string_view s) {
  int64_t v = parseDecimal(s);
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

// Runs "mv -f from to" (no shell, no standard streams) for a rename that rename(2) refused, e.g.
// across file systems. Returns the failure as the command runner words it; empty on success.
// The logger sits below the command runner, so it spawns the one command it needs itself.
std::string moveWithMv(const std::string& from, const std::string& to) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  std::string program = "mv", force = "-f", source = from, target = to;
  char* argv[] = {program.data(), force.data(), source.data(), target.data(), nullptr};
  pid_t pid = -1;
  const int err = posix_spawnp(&pid, "mv", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    if (err == ENOENT) return "exec: \"mv\": executable file not found in $PATH";
    return std::string("fork/exec mv: ") + std::strerror(err);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::string("wait: ") + std::strerror(errno);
  }
  if (WIFSIGNALED(status)) {
    const char* name = strsignal(WTERMSIG(status));
    std::string text = name ? name : "signal " + std::to_string(WTERMSIG(status));
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return "signal: " + text;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return "exit status " + std::to_string(WEXITSTATUS(status));
  return {};
}

}  // namespace

errors::Error DecodeLoggerDetails(const std::string& content, std::unordered_map<std::string, std::string>& out) {
  // The settings file's one JSON parse.
  errors::Result<nlohmann::json> parsed = ParseJsonBounded(content);
  if (!parsed) return parsed.error();
  const nlohmann::json& doc = *parsed;
  if (!doc.is_object()) return {std::string("cannot decode ") + doc.type_name() + " into a map of texts", -1};
  for (const auto& [key, value] : doc.items()) {
    if (!value.is_string()) {
      return {std::string("cannot decode ") + value.type_name() + " into the text value of \"" + key + "\"", -1};
    }
    out[key] = value.get<std::string>();
  }
  return errors::NoError;
}

int64_t ParseLoggerDecimal(std::string_view text) { return parseDecimal(text); }

// ---- Logger -------------------------------------------------------------------------------

Logger::~Logger() = default;

bool Logger::IsOpen() const {
  std::lock_guard lock(m_mutex);
  return m_file.Ok();
}

std::string Logger::FilePath() const {
  std::lock_guard lock(m_mutex);
  return m_filePath;
}

std::string Logger::FileName() const {
  std::lock_guard lock(m_mutex);
  return m_fileName;
}

int64_t Logger::FileSize() const {
  std::lock_guard lock(m_mutex);
  return m_fileSize;
}

void Logger::SetOriginalFileName(const std::string& name) {
  std::lock_guard lock(m_mutex);
  m_fileName = name;
}

void Logger::OpenCurrentLogFile() {
  std::lock_guard lock(m_mutex);
  openLogFileNum(0);
}

void Logger::WriteUnprefixed(std::string_view bytes) {
  std::lock_guard lock(m_mutex);
  if (m_file.Ok()) writeAll(m_file.Get(), bytes);
}

void Logger::CloseLogFile() {
  std::lock_guard lock(m_mutex);
  closeFile();
}

void Logger::writeLevelLine(LineKind kind, const std::string& joinedArgs) {
  std::lock_guard lock(m_mutex);
  writeLineLocked(kind, joinedArgs);
}

void Logger::writeFormatted(const std::string& text) {
  std::lock_guard lock(m_mutex);
  writeLineLocked(LineKind::Formatted, text);
}

void Logger::writeRaw(std::string_view text) {
  std::lock_guard lock(m_mutex);
  writeLineLocked(LineKind::Marker, text);
}

void Logger::writeLineLocked(LineKind kind, std::string_view text) {
  if (!m_file.Ok()) return;
  // The date and time are taken under the lock, so the lines of a file are in time order.
  timespec now = realtimeNow();
  if (static_cast<int64_t>(now.tv_sec) != m_stampSecond) {
    formatLocalSecond(now.tv_sec, m_stampText);
    m_stampSecond = now.tv_sec;
  }
  m_line.clear();
  m_line.append(m_stampText, 19);
  m_line += '.';
  appendDigits(m_line, now.tv_nsec / 1000, 6);
  m_line += ' ';
  switch (kind) {
    case LineKind::Marker:
      m_line.append(text);
      m_line += '\n';
      break;
    case LineKind::Info:
    case LineKind::Debug:
      m_line += "| ";
      m_line += m_pid;
      m_line += kind == LineKind::Info ? " | INFO | [" : " | DEBUG | [";
      m_line.append(text);
      m_line += "]\n";
      break;
    case LineKind::Formatted:
      m_line += "| ";
      m_line += m_pid;
      m_line += " | INFO | ";
      m_line.append(text);
      if (text.empty() || text.back() != '\n') m_line += '\n';
      break;
  }
  writeAll(m_file.Get(), m_line);
  // Do not keep a huge buffer alive because of one huge line.
  if (m_line.capacity() > (1u << 16)) std::string().swap(m_line);
}

void Logger::SetNextSlotForCheckingLogSize() {
  m_nextSlotForCheckingLogSize.store(toNanos(std::chrono::system_clock::now() + kSlotInterval));
}

void Logger::SetNextSlotForCheckingLogSizeAt(std::chrono::system_clock::time_point when) {
  m_nextSlotForCheckingLogSize.store(toNanos(when));
}

std::chrono::system_clock::time_point Logger::NextSlotForCheckingLogSize() const {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::nanoseconds(m_nextSlotForCheckingLogSize.load())));
}

// Runs after a normal line when self-rotation is on. The whole check runs under m_mutex, so
// writers of other threads wait for the rotation instead of writing into a closed file. Lines
// written during the check go through the *Locked helpers and never start another check.
void Logger::selfRotationCheck() {
  int64_t now = toNanos(std::chrono::system_clock::now());
  if (now <= m_nextSlotForCheckingLogSize.load()) return;
  std::lock_guard lock(m_mutex);
  if (!m_file.Ok()) return;
  if (now <= m_nextSlotForCheckingLogSize.load()) return;  // another thread did this slot
  getCurrentLogFileSize();
  std::string head = "| " + m_pid + " | INFO |";
  writeLineLocked(
      LineKind::Marker,
      JoinText(head, "Slot time reached for Checking Logfile Size , Current Log File Size in Bytes:", m_fileSize));
  if (m_fileSize > SizeLimit()) {
    writeLineLocked(LineKind::Marker, JoinText(head, "File size exceeded. Proceeding to Log rotate"));
    writeLineLocked(LineKind::Marker, "Ended Logging");
    rotateLoggerLocked(false);
    writeLineLocked(LineKind::Marker, "Started Logging");
    head = "| " + m_pid + " | INFO |";
  }
  SetNextSlotForCheckingLogSize();
  writeLineLocked(LineKind::Marker,
                  JoinText(head, "Next Slot for log rotation :", slotText(m_nextSlotForCheckingLogSize.load())));
}

void Logger::RotateLogger(bool accessMode) {
  std::lock_guard lock(m_mutex);
  rotateLoggerLocked(accessMode);
}

void Logger::rotateLoggerLocked(bool accessMode) {
  initializeLoggerDetails();
  openLogFileNum(0);
  int64_t limit;
  int count;
  {
    PackageState& st = state();
    std::lock_guard lock(st.mutex);
    limit = st.sizeLimit;
    count = st.fileCount;
  }
  if (m_fileSize > limit) {
    // The lowest missing number, kept between 1 and count - 1: at least two files always stay.
    int t = 1;
    while (isLoggerFileNumExist(t) && t < static_cast<int64_t>(count) - 1) ++t;
    closeFile();
    for (int k = t; k >= 1; --k) {
      std::string from = numberedPath(k - 1);
      std::string to = numberedPath(k);
      if (::rename(from.c_str(), to.c_str()) == 0) continue;
      const std::string mvFailure = moveWithMv(from, to);
      if (mvFailure.empty()) continue;
      openLogFileNum(0);
      printlnLocked("Unable to Rename Old file as New :", from, "->", to);
      printlnLocked("Error while moving file to original location :", mvFailure);
      closeFile();
    }
    openLogFileNum(0);
  }
  m_filePath = numberedPath(0);
  getCurrentLogFileSize();
  if (accessMode) {
    closeFile();
    if (m_fileSize <= 0) ::unlink(m_filePath.c_str());
  }
}

// Loads "conf/LoggerDetails.json". A failure keeps what was set before it and is logged into
// this Logger, which at a program's first read has no file yet, so nothing shows then.
void Logger::initializeLoggerDetails() {
  LoggerDetailsReader reader;
  {
    PackageState& st = state();
    std::lock_guard lock(st.mutex);
    reader = st.detailsReader;
  }
  if (!reader) return;  // nothing above handed one over: the defaults hold
  const std::string path = AgentDirectory() + "/conf/LoggerDetails.json";
  std::string content;
  if (errors::Result<std::string> read = reader(path)) {
    content = std::move(*read);
  } else {
    printlnLocked("Unable to open log conf file ", read.error().Message);
  }
  std::unordered_map<std::string, std::string> decoded;
  const errors::Error decodedStatus = DecodeLoggerDetails(content, decoded);
  std::string failure = decodedStatus.Ok() ? std::string() : decodedStatus.Message;
  if (!decodedStatus.Ok()) {
    printlnLocked("Unable to UnMarshal Json File :", path);
  } else {
    PackageState& st = state();
    std::lock_guard lock(st.mutex);
    for (auto& [key, value] : decoded) st.settings[key] = std::move(value);
    auto valueOf = [&st](const std::string& key) -> std::string_view {
      auto it = st.settings.find(key);
      return it == st.settings.end() ? std::string_view{} : std::string_view{it->second};
    };
    st.sizeLimit = parseDecimal(valueOf("MAX_FILE_SIZE"));
    st.fileCount = parseCount(valueOf(m_fileName));
    auto debug = st.settings.find("DEBUG_MODE");
    if (debug != st.settings.end()) {
      if (debug->second.empty()) {
        failure = "DEBUG_MODE is empty";
      } else if (debug->second[0] == '1') {
        st.debug.store(true);
      }
    }
  }
  if (!failure.empty()) {
    printlnLocked("Unable to Initialize Logger Details. Using Default Values");
    printlnLocked("Recovered From Panic in initializeLoggerDetails() :", failure);
  }
}

namespace {

// Opens path for appending, creating it with exactly the given permission bits. The process's
// file-creation mask is left alone (other threads may be creating files meanwhile): a file this
// call creates gets its bits with fchmod, an existing file keeps its own.
// A symbolic link at path is never followed: a root program appending through it would write
// wherever the link points. The link is removed (the fact goes on standard error, as the log is
// not open yet) and a fresh file is begun in its place.
// On failure the result is empty and errno says why.
FileDescriptor openForAppend(const std::string& path, mode_t permissions) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW;
  // Each round ends in a file or a failure unless another process changes the path meanwhile;
  // the bound keeps a loop that keeps losing that race from running for ever.
  for (int round = 0; round < 8; ++round) {
    FileDescriptor file = OpenFile(path, kFlags);
    if (file.Ok()) return file;
    if (errno == ELOOP) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        return file;
      }
      writeAll(STDERR_FILENO,
               TimestampNow() + " Log file is a symbolic link, not followed. Starting a new file : " + path + "\n");
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return file;
      continue;
    }
    if (errno != ENOENT) return file;
    file = OpenFile(path, kFlags | O_CREAT | O_EXCL, permissions);
    if (file.Ok()) {
      if (::fchmod(file.Get(), permissions) != 0) {
        const int err = errno;
        file.Close();
        errno = err;
      }
      return file;
    }
    if (errno != EEXIST) return file;  // EEXIST: created by someone else meanwhile; open that one
  }
  return FileDescriptor();  // errno: the last round's
}

}  // namespace

void Logger::openLogFileNum(int n) {
  setFileNameForLoggerNum(n);
  // Every log of this system is private to root; user log directories are shared.
  const mode_t permissions = m_userLogDirectory.empty() ? 0600 : 0666;
  FileDescriptor file = openForAppend(m_filePath, permissions);
  if (!file.Ok()) {
    setTempLogFilePath();
    const std::string temp = TempLogPath();
    file = openForAppend(temp, permissions);
    if (!file.Ok()) {
      const int err = errno;
      fatal(
          JoinText("Error Opening File :", m_filePath, openFailure(temp, err), "And, Opening Temp File :", "temp.log"));
    }
  }
  m_file = std::move(file);
  m_pid = std::to_string(::getpid());
  getCurrentLogFileSize();
}

void Logger::getCurrentLogFileSize() {
  struct stat st {};
  if (!m_file.Ok() || ::fstat(m_file.Get(), &st) != 0) fatal(JoinText("Unable to Get Stat for File :", m_filePath));
  m_fileSize = static_cast<int64_t>(st.st_size);
}

bool Logger::isLoggerFileNumExist(int n) {
  setFileNameForLoggerNum(n);
  struct stat st {};
  return !(::stat(m_filePath.c_str(), &st) != 0 && errno == ENOENT);
}

void Logger::setFileNameForLoggerNum(int n) { m_filePath = numberedPath(n); }

void Logger::setTempLogFilePath() {
  PackageState& st = state();
  std::lock_guard lock(st.mutex);
  st.tempLogPath = st.agentDirectory + "/logs/" + m_userLogDirectory + "temp.log";
}

std::string Logger::numberedPath(int n) const {
  return AgentDirectory() + "/logs/" + m_userLogDirectory + m_fileName + std::to_string(n) + ".log";
}

void Logger::closeFile() { m_file.Close(); }

// ---- Package operations -----------------------------------------------------------------

std::shared_ptr<Logger> StartLoggingToFile(const std::string& name, const std::string& agentDir, bool selfRotate,
                                           const std::string& userLogDirectory) {
  auto lg = std::make_shared<Logger>();
  {
    std::lock_guard lock(lg->m_mutex);
    lg->m_fileName = name;
    lg->m_agentInstalledDirectory = agentDir;
    lg->m_userLogDirectory = userLogDirectory;
  }
  {
    PackageState& st = state();
    std::lock_guard lock(st.mutex);
    st.agentDirectory = agentDir;
  }
  if (selfRotate) {
    lg->SetSelfLogRotateEnabledOrNot(true);
    lg->SetNextSlotForCheckingLogSize();
  }
  lg->RotateLogger(false);
  {
    PackageState& st = state();
    std::lock_guard lock(st.mutex);
    st.registry[name] = lg;
  }
  lg->Marker("Started logging");
  if (selfRotate) lg->Marker("Next Slot for log rotation :", slotText(lg->m_nextSlotForCheckingLogSize.load()));
  return lg;
}

void EndLoggingToFile(const std::string& name) {
  PackageState& st = state();
  std::shared_ptr<Logger> lg;
  {
    std::lock_guard lock(st.mutex);
    auto it = st.registry.find(name);
    if (it == st.registry.end()) return;
    lg = it->second;
  }
  {
    std::lock_guard lock(lg->m_mutex);
    lg->writeLineLocked(Logger::LineKind::Marker, "Ended logging\n");
    lg->closeFile();
  }
  std::lock_guard lock(st.mutex);
  auto it = st.registry.find(name);
  if (it != st.registry.end() && it->second == lg) st.registry.erase(it);
}

std::shared_ptr<Logger> GetLogger(const std::string& name) {
  PackageState& st = state();
  std::lock_guard lock(st.mutex);
  return getLoggerLocked(st, name);
}

void SetCommonLogger(const std::string& name) {
  PackageState& st = state();
  std::lock_guard lock(st.mutex);
  auto lg = getLoggerLocked(st, name);
  if (lg == st.common) return;
  st.formerCommon.push_back(std::move(st.common));
  st.common = std::move(lg);
}

void SetLoggerDetailsReader(LoggerDetailsReader reader) {
  PackageState& st = state();
  std::lock_guard lock(st.mutex);
  st.detailsReader = reader;
}

Logger& CommonLogger() {
  PackageState& st = state();
  std::lock_guard lock(st.mutex);
  return *st.common;
}

namespace {
// Faults stopped by errors::Recover are written to the common log.
void logRecoveredFault(std::string_view label, std::string_view what) {
  CommonLogger().Println("In", label, "=> Recovered from Panic :", what);
}
[[maybe_unused]] const bool faultSinkInstalled = (errors::SetFaultSink(&logRecoveredFault), true);
}  // namespace

Logger& AccessLogger() {
  PackageState& st = state();
  std::lock_guard lock(st.mutex);
  return *st.access;
}

std::shared_ptr<Logger> AccessLoggerPtr() {
  PackageState& st = state();
  std::lock_guard lock(st.mutex);
  return st.access;
}

int64_t SizeLimit() {
  PackageState& st = state();
  std::lock_guard lock(st.mutex);
  return st.sizeLimit;
}

int FileCount() {
  PackageState& st = state();
  std::lock_guard lock(st.mutex);
  return st.fileCount;
}

bool DebugEnabled() { return state().debug.load(std::memory_order_relaxed); }

std::string TempLogPath() {
  PackageState& st = state();
  std::lock_guard lock(st.mutex);
  return st.tempLogPath;
}

std::string AgentDirectory() {
  PackageState& st = state();
  std::lock_guard lock(st.mutex);
  return st.agentDirectory;
}

std::string TimestampNow() {
  timespec now = realtimeNow();
  char stamp[19];
  formatLocalSecond(now.tv_sec, stamp);
  std::string out(stamp, sizeof stamp);
  out += '.';
  appendDigits(out, now.tv_nsec / 1000, 6);
  return out;
}

mode_t SetUmask(mode_t mask) { return ::umask(mask); }

void ResetForTesting() {
  PackageState& st = state();
  std::lock_guard lock(st.mutex);
  st.registry.clear();
  st.common = std::make_shared<Logger>();
  st.formerCommon.clear();
  st.access = std::make_shared<Logger>();
  st.agentDirectory.clear();
  st.tempLogPath.clear();
  st.settings.clear();
  st.sizeLimit = kDefaultSizeLimit;
  st.fileCount = kDefaultFileCount;
  st.debug.store(false);
}

}  // namespace qvutils::logger

namespace qvutils {

int64_t GetSystemTimeMillisAsUint() {
  const int64_t millis = SystemTimeMillis();
  logger::CommonLogger().Println("Got System Time :", millis);
  return millis;
}

}  // namespace qvutils
