/*
 * Checks the logger by its effects on disk: each test lays out settings and earlier log files in a
 * temporary directory, starts a log there, and compares the resulting files. Settings, size limit,
 * file count and debug flag belong to the process, not to one logger, so the fixture resets them
 * around each test, and tests that loop over cases must also undo what one case leaves for the
 * next. Settings and old files have to be in place before the log is started, because starting it
 * reads the settings, rotates if needed and writes the first line. Failures that end the program
 * run in a forked child, so that only the child exits.
 */
#include "qvutils/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "qvutils/store/loggerdetails.h"

namespace qvutils::logger {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Serves both as the stem of the file names (qvagentusb0.log, qvagentusb1.log) and as the settings
// key that holds the file count for this log, so the JSON texts below must use the same word.
constexpr const char* kName = "qvagentusb";
constexpr const char* kNoStamp = "<no stamp>";

// "YYYY/MM/DD HH:MM:SS.uuuuuu " at the start of s.
bool HasStamp(std::string_view s) {
  // A 'd' stands for any digit and every other character must match itself. The shape is 27
  // characters long, 26 of stamp and one space, and the offsets 26 and 27 used throughout the
  // tests depend on that.
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd.dddddd ";
  if (s.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    // Only the shape is compared, not the value, so month 99 would pass;
    // TimestampIsLocalTimeWithMicroseconds checks the time itself.
    if (kShape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != kShape[i]) return false;
  }
  return true;
}

// A missing file reads as an empty string, so tests that care about the difference also ask
// fs::exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole content. The stream is closed on return, so the logger finds the bytes on
// disk when it is started next.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// The lines of a file with their date-time prefix removed; a line without one is shown as
// "<no stamp>" followed by the line, so a missing prefix fails the comparison.
std::vector<std::string> Bodies(const std::string& path) {
  std::string content = ReadFile(path);
  std::vector<std::string> lines;
  size_t start = 0;
  // A final newline adds no extra entry, but an empty line inside the file does: "a\n\n" gives "a"
  // and "". For a last line without a newline, end is the content size, so start passes it and the
  // loop stops.
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(start, end - start);
    // An empty line has no stamp either and therefore appears as kNoStamp alone; that is how the
    // tests recognise the blank line that follows "Ended logging".
    lines.push_back(HasStamp(line) ? line.substr(27) : kNoStamp + line);
    start = end + 1;
  }
  return lines;
}

const std::string& Pid() {
  static const std::string pid = std::to_string(getpid());
  return pid;
}

// Builds the body Println should produce, without its stamp. The arguments must already be joined
// by single spaces: for process 123, Info("kept") is "| 123 | INFO | [kept]".
std::string Info(const std::string& args) { return "| " + Pid() + " | INFO | [" + args + "]"; }

// Gives each test its own root directory with logs and conf below it, the layout the logger
// expects under the directory passed to StartLoggingToFile. The logger does not create logs
// itself, so the fixture must.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Settings of successive reads are merged, so without the reset a limit or debug flag from an
    // earlier test would still count here.
    ResetForTesting();
    // As every program does before it starts a log.
    SetLoggerDetailsReader(&ReadLoggerDetailsFile);
    // mkdtemp writes the chosen name over the six X characters, which is why it gets the string's
    // own writable buffer and the result is then read from pattern.
    std::string pattern = (fs::temp_directory_path() / "qvlogger_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directory(dir_ + "/logs");
    fs::create_directory(dir_ + "/conf");
  }
  void TearDown() override {
    ResetForTesting();
    // With an error code, a failed removal does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The number follows the name directly, so LogPath(0, "httpaccess") ends in
  // /logs/httpaccess0.log.
  std::string LogPath(int n, const std::string& name = kName) const {
    return dir_ + "/logs/" + name + std::to_string(n) + ".log";
  }
  std::string SettingsPath() const { return dir_ + "/conf/LoggerDetails.json"; }
  void Settings(const std::string& json) const { WriteFile(SettingsPath(), json); }
  // Starting reads the settings, rotates file 0 if it is over the limit, opens file 0 for
  // appending and writes "Started logging". The empty last argument means no user directory below
  // logs.
  std::shared_ptr<Logger> Start(const std::string& name = kName, bool selfRotate = false) {
    return StartLoggingToFile(name, dir_, selfRotate, "");
  }

  std::string dir_;
};

// ---- Rotation at start ---------------------------------------------------------------------

struct RotationCase {
  const char* label;
  const char* settings;               // nullptr: no settings file
  std::map<int, std::string> before;  // file number -> content
  bool rotated;                       // file 0 begins anew
  std::map<int, std::string> after;   // files 1 and up expected afterwards (all others absent)
};

