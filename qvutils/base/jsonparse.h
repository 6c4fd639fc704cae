// Parsing JSON that comes from outside the program with a fixed nesting limit, so that no reader
// of a file or a message can be driven into a stack overflow by a deeply nested document. Depends
// only on the errors, the standard library and nlohmann-json, so that the logger can use it too.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "qvutils/errors/errors.h"

namespace qvutils {

// Arrays and objects inside one another; no file of the agent comes near it.
inline constexpr int kMaxJsonDepth = 512;

// The refusal (-1) when text nests arrays and objects deeper than kMaxJsonDepth, else NoError. A
// single pass without recursion; text that is not JSON is left to the parser to refuse.
errors::Error JsonNestingFailure(std::string_view text);

// Parses text into a document after the nesting check. The failure's message is the parser's,
// tag included, or the nesting refusal.
errors::Result<nlohmann::json> ParseJsonBounded(std::string_view text);

}  // namespace qvutils
