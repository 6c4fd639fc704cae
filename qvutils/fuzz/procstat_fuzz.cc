// Feeds arbitrary bytes, as the content of /proc/<pid>/stat, to the parser behind the rule of
// which program a process runs: an accepted line yields the name between its first " (" and its
// last ")", and such a process runs "qvusbagent" only when that name is exactly the program's
// and it is neither a kernel thread nor ended.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qvutils/store/processes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qvutils::ProcessView view;
  if (!qvutils::ParseProcessStat(text, view)) return 0;
  const size_t open = text.find(" (");
  const size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos) __builtin_trap();
  if (view.Comm != text.substr(open + 2, close - open - 2)) __builtin_trap();
  if (view.Flags > 9999999999ULL) __builtin_trap();
  if (qvutils::RunsProgram(view, "qvusbagent")) {
    if (view.Comm != "qvusbagent" || view.State == 'Z' || (view.Flags & 0x00200000) != 0) __builtin_trap();
  }
  return 0;
}
