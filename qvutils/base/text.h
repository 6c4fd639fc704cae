// Pulling values out of command output and files: the text between two patterns, a
// case-insensitive search in a list, and splitting a line into columns. Nothing here logs: a
// search that finds nothing says why, and each caller words that in its own log; a stopped fault
// goes to the fault guard's sink, which the logger installs.
#pragma once

#include <string>
#include <vector>

#include "qvutils/errors/errors.h"

namespace qvutils {

// Why FindDetail found nothing: the code of its failure. The message is what a log line about
// the miss shows where one needs more than the code (see each).
namespace detailmiss {
inline constexpr int kInvalidStart = 1;  // start is not a valid pattern
inline constexpr int kNoStart = 2;       // start matches nowhere
inline constexpr int kInvalidEnd = 3;    // end is not a valid pattern
inline constexpr int kNoEnd = 4;         // end matches nowhere in the text
inline constexpr int kBadIndex = 5;      // a negative n reaches before the first match; message: that index
inline constexpr int kPastLast = 6;      // message: "index out of range [n] with length <matches>"
inline constexpr int kNoEndAfter = 7;    // end does not follow the match; message: the text after it
}  // namespace detailmiss

// The text after the n-th match of start (from 0; negative counts from the last) up to the next
// match of end, with tabs and then blanks trimmed from both ends; or why there is none. Both
// are RE2 patterns; end is searched only after the start match, so "^" in it anchors there.
errors::Result<std::string> FindDetail(const std::string& start, const std::string& end, const std::string& text,
                                       int n);

// Tabs and then blanks trimmed from both ends, as FindDetail trims what it finds.
std::string TrimDetail(std::string_view text);

// True when some element, lower-cased, contains the lower-cased needle (ASCII letters).
bool DoesSliceContainString(const std::string& needle, const std::vector<std::string>& list);

// The non-empty pieces of line split at every separator, in order. An empty separator splits
// into single characters. A fault is stopped under "ParserUtil.GetColumns()" (reported through
// the fault guard's sink) and gives no columns.
std::vector<std::string> GetColumns(const std::string& line, const std::string& separator);

// GetColumns without its fault guard, for callers that treat faults in their own way (the
// service programs' helpers discard them).
namespace unguarded {
std::vector<std::string> GetColumns(const std::string& line, const std::string& separator);
}  // namespace unguarded

}  // namespace qvutils
