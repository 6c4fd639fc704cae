// One contender of the lock race in locks_test. Joins the library's paths with the agent
// directory given, then for every round: takes one start byte from descriptor 3, tries the lock
// once without waiting, prints 1 or 0, and waits for a line on standard input before it says
// "ready" for the next round. It stays alive, holding what it got, until standard input closes.
#include <unistd.h>

#include <cstdio>

#include "qvutils/agentpaths.h"
#include "qvutils/locks.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <agent directory> <resource>\n", argv[0]);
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
