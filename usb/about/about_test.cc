/*
 * Checks how a command line is read for help and version requests, what is then printed with which
 * exit status, and that the listed libraries have usable names and versions. RequestOf is tested
 * alone first, then through Answer, which writes to a string stream. The last test uses the real
 * component lists, while the test of the printed version text passes a fixed one.
 */
#include "usb/about/about.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "usb/about/transport.h"

namespace qvabout {
namespace {

TEST(About, RequestOfTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    Request want;
  } cases[] = {
      {{"qvusbagent"}, Request::None},
      {{}, Request::None},
      {{"qvusbagent", "-t", "&"}, Request::None},
      {{"qvusbreport", "block"}, Request::None},
      // The program's own path is no argument.
      {{"--help"}, Request::None},
      {{"./usbsetup", "-h"}, Request::Help},
      {{"./usbsetup", "--help"}, Request::Help},
      {{"qvusbagent", "--version"}, Request::Version},
      // Anywhere on the line, before any command word is acted on; the first one decides.
      {{"qvusbagent", "-t", "--version"}, Request::Version},
      {{"qvusbreport", "block", "--help", "--version"}, Request::Help},
      {{"qvusbreport", "--version", "-h"}, Request::Version},
      // Only the exact words.
      {{"unblock", "-help"}, Request::None},
      {{"unblock", "help"}, Request::None},
      {{"unblock", "-H"}, Request::None},
      {{"unblock", "--Version"}, Request::None},
      {{"unblock", "-v"}, Request::None},
      {{"unblock", "--help=x"}, Request::None},
  };
  for (const Case& c : cases) {
    // The joined arguments identify a failing case in the output.
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    EXPECT_EQ(RequestOf(c.args), c.want);
  }
}

TEST(About, AnswerPrintsTheUsageOrTheVersionAndEndsWithZero) {
  // The lambda must capture nothing, since ComponentList is a plain function pointer. Its fixed
  // entries keep the expected text independent of the real library versions.
  const ComponentList components = [] { return std::vector<Component>{{"Alpha", "1.2"}, {"Beta", "3.0 (x)"}}; };
  struct Case {
    std::vector<std::string> args;
    std::optional<int> want;
    std::string out;
  } cases[] = {
      {{"p", "-h"}, 0, "Usage: p\n"},
      {{"p", "--version"}, 0, "p " QV_PROJECT_VERSION "\nAlpha 1.2\nBeta 3.0 (x)\n"},
      {{"p", "start"}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::ostringstream out;
    EXPECT_EQ(Answer(c.args, "p", "Usage: p\n", components, out), c.want);
    EXPECT_EQ(out.str(), c.out);
  }
}

TEST(About, AnswerFailsWhenTheTextCannotBeWritten) {
  std::ostringstream out;
  // With badbit set every write fails, so Answer finds the stream failed after its flush and
  // returns 1.
  out.setstate(std::ios::badbit);
  EXPECT_EQ(Answer({"p", "--help"}, "p", "Usage: p\n", CommonComponents, out), 1);
}

TEST(About, VersionLineOpensWithTheProgramAndTheProjectVersion) {
  EXPECT_EQ(VersionLine("qvusbagent"), "qvusbagent " QV_PROJECT_VERSION);
}

// Every component names a library and a version that is known, and each library appears once.
TEST(About, ComponentsNameTheirVersions) {
  std::vector<Component> all = CommonComponents();
  const std::vector<Component> transport = TransportComponents();
  // Must be an ASSERT: it ends the test before entries 0 and 1 of a shorter list are read.
  ASSERT_GE(transport.size(), 2u);
  EXPECT_EQ(transport[0].Name, "OpenSSL");
  EXPECT_EQ(transport[1].Name, "libcurl");
  all.insert(all.end(), transport.begin(), transport.end());
  std::vector<std::string> names;
  for (const Component& c : all) {
    SCOPED_TRACE(c.Name);
    EXPECT_FALSE(c.Name.empty());
    // VersionText puts one space between name and version, so a space in a name would hide where
    // the version starts.
    EXPECT_EQ(c.Name.find(' '), std::string::npos);
    // A version starts with a digit ("3.0.17 1 Jul 2025", "7.88.1", "20220601+dfsg-1+b1").
    ASSERT_FALSE(c.Version.empty());
    EXPECT_TRUE(c.Version[0] >= '0' && c.Version[0] <= '9') << c.Version;
    // names holds only the components before this one, so it must be added after the count.
    EXPECT_EQ(std::count(names.begin(), names.end(), c.Name), 0);
    names.push_back(c.Name);
  }
  EXPECT_EQ(names[0], "RE2");
}

}  // namespace
}  // namespace qvabout
