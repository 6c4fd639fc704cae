// qvusbreport's run: checks the argument, builds the summary through fetchdetails, posts it to
// the management server's "usbreport" resource and says on standard output when it could not.
#pragma once

#include <string>
#include <vector>

namespace qvusbreport {

// args is the whole command line (program name first); returns the exit status: 1 when the
// first argument is missing or is neither "block" nor "unblock" (in any letter case), else 0,
// also when the report could not be posted.
[[nodiscard]] int Main(const std::vector<std::string>& args);

}  // namespace qvusbreport
