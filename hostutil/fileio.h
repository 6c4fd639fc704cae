// Whole-file reading and writing for the service programs: existence checks, reading a file or
// stream whole, writing a trimmed text, JSON settings files, and pulling a piece out of a file.
// Every descriptor is opened close-on-exec and closed on every way out.
#pragma once

#include <sys/types.h>

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "hostutil/status.h"

namespace hostutil {

// True unless the file system says the path does not exist (other failures count as existing).
bool IsPathExists(const std::string& path);
// The same for the directory entry itself: a symbolic link counts even when its target is gone.
bool IsEntryExists(const std::string& path);

// Reads a JSON object of texts into target, keeping its other keys. Nothing is logged when the
// file cannot be opened; on any failure target is left as it was.
Status ReadJsonFileNoPrint(const std::string& path, Id& target);
// Reads any JSON value into target.
Status ReadJsonFileNoPrint(const std::string& path, nlohmann::json& target);

// The whole file without trailing newlines. A read failure part-way still returns what was read;
// only an open failure reports -1.
qvutils::errors::Result<std::string> ReadFileTrim(const std::string& path);

// Appends everything readable from fd to buffer, in chunks of up to 8000 bytes.
Status ReadIOReader(int fd, std::string& buffer);

// Trims leading and trailing newlines off text (the caller's text too) and replaces the file
// with one holding it, with exactly the bits mode from its first byte whatever the umask; a
// failure leaves the old file as it was.
Status WriteToFileTrim(const std::string& path, std::string& text, mode_t mode);

// DetailFromString over the file's text plus one newline; a missing file reads as empty.
std::string ReadFileAndGetContentBetween(const std::string& path, const std::string& start, const std::string& end,
                                         int occurrence);

// DetailFromString over the first line that lacks excluded and holds required, with required
// as the start pattern. An empty excluded text excludes every line.
std::string ReadFileAndGetReqContent(const std::string& path, const std::string& excluded, const std::string& required,
                                     const std::string& end, int occurrence);
// The same over a text already read (a file's text without its trailing newlines).
std::string ReqContentOf(const std::string& text, const std::string& excluded, const std::string& required,
                         const std::string& end, int occurrence);

}  // namespace hostutil
