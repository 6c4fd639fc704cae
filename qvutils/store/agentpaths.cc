/*
 * Owns the process-wide path record: JoinLibraryPaths prefixes it in place, and Paths hands out
 * the same object by const reference.
 */
#include "qvutils/store/agentpaths.h"

namespace qvutils {

namespace {

LibraryPaths& processPaths() {
  // Built on the first call, so it is ready even for code that runs during static initialization.
  static LibraryPaths paths;
  return paths;
}

}  // namespace

bool JoinAgentDirectory(LibraryPaths& paths, const std::string& dir) {
  if (paths.Joined) return false;
  for (std::string* path :
       {&paths.ServerInfoFile, &paths.DupServerInfoFile, &paths.SystemDetailsFile, &paths.MasterKeyTableFile,
        &paths.CertificatesDir, &paths.PrivateKeyFile, &paths.ClientCertificateFile, &paths.AuthPropsFile,
        &paths.LastModifiedFile, &paths.LocksDir, &paths.UserLocksDir}) {
    path->insert(0, dir);
  }
  paths.Joined = true;
  return true;
}

const LibraryPaths& Paths() { return processPaths(); }

bool JoinLibraryPaths(const std::string& dir) { return JoinAgentDirectory(processPaths(), dir); }

}  // namespace qvutils
