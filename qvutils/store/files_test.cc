/*
 * Exercises the file helpers against real files in temporary directories: the readers, descriptor
 * ownership, whole-file replacement, sizes, directories, permission bits, removal by pattern and
 * the existence test. Conditions that would disturb the test process itself, such as a file size
 * limit or the loss of root's privileges, are set up in a child, whose exit status carries the
 * verdict back. Log lines are compared through LogCapture where the wording is part of what is
 * checked.
 */
#include "qvutils/store/files.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "qvutils/testing/test_support.h"

namespace qvutils {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using testing::ModeOf;
using testing::TempDir;
using testing::Umask;
using testing::WithFileSizeLimit;
using testing::WriteFile;

// The first file separates the readers: ReadFileTrim drops both newlines at the end but keeps the
// leading one, the other two return the content unchanged.
TEST(ReadFile, TheThreeReaders) {
  TempDir dir;
  WriteFile(dir / "two", "\nabc\n\n");
  WriteFile(dir / "plain", "abc");
  struct {
    std::string path;
    std::string whole, trimmed;
    int code;
  } cases[] = {
      {dir / "two", "\nabc\n\n", "\nabc", 0},
      {dir / "plain", "abc", "abc", 0},
      {dir / "missing", "", "", -1},
  };
  for (const auto& c : cases) {
    errors::Result<std::string> whole = ReadFile(c.path);
    errors::Result<std::string> trimmed = ReadFileTrim(c.path);
    errors::Result<std::vector<uint8_t>> bytes = ReadFileAsBytes(c.path);
    EXPECT_EQ(whole.value_or(""), c.whole) << c.path;
    EXPECT_EQ(trimmed.value_or(""), c.trimmed) << c.path;
    const std::vector<uint8_t> read = bytes.value_or(std::vector<uint8_t>{});
    EXPECT_EQ(std::string(read.begin(), read.end()), c.whole) << c.path;
    for (const errors::Error& e : {whole.Status(), trimmed.Status(), bytes.Status()}) {
      EXPECT_EQ(e.Code, c.code) << c.path;
      EXPECT_EQ(e.Message, c.code == 0 ? "No Error" : "open " + c.path + ": No such file or directory") << c.path;
    }
  }
}

// What the whole-file readers refuse: anything but a regular file (a FIFO must not hang them, a
// device must not be read without end) and a file larger than the limit. Links to a regular
// file are still followed.
TEST(ReadFile, OnlyRegularFilesOfBoundedSize) {
  TempDir dir;
  WriteFile(dir / "target", "abc");
  ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", (dir / "zero").c_str()), 0);
  WriteFile(dir / "big", "");
  // truncate sets the size without writing data, so files around the 16777216-byte limit are cheap
  // to make. This one is a single byte over and refused, while "limit" has exactly that size and
  // is read.
  ASSERT_EQ(truncate((dir / "big").c_str(), kMaxWholeFileSize + 1), 0);
  WriteFile(dir / "limit", "");
  ASSERT_EQ(truncate((dir / "limit").c_str(), kMaxWholeFileSize), 0);
  struct {
    std::string path;
    std::string failure;  // empty: read
  } cases[] = {
      {dir / "link", ""},
      {dir / "limit", ""},
      {dir / "fifo", "read " + (dir / "fifo") + ": not a regular file"},
      {dir / "zero", "read " + (dir / "zero") + ": not a regular file"},
      {dir.Path(), "read " + dir.Path() + ": Is a directory"},
      {dir / "big", "read " + (dir / "big") + ": larger than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    testing::LogCapture log;
    errors::Result<std::string> whole = ReadFile(c.path);
    errors::Result<std::string> trimmed = ReadFileTrim(c.path);
    errors::Result<std::vector<uint8_t>> bytes = ReadFileAsBytes(c.path);
    for (const errors::Error& e : {whole.Status(), trimmed.Status(), bytes.Status()}) {
      EXPECT_EQ(e.Code, c.failure.empty() ? 0 : -1);
      EXPECT_EQ(e.Message, c.failure.empty() ? "No Error" : c.failure);
    }
    if (c.failure.empty()) {
      // Two cases succeed: the link yields the 3 bytes of its target, the other the full limit.
      EXPECT_EQ(whole.value_or("").size(), c.path.ends_with("link") ? 3u : static_cast<size_t>(kMaxWholeFileSize));
    } else {
      EXPECT_EQ(whole.value_or(""), "");
      EXPECT_THAT(log.Lines(), Contains("Unable to Open file : " + c.path + " : " + c.failure));
    }
  }
}

TEST(FileDescriptor, MovesOwnership) {
  TempDir dir;
  WriteFile(dir / "a", "x");
  FileDescriptor first = OpenFile(dir / "a", O_RDONLY);
  ASSERT_TRUE(first.Ok());
  const int fd = first.Get();

  FileDescriptor moved(std::move(first));
  // Looking at the moved-from object is intended: it must have given up its descriptor, or both
  // destructors would close the same number.
  EXPECT_FALSE(first.Ok());
  EXPECT_EQ(moved.Get(), fd);

  FileDescriptor other = OpenFile(dir / "a", O_RDONLY);
  const int otherFd = other.Get();
  other = std::move(moved);  // closes the descriptor other held
  EXPECT_EQ(other.Get(), fd);
  EXPECT_FALSE(moved.Ok());
  // F_GETFD fails with EBADF on a closed descriptor. Nothing is opened between the move and this
  // call, so the number cannot have been given out again.
  EXPECT_EQ(fcntl(otherFd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_NE(fcntl(fd, F_GETFD), -1);

  FileDescriptor& alias = other;
  // The reference keeps compilers from warning about the self-move. An assignment that closed its
  // own descriptor before taking over the source's would lose it here.
  other = std::move(alias);  // a move onto itself keeps the descriptor
  EXPECT_EQ(other.Get(), fd);
}

TEST(ReadFile, LogsWhatHappened) {
  TempDir dir;
  WriteFile(dir / "a", "x");
  testing::LogCapture log;
  (void)ReadFile(dir / "a");
  (void)ReadFile(dir / "missing");
  (void)ReadFile(dir.Path());
  const std::string missing = dir / "missing";
  // Each read logs two lines. A directory is refused by the reader rather than by open, yet it is
  // logged with the same "Unable to Open file" wording.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "Trying to Read File : " + (dir / "a"),
                             "Finished Reading file : " + (dir / "a"),
                             "Trying to Read File : " + missing,
                             "Unable to Open file : " + missing + " : open " + missing + ": No such file or directory",
                             "Trying to Read File : " + dir.Path(),
                             "Unable to Open file : " + dir.Path() + " : read " + dir.Path() + ": Is a directory",
                         }));
}

TEST(WriteToFile, ReplacesContentAsGiven) {
  TempDir dir;
  const std::string path = dir / "out";
  WriteFile(path, "a much longer previous content");
  // This mask takes no bit from 0644 or 0600, so the modes below show only which one was asked
  // for; BitsAreFinalBeforeTheFirstByte covers masks that would cut them.
  Umask mask(022);
  EXPECT_EQ(WriteToFile(path, "\nnew\n"), errors::NoError);
  EXPECT_EQ(testing::FileText(path), "\nnew\n");

  EXPECT_EQ(WriteToFile(dir / "fresh", "x"), errors::NoError);
  EXPECT_EQ(ModeOf(dir / "fresh"), 0644u);
  EXPECT_EQ(WriteToFile(dir / "key", "secret", 0600), errors::NoError);
  EXPECT_EQ(ModeOf(dir / "key"), 0600u);

  // WriteToFile does not create parent directories: the temporary file "no/such_temp" already
  // fails to open.
  errors::Error missingDir = WriteToFile(dir / "no/such", "x");
  EXPECT_EQ(missingDir.Code, -1);
  EXPECT_THAT(missingDir.Message, HasSubstr("No such file or directory"));
}

// Killed in the middle of writing, the replacement leaves the old file whole and a temporary
// file that already has its final bits, whatever the umask: no one else ever saw it writable.
TEST(ReplaceFileWhole, BitsAreFinalBeforeTheFirstByte) {
  TempDir dir;
  const std::string path = dir / "unit";
  const std::string temp = ReplacementTempPath(path);
  const std::string content(20000, 'n');
  // The last two masks matter most: 077 would cut 0644 to 0600, and 0777 would leave no bits at
  // all. The expected modes come out only because fchmod, which ignores the umask, sets them after
  // the open.
  struct {
    mode_t mask, mode;
  } cases[] = {{0, 0644}, {0, 0755}, {0, 0600}, {077, 0644}, {0777, 0755}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << "umask " << c.mask << " mode " << c.mode);
    WriteFile(path, "old", 0600);
    Umask mask(c.mask);
    // The first write is cut short at 4096 of the 20000 bytes, and the next one, starting at the
    // limit, raises SIGXFSZ. The child dies there, before the flush and the rename, with no chance
    // to remove its temporary file.
    int status = WithFileSizeLimit(4096, false, [&] {
      (void)ReplaceFileWhole(path, content, c.mode, temp);
      return 0;
    });
    EXPECT_EQ(status, 128 + SIGXFSZ);
    EXPECT_EQ(testing::FileText(path), "old");
    ASSERT_TRUE(std::filesystem::exists(temp));
    EXPECT_EQ(std::filesystem::file_size(temp), 4096u);
    // The mode is already final although the content is incomplete; setting it after the writes
    // would fail here.
    EXPECT_EQ(ModeOf(temp), c.mode);

    // Completed, the next run replaces the file and takes the leftover away.
    ASSERT_TRUE(ReplaceFileWhole(path, content, c.mode, temp).Ok());
    EXPECT_EQ(testing::FileText(path), content);
    EXPECT_EQ(ModeOf(path), c.mode);
    EXPECT_FALSE(std::filesystem::exists(temp));
  }
}

