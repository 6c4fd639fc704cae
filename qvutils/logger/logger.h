// The rotating file logger: a registry of named logs in the agent's "logs/" directory, numbered
// files rotated at start against the limits of "conf/LoggerDetails.json", the common logger that
// library code writes to, and the access logger reserved for the HTTP access log.
#pragma once

#include <sys/types.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "qvutils/base/textform.h"
#include "qvutils/base/wholefile.h"
#include "qvutils/errors/errors.h"

namespace qvutils::logger {

bool DebugEnabled();

class Logger {
 public:
  Logger() = default;
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // One normal line: date time | pid | INFO | [args joined by blanks]. Then the self-rotation check.
  template <class... A>
  void Println(const A&... args) {
    if (!IsOpen()) return;
    writeLevelLine(LineKind::Info, joined(args...));
    if (m_isSelfLogRotateEnabled.load(std::memory_order_relaxed)) selfRotationCheck();
  }

  // Like Println with "DEBUG |", written only while the debug switch is on; no rotation check.
  template <class... A>
  void DebugPrintln(const A&... args) {
    if (!DebugEnabled() || !IsOpen()) return;
    writeLevelLine(LineKind::Debug, joined(args...));
  }

  // One formatted line: date time | pid | INFO | text. See Sprintf for the verbs.
  template <class... A>
  void Printf(std::string_view format, const A&... args) {
    if (!IsOpen()) return;
    writeFormatted(Sprintf(format, args...));
  }

  // (Re)opens file 0, rotating the numbered files first when file 0 is over the size limit.
  // Access mode closes the file again afterwards and removes an empty file 0.
  void RotateLogger(bool accessMode);

  // Next self-rotation check: now plus 3 hours.
  void SetNextSlotForCheckingLogSize();
  // Puts the next self-rotation check at a given time; lets tests reach a slot without waiting.
  void SetNextSlotForCheckingLogSizeAt(std::chrono::system_clock::time_point when);
  std::chrono::system_clock::time_point NextSlotForCheckingLogSize() const;

  bool IsOpen() const;
  std::string FilePath() const;
  std::string FileName() const;
  int64_t FileSize() const;

  // Writes a marker line: date and time, then the operands joined by blanks; no pid, no level.
  template <class... A>
  void Marker(const A&... args) {
    writeRaw(joined(args...));
  }

  // For the access logs, which reuse one Logger for several log names and write preformatted
  // text: set the name, open file 0 for appending, write bytes as they are (one write, no
  // date prefix), close.
  void SetOriginalFileName(const std::string& name);
  void OpenCurrentLogFile();
  void WriteUnprefixed(std::string_view bytes);
  void CloseLogFile();

 private:
  friend std::shared_ptr<Logger> StartLoggingToFile(const std::string&, const std::string&, bool, const std::string&);
  friend void EndLoggingToFile(const std::string&);

  // JoinText, also for an empty argument list.
  template <class... A>
  static std::string joined(const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      return {};
    } else {
      return JoinText(args...);
    }
  }

  enum class LineKind { Marker, Info, Debug, Formatted };
  void writeLevelLine(LineKind kind, const std::string& joinedArgs);
  void writeFormatted(const std::string& text);
  void writeRaw(std::string_view text);
  void selfRotationCheck();

  // The *Locked helpers expect m_mutex to be held by the caller.
  void writeLineLocked(LineKind kind, std::string_view text);
  template <class... A>
  void printlnLocked(const A&... args) {
    writeLineLocked(LineKind::Info, joined(args...));
  }
  void rotateLoggerLocked(bool accessMode);
  void initializeLoggerDetails();
  void openLogFileNum(int n);
  void getCurrentLogFileSize();
  bool isLoggerFileNumExist(int n);
  void setFileNameForLoggerNum(int n);
  void setTempLogFilePath();
  void SetSelfLogRotateEnabledOrNot(bool on) { m_isSelfLogRotateEnabled.store(on); }
  std::string numberedPath(int n) const;
  void closeFile();

