/*
 * Builds the text pieces of a request: escaped paths, query parameters, header names and values,
 * and durations. PathEscape is the base that UrlEncode and the unique value rely on, and
 * QuerySeparator decides how each parameter is joined. The functions share no state and can be
 * called in any order.
 */
#include "qvutils/http/urlbuild.h"

#include <cctype>

#include "qvutils/urlparser/urlparser.h"

namespace qvutils::http {

namespace {

bool keptInSegment(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ':':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string PathEscape(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 127 and isalnum defined; byte
  // 0xC3 becomes "%C3".
  for (unsigned char c : segment) {
    if (keptInSegment(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string UrlEncode(std::string_view path) {
  if (path.find('?') != std::string_view::npos) return std::string(path);
  std::string escaped = PathEscape(path);
  std::string out;
  out.reserve(escaped.size());
  for (size_t i = 0; i < escaped.size(); ++i) {
    // Matches only slashes that PathEscape replaced: a literal "%2F" in the input has become
    // "%252F" by now and stays so.
    if (escaped.compare(i, 3, "%2F") == 0) {
      out += '/';
      i += 2;
    } else {
      out += escaped[i];
    }
  }
  return out;
}

std::string_view QuerySeparator(std::string_view text) { return text.find('?') == std::string_view::npos ? "?" : "&"; }

std::string AddResourceAndUniqueId(std::string path, std::string_view resourceId, std::string_view uniqueValue) {
  if (!resourceId.empty()) {
    path += QuerySeparator(path);
    path += "ResourceID=";
    // The server sends it: escaped, it can add no parameter of its own.
    path += urlparser::EncodeUrlParamAndReplace(resourceId, "", "");
  }
  // Asked again because the path may have gained its "?" just above; "p" with id 77 then continues
  // with "&".
  path += QuerySeparator(path);
  path += "uniqueValue=";
  path += PathEscape(uniqueValue);
  return path;
}

// Returns the suffix alone; text is only searched for "?". User and token go in as given, so a
// token holding "%2B" isn't escaped twice.
std::string AddEncapikeyAndId(std::string_view text, std::string_view authUser, std::string_view authToken) {
  std::string out(QuerySeparator(text));
  if (!authUser.empty()) {
    out += "agentResourceIdentifier=";
    out += authUser;
    out += "&encapiKey=";
  } else {
    out += "encapiKey=";
  }
  out += authToken;
  return out;
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    // The dash itself has no case, so "x--y" becomes "X--Y".
    upper = c == '-';
  }
  return out;
}

std::string ContentTypeForCode(int code) {
  switch (code) {
    case kContentJson:
    case kContentJsonText:
      return "application/json";
    case kContentXml:
      return "application/xml";
    case kContentZip:
      return "application/zip";
    case kContentOctetStream:
      return "application/octet-stream";
    default:
      return {};
  }
}

std::string RangeHeaderValue(int64_t start, int64_t end) {
  std::string out = "bytes=" + std::to_string(start) + "-";
  // HTTP ranges include the last byte: 1000 and 1999 ask for 1000 bytes. An end of 0 or less
  // leaves the range open.
  if (end > 0) out += std::to_string(end);
  return out;
}

std::string DurationText(int64_t seconds) {
  if (seconds < 60) return std::to_string(seconds) + "s";
  // 3661 seconds give h = 1, m = 61 % 60 = 1 and s = 1, so "1h1m1s".
  const int64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  std::string out;
  if (h > 0) out += std::to_string(h) + "h";
  out += std::to_string(m) + "m" + std::to_string(s) + "s";
  return out;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  // The size test must come first: the unsigned subtraction would wrap for a longer suffix and
  // substr would throw.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace qvutils::http
