/*
 * Tests JSON writing, reading and file replacement through the public templates, using small
 * records that cover quoted numbers, secrets, maps and lists. Writer tests compare exact bytes,
 * and reader tests decode over a filled record so that untouched members show up. File tests also
 * compare captured log lines, including their order. The last groups force failures while
 * creating, writing or renaming the file, or kill the writer, and check that the old or new
 * content is intact. Several of them fork child processes and so depend on POSIX.
 */
#include "qvutils/store/json.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <random>
#include <thread>
#include <unordered_map>

#include "qvutils/base/jsonparse.h"
#include "qvutils/testing/test_support.h"

namespace qvutils {
namespace {

using ::testing::Contains;
using testing::FileText;
using ::testing::HasSubstr;
using testing::ModeOf;
using ::testing::Not;
using testing::TempDir;
using testing::Umask;
using testing::WriteFile;

// The smallest record with a secret. Secret changes only the dump, where M_password becomes its
// length; the JSON carries the real text, which a later read needs.
struct Proxy {
  std::string M_host;
  std::string M_password;
};
QV_JSON_RECORD(Proxy, QV_JSON_FIELD(M_host, "host"), QV_JSON_FIELD(M_password, "password", json::Secret))

struct Sample {
  std::string M_name;
  // Declared Quoted, so it is a number here and a string of digits in the file: 5000 is written as
  // "5000", and a bare 5000 is refused on reading.
  int64_t M_rate = 0;
  bool M_enabled = false;
  int M_count = 0;
  Proxy M_proxy;
  // Unordered on purpose for these tests: a fixed order in the output has to come from the
  // encoder.
  std::unordered_map<std::string, std::string> M_labels;
  std::vector<std::string> M_tags;
  // OmitEmpty leaves this member out of the JSON when the text is empty; the other empty members
  // are still written.
  std::string M_note;
};
QV_JSON_RECORD(Sample, QV_JSON_FIELD(M_name, "name"), QV_JSON_FIELD(M_rate, "data_transfer_rate", json::Quoted),
               QV_JSON_FIELD(M_enabled, "enabled"), QV_JSON_FIELD(M_count, "count"), QV_JSON_FIELD(M_proxy, "proxy"),
               QV_JSON_FIELD(M_labels, "labels"), QV_JSON_FIELD(M_tags, "tags"),
               QV_JSON_FIELD(M_note, "note", json::OmitEmpty))

static_assert(json::HasSecrets<Sample>());
// The property has to be found through lists and nested records, because errorContentOf chooses at
// compile time between showing the JSON text and the dump.
static_assert(json::HasSecrets<std::vector<Proxy>>());
static_assert(!json::HasSecrets<std::map<std::string, std::string>>());

// The shared starting value. Several tests spell out its exact JSON or dump, so changing a value
// here means changing those as well. The labels are given out of order and in mixed case to
// exercise sorting.
Sample Filled() {
  Sample s;
  s.M_name = "n";
  s.M_rate = 5000;
  s.M_enabled = true;
  s.M_count = -7;
  s.M_proxy = {"h", "pw"};
  s.M_labels = {{"zeta", "1"}, {"alpha", "2"}, {"Mid", "3"}};
  s.M_tags = {"x", "y"};
  return s;
}

// Labels are sorted by byte value, which puts "Mid" before "alpha" because upper case letters come
// first in ASCII. The empty note is missing, and no line break follows the last brace.
TEST(JsonWriter, ExactBytes) {
  EXPECT_EQ(JsonMarshalIndent(Filled(), "", "\t"),
            "{\n"
            "\t\"name\": \"n\",\n"
            "\t\"data_transfer_rate\": \"5000\",\n"
            "\t\"enabled\": true,\n"
            "\t\"count\": -7,\n"
            "\t\"proxy\": {\n"
            "\t\t\"host\": \"h\",\n"
            "\t\t\"password\": \"pw\"\n"
            "\t},\n"
            "\t\"labels\": {\n"
            "\t\t\"Mid\": \"3\",\n"
            "\t\t\"alpha\": \"2\",\n"
            "\t\t\"zeta\": \"1\"\n"
            "\t},\n"
            "\t\"tags\": [\n"
            "\t\t\"x\",\n"
            "\t\t\"y\"\n"
            "\t]\n"
            "}");

  Sample empty;
  empty.M_note = "kept when set";
  // The prefix follows each line break but does not precede the first brace. Two levels down, a
  // line starts with ">" and four spaces. The empty map and list stay on one line, and the note
  // now appears.
  EXPECT_EQ(JsonMarshalIndent(empty, ">", "  "),
            "{\n>  \"name\": \"\",\n>  \"data_transfer_rate\": \"0\",\n>  \"enabled\": false,\n>  \"count\": 0,\n"
            ">  \"proxy\": {\n>    \"host\": \"\",\n>    \"password\": \"\"\n>  },\n>  \"labels\": {},\n"
            ">  \"tags\": [],\n>  \"note\": \"kept when set\"\n>}");
}

// Covers the branches of AppendQuoted. 0x7F passes through unescaped because only bytes below 0x20
// count as control characters, and a 0xC3 at the very end is a cut-off sequence that becomes one
// replacement.
TEST(JsonWriter, StringEscapes) {
  struct {
    std::string text, want;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"\"q\" \\", R"("\"q\" \\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {"é ü 日本", "\"é ü 日本\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad \xff byte \xc3", R"("bad \ufffd byte \ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not valid UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonMarshalIndent(c.text, "", "\t"), c.want) << c.text;
    // Keys are escaped the same way.
    std::map<std::string, int> keyed{{c.text, 1}};
    EXPECT_EQ(JsonMarshalIndent(keyed, "", "\t"), "{\n\t" + c.want + ": 1\n}") << c.text;
  }
}

TEST(JsonWriter, FreeFormValues) {
  // Chosen around the limits in appendFloat: 1e21 is the first magnitude in exponent form, 1e-7
  // lies below the lower limit, -0.0 keeps its sign and 100.0 loses its fraction. The largest
  // uint64 would lose digits if it went through a double.
  nlohmann::json value = {
      {"b", {1.5, 1e21, 1e-7, -0.0, 100.0, uint64_t{18446744073709551615u}}}, {"a", nullptr}, {"c", "x<"}};
  EXPECT_EQ(JsonMarshalIndent(value, "", "\t"),
            "{\n\t\"a\": null,\n\t\"b\": [\n\t\t1.5,\n\t\t1e+21,\n\t\t1e-7,\n\t\t-0,\n\t\t100,\n"
            "\t\t18446744073709551615\n\t],\n\t\"c\": \"x\\u003c\"\n}");

  testing::LogCapture log;
  // The value fails deep inside the encoder, yet the caller sees only an empty text; the reason is
  // in the log.
  EXPECT_EQ(JsonMarshalIndent(nlohmann::json{{"x", std::nan("")}}, "", "\t"), "");
  EXPECT_THAT(log.Lines(), Contains("In JsonEncoder.JsonMarshalIndent() => Recovered from Panic : "
                                    "json: unsupported value: NaN"));
}

TEST(JsonReader, MemberNamesInAnyLetterCase) {
  Sample s;
  // These two values are not in the text parsed below, so they show that decoding changes only
  // what it finds, inside the nested record too.
  s.M_count = 9;
  s.M_proxy.M_password = "kept";
  json::Document doc;
  ASSERT_TRUE(json::Parse(R"({"NAME": "x", "Data_Transfer_Rate": "5000", "ENABLED": true, "unknown": [1],
                            "Proxy": {"HOST": "h2"}, "Labels": {"K": "v"}, "TAGS": ["a"]})",
                          doc)
                  .Ok());
  EXPECT_TRUE(json::Decode(doc, s).Ok());
  EXPECT_EQ(s.M_name, "x");
  EXPECT_EQ(s.M_rate, 5000);
  EXPECT_TRUE(s.M_enabled);
  EXPECT_EQ(s.M_count, 9) << "a member the file lacks keeps its value";
  EXPECT_EQ(s.M_proxy.M_host, "h2");
  // The nested record is filled in place rather than replaced: HOST is updated while the password
  // from before stays.
  EXPECT_EQ(s.M_proxy.M_password, "kept");
  EXPECT_EQ(s.M_labels, (std::unordered_map<std::string, std::string>{{"K", "v"}}));
  EXPECT_EQ(s.M_tags, std::vector<std::string>{"a"});
}

