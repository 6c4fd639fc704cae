#include <string>
#include <vector>

#include "usb/setup/flow.h"

int main(int argc, char** argv) {
  return usbsetup::Main(std::vector<std::string>(argv, argv + argc));
}
