// The logger's settings file, read for it: the logger sits below the store and opens no settings
// file of its own, so the store reads "conf/LoggerDetails.json" and hands the text over. Each
// program gives this reader to the logger where it starts (logger::SetLoggerDetailsReader in its
// main), before it starts a log.
#pragma once

#include <string>

#include "qvutils/errors/errors.h"

namespace qvutils {

// The settings file's text, read whole (a regular file of bounded size), or why it could not be
// read: "open <path>: <reason>" for every failure but a refusal, which names itself.
errors::Result<std::string> ReadLoggerDetailsFile(const std::string& path);

}  // namespace qvutils
