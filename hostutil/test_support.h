// Test support for the host utilities: the library's temporary directory and whole-file helpers.
#pragma once

#include "qvutils/testing/test_support.h"

namespace hostutil::testing {

using qvutils::testing::TempDir;
using qvutils::testing::WriteFile;

inline std::string ReadFile(const std::string& path) { return qvutils::testing::FileText(path); }

}  // namespace hostutil::testing