// Every failure names its step, leaves the old file as it was and no temporary file behind.
TEST(ReplaceFileWhole, FailureLeavesTheOldFile) {
  TempDir dir;
  const std::string path = dir / "cert";
  WriteFile(path, "old", 0600);
  const std::string busy = dir / "busy";  // a directory that holds something: no rename over it
  // The file inside keeps the directory from being empty and later shows that the failed rename
  // did not harm it.
  WriteFile(busy + "/inside", "old");
  WriteFile(dir / "elsewhere", "untouched");
  // A link waits under the temporary name. It must be unlinked itself, not followed, or the new
  // bytes would land in "elsewhere".
  ASSERT_EQ(symlink((dir / "elsewhere").c_str(), ReplacementTempPath(path).c_str()), 0);

  // Here the limit shows up as a failed write instead of a deadly signal, so the error path with
  // its clean-up runs. The result is compared inside the body, since only a number comes back from
  // it.
  int status = WithFileSizeLimit(100, true, [&] {
    ReplaceResult r = ReplaceFileWhole(path, std::string(1000, 'n'), 0600, ReplacementTempPath(path));
    return r.Step == ReplaceStep::Write && r.Failure == "write " + ReplacementTempPath(path) + ": File too large" ? 0
                                                                                                                  : 1;
  });
  EXPECT_EQ(status, 0) << "the failed write is not reported as such";
  EXPECT_EQ(testing::FileText(path), "old");
  EXPECT_EQ(testing::FileText(dir / "elsewhere"), "untouched");

  // Creating and writing the temporary file succeed; only renaming a regular file over a directory
  // is refused, so this reaches the last step.
  ReplaceResult renamed = ReplaceFileWhole(busy, "new", 0600, ReplacementTempPath(busy));
  EXPECT_EQ(renamed.Step, ReplaceStep::Rename);
  EXPECT_EQ(renamed.Failure, "rename " + ReplacementTempPath(busy) + " " + busy + ": Is a directory");
  EXPECT_EQ(testing::FileText(busy + "/inside"), "old");

  // Without its parent directory the temporary file cannot even be created, so there is no
  // leftover to look for in the loop below.
  const std::string noDir = dir / "missing/x";
  ReplaceResult created = ReplaceFileWhole(noDir, "new", 0600, ReplacementTempPath(noDir));
  EXPECT_EQ(created.Step, ReplaceStep::Create);
  EXPECT_EQ(created.Failure, "open " + ReplacementTempPath(noDir) + ": No such file or directory");

  for (const std::string& p : {path, busy}) EXPECT_FALSE(std::filesystem::exists(ReplacementTempPath(p))) << p;
}

