// A contender of the lock races in locks_test; joins the library's paths with the agent
// directory given.
//
// locks_test_helper <agent directory> <resource>: for every round, takes one start byte from
// descriptor 3, tries the lock once without waiting, prints 1 or 0, and waits for a line on
// standard input before it says "ready" for the next round. It stays alive, holding what it
// got, until standard input closes.
//
// locks_test_helper <agent directory> <resource> churn <holders> <marker>: starts one short-lived
// holder after the other; each waits for the lock, creates marker exclusively while it holds
// it, removes marker, releases the lock and ends at once, so the others keep judging locks of
// holders that have just gone. Exits with 3 when a holder found marker already there (two
// holders at once), else 0.
//
// locks_test_helper <agent directory> <resource> hold: takes the lock without waiting, prints 1
// or 0, and then stays alive holding it until it is killed.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "qvutils/store/agentpaths.h"
#include "qvutils/store/locks.h"

namespace {

int churn(const char* resource, int holders, const char* marker) {
  int result = 0;
  for (int i = 0; i < holders; ++i) {
    pid_t pid = fork();
    if (pid < 0) return 2;
    if (pid == 0) {
      if (!qvutils::CheckAndLockFile(resource, true, false, nullptr, false, 0, std::chrono::milliseconds(1))) _exit(2);
      int fd = open(marker, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) _exit(3);
      close(fd);
      usleep(100);
      unlink(marker);
      qvutils::UnlockFile(resource, false, false);
      _exit(0);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 2;
    if (WEXITSTATUS(status) != 0) result = WEXITSTATUS(status);
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[3]) == "churn") {
    qvutils::JoinLibraryPaths(argv[1]);
    return churn(argv[2], std::stoi(argv[4]), argv[5]);
  }
  if (argc == 4 && std::string(argv[3]) == "hold") {
    qvutils::JoinLibraryPaths(argv[1]);
    std::printf("%d\n", qvutils::CheckAndLockFile(argv[2], false, false, nullptr, false, 0) ? 1 : 0);
    std::fflush(stdout);
    for (;;) pause();
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <agent directory> <resource> [churn <holders> <marker> | hold]\n", argv[0]);
    return 2;
  }
  qvutils::JoinLibraryPaths(argv[1]);
  for (;;) {
    char byte;
    if (read(3, &byte, 1) != 1) return 2;
    bool got = qvutils::CheckAndLockFile(argv[2], false, false, nullptr, false, 0);
    std::printf("%d\n", got ? 1 : 0);
    std::fflush(stdout);
    if (read(0, &byte, 1) != 1) return 0;
    std::printf("ready\n");
    std::fflush(stdout);
  }
}
