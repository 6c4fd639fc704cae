// The decrypted auth token passes through here, so the intermediate text is sized once (no
// reallocation leaves copies behind) and zeroed before it is released.
#include "qvutils/urlparser/urlparser.h"

#include <string.h>

namespace qvutils::urlparser {

namespace {

bool staysPlain(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

}  // namespace

std::string EncodeUrlParamAndReplace(std::string_view text, std::string_view oldText, std::string_view newText) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  // A byte grows to at most three characters ("/" becomes "%2F").
  escaped.reserve(text.size() * 3);
  // Unsigned, so byte 0xE9 gives the indexes 14 and 9 into kHex; a negative char would index
  // outside it.
  for (unsigned char c : text) {
    if (staysPlain(c)) {
      escaped += static_cast<char>(c);
    } else if (c == ' ') {
      escaped += '+';
    } else {
      escaped += '%';
      escaped += kHex[c >> 4];
      escaped += kHex[c & 0x0F];
    }
  }
  // An empty oldText would match without advancing, and the loop below would not end. EncodeQuery
  // passes it to get the escaping alone.
  if (oldText.empty()) return escaped;

  size_t hits = 0;
  // The search runs on the escaped text, without overlaps: "a b" with "+" and "%20" is first
  // "a+b", then "a%20b", sized as 3 - 1 + 3 = 5.
  for (size_t at = escaped.find(oldText); at != std::string::npos; at = escaped.find(oldText, at + oldText.size())) {
    ++hits;
  }
  std::string out;
  out.reserve(escaped.size() - hits * oldText.size() + hits * newText.size());
  size_t pos = 0;
  for (size_t hit; (hit = escaped.find(oldText, pos)) != std::string::npos; pos = hit + oldText.size()) {
    out.append(escaped, pos, hit - pos);
    out.append(newText);
  }
  out.append(escaped, pos, std::string::npos);
  // A plain memset this close to the release could be optimised away.
  explicit_bzero(escaped.data(), escaped.capacity());
  return out;
}

std::string EncodeQuery(const std::map<std::string, std::string>& form) {
  std::string query;
  for (const auto& [name, value] : form) {
    // Empty only before the first pair, since even an empty name and value add "=".
    if (!query.empty()) query += '&';
    query += EncodeUrlParamAndReplace(name, "", "");
    query += '=';
    query += EncodeUrlParamAndReplace(value, "", "");
  }
  return query;
}

}  // namespace qvutils::urlparser
