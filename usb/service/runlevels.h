// The walk over the run-level links that registration and deregistration share: one command
// per link, then the existence test that decides, stopping at the first link left wrong.
#pragma once

#include <string>
#include <vector>

#include "qvutils/errors/errors.h"
#include "usb/service/names.h"

namespace usbservice {

// What to log and return when the link of a level is left wrong.
struct RunLevelFailure {
  const char* log;
  const qvutils::errors::Error& error;
};
using RunLevelFailureFor = RunLevelFailure (*)(int level);

// Makes (want true: "ln -s" to the init entry) or removes (false: "rm -f") each link in order.
// The test after the command follows links, so an existing link counts as made and a link left
// pointing at a removed init entry counts as gone. Logs successLog when all are right.
qvutils::errors::Error WalkRunLevelLinks(const Places& places, const std::vector<RunLevelLink>& links, bool want,
                                         RunLevelFailureFor failureFor, const char* successLog);

}  // namespace usbservice