// Each case decodes over a fresh Filled() and compares the whole record, so a wrongly changed
// member fails the test even when the message is right.
TEST(JsonReader, ValuesAndFailures) {
  struct {
    const char* name;
    std::string json;
    std::string failure;  // empty: success
    Sample want;          // starting from Filled()
  } cases[] = {
      {"quoted digits", R"({"data_transfer_rate": "-12"})", "",
       [] {
         Sample s = Filled();
         s.M_rate = -12;
         return s;
       }()},
      {"a bare number for quoted digits", R"({"data_transfer_rate": 7000, "name": "still read"})",
       "json: cannot unmarshal number 7000 into field Sample.data_transfer_rate of type int64 "
       "(decimal digits expected)",
       [] {
         // The rate stays at 5000: a refused member keeps its old value, and the name after it is
         // still read.
         Sample s = Filled();
         s.M_name = "still read";
         return s;
       }()},
      {"not digits", R"({"data_transfer_rate": "12a", "name": "still read"})",
       "json: cannot unmarshal string \"12a\" into field Sample.data_transfer_rate of type int64 "
       "(decimal digits expected)",
       [] {
         // Also shows that the 12 at the start of "12a" does not reach the field, although the
         // digits before the letter can be parsed.
         Sample s = Filled();
         s.M_name = "still read";
         return s;
       }()},
      {"empty quoted digits", R"({"data_transfer_rate": ""})",
       "json: cannot unmarshal string \"\" into field Sample.data_transfer_rate of type int64 (decimal digits "
       "expected)",
       Filled()},
      {"wrong type, the rest still read", R"({"name": 5, "count": 3})",
       "json: cannot unmarshal number 5 into field Sample.name of type string",
       [] {
         // The failure comes first in the document, yet count is read after it and name keeps "n".
         Sample s = Filled();
         s.M_count = 3;
         return s;
       }()},
      {"too large for the field", R"({"count": 99999999999})",
       "json: cannot unmarshal number 99999999999 into field Sample.count of type int32", Filled()},
      {"a fraction for an integer", R"({"count": 1.5})",
       "json: cannot unmarshal number 1.5 into field Sample.count of type int32", Filled()},
      {"null keeps texts and numbers, empties lists and maps", R"({"name": null, "count": null, "tags": null,
       "labels": null})",
       "",
       [] {
         // Null has two meanings here: it empties lists and maps but leaves texts and numbers as
         // they were.
         Sample s = Filled();
         s.M_tags.clear();
         s.M_labels.clear();
         return s;
       }()},
      {"members read in document order", R"({"name": "first", "NAME": "second"})", "",
       [] {
         // Both spellings match the same field, so they are applied in turn and the last one
         // stands.
         Sample s = Filled();
         s.M_name = "second";
         return s;
       }()},
      {"map members merge", R"({"labels": {"new": "n", "alpha": "A"}})", "",
       [] {
         // The map is merged: "alpha" is overwritten, "new" is added, and "zeta" and "Mid" remain,
         // which makes four entries.
         Sample s = Filled();
         s.M_labels["new"] = "n";
         s.M_labels["alpha"] = "A";
         return s;
       }()},
      {"not an object", "[1]", "json: cannot unmarshal array into value of type Sample", Filled()},
  };
  for (const auto& c : cases) {
    Sample s = Filled();
    json::Document doc;
    ASSERT_TRUE(json::Parse(c.json, doc).Ok()) << c.name;
    const errors::Error decoded = json::Decode(doc, s);
    EXPECT_EQ(decoded.Ok() ? std::string() : decoded.Message, c.failure) << c.name;
    EXPECT_EQ(s, c.want) << c.name << ": " << Text(s);
  }
}

