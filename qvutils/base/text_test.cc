/*
 * Feeds tables of input through the text helpers and compares each outcome with the expected one.
 * DetailFromString gives a bare string, so its table shows each miss as an empty one; the
 * FindDetail table checks the code and message behind a miss. The GetColumns and
 * DoesSliceContainString tables cover separators, empty input and letter case.
 */
#include "qvutils/base/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qvutils/store/detail.h"
#include "qvutils/testing/test_support.h"

namespace qvutils {
namespace {

// The rest of an unterminated last line counts only when end is "\n" and the text has a newline
// elsewhere: "ID=debian\nNAME=Debian" gives "Debian", "NAME=Debian" alone gives "". With three
// matches, n = -3 becomes index 0 and finds "1", while -4 becomes -1 and finds nothing.
TEST(DetailFromString, Cases) {
  // The Description value starts with a tab and then a blank, so it comes out bare only if tabs
  // are trimmed before blanks.
  const std::string lsb = "Distributor ID:\tUbuntu\nDescription:\t Ubuntu 22.04 \nRelease:\t22.04\n";
  struct {
    const char* name;
    std::string start, end, text;
    int n;
    std::string want;
  } cases[] = {
      {"tab then blank trimmed", "Description:", "\n", lsb, 0, "Ubuntu 22.04"},
      {"first occurrence", "k=", ";", "k=1;k=2;k=3;", 0, "1"},
      {"last occurrence", "k=", ";", "k=1;k=2;k=3;", -1, "3"},
      {"counted from the end", "k=", ";", "k=1;k=2;k=3;", -3, "1"},
      {"further back than there are matches", "k=", ";", "k=1;k=2;k=3;", -4, ""},
      {"past the last occurrence", "k=", ";", "k=1;k=2;k=3;", 3, ""},
      {"end \"\\n\" on a last line without one", "NAME=", "\n", "ID=debian\nNAME=Debian", 0, "Debian"},
      {"end \"\\n\" found on a later line", "NAME=", "\n", "NAME=Debian\nID=x", 0, "Debian"},
      {"other end patterns must follow the start", "b=", ";", "a=1;b=2", 0, ""},
      {"end \"\\n\" needs a newline somewhere", "NAME=", "\n", "NAME=Debian", 0, ""},
      {"regular expressions on both sides", "ID_[A-Z]+=", "\\s", "E: ID_TYPE=disk\n", 0, "disk"},
      {"missing start", "ID_BUS=", "\n", "E: ID_TYPE=disk\n", 0, ""},
      {"invalid start", "(", "\n", "a(b\n", 0, ""},
      {"invalid end", "a", "(", "a(b\n", 0, ""},
      {"unit start line", "ExecStart=", "/bin/vavideved", "[Service]\nExecStart=/opt/agent/bin/vavideved -d\n", 0,
       "/opt/agent"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DetailFromString(c.start, c.end, c.text, c.n), c.want) << c.name;
  }
}

// Each miss has its own code, so that every caller can word it in its own log.
TEST(FindDetail, MissesSayWhy) {
  using namespace detailmiss;
  struct {
    const char* name;
    std::string start, end, text;
    int n;
    // Both code and message are compared. For one match and n = -2 the message is the computed
    // index, 1 - 2 = -1; for kNoEndAfter it is the remaining text, "2".
    errors::Error want;
  } cases[] = {
      {"invalid start", "(", "\n", "(\n", 0, {"", kInvalidStart}},
      {"no start", "x=", "\n", "a=1\n", 0, {"", kNoStart}},
      {"invalid end", "a", "(", "a(b\n", 0, {"", kInvalidEnd}},
      {"end nowhere", "a=", ";", "a=1\n", 0, {"", kNoEnd}},
      {"bad negative index", "a=", "\n", "a=1\n", -2, {"-1", kBadIndex}},
      {"past the last match", "a=", "\n", "a=1\n", 1, {"index out of range [1] with length 1", kPastLast}},
      {"end only before", "b=", ";", "a;b=2", 0, {"2", kNoEndAfter}},
      {"end \"\\n\" on a last line without one", "b=", "\n", "a\nb=2", 0, {"2", kNoEndAfter}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errors::Result<std::string> found = FindDetail(c.start, c.end, c.text, c.n);
    // ASSERT rather than EXPECT: a row that unexpectedly succeeds has no error to compare, so the
    // test stops there.
    ASSERT_FALSE(found.Ok());
    EXPECT_EQ(found.error(), c.want);
  }
  // Tabs go first, leaving " 1 ", then blanks, leaving "1".
  EXPECT_EQ(FindDetail("a=", "\n", "a=\t 1 \t\n", 0), errors::Result<std::string>("1"));
}

// Repeated, leading and trailing separators leave empty pieces, which are dropped. The empty
// separator must keep "é" whole although it takes several bytes in UTF-8.
TEST(GetColumns, Cases) {
  struct {
    std::string line, separator;
    std::vector<std::string> want;
  } cases[] = {
      {"  1234  pts/0 ", " ", {"1234", "pts/0"}},
      {"a\tb c", " ", {"a\tb", "c"}},
      {"", " ", {}},
      {"   ", " ", {}},
      {"a::b:", ":", {"a", "b"}},
      {"a<>b<><>c", "<>", {"a", "b", "c"}},
      {"aé", "", {"a", "é"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetColumns(c.line, c.separator), c.want) << "[" << c.line << "] at [" << c.separator << "]";
  }
}

// The needle must lie within a single element, so "linux mint" is not found across "linux" and
// "mint". An empty needle matches any element, yet an empty list has none to match.
TEST(DoesSliceContainString, Cases) {
  struct {
    std::string needle;
    std::vector<std::string> list;
    bool want;
  } cases[] = {
      {"PARDUS", {"ubuntu", "pardus linux"}, true},
      {"pardus", {"PARDUS LINUX"}, true},
      {"linux mint", {"linux", "mint"}, false},
      {"x", {}, false},
      {"", {"a"}, true},
      {"", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DoesSliceContainString(c.needle, c.list), c.want) << c.needle;
  }
}

}  // namespace
}  // namespace qvutils
