// Test support for the process and lock tests: a copy of a program started under a chosen name
// (so that "ps" shows that name), killed and reaped at the end of the test, and an id that
// belonged to a process which has ended.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace qvutils::testing {

class NamedProcess {
 public:
  // Copies program to dir/name and starts it with args.
  NamedProcess(const std::string& program, const std::string& dir, const std::string& name,
               const std::vector<std::string>& args) {
    m_path = dir + "/" + name;
    std::filesystem::copy_file(program, m_path, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all);
    std::vector<std::string> argv = {m_path};
    argv.insert(argv.end(), args.begin(), args.end());
    m_pid = start(argv);
  }
  ~NamedProcess() { Stop(); }
  NamedProcess(const NamedProcess&) = delete;
  NamedProcess& operator=(const NamedProcess&) = delete;

  pid_t Pid() const { return m_pid; }
  std::string PidText() const { return std::to_string(m_pid); }

  void Stop() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }

 private:
  static pid_t start(const std::vector<std::string>& argv) {
    std::vector<char*> raw;
    for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    // The pipe's write end closes on exec, so the read below returns once the child shows the
    // new name, never while it is still a copy of the test.
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      execv(raw[0], raw.data());
      _exit(127);
    }
    close(ready[1]);
    char byte;
    while (read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    return pid;
  }

  std::string m_path;
  pid_t m_pid = -1;
};

// The id of a child that has already ended and been reaped.
inline std::string DeadPid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return std::to_string(pid);
}

}  // namespace qvutils::testing
