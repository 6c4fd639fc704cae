// Feeds arbitrary bytes, as a settings file, to the service programs' reader of the agent's
// settings (a JSON object of texts). The file is an in-memory one reached by its /proc path, so
// every run goes through the whole-file reader too.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "hostutil/fileio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("settings.json", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ftruncate(fd, 0) != 0) __builtin_trap();
  if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) __builtin_trap();

  hostutil::Id settings{{"Earlier", "kept"}};
  hostutil::Status st = hostutil::ReadJsonFileNoPrint(path, settings);
  // A failed read leaves the settings as they were.
  if (st.Code != 0 && settings != hostutil::Id{{"Earlier", "kept"}}) __builtin_trap();
  return 0;
}
