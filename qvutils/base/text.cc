/*
 * Pattern and text helpers for picking values out of program output or similar text. FindDetail
 * cuts out what lies between a chosen match of one pattern and the next match of another, using
 * CompileQuietly and ForEachMatch. GetColumns splits a line and DoesSliceContainString searches a
 * list, both on plain strings without patterns. CharWidth serves both the match walk and the split
 * into characters.
 */
#include "qvutils/base/text.h"

#include <string_view>

#include "qvutils/base/patterns.h"

namespace qvutils {

namespace patterns {

std::unique_ptr<RE2> CompileQuietly(const std::string& pattern, std::string* error) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, options);
  if (!re->ok()) {
    if (error) *error = re->error();
    return nullptr;
  }
  return re;
}

// pos must be below text.size(). The width comes from the lead byte alone: 0xC3 gives 2, but 1
// when it is the last byte, so a caller stepping by the result never passes the end.
size_t CharWidth(std::string_view text, size_t pos) {
  unsigned char c = static_cast<unsigned char>(text[pos]);
  size_t w = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  return pos + w <= text.size() ? w : 1;
}

}  // namespace patterns

namespace {

std::string_view trimChar(std::string_view s, char c) {
  size_t b = s.find_first_not_of(c);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(c);
  return s.substr(b, e - b + 1);
}

errors::Error miss(int code, std::string message = {}) { return {std::move(message), code}; }

// Only A to Z change, whatever the locale; bytes of multi-byte UTF-8 characters pass through
// untouched.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string s) {
  for (char& c : s) c = lowerAscii(c);
  return s;
}

}  // namespace

// Tabs go first, then spaces, one pass each: "\t x \t" becomes "x", but in " \tx\t " the tabs are
// shielded by the spaces and stay.
std::string TrimDetail(std::string_view text) { return std::string(trimChar(trimChar(text, '\t'), ' ')); }

errors::Result<std::string> FindDetail(const std::string& start, const std::string& end, const std::string& text,
                                       int n) {
  using namespace detailmiss;
  auto startRe = patterns::CompileQuietly(start);
  if (!startRe) return miss(kInvalidStart);
  // The checks run in a fixed order, so a bad end pattern is reported only once start has matched
  // somewhere.
  if (!RE2::PartialMatch(text, *startRe)) return miss(kNoStart);
  auto endRe = patterns::CompileQuietly(end);
  if (!endRe) return miss(kInvalidEnd);
  if (!RE2::PartialMatch(text, *endRe)) return miss(kNoEnd);

  // A negative n counts from the last match: with 3 matches, -1 becomes 2, while -4 becomes -1 and
  // is a miss carrying that number.
  if (n < 0) {
    int total = 0;
    patterns::ForEachMatch(*startRe, text, -1, [&](const auto&) { ++total; });
    n += total;
    if (n < 0) return miss(kBadIndex, std::to_string(n));
  }
  size_t after = std::string::npos;
  int seen = 0;
  // Stops after match n, so seen is the full number of matches whenever n lies past the last one.
  patterns::ForEachMatch(*startRe, text, n + 1, [&](const std::vector<re2::StringPiece>& g) {
    if (seen++ == n) after = patterns::OffsetIn(text, g[0]) + g[0].size();
  });
  if (after == std::string::npos) {
    return miss(kPastLast, "index out of range [" + std::to_string(n) + "] with length " + std::to_string(seen));
  }

  // The end pattern sees only the text after the start match, so ^ matches right there. An end
  // match found earlier in the text does not count, hence the separate kNoEndAfter.
  re2::StringPiece rest(text.data() + after, text.size() - after);
  re2::StringPiece endMatch;
  if (!endRe->Match(rest, 0, rest.size(), RE2::UNANCHORED, &endMatch, 1)) {
    return miss(kNoEndAfter, std::string(rest.data(), rest.size()));
  }
  return TrimDetail(std::string_view(rest.data(), static_cast<size_t>(endMatch.data() - rest.data())));
}

// Substring search, not equality: "eth" is found in "ETH0". An empty needle matches any element,
// but an empty list still gives false.
bool DoesSliceContainString(const std::string& needle, const std::vector<std::string>& list) {
  const std::string want = lowered(needle);
  for (const std::string& element : list) {
    if (lowered(element).find(want) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> GetColumns(const std::string& line, const std::string& separator) {
  return errors::Recover("ParserUtil.GetColumns()", [&] { return unguarded::GetColumns(line, separator); });
}

std::vector<std::string> unguarded::GetColumns(const std::string& line, const std::string& separator) {
  std::vector<std::string> columns;
  // An empty separator is found at pos every time, so the loop below would never advance; the line
  // is split into characters instead.
  if (separator.empty()) {
    for (size_t i = 0; i < line.size();) {
      size_t w = patterns::CharWidth(line, i);
      columns.push_back(line.substr(i, w));
      i += w;
    }
    return columns;
  }
  size_t pos = 0;
  while (true) {
    size_t next = line.find(separator, pos);
    size_t length = next == std::string::npos ? std::string::npos : next - pos;
    std::string_view piece = std::string_view(line).substr(pos, length);
    // Empty pieces are dropped, so "a,,b," split at "," gives "a" and "b".
    if (!piece.empty()) columns.emplace_back(piece);
    if (next == std::string::npos) break;
    pos = next + separator.size();
  }
  return columns;
}

}  // namespace qvutils
