// DetailFromString as the library logs it: FindDetail (base/text.h) with the library's messages,
// its debug lines and its fault label; the service programs' helpers word their own
// (hostutil/text.h).
#pragma once

#include <string>

namespace qvutils {

// The text after the n-th match of start (from 0; negative counts from the last) up to the next
// match of end, with tabs and then blanks trimmed from both ends; empty when there is none. An
// end of exactly "\n" also ends at the end of the text. Both are RE2 patterns.
std::string DetailFromString(const std::string& start, const std::string& end, const std::string& text, int n);

}  // namespace qvutils