// The second record is almost empty, so the omitted note and the empty containers go through the
// round trip as well.
TEST(JsonReader, RoundTripOfListsOfRecords) {
  std::vector<Sample> list = {Filled(), Sample{}};
  list[1].M_name = "second";
  json::Document doc;
  ASSERT_TRUE(json::Parse(JsonMarshalIndent(list, "", "\t"), doc).Ok());
  std::vector<Sample> back;
  EXPECT_TRUE(json::Decode(doc, back).Ok());
  EXPECT_EQ(back, list);
  // Confirms that comparing records looks at the nested secret too; otherwise the equality check
  // above could pass with a lost password.
  back[1].M_proxy.M_password = "changed";
  EXPECT_NE(back, list);
}

// A secret shows as its length in bytes: "pw" gives 2, an empty one 0 and "secret" 6. Map keys are
// sorted here as in the JSON, so the dump of an unordered map is stable.
TEST(JsonDump, FieldNamesAndSecretLengths) {
  EXPECT_EQ(Text(Filled()),
            "{M_name:n M_rate:5000 M_enabled:true M_count:-7 M_proxy:{M_host:h M_password:2} "
            "M_labels:map[Mid:3 alpha:2 zeta:1] M_tags:[x y] M_note:}");
  EXPECT_EQ(Text(std::vector<Proxy>{{"a", ""}, {"b", "secret"}}), "[{M_host:a M_password:0} {M_host:b M_password:6}]");
}

