// RE2 helpers shared by the text operations: compiling a pattern without RE2's own output on
// standard error, and walking successive non-overlapping matches the way the agent counts them.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qvutils::patterns {

// Null when the pattern is invalid; error (when given) then says why.
std::unique_ptr<RE2> CompileQuietly(const std::string& pattern, std::string* error = nullptr);

// Length of the UTF-8 character starting at text[pos] (1 for a stray byte), so a search for the
// next match never lands inside a character.
size_t CharWidth(std::string_view text, size_t pos);

inline size_t OffsetIn(std::string_view text, const re2::StringPiece& piece) {
  return static_cast<size_t>(piece.data() - text.data());
}

// Calls onMatch(groups) for successive non-overlapping matches, at most limit of them
// (negative: all). groups[0] is the whole match. An empty match right where the previous match
// ended is skipped, so "a*" finds "aa" once in "aab", not twice.
template <class F>
void ForEachMatch(const RE2& re, std::string_view text, int limit, F&& onMatch) {
  const int n = 1 + re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n));
  const re2::StringPiece whole(text.data(), text.size());
  size_t pos = 0;
  size_t prevEnd = std::string_view::npos;
  int found = 0;
  while ((limit < 0 || found < limit) && pos <= text.size()) {
    if (!re.Match(whole, pos, text.size(), RE2::UNANCHORED, groups.data(), n)) break;
    size_t begin = OffsetIn(text, groups[0]);
    size_t end = begin + groups[0].size();
    bool accept = true;
    if (end == pos) {
      if (begin == prevEnd) accept = false;
      pos += pos < text.size() ? CharWidth(text, pos) : 1;
    } else {
      pos = end;
    }
    prevEnd = end;
    if (accept) {
      ++found;
      onMatch(groups);
    }
  }
}

}  // namespace qvutils::patterns
