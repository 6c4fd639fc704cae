#include <string>
#include <vector>

#include "usb/agent/entry.h"

int main(int argc, char** argv) {
  return qvusbagent::Main(std::vector<std::string>(argv, argv + argc));
}
