// Whole-file reading and writing, file sizes, directories (create, change bits, remove, remove
// by wildcard pattern) and the existence test. Every descriptor is opened close-on-exec and
// closed on every way out. The service programs' helpers share the readers and the writer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qvutils/base/wholefile.h"
#include "qvutils/errors/errors.h"

namespace qvutils {

// The file's content. Only an open failure or a refusal of ReadWholeFile (or a file grown past
// the limit) is a failure (-1); a read failure part-way is logged and what was read comes back.
// Each logs its steps ("Trying to Read File :", ...) and its faults under its label.
errors::Result<std::vector<uint8_t>> ReadFileAsBytes(const std::string& path);
errors::Result<std::string> ReadFile(const std::string& path);
// Without its trailing newlines.
errors::Result<std::string> ReadFileTrim(const std::string& path);

// Appends everything readable from fd to buffer, in chunks of up to 8000 bytes; faults logged.
errors::Error ReadIOReader(int fd, std::string& buffer);

// Replaces the file with one holding text and exactly the bits mode, whatever the umask, through
// ReplaceFileWhole: a failure part-way leaves the old file as it was. Files holding keys or
// credentials pass 0600. Logs its steps, and its faults under its label.
errors::Error WriteToFile(const std::string& path, const std::string& text, mode_t mode = 0644);

// The bodies of ReadFileTrim, ReadIOReader and WriteToFile with the same log lines but without
// their fault guard, for callers that treat faults in their own way (the service programs'
// helpers discard them).
namespace unguarded {
errors::Result<std::string> ReadFileTrim(const std::string& path);
errors::Error ReadIOReader(int fd, std::string& buffer);
errors::Error WriteToFile(const std::string& path, const std::string& text, mode_t mode);
}  // namespace unguarded

// Which step of ReplaceFileWhole failed.
enum class ReplaceStep { None, Create, Write, Rename };

struct [[nodiscard]] ReplaceResult {
  ReplaceStep Step = ReplaceStep::None;
  std::string Failure;  // the failed call as OsErrorText shows it; empty when the file was replaced
  bool Ok() const { return Step == ReplaceStep::None; }
};

// Creates temp holding bytes, as ReplaceFileWhole does before its rename (a leftover of that name
// removed first, created exclusively without following links, mode set before the first byte),
// flushed to disk when durable asks. On failure the temporary file is removed. For callers that
// put the complete file in place in another way (a lock file is linked, never renamed over).
ReplaceResult WriteNewFile(const std::string& temp, std::string_view bytes, mode_t mode, bool lessUmask, bool durable);

// Creates temp, empty and open for writing, as WriteNewFile does before its first byte: a
// leftover of that name removed first, created exclusively without following links, given mode
// (exact, or less the umask when lessUmask asks). For a writer that streams the new version
// (a download) before it renames it over the old one. On failure, failure holds the failed call.
FileDescriptor CreateReplacementFile(const std::string& temp, mode_t mode, bool lessUmask, std::string& failure);

// Flushes the directory entry of path to the disk after a rename put it there; a failure is logged.
void SyncDirectoryOf(const std::string& path);

// Replaces path by a complete new file holding bytes; the old file is never changed in place.
// The bytes go to temp (beside path; a leftover of that name is removed first), created
// exclusively and without following links, given mode before its first byte, then written,
// flushed to disk and renamed over path, and the directory is flushed too. The mode is exact,
// whatever the umask, unless lessUmask asks for mode less the umask. On any failure the
// temporary file is removed and path keeps its old content.
ReplaceResult ReplaceFileWhole(const std::string& path, std::string_view bytes, mode_t mode, const std::string& temp,
                               bool lessUmask = false);
// The temporary name beside path that ReplaceFileWhole callers use.
inline std::string ReplacementTempPath(const std::string& path) { return path + "_temp"; }

// The size in bytes; logs why it cannot be had.
errors::Result<int64_t> GetFileSize(const std::string& path);

// Creates path with its missing parents (mode before the umask) unless it exists.
errors::Error CreateDirectoryIfNeeded(const std::string& path, mode_t mode);
// Sets the permission bits exactly; 304 "Unable to Read File" when the path does not exist.
errors::Error ChangePermission(const std::string& path, mode_t mode);

// Removes path and everything below it; failures are ignored.
void RemoveDirectoryWithContents(const std::string& path);
// Removes, recursively, every existing path matching pattern, where only "*", "?" and bracket
// expressions are wildcards ("\" is an ordinary character); failures are ignored.
void RemovePathWithPattern(const std::string& pattern);
void CommonRemovePathWithPattern(const std::string& pattern);
// path with each wildcard character put alone in a bracket expression ("[*]"), so that as a
// pattern it names exactly that one path.
std::string EscapePathPattern(const std::string& path);

// False only when the file system says the path does not exist (symbolic links followed);
// every other failure, such as a directory that may not be searched, answers true.
bool IsPathExists(const std::string& path);

}  // namespace qvutils
