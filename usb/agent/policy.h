// The policy files: the rules file decoded into a rule set, its text form for the log, the
// compiled matcher that picks the uevents the daemon handles, and the exclusion record with its
// loader (switched off in this build).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "hostutil/status.h"
#include "qvutils/errors/errors.h"
#include "usb/agent/event.h"

namespace qvusbagent {

// One rule of the rules file. Patterns are RE2 syntax and match anywhere unless anchored.
struct Rule {
  std::optional<std::string> action;                     // absent: any action
  std::vector<std::pair<std::string, std::string>> env;  // property name -> pattern
};

struct RuleSet {
  std::vector<Rule> rules;
};

// Decodes a rules file into out: one JSON object, member names in any letter case, unknown members
// ignored. On failure the error holds the decoder's message and out is left as it was; patterns
// are not compiled here.
qvutils::errors::Error DecodeRuleSet(std::string_view text, RuleSet& out);

// "ruledef ( action=add env.ID_TYPE=disk )", or "ruledef ( empty)" for a rule with neither.
std::string RuleText(const Rule& rule);
// "- " + RuleText + "\n" for every rule in order.
std::string RuleSetText(const RuleSet& set);

// A rule set with every pattern compiled. Match and MatchEnv allocate nothing, so they can run
// for every kernel event; both are safe to call from several threads at once.
struct CompiledMatcher {
  struct EnvTest {
    std::string name;
    std::unique_ptr<const re2::RE2> pattern;
  };
  struct CompiledRule {
    std::unique_ptr<const re2::RE2> action;  // null: any action
    std::vector<EnvTest> env;
  };
  std::vector<CompiledRule> rules;

  // At least one rule accepts the action word and the properties; no rule, no match.
  bool Match(std::string_view action, const PropertiesView& props) const;
  // The same without the action test, for devices already present.
  bool MatchEnv(const PropertiesView& props) const;
};

// The matcher, or RE2's reason for the first pattern that did not compile.
qvutils::errors::Result<CompiledMatcher> Compile(const RuleSet& set);

// The rule set read from State().rulesFilePath; none (and no failure) when no path is set.
qvutils::errors::Result<std::optional<RuleSet>> getOptionnalMatcher();

// The exclusion record. Nothing in the daemon consults it yet.
struct exclude {
  hostutil::Id Exclude;
};

// Default text form: {Exclude:map[k:v]}
void AppendText(std::string& out, const exclude& record);

// Decodes an exclusion file into out: {"Exclude": {text: text}}, member name in any letter case.
// On failure out is left as it was.
qvutils::errors::Error DecodeExclude(std::string_view text, exclude& out);

// No exclusion file in this build.
inline constexpr const char* kExcludeFilePath = "";

// Loads the exclusion file at kExcludeFilePath; NoError, or the failure.
qvutils::errors::Error getExcludeDetails();
// The same for a given path, decoding into record.
qvutils::errors::Error getExcludeDetails(const std::string& path, exclude& record);

}  // namespace qvusbagent
