#pragma once

// Whole-file reads shared by the settings store and the launcher's install
// state: both read small text files in one piece.
#include <string>

namespace zant::platform {

// Appends the file's bytes to `out`; false when the file does not open.
bool readWholeFile(const std::string& path, std::string& out);

}  // namespace zant::platform
