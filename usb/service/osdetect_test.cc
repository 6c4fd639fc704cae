/*
 * Checks how the distribution's name is chosen and how the run-level layout follows from it. The
 * name tests write release files below a temporary root and hand OsNameFrom a ready lsb_release
 * result, so the machine they run on has no say. The fixture tests let the code look lsb_release
 * up on PATH, which is narrowed to a directory of stubs, and so can also tell whether the command
 * was run. PATH and the run-level directories belong to the whole process: the fixture restores
 * the first, and the layout test clears the second before a row.
 */
#include "usb/service/osdetect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

#include "qvutils/testing/test_support.h"
#include "usb/service/names.h"

namespace usbservice {
namespace {

using qvutils::testing::FileText;
using qvutils::testing::LogCapture;
using qvutils::testing::TempDir;
using qvutils::testing::WriteFile;
using ::testing::Contains;

// These texts are read during static initialization, before a test runs. The test data macro has
// to expand to a string literal, because it is joined to the file name by literal concatenation.
const std::string kDebianOsRelease = FileText(QV_SERVICE_TESTDATA "/os-release-debian12.txt");
const std::string kDebianLsb = FileText(QV_SERVICE_TESTDATA "/lsb_release-a.txt");
// Debian 11's and 13's own os-release and "lsb_release -a" output (Debian 13's lsb_release is a
// shell script that prints os-release's values; 13's os-release adds DEBIAN_VERSION_FULL).
const std::string kDebian11OsRelease = FileText(QV_SERVICE_TESTDATA "/os-release-debian11.txt");
const std::string kDebian11Lsb = FileText(QV_SERVICE_TESTDATA "/lsb_release-a-debian11.txt");
const std::string kDebian13OsRelease = FileText(QV_SERVICE_TESTDATA "/os-release-debian13.txt");
const std::string kDebian13Lsb = FileText(QV_SERVICE_TESTDATA "/lsb_release-a-debian13.txt");

// "lsb_release -a" as the logged run returns it: trailing newlines gone.
qvutils::errors::Result<qvutils::ProcessOutcome> lsbRan(std::string output, int exitStatus = 0) {
  while (!output.empty() && output.back() == '\n') output.pop_back();
  // A non-zero exitStatus still makes a successful Result: the command ran and its output can be
  // read. A command that could not be started is kLsbMissing instead.
  qvutils::ProcessOutcome ran;
  ran.out = output;
  ran.exitStatus = exitStatus;
  return ran;
}
// The error side of the Result, with no outcome and so no output to fall back on.
const qvutils::errors::Result<qvutils::ProcessOutcome> kLsbMissing{
    qvutils::errors::Error{"exec: \"lsb_release\": executable file not found in $PATH", -1}};

// In os-release PRETTY_NAME competes with NAME, a blank and VERSION, and the longer one wins.
// "Ubuntu 22.04.3 LTS" has 18 characters and the combination 36, so the combination is taken; "Foo
// 1.0 LTS" and "Bar 1.0 LTS" both have 11, and PRETTY_NAME stays. For Arch Linux the missing
// VERSION leaves "Arch Linux " with 11 characters against 10, so the trailing blank is part of the
// expected name.
TEST(GetOsName, ReleaseFilesAndLsbRelease) {
  struct Case {
    const char* name;
    // A release file that is not listed does not exist below the root, so a row also fixes which
    // source is used when the others are missing.
    std::map<std::string, std::string> files;  // below /etc
    // Passed in ready-made, so a row can pair any set of files with output, a failing exit status
    // or a missing command.
    qvutils::errors::Result<qvutils::ProcessOutcome> lsb;
    std::string want;
  } cases[] = {
      // The NAME line is found although PRETTY_NAME comes first.
      {"Debian 12", {{"os-release", kDebianOsRelease}}, lsbRan(kDebianLsb), "Debian GNU/Linux 12 (bookworm)"},
      {"Debian 11", {{"os-release", kDebian11OsRelease}}, lsbRan(kDebian11Lsb), "Debian GNU/Linux 11 (bullseye)"},
      {"Debian 13", {{"os-release", kDebian13OsRelease}}, lsbRan(kDebian13Lsb), "Debian GNU/Linux 13 (trixie)"},
      {"Debian 13 without lsb_release",
       {{"os-release", kDebian13OsRelease}},
       kLsbMissing,
       "Debian GNU/Linux 13 (trixie)"},
      {"equal lengths: PRETTY_NAME",
       {{"os-release", "PRETTY_NAME=\"Foo 1.0 LTS\"\nNAME=\"Bar\"\nVERSION=\"1.0 LTS\"\n"}},
       kLsbMissing,
       "Foo 1.0 LTS"},
      {"longer combination",
       {{"os-release",
         "NAME=\"Ubuntu\"\nVERSION=\"22.04.3 LTS (Jammy Jellyfish)\"\nID=ubuntu\nPRETTY_NAME=\"Ubuntu 22.04.3 "
         "LTS\"\n"}},
       kLsbMissing,
       "Ubuntu 22.04.3 LTS (Jammy Jellyfish)"},
      {"missing VERSION leaves a blank",
       {{"os-release", "PRETTY_NAME=\"Arch Linux\"\nNAME=\"Arch Linux\"\nID=arch\n"}},
       kLsbMissing,
       "Arch Linux "},
      {"tabs and runs of blanks collapse in the combination",
       {{"os-release", "NAME=\"Foo\t\tLinux\"\nVERSION=\"2  (a\t b)\"\nPRETTY_NAME=\"Foo\"\n"}},
       kLsbMissing,
       "Foo Linux 2 (a b)"},
      {"PRETTY_NAME is not collapsed",
       {{"os-release", "NAME=Foo\tLinux\nVERSION=1.0\nPRETTY_NAME=\"Foo  Linux   1.0 (x y z)\"\n"}},
       kLsbMissing,
       "Foo  Linux   1.0 (x y z)"},
      {"a VERSION_ID line before NAME is not VERSION",
       {{"os-release", "VERSION_ID=\"9\"\nNAME=\"Rocky Linux\"\nVERSION=\"9.3 (Blue Onyx)\"\nPRETTY_NAME=\"Rocky\"\n"}},
       kLsbMissing,
       "Rocky Linux 9.3 (Blue Onyx)"},
      {"pardus in any case ignores os-release",
       {{"os-release", kDebianOsRelease}},
       lsbRan("Distributor ID:\tPardus\nDescription:\tPARDUS 21.4 Yirmibir\nRelease:\t21.4\n"),
       "PARDUS 21.4 Yirmibir"},
      {"SuSE-release: first line, trimmed",
       {{"SuSE-release", " \tSUSE Linux Enterprise Server 11 (i586)\t \nVERSION = 11\nPATCHLEVEL = 4\n"}},
       lsbRan("Description:\tSUSE Linux Enterprise Server 11 (i586)\n"),
       "SUSE Linux Enterprise Server 11 (i586)"},
      {"lsb_release description as printed", {}, lsbRan(kDebianLsb), "Debian GNU/Linux 12 (bookworm)"},
      {"lsb_release of Debian 11", {}, lsbRan(kDebian11Lsb), "Debian GNU/Linux 11 (bullseye)"},
      {"lsb_release of Debian 13", {}, lsbRan(kDebian13Lsb), "Debian GNU/Linux 13 (trixie)"},
      {"Description on the last line", {}, lsbRan("Distributor ID:\tX\nDescription:\tMy OS 3"), "My OS 3"},
      {"Thin output is not used: redhat-release decides",
       {{"redhat-release", "Red Hat Enterprise Linux Server release 7.9 (Maipo)\n\n"}},
       lsbRan("Distributor ID:\tThinStation\nDescription:\tThinStation 7\n"),
       "Red Hat Enterprise Linux Server release 7.9 (Maipo)"},
      {"Thin output and no files: the lower-cased description",
       {},
       lsbRan("Distributor ID:\tThinStation\nDescription:\tThinStation 7\n"),
       "thinstation 7"},
      {"failed lsb_release: centos-release before fedora-release",
       {{"centos-release", "CentOS Linux release 7.9.2009 (Core)\n"}, {"fedora-release", "Fedora release 38\n"}},
       kLsbMissing,
       "CentOS Linux release 7.9.2009 (Core)"},
      {"fedora-release",
       {{"fedora-release", "Fedora release 38 (Thirty Eight)\n"}},
       kLsbMissing,
       "Fedora release 38 (Thirty Eight)"},
      {"lsb-release",
       {{"lsb-release",
         "DISTRIB_ID=LinuxMint\nDISTRIB_RELEASE=21.2\nDISTRIB_DESCRIPTION=\"Linux Mint 21.2 Victoria\"\n"}},
       kLsbMissing,
       "Linux Mint 21.2 Victoria"},
      {"lsb_release exiting non-zero: its lower-cased description",
       {},
       lsbRan("Description:\tSome OS 1\n", 1),
       "some os 1"},
      {"nothing at all", {}, kLsbMissing, ""},
  };
  for (const Case& c : cases) {
    // A new root for each row: an os-release left over from the row before would decide the next
    // name.
    TempDir root;
    for (const auto& [name, content] : c.files) WriteFile(root / ("etc/" + name), content);
    // EXPECT rather than ASSERT, so one wrong name does not hide the rows after it; the row's name
    // marks the failure.
    EXPECT_EQ(OsNameFrom(root.Path(), c.lsb), c.want) << c.name;
  }
}

// The capture has to exist before OsNameFrom runs, as the lines are written during that call.
TEST(GetOsName, LogsTheChoice) {
  LogCapture log;
  TempDir root;
  WriteFile(root / "etc/os-release", kDebianOsRelease);
  OsNameFrom(root.Path(), kLsbMissing);
  // The logged path is the one of a live system, without the temporary root in front.
  EXPECT_THAT(log.Lines(), Contains("Reading /etc/os-release"));
  // Contains compares whole lines, so both blanks after the hyphen count.
  EXPECT_THAT(log.Lines(), Contains("Considering PRETTY_NAME as os name -  Debian GNU/Linux 12 (bookworm)"));
  EXPECT_THAT(log.Lines(), Contains("Got OS Name : Debian GNU/Linux 12 (bookworm)"));
}

// A search path holding only the stubs made here, restored afterwards.
class StubPathTest : public ::testing::Test {
 protected:
  // An unset PATH is remembered as an empty string, since a std::string must not be built from a
  // null pointer.
  StubPathTest() : m_oldPath(getenv("PATH") ? getenv("PATH") : "") { setenv("PATH", m_bin.Path().c_str(), 1); }
  // Runs before the members are destroyed, so PATH has stopped naming the stub directory by the
  // time m_bin goes.
  ~StubPathTest() override { setenv("PATH", m_oldPath.c_str(), 1); }

