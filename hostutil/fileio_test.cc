/*
 * Runs the hostutil file helpers against real files, pipes, a FIFO and links, with a temporary
 * directory of its own for each test that needs paths. Write and JSON tests check the caller's
 * object as well as the returned status, because what happens to it on failure is part of the
 * contract. One table compares the log lines of hostutil and qvutils readers on bad paths. The
 * extraction tests share a sample os-release text and check which line is chosen and what is cut
 * from it.
 */
#include "hostutil/fileio.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "hostutil/test_support.h"
#include "qvutils/store/files.h"
#include "qvutils/store/json.h"
#include "qvutils/store/loggerdetails.h"
#include "qvutils/testing/test_support.h"

namespace hostutil {
namespace {

using ::testing::HasSubstr;
using testing::ReadFile;
using ::testing::StartsWith;
using testing::TempDir;
using testing::WriteFile;

TEST(IsPathExists, OnlyAMissingPathIsMissing) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  EXPECT_TRUE(IsPathExists(dir / "file"));
  EXPECT_TRUE(IsPathExists(dir.Path()));
  EXPECT_FALSE(IsPathExists(dir / "missing"));
  // Not a directory is a failure other than "does not exist".
  EXPECT_TRUE(IsPathExists(dir / "file/below"));
}

TEST(WriteToFileTrim, WritesTrimmedTextAndTrimsTheCallers) {
  TempDir dir;
  const std::string path = dir / "out.txt";
  // The old content is longer than the new, so a write that left old bytes behind would show up as
  // a tail.
  WriteFile(path, "a much longer previous content\n\n\n");
  std::string text = "\n\nline one\n\nline two\n\n";
  EXPECT_EQ(WriteToFileTrim(path, text, 0644), qvutils::errors::NoError);
  EXPECT_EQ(text, "line one\n\nline two");
  EXPECT_EQ(ReadFile(path), "line one\n\nline two");

  // Nothing but newlines trims to nothing, and the file must then be empty, not keep the text
  // written above.
  std::string onlyNewlines = "\n\n";
  EXPECT_EQ(WriteToFileTrim(path, onlyNewlines, 0644), qvutils::errors::NoError);
  EXPECT_EQ(onlyNewlines, "");
  EXPECT_EQ(ReadFile(path), "");
}

// Root's files get exactly the bits asked for, whatever the caller's umask.
TEST(WriteToFileTrim, ModeIsExactWhateverTheUmask) {
  TempDir dir;
  // Mask 077 would cut a plainly created 0755 file down to 0700, and 0644 to 0600. Each pair of
  // mask and mode gets its own path, so no file inherits bits from an earlier round.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    for (mode_t mode : {mode_t{0644}, mode_t{0755}}) {
      const std::string path = dir / ("mask" + std::to_string(mask) + "mode" + std::to_string(mode));
      std::string text = "x";
      mode_t previous = umask(mask);
      Status st = WriteToFileTrim(path, text, mode);
      // The umask belongs to the whole process. It is put back before the first ASSERT, which
      // would leave the test at once and let the mask leak into later tests.
      umask(previous);
      ASSERT_EQ(st, qvutils::errors::NoError);
      struct stat info {};
      ASSERT_EQ(stat(path.c_str(), &info), 0);
      // The mask 07777 drops the file type but keeps the set-id and sticky bits, so an unwanted
      // one of those fails as well.
      EXPECT_EQ(info.st_mode & 07777, mode) << "umask " << mask;
    }
  }
}

TEST(WriteToFileTrim, CannotCreate) {
  TempDir dir;
  std::string text = "\nx\n";
  Status st = WriteToFileTrim(dir / "missing/out.txt", text, 0644);
  EXPECT_EQ(st.Code, -1);
  EXPECT_THAT(st.Message, HasSubstr("No such file or directory"));
  // The trim comes before the write, so the caller's text is changed although no file was made.
  EXPECT_EQ(text, "x");
}