  // m_mutex guards every field below except the two atomics: the file handle, its writes (so a
  // line is always written whole), and the path, size and pid that opening and rotation change.
  // A self-rotation runs entirely under it, so other writers wait instead of losing lines.
  // Lock order: m_mutex before the package state's mutex, never the other way round.
  mutable std::mutex m_mutex;
  FileDescriptor m_file;
  std::string m_filePath;
  std::string m_fileName;
  int64_t m_fileSize = 0;
  // As given at start; paths are built from the package's agent directory (the last start's).
  std::string m_agentInstalledDirectory;
  std::string m_userLogDirectory;
  std::string m_pid;
  // Set before the Logger is registered; read on every Println without the lock.
  std::atomic<bool> m_isSelfLogRotateEnabled{false};
  // Nanoseconds since the epoch, so the per-line check needs no lock.
  std::atomic<int64_t> m_nextSlotForCheckingLogSize{0};
  // The line being written and the date-time text of the last second seen; reused under m_mutex
  // so a line costs no allocation here.
  std::string m_line;
  int64_t m_stampSecond = -1;
  char m_stampText[20] = {};
};

// Starts (and registers) the log of that name below agentDir + "/logs/".
std::shared_ptr<Logger> StartLoggingToFile(const std::string& name, const std::string& agentDir, bool selfRotate,
                                           const std::string& userLogDirectory);
// Writes "Ended logging" and an empty line, closes the file and forgets the name.
// A name that was never started is ignored.
void EndLoggingToFile(const std::string& name);
// The registered logger of that name; an empty one (writing nothing) is registered when none is.
std::shared_ptr<Logger> GetLogger(const std::string& name);
void SetCommonLogger(const std::string& name);
// The logger that library code writes to; empty until a program sets it.
Logger& CommonLogger();
// The same, under the short name the library's files use (`using logger::log;`).
inline Logger& log() { return CommonLogger(); }
// The logger reserved for the HTTP access log.
Logger& AccessLogger();
std::shared_ptr<Logger> AccessLoggerPtr();

// Reads the logger's settings file ("conf/LoggerDetails.json" below the agent directory) for it:
// the file's text, or why it could not be read ("open <path>: ..."). The logger reads no file of
// its own: each program hands it the store's reader (ReadLoggerDetailsFile, store/loggerdetails.h)
// in its main, before it starts a log. Without one the defaults hold.
using LoggerDetailsReader = errors::Result<std::string> (*)(const std::string& path);
void SetLoggerDetailsReader(LoggerDetailsReader reader);

// The process's current limits, as the last settings read left them.
int64_t SizeLimit();
int FileCount();
bool DebugEnabled();
std::string TempLogPath();
// The agent directory of the last StartLoggingToFile; every log path is built from it.
std::string AgentDirectory();

// The local date and time as every log line starts: YYYY/MM/DD HH:MM:SS.uuuuuu
std::string TimestampNow();

// The settings reader's two pieces, open to its fuzz target. DecodeLoggerDetails decodes
// "conf/LoggerDetails.json": a JSON object whose values are all texts, merged into out; the
// failure (-1) says why when content is not one (out may then hold part of it).
// ParseLoggerDecimal reads a limit or count: a decimal integer with an optional sign, anything
// else 0, saturating.
errors::Error DecodeLoggerDetails(const std::string& content, std::unordered_map<std::string, std::string>& out);
[[nodiscard]] int64_t ParseLoggerDecimal(std::string_view text);

// Sets the process's file-creation mask and returns the previous one. The logger itself never
// changes the mask: other threads may be creating files while a log is opened.
mode_t SetUmask(mode_t mask);

// Forgets every registered logger and restores the initial limits; for tests.
void ResetForTesting();

}  // namespace qvutils::logger

namespace qvutils {

// Milliseconds since 1970-01-01 00:00:00 UTC (SystemTimeMillis, base/timeutil.h), logged as
// "Got System Time :": the time operation that logs lives here, above the clock.
int64_t GetSystemTimeMillisAsUint();

}  // namespace qvutils
