#include "usb/agent/policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "qvutils/base/jsonparse.h"
#include "qvutils/base/textform.h"
#include "qvutils/base/wholefile.h"
#include "qvutils/store/files.h"
#include "usb/agent/state.h"

namespace qvusbagent {

namespace {

using qvutils::errors::Error;
// The map-based document, parsed with the nesting limit. Members come out sorted by name.
using Json = nlohmann::json;

constexpr const char* kWrongRuleSyntax = "Wrong rule syntax in \"%s\", err: %s";

// Logs the entry line now and the exit line on every way out.
class FunctionLines {
 public:
  FunctionLines(const char* entered, const char* exited) : m_exited(exited) {
    Log().Println(entered);
  }
  ~FunctionLines() { Log().Println(m_exited); }
  FunctionLines(const FunctionLines&) = delete;
  FunctionLines& operator=(const FunctionLines&) = delete;

 private:
  const char* m_exited;
};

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

std::optional<std::string> parseObject(std::string_view text, Json& doc, const char* into) {
  std::string error;
  std::optional<Json> parsed = qvutils::ParseJsonBounded(text, &error);
  if (!parsed) return parserMessage(error);
  doc = std::move(*parsed);
  if (!doc.is_object()) {
    return qvutils::Sprintf("cannot read JSON %s into %s", doc.type_name(), into);
  }
  return std::nullopt;
}

std::string ruleLabel(size_t index) { return "rule " + std::to_string(index + 1); }

std::optional<std::string> decodeRule(const Json& value, size_t index, Rule& rule) {
  if (!value.is_object()) {
    return qvutils::Sprintf("cannot read JSON %s of %s into a rule", value.type_name(),
                            ruleLabel(index));
  }
  if (const Json* action = member(value, "action"); action && !action->is_null()) {
    if (!action->is_string()) {
      return qvutils::Sprintf("cannot read JSON %s of member \"action\" of %s into a text",
                              action->type_name(), ruleLabel(index));
    }
    rule.action = action->get<std::string>();
  }
  if (const Json* env = member(value, "env"); env && !env->is_null()) {
    if (!env->is_object()) {
      return qvutils::Sprintf("cannot read JSON %s of member \"env\" of %s into a map of texts",
                              env->type_name(), ruleLabel(index));
    }
    rule.env.reserve(env->size());
    for (const auto& [name, pattern] : env->items()) {
      if (!pattern.is_string()) {
        return qvutils::Sprintf("cannot read JSON %s of \"env\" key \"%s\" of %s into a text",
                                pattern.type_name(), name, ruleLabel(index));
      }
      rule.env.emplace_back(name, pattern.get<std::string>());
    }
  }
  return std::nullopt;
}

// Reads the whole file, a regular one of bounded size only; the failure names the operation and
// the path, as the system's errors do.
std::optional<Error> readWholeFile(const std::string& path, std::string& out) {
  std::string refusal;
  qvutils::FileDescriptor file = qvutils::OpenWholeFile(path, refusal);
  if (!file.Ok()) return Error{std::move(refusal), -1};
  if (int err = qvutils::ReadBounded(file.Get(), out)) {
    return Error{err == EFBIG ? "read " + path + ": larger than " + std::to_string(qvutils::kMaxWholeFileSize) + " bytes"
                              : qvutils::OsErrorText("read", path, err),
                 -1};
  }
  return std::nullopt;
}

Error wrongRuleSyntax(const std::string& path, const std::string& reason) {
  return Error{qvutils::Sprintf(kWrongRuleSyntax, path, reason), -1};
}

bool envMatches(const CompiledMatcher::CompiledRule& rule, const PropertiesView& props) {
  for (const auto& test : rule.env) {
    std::string_view value;
    if (!props.Find(test.name, value) || !RE2::PartialMatch(value, *test.pattern)) return false;
  }
  return true;
}

std::unique_ptr<const RE2> compilePattern(const std::string& pattern, std::optional<std::string>& failure) {
  RE2::Options options;
  // The reason goes back to the caller; RE2 would also print it on the standard error stream.
  options.set_log_errors(false);
  auto re = std::make_unique<const RE2>(pattern, options);
  if (!re->ok()) failure = re->error();
  return re;
}

}  // namespace

std::optional<std::string> DecodeRuleSet(std::string_view text, RuleSet& out) {
  Json doc;
  if (auto failure = parseObject(text, doc, "the rule set")) return failure;
  RuleSet set;
  if (const Json* rules = member(doc, "Rules"); rules && !rules->is_null()) {
    if (!rules->is_array()) {
      return qvutils::Sprintf("cannot read JSON %s of member \"Rules\" into a list of rules",
                              rules->type_name());
    }
    set.rules.resize(rules->size());
    for (size_t i = 0; i < rules->size(); ++i) {
      if (auto failure = decodeRule((*rules)[i], i, set.rules[i])) return failure;
    }
  }
  out = std::move(set);
  return std::nullopt;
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

CompileResult Compile(const RuleSet& set) {
  CompiledMatcher matcher;
  matcher.rules.reserve(set.rules.size());
  std::optional<std::string> failure;
  for (const Rule& rule : set.rules) {
    CompiledMatcher::CompiledRule& compiled = matcher.rules.emplace_back();
    if (rule.action) {
      compiled.action = compilePattern(*rule.action, failure);
      if (failure) return {std::nullopt, std::move(failure)};
    }
    compiled.env.reserve(rule.env.size());
    for (const auto& [name, pattern] : rule.env) {
      compiled.env.push_back({name, compilePattern(pattern, failure)});
      if (failure) return {std::nullopt, std::move(failure)};
    }
  }
  return {std::move(matcher), std::nullopt};
}

MatcherResult getOptionnalMatcher() {
  FunctionLines lines("Entered getOptionnalMatcher()", "Exited getOptionnalMatcher()");
  const std::string path = State().rulesFilePath;
  // Without a path the caller takes every event; the entry always sets one.
  if (path.empty()) return {};
  Log().Println(path);

  std::string bytes;
  if (auto failure = readWholeFile(path, bytes)) {
    Log().Println("File read error", *failure);
    return {std::nullopt, std::move(failure)};
  }
  RuleSet set;
  if (auto reason = DecodeRuleSet(bytes, set)) return {std::nullopt, wrongRuleSyntax(path, *reason)};
  Log().Println("rules", RuleSetText(set), "end");
  return {std::move(set), std::nullopt};
}

void AppendText(std::string& out, const exclude& record) {
  out += "{Exclude:";
  qvutils::AppendText(out, record.Exclude);
  out += '}';
}

std::optional<std::string> DecodeExclude(std::string_view text, exclude& out) {
  Json doc;
  if (auto failure = parseObject(text, doc, "the exclusion record")) return failure;
  exclude record;
  if (const Json* map = member(doc, "Exclude"); map && !map->is_null()) {
    if (!map->is_object()) {
      return qvutils::Sprintf("cannot read JSON %s of member \"Exclude\" into a map of texts",
                              map->type_name());
    }
    for (const auto& [key, value] : map->items()) {
      if (!value.is_string()) {
        return qvutils::Sprintf("cannot read JSON %s of \"Exclude\" key \"%s\" into a text",
                                value.type_name(), key);
      }
      record.Exclude[key] = value.get<std::string>();
    }
  }
  out = std::move(record);
  return std::nullopt;
}

std::optional<Error> getExcludeDetails() {
  // Nothing consults the record yet, so it ends with the call.
  exclude record;
  return getExcludeDetails(kExcludeFilePath, record);
}

std::optional<Error> getExcludeDetails(const std::string& path, exclude& record) {
  FunctionLines lines("Entered getExcludeDetails()", "Exited getExcludeDetails()");
  if (path.empty()) return std::nullopt;
  Log().Println(path);

  std::string bytes;
  if (auto failure = readWholeFile(path, bytes)) {
    Log().Println("File read error", *failure);
    return failure;
  }
  if (auto reason = DecodeExclude(bytes, record)) return wrongRuleSyntax(path, *reason);
  Log().Println("Exclude details :", record, "end");
  return std::nullopt;
}

}  // namespace qvusbagent
