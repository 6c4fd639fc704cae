#include "usb/service/runlevels.h"

#include "hostutil/command.h"
#include "hostutil/fileio.h"
#include "qvutils/logger/logger.h"
#include "usb/service/record.h"

namespace usbservice {

qvutils::errors::Error WalkRunLevelLinks(const Places& places, const std::vector<RunLevelLink>& links, bool want,
                                         RunLevelFailureFor failureFor, const char* successLog) {
  return guarded([&](qvutils::errors::Error& result) {
    const std::string target = places.System(kInitScript);
    for (const RunLevelLink& link : links) {
      const std::string path = places.System(link.Path);
      if (want) {
        hostutil::RunCommand("ln", {"-s", target, path});
      } else {
        hostutil::RunCommand("rm", {"-f", path});
      }
      if (hostutil::IsPathExists(path) != want) {
        const RunLevelFailure failure = failureFor(link.Level);
        qvutils::logger::CommonLogger().Println(failure.log, path);
        result = failure.error;
        return;
      }
    }
    qvutils::logger::CommonLogger().Println(successLog);
    result = qvutils::errors::NoError;
  });
}

}  // namespace usbservice