// Rotation moves each file up by one number, from file 0 as far as the first gap or the last
// number allowed. With files 0, 1 and 3 present, 1 becomes 2 and 0 becomes 1, while 3 stays
// because nothing needs its place. When there is no gap, the content of the highest numbered file
// within the count is overwritten.
TEST_F(LoggerTest, RotationAtStartShiftsTheNumberedFiles) {
  // One text of exactly 50 bytes and one of 51, on either side of the limit of 50 in the table: a
  // file is rotated only when it is larger than the limit, not when it equals it.
  const std::string under(50, 'u'), over(51, 'o');
  const RotationCase cases[] = {
      {"default limit, small file 0", nullptr, {{0, under}}, false, {}},
      {"file 0 exactly at the limit", R"({"MAX_FILE_SIZE":"50","qvagentusb":"5"})", {{0, under}}, false, {}},
      {"file 0 one byte over", R"({"MAX_FILE_SIZE":"50","qvagentusb":"5"})", {{0, over}}, true, {{1, over}}},
      {"all five present: the last is lost",
       R"({"MAX_FILE_SIZE":"50","qvagentusb":"5"})",
       {{0, over}, {1, "one"}, {2, "two"}, {3, "three"}, {4, "four"}},
       true,
       {{1, over}, {2, "one"}, {3, "two"}, {4, "three"}}},
      {"gap at 2: file 3 untouched",
       R"({"MAX_FILE_SIZE":"50","qvagentusb":"5"})",
       {{0, over}, {1, "one"}, {3, "three"}},
       true,
       {{1, over}, {2, "one"}, {3, "three"}}},
      {"count 2 keeps two files",
       R"({"MAX_FILE_SIZE":"50","qvagentusb":"2"})",
       {{0, over}, {1, "one"}, {2, "two"}},
       true,
       {{1, over}, {2, "two"}}},
      {"no count key: count 0 keeps two files",
       R"({"MAX_FILE_SIZE":"50"})",
       {{0, over}, {1, "one"}},
       true,
       {{1, over}}},
      {"limit 0 rotates any non-empty file 0", R"({"qvagentusb":"5"})", {{0, "x"}}, true, {{1, "x"}}},
      {"no file 0 yet", R"({"MAX_FILE_SIZE":"0","qvagentusb":"5"})", {}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // SetUp runs once for the whole table, so each case clears the logs and settings of the one
    // before it.
    fs::remove_all(dir_ + "/logs");
    fs::remove(SettingsPath());
    fs::create_directory(dir_ + "/logs");
    // Without this, the count 2 of an earlier case would survive the merge and hide what the case
    // without a count key does. The settings reader is not installed again, so the cases rely on
    // it outlasting the reset.
    ResetForTesting();
    if (c.settings) Settings(c.settings);
    for (const auto& [n, content] : c.before) WriteFile(LogPath(n), content);

    auto lg = Start();

    std::string file0 = ReadFile(LogPath(0));
    // The text that must still stand at the head of file 0: its old content if it was not rotated,
    // otherwise nothing, since the new log appends to whatever is there.
    std::string kept = c.rotated || !c.before.count(0) ? "" : c.before.at(0);
    // Must stop the test on failure, because substr throws when its start lies past the end of the
    // string.
    ASSERT_GE(file0.size(), kept.size());
    EXPECT_EQ(file0.substr(0, kept.size()), kept);
    EXPECT_TRUE(HasStamp(file0.substr(kept.size())));
    EXPECT_EQ(file0.substr(kept.size() + 27), "Started logging\n");

    // Goes beyond the largest count in the table, 5, so a file shifted one place too far would be
    // noticed.
    for (int n = 1; n <= 6; ++n) {
      auto want = c.after.find(n);
      if (want == c.after.end()) {
        EXPECT_FALSE(fs::exists(LogPath(n))) << "file " << n;
      } else {
        EXPECT_EQ(ReadFile(LogPath(n)), want->second) << "file " << n;
      }
    }
    EXPECT_FALSE(fs::exists(dir_ + "/logs/temp.log"));
    EXPECT_EQ(lg->FilePath(), LogPath(0));
  }
}

TEST_F(LoggerTest, LogFilesArePrivateAndUserDirectoriesShared) {
  auto lg = Start();
  struct stat st {};
  ASSERT_EQ(stat(LogPath(0).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A user log directory is inserted as given; its files are created 0666 whatever the umask,
  // and the umask is put back afterwards.
  fs::create_directory(dir_ + "/logs/alice");
  mode_t before = umask(022);
  auto user = StartLoggingToFile("qvuser", dir_, false, "alice/");
  // The mask can be read only by setting it, so this one call puts the test's own mask back and
  // returns the one the logger left in force.
  mode_t after = umask(before);
  EXPECT_EQ(after, 022u);
  ASSERT_EQ(stat((dir_ + "/logs/alice/qvuser0.log").c_str(), &st), 0);
  // Under mask 022 an ordinary creation with 0666 would end up as 0644, so the exact value shows
  // that the mode is set regardless of the mask.
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  EXPECT_EQ(user->FilePath(), dir_ + "/logs/alice/qvuser0.log");
}

// A symbolic link planted at a log path is never written through (root would append wherever it
// points): the link gives way to a fresh private file, what it pointed at stays as it was (or
// absent), and standard error says why. The access log's file is opened the same way.
TEST_F(LoggerTest, SymbolicLinkAtALogPathIsReplacedNotFollowed) {
  struct Case {
    const char* label;
    bool targetExists;
    bool accessLog;
  };
  const Case cases[] = {
      {"link to a file", true, false},
      {"dangling link", false, false},
      {"link at the access log", true, true},
  };
  const std::string target = dir_ + "/precious";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = c.accessLog ? LogPath(0, "httpaccess") : LogPath(0);
    fs::remove(target);
    // The previous case left a regular file here, and create_symlink fails if the path exists.
    // Removing a link removes the link itself, never its target.
    fs::remove(LogPath(0));
    if (c.targetExists) WriteFile(target, "precious\n");
    fs::create_symlink(target, path);

    ::testing::internal::CaptureStderr();
    // Needed for the access log case as well: the access logger is given only a name, so its
    // directory comes from the log started here.
    Start()->Println("a line");
    if (c.accessLog) {
      Logger& access = AccessLogger();
      access.SetOriginalFileName("httpaccess");
      access.OpenCurrentLogFile();
      access.WriteUnprefixed("access line\n");
      access.CloseLogFile();
    }
    // Frees the name, so that the next case's Start opens its path anew and meets the new link.
    EndLoggingToFile(kName);
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(fs::exists(target), c.targetExists);
    if (c.targetExists) {
      EXPECT_EQ(ReadFile(target), "precious\n");
    }
    struct stat st {};
    // lstat describes the path itself. With stat, a link that was still there would be followed
    // and its target reported as a regular file.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "still a link";
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_THAT(ReadFile(path), HasSubstr(c.accessLog ? "access line" : "a line"));
    EXPECT_THAT(err, HasSubstr("Log file is a symbolic link, not followed. Starting a new file : " + path));
  }
}

// Other threads create files while a log is opened: the process's file-creation mask must stay
// as the program set it all the while, or their files would get unmasked modes. A watcher reads
// the mask from /proc (reading it with umask() would change it) while files are opened over and
// over; the user log's 0666 is still exact under a restrictive mask.
TEST_F(LoggerTest, OpeningAFileNeverChangesTheUmask) {
  fs::create_directory(dir_ + "/logs/alice");
  mode_t before = umask(077);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> changed{0};
  // Runs until done is set and shares only atomics with the test thread: reads counts the looks at
  // the mask, changed those that found anything but 077.
  std::thread watcher([&] {
    while (!done.load()) {
      std::ifstream status("/proc/self/status");
      std::string line;
      while (std::getline(status, line)) {
        if (!line.starts_with("Umask:")) continue;
        // The kernel prints the mask in octal after the six characters "Umask:", hence base 8;
        // stoul skips the white space in between, so 0077 is read as 077.
        if (std::stoul(line.substr(6), nullptr, 8) != 077) changed.fetch_add(1);
        reads.fetch_add(1);
      }
    }
  });
  auto user = StartLoggingToFile("qvuser", dir_, false, "alice/");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Goes on until the watcher has looked 3000 times, to give a brief change of the mask a real
  // chance of being seen, but for no more than five seconds on a slow machine.
  for (int i = 0; reads.load() < 3000 && std::chrono::steady_clock::now() < deadline; ++i) {
    // The mode matters only when a file is created, so the file has to go before each opening.
    fs::remove(dir_ + "/logs/alice/qvuser0.log");
    user->OpenCurrentLogFile();  // creates file 0 anew each time
  }
  done.store(true);
  watcher.join();
  mode_t during = umask(before);
  EXPECT_EQ(during, 077u);
  // Without a single reading, the check for zero changes below would pass while proving nothing.
  EXPECT_GT(reads.load(), 0) << "the watcher never read the mask";
  EXPECT_EQ(changed.load(), 0) << "the mask was changed while a file was opened";
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/logs/alice/qvuser0.log").c_str(), &st), 0);
  // Mask 077 would cut an ordinary creation down to 0600, so 0666 can only come from setting the
  // mode on the file explicitly.
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

// ---- Settings -------------------------------------------------------------------------------

TEST_F(LoggerTest, MissingSettingsFileKeepsDefaultsAndLogsOnlyIntoAnOpenFile) {
  auto lg = Start();
  EXPECT_EQ(SizeLimit(), 2000000);
  EXPECT_EQ(FileCount(), 5);
  EXPECT_FALSE(DebugEnabled());
  // At start the new log has no file yet, so the failure is not written.
  EXPECT_THAT(Bodies(LogPath(0)), ElementsAre("Started logging"));

  // Read again with the file open: the reason shows.
  lg->RotateLogger(false);
  auto lines = Bodies(LogPath(0));
  // The start line plus four lines for one failed read, running from the direct cause to the
  // outermost handler.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], Info("Unable to open log conf file  open " + SettingsPath() + ": No such file or directory"));
  EXPECT_EQ(lines[2], Info("Unable to UnMarshal Json File : " + SettingsPath()));
  EXPECT_EQ(lines[3], Info("Unable to Initialize Logger Details. Using Default Values"));
  EXPECT_THAT(lines[4], MatchesRegex("\\| [0-9]+ \\| INFO \\| \\[Recovered From Panic in "
                                     "initializeLoggerDetails\\(\\) : .+\\]"));
  EXPECT_EQ(SizeLimit(), 2000000);
  EXPECT_EQ(FileCount(), 5);
}

TEST_F(LoggerTest, DebugModeWithoutSizeLimitRotatesEveryStartAndWritesDebugLines) {
  Settings(R"({"DEBUG_MODE":"1"})");
  auto lg = Start();
  // Once a settings file has been read, a key it lacks counts as 0 and does not fall back to the
  // defaults of 2000000 and 5, which hold only while no read has succeeded.
  EXPECT_EQ(SizeLimit(), 0);
  EXPECT_EQ(FileCount(), 0);
  EXPECT_TRUE(DebugEnabled());
  lg->DebugPrintln("probe", 7);
  EXPECT_THAT(Bodies(LogPath(0)), ElementsAre("Started logging", "| " + Pid() + " | DEBUG | [probe 7]"));

  // File 0 is not empty, so the next start moves it to file 1.
  Start();
  EXPECT_THAT(Bodies(LogPath(0)), ElementsAre("Started logging"));
  EXPECT_THAT(Bodies(LogPath(1)), ElementsAre("Started logging", "| " + Pid() + " | DEBUG | [probe 7]"));
}

TEST_F(LoggerTest, DebugLinesAreDroppedWhileDebugIsOff) {
  Settings(R"({"DEBUG_MODE":"0","MAX_FILE_SIZE":"1000"})");
  auto lg = Start();
  EXPECT_FALSE(DebugEnabled());
  lg->DebugPrintln("hidden");
  EXPECT_THAT(Bodies(LogPath(0)), ElementsAre("Started logging"));
}

// The second file has only DEBUG_MODE, so the limit 1000 and the count 3 can come only from the
// first read. Debug can be switched on by a read but not off again; only a reset clears it.
TEST_F(LoggerTest, SettingsReadsMergeAndDebugStaysOn) {
  Settings(R"({"DEBUG_MODE":"1","MAX_FILE_SIZE":"1000","qvagentusb":"3","OTHER":"x"})");
  auto lg = Start();
  ASSERT_TRUE(DebugEnabled());

  // Keys of an earlier read stay; "0" does not turn debug off.
  Settings(R"({"DEBUG_MODE":"0"})");
  lg->RotateLogger(false);
  EXPECT_TRUE(DebugEnabled());
  EXPECT_EQ(SizeLimit(), 1000);
  EXPECT_EQ(FileCount(), 3);
  // The one line takes 43 bytes, far below the limit of 1000, so this call neither rotates nor
  // reports a failure.
  EXPECT_THAT(Bodies(LogPath(0)), ElementsAre("Started logging"));
}

// The limit and count are stored before DEBUG_MODE is looked at, so a failure there leaves the new
// numbers in force although the log speaks of default values. The file did open and decode, so
// only the last two of the four failure lines appear.
TEST_F(LoggerTest, EmptyDebugModeFailsAfterLimitAndCountAreSet) {
  auto lg = Start();
  Settings(R"({"MAX_FILE_SIZE":"123456","qvagentusb":"7","DEBUG_MODE":""})");
  lg->RotateLogger(false);
  EXPECT_EQ(SizeLimit(), 123456);
  EXPECT_EQ(FileCount(), 7);
  EXPECT_FALSE(DebugEnabled());
  EXPECT_THAT(Bodies(LogPath(0)),
              ElementsAre("Started logging", Info("Unable to Initialize Logger Details. Using Default Values"),
                          Info("Recovered From Panic in initializeLoggerDetails() : DEBUG_MODE is empty")));
}

// Decoding is all or nothing, unlike the failure on an empty DEBUG_MODE: if one value is not a
// text, nothing from the file is taken over, not even a valid "DEBUG_MODE":"1" beside it.
TEST_F(LoggerTest, UndecodableSettingsKeepThePreviousValues) {
  Settings(R"({"MAX_FILE_SIZE":"4000","qvagentusb":"4"})");
  auto lg = Start();
  const char* bad[] = {
      R"({"MAX_FILE_SIZE":100})",        // a number, not a text
      R"({"DEBUG_MODE":"1","X":null})",  // one non-text value spoils the whole file
      R"(["MAX_FILE_SIZE","100"])",      // not an object
      R"({"MAX_FILE_SIZE":"100")",       // truncated
  };
  for (const char* json : bad) {
    SCOPED_TRACE(json);
    Settings(json);
    lg->RotateLogger(false);
    EXPECT_EQ(SizeLimit(), 4000);
    EXPECT_EQ(FileCount(), 4);
    EXPECT_FALSE(DebugEnabled());
    auto lines = Bodies(LogPath(0));
    // Every case appends to the same log, three lines at a time: four lines after the first bad
    // file, seven after the second. Hence the checks count from the end.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], Info("Unable to UnMarshal Json File : " + SettingsPath()));
    EXPECT_EQ(lines[lines.size() - 2], Info("Unable to Initialize Logger Details. Using Default Values"));
    EXPECT_THAT(lines.back(), HasSubstr("Recovered From Panic in initializeLoggerDetails() : "));
  }
}

// The same text is used for the limit and the count to show their different ranges: 2147483648
// fits the 64-bit limit but is cut to INT_MAX as a count. Text that is not wholly an optional sign
// and digits, blanks included, gives 0, whereas a number out of range gives the nearest end of the
// range.
TEST_F(LoggerTest, NumbersAreDecimalAndSaturate) {
  struct {
    const char* text;
    int64_t limit;
    int count;
  } cases[] = {
      {"2048", 2048, 2048},
      {"+42", 42, 42},
      {"-7", -7, -7},
      {"007", 7, 7},
      {"", 0, 0},
      {" 5", 0, 0},
      {"5 ", 0, 0},
      {"12a", 0, 0},
      {"0x10", 0, 0},
      {"+", 0, 0},
      {"1e3", 0, 0},
      {"9223372036854775807", INT64_MAX, INT_MAX},
      {"99999999999999999999", INT64_MAX, INT_MAX},
      {"-9223372036854775808", INT64_MIN, INT_MIN},
      {"-99999999999999999999", INT64_MIN, INT_MIN},
      {"2147483648", 2147483648LL, INT_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ResetForTesting();
    // For the text 42 this yields {"MAX_FILE_SIZE":"42","qvagentusb":"42"}; the numbers must be
    // quoted because only text values decode.
    Settings(std::string(R"({"MAX_FILE_SIZE":")") + c.text + R"(","qvagentusb":")" + c.text + "\"}");
    // Under a limit of 0 the next Start would rotate a file 0 left by the case before.
    fs::remove(LogPath(0));
    Start();
    EXPECT_EQ(SizeLimit(), c.limit);
    EXPECT_EQ(FileCount(), c.count);
  }
}

// ---- Opening failures -------------------------------------------------------------------

TEST_F(LoggerTest, FallsBackToTempLogWhenFileZeroCannotBeOpened) {
  fs::create_directory(LogPath(0));  // a directory cannot be opened for writing, even by root
  auto lg = Start();
  EXPECT_EQ(TempLogPath(), dir_ + "/logs/temp.log");
  // FilePath goes on naming file 0 even while the lines go to temp.log, so it does not tell where
  // the output really is.
  EXPECT_EQ(lg->FilePath(), LogPath(0));
  lg->Println("still logging");
  EXPECT_THAT(Bodies(dir_ + "/logs/temp.log"), ElementsAre("Started logging", Info("still logging")));
}

TEST_F(LoggerTest, ExitsWithStatusOneWhenNoFileCanBeOpened) {
  // The "fast" style forks right here, so the child sees this test's directory.
  GTEST_FLAG_SET(death_test_style, "fast");
  // With the directory gone, both file 0 and the fallback temp.log fail to open, which is the only
  // way to reach the exit.
  fs::remove_all(dir_ + "/logs");
  const std::string expected = "Error Opening File : " + LogPath(0) + " open " + dir_ +
                               "/logs/temp.log: No such file or directory And, Opening Temp File : temp.log\n";
  // The size check leaves no room for other output: standard error must hold the 27 characters of
  // stamp and space followed by the expected message, and nothing more.
  EXPECT_EXIT(Start(), ::testing::ExitedWithCode(1),
              ::testing::AllOf(::testing::SizeIs(27 + expected.size()),
                               ::testing::ContainsRegex("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"
                                                        "\\.[0-9]{6} Error"),
                               ::testing::EndsWith(expected)));
  EXPECT_FALSE(fs::exists(dir_ + "/logs"));  // the logger never creates the directory
}

// The size of the open file cannot be read when its descriptor has gone bad under the logger;
// the next size check (here the self-rotation slot) ends the program with status 1.
TEST_F(LoggerTest, ExitsWithStatusOneWhenTheFileSizeCannotBeRead) {
  GTEST_FLAG_SET(death_test_style, "fast");
  auto lg = Start(kName, true);
  // The logger does not expose its descriptor, so it is found by comparing the links in
  // /proc/self/fd with the log's path. It is called only inside the child, and the parent's
  // descriptor stays open.
  auto closeTheLogsDescriptor = [&] {
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(entry.path(), ec) == fs::path(LogPath(0))) {
        ::close(std::stoi(entry.path().filename().string()));
        return true;
      }
    }
    return false;
  };
  const std::string expected = " Unable to Get Stat for File : " + LogPath(0) + "\n";
  EXPECT_EXIT(
      {
        if (!closeTheLogsDescriptor()) _exit(3);
        lg->SetNextSlotForCheckingLogSizeAt(std::chrono::system_clock::now() - std::chrono::seconds(1));
        lg->Println("reaches the slot");
        _exit(2);
      },
      ::testing::ExitedWithCode(1),
      ::testing::AllOf(::testing::SizeIs(26 + expected.size()),
                       ::testing::ContainsRegex("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} "
                                                "Unable"),
                       ::testing::EndsWith(expected)));
}

// ---- Line formats ---------------------------------------------------------------------------

TEST_F(LoggerTest, LinesAreWrittenByteForByte) {
  Settings(R"({"DEBUG_MODE":"1","MAX_FILE_SIZE":"100000","qvagentusb":"5"})");
  auto lg = Start();
  lg->Println("Entered Main.");
  lg->Println("Pids of Running Instances of", "qvusbagent");
  lg->Println(42, true, std::vector<std::string>{"a", "b"}, -3);
  lg->Println();
  lg->DebugPrintln("vid", "0781");
  lg->Printf("Copied %v bytes to %s", 12, "dst");
  lg->Printf("already ends\n");
  lg->Printf("");
  lg->Marker("Next Slot for log rotation :", "x");
  EndLoggingToFile(kName);
  lg->Println("after the end");

  const std::string p = Pid();
  EXPECT_THAT(Bodies(LogPath(0)),
              ElementsAre("Started logging", "| " + p + " | INFO | [Entered Main.]",
                          "| " + p + " | INFO | [Pids of Running Instances of qvusbagent]",
                          "| " + p + " | INFO | [42 true [a b] -3]", "| " + p + " | INFO | []",
                          "| " + p + " | DEBUG | [vid 0781]", "| " + p + " | INFO | Copied 12 bytes to dst",
                          "| " + p + " | INFO | already ends", "| " + p + " | INFO | ",
                          "Next Slot for log rotation : x", "Ended logging", kNoStamp));
  std::string content = ReadFile(LogPath(0));
  EXPECT_TRUE(content.ends_with(" Ended logging\n\n"));
  EXPECT_FALSE(lg->IsOpen());
}

TEST_F(LoggerTest, TimestampIsLocalTimeWithMicroseconds) {
  const char* oldTz = getenv("TZ");
  std::string saved = oldTz ? oldTz : "";
  // In POSIX notation the sign counts westwards, so -5:30 is a zone five and a half hours ahead of
  // UTC. A stamp in UTC would be read back as 19800 seconds too early and fall before the lower
  // bound.
  setenv("TZ", "XST-5:30", 1);  // far from UTC, so a UTC stamp would be caught
  tzset();
  time_t before = time(nullptr);
  auto lg = Start();
  time_t after = time(nullptr);
  std::string first = ReadFile(LogPath(0)).substr(0, 26);
  // The variable is put back already here because the assertion below leaves the test when it
  // fails.
  if (oldTz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }

  struct tm tm {};
  // Parsing stops after the seconds and leaves the fraction unread. That suits the bounds, which
  // are whole seconds too.
  ASSERT_NE(strptime(first.c_str(), "%Y/%m/%d %H:%M:%S", &tm), nullptr) << first;
  // mktime reads the fields as local time, so the zone the stamp was written in must be in force
  // again for the conversion.
  setenv("TZ", "XST-5:30", 1);
  tzset();
  tm.tm_isdst = 0;
  time_t stamped = mktime(&tm);
  if (oldTz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);
  EXPECT_THAT(first, MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}"));
  EXPECT_THAT(TimestampNow(), MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}"));
}

TEST_F(LoggerTest, LinesFromManyThreadsStayWhole) {
  auto lg = Start();
  constexpr int kThreads = 8, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&lg, t] {
      for (int j = 0; j < kLines; ++j) {
        // The length jumps about between 0 and 4098 and the letter depends on the thread: for j =
        // 31 it is 4061, for j = 32 it is 93. Neighbouring lines thus differ in size and content,
        // and a piece of one inside another shows.
        lg->Println("T" + std::to_string(t), j,
                    std::string(static_cast<size_t>(j * 131 % 4099), static_cast<char>('a' + t)));
      }
    });
  }
  for (auto& th : threads) th.join();

  auto lines = Bodies(LogPath(0));
  ASSERT_EQ(lines.size(), 1u + kThreads * kLines);
  EXPECT_EQ(lines[0], "Started logging");
  const std::string head = "| " + Pid() + " | INFO | [T";
  // Holds, for each thread, the line number due next. Threads may interleave freely, but the lines
  // of one thread must appear in the order it wrote them, without gaps or repeats.
  std::vector<int> next(kThreads, 0);
  int bad = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    int t = -1, j = -1;
    bool ok = l.starts_with(head) && l.back() == ']';
    if (ok) {
      std::istringstream in(l.substr(head.size()));
      ok = static_cast<bool>(in >> t >> j) && t >= 0 && t < kThreads && j == next[t];
    }
    if (ok) {
      // Rebuilds the full line from the two numbers just read, so a lost, added or foreign
      // character anywhere in it is found.
      std::string expected = head + std::to_string(t) + " " + std::to_string(j) + " " +
                             std::string(static_cast<size_t>(j * 131 % 4099), static_cast<char>('a' + t)) + "]";
      ok = l == expected;
    }
    if (!ok) {
      // Details are given for the first four broken lines only, since one fault could otherwise
      // report thousands; bad still counts them all.
      if (++bad < 5) ADD_FAILURE() << "broken line " << i << ": " << l.substr(0, 120);
      continue;
    }
    ++next[t];
  }
  EXPECT_EQ(bad, 0);
  EXPECT_THAT(next, ::testing::Each(kLines));
}

