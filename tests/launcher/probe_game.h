#pragma once

// The made-up game the driver probe is built for (shared with its tests).
namespace probe {

inline constexpr char kId[] = "probequest";
inline constexpr char kTitle[] = "Probe Quest";
inline constexpr char kPrefix[] = "PROBEQUEST";
inline constexpr char kBootElf[] = "SLUS_999.17";
inline constexpr char kDefaultedVariable[] = "PROBEQUEST_DEFAULTED";
inline constexpr char kDefaultSettings[] =
    "; Probe Quest settings\r\n"
    "[launcher]\r\n"
    "show = on   ; open the launcher first\r\n"
    "\r\n"
    "[game]\r\n"
    "voices = english\r\n";

}  // namespace probe
