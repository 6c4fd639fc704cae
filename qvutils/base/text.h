// Pulling values out of command output and files: the text between two patterns, a
// case-insensitive search in a list, and splitting a line into columns. The service programs'
// helpers share these with their own messages and silent fault handling.
#pragma once

#include <string>
#include <vector>

#include "qvutils/base/results.h"

namespace qvutils {

// Who extracts: the library (its messages, debug lines and fault label, and an end pattern of
// exactly "\n" that also ends at the end of the text) or the service programs' helpers (their
// shorter messages, no debug lines, faults discarded).
enum class DetailForm { Library, Service };

// The text after the n-th match of start (from 0; negative counts from the last) up to the next
// match of end, with tabs and then blanks trimmed from both ends; empty when there is none.
// Both are RE2 patterns.
std::string DetailFromString(const std::string& start, const std::string& end,
                             const std::string& text, int n, DetailForm form = DetailForm::Library);

// True when some element, lower-cased, contains the lower-cased needle (ASCII letters).
bool DoesSliceContainString(const std::string& needle, const std::vector<std::string>& list);

// The non-empty pieces of line split at every separator, in order. An empty separator splits
// into single characters.
std::vector<std::string> GetColumns(const std::string& line, const std::string& separator,
                                    Faults faults = Faults::Logged);

}  // namespace qvutils
