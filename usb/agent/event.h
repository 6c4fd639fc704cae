// A device event as the daemon handles it: the action word, the device path and the udev
// properties. UEventView points into a received message; UEvent owns its texts.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvusbagent {

using PropertyView = std::pair<std::string_view, std::string_view>;

// Properties in message order; lookups scan, which beats hashing for the ~20 items an event has.
struct PropertiesView {
  std::vector<PropertyView> items;

  // The value of name, or nullptr-like absent (found == false).
  bool Find(std::string_view name, std::string_view& value) const {
    for (const auto& [k, v] : items) {
      if (k == name) {
        value = v;
        return true;
      }
    }
    return false;
  }
  // The value of name; a missing property reads as the empty text.
  std::string_view Get(std::string_view name) const {
    std::string_view v;
    return Find(name, v) ? v : std::string_view{};
  }
};

struct UEventView {
  std::string_view action;
  std::string_view devpath;
  PropertiesView properties;
};

struct UEvent {
  std::string action;
  std::string devpath;
  std::vector<std::pair<std::string, std::string>> properties;

  static UEvent From(const UEventView& v) {
    UEvent e{std::string(v.action), std::string(v.devpath), {}};
    e.properties.reserve(v.properties.items.size());
    for (const auto& [k, val] : v.properties.items) e.properties.emplace_back(k, val);
    return e;
  }
  PropertiesView View() const {
    PropertiesView p;
    p.items.reserve(properties.size());
    for (const auto& [k, v] : properties) p.items.emplace_back(k, v);
    return p;
  }
  std::string Get(std::string_view name) const {
    for (const auto& [k, v] : properties)
      if (k == name) return v;
    return {};
  }
  // The kernel text form: action@devpath NUL, then name=value NUL for every property.
  std::string KernelText() const {
    std::string s = action + "@" + devpath;
    s += '\0';
    for (const auto& [k, v] : properties) {
      s += k;
      s += '=';
      s += v;
      s += '\0';
    }
    return s;
  }
};

}  // namespace qvusbagent
