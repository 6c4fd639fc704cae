#include <string>
#include <vector>

#include "usb/unblock/flow.h"

int main(int argc, char** argv) {
  return unblock::Main(std::vector<std::string>(argv, argv + argc));
}
