// The partial file of a download: made with the final file's exact bits whatever the umask, and
// a part left on disk appended to only when it is a regular file of this user with one name and
// no wider bits; anything else at its name is removed, never followed or written through.
#include "qvutils/http/internal/filedownload.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace qvutils::http {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const fs::path& p, const std::string& text, mode_t mode) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class PartialFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qvfiledownload.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    m_dir = pattern;
    m_oldMask = ::umask(0);
  }
  void TearDown() override {
    ::umask(m_oldMask);
    fs::remove_all(m_dir);
  }

  // Opens the partial file as a download does (no body: nothing is copied).
  int64_t open(bool resume) {
    const MoveFileFunction noMove = [](const std::string&, const std::string&) { return std::string("no move"); };
    return CopyBodyToFile(nullptr, {(m_dir / "VADuziVE.crt").string(), 0, 0, resume, 0}, noMove);
  }
  fs::path partial() const { return m_dir / "VADuziVE.crt.tmp"; }

  fs::path m_dir;
  mode_t m_oldMask = 022;
};

TEST_F(PartialFileTest, NewPartHasTheExactModeWhateverTheUmask) {
  for (const bool resume : {false, true}) {
    SCOPED_TRACE(resume ? "resume, nothing to resume" : "no resume");
    fs::remove(partial());
    EXPECT_EQ(open(resume), 0);
    EXPECT_EQ(modeOf(partial()), 0644u);
  }
  // Not resumed: an old part of this user is dropped, not appended to.
  writeFile(partial(), "old part", 0644);
  EXPECT_EQ(open(false), 0);
  EXPECT_EQ(readFile(partial()), "");
}

struct PartCase {
  const char* name;
  std::function<void(const fs::path& part, const fs::path& victim)> make;
  bool kept;
};

TEST_F(PartialFileTest, OnlyAPartOfThisUsersIsResumed) {
  const bool root = ::geteuid() == 0;
  const PartCase cases[] = {
      {"a part of this user", [](const fs::path& p, const fs::path&) { writeFile(p, "part", 0644); }, true},
      {"a part with narrower bits, set exact", [](const fs::path& p, const fs::path&) { writeFile(p, "part", 0600); },
       true},
      {"a link to another file", [](const fs::path& p, const fs::path& victim) { fs::create_symlink(victim, p); },
       false},
      {"a second name of another file",
       [](const fs::path& p, const fs::path& victim) { fs::create_hard_link(victim, p); }, false},
      {"writable by others", [](const fs::path& p, const fs::path&) { writeFile(p, "part", 0666); }, false},
      {"a FIFO", [](const fs::path& p, const fs::path&) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, false},
      {"another user's part",
       [root](const fs::path& p, const fs::path&) {
         writeFile(p, "part", 0644);
         if (root) {
           ASSERT_EQ(::chown(p.c_str(), 4242, 4242), 0);
         }
       },
       !root},
  };
  for (const PartCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(partial());
    const fs::path victim = m_dir / "victim";
    writeFile(victim, "victim", 0644);
    c.make(partial(), victim);

    const int64_t got = open(true);
    EXPECT_EQ(readFile(victim), "victim");
    EXPECT_EQ(modeOf(victim), 0644u);
    if (c.kept) {
      EXPECT_EQ(got, 0);
      EXPECT_EQ(readFile(partial()), "part");
      EXPECT_EQ(modeOf(partial()), 0644u);
    } else {
      // Nothing is written this time (the range asked for continued the refused part); the next
      // attempt starts afresh.
      EXPECT_EQ(got, -1);
      EXPECT_FALSE(fs::exists(fs::symlink_status(partial())));
    }
  }
}

}  // namespace
}  // namespace qvutils::http
