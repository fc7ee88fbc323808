#pragma once

#include <cstdint>
#include <vector>

namespace zant {

// An RGBA picture in memory (red, green, blue, alpha; rows top to bottom, no
// padding): the launcher's backdrop and its small icons. Usable only when
// both sides are positive and the pixels hold exactly width x height x 4
// bytes; an empty picture means there is none.
struct Picture {
  std::vector<uint8_t> pixels;
  int32_t width = 0;
  int32_t height = 0;

  bool usable() const {
    return width > 0 && height > 0 && pixels.size() == size_t(width) * size_t(height) * 4;
  }
};

}  // namespace zant
