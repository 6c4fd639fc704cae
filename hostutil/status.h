// The results the host utilities share: a status text and code side by side ("No Error" and 0 on
// success, -1 in general, -2 for a command that ran and exited non-zero), and `Id`, the text map
// an agent settings file is read into.
#pragma once

#include <string>
#include <unordered_map>

#include "qvutils/errors/errors.h"

namespace hostutil {

// Status and failure value are the same record: a message and a code.
using Status = qvutils::errors::Error;

using Id = std::unordered_map<std::string, std::string>;

inline Status Failed(std::string text, int code = -1) { return Status{std::move(text), code}; }

}  // namespace hostutil