// ---- Registry, common logger, end ----------------------------------------------------------

TEST_F(LoggerTest, CommonLoggerWritesOnlyOnceSet) {
  auto lg = Start();
  CommonLogger().Println("dropped before set");
  // Asking for an unknown name returns a logger without a file rather than null, so callers need
  // no check; what they write is dropped and no file appears.
  GetLogger("never-started")->Println("dropped, no file");
  EXPECT_FALSE(GetLogger("never-started")->IsOpen());

  SetCommonLogger(kName);
  // The common logger is the registered object itself, not a second one on the same file.
  EXPECT_EQ(&CommonLogger(), lg.get());
  EXPECT_EQ(GetLogger(kName), lg);
  CommonLogger().Println("kept");

  EXPECT_THAT(Bodies(LogPath(0)), ElementsAre("Started logging", Info("kept")));
  EXPECT_FALSE(fs::exists(LogPath(0, "never-started")));
}

TEST_F(LoggerTest, EndingANameNeverStartedDoesNothing) {
  auto lg = Start();
  EndLoggingToFile("no-such-log");
  EndLoggingToFile("no-such-log");
  lg->Println("still open");
  EXPECT_THAT(Bodies(LogPath(0)), ElementsAre("Started logging", Info("still open")));

  EndLoggingToFile(kName);
  EndLoggingToFile(kName);  // already ended: the name is gone
  EXPECT_THAT(Bodies(LogPath(0)), ElementsAre("Started logging", Info("still open"), "Ended logging", kNoStamp));
  // lg still holds the ended logger, so its address cannot have been reused and the comparison is
  // sound.
  EXPECT_NE(GetLogger(kName), lg);  // a fresh, empty logger now stands under the name
  EXPECT_FALSE(GetLogger(kName)->IsOpen());
}

