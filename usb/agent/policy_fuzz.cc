// Feeds arbitrary bytes to the rules-file decoder; whatever decodes is compiled, matched against
// a small fixed event and rendered as the log shows it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "usb/agent/policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvusbagent;
  RuleSet set;
  if (!DecodeRuleSet(std::string_view(reinterpret_cast<const char*>(data), size), set).Ok()) return 0;

  std::string text = RuleSetText(set);
  if (set.rules.empty() != text.empty()) __builtin_trap();

  qvutils::errors::Result<CompiledMatcher> compiled = Compile(set);
  // A failure always says why.
  if (!compiled && compiled.error().Message.empty()) __builtin_trap();
  if (!compiled) return 0;

  static const PropertiesView event{{
      {"SUBSYSTEM", "block"},
      {"DEVTYPE", "disk"},
      {"ID_BUS", "usb"},
      {"ID_TYPE", "disk"},
      {"ID_VENDOR_ID", "0781"},
      {"ID_MODEL_ID", "5567"},
      {"ID_MODEL", "Cruzer_Blade"},
      {"EMPTY", ""},
  }};
  const bool any = compiled->Match("add", event);
  // An event that passes with its action also passes the environment-only test.
  if (any && !compiled->MatchEnv(event)) __builtin_trap();
  return 0;
}