// Covers the ways a read can end: success, a file that cannot be opened, text that cannot be
// parsed, and a member of the wrong type. The entry "Earlier" shows in each case what happens to
// the target's previous contents.
TEST(ReadJsonFileNoPrint, FilesAndTheirFailures) {
  TempDir dir;
  WriteFile(dir / "good.json", R"({"DIRECTORY_PATH": "/opt/agent", "Other": "x"})");
  WriteFile(dir / "broken.json", R"({"DIRECTORY_PATH": )");
  // The number cannot go into a map of texts. The read returns -1, but the path is still stored
  // and "Port" is left as an empty entry.
  WriteFile(dir / "number.json", R"({"DIRECTORY_PATH": "/new", "Port": 8080})");
  using Settings = std::unordered_map<std::string, std::string>;
  struct {
    std::string file;
    int code;
    std::string loggedAfterEntry;  // prefix of the second line, if any
    Settings want;
  } cases[] = {
      {"good.json", 0, "", {{"DIRECTORY_PATH", "/opt/agent"}, {"Other", "x"}, {"Earlier", "kept"}}},
      {"missing.json", -1, "Unable to Open File : " + (dir / "missing.json") + " open ", {{"Earlier", "kept"}}},
      {"broken.json",
       -1,
       "Unable to UnMarshal Json File : " + (dir / "broken.json") + " [json.exception.parse_error",
       {{"Earlier", "kept"}}},
      {"number.json",
       -1,
       "Unable to UnMarshal Json File : " + (dir / "number.json") + " json: cannot unmarshal",
       {{"DIRECTORY_PATH", "/new"}, {"Port", ""}, {"Earlier", "kept"}}},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    // With broken.json this stays as it is, because decoding does not start after a failed parse.
    Settings settings{{"Earlier", "kept"}};
    errors::Error e = ReadJsonFileNoPrint(dir / c.file, settings);
    EXPECT_EQ(e.Code, c.code) << c.file;
    EXPECT_EQ(settings, c.want) << c.file;
    auto lines = log.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "Entered JsonParser.ReadJsonFileNoPrint( " + (dir / c.file) + " )");
    if (c.loggedAfterEntry.empty()) {
      // A successful read logs the entry line and nothing else.
      EXPECT_EQ(lines.size(), 1u) << c.file;
    } else {
      ASSERT_EQ(lines.size(), 2u) << c.file;
      EXPECT_THAT(lines[1], ::testing::StartsWith(c.loggedAfterEntry));
      // The logged line has to contain the same text that the caller gets in the error.
      EXPECT_THAT(lines[1], HasSubstr(e.Message));
    }
  }
}

// An array nested depth deep under member "x" of an object.
std::string Nested(size_t depth) {
  // The object around the arrays adds one level, so the text is depth + 1 levels deep. The member
  // after the arrays shows whether reading got past them.
  return "{\"x\": " + std::string(depth, '[') + std::string(depth, ']') + ", \"DIRECTORY_PATH\": \"/opt\"}";
}

// M_x is free-form, so reading and writing it go through the recursive ToFreeValue and
// AppendFreeValue.
struct Free {
  nlohmann::json M_x;
  std::string M_dir;
};
QV_JSON_RECORD(Free, QV_JSON_FIELD(M_x, "x"), QV_JSON_FIELD(M_dir, "DIRECTORY_PATH"))