// Called with true, RotateLogger leaves the file closed, and removes it if it is empty. Whoever
// writes to the access log therefore opens and closes it around each write, as done here.
TEST_F(LoggerTest, AccessModeClosesAndRemovesAnEmptyFile) {
  Start();
  Logger& access = AccessLogger();
  access.SetOriginalFileName("httpaccess");
  access.RotateLogger(true);
  EXPECT_FALSE(access.IsOpen());
  EXPECT_FALSE(fs::exists(LogPath(0, "httpaccess")));

  access.OpenCurrentLogFile();
  access.WriteUnprefixed("\nheader");
  access.CloseLogFile();
  access.RotateLogger(true);
  EXPECT_FALSE(access.IsOpen());
  // At 7 bytes the file is not empty and lies far below the default limit, so it is neither
  // removed nor rotated.
  EXPECT_EQ(ReadFile(LogPath(0, "httpaccess")), "\nheader");
}

// ---- Rotation fall-backs --------------------------------------------------------------------

TEST_F(LoggerTest, RenameOntoADirectoryFallsBackToMv) {
  Settings(R"({"MAX_FILE_SIZE":"0","qvagentusb":"2"})");
  WriteFile(LogPath(0), "old zero\n");
  fs::create_directory(LogPath(1));  // rename(2) refuses to put a file over a directory; mv moves it inside
  Start();
  // Because mv puts its source inside an existing directory, the old log ends up as
  // qvagentusb1.log/qvagentusb0.log and number 0 is free for a new file.
  EXPECT_EQ(ReadFile(LogPath(1) + "/" + kName + "0.log"), "old zero\n");
  EXPECT_THAT(Bodies(LogPath(0)), ElementsAre("Started logging"));
}

