#pragma once

// Guest disc names as the disc layer keys them: the version suffix, the
// relative path a guest name stands for (letter case kept), and the loose
// keys that let a name find a host file differing only in letter case,
// separators, version suffix or leading zeros of numbers. Pure functions.

#include <filesystem>
#include <string>
#include <string_view>

namespace zant::disc {

// Removes ";<digits>" when the first ';' is followed by digits only.
std::string stripCdVersionSuffix(std::string_view name);

// '\' to '/', a "cdrom0:" or "cdrom:" prefix (any case) removed, leading '/'
// and then leading white space removed, trailing white space removed, the
// version suffix stripped; the letter case stays.
std::string normaliseCdPath(std::string_view name);

// One file name, lower-cased and without its version suffix, with every run
// of digits kept without its leading zeros (at least one digit).
std::string cdLooseLeafKey(std::string_view name);

// The loose key of a path relative to the disc folder: the lower-cased parent
// folders, then the file name's leaf key (digit runs shortened only there).
// Throws std::runtime_error when the path normalises to nothing.
std::string cdLoosePathKeyFromRelative(const std::filesystem::path& relative);

// The loose key of a guest name.
std::string cdLooseKeyOfGuestName(std::string_view name);

// The host folder that stands for the disc: the CD root, else the boot
// executable's folder, else the current folder ("." when unreadable).
std::filesystem::path resolveCdRoot();

}  // namespace zant::disc