TEST(GetFileSize, SizeOrFailure) {
  TempDir dir;
  WriteFile(dir / "f", std::string(12345, 'x'));
  EXPECT_EQ(GetFileSize(dir / "f").value_or(0), 12345);
  EXPECT_EQ(GetFileSize(dir / "f").Status(), errors::NoError);
  errors::Result<int64_t> missing = GetFileSize(dir / "missing");
  EXPECT_EQ(missing.value_or(0), 0);
  EXPECT_EQ(missing.Status().Code, -1);
}

// Runs body in a child process without root's privileges (as nobody when run as root) and
// returns its exit status; root is not subject to permission checks.
int RunUnprivileged(const std::function<int()>& body) {
  // Privileges given up cannot be regained, so only a child drops them and the test process keeps
  // its own.
  pid_t child = fork();
  if (child == 0) {
    if (geteuid() == 0) {
      const passwd* nobody = getpwnam("nobody");
      uid_t uid = nobody ? nobody->pw_uid : 65534;
      gid_t gid = nobody ? nobody->pw_gid : 65534;
      // The groups go first, because after setresuid the process may no longer change them.
      // Setting the real, effective and saved ids together leaves no way back to root. 99 marks a
      // failed drop, so that callers can tell it from a verdict of body.
      if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) _exit(99);
    }
    // _exit runs neither the destructors of the test's objects, which the child holds as copies,
    // nor the exit handlers, and does not write out stdio buffers inherited from the parent.
    _exit(body());
  }
  int status = 0;
  waitpid(child, &status, 0);
  // 98 stands for a child that did not exit by itself, such as one killed by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

