/*
 * Checks two steps of the agent's start-up: putting the agent directory in front of the library's
 * paths, and creating the sub-directories of kAgentSubDirectories below it. The directory tests
 * store their temporary directory in LocalAgentSettings, where the creating functions look it up,
 * and clear that shared map afterwards so that no later test sees a directory that is gone.
 */
#include "qvutils/store/agentsettings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "qvutils/agentdetails/settings.h"
#include "qvutils/store/agentpaths.h"
#include "qvutils/testing/test_support.h"

namespace qvutils {
namespace {

using testing::ModeOf;
using testing::TempDir;

TEST(JoinAgentDirectory, PutsTheDirectoryInFrontOnce) {
  LibraryPaths paths;
  EXPECT_TRUE(JoinAgentDirectory(paths, "/opt/agent"));
  // False tells that nothing was joined; the list below shows that no path got the prefix twice.
  EXPECT_FALSE(JoinAgentDirectory(paths, "/opt/agent"));
  const std::vector<std::string> joined = {paths.ServerInfoFile,  paths.DupServerInfoFile, paths.SystemDetailsFile,
                                           paths.CertificatesDir, paths.PrivateKeyFile,    paths.ClientCertificateFile,
                                           paths.AuthPropsFile,   paths.LastModifiedFile,  paths.LocksDir,
                                           paths.UserLocksDir,    paths.MasterKeyTableFile};
  EXPECT_EQ(joined,
            (std::vector<std::string>{"/opt/agent/conf/ServerInfo.json", "/opt/agent/conf/DupServerInfo.json",
                                      "/opt/agent/conf/SystemDetails.json", "/opt/agent/data/certificates/",
                                      "/opt/agent/data/certificates/certpk.crt",
                                      "/opt/agent/data/certificates/clientcert.crt", "/opt/agent/data/auth-props.json",
                                      "/opt/agent/data/LastModified.json", "/opt/agent/data/locks/",
                                      "/opt/agent/data/locks/userLocks/", "/opt/agent/conf/MasterKeyTable.json"}));
}

// Both directories made beforehand start at 0700, a mode that neither creation nor the reset
// gives, so the final bits tell which one was touched.
TEST(CreateAllSubDirectoriesIfNeeded, CreatesMissingAndResetsTheThree) {
  TempDir agent;
  std::filesystem::create_directories(agent / "conf");
  std::filesystem::create_directories(agent / "data/readOnlyData");
  chmod((agent / "conf").c_str(), 0700);
  chmod((agent / "data/readOnlyData").c_str(), 0700);
  agentdetails::LocalAgentSettings()[agentdetails::kDirectoryPathKey] = agent.Path();
  // Under this mask a new 0775 directory comes out as 0755, the same as the entries set to exactly
  // 0755.
  mode_t previous = umask(022);
  CreateAllSubDirectoriesIfNeeded();
  umask(previous);
  agentdetails::LocalAgentSettings().clear();

  for (const AgentSubDirectory& sub : kAgentSubDirectories) {
    std::string path = agent.Path() + sub.path;
    // Only "/conf" keeps 0700: it existed and is not among the 0755 entries, whereas
    // "/data/readOnlyData" existed too and is set back to 0755.
    mode_t want = std::string(sub.path) == "/conf" ? 0700 : 0755;
    EXPECT_EQ(ModeOf(path), want) << sub.path;
  }
  // An absolute path below the agent directory is taken as it is.
  agentdetails::LocalAgentSettings()[agentdetails::kDirectoryPathKey] = agent.Path();
  CreateAgentDirectoryIfNeeded(agent / "extra/deep", 0700);
  agentdetails::LocalAgentSettings().clear();
  EXPECT_TRUE(std::filesystem::is_directory(agent / "extra/deep"));
}

}  // namespace
}  // namespace qvutils
