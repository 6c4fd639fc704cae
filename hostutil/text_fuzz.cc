// Feeds arbitrary bytes, as a command's output, to the text extractors the service programs and
// the daemon apply to "ls -l", "lsb_release -a", "udevadm info", "df" and release files: the
// piece between two patterns, the link's directory, blank-collapsing and columns. What comes out
// must come from the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "hostutil/agentdir.h"
#include "hostutil/text.h"

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

void checkDetail(const std::string& start, const std::string& end, const std::string& text) {
  for (int occurrence : {0, 1, -1}) {
    const std::string detail = hostutil::DetailFromString(start, end, text, occurrence);
    if (text.find(detail) == std::string::npos) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  checkDetail("Description:", "\n", text);
  checkDetail("ID_VENDOR_ID=", "\n", text);
  checkDetail("", "\n", text);

  const qvutils::errors::Result<std::string> link = hostutil::AgentDirectoryFromListing(text);
  if (text.find(link.value_or("")) == std::string::npos) __builtin_trap();
  if (link && link->empty()) __builtin_trap();

  for (const std::string& column : hostutil::GetColumns(text, " ")) {
    if (column.empty() || column.find(' ') != std::string::npos) __builtin_trap();
    if (text.find(column) == std::string::npos) __builtin_trap();
  }

  std::string collapsed = text;
  hostutil::ReplaceAllPatternInString(collapsed, R"(\s+)", " ");
  for (size_t i = 0; i < collapsed.size(); ++i) {
    if (isSpace(collapsed[i]) && collapsed[i] != ' ') __builtin_trap();
    if (collapsed[i] == ' ' && i + 1 < collapsed.size() && collapsed[i + 1] == ' ') __builtin_trap();
  }
  if (collapsed.size() > text.size()) __builtin_trap();
  return 0;
}