TEST(CreateDirectoryIfNeeded, CreatesParentsWithTheBits) {
  TempDir dir;
  Umask mask(022);
  EXPECT_EQ(CreateDirectoryIfNeeded(dir / "a/b/c", 0775), errors::NoError);
  // The parents get the same mode as the last directory, less the umask: 0775 without 022 is 0755.
  EXPECT_EQ(ModeOf(dir / "a"), 0755u);
  EXPECT_EQ(ModeOf(dir / "a/b/c"), 0755u);
  // An existing path is left alone, whatever its bits.
  chmod((dir / "a/b/c").c_str(), 0700);
  EXPECT_EQ(CreateDirectoryIfNeeded(dir / "a/b/c", 0775), errors::NoError);
  EXPECT_EQ(ModeOf(dir / "a/b/c"), 0700u);

  std::filesystem::create_directories(dir / "ro");
  // The unprivileged child must be able to pass through the test directory; otherwise the refusal
  // would come from there and not from "ro". 0555 denies writing to the owner as well, so the case
  // also holds when the tests do not run as root.
  chmod(dir.Path().c_str(), 0711);
  chmod((dir / "ro").c_str(), 0555);
  const std::string denied = dir / "ro/new/sub";
  int status = RunUnprivileged([&] {
    errors::Error e = CreateDirectoryIfNeeded(denied, 0775);
    // Two levels are missing, and the parent is made first. The error therefore names "ro/new",
    // where mkdir failed, not the path asked for.
    return e == errors::Error{"mkdir " + (dir / "ro/new") + ": Permission denied", -1} ? 0 : 1;
  });
  ASSERT_NE(status, 99) << "could not drop root's privileges";
  EXPECT_EQ(status, 0) << "creating below a directory without write permission must fail";
}

TEST(ChangePermission, ExactBitsOrNotFound) {
  TempDir dir;
  std::filesystem::create_directories(dir / "d");
  // A mode subject to this mask would end as 0700; chmod does not look at it, so 0755 is expected
  // in full.
  Umask mask(077);
  EXPECT_EQ(ChangePermission(dir / "d", 0755), errors::NoError);
  EXPECT_EQ(ModeOf(dir / "d"), 0755u);
  EXPECT_EQ(ChangePermission(dir / "missing", 0755), errors::UnableToReadFile);
}