TEST(ReadFileTrim, Cases) {
  TempDir dir;
  WriteFile(dir / "trailing", "\nabc\n\n\n");
  WriteFile(dir / "plain", "abc");

  // The leading newline of the first row must stay: reading trims only the end, while
  // WriteToFileTrim trims both.
  struct {
    std::string path;
    std::string wantText;
    std::string wantStatus;
    int wantCode;
  } cases[] = {
      {dir / "trailing", "\nabc", "No Error", 0},
      {dir / "plain", "abc", "No Error", 0},
      {dir / "missing", "", "open " + (dir / "missing") + ": No such file or directory", -1},
      // Only regular files are read whole.
      {dir.Path(), "", "read " + dir.Path() + ": Is a directory", -1},
  };
  for (const auto& c : cases) {
    const qvutils::errors::Result<std::string> r = ReadFileTrim(c.path);
    // A failed read and an empty file look the same after value_or, so the message and code below
    // are what tell them apart.
    EXPECT_EQ(r.value_or(""), c.wantText) << c.path;
    EXPECT_EQ(r.Status().Message, c.wantStatus) << c.path;
    EXPECT_EQ(r.Status().Code, c.wantCode) << c.path;
  }
}

TEST(ReadIOReader, AppendsEverythingInChunks) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::string data;
  // The data exceeds two chunks of 8000 bytes. Since 8000 is not a multiple of 26, the second
  // chunk starts at 's' and not 'a', and chunks in the wrong order would not compare equal.
  for (int i = 0; i < 20000; ++i) data += static_cast<char>('a' + i % 26);
  // Written in one go with nobody reading yet: 20000 bytes fit in a Linux pipe's default capacity
  // of 65536, so the call does not block.
  ASSERT_EQ(write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  // The reader sees end of file only when no write end is open; with this one left open,
  // ReadIOReader would wait forever.
  close(fds[1]);
  std::string buffer = "prefix:";
  EXPECT_EQ(ReadIOReader(fds[0], buffer), qvutils::errors::NoError);
  close(fds[0]);
  EXPECT_EQ(buffer, "prefix:" + data);

  std::string untouched = "kept";
  // The descriptor was closed above and nothing has been opened since, so the read fails with
  // EBADF.
  Status bad = ReadIOReader(fds[0], untouched);
  EXPECT_EQ(bad.Code, -1);
  EXPECT_EQ(bad.Message, "Bad file descriptor");
  EXPECT_EQ(untouched, "kept");
}

TEST(ReadJsonFileNoPrint, MapOfTexts) {
  TempDir dir;
  WriteFile(dir / "good.json", R"({"DIRECTORY_PATH": "/opt/agent", "Other": "x"})");
  WriteFile(dir / "number.json", R"({"DIRECTORY_PATH": "/opt/agent", "Port": 8080})");
  WriteFile(dir / "array.json", R"(["DIRECTORY_PATH"])");
  WriteFile(dir / "broken.json", R"({"DIRECTORY_PATH": )");
  WriteFile(dir / "empty.json", "");

  // One key is in the file and one is not, so the result shows both an overwritten and a surviving
  // entry.
  Id settings{{"DIRECTORY_PATH", "/old"}, {"Earlier", "kept"}};
  EXPECT_EQ(ReadJsonFileNoPrint(dir / "good.json", settings), qvutils::errors::NoError);
  EXPECT_EQ(settings, (Id{{"DIRECTORY_PATH", "/opt/agent"}, {"Other", "x"}, {"Earlier", "kept"}}));

  // The files fail at different steps: missing.json at the open, broken.json in the parser,
  // array.json at the object check and number.json at the value of Port. The last also holds a
  // valid DIRECTORY_PATH, which must not reach the target.
  for (const char* name : {"number.json", "array.json", "broken.json", "empty.json", "missing.json"}) {
    Id target{{"Earlier", "kept"}};
    Status st = ReadJsonFileNoPrint(dir / name, target);
    EXPECT_EQ(st.Code, -1) << name;
    EXPECT_FALSE(st.Message.empty()) << name;
    EXPECT_EQ(target, (Id{{"Earlier", "kept"}})) << name;
    EXPECT_FALSE(st.Ok()) << name;
  }
  EXPECT_THAT(ReadJsonFileNoPrint(dir / "missing.json", settings).Message,
              StartsWith("open " + (dir / "missing.json") + ": "));

  Id fresh;
  EXPECT_TRUE(ReadJsonFileNoPrint(dir / "good.json", fresh).Ok());
  EXPECT_EQ(fresh.at("DIRECTORY_PATH"), "/opt/agent");
}

