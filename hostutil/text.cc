/*
 * Edits and picks apart text with RE2 patterns. Replacement walks the matches from left to right,
 * gathering the text between them and the expanded replacements in a separate buffer, which takes
 * the input's place only at the end. Extraction and column splitting pass the work to shared
 * qvutils functions inside RecoverSilently, and extraction adds log lines of its own. Replacement
 * has no such wrapper, so its exception for an invalid pattern reaches the caller.
 */
#include "hostutil/text.h"

#include <re2/re2.h>

#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "qvutils/base/patterns.h"
#include "qvutils/base/text.h"
#include "qvutils/errors/errors.h"
#include "qvutils/logger/logger.h"

namespace hostutil {

namespace {

using qvutils::logger::CommonLogger;
using qvutils::patterns::ForEachMatch;
using qvutils::patterns::OffsetIn;

// Bytes from 0x80 up count, so a multi-byte UTF-8 letter is not cut inside a name. The cast
// matters where plain char is signed: such bytes would compare as negative.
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
    bool malformed = nameEnd == nameStart || (brace && (nameEnd >= replacement.size() || replacement[nameEnd] != '}'));
    // i already stands just past the dollar, so the rest is copied as plain text: "${1" comes out
    // unchanged.
    if (malformed) {
      out += '$';
      continue;
    }
    std::string_view name = replacement.substr(nameStart, nameEnd - nameStart);
    i = brace ? nameEnd + 1 : nameEnd;

    int index = -1;
    // Eight digits always fit an int, so std::stoi cannot overflow. "01" is looked up as a name
    // because of its leading zero, while "0" is the whole match. name[0] exists, since an empty
    // name was malformed.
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

}  // namespace

void ReplaceAllPatternInString(std::string& text, const std::string& pattern, const std::string& replacement) {
  std::string error;
  auto re = qvutils::patterns::CompileQuietly(pattern, &error);
  if (!re) throw std::invalid_argument("invalid pattern " + pattern + ": " + error);
  std::string out;
  // End of the last match handled; text from here on is still to be copied.
  size_t copied = 0;
  ForEachMatch(*re, text, -1, [&](const std::vector<re2::StringPiece>& groups) {
    size_t begin = OffsetIn(text, groups[0]);
    out.append(text, copied, begin - copied);
    expand(out, replacement, *re, groups);
    copied = begin + groups[0].size();
  });
  out.append(text, copied, std::string::npos);
  // Changed only now, because the groups point into text during the walk.
  text = std::move(out);
}

// The service programs' wording of FindDetail's misses: shorter, no debug lines, an invalid start
// counted as a missing one, and every other miss silent; faults are discarded.
std::string DetailFromString(const std::string& start, const std::string& end, const std::string& text,
                             int occurrence) {
  return qvutils::errors::RecoverSilently([&] {
    using namespace qvutils::detailmiss;
    CommonLogger().Println("Getting Required Detail :", start);
    qvutils::errors::Result<std::string> found = qvutils::FindDetail(start, end, text, occurrence);
    if (!found) {
      const int code = found.error().Code;
      // Other misses, such as an occurrence past the last match, return the same empty text
      // without a further line.
      if (code == kInvalidStart || code == kNoStart) CommonLogger().Println("No occurrence of start_string");
      if (code == kInvalidEnd) CommonLogger().Println("Unable to compile End Regexp");
      return std::string();
    }
    CommonLogger().Println("Got Required Detail :", *found);
    return *found;
  });
}

std::vector<std::string> GetColumns(const std::string& text, const std::string& separator) {
  return qvutils::errors::RecoverSilently([&] { return qvutils::unguarded::GetColumns(text, separator); });
}

}  // namespace hostutil
