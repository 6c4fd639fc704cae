#include <string>
#include <vector>

#include "qvutils/base/stdfds.h"
#include "qvutils/store/processes.h"
#include "usb/report/flow.h"

int main(int argc, char** argv) {
  qvutils::PrepareStandardDescriptors();
  qvutils::SetProgramName(argv[0]);
  return qvusbreport::Main(std::vector<std::string>(argv, argv + argc));
}
