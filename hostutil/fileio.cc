#include "hostutil/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "hostutil/text.h"
#include "qvutils/command.h"
#include "qvutils/errors/errors.h"
#include "qvutils/logger/logger.h"

namespace hostutil {

namespace {

using qvutils::logger::CommonLogger;

// Owns one descriptor and closes it on every way out.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : m_fd(fd) {}
  ~FileDescriptor() {
    if (m_fd >= 0) close(m_fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int Get() const { return m_fd; }
  bool Ok() const { return m_fd >= 0; }

 private:
  int m_fd;
};

std::string failureText(const char* operation, const std::string& path, int err) {
  return std::string(operation) + " " + path + ": " + std::strerror(err);
}

FileDescriptor openFile(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return FileDescriptor(fd);
}

// Reads up to size bytes; stops early at the end of the file. Returns errno on failure, else 0.
int readUpTo(int fd, std::string& out, int64_t size) {
  out.resize(static_cast<size_t>(size));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return 0;
}

const char* jsonTypeName(const nlohmann::json& v) { return v.type_name(); }

// Decodes a JSON object of texts; the target changes only when the whole object is valid.
std::string decodeInto(const std::string& bytes, Id& target) {
  nlohmann::json doc = nlohmann::json::parse(bytes, nullptr, false);
  if (doc.is_discarded()) return "invalid JSON";
  if (!doc.is_object()) {
    return std::string("cannot read JSON ") + jsonTypeName(doc) + " into a map of texts";
  }
  for (const auto& [key, value] : doc.items()) {
    if (!value.is_string()) {
      return std::string("cannot read JSON ") + jsonTypeName(value) + " of key \"" + key +
             "\" into a text";
    }
  }
  for (const auto& [key, value] : doc.items()) target[key] = value.get<std::string>();
  return "";
}

std::string decodeInto(const std::string& bytes, nlohmann::json& target) {
  nlohmann::json doc = nlohmann::json::parse(bytes, nullptr, false);
  if (doc.is_discarded()) return "invalid JSON";
  target = std::move(doc);
  return "";
}

template <class Target>
Status readJsonFile(const std::string& path, Target& target) {
  return qvutils::errors::RecoverSilently([&] {
    FileDescriptor file = openFile(path, O_RDONLY);
    if (!file.Ok()) return Failed(failureText("open", path, errno));
    struct stat st {};
    std::string bytes;
    int err = fstat(file.Get(), &st) != 0 ? errno : readUpTo(file.Get(), bytes, st.st_size);
    if (err != 0) {
      CommonLogger().Println("Unable to Read Json File :", path);
      return Failed(failureText("read", path, err));
    }
    std::string failure = decodeInto(bytes, target);
    if (!failure.empty()) {
      CommonLogger().Println("Unable to UnMarshal Json File :", path, failure);
      return Failed(std::move(failure));
    }
    return qvutils::errors::NoError;
  });
}

}  // namespace

bool IsPathExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

Status ReadJsonFileNoPrint(const std::string& path, Id& target) { return readJsonFile(path, target); }

Status ReadJsonFileNoPrint(const std::string& path, nlohmann::json& target) {
  return readJsonFile(path, target);
}

Status ReadIOReader(int fd, std::string& buffer) {
  return qvutils::errors::RecoverSilently([&] {
    char chunk[8000];
    while (true) {
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Failed(std::strerror(errno));
      if (n == 0) return qvutils::errors::NoError;
      buffer.append(chunk, static_cast<size_t>(n));
    }
  });
}

TextResult ReadFileTrim(const std::string& path) {
  return qvutils::errors::RecoverSilently([&] {
    CommonLogger().Println("Trying to Read File :", path);
    FileDescriptor file = openFile(path, O_RDONLY);
    if (!file.Ok()) {
      std::string failure = failureText("open", path, errno);
      CommonLogger().Println("Unable to Open file :", path, ":", failure);
      return TextResult{"", Failed(std::move(failure))};
    }
    TextResult result{"", qvutils::errors::NoError};
    Status read = ReadIOReader(file.Get(), result.Text);
    if (!read.Ok()) {
      CommonLogger().Println("Unable to Read file :", path, ":", read.Message);
    } else {
      CommonLogger().Println("Finished Reading file :", path);
    }
    qvutils::TrimTrailingNewlines(result.Text);
    return result;
  });
}

Status WriteToFileTrim(const std::string& path, std::string& text) {
  return qvutils::errors::RecoverSilently([&] {
    CommonLogger().Println("Trying to Write to File :", path);
    size_t first = text.find_first_not_of('\n');
    if (first == std::string::npos) {
      text.clear();
    } else {
      text.erase(text.find_last_not_of('\n') + 1);
      text.erase(0, first);
    }
    FileDescriptor file = openFile(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (!file.Ok()) {
      std::string failure = failureText("open", path, errno);
      CommonLogger().Println("Unable to Create file :", path, ":", failure);
      return Failed(std::move(failure));
    }
    size_t written = 0;
    while (written < text.size()) {
      ssize_t n = write(file.Get(), text.data() + written, text.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        std::string failure = failureText("write", path, errno);
        CommonLogger().Println("Unable to Write to file :", path, ":", failure);
        return Failed(std::move(failure));
      }
      written += static_cast<size_t>(n);
    }
    CommonLogger().Println("Finished Writing file :", path);
    return qvutils::errors::NoError;
  });
}

std::string ReadFileAndGetContentBetween(const std::string& path, const std::string& start,
                                         const std::string& end, int occurrence) {
  std::string text = ReadFileTrim(path).Text;
  text += '\n';
  return DetailFromString(start, end, text, occurrence);
}

std::string ReadFileAndGetReqContent(const std::string& path, const std::string& excluded,
                                     const std::string& required, const std::string& end,
                                     int occurrence) {
  std::string text = ReadFileTrim(path).Text;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t next = text.find('\n', pos);
    if (next == std::string::npos) next = text.size();
    std::string_view line(text.data() + pos, next - pos);
    // An empty excluded text is in every line, so it excludes them all.
    if (line.find(excluded) == std::string_view::npos &&
        line.find(required) != std::string_view::npos) {
      return DetailFromString(required, end, std::string(line) + "\n", occurrence);
    }
    pos = next + 1;
  }
  return "";
}

namespace agent {

std::optional<qvutils::errors::Error> ReadJsonFileNoPrint(const std::string& path, Id& target) {
  return FailureOf(hostutil::ReadJsonFileNoPrint(path, target));
}

std::optional<qvutils::errors::Error> ReadJsonFileNoPrint(const std::string& path,
                                                          nlohmann::json& target) {
  return FailureOf(hostutil::ReadJsonFileNoPrint(path, target));
}

}  // namespace agent

}  // namespace hostutil
