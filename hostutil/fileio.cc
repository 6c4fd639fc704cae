/*
 * Adds two things to the qvutils file calls it wraps: decoding JSON into a target that changes
 * only on success, and cutting a piece out of a file's text. Both ReadJsonFileNoPrint overloads
 * share one template, which reads the bytes and lets the decodeInto overload for the target's type
 * parse and store them. The two file extractors go through ReadFileTrim, take a failed read as
 * empty text and leave the pattern matching to DetailFromString.
 */
#include "hostutil/fileio.h"

#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "hostutil/text.h"
#include "qvutils/base/jsonparse.h"
#include "qvutils/base/wholefile.h"
#include "qvutils/errors/errors.h"
#include "qvutils/logger/logger.h"
#include "qvutils/store/files.h"
#include "qvutils/store/json.h"

namespace hostutil {

namespace {

using qvutils::logger::CommonLogger;

const char* jsonTypeName(const nlohmann::json& v) { return v.type_name(); }

// Decodes a JSON object of texts; the target changes only when the whole object is valid.
std::string decodeInto(const std::string& bytes, Id& target) {
  qvutils::errors::Result<nlohmann::json> parsed = qvutils::ParseJsonBounded(bytes);
  if (!parsed) {
    const std::string& refusal = parsed.error().Message;
    return refusal.starts_with("json: nesting") ? refusal : "invalid JSON";
  }
  const nlohmann::json& doc = *parsed;
  if (!doc.is_object()) {
    return std::string("cannot read JSON ") + jsonTypeName(doc) + " into a map of texts";
  }
  // Checks every value before the next loop stores one. With {"A": "x", "Port": 8080} the number
  // is refused while A is still unwritten; a single merged loop could leave the target half
  // updated.
  for (const auto& [key, value] : doc.items()) {
    if (!value.is_string()) {
      return std::string("cannot read JSON ") + jsonTypeName(value) + " of key \"" + key + "\" into a text";
    }
  }
  for (const auto& [key, value] : doc.items()) target[key] = value.get<std::string>();
  return "";
}

// Replaces the whole target, where the Id overload merges keys into it.
std::string decodeInto(const std::string& bytes, nlohmann::json& target) {
  qvutils::errors::Result<nlohmann::json> parsed = qvutils::ParseJsonBounded(bytes);
  if (!parsed) {
    const std::string& refusal = parsed.error().Message;
    return refusal.starts_with("json: nesting") ? refusal : "invalid JSON";
  }
  target = std::move(*parsed);
  return "";
}

template <class Target>
Status readJsonFile(const std::string& path, Target& target) {
  return qvutils::errors::RecoverSilently([&] {
    // A read can return a result and still have failed, so the callback's failure is kept and
    // checked before the bytes reach the parser.
    Status readFailure = qvutils::errors::NoError;
    qvutils::errors::Result<std::string> read =
        qvutils::ReadWholeFile(path, [&](const Status& failure) { readFailure = failure; });
    // No log line for a file that could not be opened.
    if (!read) return Failed(read.error().Message);
    if (!readFailure.Ok()) {
      CommonLogger().Println("Unable to Read Json File :", path);
      return Failed(std::move(readFailure.Message));
    }
    // An empty string is decodeInto's sign of success, so each refusal must carry some text.
    std::string failure = decodeInto(*read, target);
    if (!failure.empty()) {
      CommonLogger().Println("Unable to UnMarshal Json File :", path, failure);
      return Failed(std::move(failure));
    }
    return qvutils::errors::NoError;
  });
}

}  // namespace

bool IsPathExists(const std::string& path) { return qvutils::IsPathExists(path); }

bool IsEntryExists(const std::string& path) {
  // Only ENOENT means absent; lstat does not follow a final link, so a dangling one still succeeds
  // here.
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

Status ReadJsonFileNoPrint(const std::string& path, Id& target) { return readJsonFile(path, target); }

Status ReadJsonFileNoPrint(const std::string& path, nlohmann::json& target) { return readJsonFile(path, target); }

// The service programs discard the faults that the library logs.
Status ReadIOReader(int fd, std::string& buffer) {
  return qvutils::errors::RecoverSilently([&] { return qvutils::unguarded::ReadIOReader(fd, buffer); });
}

qvutils::errors::Result<std::string> ReadFileTrim(const std::string& path) {
  return qvutils::errors::RecoverSilently([&] { return qvutils::unguarded::ReadFileTrim(path); });
}

Status WriteToFileTrim(const std::string& path, std::string& text, mode_t mode) {
  // For "\n\nab\n" first is 2: the tail is cut, leaving "\n\nab", then two characters go from the
  // front. This happens before the write, so text stays trimmed even when writing fails.
  size_t first = text.find_first_not_of('\n');
  if (first == std::string::npos) {
    text.clear();
  } else {
    text.erase(text.find_last_not_of('\n') + 1);
    text.erase(0, first);
  }
  return qvutils::errors::RecoverSilently([&] { return qvutils::unguarded::WriteToFile(path, text, mode); });
}

std::string ReadFileAndGetContentBetween(const std::string& path, const std::string& start, const std::string& end,
                                         int occurrence) {
  std::string text = ReadFileTrim(path).value_or("");
  // ReadFileTrim took the final newline off; without this one, an end pattern of "\n" could not
  // match on the last line.
  text += '\n';
  return DetailFromString(start, end, text, occurrence);
}

std::string ReadFileAndGetReqContent(const std::string& path, const std::string& excluded, const std::string& required,
                                     const std::string& end, int occurrence) {
  return ReqContentOf(ReadFileTrim(path).value_or(""), excluded, required, end, occurrence);
}

std::string ReqContentOf(const std::string& text, const std::string& excluded, const std::string& required,
                         const std::string& end, int occurrence) {
  size_t pos = 0;
  // The bound is inclusive so that an empty last line is examined too. For "ab", next is 2 and pos
  // becomes 3, which ends the loop.
  while (pos <= text.size()) {
    size_t next = text.find('\n', pos);
    if (next == std::string::npos) next = text.size();
    std::string_view line(text.data() + pos, next - pos);
    // An empty excluded text is in every line, so it excludes them all.
    if (line.find(excluded) == std::string_view::npos && line.find(required) != std::string_view::npos) {
      // The search stops at the first fitting line, so occurrence applies within that line and
      // later lines are not tried.
      return DetailFromString(required, end, std::string(line) + "\n", occurrence);
    }
    pos = next + 1;
  }
  return "";
}

}  // namespace hostutil
