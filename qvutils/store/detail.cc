/*
 * Wraps FindDetail with the library's log lines. Each failure code is turned into its own message
 * and an empty result, so callers cannot tell a missing detail from an empty one except by the
 * log. The exported function runs the work inside errors::Recover, under the same label that the
 * indexing fault is logged with.
 */
#include "qvutils/store/detail.h"

#include "qvutils/base/text.h"
#include "qvutils/errors/errors.h"
#include "qvutils/logger/logger.h"

namespace qvutils {

namespace {

using logger::CommonLogger;

constexpr std::string_view kLabel = "ParserUtil.DetailFromString()";

std::string detailFromString(const std::string& start, const std::string& end, const std::string& text, int n) {
  using namespace detailmiss;
  CommonLogger().Println("Getting Required Detail :", start);
  errors::Result<std::string> found = FindDetail(start, end, text, n);
  if (!found) {
    // Kept apart from found, which the kNoEndAfter case overwrites while it uses the message.
    const errors::Error why = found.error();
    switch (why.Code) {
      case kInvalidStart:
        CommonLogger().Println("Unable to compile Start Regexp");
        return "";
      case kNoStart:
        CommonLogger().Println("No occurrence of startString.");
        CommonLogger().DebugPrintln("Whole string :", text, "Start string : ", start);
        return "";
      case kInvalidEnd:
        CommonLogger().Println("Unable to compile End Regexp");
        return "";
      case kNoEnd:
        CommonLogger().Println("No occurrence of endString.");
        CommonLogger().DebugPrintln("Whole string :", text, "End string :", end);
        return "";
      case kBadIndex:
        CommonLogger().Println("Invalid index:", why.Message);
        return "";
      // Asking past the last occurrence is the caller's indexing fault: reported as one.
      case kPastLast:
        errors::LogRecoveredFault(kLabel, why.Message);
        return "";
      case kNoEndAfter:
        // End "\n" also ends at the end of the text: a last line needs no newline.
        if (end == "\n") {
          // The message carries the text that follows the chosen start match. With start "b:", end
          // "\n" and text "a: 1\nb: 2", that is " 2", which is trimmed to "2" and then logged as a
          // normal result.
          found = TrimDetail(why.Message);
          break;
        }
        CommonLogger().Println("No occurrence of endString after nth occurrence of startString.");
        CommonLogger().DebugPrintln("Whole string :", text, "String to be searched :", why.Message,
                                    "End string :", end);
        return "";
      default:
        return "";
    }
  }
  // Reached by a direct match and by a last line without newline alike; the other cases have
  // returned.
  CommonLogger().Println("Got Required Detail :", *found);
  return *found;
}

}  // namespace

std::string DetailFromString(const std::string& start, const std::string& end, const std::string& text, int n) {
  return errors::Recover(kLabel, [&] { return detailFromString(start, end, text, n); });
}

}  // namespace qvutils
