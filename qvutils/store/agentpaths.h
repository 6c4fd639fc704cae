// The library's file paths, kept in this one place: relative to the agent directory (each
// beginning with "/") until start-up puts the directory in front of all of them, exactly once.
#pragma once

#include <string>

namespace qvutils {

// The two root certificates the agent trusts besides the system's, in CertificatesDir: the
// management server's and the distribution server's (both handed out by the management server).
inline constexpr const char* kServerRootCertName = "VADuziVE-Server.crt";
inline constexpr const char* kDsRootCertName = "VADuziVE.crt";

// A path added here must be added to JoinAgentDirectory's list too.
struct LibraryPaths {
  std::string ServerInfoFile = "/conf/ServerInfo.json";
  std::string DupServerInfoFile = "/conf/DupServerInfo.json";
  std::string SystemDetailsFile = "/conf/SystemDetails.json";
  // The master key's recipe (table and mirror sequence); readable by root only.
  std::string MasterKeyTableFile = "/conf/MasterKeyTable.json";
  std::string CertificatesDir = "/data/certificates/";
  std::string PrivateKeyFile = "/data/certificates/certpk.crt";
  std::string ClientCertificateFile = "/data/certificates/clientcert.crt";
  std::string AuthPropsFile = "/data/auth-props.json";
  std::string LastModifiedFile = "/data/LastModified.json";
  std::string LocksDir = "/data/locks/";
  std::string UserLocksDir = "/data/locks/userLocks/";

  bool Joined = false;
};

// Puts dir in front of every path. A second join would double the directory, so it changes
// nothing and returns false.
bool JoinAgentDirectory(LibraryPaths& paths, const std::string& dir);

// The process-wide paths: joined by InitializeAgentSettings before the program starts other
// threads, read-only afterwards.
const LibraryPaths& Paths();
bool JoinLibraryPaths(const std::string& dir);

}  // namespace qvutils
