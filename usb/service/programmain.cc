/*
 * Starts a program in a fixed order: descriptors are prepared first, because answering a question
 * already writes to standard output, and flow runs only if nothing was answered.
 */
#include "usb/service/programmain.h"

#include <iostream>

#include "qvutils/base/stdfds.h"
#include "usb/about/about.h"

namespace usbservice {

int ServiceProgramMain(int argc, char** argv, const char* program, const char* usage,
                       const std::function<int(const std::vector<std::string>&)>& flow) {
  qvutils::PrepareStandardDescriptors();
  const std::vector<std::string> args(argv, argv + argc);
  if (const auto answered = qvabout::Answer(args, program, usage, qvabout::CommonComponents, std::cout)) {
    return *answered;
  }
  return flow(args);
}

}  // namespace usbservice
