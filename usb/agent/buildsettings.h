// The daemon's build-time settings: constants that no option or file changes.
#pragma once

namespace qvusbagent {

inline constexpr bool kMonitorMode = true;        // handle uevents and block matching devices
inline constexpr bool kInfoMode = false;          // list the devices present and end
inline constexpr bool kExclusionLoading = false;  // read the exclusion file at start
inline constexpr bool kReadOnlyMode = false;      // make devices read-only instead of de-authorizing

inline constexpr const char* kProgramName = "qvusbagent";
inline constexpr const char* kLogName = "qvagentusb";

}  // namespace qvusbagent