TEST_F(LoggerTest, FailedMoveIsLoggedAndFileZeroKept) {
  Settings(R"({"MAX_FILE_SIZE":"0","qvagentusb":"2"})");
  WriteFile(LogPath(0), "old zero\n");
  // mv would move file 0 into directory 1, but a directory of that name already waits there.
  fs::create_directories(LogPath(1) + "/" + kName + "0.log/inner");
  Start();
  auto lines = Bodies(LogPath(0));
  // The old text comes first, unstamped because the test wrote it, and the two failure lines stand
  // before the start line: the failed move is reported into the kept file 0, which is then
  // appended to.
  EXPECT_THAT(lines,
              ElementsAre(kNoStamp + std::string("old zero"),
                          Info("Unable to Rename Old file as New : " + LogPath(0) + " -> " + LogPath(1)),
                          Info("Error while moving file to original location : exit status 1"), "Started logging"));
  EXPECT_TRUE(fs::is_directory(LogPath(1) + "/" + kName + "0.log/inner"));
}

// ---- Self-rotation --------------------------------------------------------------------------

const char* kSlotRe = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{9} [-+][0-9]{4} [A-Za-z0-9+-]+";

TEST_F(LoggerTest, SelfRotationChecksOnlyAtTheSlot) {
  Settings(R"({"MAX_FILE_SIZE":"100000","qvagentusb":"5"})");
  auto before = std::chrono::system_clock::now();
  auto lg = Start(kName, true);
  auto after = std::chrono::system_clock::now();
  // The slot is three hours after a moment inside Start that the test cannot see, so it is bounded
  // by the times taken just before and just after the call.
  EXPECT_GE(lg->NextSlotForCheckingLogSize(), before + std::chrono::hours(3));
  EXPECT_LE(lg->NextSlotForCheckingLogSize(), after + std::chrono::hours(3));

  lg->Println("before the slot");
  lg->SetNextSlotForCheckingLogSizeAt(std::chrono::system_clock::now() - std::chrono::seconds(1));
  // A line is written first and the slot checked afterwards, so the line that triggers the check
  // stands above the check's own lines.
  lg->Println("at the slot");
  lg->Println("after the check");

  auto lines = Bodies(LogPath(0));
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "Started logging");
  EXPECT_THAT(lines[1], MatchesRegex(std::string("Next Slot for log rotation : ") + kSlotRe));
  EXPECT_EQ(lines[2], Info("before the slot"));
  EXPECT_EQ(lines[3], Info("at the slot"));
  // The size is read right after "at the slot" was written: where the check's own line begins.
  std::string content = ReadFile(LogPath(0));
  size_t slotLine = content.find("Slot time reached");
  ASSERT_NE(slotLine, std::string::npos);
  // The offset at which the check's line begins equals the number of bytes written before it,
  // which is the size the logger must have reported. rfind looks back for the newline that ends
  // the previous line, and adding 1 steps past it.
  EXPECT_EQ(lines[4], "| " + Pid() +
                          " | INFO | Slot time reached for Checking Logfile Size , Current Log File Size in Bytes: " +
                          std::to_string(content.rfind('\n', slotLine) + 1));
  EXPECT_THAT(lines[5], MatchesRegex("\\| [0-9]+ \\| INFO \\| Next Slot for log rotation : " + std::string(kSlotRe)));
  EXPECT_EQ(lines[6], Info("after the check"));
  // One minute less than the three hours, to allow for the time that has passed since the check
  // set the new slot.
  EXPECT_GT(lg->NextSlotForCheckingLogSize(), std::chrono::system_clock::now() + std::chrono::minutes(179));
  EXPECT_FALSE(fs::exists(LogPath(1)));
}

