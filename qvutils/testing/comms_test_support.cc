// The one agent directory of the request-loop tests (the library's paths are joined once per
// process).
#include "qvutils/testing/comms_test_support.h"

namespace {
const auto* const kAgentDirectory = ::testing::AddGlobalTestEnvironment(new qvutils::testing::CommsAgentDirectory());
}  // namespace
