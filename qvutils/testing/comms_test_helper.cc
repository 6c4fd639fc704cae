// A first downloader of the download-lock tests: holds the download lock of a local file while
// "downloading" it, then ends either with the file complete (the partial file renamed) or with
// the partial file left behind, and releases the lock.
//
// comms_test_helper <agent directory> <local path> done|failed: prints 1 when it got the lock (0
// otherwise, and ends), holds it until its standard input ends, then ends as told.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "qvutils/store/agentpaths.h"
#include "qvutils/store/locks.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <agent directory> <local path> done|failed\n", argv[0]);
    return 2;
  }
  qvutils::JoinLibraryPaths(argv[1]);
  const std::string path = argv[2];
  const bool got = qvutils::CheckAndLockFile(path, false, false, nullptr, false, 0);
  std::printf("%d\n", got ? 1 : 0);
  std::fflush(stdout);
  if (!got) return 1;
  std::ofstream(path + ".tmp", std::ios::binary) << "partial";
  // The test lets go once the other downloader is waiting for the lock.
  char byte;
  while (read(0, &byte, 1) > 0) {
  }
  if (std::string(argv[3]) == "done") std::rename((path + ".tmp").c_str(), path.c_str());
  qvutils::UnlockFile(path, false, false);
  return 0;
}