// The start line alone takes 43 bytes and so exceeds the limit of 10, yet nothing rotates until
// the slot is due. The line that triggers the check stays in the old file, and only the next one
// goes into the new file.
TEST_F(LoggerTest, SelfRotationRotatesAnOversizedFile) {
  Settings(R"({"MAX_FILE_SIZE":"10","qvagentusb":"5"})");
  auto lg = Start(kName, true);
  lg->SetNextSlotForCheckingLogSizeAt(std::chrono::system_clock::now() - std::chrono::hours(1));
  lg->Println("over the limit");
  lg->Println("into the new file");

  const std::string head = "| " + Pid() + " | INFO |";
  auto old = Bodies(LogPath(1));
  ASSERT_EQ(old.size(), 6u);
  EXPECT_EQ(old[0], "Started logging");
  EXPECT_EQ(old[2], Info("over the limit"));
  EXPECT_THAT(old[3], ::testing::StartsWith(
                          head + " Slot time reached for Checking Logfile Size , Current Log File Size in Bytes: "));
  EXPECT_EQ(old[4], head + " File size exceeded. Proceeding to Log rotate");
  // Self-rotation writes "Ended Logging" and "Started Logging" with a capital L, unlike the lines
  // at the normal start and end, so the two can be told apart in a log.
  EXPECT_EQ(old[5], "Ended Logging");

  auto fresh = Bodies(LogPath(0));
  ASSERT_EQ(fresh.size(), 3u);
  EXPECT_EQ(fresh[0], "Started Logging");
  EXPECT_THAT(fresh[1], MatchesRegex("\\| [0-9]+ \\| INFO \\| Next Slot for log rotation : " + std::string(kSlotRe)));
  EXPECT_EQ(fresh[2], Info("into the new file"));
  EXPECT_FALSE(fs::exists(LogPath(2)));
}