// A file nested far beyond any of the agent's files is refused with a clear failure, whatever
// it is read into; one at the limit is still read, and written back the same.
TEST(ReadJsonFileNoPrint, NestingIsBounded) {
  TempDir dir;
  // The first file is far too deep. The other two sit on either side of the limit: kMaxJsonDepth -
  // 1 arrays plus the object reach it exactly, and one more array goes over.
  WriteFile(dir / "deep.json", Nested(80000));
  WriteFile(dir / "limit.json", Nested(kMaxJsonDepth - 1));
  WriteFile(dir / "over.json", Nested(kMaxJsonDepth));
  for (const char* name : {"deep.json", "over.json"}) {
    SCOPED_TRACE(name);
    testing::LogCapture log;
    std::unordered_map<std::string, std::string> settings{{"Earlier", "kept"}};
    Free free;
    nlohmann::json any;
    // The same text is read into a map, a record and a bare JSON value, since the refusal must not
    // depend on the target.
    for (errors::Error e : {ReadJsonFileNoPrint(dir / name, settings), ReadJsonFileNoPrint(dir / name, free),
                            ReadJsonFileNoPrint(dir / name, any)}) {
      EXPECT_EQ(e.Code, -1);
      EXPECT_THAT(e.Message, ::testing::StartsWith("json: nesting deeper than 512 levels"));
    }
    EXPECT_EQ(settings.size(), 1u);
    EXPECT_TRUE(free.M_x.is_null());
    EXPECT_THAT(log.Lines(), Contains(HasSubstr("Unable to UnMarshal Json File : " + (dir / name) +
                                                " json: nesting deeper than 512 levels")));
  }
  Free free;
  ASSERT_EQ(ReadJsonFileNoPrint(dir / "limit.json", free), errors::NoError);
  EXPECT_EQ(free.M_dir, "/opt");
  // The written text is parsed again under the same limit, so a value that could just be read can
  // also be read back after writing.
  auto back = ParseJsonBounded(JsonMarshalIndent(free, "", "\t"));
  ASSERT_TRUE(back.has_value()) << back.error().Message;
  EXPECT_EQ((*back)["x"], free.M_x);
  const nlohmann::json* inner = &free.M_x;
  // Each array adds one on the way in, and the walk stops at the innermost, empty one. The object
  // and kMaxJsonDepth - 1 arrays add up to kMaxJsonDepth.
  int depth = 1;  // the object holding x
  while (inner->is_array()) {
    ++depth;
    if (inner->empty()) break;
    inner = &(*inner)[0];
  }
  EXPECT_EQ(depth, kMaxJsonDepth);
}

// The nesting check sees only real brackets: those inside strings, escaped quotes included,
// do not count.
TEST(ParseJsonBounded, CountsOnlyBracketsOutsideStrings) {
  // The string holds 2000 brackets, an escaped quote and 2000 braces. If the check took that quote
  // for the end of the string, the braces after it would count as nesting. The parsed length is
  // 4001 because the escape becomes one character.
  const std::string inString = "[\"" + std::string(2000, '[') + "\\\"" + std::string(2000, '{') + "\"]";
  auto doc = ParseJsonBounded(inString);
  ASSERT_TRUE(doc.has_value()) << doc.error().Message;
  EXPECT_EQ((*doc)[0].get<std::string>().size(), 4001u);

  // Neither kind exceeds the limit alone; 600 open levels do so only when brackets and braces are
  // counted together.
  const std::string mixed = std::string(300, '[') + std::string(300, '{');
  const auto deep = ParseJsonBounded(mixed);
  EXPECT_FALSE(deep.has_value());
  EXPECT_THAT(deep.error().Message, ::testing::StartsWith("json: nesting deeper than 512 levels"));
  // Closing brackets that do not match anything hide no opens.
  EXPECT_FALSE(JsonNestingFailure(std::string(1000, ']') + std::string(513, '[')).Ok());
  // Exactly 512 open brackets pass although none is closed: the check looks at depth only, and
  // syntax is left to the parser.
  EXPECT_TRUE(JsonNestingFailure(std::string(512, '[')).Ok());
  // Shallow but cut off, so it passes the nesting check and fails in the parser, with the parser's
  // own text.
  const auto cut = ParseJsonBounded("{\"a\": ");
  EXPECT_FALSE(cut.has_value());
  EXPECT_THAT(cut.error().Message, HasSubstr("[json.exception.parse_error"));
}

