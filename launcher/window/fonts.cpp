/*
 * Embeds four Inter font files in the program and hands them out by number. The macro emits a
 * start and an end label around each file's bytes, and embeddedFace turns such a pair into a
 * pointer, a length and a name.
 */
#include "launcher/window/fonts.h"

// The four files are copied into the program's read-only data when it is
// built (ZANT_FONT_DIR: the system's Inter folder).
#define ZANT_FACE(symbol, file)                                   \
  __asm__(".section .rodata\n"                                    \
          ".balign 16\n"                                          \
          ".globl " #symbol "\n.hidden " #symbol "\n"                                  \
          #symbol ":\n"                                           \
          ".incbin \"" ZANT_FONT_DIR "/" file "\"\n"              \
          ".globl " #symbol "_end\n.hidden " #symbol "_end\n"                              \
          #symbol "_end:\n"                                       \
          ".previous\n")

ZANT_FACE(zant_face_regular, "Inter-Regular.otf");
ZANT_FACE(zant_face_medium, "Inter-Medium.otf");
ZANT_FACE(zant_face_semibold, "Inter-SemiBold.otf");
ZANT_FACE(zant_face_display_bold, "InterDisplay-Bold.otf");

extern "C" {
// C linkage keeps these names equal to the assembler labels. The end label stands just past the
// last byte, so the difference of the two addresses is the file's length.
extern const unsigned char zant_face_regular[], zant_face_regular_end[];
extern const unsigned char zant_face_medium[], zant_face_medium_end[];
extern const unsigned char zant_face_semibold[], zant_face_semibold_end[];
extern const unsigned char zant_face_display_bold[], zant_face_display_bold_end[];
}

namespace zant::launcher::look {

EmbeddedFace embeddedFace(int face) {
  switch (face) {
    case 0: return {zant_face_regular, size_t(zant_face_regular_end - zant_face_regular), "Inter-Regular"};
    case 1: return {zant_face_medium, size_t(zant_face_medium_end - zant_face_medium), "Inter-Medium"};
    case 2: return {zant_face_semibold, size_t(zant_face_semibold_end - zant_face_semibold), "Inter-SemiBold"};
    // A number outside 0 to 2 gets the display bold, so the result has data for whatever number is
    // passed.
    default:
      return {zant_face_display_bold, size_t(zant_face_display_bold_end - zant_face_display_bold),
              "InterDisplay-Bold"};
  }
}

}  // namespace zant::launcher::look
