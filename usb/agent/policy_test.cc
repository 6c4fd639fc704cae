/*
 * Takes policies along the daemon's path: DecodeRuleSet turns JSON into a rule set, Compile turns
 * that into a matcher, and Match or MatchEnv judges fixed property lists. Further tests pin the
 * log text of rules, the error messages and the two file loaders. The loader tests work through
 * the process-wide State() and logger, so their fixture starts a log in a temporary directory,
 * reads it back to check what was written in which order, and clears the shared state afterwards.
 * The last test decodes the packaged usb.json, so an edit to that policy can fail here.
 */
#include "usb/agent/policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hostutil/test_support.h"
#include "qvutils/logger/logger.h"
#include "qvutils/store/files.h"
#include "usb/agent/state.h"

namespace qvusbagent {
namespace {

using hostutil::testing::ReadFile;
using hostutil::testing::TempDir;
using hostutil::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

using Properties = std::vector<PropertyView>;

// A temporary list, as in View({}), lives until the end of the full expression, which is long
// enough for a match call made in that same expression.
PropertiesView View(const Properties& props) { return PropertiesView{props}; }

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros return without a value and so
// cannot stand in a function that returns one. After a failed decode the set is still empty, and
// compiling it goes on harmlessly to the return.
CompiledMatcher CompileOrFail(const std::string& json) {
  RuleSet set;
  qvutils::errors::Error failure = DecodeRuleSet(json, set);
  EXPECT_TRUE(failure.Ok()) << json << ": " << failure.Message;
  qvutils::errors::Result<CompiledMatcher> compiled = Compile(set);
  EXPECT_TRUE(compiled.Ok()) << json << ": " << compiled.error().Message;
  // The matcher owns its patterns through unique_ptr and cannot be copied, hence the move. The
  // fallback has no rules and matches nothing, so a case expecting no match may still agree with
  // it; the failure recorded above is what fails the test then.
  return compiled ? std::move(*compiled) : CompiledMatcher{};
}

// ---- Decoding and matching -------------------------------------------------------------------

const Properties kUsbDiskProperties = {{"SUBSYSTEM", "block"}, {"DEVTYPE", "disk"},    {"ID_BUS", "usb"},
                                       {"ID_TYPE", "disk"},    {"ID_MODEL", "Cruzer"}, {"ID_EMPTY", ""}};
// Has no ID_TYPE at all, so a rule testing that property fails on its absence, not on its value.
const Properties kKeyboard = {{"SUBSYSTEM", "usb"}, {"DEVTYPE", "usb_device"}, {"ID_MODEL", "Keyboard"}};

// One rules text and one event. An empty props list is an event without properties, which a rule
// without env entries still accepts.
struct MatchCase {
  const char* label;
  const char* rules;
  const char* action;
  Properties props;
  bool match;
};

// Several rows pin the difference between absent and empty. ID_SERIAL is missing, so its rule
// fails although the empty pattern would match any text, while ID_EMPTY is present with an empty
// value and passes "^$". Likewise a rule with no tests accepts everything, but a set with no rules
// accepts nothing. In the row with three spellings only the "Rules" list holds a rule, so a match
// proves that this member was the one read.
TEST(Matcher, DecodedRulesMatchEvents) {
  const MatchCase cases[] = {
      {"\"Rules\"", R"({"Rules":[{"action":"add"}]})", "add", {}, true},
      {"\"rules\" in lower case", R"({"rules":[{"action":"add"}]})", "add", {}, true},
      {"\"RULES\" and \"Action\"", R"({"RULES":[{"Action":"add"}]})", "add", {}, true},
      {"member \"ENV\"", R"({"rules":[{"ENV":{"ID_TYPE":"^disk$"}}]})", "add", kUsbDiskProperties, true},
      {"property names keep their letter case", R"({"rules":[{"env":{"id_type":"disk"}}]})", "add", kUsbDiskProperties,
       false},
      {"action-only rule takes any device", R"({"Rules":[{"action":"add"}]})", "add", kKeyboard, true},
      {"action-only rule, other action", R"({"Rules":[{"action":"add"}]})", "remove", kUsbDiskProperties, false},
      {"null action means any action", R"({"Rules":[{"action":null,"env":{"ID_TYPE":"disk"}}]})", "change",
       kUsbDiskProperties, true},
      {"every env entry must match", R"({"Rules":[{"env":{"ID_TYPE":"disk","ID_BUS":"ata"}}]})", "add",
       kUsbDiskProperties, false},
      {"missing property fails the rule", R"({"Rules":[{"env":{"ID_TYPE":"disk","ID_SERIAL":""}}]})", "add",
       kUsbDiskProperties, false},
      {"present empty property matches ^$", R"({"Rules":[{"env":{"ID_EMPTY":"^$"}}]})", "add", kUsbDiskProperties,
       true},
      {"two rules, the second matches", R"({"Rules":[{"action":"remove"},{"action":"add","env":{"ID_TYPE":"disk"}}]})",
       "add", kUsbDiskProperties, true},
      {"two rules, neither matches", R"({"Rules":[{"action":"remove"},{"env":{"ID_TYPE":"cd"}}]})", "add",
       kUsbDiskProperties, false},
      {"empty object: no rule, no match", R"({})", "add", kUsbDiskProperties, false},
      {"null Rules: no match", R"({"Rules":null})", "add", kUsbDiskProperties, false},
      {"empty list: no match", R"({"Rules":[]})", "add", kUsbDiskProperties, false},
      {"rule with neither matches everything", R"({"Rules":[{}]})", "offline", {}, true},
      {"rule with empty env matches everything", R"({"Rules":[{"env":{}}]})", "move", kKeyboard, true},
      {"unknown members ignored", R"({"version":2,"Rules":[{"comment":[1],"action":"add"}]})", "add", {}, true},
      {"the exact spelling wins", R"({"rules":[],"Rules":[{"action":"add"}],"RULES":[]})", "add", {}, true},
      {"unanchored \"bind\" takes \"unbind\"", R"({"Rules":[{"action":"bind"}]})", "unbind", {}, true},
      {"anchored \"^bind$\" refuses \"unbind\"", R"({"Rules":[{"action":"^bind$"}]})", "unbind", {}, false},
      {"anchored \"^bind$\" takes \"bind\"", R"({"Rules":[{"action":"^bind$"}]})", "bind", {}, true},
      {"env pattern matches inside the value", R"({"Rules":[{"env":{"ID_MODEL":"ruz"}}]})", "add", kUsbDiskProperties,
       true},
      {"alternation", R"({"Rules":[{"action":"^(add|change)$"}]})", "change", {}, true},
  };
  for (const MatchCase& c : cases) {
    // Each row gets its own matcher, so no rule carries over from one case to the next.
    CompiledMatcher matcher = CompileOrFail(c.rules);
    EXPECT_EQ(matcher.Match(c.action, View(c.props)), c.match) << c.label;
  }
}

TEST(Matcher, MatchEnvLeavesOutTheAction) {
  CompiledMatcher matcher = CompileOrFail(R"({"Rules":[{"action":"^remove$","env":{"ID_TYPE":"^disk$"}}]})");
  // The properties satisfy the rule, so only the action can be the reason for the refusal:
  // "^remove$" does not match "add".
  EXPECT_FALSE(matcher.Match("add", View(kUsbDiskProperties)));
  EXPECT_TRUE(matcher.MatchEnv(View(kUsbDiskProperties)));
  EXPECT_FALSE(matcher.MatchEnv(View(kKeyboard)));
  // Leaving out the action does not loosen the rule for an empty set: with no rule to accept the
  // device, the answer stays false.
  EXPECT_FALSE(CompileOrFail("{}").MatchEnv(View(kUsbDiskProperties)));
  // Without env entries there is nothing left to fail once the action "x" is skipped, so even a
  // device without properties passes.
  EXPECT_TRUE(CompileOrFail(R"({"Rules":[{"action":"x"}]})").MatchEnv(View({})));
}

struct DecodeFailureCase {
  const char* label;
  const char* text;
  const char* message;  // a part of the decoder's message
};

// Rule numbers in the messages count from 1: in [{}, "add"] the text is the second element and is
// reported as rule 2. Member names appear in one fixed spelling, so a file's "Action" is reported
// as "action". A null document is refused, although a null "Rules" member is accepted as no rules.
// The invalid UTF-8 row is an ordinary literal because a raw string would keep \xff as four
// characters.
TEST(DecodeRuleSet, RejectsWhatIsNotARulesFile) {
  const DecodeFailureCase cases[] = {
      {"empty file", "", "line 1, column 1: syntax error while parsing value - unexpected end of input"},
      {"blanks only", " \n", "unexpected end of input"},
      {"a JSON list", R"([{"action":"add"}])", "cannot read JSON array into the rule set"},
      {"null", "null", "cannot read JSON null into the rule set"},
      {"a text", R"("rules")", "cannot read JSON string into the rule set"},
      {"cut short", R"({"Rules":[{"action":"add"})", "parse error"},
      {"two values", "{} {}", "parse error"},
      {"Rules is an object", R"({"Rules":{"action":"add"}})", "cannot read JSON object of member \"Rules\""},
      {"a rule is a text", R"({"Rules":[{}, "add"]})", "cannot read JSON string of rule 2 into a rule"},
      {"a rule is null", R"({"Rules":[null]})", "cannot read JSON null of rule 1 into a rule"},
      {"numeric action", R"({"Rules":[{"action":1}]})", "cannot read JSON number of member \"action\" of rule 1"},
      {"list action", R"({"Rules":[{"Action":["add"]}]})", "cannot read JSON array of member \"action\" of rule 1"},
      {"env is a list", R"({"Rules":[{"env":["ID_TYPE"]}]})", "cannot read JSON array of member \"env\" of rule 1"},
      {"env is a text", R"({"Rules":[{"env":"ID_TYPE=disk"}]})", "cannot read JSON string of member \"env\""},
      {"numeric env value", R"({"Rules":[{},{"env":{"ID_BUS":"usb","ID_TYPE":1}}]})",
       "cannot read JSON number of \"env\" key \"ID_TYPE\" of rule 2 into a text"},
      {"null env value", R"({"Rules":[{"env":{"ID_TYPE":null}}]})", "cannot read JSON null of \"env\" key \"ID_TYPE\""},
      {"invalid UTF-8", "{\"Rules\":[{\"action\":\"\xff\"}]}", "parse error"},
  };
  for (const DecodeFailureCase& c : cases) {
    // Starts with one rule in the output, so that a decoder which clears or extends it before
    // failing is noticed by the size check below.
    RuleSet set{{Rule{"kept", {}}}};
    qvutils::errors::Error failure = DecodeRuleSet(c.text, set);
    ASSERT_FALSE(failure.Ok()) << c.label;
    EXPECT_THAT(failure.Message, HasSubstr(c.message)) << c.label;
    // The nlohmann tag is dropped; the message reads as plain text.
    EXPECT_THAT(failure.Message, ::testing::Not(StartsWith("[json.exception"))) << c.label;
    ASSERT_EQ(set.rules.size(), 1u) << c.label << ": output changed on failure";
  }
}

// "(" is not a valid pattern, yet decoding succeeds, because patterns are first looked at in
// Compile.
TEST(DecodeRuleSet, KeepsPatternsAsWritten) {
  RuleSet set;
  ASSERT_TRUE(DecodeRuleSet(R"({"Rules":[{"env":{"Z":"z","A":"(","M":""}},{"action":""}]})", set).Ok());
  ASSERT_EQ(set.rules.size(), 2u);
  EXPECT_EQ(set.rules[0].action, std::nullopt);
  using Entry = std::pair<std::string, std::string>;
  // Compared without regard to order, so this test does not fix the order in which env entries are
  // stored.
  EXPECT_THAT(set.rules[0].env, UnorderedElementsAre(Entry{"Z", "z"}, Entry{"A", "("}, Entry{"M", ""}));
  // An empty action is a pattern (matching every action), not an absent one.
  EXPECT_EQ(set.rules[1].action, std::optional<std::string>(""));
}

// The text is well-formed JSON of about 1.2 million bytes: 200000 openers of five bytes each, then
// as many closing braces. Depth is therefore the one thing that can make the decoder refuse it,
// and a parser or destructor recursing once per level could exhaust the stack.
TEST(DecodeRuleSet, RefusesDeepNesting) {
  // Unknown members are still parsed; a deep one is refused before anything recurses on it.
  const size_t depth = 200000;
  std::string text = "{\"x\":";
  for (size_t i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  // Closes exactly the objects opened in the loop. The outermost object stays open for the "Rules"
  // member and is closed by the last brace of the next piece.
  text.append(depth, '}');
  text += ",\"Rules\":[{\"action\":\"add\"}]}";
  RuleSet set;
  qvutils::errors::Error failure = DecodeRuleSet(text, set);
  ASSERT_FALSE(failure.Ok());
  EXPECT_THAT(failure.Message, StartsWith("json: nesting deeper than 512 levels"));
  // The valid rule after the deep member must not reach the output either.
  EXPECT_TRUE(set.rules.empty());
}

// Unlike the decoder's cases, reason is the complete message and is compared for equality.
struct CompileFailureCase {
  const char* label;
  const char* rules;
  const char* reason;
};

// In the back-reference row JSON turns the doubled backslash into a single one, so RE2 sees (a)\1,
// a construct it does not support. In the last row both patterns are bad, and the message about
// "**" shows that the one for A is reported and the one for B is not.
TEST(Compile, FailsOnTheFirstBadPatternWithRE2sReason) {
  const CompileFailureCase cases[] = {
      {"action", R"({"Rules":[{"action":"(add"}]})", "missing ): (add"},
      {"env value", R"({"Rules":[{"action":"add"},{"env":{"ID_TYPE":"[disk"}}]})", "missing ]: [disk"},
      {"back-reference", R"({"Rules":[{"action":"(a)\\1"}]})", "invalid escape sequence: \\1"},
      {"first of two", R"({"Rules":[{"env":{"A":"x**","B":"("}}]})", "bad repetition operator: **"},
  };
  for (const CompileFailureCase& c : cases) {
    RuleSet set;
    // Decoding leaves patterns alone; only compiling sees them.
    ASSERT_TRUE(DecodeRuleSet(c.rules, set).Ok()) << c.label;
    qvutils::errors::Result<CompiledMatcher> compiled = Compile(set);
    EXPECT_EQ(compiled.has_value(), false) << c.label;
    // The message is RE2's text alone, with no rule number or property name added to it.
    EXPECT_EQ(compiled.error().Message, c.reason) << c.label;
  }
}

// ---- Text form -------------------------------------------------------------------------------

TEST(RuleText, ShowsActionThenEnvEntries) {
  // An empty action prints as "action=" while an absent one prints nothing, so the log keeps the
  // two apart. Env entries appear in stored order: SUBSYSTEM stays ahead of ID_MODEL. The form for
  // an empty rule has no space before the closing bracket, unlike the others.
  const std::pair<Rule, const char*> cases[] = {
      {Rule{"add", {{"ID_TYPE", "disk"}}}, "ruledef ( action=add env.ID_TYPE=disk )"},
      {Rule{"^add$", {}}, "ruledef ( action=^add$ )"},
      {Rule{std::nullopt, {{"SUBSYSTEM", "usb"}, {"ID_MODEL", "^iPhone$"}}},
       "ruledef ( env.SUBSYSTEM=usb env.ID_MODEL=^iPhone$ )"},
      {Rule{"", {}}, "ruledef ( action= )"},
      {Rule{}, "ruledef ( empty)"},
  };
  for (const auto& [rule, text] : cases) EXPECT_EQ(RuleText(rule), text);

  // The fuzz target relies on the same rule: it traps unless the text is empty exactly when the
  // set has no rules.
  EXPECT_EQ(RuleSetText(RuleSet{}), "");
  EXPECT_EQ(RuleSetText(RuleSet{{Rule{"add", {}}, Rule{}}}), "- ruledef ( action=add )\n- ruledef ( empty)\n");
}

// ---- Loading the files, with the log ---------------------------------------------------------

// The bracketed payloads of the log's INFO lines, in order; a payload may span lines.
std::vector<std::string> LoggedPayloads(const std::string& content) {
  // The payload starts right after this marker's bracket and runs to the next "]" that ends a
  // line. A bracket inside the payload does no harm: "{Exclude:map[a:1 b:2]} end" is returned
  // whole, since its inner "]" is followed by "}".
  static const std::string marker = " | INFO | [";
  std::vector<std::string> payloads;
  size_t at = 0;
  while ((at = content.find(marker, at)) != std::string::npos) {
    at += marker.size();
    size_t end = content.find("]\n", at);
    // A last line without its closing bracket is left out instead of being returned cut short.
    if (end == std::string::npos) break;
    payloads.push_back(content.substr(at, end - at));
    // The search resumes at the closing bracket, which is past the marker just found, so each
    // round moves forward and the loop ends.
    at = end;
  }
  return payloads;
}

// Keeps the log and the input files in separate temporary directories, so no policy file a test
// creates can get in the way of the log. Both directories are members and therefore outlive
// TearDown.
class PolicyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvutils::logger::ResetForTesting();
    // Made before logging starts, since the log file read back by Logged() lies in this
    // subdirectory.
    std::filesystem::create_directories(m_agentDir / "logs");
    State().log = qvutils::logger::StartLoggingToFile("qvagentusb", m_agentDir.Path(), false, "");
    // A fatal failure in SetUp makes gtest skip the test body but still run TearDown, so the
    // shared state is cleaned up in that case too.
    ASSERT_TRUE(State().log && State().log->IsOpen());
  }
  // State() outlives the fixture, so a path or log left in it would leak into the next test. The
  // log is released first, while its directory still exists.
  void TearDown() override {
    State().log.reset();
    State().rulesFilePath.clear();
    qvutils::logger::ResetForTesting();
  }

  // Reads the file while the log is still open, so these tests depend on each line having reached
  // the file by the time the loader returns.
  std::vector<std::string> Logged() const { return LoggedPayloads(ReadFile(m_agentDir / "logs/qvagentusb0.log")); }

  TempDir m_agentDir;
  TempDir m_files;
};

TEST_F(PolicyFileTest, ReadsTheRulesAndLogsThem) {
  const std::string path = m_files / "usb.json";
  WriteFile(path, R"({"rules":[{"action":"^add$","env":{"ID_TYPE":"^disk$"}},{}]})");
  State().rulesFilePath = path;

  qvutils::errors::Result<std::optional<RuleSet>> result = getOptionnalMatcher();
  ASSERT_TRUE(result.Ok()) << result.error().Message;
  // Two layers are checked: result.Ok() says that nothing failed, and result->has_value() asks the
  // optional inside whether a rule set was loaded.
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((*result)->rules.size(), 2u);
  // The third payload is RuleSetText placed between "rules " and " end". Each rule's text ends
  // with a newline, which is why " end" stands on a line of its own.
  EXPECT_THAT(Logged(), ElementsAre("Entered getOptionnalMatcher()", path,
                                    "rules - ruledef ( action=^add$ env.ID_TYPE=^disk$ )\n"
                                    "- ruledef ( empty)\n end",
                                    "Exited getOptionnalMatcher()"));
}

TEST_F(PolicyFileTest, NoPathMeansNoMatcherAndNoFailure) {
  State().rulesFilePath.clear();
  qvutils::errors::Result<std::optional<RuleSet>> result = getOptionnalMatcher();
  ASSERT_TRUE(result.Ok()) << result.error().Message;
  // The result holds a value, and that value is an empty optional: this is how a caller tells "no
  // rules file configured" from a failed read.
  EXPECT_EQ(*result, std::nullopt);
  EXPECT_THAT(Logged(), ElementsAre("Entered getOptionnalMatcher()", "Exited getOptionnalMatcher()"));
}

TEST_F(PolicyFileTest, AnUnreadableFileIsReturnedAndLogged) {
  const std::string missing = m_files / "missing.json";
  const std::string directory = m_files.Path();
  // Only a regular file of bounded size is read: a FIFO would hang the daemon before it starts
  // blocking, a link to /dev/zero would read until memory runs out.
  const std::string fifo = m_files / "fifo.json";
  // Nobody opens the writing end, so a plain blocking open for reading would wait forever and the
  // test would hang instead of failing.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = m_files / "zero.json";
  // The link is followed to a character device, but the expected message names the link, as the
  // path the loader was given.
  ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
  const std::string big = m_files / "big.json";
  // truncate does not create files, so the file has to exist first.
  WriteFile(big, "");
  // Gives the file a size one byte over the limit, 16777217 against 16777216, without writing that
  // much data.
  ASSERT_EQ(truncate(big.c_str(), qvutils::kMaxWholeFileSize + 1), 0);
  // The first word tells which step failed: a missing file fails at open, while a directory can be
  // opened and fails at the read.
  const std::pair<std::string, std::string> cases[] = {
      {missing, "open " + missing + ": No such file or directory"},
      {directory, "read " + directory + ": Is a directory"},
      {fifo, "read " + fifo + ": not a regular file"},
      {zero, "read " + zero + ": not a regular file"},
      {big, "read " + big + ": larger than 16777216 bytes"},
  };
  for (const auto& [path, text] : cases) {
    // Each case needs a fresh log, or its four payloads would follow those of the case before. The
    // old file is removed before logging starts again; removed afterwards, it would take the new
    // log away from Logged().
    qvutils::logger::ResetForTesting();
    std::filesystem::remove(m_agentDir / "logs/qvagentusb0.log");
    State().log = qvutils::logger::StartLoggingToFile("qvagentusb", m_agentDir.Path(), false, "");
    State().rulesFilePath = path;

    qvutils::errors::Result<std::optional<RuleSet>> result = getOptionnalMatcher();
    EXPECT_FALSE(result.has_value()) << path;
    // The returned message is the bare reason with code -1; the prefix "File read error " belongs
    // to the log line alone.
    EXPECT_EQ(result.error(), (qvutils::errors::Error{text, -1})) << path;
    EXPECT_THAT(Logged(), ElementsAre("Entered getOptionnalMatcher()", path, "File read error " + text,
                                      "Exited getOptionnalMatcher()"));
  }
}

TEST_F(PolicyFileTest, UndecodableFilesFailWithTheRuleSyntaxText) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "unexpected end of input"},
      {R"([{"action":"add"}])", "cannot read JSON array into the rule set"},
      {R"({"Rules":[{"action":"add"})", "parse error"},
  };
  const std::string path = m_files / "usb.json";
  State().rulesFilePath = path;
  for (const auto& [content, reason] : cases) {
    WriteFile(path, content);
    qvutils::errors::Result<std::optional<RuleSet>> result = getOptionnalMatcher();
    ASSERT_FALSE(result.has_value()) << content;
    EXPECT_EQ(result.error().Code, -1);
    // The loader contributes this prefix with the path, and the decoder contributes the reason
    // checked next.
    EXPECT_THAT(result.error().Message, StartsWith("Wrong rule syntax in \"" + path + "\", err: "));
    EXPECT_THAT(result.error().Message, HasSubstr(reason));
  }
  // Nothing but the path between entry and exit: the caller logs the failure.
  std::vector<std::string> logged = Logged();
  // The log is not restarted between these cases, so three cases with three payloads each (entry,
  // path, exit) add up to 9. A failure logged by the loader itself would raise the count.
  ASSERT_EQ(logged.size(), 9u);
  EXPECT_THAT(std::vector<std::string>(logged.end() - 3, logged.end()),
              ElementsAre("Entered getOptionnalMatcher()", path, "Exited getOptionnalMatcher()"));
}

// The absence of a path line between entry and exit shows that the loader returned before trying
// to read a file.
TEST_F(PolicyFileTest, ExclusionLoaderWithoutAPathOnlyEntersAndExits) {
  EXPECT_TRUE(getExcludeDetails().Ok());
  EXPECT_THAT(Logged(), ElementsAre("Entered getExcludeDetails()", "Exited getExcludeDetails()"));
}

TEST_F(PolicyFileTest, ExclusionLoaderReadsTheRecord) {
  const std::string path = m_files / "exclude.json";
  // The lower-case member name must still be found and "other" ignored. The keys are written b
  // before a, whereas the log line shows them as a, then b.
  WriteFile(path, R"({"exclude":{"b":"2","a":"1"},"other":true})");
  exclude record;
  EXPECT_TRUE(getExcludeDetails(path, record).Ok());
  EXPECT_EQ(record.Exclude, (hostutil::Id{{"a", "1"}, {"b", "2"}}));
  EXPECT_THAT(Logged(), ElementsAre("Entered getExcludeDetails()", path, "Exclude details : {Exclude:map[a:1 b:2]} end",
                                    "Exited getExcludeDetails()"));
}

TEST_F(PolicyFileTest, ExclusionLoaderFailures) {
  const std::string missing = m_files / "missing.json";
  const std::string bad = m_files / "bad.json";
  exclude record;
  qvutils::errors::Error failure = getExcludeDetails(missing, record);
  // Missing files give the same message form and code as the rules loader does.
  EXPECT_EQ(failure, (qvutils::errors::Error{"open " + missing + ": No such file or directory", -1}));

  const std::pair<const char*, const char*> cases[] = {
      {R"([])", "cannot read JSON array into the exclusion record"},
      {R"({"Exclude":["a"]})", "cannot read JSON array of member \"Exclude\""},
      {R"({"Exclude":{"a":1}})", "cannot read JSON number of \"Exclude\" key \"a\""},
      {"", "unexpected end of input"},
  };
  for (const auto& [content, reason] : cases) {
    WriteFile(bad, content);
    failure = getExcludeDetails(bad, record);
    ASSERT_FALSE(failure.Ok()) << content;
    EXPECT_EQ(failure.Code, -1);
    EXPECT_THAT(failure.Message, StartsWith("Wrong rule syntax in \"" + bad + "\", err: "));
    EXPECT_THAT(failure.Message, HasSubstr(reason));
  }
  std::vector<std::string> logged = Logged();
  // Guards the begin() + 4 below, which would run past the end of a shorter list. The log also
  // holds the payloads of the later cases, so only the first call's four are compared.
  ASSERT_GE(logged.size(), 4u);
  EXPECT_THAT(
      std::vector<std::string>(logged.begin(), logged.begin() + 4),
      ElementsAre("Entered getExcludeDetails()", missing,
                  "File read error open " + missing + ": No such file or directory", "Exited getExcludeDetails()"));
}

// ---- The shipped policy ----------------------------------------------------------------------

const std::string kShippedPolicy = QV_PACKAGING_DIR "/usb.json";

// Properties as udev publishes them for each device (the ones that matter plus the usual rest).
const Properties kSanDiskBlock = {
    {"DEVPATH", "/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/host6/target6:0:0/6:0:0:0/block/sdb"},
    {"SUBSYSTEM", "block"},
    {"DEVNAME", "/dev/sdb"},
    {"DEVTYPE", "disk"},
    {"DISKSEQ", "12"},
    {"MAJOR", "8"},
    {"MINOR", "16"},
    {"ID_VENDOR", "SanDisk"},
    {"ID_VENDOR_ENC", "SanDisk\\x20"},
    {"ID_VENDOR_ID", "0781"},
    {"ID_MODEL", "Cruzer_Blade"},
    {"ID_MODEL_ID", "5567"},
    {"ID_REVISION", "1.00"},
    {"ID_SERIAL", "SanDisk_Cruzer_Blade_4C530001240528113442-0:0"},
    {"ID_SERIAL_SHORT", "4C530001240528113442"},
    {"ID_TYPE", "disk"},
    {"ID_INSTANCE", "0:0"},
    {"ID_BUS", "usb"},
    {"ID_USB_INTERFACES", ":080650:"},
    {"ID_USB_INTERFACE_NUM", "00"},
    {"ID_USB_DRIVER", "usb-storage"},
    {"ID_PATH", "pci-0000:00:14.0-usb-0:2:1.0-scsi-0:0:0:0"},
    {"ID_PART_TABLE_TYPE", "dos"},
    {"SEQNUM", "4512"},
    {"USEC_INITIALIZED", "912345678"}};
// Shares ID_TYPE, ID_BUS, vendor and model with the whole disk, so a rule testing just those would
// take the partition as well. DEVTYPE tells the two apart.
const Properties kSanDiskPartition = {
    {"DEVPATH", "/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/host6/target6:0:0/6:0:0:0/block/sdb/sdb1"},
    {"SUBSYSTEM", "block"},
    {"DEVNAME", "/dev/sdb1"},
    {"DEVTYPE", "partition"},
    {"PARTN", "1"},
    {"ID_VENDOR_ID", "0781"},
    {"ID_MODEL_ID", "5567"},
    {"ID_TYPE", "disk"},
    {"ID_BUS", "usb"},
    {"ID_FS_TYPE", "vfat"},
    {"ID_FS_USAGE", "filesystem"}};
// The same stick seen as a USB device: it has no ID_TYPE and looks like the phones in SUBSYSTEM
// and DEVTYPE, but carries no ID_MTP_DEVICE. PRODUCT drops leading zeros, 781 against 0781 in
// ID_VENDOR_ID, so the two cannot be compared as text.
const Properties kSanDiskUsbDevice = {{"DEVPATH", "/devices/pci0000:00/0000:00:14.0/usb1/1-2"},
                                      {"SUBSYSTEM", "usb"},
                                      {"DEVNAME", "/dev/bus/usb/001/005"},
                                      {"DEVTYPE", "usb_device"},
                                      {"DRIVER", "usb"},
                                      {"PRODUCT", "781/5567/100"},
                                      {"TYPE", "0/0/0"},
                                      {"BUSNUM", "001"},
                                      {"DEVNUM", "005"},
                                      {"ID_VENDOR", "SanDisk"},
                                      {"ID_VENDOR_ID", "0781"},
                                      {"ID_MODEL", "Cruzer_Blade"},
                                      {"ID_MODEL_ID", "5567"},
                                      {"ID_SERIAL", "SanDisk_Cruzer_Blade_4C530001240528113442"},
                                      {"ID_USB_INTERFACES", ":080650:"},
                                      {"ID_BUS", "usb"}};
// Has no ID_TYPE; ID_MTP_DEVICE is the property by which the test below recognises it.
const Properties kMtpPhone = {{"DEVPATH", "/devices/pci0000:00/0000:00:14.0/usb1/1-3"},
                              {"SUBSYSTEM", "usb"},
                              {"DEVNAME", "/dev/bus/usb/001/007"},
                              {"DEVTYPE", "usb_device"},
                              {"DRIVER", "usb"},
                              {"PRODUCT", "4e8/6860/400"},
                              {"TYPE", "0/0/0"},
                              {"BUSNUM", "001"},
                              {"DEVNUM", "007"},
                              {"MAJOR", "189"},
                              {"MINOR", "6"},
                              {"ID_VENDOR", "SAMSUNG"},
                              {"ID_VENDOR_ID", "04e8"},
                              {"ID_MODEL", "SAMSUNG_Android"},
                              {"ID_MODEL_ID", "6860"},
                              {"ID_SERIAL", "SAMSUNG_SAMSUNG_Android_R58M12ABCDE"},
                              {"ID_SERIAL_SHORT", "R58M12ABCDE"},
                              {"ID_BUS", "usb"},
                              {"ID_USB_INTERFACES", ":060101:ffff00:"},
                              {"ID_MTP_DEVICE", "1"},
                              {"ID_MEDIA_PLAYER", "1"}};
// Has neither ID_TYPE nor ID_MTP_DEVICE, which leaves ID_MODEL to recognise it by.
const Properties kIPhone = {{"DEVPATH", "/devices/pci0000:00/0000:00:14.0/usb1/1-4"},
                            {"SUBSYSTEM", "usb"},
                            {"DEVNAME", "/dev/bus/usb/001/009"},
                            {"DEVTYPE", "usb_device"},
                            {"DRIVER", "usb"},
                            {"PRODUCT", "5ac/12a8/1005"},
                            {"TYPE", "0/0/0"},
                            {"BUSNUM", "001"},
                            {"DEVNUM", "009"},
                            {"ID_VENDOR", "Apple_Inc."},
                            {"ID_VENDOR_ID", "05ac"},
                            {"ID_MODEL", "iPhone"},
                            {"ID_MODEL_ID", "12a8"},
                            {"ID_SERIAL", "Apple_Inc._iPhone_00008030001A2B3C4D5E6F70"},
                            {"ID_SERIAL_SHORT", "00008030001A2B3C4D5E6F70"},
                            {"ID_BUS", "usb"},
                            {"ID_USB_INTERFACES", ":060150:ff0201:ff0202:ff0203:"}};
// Agrees with the phones in SUBSYSTEM, DEVTYPE and ID_BUS, so a policy that took USB devices by
// these alone would take keyboards too.
const Properties kUsbKeyboard = {{"DEVPATH", "/devices/pci0000:00/0000:00:14.0/usb1/1-1"},
                                 {"SUBSYSTEM", "usb"},
                                 {"DEVNAME", "/dev/bus/usb/001/003"},
                                 {"DEVTYPE", "usb_device"},
                                 {"DRIVER", "usb"},
                                 {"PRODUCT", "46d/c31c/6400"},
                                 {"ID_VENDOR", "Logitech"},
                                 {"ID_VENDOR_ID", "046d"},
                                 {"ID_MODEL", "USB_Keyboard"},
                                 {"ID_MODEL_ID", "c31c"},
                                 {"ID_BUS", "usb"},
                                 {"ID_USB_INTERFACES", ":030101:030000:"}};
// Here ID_TYPE is present but is "hid", and there is no DEVTYPE, so a rule testing DEVTYPE fails
// on the missing property.
const Properties kUsbKeyboardInput = {
    {"DEVPATH", "/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/0003:046D:C31C.0001/input/input5"},
    {"SUBSYSTEM", "input"},
    {"ID_BUS", "usb"},
    {"ID_VENDOR_ID", "046d"},
    {"ID_MODEL_ID", "c31c"},
    {"ID_INPUT", "1"},
    {"ID_INPUT_KEYBOARD", "1"},
    {"ID_TYPE", "hid"}};
// Matches the USB stick in SUBSYSTEM, DEVTYPE and ID_TYPE. ID_BUS, "ata" instead of "usb", is what
// keeps an internal disk from being handled as a stick.
const Properties kSataDisk = {{"DEVPATH", "/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda"},
                              {"SUBSYSTEM", "block"},
                              {"DEVNAME", "/dev/sda"},
                              {"DEVTYPE", "disk"},
                              {"ID_ATA", "1"},
                              {"ID_TYPE", "disk"},
                              {"ID_BUS", "ata"},
                              {"ID_MODEL", "Samsung_SSD_870_EVO_500GB"},
                              {"ID_SERIAL", "Samsung_SSD_870_EVO_500GB_S62ANJ0R123456"}};
// A virtio disk and /dev/null as a genuine systemd-udevd 252 published them.
const Properties kVirtioDisk = {{"DEVPATH", "/devices/pci0000:00/0000:00:02.0/virtio1/block/vda"},
                                {"SUBSYSTEM", "block"},
                                {"SYNTH_UUID", "0"},
                                {"DEVNAME", "/dev/vda"},
                                {"DEVTYPE", "disk"},
                                {"DISKSEQ", "9"},
                                {"SEQNUM", "902"},
                                {"MAJOR", "254"},
                                {"MINOR", "0"}};
// Has neither DEVTYPE nor any ID_ property, so it stands for the many events in which the tested
// properties are simply absent.
const Properties kDevNull = {{"DEVPATH", "/devices/virtual/mem/null"},
                             {"SUBSYSTEM", "mem"},
                             {"SYNTH_UUID", "0"},
                             {"DEVNAME", "/dev/null"},
                             {"DEVMODE", "0666"},
                             {"SEQNUM", "912"},
                             {"MAJOR", "1"},
                             {"MINOR", "3"}};

// props points to one of the lists above and must not be null, since the loop dereferences it
// unchecked.
struct DeviceEvent {
  const char* label;
  const char* action;
  const Properties* props;
  bool handled;
};

// The same devices appear with several actions, so a refusal of "remove" or "change" can be put
// down to the action: the same properties pass with "add".
TEST(ShippedPolicy, TakesOnlyTheAddOfUsbDisksMtpDevicesAndIPhones) {
  RuleSet set;
  ASSERT_TRUE(DecodeRuleSet(ReadFile(kShippedPolicy), set).Ok()) << kShippedPolicy;
  qvutils::errors::Result<CompiledMatcher> compiled = Compile(set);
  ASSERT_TRUE(compiled.Ok()) << compiled.error().Message;
  // Refers into compiled, which therefore has to stay alive and unmoved while the events are
  // matched.
  const CompiledMatcher& matcher = *compiled;

  const DeviceEvent events[] = {
      {"USB disk add", "add", &kSanDiskBlock, true},
      {"MTP phone add", "add", &kMtpPhone, true},
      {"iPhone add", "add", &kIPhone, true},
      {"USB disk remove", "remove", &kSanDiskBlock, false},
      {"USB disk change", "change", &kSanDiskBlock, false},
      {"MTP phone unbind", "unbind", &kMtpPhone, false},
      {"MTP phone bind", "bind", &kMtpPhone, false},
      {"MTP phone remove", "remove", &kMtpPhone, false},
      {"iPhone unbind", "unbind", &kIPhone, false},
      {"iPhone change", "change", &kIPhone, false},
      {"iPhone remove", "remove", &kIPhone, false},
      // The disk's own event blocks the stick; its partitions and USB device need not.
      {"USB disk partition add", "add", &kSanDiskPartition, false},
      {"USB stick usb_device add", "add", &kSanDiskUsbDevice, false},
      {"USB keyboard add", "add", &kUsbKeyboard, false},
      {"USB keyboard input add", "add", &kUsbKeyboardInput, false},
      {"SATA disk add", "add", &kSataDisk, false},
      {"virtio disk add", "add", &kVirtioDisk, false},
      {"/dev/null change", "change", &kDevNull, false},
  };
  for (const DeviceEvent& e : events) {
    PropertiesView view = View(*e.props);
    EXPECT_EQ(matcher.Match(e.action, view), e.handled) << e.label;
    // Refused events need not meet the demands below; /dev/null, for one, has no vendor or model
    // ID.
    if (!e.handled) continue;
    // What the handler needs of every event the policy lets through.
    const std::string_view type = view.Get("ID_TYPE"), mtp = view.Get("ID_MTP_DEVICE"), model = view.Get("ID_MODEL");
    // Each accepted device must be recognisable in one of three ways: the stick by ID_TYPE, the
    // phone by a non-empty ID_MTP_DEVICE, the iPhone by its exact model name. A policy widened to
    // some other kind of device would need a fourth.
    EXPECT_TRUE(type == "disk" || !mtp.empty() || model == "iPhone") << e.label;
    EXPECT_FALSE(view.Get("ID_VENDOR_ID").empty()) << e.label;
    EXPECT_FALSE(view.Get("ID_MODEL_ID").empty()) << e.label;
  }
}

}  // namespace
}  // namespace qvusbagent
