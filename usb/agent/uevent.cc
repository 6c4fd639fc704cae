/*
 * Turns one netlink message into an action, a device path and a property list. ParseUEvent empties
 * the output, checks the size and picks the form by the libudev prefix; both forms then share
 * parseItems. The kernel form reads action and path from its header text, while the libudev form
 * looks them up among the properties, so there the items have to be parsed first. The first
 * failure ends the parse with a reason that shows message bytes in quoted form.
 */
#include "usb/agent/uevent.h"

#include <arpa/inet.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

namespace qvusbagent {
namespace {

using qvutils::errors::Error;

// The texts are built only on the way out of a failure; success returns the catalogue's record.
Error invalid(std::string reason) { return Error{std::move(reason), -1}; }

// Entries must be lower case, since KnownAction lowers the incoming word and not these.
constexpr std::array<std::string_view, 8> kActions{"add",    "remove",  "change", "move",
                                                   "online", "offline", "bind",   "unbind"};

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A piece of the message for an error text: printable ASCII as is, anything else escaped, and
// cut short, so a hostile message cannot put control characters or megabytes into the log.
std::string quoted(std::string_view s) {
  // Counts input bytes, not output: 64 control bytes still become 256 characters.
  constexpr size_t kShown = 64;
  std::string q = "\"";
  for (size_t i = 0; i < s.size() && i < kShown; ++i) {
    // Without the unsigned type, a byte of 0x80 or more could be negative, and %02x would print it
    // sign-extended and cut by esc.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      q += static_cast<char>(c);
    } else {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      q += esc;
    }
  }
  q += s.size() > kShown ? "\"..." : "\"";
  return q;
}

// Copies the bytes because a view's data need not be aligned for uint32_t. The caller must have
// checked that offset + 4 lies within the message.
uint32_t headerField(std::string_view message, size_t offset) {
  uint32_t v;
  std::memcpy(&v, message.data() + offset, sizeof v);
  return v;
}

// Splits NUL-terminated KEY=VALUE items into props.
Error parseItems(std::string_view items, PropertiesView& props) {
  size_t pos = 0;
  while (pos < items.size()) {
    const size_t end = items.find('\0', pos);
    if (end == std::string_view::npos)
      return invalid("property " + quoted(items.substr(pos)) + " has no NUL terminator");
    const std::string_view item = items.substr(pos, end - pos);
    // The first "=" splits the item, so ID_X=a=b gives the name ID_X and the value a=b. An empty
    // value passes; an empty item fails for lack of "=".
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos || eq == 0) return invalid("malformed property " + quoted(item));
    // Checked before adding, so item 1024 is accepted and item 1025 fails.
    if (props.items.size() == kMaxUEventProperties)
      return invalid("more than " + std::to_string(kMaxUEventProperties) + " properties");
    props.items.emplace_back(item.substr(0, eq), item.substr(eq + 1));
    pos = end + 1;
  }
  return qvutils::errors::NoError;
}

Error parseKernelForm(std::string_view message, UEventView& out) {
  const size_t nul = message.find('\0');
  if (nul == std::string_view::npos) return invalid("header " + quoted(message) + " has no NUL terminator");
  const std::string_view header = message.substr(0, nul);
  // Splits at the first "@": move@/d@x has the path /d@x.
  const size_t at = header.find('@');
  if (at == std::string_view::npos) return invalid("header " + quoted(header) + " has no \"@\"");
  out.action = KnownAction(header.substr(0, at));
  if (out.action.empty()) return invalid("unknown action " + quoted(header.substr(0, at)));
  out.devpath = header.substr(at + 1);
  if (out.devpath.empty()) return invalid("empty device path");
  // A message that ends with the header's NUL leaves an empty view here and is accepted without
  // properties.
  return parseItems(message.substr(nul + 1), out.properties);
}

Error parseLibudevForm(std::string_view message, UEventView& out) {
  const size_t size = message.size();
  if (size < sizeof(LibudevHeader)) return invalid("truncated libudev header (" + std::to_string(size) + " bytes)");
  const uint32_t magic = ntohl(headerField(message, offsetof(LibudevHeader, magic)));
  if (magic != kLibudevMagic) {
    char text[48];
    std::snprintf(text, sizeof text, "wrong libudev magic 0x%08x", static_cast<unsigned>(magic));
    return invalid(text);
  }
  // A header size above 40 is accepted, so a longer header still parses as long as the properties
  // start behind it.
  const uint32_t headerSize = headerField(message, offsetof(LibudevHeader, headerSize));
  const uint32_t offset = headerField(message, offsetof(LibudevHeader, propertiesOffset));
  const uint32_t length = headerField(message, offsetof(LibudevHeader, propertiesLength));
  // 64-bit sum: offset + length may wrap in 32 bits (and size_t is 32 bits on the target).
  if (headerSize < sizeof(LibudevHeader) || offset < headerSize || uint64_t{offset} + length > size) {
    return invalid("libudev properties out of range (header size " + std::to_string(headerSize) + ", offset " +
                   std::to_string(offset) + ", length " + std::to_string(length) + ", message " + std::to_string(size) +
                   " bytes)");
  }
  if (Error err = parseItems(message.substr(offset, length), out.properties); !err.Ok()) return err;

  std::string_view action;
  if (!out.properties.Find("ACTION", action)) return invalid("missing ACTION");
  out.action = KnownAction(action);
  if (out.action.empty()) return invalid("unknown action " + quoted(action));
  if (!out.properties.Find("DEVPATH", out.devpath) || out.devpath.empty()) return invalid("missing DEVPATH");
  return qvutils::errors::NoError;
}

}  // namespace

// Comparing sizes first keeps word[i] in range and stops "added" from matching "add". The result
// views the table, not word, so it outlives the message.
std::string_view KnownAction(std::string_view word) {
  for (std::string_view a : kActions) {
    if (a.size() != word.size()) continue;
    size_t i = 0;
    while (i < a.size() && lowerAscii(word[i]) == a[i]) ++i;
    if (i == a.size()) return a;
  }
  return {};
}

Error ParseUEvent(std::string_view message, UEventView& out) {
  out.action = {};
  out.devpath = {};
  // clear keeps the list's capacity; assigning a new list would lose it.
  out.properties.items.clear();
  if (message.empty()) return invalid("empty message");
  if (message.size() > kMaxUEventSize)
    return invalid("message of " + std::to_string(message.size()) + " bytes exceeds " + std::to_string(kMaxUEventSize));
  if (message.starts_with(kLibudevPrefix)) return parseLibudevForm(message, out);
  return parseKernelForm(message, out);
}

}  // namespace qvusbagent