// The leftover temporary file is longer than the new content. If it were reused without being
// emptied, some of its z characters would remain after the JSON.
TEST(UpdateJsonFile, ReplacesTheFile) {
  TempDir dir;
  const std::string path = dir / "LastModified.json";
  WriteFile(path, "old", 0644);
  // A longer leftover of an interrupted writer.
  WriteFile(path + "_temp", std::string(500, 'z'), 0666);
  Umask mask(022);
  testing::LogCapture log;
  UpdateJsonFileNoPrint(path, std::map<std::string, std::string>{{"b/x", "2"}, {"a", "<1>"}});
  EXPECT_EQ(FileText(path), "{\n\t\"a\": \"\\u003c1\\u003e\",\n\t\"b/x\": \"2\"\n}");
  // The bits are those asked for, neither the old file's 0644 nor the leftover's 0666.
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + "_temp"));
  // Compares the complete log, so an added, missing or reordered line fails here.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "Entered JsonEncoder.UpdateJsonFileNoPrint( " + path + " )",
                             "Entered JsonEncoder.JsonMarshalIndent()",
                             "Exiting JsonEncoder.JsonMarshalIndent() & Returning Byte Buffer",
                             "Exiting JsonEncoder.UpdateJsonFileNoPrint()",
                         }));

  // A leftover that links to another file is not written through.
  WriteFile(dir / "elsewhere", "untouched");
  std::filesystem::create_symlink(dir / "elsewhere", path + "_temp");
  // If the link at the temporary path were followed, the new content would land in "elsewhere",
  // which is checked below.
  UpdateJsonFileWithPermissionNoPrint(path, std::vector<int>{1, 2}, 0640);
  EXPECT_EQ(FileText(path), "[\n\t1,\n\t2\n]");
  // The umask applies to this operation, but 022 removes only write bits for group and others, and
  // 0640 has neither.
  EXPECT_EQ(ModeOf(path), 0640u);
  EXPECT_EQ(FileText(dir / "elsewhere"), "untouched");
}

// Makes creation and renaming fail, each with both operations, to show the two ways of reporting:
// a plain log line, or a recovered fault under the operation's label.
TEST(UpdateJsonFile, FailuresLeaveTheOldFile) {
  TempDir dir;
  // The path is a directory that holds something, so the rename over it fails.
  const std::string busy = dir / "busy.json";
  WriteFile(busy + "/inside", "old");
  const std::string noDir = dir / "missing/x.json";
  struct {
    const char* name;
    std::string path;
    bool withPermission;
    // The lines that follow the first three, which are the operation's entry line and the two
    // lines of JsonMarshalIndent.
    std::vector<std::string> afterMarshal;
  } cases[] = {
      {"rename fails",
       busy,
       false,
       {"Error content : rename " + busy + "_temp " + busy + ": Is a directory",
        "Removing Directory (common) : " + busy + "_temp", "rename " + busy + "_temp " + busy + ": Is a directory"}},
      {"rename fails, as a fault",
       busy,
       true,
       {"Error content : rename " + busy + "_temp " + busy + ": Is a directory",
        "Removing Directory (common) : " + busy + "_temp",
        "In JsonEncoder.UpdateJsonFileWithPermissionNoPrint() => Recovered from Panic : rename " + busy + "_temp " +
            busy + ": Is a directory"}},
      {"cannot create the temporary file",
       noDir,
       false,
       {"Unable to Open New File to write. Retaining old File. open " + noDir + "_temp: No such file or directory"}},
      {"cannot create the temporary file, as a fault",
       noDir,
       true,
       {"Unable to Open New File to write. Retaining old File.",
        "In JsonEncoder.UpdateJsonFileWithPermissionNoPrint() => Recovered from Panic : open " + noDir +
            "_temp: No such file or directory"}},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    if (c.withPermission) {
      UpdateJsonFileWithPermissionNoPrint(c.path, std::string("new"), 0600);
    } else {
      UpdateJsonFileNoPrint(c.path, std::string("new"));
    }
    auto lines = log.Lines();
    ASSERT_GE(lines.size(), 3u) << c.name;
    // Skips those three lines; the size check above must come first, or the iterator could pass
    // the end.
    std::vector<std::string> after(lines.begin() + 3, lines.end());
    EXPECT_EQ(after, c.afterMarshal) << c.name;
    EXPECT_EQ(FileText(busy + "/inside"), "old") << c.name;
    // After a failed rename this proves the clean-up.
    EXPECT_FALSE(std::filesystem::exists(busy + "_temp")) << c.name;
  }
}

