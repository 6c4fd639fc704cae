// Test support of the crypto package: the shipped master-key setting installed where a test wants
// it, with mode 0600 as the agent keeps it, and the crypto code pointed at it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "qvutils/crypto/crypto.h"

namespace qvutils::crypto::testing {

// The setting the repository ships.
inline std::string ShippedMasterKeyTable() {
  std::ifstream in(QV_MASTER_KEY_TABLE, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + std::string(QV_MASTER_KEY_TABLE));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes content (the shipped setting by default) as <agentDir>/conf/MasterKeyTable.json with
// mode 0600, makes FetchMasterKey read it, and returns its path.
inline std::string InstallMasterKeyTable(const std::string& agentDir,
                                         const std::string& content = ShippedMasterKeyTable()) {
  const std::string path = agentDir + "/conf/MasterKeyTable.json";
  std::filesystem::create_directories(agentDir + "/conf");
  // Created 0600 from the start, so the key's recipe is never readable by others.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("open " + path);
  bool ok =
      ::fchmod(fd, 0600) == 0 && ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(fd);
  if (!ok) throw std::runtime_error("write " + path);
  SetMasterKeyTablePathForTesting(path);
  return path;
}

}  // namespace qvutils::crypto::testing
