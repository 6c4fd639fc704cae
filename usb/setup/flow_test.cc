/*
 * Drives RegisterAndStartService through a table of outcomes and checks its exit status and log
 * lines for each. The fault rows pass the real registration or start with a throwing step; the
 * other operations are stubs with a fixed result, so a row shows where the sequence ends.
 */
#include "usb/setup/flow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "qvutils/testing/test_support.h"

namespace usbsetup {
namespace {

namespace errors = qvutils::errors;
using qvutils::testing::LogCapture;
using qvutils::testing::TempDir;
using ::testing::Contains;
using ::testing::Not;

// The real operations with their systemd test made to throw: each guard stops the fault and
// hands back "Unknown error caused panic" -4, which is not success.
TEST(InstallerFlow, StoppedFaultIsNotSuccess) {
  TempDir root;
  const usbservice::Places places{root.Path(), usbservice::UsbPathsFor(root / "agent")};
  const usbservice::ServiceSteps throwing{[]() -> bool { throw std::runtime_error("injected"); }};
  // Both lambdas hold places and throwing by reference, so those must outlive the table of cases
  // that stores copies of the lambdas.
  const auto faultyRegister = [&] { return usbservice::UsbServiceRegister(places, throwing); };
  const auto faultyStart = [&] { return usbservice::StartQvUsbService(places, throwing); };
  const auto fine = [] { return errors::NoError; };
  // Takes the place of IsServiceRunning, which would sleep three seconds and ask the machine's own
  // service manager.
  const auto running = [] { return true; };
  const auto down = [] { return false; };
  struct Case {
    const char* name;
    ServiceOperations operations;
    int status;
    std::vector<std::string> logged, notLogged;
  };
  const Case cases[] = {
      {"register faults",
       {faultyRegister, fine, running},
       1,
       {"Entered UsbServiceRegister", "Error in registering USB service"},
       {"Successfully Registered USB service", "Starting Agent Service"}},
      {"start faults",
       {fine, faultyStart, running},
       1,
       {"Successfully Registered USB service", "Starting Agent Service", "Error in starting USB service"},
       {"USB service started successfully"}},
      {"started, then down",
       {fine, fine, down},
       1,
       {"Successfully Registered USB service", "USB service is not running after its start"},
       {"USB service started successfully"}},
      {"both succeed and it runs",
       {fine, fine, running},
       0,
       {"Successfully Registered USB service", "USB service started successfully"},
       {"Error in registering USB service", "Error in starting USB service",
        "USB service is not running after its start"}},
  };
  // Pins the value the guard returns, so status 1 in the fault rows is known to come from a
  // stopped exception and not from an ordinary registration error.
  EXPECT_EQ(faultyRegister(), errors::UnknownPanic);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_EQ(RegisterAndStartService(c.operations), c.status);
    const auto lines = log.Lines();
    // Contains with a plain string compares whole log lines, not parts of them, so each text in
    // the table has to be the complete line.
    for (const auto& l : c.logged) EXPECT_THAT(lines, Contains(l));
    for (const auto& l : c.notLogged) EXPECT_THAT(lines, Not(Contains(l)));
  }
}

}  // namespace
}  // namespace usbsetup
