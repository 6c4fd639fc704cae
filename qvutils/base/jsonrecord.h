// A record's JSON fields declared once, and everything derived from that declaration: encoding
// in the agent's form (tab indent, declaration order, sorted map keys, "<" ">" "&" escaped, no
// final newline), decoding with member names matched without regard to letter case, the
// default text form dump (secrets shown as their lengths) and equality.
//
// Declare, at namespace scope in the record's own namespace:
//
//   struct LockInfo { std::string M_pid; int64_t M_size = 0; std::string M_token; };
//   QV_JSON_RECORD(LockInfo,
//                  QV_JSON_FIELD(M_pid, "pid"),
//                  QV_JSON_FIELD(M_size, "size", qvutils::json::Quoted),
//                  QV_JSON_FIELD(M_token, "token", qvutils::json::Secret))
//
// Field types: std::string, bool, integers, declared records, std::map / std::unordered_map
// with text keys, std::vector, and nlohmann::json for free-form values.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qvutils/base/textform.h"
#include "qvutils/errors/errors.h"

namespace qvutils::json {

// Field options, combined with "|".
inline constexpr unsigned Quoted = 1u << 0;     // an integer written as a JSON string of digits
                                                // (read only from such a string: a bare number
                                                // fails the read and leaves the field as it was)
inline constexpr unsigned Secret = 1u << 1;     // a text that dumps show as its length only
inline constexpr unsigned OmitEmpty = 1u << 2;  // left out when empty, zero or false

template <class R, class M, unsigned Options>
struct Field {
  using MemberType = M;
  static constexpr unsigned kOptions = Options;
  M R::*member;
  std::string_view name;  // the member's name, as dumps show it
  std::string_view key;   // its JSON key
};

template <unsigned Options, class R, class M>
constexpr Field<R, M, Options> MakeField(M R::*member, std::string_view name, std::string_view key) {
  static_assert(!(Options & Quoted) || (std::is_integral_v<M> && !std::is_same_v<M, bool>),
                "Quoted applies to integer fields");
  static_assert(!(Options & Secret) || std::is_same_v<M, std::string>, "Secret applies to text fields");
  return {member, name, key};
}

// Declared so that the lookups below always see a function of that name; the records' own
// declarations are found through their namespaces.
void JsonFieldsOf() = delete;
void JsonRecordName() = delete;

template <class T>
concept Record = requires(const T* p) {
  JsonFieldsOf(p);
  JsonRecordName(p);
};

template <Record T>
constexpr auto FieldsOf() {
  return JsonFieldsOf(static_cast<const T*>(nullptr));
}

template <class T>
struct ListTraits : std::false_type {};
template <class V, class A>
struct ListTraits<std::vector<V, A>> : std::true_type {
  using Value = V;
};

template <class T>
struct MapTraits : std::false_type {};
template <class V, class C, class A>
struct MapTraits<std::map<std::string, V, C, A>> : std::true_type {
  using Value = V;
};
template <class V, class H, class E, class A>
struct MapTraits<std::unordered_map<std::string, V, H, E, A>> : std::true_type {
  using Value = V;
};

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

template <class T>
inline constexpr bool kUnsupported = false;

// True when the type holds a Secret field anywhere, so that its encoded text must not be shown.
template <class T>
constexpr bool HasSecrets() {
  if constexpr (Record<T>) {
    return std::apply(
        [](const auto&... f) {
          return (((std::remove_cvref_t<decltype(f)>::kOptions & Secret) != 0 ||
                   HasSecrets<typename std::remove_cvref_t<decltype(f)>::MemberType>()) ||
                  ...);
        },
        FieldsOf<T>());
  } else if constexpr (ListTraits<T>::value) {
    return HasSecrets<typename ListTraits<T>::Value>();
  } else if constexpr (MapTraits<T>::value) {
    return HasSecrets<typename MapTraits<T>::Value>();
  } else {
    return false;
  }
}

// ---- encoding

namespace detail {

struct Layout {
  std::string_view prefix;
  std::string_view indent;
};

// A JSON string: quotes, the usual escapes, "<" ">" "&" U+2028 U+2029 as \u escapes, invalid
// UTF-8 as \ufffd.
void AppendQuoted(std::string& out, std::string_view s);
void AppendFreeValue(std::string& out, const nlohmann::json& value, const Layout& layout, int depth);

inline void appendNewline(std::string& out, const Layout& layout, int depth) {
  out += '\n';
  out += layout.prefix;
  for (int i = 0; i < depth; ++i) out += layout.indent;
}

template <Integer T>
void appendNumber(std::string& out, T v) {
  if constexpr (std::is_signed_v<T>) {
    AppendInteger(out, static_cast<int64_t>(v));
  } else {
    AppendUnsigned(out, static_cast<uint64_t>(v));
  }
}

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || ListTraits<T>::value || MapTraits<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (Integer<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return v.is_null();
  } else {
    return false;  // records are never left out
  }
}

template <class T>
void encode(std::string& out, const T& v, const Layout& layout, int depth);

template <class R, class M, unsigned O>
void encodeField(std::string& out, const R& record, const Field<R, M, O>& f, const Layout& layout, int depth,
                 bool& any) {
  const M& value = record.*f.member;
  if constexpr ((O & OmitEmpty) != 0) {
    if (isEmpty(value)) return;
  }
  if (any) out += ',';
  any = true;
  appendNewline(out, layout, depth + 1);
  AppendQuoted(out, f.key);
  out += ": ";
  if constexpr ((O & Quoted) != 0) {
    out += '"';
    appendNumber(out, value);
    out += '"';
  } else {
    encode(out, value, layout, depth + 1);
  }
}

template <class Entries>
void encodeEntries(std::string& out, const Entries& entries, const Layout& layout, int depth) {
  out += '{';
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    appendNewline(out, layout, depth + 1);
    AppendQuoted(out, *entries[i].first);
    out += ": ";
    encode(out, *entries[i].second, layout, depth + 1);
  }
  if (!entries.empty()) appendNewline(out, layout, depth);
  out += '}';
}

