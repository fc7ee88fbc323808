#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zant::platform {

// Writes RGBA8 rows (top row first, `stride` bytes apart) as an 8-bit RGBA
// PNG file. False when the picture is empty, the stride is shorter than a row
// or the file cannot be written; a partly written file is removed.
bool writePng(const std::string& path, const uint8_t* rgba, size_t stride, int width, int height);

}  // namespace zant::platform
