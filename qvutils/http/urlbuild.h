// The texts a request is made of: resource paths escaped as URL path segments, the agent's
// identity and key parameters added to URLs, header names in their canonical form, the request
// content types by code and the Range header value. Pure functions, no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qvutils::http {

// One path segment escaped: letters, digits and - _ . ~ $ & + : = @ stay, every other byte
// ("/", ";", ",", "?" and blanks included) becomes %XX with upper-case hex digits.
[[nodiscard]] std::string PathEscape(std::string_view segment);

// A resource path for a server URL: escaped as one segment with its slashes restored. A path that
// already holds a query ("?") is taken as it is.
[[nodiscard]] std::string UrlEncode(std::string_view path);

// "?" when text holds no query yet, else "&".
[[nodiscard]] std::string_view QuerySeparator(std::string_view text);

// The agent's identity parameters: "ResourceID=<id>" when the id is known, then always
// "uniqueValue=<escaped value>", each joined with "?" or "&".
[[nodiscard]] std::string AddResourceAndUniqueId(std::string path, std::string_view resourceId,
                                                 std::string_view uniqueValue);

// The suffix carrying the agent's credentials on a download URL or file name:
// "?agentResourceIdentifier=<user>&encapiKey=<token>", or "?encapiKey=<token>" without a user.
[[nodiscard]] std::string AddEncapikeyAndId(std::string_view text, std::string_view authUser,
                                            std::string_view authToken);

// "content-type" -> "Content-Type", "LastFailureRemarks" -> "Lastfailureremarks".
[[nodiscard]] std::string CanonicalHeaderKey(std::string_view name);

// The content-type selectors of a request body (SetContentType, Send). JSON has two: the public
// send logs every body but a zip archive, so the one that also reads "logged as text" is 5.
enum ContentTypeSelector : int {
  kContentJson = 1,
  kContentXml = 2,
  kContentZip = 3,
  kContentOctetStream = 4,
  kContentJsonText = 5,
};

// The request content type for a selector: kContentJson and kContentJsonText JSON, kContentXml
// XML, kContentZip zip, kContentOctetStream octet stream, any other value none.
[[nodiscard]] std::string ContentTypeForCode(int code);

// "bytes=<start>-" followed by end when end is greater than 0.
[[nodiscard]] std::string RangeHeaderValue(int64_t start, int64_t end);

// A duration as the logs show it: "30s", "1m30s", "2h0m0s".
[[nodiscard]] std::string DurationText(int64_t seconds);

// True when text ends with suffix.
[[nodiscard]] bool EndsWith(std::string_view text, std::string_view suffix);

}  // namespace qvutils::http