template <class T>
void encode(std::string& out, const T& v, const Layout& layout, int depth) {
  if constexpr (std::is_same_v<T, std::string>) {
    AppendQuoted(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (Integer<T>) {
    appendNumber(out, v);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    AppendFreeValue(out, v, layout, depth);
  } else if constexpr (Record<T>) {
    out += '{';
    bool any = false;
    std::apply([&](const auto&... f) { (encodeField(out, v, f, layout, depth, any), ...); }, FieldsOf<T>());
    if (any) appendNewline(out, layout, depth);
    out += '}';
  } else if constexpr (MapTraits<T>::value) {
    using V = typename MapTraits<T>::Value;
    std::vector<std::pair<const std::string*, const V*>> entries;
    entries.reserve(v.size());
    for (const auto& [key, value] : v) entries.emplace_back(&key, &value);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    encodeEntries(out, entries, layout, depth);
  } else if constexpr (ListTraits<T>::value) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      appendNewline(out, layout, depth + 1);
      encode(out, v[i], layout, depth + 1);
    }
    if (!v.empty()) appendNewline(out, layout, depth);
    out += ']';
  } else {
    static_assert(kUnsupported<T>, "no JSON form for this type");
  }
}

}  // namespace detail

struct EncodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The value as JSON: every line after the first starts with prefix and one indent per level.
// Throws EncodeError for a value JSON cannot hold (a free-form NaN or infinity).
template <class T>
std::string Encode(const T& value, std::string_view prefix, std::string_view indent) {
  std::string out;
  detail::encode(out, value, detail::Layout{prefix, indent}, 0);
  return out;
}

// ---- decoding

// A parsed JSON text with its members in document order, so the last spelling of a member wins
// as it does when reading the text front to back.
using Document = nlohmann::ordered_json;

