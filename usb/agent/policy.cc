#include "usb/agent/policy.h"

#include <functional>
#include <nlohmann/json.hpp>

#include "qvutils/base/jsonparse.h"
#include "qvutils/base/scopeguard.h"
#include "qvutils/base/textform.h"
#include "qvutils/base/wholefile.h"
#include "usb/agent/state.h"

namespace qvusbagent {

namespace {

using qvutils::errors::Error;
using qvutils::errors::NoError;
using qvutils::errors::Result;
// The map-based document, parsed with the nesting limit. Members come out sorted by name.
using Json = nlohmann::json;

constexpr const char* kWrongRuleSyntax = "Wrong rule syntax in \"%s\", err: %s";

Error decodeFailure(std::string message) { return Error{std::move(message), -1}; }

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The member spelt exactly as name, else the first (in byte order) that differs only in letter
// case, so a file holding several spellings reads the same every time.
const Json* member(const Json& object, const std::string& name) {
  if (auto exact = object.find(name); exact != object.end()) return &*exact;
  for (const auto& [key, value] : object.items()) {
    if (equalIgnoringCase(key, name)) return &value;
  }
  return nullptr;
}

// nlohmann's message without its "[json.exception.parse_error.101] " tag.
std::string parserMessage(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

Error parseObject(std::string_view text, Json& doc, const char* into) {
  qvutils::errors::Result<Json> parsed = qvutils::ParseJsonBounded(text);
  if (!parsed) return decodeFailure(parserMessage(parsed.error().Message));
  doc = std::move(*parsed);
  if (!doc.is_object()) {
    return decodeFailure(qvutils::Sprintf("cannot read JSON %s into %s", doc.type_name(), into));
  }
  return NoError;
}

// Both policy files are one JSON object (into names it in failures) whose one member of interest,
// name in any letter case, holds a value of kind (kindText names it in failures). decode gets
// that member when it is present and not null.
template <class Decode>
Error decodeTopMember(std::string_view text, const char* into, const char* name, Json::value_t kind,
                      const char* kindText, Decode&& decode) {
  Json doc;
  if (Error failure = parseObject(text, doc, into); !failure.Ok()) return failure;
  const Json* value = member(doc, name);
  if (value == nullptr || value->is_null()) return NoError;
  if (value->type() != kind) {
    return decodeFailure(
        qvutils::Sprintf("cannot read JSON %s of member \"%s\" into %s", value->type_name(), name, kindText));
  }
  return decode(*value);
}

std::string ruleLabel(size_t index) { return "rule " + std::to_string(index + 1); }

Error decodeRule(const Json& value, size_t index, Rule& rule) {
  if (!value.is_object()) {
    return decodeFailure(
        qvutils::Sprintf("cannot read JSON %s of %s into a rule", value.type_name(), ruleLabel(index)));
  }
  if (const Json* action = member(value, "action"); action && !action->is_null()) {
    if (!action->is_string()) {
      return decodeFailure(qvutils::Sprintf("cannot read JSON %s of member \"action\" of %s into a text",
                                            action->type_name(), ruleLabel(index)));
    }
    rule.action = action->get<std::string>();
  }
  if (const Json* env = member(value, "env"); env && !env->is_null()) {
    if (!env->is_object()) {
      return decodeFailure(qvutils::Sprintf("cannot read JSON %s of member \"env\" of %s into a map of texts",
                                            env->type_name(), ruleLabel(index)));
    }
    rule.env.reserve(env->size());
    for (const auto& [name, pattern] : env->items()) {
      if (!pattern.is_string()) {
        return decodeFailure(qvutils::Sprintf("cannot read JSON %s of \"env\" key \"%s\" of %s into a text",
                                              pattern.type_name(), name, ruleLabel(index)));
      }
      rule.env.emplace_back(name, pattern.get<std::string>());
    }
  }
  return NoError;
}

// Reads the policy file at path (a regular file of bounded size only) and hands its text to
// decode. The failure is the reader's, logged as "File read error" and naming the operation and
// the path as the system's errors do, or the decoder's message in the rule-syntax text.
Error loadPolicyFile(const std::string& path, const std::function<Error(std::string_view)>& decode) {
  Log().Println(path);
  Result<std::string> bytes = qvutils::ReadWholeFile(path);
  if (!bytes) {
    Log().Println("File read error", bytes.error());
    return bytes.error();
  }
  if (Error reason = decode(*bytes); !reason.Ok()) {
    return Error{qvutils::Sprintf(kWrongRuleSyntax, path, reason.Message), -1};
  }
  return NoError;
}

bool envMatches(const CompiledMatcher::CompiledRule& rule, const PropertiesView& props) {
  for (const auto& test : rule.env) {
    std::string_view value;
    if (!props.Find(test.name, value) || !RE2::PartialMatch(value, *test.pattern)) return false;
  }
  return true;
}

// The compiled pattern, or RE2's reason why it does not compile.
Result<std::unique_ptr<const RE2>> compilePattern(const std::string& pattern) {
  RE2::Options options;
  // The reason goes back to the caller; RE2 would also print it on the standard error stream.
  options.set_log_errors(false);
  auto re = std::make_unique<const RE2>(pattern, options);
  if (!re->ok()) return Error{re->error(), -1};
  return re;
}

}  // namespace

Error DecodeRuleSet(std::string_view text, RuleSet& out) {
  RuleSet set;
  auto decodeRules = [&](const Json& rules) {
    set.rules.resize(rules.size());
    for (size_t i = 0; i < rules.size(); ++i) {
      if (Error bad = decodeRule(rules[i], i, set.rules[i]); !bad.Ok()) return bad;
    }
    return Error(NoError);
  };
  Error failure = decodeTopMember(text, "the rule set", "Rules", Json::value_t::array, "a list of rules", decodeRules);
  if (failure.Ok()) out = std::move(set);
  return failure;
}

std::string RuleText(const Rule& rule) {
  if (!rule.action && rule.env.empty()) return "ruledef ( empty)";
  std::string out = "ruledef ( ";
  if (rule.action) {
    out += "action=";
    out += *rule.action;
    out += ' ';
  }
  for (const auto& [name, pattern] : rule.env) {
    out += "env.";
    out += name;
    out += '=';
    out += pattern;
    out += ' ';
  }
  out += ')';
  return out;
}

std::string RuleSetText(const RuleSet& set) {
  std::string out;
  for (const Rule& rule : set.rules) {
    out += "- ";
    out += RuleText(rule);
    out += '\n';
  }
  return out;
}

bool CompiledMatcher::Match(std::string_view action, const PropertiesView& props) const {
  for (const CompiledRule& rule : rules) {
    if (rule.action && !RE2::PartialMatch(action, *rule.action)) continue;
    if (envMatches(rule, props)) return true;
  }
  return false;
}

bool CompiledMatcher::MatchEnv(const PropertiesView& props) const {
  for (const CompiledRule& rule : rules) {
    if (envMatches(rule, props)) return true;
  }
  return false;
}

Result<CompiledMatcher> Compile(const RuleSet& set) {
  CompiledMatcher matcher;
  matcher.rules.reserve(set.rules.size());
  for (const Rule& rule : set.rules) {
    CompiledMatcher::CompiledRule& compiled = matcher.rules.emplace_back();
    if (rule.action) {
      Result<std::unique_ptr<const RE2>> action = compilePattern(*rule.action);
      if (!action) return action.error();
      compiled.action = std::move(*action);
    }
    compiled.env.reserve(rule.env.size());
    for (const auto& [name, pattern] : rule.env) {
      Result<std::unique_ptr<const RE2>> test = compilePattern(pattern);
      if (!test) return test.error();
      compiled.env.push_back({name, std::move(*test)});
    }
  }
  return matcher;
}

Result<std::optional<RuleSet>> getOptionnalMatcher() {
  Log().Println("Entered getOptionnalMatcher()");
  auto exited = qvutils::OnExit([] { Log().Println("Exited getOptionnalMatcher()"); });
  const std::string path = State().rulesFilePath;
  // Without a path the caller takes every event; the entry always sets one.
  if (path.empty()) return std::optional<RuleSet>();

  RuleSet set;
  Error failure = loadPolicyFile(path, [&](std::string_view text) { return DecodeRuleSet(text, set); });
  if (!failure.Ok()) return failure;
  Log().Println("rules", RuleSetText(set), "end");
  return std::optional<RuleSet>(std::move(set));
}

void AppendText(std::string& out, const exclude& record) {
  out += "{Exclude:";
  qvutils::AppendText(out, record.Exclude);
  out += '}';
}

Error DecodeExclude(std::string_view text, exclude& out) {
  exclude record;
  auto decodeMap = [&](const Json& map) {
    for (const auto& [key, value] : map.items()) {
      if (!value.is_string()) {
        return decodeFailure(
            qvutils::Sprintf("cannot read JSON %s of \"Exclude\" key \"%s\" into a text", value.type_name(), key));
      }
      record.Exclude[key] = value.get<std::string>();
    }
    return Error(NoError);
  };
  Error failure =
      decodeTopMember(text, "the exclusion record", "Exclude", Json::value_t::object, "a map of texts", decodeMap);
  if (failure.Ok()) out = std::move(record);
  return failure;
}

Error getExcludeDetails() {
  // Nothing consults the record yet, so it ends with the call.
  exclude record;
  return getExcludeDetails(kExcludeFilePath, record);
}

Error getExcludeDetails(const std::string& path, exclude& record) {
  Log().Println("Entered getExcludeDetails()");
  auto exited = qvutils::OnExit([] { Log().Println("Exited getExcludeDetails()"); });
  if (path.empty()) return NoError;

  Error failure = loadPolicyFile(path, [&](std::string_view text) { return DecodeExclude(text, record); });
  if (!failure.Ok()) return failure;
  Log().Println("Exclude details :", record, "end");
  return NoError;
}

}  // namespace qvusbagent
