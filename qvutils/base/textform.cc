/*
 * Appends values to a string in their default text form and expands format strings with them. Each
 * function adds to the end of out and leaves what it already holds, so a list, a map or a whole
 * log line can be built in one buffer. FormatWith walks the format once and takes the operands
 * strictly in order.
 */
#include "qvutils/base/textform.h"

#include <charconv>
#include <cmath>

namespace qvutils {

void AppendText(std::string& out, std::string_view s) { out.append(s); }
void AppendText(std::string& out, const std::string& s) { out.append(s); }
void AppendText(std::string& out, const char* s) { out.append(s ? s : "<nil>"); }
void AppendText(std::string& out, char c) { out += c; }
void AppendText(std::string& out, bool b) { out += b ? "true" : "false"; }
void AppendText(std::string& out, std::nullptr_t) { out += "<nil>"; }

void AppendText(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Without a precision, to_chars writes the shortest digits that read back as the same double,
  // which fit well within 64 bytes. It adds no terminating zero, hence the append up to r.ptr.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
}

void AppendInteger(std::string& out, int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUnsigned(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

std::string FormatWith(std::string_view format, const FormatArg* args, size_t count) {
  std::string out;
  out.reserve(format.size() + 16 * count);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A "%" that ends the format has no verb and is printed as it is.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= count) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    // Only q is treated apart; other verbs append the default form. The operand is built
    // separately so its quotes and backslashes can be escaped: a"b becomes "a\"b".
    if (verb == 'q') {
      std::string inner;
      args[next++].Append(inner);
      out += '"';
      for (char ch : inner) {
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
      }
      out += '"';
    } else {
      args[next++].Append(out);
    }
  }
  return out;
}

}  // namespace qvutils