TEST_F(LoggerTest, SelfRotationAmongWritingThreadsLosesNoLine) {
  Settings(R"({"MAX_FILE_SIZE":"1000","qvagentusb":"5"})");
  auto lg = Start(kName, true);
  constexpr int kThreads = 4, kLines = 500;
  std::atomic<int> written{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int j = 0; j < kLines; ++j) {
        lg->Println("T" + std::to_string(t), j);
        // Every thread is past the slot check's fast path around the same time.
        if (++written == kThreads * kLines / 2) {
          lg->SetNextSlotForCheckingLogSizeAt(std::chrono::system_clock::now() - std::chrono::seconds(1));
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  // File 1 holds the older lines and file 0 the newer, so together they must contain everything
  // that was written.
  std::vector<std::string> all = Bodies(LogPath(1));
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), "Ended Logging");
  auto fresh = Bodies(LogPath(0));
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(fresh.front(), "Started Logging");
  all.insert(all.end(), fresh.begin(), fresh.end());
  EXPECT_FALSE(fs::exists(LogPath(2)));

  int payload = 0, checks = 0;
  for (const auto& l : all) {
    if (l.find("Slot time reached") != std::string::npos) ++checks;
    // Info("T") ends in "T]"; without the last character it is the common start of all lines
    // written by the threads, which leaves out the logger's own lines.
    if (l.starts_with(Info("T").substr(0, Info("T").size() - 1))) {
      EXPECT_THAT(l, MatchesRegex("\\| [0-9]+ \\| INFO \\| \\[T[0-3] [0-9]+\\]"));
      ++payload;
    }
  }
  EXPECT_EQ(payload, kThreads * kLines);
  // Several threads may find the slot due at once, but only one may carry out the check. A second
  // one would rotate again or report a second size.
  EXPECT_EQ(checks, 1);
}

}  // namespace
}  // namespace qvutils::logger