TEST(ReadJsonFileNoPrint, AnyJson) {
  TempDir dir;
  WriteFile(dir / "doc.json", R"({"a": [1, 2], "b": {"c": true}})");
  nlohmann::json doc;
  EXPECT_EQ(ReadJsonFileNoPrint(dir / "doc.json", doc), qvutils::errors::NoError);
  EXPECT_EQ(doc["a"][1], 2);
  EXPECT_EQ(doc["b"]["c"], true);
  EXPECT_EQ(ReadJsonFileNoPrint(dir / "missing.json", doc).Code, -1);
}

// The service programs' settings files: nested far too deep, or not a regular file of bounded
// size, they are refused with a clear failure and the target stays as it was.
TEST(ReadJsonFileNoPrint, RefusesDeepNestingAndOddFiles) {
  TempDir dir;
  // The brackets balance, so depth is the only thing wrong: 80000 arrays inside one object. The
  // refusal must name the nesting and not read "invalid JSON".
  WriteFile(dir / "deep.json", "{\"a\": " + std::string(80000, '[') + std::string(80000, ']') + "}");
  // Nobody opens the FIFO for writing, so a plain blocking open for reading would hang the test
  // here instead of failing it.
  ASSERT_EQ(mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  // The link leads to a device that never reaches end of file, so reading it whole without a check
  // of the file type would not end by itself.
  ASSERT_EQ(symlink("/dev/zero", (dir / "zero.json").c_str()), 0);
  const std::pair<std::string, std::string> cases[] = {
      {dir / "deep.json", "json: nesting deeper than 512 levels"},
      {dir / "fifo.json", "read " + (dir / "fifo.json") + ": not a regular file"},
      {dir / "zero.json", "read " + (dir / "zero.json") + ": not a regular file"},
  };
  for (const auto& [path, failure] : cases) {
    SCOPED_TRACE(path);
    Id settings{{"Earlier", "kept"}};
    nlohmann::json any = "kept";
    // Both calls run while the list is built, so the checks after this loop see each target after
    // its refused read.
    for (const Status& st : {ReadJsonFileNoPrint(path, settings), ReadJsonFileNoPrint(path, any)}) {
      EXPECT_EQ(st.Code, -1);
      EXPECT_THAT(st.Message, StartsWith(failure));
    }
    EXPECT_EQ(settings, (Id{{"Earlier", "kept"}}));
    EXPECT_EQ(any, "kept");
  }
}

// Several keys contain one another: NAME= is also in PRETTY_NAME= and VERSION_CODENAME=, and ID=
// is also in VERSION_ID=. A search for the short key alone would therefore stop at the wrong line.
const char kOsRelease[] =
    "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
    "NAME=\"Debian GNU/Linux\"\n"
    "VERSION_ID=\"12\"\n"
    "VERSION=\"12 (bookworm)\"\n"
    "VERSION_CODENAME=bookworm\n"
    "ID=debian\n";

// One whole-file reader, each caller wording its failures: the store's readers, the library's and
// the service helpers' JSON readers, and the logger's settings reader.
TEST(ReadWholeFile, EachCallerLogsItsOwnWay) {
  TempDir dir;
  // A directory can be opened read-only but not read, so this path gets past the open and fails at
  // the next step.
  const std::string missing = dir / "missing", notRegular = dir.Path();
  const std::string noFile = "open " + missing + ": No such file or directory";
  const std::string isDir = "read " + notRegular + ": Is a directory";
  using Read = std::function<void(const std::string&)>;
  struct {
    const char* name;
    Read read;
    std::string path;
    std::vector<std::string> logged;
  } cases[] = {
      {"store reader, missing",
       [](const std::string& p) { (void)qvutils::ReadFile(p); },
       missing,
       {"Trying to Read File : " + missing, "Unable to Open file : " + missing + " : " + noFile}},
      {"service reader, missing",
       [](const std::string& p) { (void)hostutil::ReadFileTrim(p); },
       missing,
       {"Trying to Read File : " + missing, "Unable to Open file : " + missing + " : " + noFile}},
      {"library JSON, missing",
       [](const std::string& p) {
         nlohmann::json j;
         (void)qvutils::ReadJsonFileNoPrint(p, j);
       },
       missing,
       {"Entered JsonParser.ReadJsonFileNoPrint( " + missing + " )",
        "Unable to Open File : " + missing + " " + noFile}},
      {"service JSON, missing: nothing logged",
       [](const std::string& p) {
         nlohmann::json j;
         (void)hostutil::ReadJsonFileNoPrint(p, j);
       },
       missing,
       {}},
      {"library JSON, a directory",
       [](const std::string& p) {
         nlohmann::json j;
         (void)qvutils::ReadJsonFileNoPrint(p, j);
       },
       notRegular,
       {"Entered JsonParser.ReadJsonFileNoPrint( " + notRegular + " )",
        "Unable to Open File : " + notRegular + " " + isDir}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvutils::testing::LogCapture log;
    c.read(c.path);
    // Comparing the whole list checks the order and rules out extra lines; the empty list demands
    // silence.
    EXPECT_EQ(log.Lines(), c.logged);
  }
  // The logger's reader words a failure for the log's "Unable to open log conf file" line.
  EXPECT_EQ(qvutils::ReadLoggerDetailsFile(missing).error(), (qvutils::errors::Error{noFile, -1}));
  EXPECT_EQ(qvutils::ReadLoggerDetailsFile(notRegular).error(), (qvutils::errors::Error{isDir, -1}));
}

TEST(ReadFileAndGetReqContent, Cases) {
  TempDir dir;
  const std::string path = dir / "os-release";
  WriteFile(path, kOsRelease);
  // In the second row nothing is excluded, so the PRETTY_NAME= line matches first. In the fourth,
  // VERSION stops short of the equals sign, which therefore begins the result. The sixth asks for
  // a second NAME= within the chosen line and gets nothing, although VERSION_CODENAME= further
  // down contains one.
  struct {
    const char* excluded;
    const char* required;
    int occurrence;
    const char* want;
  } cases[] = {
      {"PRETTY_NAME=", "NAME=", 0, "\"Debian GNU/Linux\""},
      {"NOT THERE", "NAME=", 0, "\"Debian GNU/Linux 12 (bookworm)\""},
      {"", "NAME=", 0, ""},  // an empty excluded text is in every line
      {"VERSION_ID=", "VERSION", 0, "=\"12 (bookworm)\""},
      {"_ID=", "ID=", 0, "debian"},
      {"PRETTY_NAME=", "NAME=", 1, ""},
      {"PRETTY_NAME=", "HOME_URL=", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadFileAndGetReqContent(path, c.excluded, c.required, "\n", c.occurrence), c.want)
        << c.excluded << " / " << c.required;
  }
  EXPECT_EQ(ReadFileAndGetReqContent(dir / "missing", "X", "NAME=", "\n", 0), "");
}

TEST(ReadFileAndGetContentBetween, LastLineWithoutNewline) {
  TempDir dir;
  WriteFile(dir / "os-release", kOsRelease);
  WriteFile(dir / "last", "VERSION_ID=12\nID=debian");
  // The start text works as a regular expression. An underscore is a word character, so \b finds
  // no boundary inside VERSION_ID= and the match falls on the last line, which has no newline of
  // its own.
  EXPECT_EQ(ReadFileAndGetContentBetween(dir / "last", "\\bID=", "\n", 0), "debian");
  // Without \b both VERSION_ID= and ID= match; occurrence -1 takes the last one.
  EXPECT_EQ(ReadFileAndGetContentBetween(dir / "os-release", "ID=", "\n", -1), "debian");
  EXPECT_EQ(ReadFileAndGetContentBetween(dir / "missing", "ID=", "\n", 0), "");
}

}  // namespace
}  // namespace hostutil
