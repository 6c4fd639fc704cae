#include "qvutils/comms/commondatacollector.h"

#include <string>
#include <string_view>
#include <vector>

#include "qvutils/base/scopeguard.h"
#include "qvutils/base/text.h"
#include "qvutils/comms/connectivity.h"
#include "qvutils/logger/logger.h"
#include "qvutils/store/agentpaths.h"
#include "qvutils/store/json.h"
#include "qvutils/store/serverinfofiles.h"

namespace qvutils {

using agentdetails::ServerInfo;

namespace {

using logger::log;

constexpr std::string_view kServerInfoBanner =
    "*************************    Server Info    ****************************";
constexpr std::string_view kBannerEnd = "************************************************************************";
static_assert(kServerInfoBanner.size() == 72 && kBannerEnd.size() == 72);

bool namesNoServer(const ServerInfo& info) {
  return info.M_qvServerFlatName.empty() && info.M_qvServerIpAddr.empty() && info.M_qvServerName.empty() &&
         info.M_qvServerSecIpAddr.empty() && info.M_qvServerPort.empty() && info.M_qvServerSecurePort.empty();
}

}  // namespace

void InitializeServerInfo() {
  ServerInfo info = CurrentServerInfoCopy();
  {
    auto publish = OnExit([&] { SetCurrentServerInfo(info); });
    errors::Recover("CommonDataCollector.InitializeServerInfo()", [&] {
      log().Println("Entered qvutils.InitializeServerInfo()");
      log().Println("Reading the Latest ServerInfo.json File");
      (void)ReadJsonFileNoPrint(Paths().ServerInfoFile, info);
      // Without any address the requests could only fail; the 207 of an empty duplicate leaves
      // them to do so.
      if (namesNoServer(info)) (void)InitializeFromDupServerInfo(info);

      // These describe this run, not the stored state: no group of the file update compares them.
      info.M_inSecureSkipVerify = "false";
      if (info.M_proxyEnabled == "yes") info.M_isProxyNeeded = "yes";
      // Slot 0 stays empty until a request of this run succeeds.
      info.M_qvServerLastAccessName.clear();

      if (info.M_dsEnabled == "yes") {
        // The last DS address that answered is probed alone first (as a part of a listed
        // address, as the agent writes it); the whole list only when it does not answer.
        if (DoesSliceContainString(info.M_dsLastAccessName, SplitAddressList(info.M_dsIpAddr))) {
          AssignDsIPBasedOnConnectivity(info.M_dsLastAccessName, info);
          if (info.M_dsLastAccessName.empty()) AssignDsIPBasedOnConnectivity(info.M_dsIpAddr, info);
        } else {
          AssignDsIPBasedOnConnectivity(info.M_dsIpAddr, info);
        }
      }
      log().Println("Exiting qvutils.InitializeServerInfo()");
    });
  }
  log().Println(kServerInfoBanner);
  // M_value1, M_value2 and M_proxyPassword are declared secret: the dump shows their lengths.
  log().Println(CurrentServerInfoCopy());
  log().Println(kBannerEnd);
}

errors::Error InitializeFromDupServerInfo(ServerInfo& info) {
  return errors::Recover("CommonDataCollector.InitializeFromDupServerInfo()", [&]() -> errors::Error {
    log().Println("Entered qvutils.InitializeFromDupServerInfo()");
    log().Println("Reading the Latest DupServerInfo.json File");
    const errors::Error read = ReadJsonFileNoPrint(Paths().DupServerInfoFile, info);
    if (namesNoServer(info)) return errors::NoDataToReachServer;
    if (read.Ok()) {
      // The file update compares the current server information with the stored file.
      SetCurrentServerInfo(info);
      UpdateServerInfoFileIfNeeded();
    }
    return read;
  });
}

}  // namespace qvutils
