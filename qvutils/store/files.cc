#include "qvutils/store/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

#include "qvutils/base/command.h"
#include "qvutils/base/wholefile.h"
#include "qvutils/logger/logger.h"

namespace qvutils {

namespace {

using logger::CommonLogger;

errors::Error failed(std::string text) { return {std::move(text), -1}; }

// Reads the whole file as the three readers do; only an open failure or a refusal is a failure,
// a read failure part-way is logged and what was read comes back.
errors::Result<std::string> readWholeFile(const std::string& path) {
  CommonLogger().Println("Trying to Read File :", path);
  std::string readFailure;
  // The log line shows the system's reason alone, without the "read <path>: " the Error adds.
  const std::string prefix = "read " + path + ": ";
  errors::Result<std::string> whole = ReadWholeFile(path, [&](const errors::Error& failure) {
    readFailure = failure.Message.starts_with(prefix) ? failure.Message.substr(prefix.size()) : failure.Message;
  });
  if (!whole) {
    CommonLogger().Println("Unable to Open file :", path, ":", whole.error().Message);
    return whole;
  }
  if (!readFailure.empty()) {
    CommonLogger().Println("Unable to Read file :", path, ":", readFailure);
  } else {
    CommonLogger().Println("Finished Reading file :", path);
  }
  return whole;
}

errors::Result<std::string> trimmed(errors::Result<std::string> whole) {
  if (whole) TrimTrailingNewlines(*whole);
  return whole;
}

// mkdir -p with mode for every directory it creates. On failure, failed names the directory
// that could not be made.
int makeDirectories(const std::string& path, mode_t mode, std::string& failed) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 0;
    failed = path;
    return ENOTDIR;
  }
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return 0;  // "/" itself
  size_t slash = path.find_last_of('/', end);
  if (slash != std::string::npos && slash > 0) {
    if (int err = makeDirectories(path.substr(0, slash), mode, failed)) return err;
  }
  if (mkdir(path.c_str(), mode) == 0) return 0;
  int err = errno;
  // Someone else may have made it meanwhile.
  if (err == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  failed = path;
  return err;
}

bool hasWildcard(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

// Expands pattern one path element at a time: elements without wildcards are taken as they are,
// the others are matched against the directory's entries ("." and ".." never match).
void matchPaths(const std::string& base, std::string_view rest, std::vector<std::string>& out) {
  size_t skip = rest.find_first_not_of('/');
  if (skip == std::string_view::npos) {
    struct stat st {};
    if (lstat(base.c_str(), &st) == 0) out.push_back(base);
    return;
  }
  std::string prefix = base + std::string(rest.substr(0, skip));
  rest.remove_prefix(skip);
  size_t slash = rest.find('/');
  std::string element(rest.substr(0, slash));
  std::string_view tail = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  if (!hasWildcard(element)) {
    matchPaths(prefix + element, tail, out);
    return;
  }
  DIR* dir = opendir(prefix.empty() ? "." : prefix.c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (fnmatch(element.c_str(), entry->d_name, FNM_NOESCAPE) == 0) names.emplace_back(name);
  }
  closedir(dir);
  for (const std::string& name : names) matchPaths(prefix + name, tail, out);
}

void removeMatching(const std::string& pattern) {
  std::vector<std::string> paths;
  matchPaths("", pattern, paths);
  for (const std::string& path : paths) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
}

// Writes everything, then (when sync asks) flushes it to the disk and closes, so that the rename that follows
// can only ever expose the complete new content. Names the failed call in op.
int writeSyncClose(FileDescriptor& file, std::string_view bytes, bool sync, const char*& op) {
  size_t written = 0;
  op = "write";
  while (written < bytes.size()) {
    ssize_t n = write(file.Get(), bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    written += static_cast<size_t>(n);
  }
  op = "fsync";
  if (sync && fsync(file.Get()) != 0) return errno;
  op = "close";
  return file.Close();
}

}  // namespace

// After the rename the directory entry itself must reach the disk, or a power loss could bring
// back the old name.
void SyncDirectoryOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  FileDescriptor d = OpenFile(dir, O_RDONLY | O_DIRECTORY);
  if (!d.Ok() || fsync(d.Get()) != 0) {
    CommonLogger().Println("Unable to flush directory to disk :", OsErrorText("fsync", dir, errno));
  }
}

FileDescriptor CreateReplacementFile(const std::string& temp, mode_t mode, bool lessUmask, std::string& failure) {
  // A leftover of an interrupted writer goes first: the new file must get exactly the bits
  // asked for, and a link planted under the temporary name must not be written through.
  unlink(temp.c_str());
  // Owner-only until fchmod sets the final bits, so that no one else ever holds it open for
  // writing, whatever the umask.
  FileDescriptor file =
      OpenFile(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, lessUmask ? mode : (S_IRUSR | S_IWUSR));
  if (!file.Ok()) {
    failure = OsErrorText("open", temp, errno);
    return file;
  }
  if (!lessUmask && fchmod(file.Get(), mode) != 0) {
    failure = OsErrorText("fchmod", temp, errno);
    unlink(temp.c_str());
    return FileDescriptor(-1);
  }
  return file;
}

ReplaceResult WriteNewFile(const std::string& temp, std::string_view bytes, mode_t mode, bool lessUmask, bool durable) {
  std::string failure;
  FileDescriptor file = CreateReplacementFile(temp, mode, lessUmask, failure);
  if (!file.Ok()) return {ReplaceStep::Create, failure};
  const char* op = "";
  if (int err = writeSyncClose(file, bytes, durable, op)) {
    unlink(temp.c_str());
    return {ReplaceStep::Write, OsErrorText(op, temp, err)};
  }
  return {};
}

ReplaceResult ReplaceFileWhole(const std::string& path, std::string_view bytes, mode_t mode, const std::string& temp,
                               bool lessUmask) {
  if (ReplaceResult written = WriteNewFile(temp, bytes, mode, lessUmask, true); !written.Ok()) return written;
  if (rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(temp.c_str());
    return {ReplaceStep::Rename, OsErrorText("rename", temp + " " + path, err)};
  }
  SyncDirectoryOf(path);
  return {};
}

namespace unguarded {

errors::Result<std::string> ReadFileTrim(const std::string& path) { return trimmed(readWholeFile(path)); }

errors::Error ReadIOReader(int fd, std::string& buffer) {
  char chunk[8000];
  while (true) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(std::strerror(errno));
    if (n == 0) return errors::NoError;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

errors::Error WriteToFile(const std::string& path, const std::string& text, mode_t mode) {
  CommonLogger().Println("Trying to Write to File :", path);
  const ReplaceResult replaced = ReplaceFileWhole(path, text, mode, ReplacementTempPath(path));
  if (replaced.Step == ReplaceStep::Create) {
    CommonLogger().Println("Unable to Create file :", path, ":", replaced.Failure);
    return failed(replaced.Failure);
  }
  if (!replaced.Ok()) {
    CommonLogger().Println("Unable to Write to file :", path, ":", replaced.Failure);
    return failed(replaced.Failure);
  }
  CommonLogger().Println("Finished Writing file :", path);
  return errors::NoError;
}

}  // namespace unguarded

errors::Result<std::vector<uint8_t>> ReadFileAsBytes(const std::string& path) {
  // The bytes reader reports its faults under the trimming reader's label.
  return errors::Recover("FileHandler.ReadFileTrim()", [&]() -> errors::Result<std::vector<uint8_t>> {
    errors::Result<std::string> whole = readWholeFile(path);
    if (!whole) return whole.error();
    return std::vector<uint8_t>(whole->begin(), whole->end());
  });
}

errors::Result<std::string> ReadFile(const std::string& path) {
  return errors::Recover("FileHandler.ReadFile()", [&] { return readWholeFile(path); });
}

errors::Result<std::string> ReadFileTrim(const std::string& path) {
  return errors::Recover("FileHandler.ReadFileTrim()", [&] { return unguarded::ReadFileTrim(path); });
}

errors::Error ReadIOReader(int fd, std::string& buffer) {
  return errors::Recover("FileHandler.ReadIOReader()", [&] { return unguarded::ReadIOReader(fd, buffer); });
}

errors::Error WriteToFile(const std::string& path, const std::string& text, mode_t mode) {
  return errors::Recover("FileHandler.WriteToFile()", [&] { return unguarded::WriteToFile(path, text, mode); });
}

errors::Result<int64_t> GetFileSize(const std::string& path) {
  FileDescriptor file = OpenFile(path, O_RDONLY);
  if (!file.Ok()) {
    std::string failure = OsErrorText("open", path, errno);
    CommonLogger().Println("Unable to open file to get size :", path);
    return failed(std::move(failure));
  }
  struct stat st {};
  if (fstat(file.Get(), &st) != 0) {
    std::string failure = OsErrorText("stat", path, errno);
    CommonLogger().Println("Unable to read file details :", path);
    return failed(std::move(failure));
  }
  return static_cast<int64_t>(st.st_size);
}

errors::Error CreateDirectoryIfNeeded(const std::string& path, mode_t mode) {
  if (IsPathExists(path)) return errors::NoError;
  CommonLogger().Println("Creating Directory :", path);
  std::string failedPath;
  if (int err = makeDirectories(path, mode, failedPath)) {
    std::string failure = OsErrorText("mkdir", failedPath, err);
    CommonLogger().Println("Error while creating directory -", path, ":", failure);
    return failed(std::move(failure));
  }
  return errors::NoError;
}

errors::Error ChangePermission(const std::string& path, mode_t mode) {
  if (!IsPathExists(path)) return errors::UnableToReadFile;
  if (chmod(path.c_str(), mode) != 0) {
    std::string failure = OsErrorText("chmod", path, errno);
    CommonLogger().Println("Error while Changing the permission to the directory - ", path, " to ", mode, ":", failure);
    return failed(std::move(failure));
  }
  return errors::NoError;
}

void RemoveDirectoryWithContents(const std::string& path) {
  CommonLogger().Println("Removing Directory :", path);
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

void RemovePathWithPattern(const std::string& pattern) {
  CommonLogger().Println("Removing Directory :", pattern);
  removeMatching(pattern);
}

void CommonRemovePathWithPattern(const std::string& pattern) {
  CommonLogger().Println("Removing Directory (common) :", pattern);
  removeMatching(pattern);
}

std::string EscapePathPattern(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '*' || c == '?' || c == '[') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

bool IsPathExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace qvutils
