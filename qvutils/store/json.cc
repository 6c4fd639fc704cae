/*
 * Writes values as JSON text, parses JSON text into documents, and replaces or reads the files
 * that hold them. On the way out, updateJsonFile runs the caller's encode function, which goes
 * through marshalIndent, and hands the bytes to ReplaceFileWhole. On the way in, readJsonFile
 * reads the whole file and passes the text to Parse, which checks the nesting before it builds a
 * Document. Encoding failures are thrown and end as an empty text, while reading failures come
 * back as errors::Error. The detail functions of the json namespace are the building blocks for
 * encoding and decoding records.
 */
#include "qvutils/store/json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "qvutils/base/jsonparse.h"
#include "qvutils/base/wholefile.h"
#include "qvutils/logger/logger.h"
#include "qvutils/store/files.h"

namespace qvutils {

namespace json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes four digits from the highest nibble down, so 0x2028 gives 2, 0, 2, 8 after the backslash
// and u. Bits above the low 16 would be dropped, so code must be at most 0xFFFF.
void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t utf8Length(std::string_view s, size_t i) {
  // Reading past the end gives 0, which fails the range and continuation tests below. A sequence
  // cut off by the end of s therefore yields length 0 without a separate bounds check.
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  unsigned c = at(0);
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
  if (c >= 0xC2 && c <= 0xDF) return isContinuation(at(1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // After 0xE0 a second byte below 0xA0 would be an overlong form, and after 0xED one above 0x9F
    // would be a surrogate. ED A0 80 thus yields 0.
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return at(1) >= lo && at(1) <= hi && isContinuation(at(2)) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // The same idea for four bytes: 0xF0 needs at least 0x90 to avoid overlong forms, and 0xF4
    // allows at most 0x8F to stay within U+10FFFF.
    unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return at(1) >= lo && at(1) <= hi && isContinuation(at(2)) && isContinuation(at(3)) ? 4 : 0;
  }
  // ASCII bytes end here as well, so the caller has to deal with bytes below 0x80 before it asks.
  return 0;
}

// Numbers as the agent's other writers print them: plain decimals, exponent form only for very
// small or very large magnitudes, and no leading zero in a negative exponent.
void appendFloat(std::string& out, double v) {
  if (!std::isfinite(v)) throw EncodeError("json: unsupported value: " + Text(v));
  double magnitude = std::fabs(v);
  // Zero is excluded because it lies below 1e-6 and would otherwise be printed in exponent form.
  bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  // Large enough for either form: fixed notation is used only below 1e21, so at most 21 digits
  // precede the point, and small values add a few zeros before at most 17 significant digits.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, r.ptr);
  size_t n = text.size();
  // to_chars writes at least two exponent digits, so 1e-7 arrives as 1e-07 and the 0 at n - 2 is
  // removed. 1e-10 has a 1 there and stays as it is.
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
  out += text;
}

// Builds a Document from parser events and keeps the parser's failure text.
class DocumentBuilder {
 public:
  // The false turns off exceptions in the DOM builder; syntax failures arrive through parse_error
  // instead.
  explicit DocumentBuilder(Document& doc) : m_dom(doc, false) {}

  bool null() { return m_dom.null(); }
  bool boolean(bool v) { return m_dom.boolean(v); }
  bool number_integer(Document::number_integer_t v) { return m_dom.number_integer(v); }
  bool number_unsigned(Document::number_unsigned_t v) { return m_dom.number_unsigned(v); }
  bool number_float(Document::number_float_t v, const std::string& s) { return m_dom.number_float(v, s); }
  bool string(std::string& v) { return m_dom.string(v); }
  bool binary(Document::binary_t& v) { return m_dom.binary(v); }
  bool start_object(std::size_t n) { return m_dom.start_object(n); }
  bool key(std::string& k) { return m_dom.key(k); }
  bool end_object() { return m_dom.end_object(); }
  bool start_array(std::size_t n) { return m_dom.start_array(n); }
  bool end_array() { return m_dom.end_array(); }
  // Returning false stops the parse and makes sax_parse return false. The text is copied because
  // ex belongs to the parser.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    m_failure = ex.what();
    return false;
  }

  const std::string& Failure() const { return m_failure; }

 private:
  // Builds straight into the caller's Document, which must outlive this object and may be left
  // half built when parsing stops.
  nlohmann::detail::json_sax_dom_parser<Document> m_dom;
  std::string m_failure;
};

// Only numbers show their value; a string is named just by its type, so its contents stay out of
// the message.
std::string describe(const Document& d) {
  if (d.is_number()) return "number " + d.dump();
  if (d.is_boolean()) return "bool";
  return d.type_name();
}

// Picks the wording by what is known: a record and key give "field Sample.count", a key alone
// gives "member" with the key in quotes, and neither gives "value".
std::string place(const detail::Where& where) {
  if (!where.record.empty()) return "field " + std::string(where.record) + "." + std::string(where.key);
  if (!where.key.empty()) return "member \"" + std::string(where.key) + "\"";
  return "value";
}

}  // namespace

