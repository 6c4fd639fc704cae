// The scratch directory of a fuzz target's files (the master-key setting, an agent tree): made
// once per process below $TMPDIR (else /tmp) and removed with everything in it when the process
// exits, so that runs leave no copies of key material behind.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace qvutils::fuzz {

// prefix names the target, e.g. "qvdecryptfuzz". Traps when the directory cannot be made.
inline const std::string& ScratchDirectory(const char* prefix) {
  struct Owned {
    std::string path;
    ~Owned() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const Owned dir = [prefix] {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) __builtin_trap();
    return Owned{pattern};
  }();
  return dir.path;
}

}  // namespace qvutils::fuzz