// Parses text into doc; the failure (-1) says what is wrong. Text nested deeper than
// kMaxJsonDepth (jsonparse.h) is refused, which bounds every recursion over a document read from
// outside.
errors::Error Parse(std::string_view text, Document& doc);

namespace detail {

// Where a value sits, for failure texts: record and key, or neither at the top.
struct Where {
  std::string_view record;
  std::string_view key;
};

// Keeps the first failure; decoding goes on with the other members.
struct DecodeState {
  std::string firstFailure;
};

void FailType(DecodeState& st, const Document& d, const Where& where, std::string_view type);
void FailQuoted(DecodeState& st, const Document& d, const Where& where, std::string_view type);
bool EqualFoldAscii(std::string_view a, std::string_view b);
nlohmann::json ToFreeValue(const Document& d);
// Reads an optionally signed run of decimal digits; false for anything else or an overflow.
bool ParseDecimal(std::string_view s, int64_t& value);

template <class T>
std::string typeName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (Integer<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (Record<T>) {
    return std::string(JsonRecordName(static_cast<const T*>(nullptr)));
  } else if constexpr (MapTraits<T>::value) {
    return "map[string]" + typeName<typename MapTraits<T>::Value>();
  } else if constexpr (ListTraits<T>::value) {
    return "[]" + typeName<typename ListTraits<T>::Value>();
  } else {
    return "value";
  }
}

template <Integer T>
void decodeInteger(const Document& d, T& v, DecodeState& st, const Where& where) {
  if (d.is_number_unsigned()) {
    auto u = d.get<uint64_t>();
    if (std::in_range<T>(u)) {
      v = static_cast<T>(u);
      return;
    }
  } else if (d.is_number_integer()) {
    auto i = d.get<int64_t>();
    if (std::in_range<T>(i)) {
      v = static_cast<T>(i);
      return;
    }
  }
  FailType(st, d, where, typeName<T>());
}

template <class T>
void decode(const Document& d, T& v, DecodeState& st, const Where& where);

// An integer stored as quoted digits. The agent's other programs read such a member the same
// way, so a bare JSON number is refused rather than taken: the field keeps its value.
template <Integer T>
void decodeQuoted(const Document& d, T& v, DecodeState& st, const Where& where) {
  if (d.is_null()) return;
  int64_t parsed = 0;
  if (d.is_string() && ParseDecimal(d.get_ref<const std::string&>(), parsed) && std::in_range<T>(parsed)) {
    v = static_cast<T>(parsed);
    return;
  }
  FailQuoted(st, d, where, typeName<T>());
}

template <class R, class M, unsigned O>
bool decodeFieldIf(const Field<R, M, O>& f, std::string_view key, bool exact, const Document& d, R& record,
                   DecodeState& st) {
  if (exact ? f.key != key : !EqualFoldAscii(f.key, key)) return false;
  const Where where{JsonRecordName(static_cast<const R*>(nullptr)), f.key};
  if constexpr ((O & Quoted) != 0) {
    decodeQuoted(d, record.*f.member, st, where);
  } else {
    decode(d, record.*f.member, st, where);
  }
  return true;
}

template <class T>
void decode(const Document& d, T& v, DecodeState& st, const Where& where) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    v = ToFreeValue(d);
  } else if constexpr (MapTraits<T>::value || ListTraits<T>::value) {
    // null empties a map or list, as it does for the agent's other readers.
    if (d.is_null()) {
      v.clear();
    } else if constexpr (MapTraits<T>::value) {
      if (!d.is_object()) return FailType(st, d, where, typeName<T>());
      for (auto it = d.begin(); it != d.end(); ++it) {
        typename MapTraits<T>::Value element{};
        decode(it.value(), element, st, Where{"map", it.key()});
        v[it.key()] = std::move(element);
      }
    } else {
      if (!d.is_array()) return FailType(st, d, where, typeName<T>());
      v.clear();
      for (const auto& item : d) {
        typename ListTraits<T>::Value element{};
        decode(item, element, st, where);
        v.push_back(std::move(element));
      }
    }
  } else if (d.is_null()) {
    // null leaves texts, numbers, flags and records as they were.
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!d.is_string()) return FailType(st, d, where, typeName<T>());
    v = d.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!d.is_boolean()) return FailType(st, d, where, typeName<T>());
    v = d.get<bool>();
  } else if constexpr (Integer<T>) {
    decodeInteger(d, v, st, where);
  } else if constexpr (Record<T>) {
    if (!d.is_object()) return FailType(st, d, where, typeName<T>());
    constexpr auto fields = FieldsOf<T>();
    for (auto it = d.begin(); it != d.end(); ++it) {
      const std::string& key = it.key();
      // The exact key first, then the first field whose key differs only in letter case.
      auto match = [&](bool exact) {
        return std::apply([&](const auto&... f) { return (decodeFieldIf(f, key, exact, it.value(), v, st) || ...); },
                          fields);
      };
      if (!match(true)) match(false);  // members the record does not declare are ignored
    }
  } else {
    static_assert(kUnsupported<T>, "no JSON form for this type");
  }
}

}  // namespace detail

