// Display lists: blending packets (guest 0x1b8138 and 0x1b8600). Each call
// appends a packet setting ALPHA_1 and TEST_1 to each of the two lists,
// chains it in through the list's old end tag and leaves the packet builder
// to continue after the packets, with the second list's new end tag open.

#include "native/lists_blending.h"

#include "native/body_calls.h"
#include "native/body_memory.h"
#include "native/native_bodies.h"

namespace zant::native {

namespace {

enum Gpr { kV0 = 2, kV1 = 3, kA0 = 4, kA1 = 5, kA2 = 6, kA3 = 7, kT0 = 8, kT1 = 9, kT2 = 10, kT3 = 11, kT4 = 12,
           kT5 = 13, kT6 = 14, kT7 = 15, kS0 = 16, kT8 = 24, kT9 = 25, kSp = 29, kRa = 31 };

// 80 bytes for the first packet with its end tag, plus the 64 that writePacket fills in the
// second. The second list's new end tag at p + 144 lies just past this range and is not written
// here.
constexpr uint32_t kPacketBytes = 144;  // both packets up to the second's last written quadword
constexpr uint64_t kAlphaFirst = 0x8000000064ull;
constexpr uint64_t kTestFirst = 0x5008bull;
constexpr uint64_t kTestSecond = 0x5150bull;
constexpr uint64_t kGifTag = 0x1000000000008002ull;
constexpr uint64_t kAd = 14;

constexpr const char* kNotInMainMemory = "the display lists' structure is not in main memory";
constexpr const char* kNotInMemory = "a packet, an end tag, an argument or the frame is not in memory";
constexpr const char* kNotApart = "the packets, the end tags, the structure and the frame are not apart";
constexpr const char* kArgumentWritten = "an argument is in what the routine writes";

// One packet of five quadwords; the fifth becomes the list's new end tag.
void writePacket(uint8_t* p, uint64_t alpha, uint64_t test) {
  // The tag is merged with what memory holds: bits 16 to 25 and the upper word survive, so a low
  // word of 0xffffffff becomes 0x13ff0003. The result is a cnt tag of 3 quadwords, after which the
  // DMA reads its next tag at p + 64.
  const uint64_t tag = (readAt<uint64_t>(p) & ~uint64_t{0xec00fffc}) | 0x10000003u;
  writeAt<uint64_t>(p, 0, tag);
  writeAt<uint32_t>(p, 8, 0);            // NOP
  writeAt<uint32_t>(p, 12, 0x50000003);  // DIRECT, 3 quadwords
  writeAt<uint64_t>(p, 16, kGifTag);
  writeAt<uint64_t>(p, 24, kAd);
  writeAt<uint64_t>(p, 32, alpha);
  writeAt<uint64_t>(p, 40, 0x42);  // ALPHA_1
  writeAt<uint64_t>(p, 48, test);
  writeAt<uint64_t>(p, 56, 0x47);  // TEST_1
}

// A next tag to `target`, with two VIF NOPs.
void writeEndTag(uint8_t* p, uint32_t target) {
  // The address sits in the upper word, cut to 28 bits, and the quadword count is 0: target
  // 0x00500000 gives 0x0050000020000000.
  writeAt<uint64_t>(p, 0, (uint64_t{target & 0x0fffffffu} << 32) | 0x20000000u);
  writeAt<uint64_t>(p, 8, 0);
}

// The worker, inlined into each body with its constants.
[[gnu::always_inline]] inline bool blend(R5900Context* ctx, NativeCall* call, const BlendingBody& body) {
  // Every check comes before the first store, so a declined call has changed neither guest memory
  // nor registers here.
  const uint32_t s = body.structure;
  uint8_t* const structure = NativeCall::guestPointer(*call, s, lists::kSize);
  // Special addresses are refused even when they translate, because listsBlendingFootprint reads
  // the same fields straight from main memory.
  if (structure == nullptr || ps2_runtime::isSpecialAddress(s)) return declineAndFail(call, kNotInMainMemory);

  // These three fields are replaced further down, so their old values must be taken first: they
  // say where to write and which tags to redirect.
  const uint32_t p = readAt<uint32_t>(structure, lists::kPacketCursor);
  const uint32_t e1 = readAt<uint32_t>(structure, lists::kFirstEndTag);
  const uint32_t e2 = readAt<uint32_t>(structure, lists::kSecondEndTag);
  const uint32_t sp = gpr32(ctx, kSp);
  // A second argument of 0 is not treated as an address: it selects kTestSecond, which the body
  // without the argument uses as well.
  const uint32_t secondArgument = body.test ? gpr32(ctx, kA1) : 0;
  uint8_t* const packets = NativeCall::guestPointer(*call, p, kPacketBytes);
  uint8_t* const end1 = NativeCall::guestPointer(*call, e1, 16);
  uint8_t* const end2 = NativeCall::guestPointer(*call, e2, 16);
  const uint8_t* const alphaAt = NativeCall::guestPointer(*call, gpr32(ctx, kA0), 8);
  const uint8_t* const testAt = secondArgument != 0 ? NativeCall::guestPointer(*call, secondArgument, 8) : nullptr;
  uint8_t* const frame = body.test ? NativeCall::guestPointer(*call, sp - 16, 8) : nullptr;
  if (packets == nullptr || end1 == nullptr || end2 == nullptr || alphaAt == nullptr ||
      (secondArgument != 0 && testAt == nullptr) || (body.test && frame == nullptr))
    return declineAndFail(call, kNotInMemory);

  // Written: structure, packets, E1, E2 (never E1 against E2), each
  // against the later ones and then the arguments; the frame word against
  // the arguments alone.
  const bool second = testAt != nullptr;
  // Takes the second argument into account just when there is one to read.
  auto argumentIn = [&](const uint8_t* p, uint32_t n) {
    return rangesMeet(p, n, alphaAt, 8) || (second && rangesMeet(p, n, testAt, 8));
  };
  // The order of these checks decides which reason is given when several ranges overlap.
  if (rangesMeet(structure, lists::kSize, packets, kPacketBytes) || rangesMeet(structure, lists::kSize, end1, 16) ||
      rangesMeet(structure, lists::kSize, end2, 16))
    return declineAndFail(call, kNotApart);
  if (argumentIn(structure, lists::kSize)) return declineAndFail(call, kArgumentWritten);
  if (rangesMeet(packets, kPacketBytes, end1, 16) || rangesMeet(packets, kPacketBytes, end2, 16))
    return declineAndFail(call, kNotApart);
  if (argumentIn(packets, kPacketBytes) || argumentIn(end1, 16) || argumentIn(end2, 16) ||
      (frame != nullptr && argumentIn(frame, 8)))
    return declineAndFail(call, kArgumentWritten);

  // Both values are read before any store and may be unaligned as far as the checks go.
  const uint64_t alpha = readAt<uint64_t>(alphaAt);
  const uint64_t test = testAt != nullptr ? readAt<uint64_t>(testAt) : kTestSecond;

  // The caller's s0 is stored in the frame, but the register itself is not changed in this
  // function.
  if (frame != nullptr) writeAt<uint64_t>(frame, 0, gpr64(ctx, kS0));
  writePacket(packets, kAlphaFirst, kTestFirst);
  // The old end tag becomes a jump to the new packet. If both lists had the same end tag, the
  // later write for the second list would win, so these two writes must keep their order.
  writeEndTag(end1, p);
  writePacket(packets + 80, alpha, test);
  writeEndTag(end2, p + 80);
  // With p = 0x500000 the first packet has its new end tag at 0x500040, the second packet starts
  // at 0x500050 with its end tag at 0x500090, and the cursor moves to 0x5000a0.
  writeAt<uint32_t>(structure, lists::kFirstEndTag, p + 64);
  writeAt<uint32_t>(structure, lists::kSecondEndTag, p + 144);
  writeAt<uint32_t>(structure, lists::kPacketCursor, p + 160);
  // The builder fields lie inside the structure's 808 bytes, the last one ending at 804. Bytes 20
  // to 31 and 36 to 39 of the builder keep their old contents.
  uint8_t* const builder = structure + lists::kBuilder;
  writeAt<uint32_t>(builder, 0, p + 80);
  writeAt<uint32_t>(builder, 4, p + 160);
  writeAt<uint32_t>(builder, 8, p + 144);
  writeAt<int32_t>(builder, 12, -1);
  writeAt<uint32_t>(builder, 16, 1);
  writeAt<uint32_t>(builder, 32, 0);
  writeAt<uint64_t>(builder, 40, 0);
  writeAt<uint32_t>(builder, 48, 0);

  const uint32_t b = s + lists::kBuilder;
  // Rounds to the nearest multiple of 64 KiB, the upper half that pairs with a signed 16-bit
  // offset: 0x457510 gives 0x450000, but a low half of 0x8000 or more would round up.
  const uint32_t high = (s + 0x8000u) & 0xffff0000u;
  // Kept here because a0 is overwritten below and the old value ends up in t8 or t9.
  const uint64_t callerA0 = gpr64(ctx, kA0);
  setRegister(ctx, kV0, b);
  setRegister(ctx, kV1, p + 144);
  setRegister(ctx, kA0, p + 160);
  setRegister(ctx, kA1, b + 4);
  setRegister(ctx, kA2, p + 144);
  setRegister(ctx, kA3, body.test ? b + 48 : b + 12);
  setRegister(ctx, kT0, s + lists::kSecondEndTag);
  setRegister(ctx, kT1, 0x20000000);
  setRegister(ctx, kT2, body.test ? b : static_cast<uint32_t>(kTestSecond));
  setRegister(ctx, kT3, b + 12);
  setGpr64(ctx, kT4, 0x1000000000000000ull);
  setRegister(ctx, kT5, 14);
  setRegister(ctx, kT6, high);
  // The two bodies leave different temporaries behind: with the test argument the high half and
  // the old a0 sit one register further up.
  if (body.test) {
    setGpr64(ctx, kT7, 0x1000000000000000ull);
    setRegister(ctx, kT8, high);
    setGpr64(ctx, kT9, callerA0);
    setRegister(ctx, kSp, sp);
  } else {
    setRegister(ctx, kT7, high);
    setGpr64(ctx, kT8, callerA0);
  }
  ctx->pc = gpr32(ctx, kRa);
  ctx->in_delay_slot = false;
  ctx->branch_pc = body.returnJump;
  return true;
}

}  // namespace

bool listsBlending(R5900Context* ctx, NativeCall* call, const BlendingBody& body) { return blend(ctx, call, body); }

void listsBlendingFootprint(R5900Context* ctx, NativeCall* call, Footprint* footprint, const BlendingBody& body) {
  const uint32_t s = body.structure;
  // Must run before the body does: afterwards the cursor and end tags have moved on, and the
  // ranges would name the next packets instead of those written.
  auto word = [&](uint32_t offset) { return readAt<uint32_t>(call->rdram, (s + offset) & 0x1ffffffu); };
  addRange(*footprint, s, lists::kSize);
  addRange(*footprint, word(lists::kPacketCursor), kPacketBytes);
  addRange(*footprint, word(lists::kFirstEndTag), 16);
  addRange(*footprint, word(lists::kSecondEndTag), 16);
  if (body.test) addRange(*footprint, gpr32(ctx, kSp) - 16, 8);
}

// The unnamed memory pointer is ignored; the worker reaches guest memory through `call`.
bool nativeListsBlending(uint8_t*, R5900Context* ctx, NativeCall* call) { return blend(ctx, call, kListsBlending); }
bool nativeListsBlendingTest(uint8_t*, R5900Context* ctx, NativeCall* call) {
  return blend(ctx, call, kListsBlendingTest);
}
void footprintListsBlending(R5900Context* ctx, NativeCall* call, Footprint* footprint) {
  listsBlendingFootprint(ctx, call, footprint, kListsBlending);
}
void footprintListsBlendingTest(R5900Context* ctx, NativeCall* call, Footprint* footprint) {
  listsBlendingFootprint(ctx, call, footprint, kListsBlendingTest);
}

}  // namespace zant::native
