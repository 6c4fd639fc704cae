// qvusbreport's run: checks the argument, builds the summary through fetchdetails, posts it to
// the management server's "usbreport" resource and says on standard output when it could not.
#pragma once

#include <string>
#include <vector>

namespace qvusbreport {

// args is the whole command line (program name first); returns the exit status: 1 when the
// first argument is missing or is neither "block" nor "unblock" (in any letter case), or when
// the report was not posted; 0 when it was, or when another instance is running (which posts).
[[nodiscard]] int Main(const std::vector<std::string>& args);

}  // namespace qvusbreport