// Decodes doc into target: members the target lacks are ignored, members doc lacks keep the
// target's values. A member of the wrong type is skipped and reported, the others are still
// read. Returns the first failure (-1), or NoError.
template <class T>
errors::Error Decode(const Document& doc, T& target) {
  detail::DecodeState st;
  detail::decode(doc, target, st, detail::Where{});
  if (st.firstFailure.empty()) return errors::NoError;
  return {std::move(st.firstFailure), -1};
}

// ---- dump and equality

template <class R, class M, unsigned O>
void appendFieldText(std::string& out, const R& record, const Field<R, M, O>& f, bool& first) {
  if (!first) out += ' ';
  first = false;
  out += f.name;
  out += ':';
  const M& value = record.*f.member;
  if constexpr ((O & Secret) != 0) {
    AppendUnsigned(out, value.size());
  } else if constexpr (std::is_same_v<M, nlohmann::json>) {
    out += value.dump();
  } else {
    AppendText(out, value);
  }
}

// The default text form {Field:value ...}, with every Secret field shown as its length.
template <Record T>
void AppendRecordText(std::string& out, const T& record) {
  out += '{';
  bool first = true;
  std::apply([&](const auto&... f) { (appendFieldText(out, record, f, first), ...); }, FieldsOf<T>());
  out += '}';
}

template <Record T>
bool RecordsEqual(const T& a, const T& b) {
  return std::apply([&](const auto&... f) { return ((a.*f.member == b.*f.member) && ...); }, FieldsOf<T>());
}

}  // namespace qvutils::json

// Declares Type's JSON fields (QV_JSON_FIELD entries, in the order the JSON lists them) and
// gives Type its dump (AppendText) and equality. Use at namespace scope in Type's namespace.
#define QV_JSON_RECORD(Type, ...)                                                                                \
  constexpr auto JsonFieldsOf(const Type*) {                                                                     \
    using Self = Type;                                                                                           \
    return std::make_tuple(__VA_ARGS__);                                                                         \
  }                                                                                                              \
  constexpr std::string_view JsonRecordName(const Type*) { return #Type; }                                       \
  inline void AppendText(std::string& out, const Type& value) { ::qvutils::json::AppendRecordText(out, value); } \
  inline bool operator==(const Type& a, const Type& b) { return ::qvutils::json::RecordsEqual(a, b); }

// One field: the member, its JSON key, and options (json::Quoted, json::Secret,
// json::OmitEmpty, combined with "|").
#define QV_JSON_FIELD(member, key, ...) \
  ::qvutils::json::MakeField<0u __VA_OPT__(| __VA_ARGS__)>(&Self::member, #member, key)
