/*
 * Runs the text functions over tables of inputs and expected results, with each failure naming its
 * case or showing its inputs. Extraction is tested twice: once for the returned text alone, and
 * once together with the qvutils function of the same name, where the captured log lines must
 * match too. Replacement has a separate test for an invalid pattern, the one input here that is
 * expected to throw.
 */
#include "hostutil/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "qvutils/store/detail.h"
#include "qvutils/testing/test_support.h"

namespace hostutil {
namespace {

struct DetailCase {
  const char* name;
  const char* start;
  const char* end;
  const char* text;
  // Counts from 0, or from the end when negative. With the three matches of "k=1;k=2;k=3;", -3
  // becomes 3 - 3 = 0 and picks "1", while -4 becomes -1 and finds nothing.
  int occurrence;
  // An empty text stands both for a miss and for an empty piece that was found, as in "next empty
  // match"; this table cannot tell the two apart.
  const char* want;
};

// Trimming is one pass for tabs, then one for blanks. From "\t x y \t" the tabs go first and the
// blanks after them, leaving "x y". In " \tx\t " the outermost characters are blanks, so the tab
// pass removes nothing and the blank pass then leaves "\tx\t".
TEST(DetailFromString, Cases) {
  const DetailCase cases[] = {
      {"udevadm property", "ID_TYPE=", "\n", "E: DEVTYPE=disk\nE: ID_TYPE=disk\nE: ID_BUS=usb\n", 0, "disk"},
      {"lsb_release tab", "Description:", "\n", "Release:\t12\nDescription:\tUbuntu 20.04 LTS\n", 0,
       "Ubuntu 20.04 LTS"},
      {"tabs trimmed before blanks", "k:", "\n", "k: \tx\t \n", 0, "\tx\t"},
      {"blanks inside tabs", "k:", "\n", "k:\t x y \t\n", 0, "x y"},
      {"second occurrence", "k=", ";", "k=1;k=2;k=3;", 1, "2"},
      {"occurrence past the only match", "ID_TYPE=", "\n", "E: ID_TYPE=disk\n", 1, ""},
      {"last occurrence", "k=", ";", "k=1;k=2;k=3;", -1, "3"},
      {"counted from the end", "k=", ";", "k=1;k=2;k=3;", -3, "1"},
      {"further back than there are matches", "k=", ";", "k=1;k=2;k=3;", -4, ""},
      {"missing start", "ID_BUS=", "\n", "E: ID_TYPE=disk\n", 0, ""},
      {"invalid start", "(", "\n", "a(b\n", 0, ""},
      {"invalid end", "ID_TYPE=", "(", "E: ID_TYPE=disk(\n", 0, ""},
      {"no end after the start", "a=", "\n", "\na=1", 0, ""},
      {"end before the start does not count", "b=", ";", "x;b=2", 0, ""},
      {"empty start matches at the very start", "", ":", "ab:cd", 0, "ab"},
      {"anchored start matches only at the text start", "^k=", ";", "k=k=1;", 1, ""},
      // "a*" matches "" at 0, "aaa" at 1, and "" at 5; the empty match at 4 right after "aaa"
      // does not count.
      {"empty match after a match skipped", "a*", "d", "baaacd", 1, "c"},
      {"next empty match", "a*", "d", "baaacd", 2, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DetailFromString(c.start, c.end, c.text, c.occurrence), c.want) << c.name;
  }
}

// One search, two wordings: the library's messages, debug lines and fault label, and the
// service helpers' shorter ones, where an invalid start counts as a missing one and the other
// misses are silent. Only the library lets an end "\n" run to the end of the text.
TEST(DetailFromString, EachCallerLogsItsOwnWay) {
  using Search = std::string (*)(const std::string&, const std::string&, const std::string&, int);
  // One pointer type holds both functions, so their parameter lists must stay identical for this
  // table to compile. The qualified names are what keep the two apart.
  const Search library = &qvutils::DetailFromString, service = &hostutil::DetailFromString;
  struct {
    const char* name;
    Search search;
    std::string start, end, text;
    // The occurrence, as above. With one match, -2 becomes 1 - 2 = -1, which is the number in the
    // library's "Invalid index: -1".
    int n;
    std::string want;
    // The complete log in order: an extra line fails the case just as a missing one does, which is
    // how the silent misses are proved silent.
    std::vector<std::string> logged;
  } cases[] = {
      {"library: no start",
       library,
       "x=",
       "\n",
       "a=1\n",
       0,
       "",
       {"Getting Required Detail : x=", "No occurrence of startString."}},
      {"service: no start",
       service,
       "x=",
       "\n",
       "a=1\n",
       0,
       "",
       {"Getting Required Detail : x=", "No occurrence of start_string"}},
      {"library: invalid start",
       library,
       "(",
       "\n",
       "(\n",
       0,
       "",
       {"Getting Required Detail : (", "Unable to compile Start Regexp"}},
      {"service: invalid start",
       service,
       "(",
       "\n",
       "(\n",
       0,
       "",
       {"Getting Required Detail : (", "No occurrence of start_string"}},
      {"library: invalid end",
       library,
       "a",
       "(",
       "a(\n",
       0,
       "",
       {"Getting Required Detail : a", "Unable to compile End Regexp"}},
      {"service: invalid end",
       service,
       "a",
       "(",
       "a(\n",
       0,
       "",
       {"Getting Required Detail : a", "Unable to compile End Regexp"}},
      {"library: past the last match is a fault",
       library,
       "a=",
       "\n",
       "a=1\n",
       1,
       "",
       {"Getting Required Detail : a=",
        "In ParserUtil.DetailFromString() => Recovered from Panic : index out of range [1] with length 1"}},
      {"service: past the last match is silent", service, "a=", "\n", "a=1\n", 1, "", {"Getting Required Detail : a="}},
      {"library: bad negative index",
       library,
       "a=",
       "\n",
       "a=1\n",
       -2,
       "",
       {"Getting Required Detail : a=", "Invalid index: -1"}},
      {"service: bad negative index is silent", service, "a=", "\n", "a=1\n", -2, "", {"Getting Required Detail : a="}},
      {"library: end nowhere",
       library,
       "a=",
       ";",
       "a=1\n",
       0,
       "",
       {"Getting Required Detail : a=", "No occurrence of endString."}},
      {"service: end nowhere is silent", service, "a=", ";", "a=1\n", 0, "", {"Getting Required Detail : a="}},
      {"library: end only before",
       library,
       "b=",
       ";",
       "a;b=2",
       0,
       "",
       {"Getting Required Detail : b=", "No occurrence of endString after nth occurrence of startString."}},
      {"library: end \"\\n\" runs to the end of the text",
       library,
       "b=",
       "\n",
       "a\nb=2",
       0,
       "2",
       {"Getting Required Detail : b=", "Got Required Detail : 2"}},
      {"service: end \"\\n\" needs a newline after",
       service,
       "b=",
       "\n",
       "a\nb=2",
       0,
       "",
       {"Getting Required Detail : b="}},
      {"library: found",
       library,
       "a=",
       "\n",
       "a=1\n",
       0,
       "1",
       {"Getting Required Detail : a=", "Got Required Detail : 1"}},
      {"service: found",
       service,
       "a=",
       "\n",
       "a=1\n",
       0,
       "1",
       {"Getting Required Detail : a=", "Got Required Detail : 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, and before the search, so that it holds the lines of this search
    // alone.
    qvutils::testing::LogCapture log;
    EXPECT_EQ(c.search(c.start, c.end, c.text, c.n), c.want);
    EXPECT_EQ(log.Lines(), c.logged);
  }
}

// Adjacent separators leave empty pieces, which are dropped: "a<>b<><>c" splits into "a", "b", ""
// and "c" and yields three columns. Only the given separator splits, so a tab stays inside its
// column when splitting at blanks.
TEST(GetColumns, Cases) {
  struct {
    const char* text;
    const char* separator;
    std::vector<std::string> want;
  } cases[] = {
      {"  a   b ", " ", {"a", "b"}},
      {"a\tb c", " ", {"a\tb", "c"}},
      {"", " ", {}},
      {"   ", " ", {}},
      {"a::b:", ":", {"a", "b"}},
      {"a<>b<><>c", "<>", {"a", "b", "c"}},
      {"root  1234  0.0 sleep 60", " ", {"root", "1234", "0.0", "sleep", "60"}},
  };
  for (const auto& c : cases) {
    // The brackets make leading and trailing blanks visible in a failure message.
    EXPECT_EQ(GetColumns(c.text, c.separator), c.want) << "[" << c.text << "] at [" << c.separator << "]";
  }
}

// Empty matches are replaced too: "x*" matches "abc" at 0, 1, 2 and 3, giving four dashes. In
// "aab", "a*" takes "aa" at 0, the empty match at 2 right behind it is skipped, and the one at 3
// counts, giving "-b-".
TEST(ReplaceAllPatternInString, Cases) {
  struct {
    const char* text;
    const char* pattern;
    // Braces end a name early: "${1}x" is group 1 followed by "x", whereas "$1x" asks for a group
    // called "1x" and expands to nothing.
    const char* replacement;
    const char* want;
  } cases[] = {
      {"a1b22c", "[0-9]+", "#", "a#b#c"},
      {"key=val", "(\\w+)=(\\w+)", "$2=$1", "val=key"},
      {"key=val", "(?P<k>\\w+)=", "${k}:", "key:val"},
      {"price", "price", "$$5", "$5"},
      {"ab", "(a)", "${1}x", "axb"},
      {"ab", "(a)", "$1x", "b"},     // "1x" is the name: no such group
      {"ab", "(a)", "$9", "b"},      // no such group
      {"ab", "(a)", "$", "$b"},      // a lone dollar stays
      {"ab", "(a)", "${1", "${1b"},  // unclosed brace stays
      {"abc", "x*", "-", "-a-b-c-"},
      {"aab", "a*", "-", "-b-"},
      {"ExecStart=/old/qvusbagent -t", "ExecStart=.*qvusbagent", "ExecStart=/new/qvusbagent",
       "ExecStart=/new/qvusbagent -t"},
      {"no match here", "xyz", "-", "no match here"},
  };
  for (const auto& c : cases) {
    // A copy, because the function rewrites its argument; c.text still shows the original input if
    // the check fails.
    std::string text = c.text;
    ReplaceAllPatternInString(text, c.pattern, c.replacement);
    EXPECT_EQ(text, c.want) << c.text << " / " << c.pattern << " / " << c.replacement;
  }
}

// The pattern is compiled before anything is written to text, so a caller that catches the
// exception still has its input whole.
TEST(ReplaceAllPatternInString, InvalidPatternThrowsAndLeavesText) {
  std::string text = "abc";
  EXPECT_THROW(ReplaceAllPatternInString(text, "(", "x"), std::invalid_argument);
  EXPECT_EQ(text, "abc");
}

}  // namespace
}  // namespace hostutil
