#include <string>
#include <vector>

#include "qvutils/base/stdfds.h"
#include "usb/unblock/flow.h"

int main(int argc, char** argv) {
  qvutils::PrepareStandardDescriptors();
  return unblock::Main(std::vector<std::string>(argv, argv + argc));
}
