// Feeds arbitrary bytes, as the output of "ps aux", to the process-id extraction that decides
// which processes the stop path and the installers kill: every id found comes from a line that
// names the process, one id per such line at most.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hostutil/process.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string listing(reinterpret_cast<const char*>(data), size);
  const std::string name = "qvusbagent";
  size_t naming = 0;
  for (size_t begin = 0; begin <= listing.size();) {
    size_t end = listing.find('\n', begin);
    if (end == std::string::npos) end = listing.size();
    if (std::string_view(listing).substr(begin, end - begin).find(name) != std::string_view::npos) ++naming;
    begin = end + 1;
  }
  const std::vector<std::string> pids = hostutil::PidsFromListing(listing, name);
  if (pids.size() > naming) __builtin_trap();
  for (const std::string& pid : pids) {
    if (pid.empty() || pid.find(' ') != std::string::npos || pid.find('\n') != std::string::npos) __builtin_trap();
    if (listing.find(pid) == std::string::npos) __builtin_trap();
  }
  return 0;
}
