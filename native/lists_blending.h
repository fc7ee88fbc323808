#pragma once

// The display lists' structure (guest 0x457510) as far as the blending
// bodies touch it, and their shared worker.

#include <cstdint>

#include "native/native_call.h"

namespace zant::native {

inline constexpr uint32_t kDisplayLists = 0x457510;

// Offsets in the display lists' structure.
namespace lists {
inline constexpr uint32_t kSize = 808;
inline constexpr uint32_t kPacketCursor = 4;
inline constexpr uint32_t kFirstEndTag = 80;    // list 18's end tag
inline constexpr uint32_t kSecondEndTag = 104;  // list 24's end tag
inline constexpr uint32_t kBuilder = 752;       // the packet builder's start
}  // namespace lists

// What distinguishes the two bodies: the function replaced, the structure's
// address, whether the second TEST_1 and the frame word are the caller's,
// and the guest address of the function's return jump.
struct BlendingBody {
  uint32_t function;
  uint32_t structure;
  bool test;
  uint32_t returnJump;
};
inline constexpr BlendingBody kListsBlending{0x1b8138, kDisplayLists, false, 0x1b85f8};
inline constexpr BlendingBody kListsBlendingTest{0x1b8600, kDisplayLists, true, 0x1b8acc};

// The worker both bodies are: checks, the two packets and end tags, the
// structure's fields and the registers.
bool listsBlending(R5900Context* ctx, NativeCall* call, const BlendingBody& body);
void listsBlendingFootprint(R5900Context* ctx, NativeCall* call, Footprint* footprint, const BlendingBody& body);

}  // namespace zant::native
