#include <string>
#include <vector>

#include "qvutils/base/stdfds.h"
#include "usb/setup/flow.h"

int main(int argc, char** argv) {
  qvutils::PrepareStandardDescriptors();
  return usbsetup::Main(std::vector<std::string>(argv, argv + argc));
}
