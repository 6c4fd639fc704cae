// Feeds arbitrary bytes to the JSON record reader as the agent's files reach it: the first byte
// picks the record (server information, system details, agent settings, or a free-form value),
// the rest is the file's text. What decodes is written again, and that text must read back and
// write again unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "qvutils/agentdetails/serverinfo.h"
#include "qvutils/base/jsonrecord.h"

namespace {

struct FreeForm {
  nlohmann::json M_value;
};
QV_JSON_RECORD(FreeForm, QV_JSON_FIELD(M_value, "value"))

template <class T>
void readAndWriteBack(std::string_view text) {
  using namespace qvutils;
  json::Document doc;
  if (!json::Parse(text, doc).Ok()) return;
  T first{};
  if (!json::Decode(doc, first).Ok()) return;
  std::string encoded;
  try {
    encoded = json::Encode(first, "", "\t");
  } catch (const json::EncodeError&) {
    return;  // a value the writer cannot hold, such as a float out of range
  }
  // Written once, the text is settled: reading it and writing it again gives the same bytes.
  // (The first writing may still change it, for example "-0" read as a float becomes 0.)
  auto reencode = [](const std::string& text) {
    json::Document again;
    if (!json::Parse(text, again).Ok()) __builtin_trap();
    T value{};
    if (!json::Decode(again, value).Ok()) __builtin_trap();
    return json::Encode(value, "", "\t");
  };
  std::string settled = reencode(encoded);
  if (reencode(settled) != settled) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      readAndWriteBack<qvutils::agentdetails::ServerInfo>(text);
      break;
    case 1:
      readAndWriteBack<qvutils::agentdetails::SystemDetails>(text);
      break;
    case 2:
      readAndWriteBack<std::unordered_map<std::string, std::string>>(text);
      break;
    default:
      readAndWriteBack<FreeForm>(text);
      break;
  }
  return 0;
}
