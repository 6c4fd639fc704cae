// Text extraction with RE2 patterns: the piece between two patterns, replacing every match of a
// pattern, and splitting a line into columns. Patterns match anywhere unless anchored.
#pragma once

#include <string>
#include <vector>

namespace hostutil {

// Replaces every match of pattern in text, in place. In the replacement "$1", "${1}", "$name"
// and "${name}" stand for a group's match and "$$" for a dollar sign.
// The pattern must be valid (they are all fixed): an invalid one throws std::invalid_argument.
void ReplaceAllPatternInString(std::string& text, const std::string& pattern, const std::string& replacement);

// The text between the chosen match of start and the next match of end after it, with tabs and
// then blanks trimmed from both ends. occurrence counts from 0; negative counts from the end.
// Empty when start does not occur that often, end does not follow, or a pattern is invalid.
std::string DetailFromString(const std::string& start, const std::string& end, const std::string& text, int occurrence);

// The non-empty pieces of text split at every separator, in order.
std::vector<std::string> GetColumns(const std::string& text, const std::string& separator);

}  // namespace hostutil
