#include "qvutils/base/stdfds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qvutils {

void PrepareStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is fd itself, since the ones below it are open by now.
    const int opened = open("/dev/null", O_RDWR);
    if (opened < 0) return;  // no /dev/null: nothing better to put there
    if (opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

}  // namespace qvutils
