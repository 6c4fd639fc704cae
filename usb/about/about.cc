#include "usb/about/about.h"

#include <nlohmann/json.hpp>

namespace qvabout {

namespace {

#define QV_ABOUT_TEXT(x) #x
#define QV_ABOUT_NUMBER(x) QV_ABOUT_TEXT(x)

}  // namespace

const std::string& ProjectVersion() {
  static const std::string version = QV_PROJECT_VERSION;
  return version;
}

std::string VersionLine(const std::string& program) { return program + " " + ProjectVersion(); }

std::vector<Component> CommonComponents() {
  // RE2 has no run-time version call: the build names the package it was built from.
  return {
      {"RE2", QV_RE2_VERSION},
      {"nlohmann-json", QV_ABOUT_NUMBER(NLOHMANN_JSON_VERSION_MAJOR) "." QV_ABOUT_NUMBER(
                            NLOHMANN_JSON_VERSION_MINOR) "." QV_ABOUT_NUMBER(NLOHMANN_JSON_VERSION_PATCH)},
  };
}

std::string VersionText(const std::string& program, const std::vector<Component>& components) {
  std::string text = VersionLine(program) + "\n";
  for (const Component& c : components) text += c.Name + " " + c.Version + "\n";
  return text;
}

Request RequestOf(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-h" || args[i] == "--help") return Request::Help;
    if (args[i] == "--version") return Request::Version;
  }
  return Request::None;
}

std::optional<int> Answer(const std::vector<std::string>& args, const std::string& program, const std::string& usage,
                          ComponentList components, std::ostream& out) {
  switch (RequestOf(args)) {
    case Request::None:
      return std::nullopt;
    case Request::Help:
      out << usage;
      break;
    case Request::Version:
      out << VersionText(program, components());
      break;
  }
  // A text that did not arrive (a full disk, a closed pipe) is a failure the caller must see.
  out.flush();
  return out ? 0 : 1;
}

}  // namespace qvabout
