#include "qvutils/base/text.h"

#include <string_view>

#include "qvutils/base/patterns.h"
#include "qvutils/logger/logger.h"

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

size_t CharWidth(std::string_view text, size_t pos) {
  unsigned char c = static_cast<unsigned char>(text[pos]);
  size_t w = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  return pos + w <= text.size() ? w : 1;
}

}  // namespace patterns

namespace {

using logger::CommonLogger;

// What differs between the two forms of DetailFromString.
struct DetailRules {
  std::string_view label;           // fault label; empty: faults are discarded
  std::string_view noStart;         // logged when start matches nowhere
  bool invalidStartIsNoStart;       // an invalid start pattern counts as not matching
  bool reportMisses;                // log the missing end, a bad index, a missing occurrence
  bool newlineEndRunsToTextEnd;     // end "\n" also ends at the end of the text
};

constexpr DetailRules kLibraryRules{"ParserUtil.DetailFromString()", "No occurrence of startString.",
                                    false, true, true};
constexpr DetailRules kServiceRules{"", "No occurrence of start_string", true, false, false};

std::string_view trimChar(std::string_view s, char c) {
  size_t b = s.find_first_not_of(c);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(c);
  return s.substr(b, e - b + 1);
}

std::string detailFromString(const DetailRules& rules, const std::string& start, const std::string& end,
                             const std::string& text, int n) {
  CommonLogger().Println("Getting Required Detail :", start);
  auto startRe = patterns::CompileQuietly(start);
  if (!startRe && !rules.invalidStartIsNoStart) {
    CommonLogger().Println("Unable to compile Start Regexp");
    return "";
  }
  if (!startRe || !RE2::PartialMatch(text, *startRe)) {
    CommonLogger().Println(rules.noStart);
    if (rules.reportMisses) CommonLogger().DebugPrintln("Whole string :", text, "Start string : ", start);
    return "";
  }
  auto endRe = patterns::CompileQuietly(end);
  if (!endRe) {
    CommonLogger().Println("Unable to compile End Regexp");
    return "";
  }
  if (rules.reportMisses && !RE2::PartialMatch(text, *endRe)) {
    CommonLogger().Println("No occurrence of endString.");
    CommonLogger().DebugPrintln("Whole string :", text, "End string :", end);
    return "";
  }

  if (n < 0) {
    int total = 0;
    patterns::ForEachMatch(*startRe, text, -1, [&](const auto&) { ++total; });
    n += total;
    if (n < 0) {
      if (rules.reportMisses) CommonLogger().Println("Invalid index:", n);
      return "";
    }
  }
  size_t after = std::string::npos;
  int seen = 0;
  patterns::ForEachMatch(*startRe, text, n + 1, [&](const std::vector<re2::StringPiece>& g) {
    if (seen++ == n) after = patterns::OffsetIn(text, g[0]) + g[0].size();
  });
  if (after == std::string::npos) {
    // Asking past the last occurrence is the caller's indexing fault; the library reports it as
    // one under its label, the service helpers stay silent.
    if (!rules.label.empty()) {
      errors::LogRecoveredFault(rules.label, "index out of range [" + std::to_string(n) +
                                                 "] with length " + std::to_string(seen));
    }
    return "";
  }

  // The end is searched in the rest alone, so "^" in it anchors right after the start match.
  re2::StringPiece rest(text.data() + after, text.size() - after);
  re2::StringPiece endMatch;
  size_t length = rest.size();
  if (endRe->Match(rest, 0, rest.size(), RE2::UNANCHORED, &endMatch, 1)) {
    length = static_cast<size_t>(endMatch.data() - rest.data());
  } else if (!(rules.newlineEndRunsToTextEnd && end == "\n")) {
    if (rules.reportMisses) {
      CommonLogger().Println("No occurrence of endString after nth occurrence of startString.");
      CommonLogger().DebugPrintln("Whole string :", text, "String to be searched :",
                                  std::string_view(rest.data(), rest.size()), "End string :", end);
    }
    return "";
  }
  std::string result(trimChar(trimChar(std::string_view(rest.data(), length), '\t'), ' '));
  CommonLogger().Println("Got Required Detail :", result);
  return result;
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string s) {
  for (char& c : s) c = lowerAscii(c);
  return s;
}

}  // namespace

std::string DetailFromString(const std::string& start, const std::string& end, const std::string& text,
                             int n, DetailForm form) {
  const DetailRules& rules = form == DetailForm::Library ? kLibraryRules : kServiceRules;
  return errors::Recover(rules.label, [&] { return detailFromString(rules, start, end, text, n); });
}

bool DoesSliceContainString(const std::string& needle, const std::vector<std::string>& list) {
  const std::string want = lowered(needle);
  for (const std::string& element : list) {
    if (lowered(element).find(want) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> GetColumns(const std::string& line, const std::string& separator, Faults faults) {
  return errors::Recover(FaultLabel(faults, "ParserUtil.GetColumns()"), [&] {
    std::vector<std::string> columns;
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
      if (!piece.empty()) columns.emplace_back(piece);
      if (next == std::string::npos) break;
      pos = next + separator.size();
    }
    return columns;
  });
}

}  // namespace qvutils
