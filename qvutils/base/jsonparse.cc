/*
 * Scans the text for nesting before nlohmann-json parses it, and turns the parser's exceptions
 * into error values, so a caller of ParseJsonBounded gets both kinds of refusal the same way.
 */
#include "qvutils/base/jsonparse.h"

namespace qvutils {

errors::Error JsonNestingFailure(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        inString = false;
      }
      // Brackets inside a string are text and do not count as nesting.
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        // 512 open brackets pass; in a text of nothing but '[' the 513th, at offset 512, is
        // refused.
        if (++depth > kMaxJsonDepth) {
          return {
              "json: nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels at offset " + std::to_string(i),
              -1};
        }
        break;
      case ']':
      case '}':
        // An unbalanced close is the parser's to report; it must not hide later opens.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return errors::NoError;
}

errors::Result<nlohmann::json> ParseJsonBounded(std::string_view text) {
  if (errors::Error nesting = JsonNestingFailure(text); !nesting.Ok()) return nesting;
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return errors::Error{e.what(), -1};
  }
}

}  // namespace qvutils