TEST(RemovePathWithPattern, OnlyTheMatchingPathsGo) {
  struct {
    const char* pattern;  // relative to the test directory
    std::vector<std::string> gone;
  } cases[] = {
      {"logs/*.log", {"logs/a.log", "logs/.hidden.log"}},
      {"logs/?.log", {"logs/a.log"}},
      {"logs/[ab].*", {"logs/a.log", "logs/b.txt"}},
      {"with blank/*", {"with blank/x"}},
      {"*/a.log", {"logs/a.log"}},
      {"logs", {"logs/a.log", "logs/b.txt", "logs/.hidden.log", "logs/sub/deep"}},
      {"logs/sub", {"logs/sub/deep"}},
      {"logs/nothing*", {}},
      {"logs/*/../a.log", {"logs/a.log"}},
      {"lit[[]1]", {"lit[1]"}},
      // A backslash is an ordinary character of a name, never an escape.
      {"a\\b", {"a\\b"}},
      {"a\\*", {"a\\b"}},
  };
  const std::vector<std::string> files = {
      "logs/a.log", "logs/b.txt", "logs/.hidden.log", "logs/sub/deep", "with blank/x", "lit[1]", "a\\b", "ab", "keep"};
  for (const auto& c : cases) {
    // Removal is destructive, so each pattern starts from a fresh set of files.
    TempDir dir;
    for (const auto& f : files) WriteFile(dir / f, "x");
    RemovePathWithPattern(dir / c.pattern);
    for (const auto& f : files) {
      bool gone = std::find(c.gone.begin(), c.gone.end(), f) != c.gone.end();
      EXPECT_EQ(access((dir / f).c_str(), F_OK) != 0, gone) << c.pattern << ": " << f;
    }
  }
}

// As plain patterns these names would hit their neighbours: "a[1]*.json" matches a1.json and
// "a\?.json" matches a\x.json. Escaped, the first becomes "a[[]1][*].json", which matches only
// itself.
TEST(RemovePathWithPattern, EscapedPathNamesOnePath) {
  for (const char* name : {"a[1]*.json", "a\\?.json"}) {
    TempDir dir;
    WriteFile(dir / name, "x");
    for (const char* other : {"a1.json", "a\\x.json", "ab.json"}) WriteFile(dir / other, "x");
    CommonRemovePathWithPattern(EscapePathPattern(dir / name));
    EXPECT_NE(access((dir / name).c_str(), F_OK), 0) << name;
    for (const char* other : {"a1.json", "a\\x.json", "ab.json"}) {
      EXPECT_EQ(access((dir / other).c_str(), F_OK), 0) << name << " took " << other;
    }
  }
}

TEST(IsPathExists, OnlyAMissingPathIsMissing) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  WriteFile(dir / "locked/inside", "x");
  symlink((dir / "missing").c_str(), (dir / "dangling").c_str());
  // Lets the unprivileged child reach the entries, so that "locked" is the only directory that
  // stops it.
  chmod(dir.Path().c_str(), 0711);
  chmod((dir / "locked").c_str(), 0600);  // no one but root may search it

  struct {
    std::string path;
    bool want;
  } cases[] = {
      {dir / "file", true},
      {dir.Path(), true},
      {dir / "missing", false},
      {dir / "dangling", false},   // the link is followed
      {dir / "file/below", true},  // "not a directory" is not "does not exist"
      {dir / "locked/inside", true},
      {dir / "locked/missing", true},  // may not search: cannot tell, so it counts as existing
  };
  int status = RunUnprivileged([&] {
    // The number of wrong answers becomes the exit status. With seven cases it stays well below 98
    // and 99, which RunUnprivileged uses itself.
    int failures = 0;
    for (const auto& c : cases) {
      if (IsPathExists(c.path) == c.want) continue;
      ++failures;
      // A gtest failure recorded in the child would not reach the parent's result, so the details
      // go to stderr, which is unbuffered and thus not lost at _exit.
      fprintf(stderr, "IsPathExists(%s) is not %d without privileges\n", c.path.c_str(), c.want);
    }
    return failures;
  });
  ASSERT_NE(status, 99) << "could not drop root's privileges";
  EXPECT_EQ(status, 0) << "cases answered wrongly without privileges";
  for (const auto& c : cases) {
    // Root may search "locked" and would learn that "locked/missing" does not exist, so these
    // cases hold only without privileges and are left to the child.
    if (c.path.find("locked") == std::string::npos) {
      EXPECT_EQ(IsPathExists(c.path), c.want) << c.path;
    }
  }
  // Gives search permission back, without which a user other than root could not remove the file
  // inside.
  chmod((dir / "locked").c_str(), 0755);
}

}  // namespace
}  // namespace qvutils
