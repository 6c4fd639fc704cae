// The add-on as an administrator gets it: its tarball unpacked in the sandbox's scratch
// directory, and usbsetup and unblock run from that directory as "./usbsetup" and "./unblock".
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tests/system/sandbox.h"

namespace qvtest {

// Unpacks the add-on's tarball with tar into the sandbox's scratch directory and returns the
// unpack directory (<scratch>/qvusb-<version>-<arch>, named as the tarball); throws when tar
// fails or the directory lacks one of the programs or "usb.json".
[[nodiscard]] std::string UnpackAddOn(Sandbox& sb, const std::string& tarball);

// Runs program of the unpack directory dir as an administrator does: from dir, as "./<program>".
[[nodiscard]] RunResult RunFromUnpackDir(Sandbox& sb, const std::string& dir, const std::string& program,
                                         const std::vector<std::string>& args = {},
                                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Installs the add-on from dir with usbsetup and removes it again with unblock, the agent at
// agentDir found through the service programs' settings file, on a systemd machine whose
// systemctl accepts everything (the daemon itself is not what such a test is about). Fails the
// test unless both end with status 0.
void InstallThenUninstall(Sandbox& sb, const std::string& dir, const std::string& agentDir);

}  // namespace qvtest
