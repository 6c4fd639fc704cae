// The agent's JSON files: encoding a value (JsonMarshalIndent), reading a file into a record or
// map (ReadJsonFileNoPrint), and the safe replace of a file (UpdateJsonFileNoPrint,
// UpdateJsonFileWithPermissionNoPrint): a temporary file flushed to disk, then renamed over the
// old one, so the file is always either the complete old or the complete new content.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "qvutils/base/jsonrecord.h"
#include "qvutils/errors/errors.h"

namespace qvutils {

namespace detail {

std::string marshalIndent(const std::function<std::string()>& encode);

struct JsonUpdate {
  std::string_view name;  // the operation's name in its log lines and fault label
  mode_t mode;            // of the new file
  bool lessUmask;         // the umask narrows mode, as it would for open(2)
  bool failuresAsFaults;  // failures are reported as stopped faults under the label
};
void updateJsonFile(const JsonUpdate& how, const std::string& path, const std::function<std::string()>& encode,
                    const std::function<std::string(const std::string&)>& errorContent);

errors::Error readJsonFile(const std::string& path, json::Document& doc);
errors::Error unmarshalFailed(const std::string& path, std::string failure);

// What "Error content :" shows of a value that could not be written: its JSON text, or, for a
// value holding secrets, its dump, where they appear as lengths.
template <class T>
std::function<std::string(const std::string&)> errorContentOf(const T& value) {
  if constexpr (json::HasSecrets<T>()) {
    return [&value](const std::string&) { return Text(value); };
  } else {
    return [](const std::string& encoded) { return encoded; };
  }
}

}  // namespace detail

// The value as JSON (see jsonrecord.h), or an empty text when it cannot be encoded.
template <class T>
std::string JsonMarshalIndent(const T& value, std::string_view prefix, std::string_view indent) {
  return detail::marshalIndent([&] { return json::Encode(value, prefix, indent); });
}

// Replaces the file at path with the value's JSON (one tab per level). The new file has bits
// 0600, whatever the umask. On any failure the old file stays as it was and the temporary file is removed.
template <class T>
void UpdateJsonFileNoPrint(const std::string& path, const T& value) {
  detail::updateJsonFile(
      {"UpdateJsonFileNoPrint", 0600, false, false}, path, [&] { return JsonMarshalIndent(value, "", "\t"); },
      detail::errorContentOf(value));
}

// The same with the new file's bits given (before the umask); failures are logged as faults.
template <class T>
void UpdateJsonFileWithPermissionNoPrint(const std::string& path, const T& value, mode_t mode) {
  detail::updateJsonFile(
      {"UpdateJsonFileWithPermissionNoPrint", mode, true, true}, path,
      [&] { return JsonMarshalIndent(value, "", "\t"); }, detail::errorContentOf(value));
}

// Reads the JSON file at path into target (a declared record, a map, a list or nlohmann::json):
// member names matched without regard to letter case, unknown members ignored, missing members
// keeping the target's values. A member of the wrong type fails the read (-1) but the others
// are still read.
template <class T>
errors::Error ReadJsonFileNoPrint(const std::string& path, T& target) {
  return errors::Recover("JsonParser.ReadJsonFileNoPrint()", [&] {
    json::Document doc;
    errors::Error read = detail::readJsonFile(path, doc);
    if (!read.Ok()) return read;
    const errors::Error decoded = json::Decode(doc, target);
    return decoded.Ok() ? errors::NoError : detail::unmarshalFailed(path, decoded.Message);
  });
}

}  // namespace qvutils
