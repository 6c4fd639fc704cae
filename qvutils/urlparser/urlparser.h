// URL escaping of query components: the decrypted auth token goes into a query string.
#pragma once

#include <string>
#include <string_view>

namespace qvutils::urlparser {

// Escapes text as a URL query component (letters, digits and "-_.~" stay, a blank becomes "+",
// every other byte "%XX" with upper-case hex), then replaces every occurrence of oldText by newText.
[[nodiscard]] std::string EncodeUrlParamAndReplace(std::string_view text, std::string_view oldText,
                                                   std::string_view newText);

}  // namespace qvutils::urlparser