  // An lsb_release that leaves a trace of every run and prints output (no quote in it).
  static void StubLsbRelease(const TempDir& bin, const std::string& output) {
    // The stub gets by with the shell's own echo and printf, as PATH leads to no other tools while
    // it runs. The output stands between single quotes, which a quote inside it would end early;
    // '%s' keeps percent signs and backslashes as they are.
    WriteFile(bin / "lsb_release", "#!/bin/sh\necho ran >> " + bin / "runs" + "\nprintf '%s' '" + output + "'\n", 0755);
  }
  // A stub that never ran leaves no "runs" file, and the missing file reads as an empty text.
  static bool LsbReleaseRan(const TempDir& bin) { return !FileText(bin / "runs").empty(); }

  // The tests using this root write nothing below it: it is a machine without release files.
  TempDir m_root;
  TempDir m_bin;
  std::string m_oldPath;
};

// Checks the layout and also what it took to find it. The redhat-release row installs an
// lsb_release that would answer openSUSE; both sources lead to the RedHat layout, so only the
// missing trace proves that the file alone decided. The Debian rows show the reverse: their
// os-release does not settle the SuSE question, and the command is run.
TEST_F(StubPathTest, RunLevelLayout) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::string lsbOutput;  // empty: no lsb_release at all
    RunLevelDirectories want;
    // Tells something only in rows with an lsbOutput; without a stub there is nothing that could
    // leave a trace.
    bool lsbRuns;
  } cases[] = {
      {"redhat-release: no lsb_release run",
       {{"redhat-release", "CentOS release 6.10 (Final)\n"}},
       "Description:\topenSUSE\n",
       kRedhatRunLevels,
       false},
      {"SuSE-release", {{"SuSE-release", "openSUSE 13.2 (i586)\n"}}, "", kRedhatRunLevels, false},
      {"SLES in os-release",
       {{"os-release", "NAME=\"SLES\"\nVERSION=\"15-SP5\"\nPRETTY_NAME=\"SUSE Linux Enterprise Server 15 SP5\"\n"}},
       "",
       kRedhatRunLevels,
       false},
      {"openSUSE from lsb_release",
       {},
       "Distributor ID:\topenSUSE\nDescription:\topenSUSE Leap 15.5\n",
       kRedhatRunLevels,
       true},
      {"Debian", {{"os-release", kDebianOsRelease}}, kDebianLsb, kDebianRunLevels, true},
      {"Debian 11", {{"os-release", kDebian11OsRelease}}, kDebian11Lsb, kDebianRunLevels, true},
      {"Debian 13", {{"os-release", kDebian13OsRelease}}, kDebian13Lsb, kDebianRunLevels, true},
      {"nothing known", {}, "", kDebianRunLevels, false},
  };
  for (const Case& c : cases) {
    TempDir root;
    TempDir bin;
    // Each row has its own stub directory, so neither a stub nor its trace carries over. The
    // fixture's destructor still puts back the PATH from before the test.
    setenv("PATH", bin.Path().c_str(), 1);
    for (const auto& [name, content] : c.files) WriteFile(root / ("etc/" + name), content);
    if (!c.lsbOutput.empty()) StubLsbRelease(bin, c.lsbOutput);
    // Cleared first, because neighbouring rows expect the same layout and a value left from the
    // row before would pass unnoticed.
    SetRunLevelDirectories({});
    InitializeDirectories(root.Path());
    EXPECT_EQ(CurrentRunLevelDirectories(), c.want) << c.name;
    EXPECT_EQ(LsbReleaseRan(bin), c.lsbRuns) << c.name;
  }
}

// With nothing to go on, the name is empty, the SuSE test says no and the Debian layout is the
// default.
TEST_F(StubPathTest, NoReleaseFilesAndNoLsbRelease) {
  LogCapture log;
  EXPECT_EQ(GetOsName(m_root.Path()), "");
  EXPECT_FALSE(IsLocalMachineSuseFlavor(m_root.Path()));
  InitializeDirectories(m_root.Path());
  EXPECT_EQ(CurrentRunLevelDirectories(), kDebianRunLevels);
  EXPECT_THAT(log.Lines(), Contains("Initializing the Directories for Debian : /etc/*"));
}

// Without release files the answer has to come from lsb_release, and the trace confirms that it
// was asked.
TEST_F(StubPathTest, SuseFlavorFromTheName) {
  StubLsbRelease(m_bin, "Distributor ID:\tSUSE\nDescription:\tSUSE Linux Enterprise Server 12 SP5\n");
  EXPECT_TRUE(IsLocalMachineSuseFlavor(m_root.Path()));
  EXPECT_TRUE(LsbReleaseRan(m_bin));
}

}  // namespace
}  // namespace usbservice