// On success doc holds the parsed text. On either failure it is reset to null, so a caller does
// not see a partly built tree.
errors::Error Parse(std::string_view text, Document& doc) {
  // Bounded first: building the document and turning parts of it into free-form values recurse
  // once per level.
  if (errors::Error nesting = JsonNestingFailure(text); !nesting.Ok()) {
    doc = Document();
    return nesting;
  }
  DocumentBuilder builder(doc);
  if (Document::sax_parse(text.data(), text.data() + text.size(), &builder)) return errors::NoError;
  doc = Document();
  return {builder.Failure().empty() ? "json: invalid input" : builder.Failure(), -1};
}

namespace detail {

// Goes through s byte by byte: ASCII is handled by the switch, anything higher by utf8Length.
// Every branch moves i forward by at least one, and malformed input becomes an escape, so the
// output is valid UTF-8 whatever s holds.
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          appendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            appendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = utf8Length(s, i);
    if (n == 0) {
      // Only one byte is skipped, so the next is judged on its own: a stray 0xC3 before the letter
      // A gives one replacement and keeps the A, and ED A0 80 gives three.
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in some readers of this text.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      appendUnicodeEscape(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

// Recurses once per level. The depth is that of the container itself: children are placed at depth
// + 1 and the closing bracket returns to depth.
void AppendFreeValue(std::string& out, const nlohmann::json& value, const Layout& layout, int depth) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      out += "null";
      return;
    case Type::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Type::number_integer:
      AppendInteger(out, value.get<int64_t>());
      return;
    case Type::number_unsigned:
      AppendUnsigned(out, value.get<uint64_t>());
      return;
    case Type::number_float:
      appendFloat(out, value.get<double>());
      return;
    case Type::string:
      AppendQuoted(out, value.get_ref<const std::string&>());
      return;
    case Type::binary:
      // JSON has no form for binary data, so this ends the encoding the same way a non-finite
      // number does.
      throw EncodeError("json: unsupported type: binary");
    case Type::array:
      out += '[';
      for (size_t i = 0; i < value.size(); ++i) {
        if (i) out += ',';
        appendNewline(out, layout, depth + 1);
        AppendFreeValue(out, value[i], layout, depth + 1);
      }
      // An empty array stays on one line as [] because no line break is added before the bracket.
      if (!value.empty()) appendNewline(out, layout, depth);
      out += ']';
      return;
    case Type::object: {
      // nlohmann::json keeps members sorted by key already.
      std::vector<std::pair<const std::string*, const nlohmann::json*>> entries;
      // The pointers refer into value, which must not change until encodeEntries returns.
      for (auto it = value.begin(); it != value.end(); ++it) entries.emplace_back(&it.key(), &it.value());
      encodeEntries(out, entries, layout, depth);
      return;
    }
  }
}

// Keeps the first failure only. Later calls return at once, so decoding can go on with the
// remaining members and still report the earliest problem.
void FailType(DecodeState& st, const Document& d, const Where& where, std::string_view type) {
  if (!st.firstFailure.empty()) return;
  st.firstFailure = "json: cannot unmarshal " + describe(d) + " into " + place(where) + " of type " + std::string(type);
}

// Unlike FailType this shows a string's contents, such as "12a" in quotes, since the digits
// themselves are what was wrong.
void FailQuoted(DecodeState& st, const Document& d, const Where& where, std::string_view type) {
  if (!st.firstFailure.empty()) return;
  st.firstFailure = "json: cannot unmarshal " + (d.is_string() ? "string " + d.dump() : describe(d)) + " into " +
                    place(where) + " of type " + std::string(type) + " (decimal digits expected)";
}

// Folds only A to Z, independent of the locale; other bytes, including those of UTF-8 letters,
// must match exactly.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Copies a Document into nlohmann::json, recursing once per level, so it relies on the nesting
// limit checked in Parse. Members end up sorted by key rather than in document order.
nlohmann::json ToFreeValue(const Document& d) {
  using Type = Document::value_t;
  switch (d.type()) {
    case Type::object: {
      nlohmann::json object = nlohmann::json::object();
      // Assignment by key means a later member replaces an earlier one of the same name.
      for (auto it = d.begin(); it != d.end(); ++it) object[it.key()] = ToFreeValue(it.value());
      return object;
    }
    case Type::array: {
      nlohmann::json array = nlohmann::json::array();
      for (const auto& item : d) array.push_back(ToFreeValue(item));
      return array;
    }
    case Type::string:
      return d.get<std::string>();
    case Type::boolean:
      return d.get<bool>();
    case Type::number_integer:
      return d.get<int64_t>();
    case Type::number_unsigned:
      return d.get<uint64_t>();
    case Type::number_float:
      return d.get<double>();
    default:
      return nullptr;
  }
}

// Accepts an optional minus and digits that fill the whole text; overflow fails. For "12a" value
// is already 12 when false is returned, so use it only after true.
bool ParseDecimal(std::string_view s, int64_t& value) {
  if (s.empty() || s.front() == '+') return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), value);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace detail

}  // namespace json

