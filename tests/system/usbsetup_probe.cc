// The installer's run with the bound on the report program given as the first argument, in
// seconds, for the tests in the sandbox: the shipped installer waits its fixed bound and has no
// switch to change it. The other arguments are passed on as the installer's own.
#include <chrono>
#include <string>
#include <vector>

#include "usb/setup/flow.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::vector<std::string> args = {argv[0]};
  args.insert(args.end(), argv + 2, argv + argc);
  return usbsetup::Main(args, std::chrono::seconds(std::stoi(argv[1])));
}
