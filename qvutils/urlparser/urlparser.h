// URL escaping of query components and query strings: the decrypted auth token goes into a
// query string, and the agent's own requests carry forms of its details.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace qvutils::urlparser {

// Escapes text as a URL query component (letters, digits and "-_.~" stay, a blank becomes "+",
// every other byte "%XX" with upper-case hex), then replaces every occurrence of oldText by newText.
[[nodiscard]] std::string EncodeUrlParamAndReplace(std::string_view text, std::string_view oldText,
                                                   std::string_view newText);

// A form as a query string: each name and value escaped as above, names in byte order, the
// pairs joined by "&" ("a=1&b=x+y").
[[nodiscard]] std::string EncodeQuery(const std::map<std::string, std::string>& form);

}  // namespace qvutils::urlparser
