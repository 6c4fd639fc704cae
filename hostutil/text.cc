#include "hostutil/text.h"

#include <re2/re2.h>

#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "qvutils/errors/errors.h"
#include "qvutils/logger/logger.h"

namespace hostutil {

namespace {

using qvutils::logger::CommonLogger;

// Compiles without RE2's own error output on standard error; null when invalid.
std::unique_ptr<RE2> compileQuietly(const std::string& pattern, std::string* error = nullptr) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, options);
  if (!re->ok()) {
    if (error) *error = re->error();
    return nullptr;
  }
  return re;
}

// Length of the UTF-8 character starting at text[pos] (1 for a stray byte), so the search for
// the next match never lands inside a character.
size_t charWidth(std::string_view text, size_t pos) {
  unsigned char c = static_cast<unsigned char>(text[pos]);
  size_t w = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  return pos + w <= text.size() ? w : 1;
}

// Calls onMatch(groups) for successive non-overlapping matches, at most limit of them
// (negative: all). groups[0] is the whole match. An empty match right
// where the previous match ended is skipped, so "a*" finds "aa" once in "aab", not twice.
template <class F>
void forEachMatch(const RE2& re, std::string_view text, int limit, F&& onMatch) {
  const int n = 1 + re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n));
  const re2::StringPiece whole(text.data(), text.size());
  size_t pos = 0;
  size_t prevEnd = std::string_view::npos;
  int found = 0;
  while ((limit < 0 || found < limit) && pos <= text.size()) {
    if (!re.Match(whole, pos, text.size(), RE2::UNANCHORED, groups.data(), n)) break;
    size_t begin = static_cast<size_t>(groups[0].data() - text.data());
    size_t end = begin + groups[0].size();
    bool accept = true;
    if (end == pos) {
      if (begin == prevEnd) accept = false;
      pos += pos < text.size() ? charWidth(text, pos) : 1;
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

size_t offsetIn(std::string_view text, const re2::StringPiece& piece) {
  return static_cast<size_t>(piece.data() - text.data());
}

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Appends replacement with its group references expanded.
void expand(std::string& out, std::string_view replacement, const RE2& re,
            const std::vector<re2::StringPiece>& groups) {
  size_t i = 0;
  while (i < replacement.size()) {
    size_t dollar = replacement.find('$', i);
    if (dollar == std::string_view::npos) {
      out.append(replacement.substr(i));
      return;
    }
    out.append(replacement.substr(i, dollar - i));
    i = dollar + 1;
    if (i < replacement.size() && replacement[i] == '$') {
      out += '$';
      ++i;
      continue;
    }
    // A name is the longest run of letters, digits and '_', optionally in braces.
    bool brace = i < replacement.size() && replacement[i] == '{';
    size_t nameStart = brace ? i + 1 : i;
    size_t nameEnd = nameStart;
    while (nameEnd < replacement.size() && isNameChar(replacement[nameEnd])) ++nameEnd;
    bool malformed = nameEnd == nameStart ||
                     (brace && (nameEnd >= replacement.size() || replacement[nameEnd] != '}'));
    if (malformed) {
      out += '$';
      continue;
    }
    std::string_view name = replacement.substr(nameStart, nameEnd - nameStart);
    i = brace ? nameEnd + 1 : nameEnd;

    int index = -1;
    bool numeric = name.size() <= 8 && (name[0] != '0' || name.size() == 1);
    for (char c : name) numeric = numeric && c >= '0' && c <= '9';
    if (numeric) {
      index = std::stoi(std::string(name));
    } else {
      const auto& named = re.NamedCapturingGroups();
      auto it = named.find(std::string(name));
      if (it != named.end()) index = it->second;
    }
    // An unknown or unmatched group stands for nothing.
    if (index >= 0 && static_cast<size_t>(index) < groups.size() && groups[index].data()) {
      out.append(groups[index].data(), groups[index].size());
    }
  }
}

std::string_view trimChar(std::string_view s, char c) {
  size_t b = s.find_first_not_of(c);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(c);
  return s.substr(b, e - b + 1);
}

}  // namespace

void ReplaceAllPatternInString(std::string& text, const std::string& pattern,
                               const std::string& replacement) {
  std::string error;
  auto re = compileQuietly(pattern, &error);
  if (!re) throw std::invalid_argument("invalid pattern " + pattern + ": " + error);
  std::string out;
  size_t copied = 0;
  forEachMatch(*re, text, -1, [&](const std::vector<re2::StringPiece>& groups) {
    size_t begin = offsetIn(text, groups[0]);
    out.append(text, copied, begin - copied);
    expand(out, replacement, *re, groups);
    copied = begin + groups[0].size();
  });
  out.append(text, copied, std::string::npos);
  text = std::move(out);
}

std::string DetailFromString(const std::string& start, const std::string& end,
                             const std::string& text, int occurrence) {
  return qvutils::errors::RecoverSilently([&]() -> std::string {
    CommonLogger().Println("Getting Required Detail :", start);
    auto startRe = compileQuietly(start);
    if (!startRe || !RE2::PartialMatch(text, *startRe)) {
      CommonLogger().Println("No occurrence of start_string");
      return "";
    }
    auto endRe = compileQuietly(end);
    if (!endRe) {
      CommonLogger().Println("Unable to compile End Regexp");
      return "";
    }
    if (occurrence < 0) {
      int total = 0;
      forEachMatch(*startRe, text, -1, [&](const auto&) { ++total; });
      occurrence += total;
      if (occurrence < 0) return "";
    }
    size_t after = std::string::npos;
    int seen = 0;
    forEachMatch(*startRe, text, occurrence + 1, [&](const std::vector<re2::StringPiece>& g) {
      if (seen++ == occurrence) after = offsetIn(text, g[0]) + g[0].size();
    });
    if (after == std::string::npos) return "";

    // The end is searched in the rest alone, so "^" in it anchors right after the start match.
    re2::StringPiece rest(text.data() + after, text.size() - after);
    re2::StringPiece endMatch;
    if (!endRe->Match(rest, 0, rest.size(), RE2::UNANCHORED, &endMatch, 1)) return "";
    std::string_view detail(rest.data(), static_cast<size_t>(endMatch.data() - rest.data()));
    std::string result(trimChar(trimChar(detail, '\t'), ' '));
    CommonLogger().Println("Got Required Detail :", result);
    return result;
  });
}

std::vector<std::string> GetColumns(const std::string& text, const std::string& separator) {
  return qvutils::errors::RecoverSilently([&] {
    std::vector<std::string> columns;
    if (separator.empty()) {
      // No separator: every character is a column of its own.
      for (size_t i = 0; i < text.size();) {
        size_t w = charWidth(text, i);
        columns.push_back(text.substr(i, w));
        i += w;
      }
      return columns;
    }
    size_t pos = 0;
    while (true) {
      size_t next = text.find(separator, pos);
      size_t length = next == std::string::npos ? std::string::npos : next - pos;
      std::string_view piece = std::string_view(text).substr(pos, length);
      if (!piece.empty()) columns.emplace_back(piece);
      if (next == std::string::npos) break;
      pos = next + separator.size();
    }
    return columns;
  });
}

}  // namespace hostutil
