#include "qvutils/urlparser/urlparser.h"

namespace qvutils::urlparser {

std::string EncodeUrlParamAndReplace(std::string_view text, std::string_view oldText, std::string_view newText) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(text.size() * 3);
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '.' || c == '~';
    if (plain) {
      escaped += static_cast<char>(c);
    } else if (c == ' ') {
      escaped += '+';
    } else {
      escaped += '%';
      escaped += kHex[c >> 4];
      escaped += kHex[c & 0x0F];
    }
  }
  if (oldText.empty()) return escaped;
  std::string out;
  out.reserve(escaped.size());
  size_t pos = 0;
  for (size_t hit; (hit = escaped.find(oldText, pos)) != std::string::npos; pos = hit + oldText.size()) {
    out.append(escaped, pos, hit - pos);
    out.append(newText);
  }
  out.append(escaped, pos, std::string::npos);
  return out;
}

}  // namespace qvutils::urlparser
