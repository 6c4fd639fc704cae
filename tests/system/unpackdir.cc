/*
 * Turns a package tarball into a directory inside the sandbox and runs the package's programs from
 * it. UnpackAddOn's returned path is what the other two functions take as dir. Bad input or an
 * incomplete package throws, while a program's exit status is left to the caller or checked with
 * gtest expectations.
 */
#include "tests/system/unpackdir.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/system/agenttree.h"

namespace qvtest {

std::string UnpackAddOn(Sandbox& sb, const std::string& tarball) {
  const std::string suffix = ".tar.gz";
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is the file
  // name.
  const std::string file = tarball.substr(tarball.rfind('/') + 1);
  // The size test comes first: it keeps the subtraction from wrapping and refuses a bare
  // ".tar.gz", which would leave no directory name.
  if (file.size() <= suffix.size() || file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0)
    throw std::runtime_error("not a .tar.gz: " + tarball);
  // "/b/x-1.tar.gz" gives "<scratch>/x-1"; the archive's top directory must carry that name.
  const std::string dir = sb.Scratch() + "/" + file.substr(0, file.size() - suffix.size());

  const RunResult r = sb.Run({"tar", "-xzf", tarball, "-C", sb.Scratch()});
  if (r.status != 0) throw std::runtime_error("tar -xzf " + tarball + " failed: " + r.err);
  for (const char* name : {"usbsetup", "unblock", "qvusbagent", "qvusbreport"}) {
    if (sb.Run({"test", "-f", dir + "/" + name, "-a", "-x", dir + "/" + name}).status != 0)
      throw std::runtime_error(std::string("no executable ") + name + " in " + dir);
  }
  if (!sb.Exists(dir + "/usb.json")) throw std::runtime_error("no usb.json in " + dir);
  return dir;
}

RunResult RunFromUnpackDir(Sandbox& sb, const std::string& dir, const std::string& program,
                           const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  std::vector<std::string> argv = {"./" + program};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.cwd = dir;
  options.timeout = timeout;
  return sb.Run(argv, options);
}

void InstallThenUninstall(Sandbox& sb, const std::string& dir, const std::string& agentDir) {
  // Written before usbsetup runs, since the programs find agentDir through it.
  WriteAgentSettings(sb, "/etc/halvornagent/qvagentsettings.json", agentDir);
  sb.Stub("systemctl", "#!/bin/sh\nexit 0\n");
  sb.MakeDir("/etc/systemd/system");

  const RunResult setup = RunFromUnpackDir(sb, dir, "usbsetup", {}, std::chrono::seconds(90));
  // EXPECT rather than ASSERT, so unblock still runs after a failed setup.
  EXPECT_EQ(setup.status, 0) << "usbsetup: " << setup.out << setup.err;
  const RunResult removal = RunFromUnpackDir(sb, dir, "unblock", {}, std::chrono::seconds(90));
  EXPECT_EQ(removal.status, 0) << "unblock: " << removal.out << removal.err;
}

}  // namespace qvtest
