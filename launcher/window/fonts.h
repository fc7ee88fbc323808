#pragma once

#include <cstddef>

// The launcher's typeface, stored in the program: the OpenType files of Inter
// (SIL Open Font License 1.1; the licence text ships in the "licenses"
// folder), regular, medium, semibold and the display cut in bold.
namespace zant::launcher::look {

struct EmbeddedFace {
  const unsigned char* data;
  size_t size;
  const char* name;
};

// Face 0 regular, 1 medium, 2 semibold, 3 display bold.
EmbeddedFace embeddedFace(int face);

}  // namespace zant::launcher::look
