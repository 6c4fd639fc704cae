#include "usb/service/osdetect.h"

#include <string_view>

#include "hostutil/command.h"
#include "hostutil/fileio.h"
#include "hostutil/text.h"
#include "qvutils/errors/errors.h"
#include "qvutils/logger/logger.h"
#include "usb/service/names.h"

namespace usbservice {

namespace {

using hostutil::DetailFromString;
using hostutil::IsPathExists;
using hostutil::ReadFileAndGetContentBetween;
using qvutils::logger::CommonLogger;

std::string lowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool contains(std::string_view text, std::string_view piece) { return text.find(piece) != std::string_view::npos; }

std::string stripQuotes(const std::string& s) {
  size_t begin = s.find_first_not_of('"');
  if (begin == std::string::npos) return {};
  return s.substr(begin, s.find_last_not_of('"') - begin + 1);
}

std::string trimBlanksAndTabs(const std::string& s) {
  size_t begin = s.find_first_not_of(" \t");
  if (begin == std::string::npos) return {};
  return s.substr(begin, s.find_last_not_of(" \t") - begin + 1);
}

// A "KEY=value" line's value up to the end of the line, quotes stripped; text is a release file's
// text without its trailing newlines.
std::string releaseValueOf(const std::string& text, const std::string& key) {
  return stripQuotes(DetailFromString(key, "\n", text + "\n", 0));
}

std::string releaseValue(const std::string& file, const std::string& key) {
  return releaseValueOf(hostutil::ReadFileTrim(file).value_or(""), key);
}

std::string osNameFromOsRelease(const std::string& file) {
  CommonLogger().Println("Reading /etc/os-release");
  // Read once: the three values come from the same version of the file.
  const std::string text = hostutil::ReadFileTrim(file).value_or("");
  std::string name = stripQuotes(hostutil::ReqContentOf(text, "PRETTY_NAME=", "NAME=", "\n", 0));
  std::string version = releaseValueOf(text, "VERSION=");
  std::string combination = name + " " + version;
  hostutil::ReplaceAllPatternInString(combination, R"(\s+)", " ");
  std::string prettyName = releaseValueOf(text, "PRETTY_NAME=");
  // The longer of the two says more; on a tie the distribution's own pretty name wins.
  if (prettyName.size() < combination.size()) {
    CommonLogger().Println("Considering os name as a combination of NAME + VERSION (as length is greater) - ",
                           combination);
    return combination;
  }
  CommonLogger().Println("Considering PRETTY_NAME as os name - ", prettyName);
  return prettyName;
}

}  // namespace

std::string OsNameFrom(const std::string& root, const qvutils::errors::Result<qvutils::ProcessOutcome>& lsbRelease) {
  // What it printed counts also when it failed. The output has its trailing newlines removed;
  // put one back so a last "Description:" line still has an end.
  const std::string lsbOutput = hostutil::OutputOf(lsbRelease);
  std::string description = DetailFromString("Description:", "\n", lsbOutput + "\n", 0);
  std::string lsbDescription = lowerAscii(description);

  std::string name;
  std::string osRelease = root + kOsReleaseFile;
  std::string suseRelease = root + kSuseReleaseFile;
  // Pardus ships an os-release that names its Debian base instead of itself.
  if (IsPathExists(osRelease) && !contains(lsbDescription, "pardus")) {
    name = osNameFromOsRelease(osRelease);
  } else if (IsPathExists(suseRelease)) {
    CommonLogger().Println("Reading /etc/SuSE-release");
    name = trimBlanksAndTabs(ReadFileAndGetContentBetween(suseRelease, "", "\n", 0));
  } else if (qvutils::StatusOf(lsbRelease).Ok() && !contains(lsbOutput, "Thin")) {
    name = description;
  } else {
    struct Source {
      const std::string& file;
      const char* log;
    };
    const Source wholeFiles[] = {{kRedhatReleaseFile, "Reading /etc/redhat-release"},
                                 {kCentosReleaseFile, "Reading /etc/centos-release"},
                                 {kFedoraReleaseFile, "Reading /etc/fedora-release"}};
    bool found = false;
    for (const Source& source : wholeFiles) {
      if (IsPathExists(root + source.file)) {
        CommonLogger().Println(source.log);
        name = hostutil::ReadFileTrim(root + source.file).value_or("");
        found = true;
        break;
      }
    }
    if (!found && IsPathExists(root + kLsbReleaseFile)) {
      CommonLogger().Println("Reading /etc/lsb-release");
      name = releaseValue(root + kLsbReleaseFile, "DISTRIB_DESCRIPTION=");
      found = true;
    }
    if (!found) name = lsbDescription;
  }
  CommonLogger().Println("Got OS Name :", name);
  return name;
}

std::string GetOsName(const std::string& root) { return OsNameFrom(root, hostutil::RunProgram("lsb_release", {"-a"})); }

bool IsLocalMachineSuseFlavor(const std::string& root) {
  if (IsPathExists(root + kSuseReleaseFile)) return true;
  std::string name = lowerAscii(GetOsName(root));
  return contains(name, "suse") || contains(name, "sles");
}

void InitializeDirectories(const std::string& root) {
  qvutils::errors::RecoverSilently([&] {
    CommonLogger().Println("Entered InitializeDirectories");
    // Only asked when there is no redhat-release, which spares lsb_release on RedHat-like systems.
    bool redhatLayout = IsPathExists(root + kRedhatReleaseFile) || IsLocalMachineSuseFlavor(root);
    if (redhatLayout) {
      CommonLogger().Println("Initializing the Directories for Redhat : /etc/rc.d/*");
      SetRunLevelDirectories(kRedhatRunLevels);
    } else {
      CommonLogger().Println("Initializing the Directories for Debian : /etc/*");
      SetRunLevelDirectories(kDebianRunLevels);
    }
  });
}

std::string GetOsName() { return GetOsName(""); }
bool IsLocalMachineSuseFlavor() { return IsLocalMachineSuseFlavor(""); }
void InitializeDirectories() { InitializeDirectories(""); }

}  // namespace usbservice