namespace detail {

using logger::CommonLogger;

// An exception from encode is logged by Recover and gives an empty text, in which case the exit
// line is not logged.
std::string marshalIndent(const std::function<std::string()>& encode) {
  return errors::Recover("JsonEncoder.JsonMarshalIndent()", [&] {
    CommonLogger().Println("Entered JsonEncoder.JsonMarshalIndent()");
    std::string bytes = encode();
    CommonLogger().Println("Exiting JsonEncoder.JsonMarshalIndent() & Returning Byte Buffer");
    return bytes;
  });
}

void updateJsonFile(const JsonUpdate& how, const std::string& path, const std::function<std::string()>& encode,
                    const std::function<std::string(const std::string&)>& errorContent) {
  const std::string name(how.name);
  const std::string label = "JsonEncoder." + name + "()";
  errors::Recover(label, [&] {
    CommonLogger().Println("Entered JsonEncoder." + name + "(", path, ")");
    std::string bytes = encode();
    // Encoded JSON has at least one character, even for an empty string, so an empty text can only
    // mean that encoding failed. The old file has not been touched yet.
    if (bytes.empty()) {  // JsonMarshalIndent logged why
      errors::LogRecoveredFault(label, "nothing to write: the value could not be encoded");
      return;
    }
    auto report = [&](const std::string& failure) {
      if (how.failuresAsFaults) {
        errors::LogRecoveredFault(label, failure);
      } else {
        CommonLogger().Println(failure);
      }
    };
    const std::string temp = ReplacementTempPath(path);
    // The step that failed decides below what is logged and whether the temporary file has to be
    // removed.
    const ReplaceResult replaced = ReplaceFileWhole(path, bytes, how.mode, temp, how.lessUmask);
    switch (replaced.Step) {
      case ReplaceStep::None:
        break;
      case ReplaceStep::Create:
        if (how.failuresAsFaults) {
          CommonLogger().Println("Unable to Open New File to write. Retaining old File.");
          errors::LogRecoveredFault(label, replaced.Failure);
        } else {
          CommonLogger().Println("Unable to Open New File to write. Retaining old File.", replaced.Failure);
        }
        return;
      case ReplaceStep::Write:
        CommonLogger().Println("Error writing new file content. Retaining old File.");
        // Goes through errorContent rather than logging bytes directly, because bytes holds
        // secrets in clear text.
        CommonLogger().Println("Error content :", errorContent(bytes));
        // The removal takes a pattern, so the path is escaped to keep special characters in it
        // from matching other files.
        CommonRemovePathWithPattern(EscapePathPattern(temp));
        report(replaced.Failure);
        return;
      case ReplaceStep::Rename:
        CommonLogger().Println("Error content :", replaced.Failure);
        CommonRemovePathWithPattern(EscapePathPattern(temp));
        report(replaced.Failure);
        return;
    }
    CommonLogger().Println("Exiting JsonEncoder." + name + "()");
  });
}

errors::Error readJsonFile(const std::string& path, json::Document& doc) {
  CommonLogger().Println("Entered JsonParser.ReadJsonFileNoPrint(", path, ")");
  // There are two ways to fail: the result itself when the file cannot be opened, and the callback
  // for a failure while reading. Both must be checked before the text is parsed, or a partial text
  // could be used.
  errors::Error readFailure = errors::NoError;
  const errors::Result<std::string> read =
      ReadWholeFile(path, [&](const errors::Error& failure) { readFailure = failure; });
  if (!read) {
    CommonLogger().Println("Unable to Open File :", path, read.error().Message);
    return read.error();
  }
  if (!readFailure.Ok()) {
    CommonLogger().Println("Unable to Read Json File :", path, readFailure.Message);
    return readFailure;
  }
  const errors::Error parsed = json::Parse(*read, doc);
  if (!parsed.Ok()) return unmarshalFailed(path, parsed.Message);
  return errors::NoError;
}

// Shared by parse and decode failures, so both log the same line and return -1. The text is logged
// before it is moved into the result.
errors::Error unmarshalFailed(const std::string& path, std::string failure) {
  CommonLogger().Println("Unable to UnMarshal Json File :", path, failure);
  return {std::move(failure), -1};
}

}  // namespace detail

}  // namespace qvutils
