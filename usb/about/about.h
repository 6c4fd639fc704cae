// What every program of the add-on answers before it looks at the system: its usage for "-h" and
// "--help", and for "--version" the project's version followed by the libraries built into it.
// The same "<program> <version>" line opens each program's log.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace qvabout {

// A library built into a program, as "--version" lists it: "<Name> <Version>".
struct Component {
  std::string Name;
  std::string Version;
};

// The project's version, as the build gives it.
[[nodiscard]] const std::string& ProjectVersion();
// "<program> <version>": the first line of "--version" and of each program's log.
[[nodiscard]] std::string VersionLine(const std::string& program);

// The libraries that every program of the add-on carries (RE2 and nlohmann-json).
[[nodiscard]] std::vector<Component> CommonComponents();

// The whole "--version" text: the version line, then one line per component.
[[nodiscard]] std::string VersionText(const std::string& program, const std::vector<Component>& components);

enum class Request { None, Help, Version };
// The first "-h", "--help" or "--version" among the arguments after the program's name: a
// request for help or the version wins over any command word, so that asking never acts.
[[nodiscard]] Request RequestOf(const std::vector<std::string>& args);

// The libraries a program carries, asked for only when "--version" is.
using ComponentList = std::vector<Component> (*)();

// Answers "-h", "--help" and "--version" on out and returns the exit status (0, or 1 when out
// could not be written); returns nothing when the command line asks for neither.
[[nodiscard]] std::optional<int> Answer(const std::vector<std::string>& args, const std::string& program,
                                        const std::string& usage, ComponentList components, std::ostream& out);

}  // namespace qvabout