// A write that fails part-way (the file-size limit of a child process) keeps the old file, and
// the log shows a record holding secrets only in its dump, where they are lengths.
TEST(UpdateJsonFile, WriteFailureShowsSecretsAsLengths) {
  TempDir dir;
  const std::string path = dir / "ServerInfo.json";
  WriteFile(path, "old");
  // At 5000 bytes the secret alone is more than the 4096 that the child may write, so the write
  // fails part-way.
  const std::string secret(5000, 's');
  testing::LogCapture log;
  // The limit is set in a child because a lowered hard limit cannot be raised again without
  // privileges and would affect the tests that follow.
  pid_t child = fork();
  if (child == 0) {
    // By default this signal ends the process. Ignored, it lets write fail with EFBIG, which is
    // the failure being tested.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    UpdateJsonFileNoPrint(path, Proxy{"h", secret});
    UpdateJsonFileWithPermissionNoPrint(path, Proxy{"h", secret}, 0600);
    // Leaves without running destructors, so the child does not tear down the objects it shares
    // with the parent, such as dir and log.
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // Checked first: if the child had crashed, the old file would still be there and the checks
  // below would mean little.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(FileText(path), "old");
  EXPECT_FALSE(std::filesystem::exists(path + "_temp"));
  auto lines = log.Lines();
  const std::string failure = "write " + path + "_temp: File too large";
  EXPECT_THAT(lines, Contains("Error writing new file content. Retaining old File.").Times(2));
  EXPECT_THAT(lines, Contains("Error content : {M_host:h M_password:5000}").Times(2));
  // The plain line comes from the first operation, and the fault line below from the second.
  EXPECT_THAT(lines, Contains(failure));
  EXPECT_THAT(lines,
              Contains("In JsonEncoder.UpdateJsonFileWithPermissionNoPrint() => Recovered from Panic : " + failure));
  // A short run is enough: no piece of the secret may appear anywhere in the log, not just the
  // whole of it.
  EXPECT_THAT(log.Text(), Not(HasSubstr("sssss")));
}

// Two faults are expected, one from the encoder and one from the update that found nothing to
// write. The second is logged as a fault even though this operation reports its other failures as
// plain lines.
TEST(UpdateJsonFile, ValueThatCannotBeEncodedLeavesTheFile) {
  TempDir dir;
  const std::string path = dir / "x.json";
  WriteFile(path, "old");
  testing::LogCapture log;
  UpdateJsonFileNoPrint(path, nlohmann::json{{"x", std::nan("")}});
  EXPECT_EQ(FileText(path), "old");
  EXPECT_FALSE(std::filesystem::exists(path + "_temp"));
  EXPECT_THAT(log.Lines(), Contains(HasSubstr("In JsonEncoder.JsonMarshalIndent() => Recovered from Panic")));
  EXPECT_THAT(log.Lines(), Contains(HasSubstr("In JsonEncoder.UpdateJsonFileNoPrint() => Recovered from Panic")));
}

// A writer killed at any moment leaves the complete old or the complete new file: children
// rewrite the file in a loop, alternating a small and a large content and the two operations,
// and are killed after a random delay, many times over.
TEST(UpdateJsonFile, KilledWriterLeavesOldOrNewContent) {
  TempDir dir;
  const std::string path = dir / "ServerInfo.json";
  Sample small = Filled();
  Sample large = Filled();
  // The large content takes longer to write, which gives a kill more time to land in the middle,
  // and its size makes it easy to tell from the small one.
  large.M_name = std::string(64 * 1024, 'L');
  for (int i = 0; i < 500; ++i) large.M_tags.push_back("tag" + std::to_string(i));
  const std::string smallText = JsonMarshalIndent(small, "", "\t");
  const std::string largeText = JsonMarshalIndent(large, "", "\t");
  UpdateJsonFileNoPrint(path, small);
  // Tracks what the file holds. Each child gets a copy at fork and uses it to choose its first
  // content, so it has to be right before startWriter is called.
  bool holdsSmall = true;

  // Starts a child that first rewrites the file with the other content, then (when looping)
  // alternates; returns once the child is about to begin, or with afterFirst once its first
  // rewrite is done.
  auto startWriter = [&](int round, bool loop, bool afterFirst) {
    int ready[2];
    if (pipe(ready) != 0) return pid_t{-1};
    pid_t child = fork();
    if (child == 0) {
      close(ready[0]);
      // Tells the parent that the child is running, so the time it takes to start does not use up
      // the delay before the kill.
      ssize_t ignored = write(ready[1], "r", 1);
      for (unsigned n = 0; loop || n == 0; ++n) {
        // Even steps write the content that the file did not hold at fork, and odd steps write the
        // other. With holdsSmall true, step 0 writes large and step 1 small, so the first rewrite
        // always changes the file.
        const Sample& next = (n % 2 == 0) == holdsSmall ? large : small;
        // Both operations, a different one first in every other round.
        if ((n + round) % 4 < 2) {
          // In round 0, steps 0 and 1 come here and steps 2 and 3 go to the other operation; in
          // round 2 it is the other way round.
          UpdateJsonFileNoPrint(path, next);
        } else {
          UpdateJsonFileWithPermissionNoPrint(path, next, 0600);
        }
        if (n == 0 && afterFirst) ignored = write(ready[1], "d", 1);
      }
      (void)ignored;
      _exit(0);
    }
    // The parent gives up its write end before reading. Otherwise a child that died early would
    // leave the read waiting for ever instead of ending it.
    close(ready[1]);
    char c;
    // With afterFirst a second byte is awaited, sent when the first rewrite is done. Any failure
    // becomes -1, which the callers check with ASSERT_GT.
    if (child < 0 || read(ready[0], &c, 1) != 1 || (afterFirst && read(ready[0], &c, 1) != 1)) child = -1;
    close(ready[0]);
    return child;
  };

  // The kills are spread over the time a child takes for its first rewrite here, which varies
  // a lot (the flush to disk, sanitizer and emulated builds): measured on a few children left
  // to finish.
  std::vector<int64_t> spans;
  for (int round = 0; round < 3; ++round) {
    auto started = std::chrono::steady_clock::now();
    pid_t child = startWriter(round, false, false);
    ASSERT_GT(child, 0);
    waitpid(child, nullptr, 0);
    spans.push_back(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count());
    // Each of these children rewrites the file once with the other content, so the tracked state
    // flips.
    holdsSmall = !holdsSmall;
  }
  // After sorting, spans[1] is the median of the three, so one unusually slow or fast run does not
  // set the range of delays.
  std::sort(spans.begin(), spans.end());
  // Makes sure that the tracked state matches the file before the killing starts.
  ASSERT_EQ(FileText(path), holdsSmall ? smallText : largeText);

  // Printed with a failure, so that the sequence of delays can be repeated.
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int64_t> delay(0, spans[1]);
  int sawSmall = 0, sawLarge = 0;
  constexpr int kKills = 220;
  for (int kill = 0; kill < kKills; ++kill) {
    // Every other kill comes after the child's first rewrite, during a later one: however long a
    // rewrite takes on a loaded machine, kills land both before and after rewrites end.
    pid_t child = startWriter(kill, true, kill % 2 == 1);
    ASSERT_GT(child, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    ::kill(child, SIGKILL);
    // Waits until the killed child is gone, so nothing can change the file while it is read below.
    waitpid(child, nullptr, 0);

    const std::string now = FileText(path);
    // The comparison covers every byte, so a cut-off or mixed file fails even if it happens to
    // parse.
    ASSERT_TRUE(now == smallText || now == largeText)
        << "after kill " << kill << " (seed " << seed << ") the file holds " << now.size() << " bytes";
    json::Document doc;
    Sample back;
    ASSERT_TRUE(json::Parse(now, doc).Ok());
    ASSERT_TRUE(json::Decode(doc, back).Ok());
    // Taken from the file itself, since it is unknown how many rewrites the child finished. The
    // next child depends on it to start with a change.
    holdsSmall = now == smallText;
    (holdsSmall ? sawSmall : sawLarge)++;
  }
  // Both contents were seen, so kills did land before and after rewrites of both kinds.
  EXPECT_GT(sawSmall, 0);
  EXPECT_GT(sawLarge, 0);
}

}  // namespace
}  // namespace qvutils
