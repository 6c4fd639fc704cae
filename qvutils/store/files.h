// Whole-file reading and writing, file sizes, directories (create, change bits, remove, remove
// by wildcard pattern) and the existence test. Every descriptor is opened close-on-exec and
// closed on every way out. The service programs' helpers share the readers and the writer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qvutils/base/results.h"
#include "qvutils/base/wholefile.h"

namespace qvutils {

// Reads as many bytes as fd's metadata gives as its size (less when the file ends sooner).
// Returns 0, or the errno of the failure.
int ReadBySize(int fd, std::string& out);

struct BytesResult {
  std::vector<uint8_t> Bytes;
  errors::Error Result;
};

struct SizeResult {
  int64_t Size = 0;
  errors::Error Result;
};

// The file's content. Only an open failure or a refusal of OpenWholeFile (or a file grown past
// the limit) reports -1; a read failure part-way is logged and
// what was read comes back with "No Error".
BytesResult ReadFileAsBytes(const std::string& path);
TextResult ReadFile(const std::string& path);
// Without its trailing newlines.
TextResult ReadFileTrim(const std::string& path, Faults faults = Faults::Logged);

// Appends everything readable from fd to buffer, in chunks of up to 8000 bytes.
errors::Error ReadIOReader(int fd, std::string& buffer, Faults faults = Faults::Logged);

// Replaces the file's content with text, creating the file with mode (before the umask). Files
// holding keys or credentials pass 0600.
errors::Error WriteToFile(const std::string& path, const std::string& text, mode_t mode = 0666,
                          Faults faults = Faults::Logged);

SizeResult GetFileSize(const std::string& path);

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
