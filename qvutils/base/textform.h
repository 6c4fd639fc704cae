// Values in their default text form, as every log line and "%v" shows them: texts as they are,
// integers in decimal, booleans as true/false, absent values as <nil>, lists as [a b],
// maps as map[k:v] with sorted keys. Records and errors add an AppendText overload found by ADL.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qvutils {

void AppendText(std::string& out, std::string_view s);
void AppendText(std::string& out, const std::string& s);
void AppendText(std::string& out, const char* s);
void AppendText(std::string& out, char c);
void AppendText(std::string& out, bool b);
void AppendText(std::string& out, std::nullptr_t);
void AppendText(std::string& out, double d);
void AppendInteger(std::string& out, int64_t v);
void AppendUnsigned(std::string& out, uint64_t v);

template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) void AppendText(std::string& out, T v) {
  if constexpr (std::is_signed_v<T>) {
    AppendInteger(out, static_cast<int64_t>(v));
  } else {
    AppendUnsigned(out, static_cast<uint64_t>(v));
  }
}

template <class T>
void AppendText(std::string& out, const std::optional<T>& v);
template <class T>
void AppendText(std::string& out, const std::vector<T>& v);
template <class K, class V, class C>
void AppendText(std::string& out, const std::map<K, V, C>& m);
template <class K, class V, class H, class E>
void AppendText(std::string& out, const std::unordered_map<K, V, H, E>& m);

template <class T>
void AppendText(std::string& out, const std::optional<T>& v) {
  if (v) {
    AppendText(out, *v);
  } else {
    out += "<nil>";
  }
}

template <class T>
void AppendText(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    AppendText(out, v[i]);
  }
  out += ']';
}

namespace detail {
template <class Pairs>
void appendMapEntries(std::string& out, Pairs& entries) {
  out += "map[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ' ';
    AppendText(out, *entries[i].first);
    out += ':';
    AppendText(out, *entries[i].second);
  }
  out += ']';
}
}  // namespace detail

template <class K, class V, class C>
void AppendText(std::string& out, const std::map<K, V, C>& m) {
  std::vector<std::pair<const K*, const V*>> entries;
  entries.reserve(m.size());
  for (const auto& [k, v] : m) entries.emplace_back(&k, &v);
  detail::appendMapEntries(out, entries);
}

template <class K, class V, class H, class E>
void AppendText(std::string& out, const std::unordered_map<K, V, H, E>& m) {
  std::vector<std::pair<const K*, const V*>> entries;
  entries.reserve(m.size());
  for (const auto& [k, v] : m) entries.emplace_back(&k, &v);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  detail::appendMapEntries(out, entries);
}

// The text form of one value.
template <class T>
std::string Text(const T& v) {
  std::string out;
  AppendText(out, v);
  return out;
}

// Operands joined by single blanks, as a log line shows them.
template <class... A>
void AppendJoined(std::string& out, const A&... args) {
  [[maybe_unused]] bool first = true;
  [[maybe_unused]] auto one = [&](const auto& a) {
    if (!first) out += ' ';
    first = false;
    AppendText(out, a);
  };
  (one(args), ...);
}

template <class... A>
std::string JoinText(const A&... args) {
  std::string out;
  AppendJoined(out, args...);
  return out;
}

// Formats with the verbs %v, %s, %d (each the value's default text form), %q (quoted) and %%.
// A verb without an operand prints %!v(MISSING); surplus operands are ignored.
class FormatArg {
 public:
  template <class T>
  explicit FormatArg(const T& v)
      : m_value(&v), m_append([](std::string& out, const void* p) { AppendText(out, *static_cast<const T*>(p)); }) {}
  void Append(std::string& out) const { m_append(out, m_value); }

 private:
  const void* m_value;
  void (*m_append)(std::string&, const void*);
};

std::string FormatWith(std::string_view format, const FormatArg* args, size_t count);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return FormatWith(format, nullptr, 0);
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return FormatWith(format, list, sizeof...(A));
  }
}

}  // namespace qvutils
