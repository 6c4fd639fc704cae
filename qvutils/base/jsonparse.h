// Parsing JSON that comes from outside the program with a fixed nesting limit, so that no reader
// of a file or a message can be driven into a stack overflow by a deeply nested document. Depends
// only on the standard library and nlohmann-json, so that the logger can use it too.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qvutils {

// Arrays and objects inside one another; no file of the agent comes near it.
inline constexpr int kMaxJsonDepth = 512;

// The refusal when text nests arrays and objects deeper than kMaxJsonDepth, else nothing. A
// single pass without recursion; text that is not JSON is left to the parser to refuse.
[[nodiscard]] std::optional<std::string> JsonNestingFailure(std::string_view text);

// Parses text into a document after the nesting check. On failure there is no document and
// error (when given) holds the parser's message, tag included, or the nesting refusal.
[[nodiscard]] std::optional<nlohmann::json> ParseJsonBounded(std::string_view text, std::string* error);

}  // namespace qvutils
