#include "qvutils/base/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qvutils/testing/test_support.h"

namespace qvutils {
namespace {

TEST(DetailFromString, Cases) {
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

// The two forms differ in their messages and in how a missing occurrence is reported.
TEST(DetailFromString, LibraryAndServiceForms) {
  struct {
    const char* name;
    DetailForm form;
    std::string start, end, text;
    int n;
    std::string want;
    std::vector<std::string> logged;
  } cases[] = {
      {"library: no start", DetailForm::Library, "x=", "\n", "a=1\n", 0, "",
       {"Getting Required Detail : x=", "No occurrence of startString."}},
      {"service: no start", DetailForm::Service, "x=", "\n", "a=1\n", 0, "",
       {"Getting Required Detail : x=", "No occurrence of start_string"}},
      {"library: invalid start", DetailForm::Library, "(", "\n", "(\n", 0, "",
       {"Getting Required Detail : (", "Unable to compile Start Regexp"}},
      {"service: invalid start", DetailForm::Service, "(", "\n", "(\n", 0, "",
       {"Getting Required Detail : (", "No occurrence of start_string"}},
      {"library: past the last match is a fault", DetailForm::Library, "a=", "\n", "a=1\n", 1, "",
       {"Getting Required Detail : a=",
        "In ParserUtil.DetailFromString() => Recovered from Panic : index out of range [1] with length 1"}},
      {"service: past the last match is silent", DetailForm::Service, "a=", "\n", "a=1\n", 1, "",
       {"Getting Required Detail : a="}},
      {"library: bad negative index", DetailForm::Library, "a=", "\n", "a=1\n", -2, "",
       {"Getting Required Detail : a=", "Invalid index: -1"}},
      {"library: end nowhere", DetailForm::Library, "a=", ";", "a=1\n", 0, "",
       {"Getting Required Detail : a=", "No occurrence of endString."}},
      {"library: end only before", DetailForm::Library, "b=", ";", "a;b=2", 0, "",
       {"Getting Required Detail : b=", "No occurrence of endString after nth occurrence of startString."}},
      {"service: end \"\\n\" needs a newline after", DetailForm::Service, "b=", "\n", "a\nb=2", 0, "",
       {"Getting Required Detail : b="}},
      {"found", DetailForm::Service, "a=", "\n", "a=1\n", 0, "1",
       {"Getting Required Detail : a=", "Got Required Detail : 1"}},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    EXPECT_EQ(DetailFromString(c.start, c.end, c.text, c.n, c.form), c.want) << c.name;
    EXPECT_EQ(log.Lines(), c.logged) << c.name;
  }
}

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
