// Test support: a temporary directory removed with its contents at the end of the test,
// whole-file helpers, a scoped umask and environment variable, a child with a file-size limit,
// a capture of what the library logs through the common log, and the one agent directory of a
// test program that needs the library's paths.
#pragma once

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qvutils/logger/logger.h"
#include "qvutils/store/agentpaths.h"
#include "qvutils/store/loggerdetails.h"

namespace qvutils::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qvtest-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return m_path; }
  std::string operator/(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

inline void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  chmod(path.c_str(), mode);
}

inline std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The library's paths are process-wide and joined once, so a test program that needs them
// shares one temporary agent directory, made with the given sub-directories when the program
// starts and removed when it ends. Register it once per program:
//   const auto* const kAgentDirectory =
//       ::testing::AddGlobalTestEnvironment(new testing::AgentDirectory({"data/locks"}));
class AgentDirectory : public ::testing::Environment {
 public:
  explicit AgentDirectory(std::vector<std::string> subdirectories) : m_subdirectories(std::move(subdirectories)) {}
  void SetUp() override {
    m_dir = std::make_unique<TempDir>();
    ASSERT_TRUE(JoinLibraryPaths(m_dir->Path()));
    for (const std::string& sub : m_subdirectories) std::filesystem::create_directories(m_dir->Path() + "/" + sub);
  }
  void TearDown() override { m_dir.reset(); }
  static std::string Path() { return m_dir->Path(); }

 private:
  std::vector<std::string> m_subdirectories;
  static inline std::unique_ptr<TempDir> m_dir;
};

// Sets the process's file-creation mask for one scope.
class Umask {
 public:
  explicit Umask(mode_t mask) : m_previous(umask(mask)) {}
  ~Umask() { umask(m_previous); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t m_previous;
};

// Runs f in a child process whose writes may not make a file larger than limit bytes: past it
// the write fails (failAtLimit), or the child is killed there, as a crash in the middle of a
// write would leave things. Returns f's result, or 128 + the signal that ended the child.
template <class F>
int WithFileSizeLimit(rlim_t limit, bool failAtLimit, F&& f) {
  pid_t child = fork();
  if (child == 0) {
    signal(SIGXFSZ, failAtLimit ? SIG_IGN : SIG_DFL);
    rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    rlimit size{limit, limit};
    setrlimit(RLIMIT_FSIZE, &size);
    _exit(f());
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Sets an environment variable for one scope (unset when value is null) and restores it after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value) : m_name(std::move(name)) {
    if (const char* old = getenv(m_name.c_str())) m_previous = old;
    if (value != nullptr) {
      setenv(m_name.c_str(), value, 1);
    } else {
      unsetenv(m_name.c_str());
    }
  }
  ScopedEnv(std::string name, const std::string& value) : ScopedEnv(std::move(name), value.c_str()) {}
  ~ScopedEnv() {
    if (m_previous) {
      setenv(m_name.c_str(), m_previous->c_str(), 1);
    } else {
      unsetenv(m_name.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string m_name;
  std::optional<std::string> m_previous;
};

// While it lives, the common log writes to a file of a temporary agent directory.
class LogCapture {
 public:
  LogCapture() {
    std::filesystem::create_directories(m_dir / "logs");
    // As a program starts its log: the settings reader first.
    logger::SetLoggerDetailsReader(&ReadLoggerDetailsFile);
    m_path = logger::StartLoggingToFile(kName, m_dir.Path(), false, "")->FilePath();
    logger::SetCommonLogger(kName);
  }
  ~LogCapture() {
    logger::EndLoggingToFile(kName);
    logger::ResetForTesting();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The bracketed argument part of every INFO line so far.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(FileText(m_path));
    for (std::string line; std::getline(in, line);) {
      size_t at = line.find(" | INFO | [");
      if (at == std::string::npos || line.back() != ']') continue;
      at += 11;
      lines.push_back(line.substr(at, line.size() - at - 1));
    }
    return lines;
  }
  std::string Text() const { return FileText(m_path); }

 private:
  static constexpr const char* kName = "qvutilstest";
  TempDir m_dir;
  std::string m_path;
};

}  // namespace qvutils::testing
