// A glyph drawn (guest 0x1c5ea0): the character looked up in its font, the
// font's page sent (the page sender performed inline) and a textured sprite
// appended to the packet builder; the pen advanced by the character's width.

#include "native/body_memory.h"
#include "native/native_bodies.h"
#include "native/packet_builder.h"
#include "runtime/guest_memory.h"

namespace zant::native {

namespace {

// Draws one character by doing in host code what the guest function and the page sender inside it
// do. The ranges involved are checked first; then the caller's registers are saved to the guest
// stack, the character's number picks a page and one of two TEX0 values, the page is sent and the
// sprite follows in the same builder. The call may stop at a charge, and then registers, stack and
// builder are left as the guest would have them at that address. The footprint function repeats
// the checks to name the memory written.
constexpr uint32_t kLookUp = 0x1c4c44;
constexpr uint32_t kLookUpReturn = 0x1c5ef8;
constexpr uint32_t kLookUpBranch = 0x1c5ef0;
constexpr uint32_t kSenderReturn = 0x1c5f44;
constexpr uint32_t kSenderBranch = 0x1c5f3c;
constexpr uint32_t kSenderLoopHead = 0x1c5c70;
constexpr uint32_t kSenderLoopBranch = 0x1c5e90;
constexpr uint32_t kReturnBranch = 0x1c638c;

enum Gpr { kV0 = 2, kV1 = 3, kA0 = 4, kA1 = 5, kA2 = 6, kA3 = 7, kT0 = 8, kT1 = 9, kT2 = 10, kT3 = 11, kT4 = 12,
           kS0 = 16, kS1 = 17, kS2 = 18, kS3 = 19, kS4 = 20, kS5 = 21, kS6 = 22, kS7 = 23, kSp = 29, kFp = 30,
           kRa = 31 };

// What the checks found.
struct Glyph {
  uint32_t header, record;
  int16_t advance, number;
  uint32_t listBytes;
};

const char* check(const uint8_t* rdram, const R5900Context* ctx, Glyph& g) {
  const uint32_t sp = gpr32(ctx, kSp), font = gpr32(ctx, kA0), builder = gpr32(ctx, kA1), code = gpr32(ctx, kT1);
  // The 100 bytes are the 80 of the frame below sp and 20 above it, where the caller passed red,
  // green and blue at sp, sp + 8 and sp + 16.
  if (!inMainMemory(sp - 80, 100)) return "the stack is not in main memory";
  if (!inMainMemory(font, 40)) return "the font is not in main memory";
  if (ps2_runtime::isSpecialAddress(code)) return "the character is not in main memory";
  g.header = readAt<uint32_t>(rdram + mainOffset(font));
  // One byte selects the record, so the index is 0 to 255; byte 65 gives header + 16 + 260 =
  // header + 276.
  g.record = g.header + 16 + 4 * rdram[mainOffset(code)];
  if (!inMainMemory(g.record, 4)) return "the character's record is not in main memory";
  g.advance = readAt<int16_t>(rdram + mainOffset(g.record), 0);
  g.number = readAt<int16_t>(rdram + mainOffset(g.record), 2);

  ReadRanges reads;
  reads.add(font, 40);
  reads.add(code, 1);
  reads.add(g.record, 4);
  if (g.number != -1) {
    if (!inMainMemory(g.header + 8, 8)) return "the font's header is not in main memory";
    reads.add(g.header + 8, 8);
  }
  // A builder outside main memory is not refused here, because a character numbered -1 returns
  // without using it; for the others the page sender's checks decide.
  if (inMainMemory(builder, 56)) reads.add(builder, 56);
  if (!reads.apart(sp - 80, 80)) return "the stack frame lies over what the function reads";
  if (g.number == -1) return nullptr;

  ReadRanges senderReads;
  // The frame, the colour words above it and the record must stay apart from what the sender
  // writes: the colours are read only after the page is sent. The 160 is the room for the glyph
  // itself: a GIF tag of 16 bytes, five register entries of 16 and the 64 of the sprite.
  senderReads.add(sp - 80, 100);
  senderReads.add(g.record, 4);
  return pageSenderChecks(rdram, font, builder, 160, senderReads, g.listBytes);
}

// The registers of the guest function's call of the look-up: the saved
// registers' new values, the frame and the return point.
void callRegisters(R5900Context* ctx, const R5900Context& entry, uint32_t side, uint32_t ra) {
  setGpr64(ctx, kS0, gpr64(&entry, kA1));
  setGpr64(ctx, kS1, gpr64(&entry, kA0));
  setGpr64(ctx, kS3, sext32(side));
  setGpr64(ctx, kS4, gpr64(&entry, kA2));
  setGpr64(ctx, kS5, gpr64(&entry, kA3));
  setGpr64(ctx, kS6, gpr64(&entry, kT2));
  setGpr64(ctx, kS7, gpr64(&entry, kT3));
  setGpr64(ctx, kFp, gpr64(&entry, kT0));
  setGpr64(ctx, kSp, sext32(gpr32(&entry, kSp) - 80));
  setGpr64(ctx, kRa, ra);
  ctx->in_delay_slot = false;
}

// EE division: x / 0 gives 1 for negative x and -1 otherwise, remainder x;
// -0x80000000 / -1 gives -0x80000000, remainder 0.
void divide(int32_t t, int32_t c, int32_t& q, int32_t& r) {
  // Both special cases must be caught before the C++ operators, for which they are undefined
  // behaviour.
  if (c == 0) {
    q = t < 0 ? 1 : -1;
    r = t;
  } else if (c == -1 && t == INT32_MIN) {
    q = INT32_MIN;
    r = 0;
  } else {
    q = t / c;
    r = t % c;
  }
}

}  // namespace

bool nativeTextGlyph(uint8_t* rdram, R5900Context* ctx, NativeCall* call) {
  Glyph g{};
  if (const char* reason = check(rdram, ctx, g)) {
    call->decline(call, reason);
    return false;
  }
  const R5900Context entry = *ctx;
  const uint32_t sp = gpr32(ctx, kSp), font = gpr32(ctx, kA0), builder = gpr32(ctx, kA1);
  const uint8_t* f = rdram + mainOffset(font);
  const uint32_t side = readAt<uint32_t>(f, 36);

  // The frame: the caller's s0 to s7, fp and ra.
  uint8_t* frame = rdram + mainOffset(sp - 80);
  for (int i = 0; i < 8; ++i) writeAt<uint64_t>(frame, 8 * i, gpr64(ctx, kS0 + i));
  writeAt<uint64_t>(frame, 64, gpr64(ctx, kFp));
  writeAt<uint64_t>(frame, 72, gpr64(ctx, kRa));

  // The frame is already stored at this point, so guest code entered at the look-up can later
  // restore the caller's registers from it.
  if (charge(*call, 8)) {
    callRegisters(ctx, entry, side, kLookUpReturn);
    setGpr64(ctx, kA0, sext32(g.header));
    setGpr64(ctx, kA1, gpr64(&entry, kT1));
    ctx->pc = kLookUp;
    ctx->branch_pc = kLookUpBranch;
    return true;
  }

  if (g.number == -1) {
    setGpr64(ctx, kV0, 0);
    setGpr64(ctx, kV1, sext32(0xffffu << 16));
    setGpr64(ctx, kA0, ~uint64_t{0});
    setGpr64(ctx, kA1, ~uint64_t{0});
    ctx->pc = gpr32(ctx, kRa);
    ctx->in_delay_slot = false;
    ctx->branch_pc = kReturnBranch;
    return true;
  }

  // The page sender's call.
  const uint8_t* h = rdram + mainOffset(g.header);
  const uint32_t firstPage = readAt<uint32_t>(h, 8);
  const int32_t pageBytes = readAt<int32_t>(rdram + mainOffset(g.header + 12));
  // A page holds two glyphs: number 7 lies in page 3 and takes the second TEX0. The product is
  // kept in 64 bits because the guest's multiply leaves its upper half in hi.
  const int64_t pageOffset = int64_t{pageBytes} * (g.number / 2);
  const uint32_t image = g.header + firstPage + static_cast<uint32_t>(pageOffset);
  auto senderCallRegisters = [&] {
    callRegisters(ctx, entry, side, kSenderReturn);
    setGpr64(ctx, kS2, sext32(g.record));
    ctx->lo = sext32(static_cast<uint32_t>(pageOffset));
    ctx->hi = sext32(static_cast<uint32_t>(static_cast<uint64_t>(pageOffset) >> 32));
    setGpr64(ctx, kV0, sext32(g.header + firstPage));
    setGpr64(ctx, kV1, sext32(firstPage));
    setGpr64(ctx, kA0, gpr64(&entry, kA0));
    setGpr64(ctx, kA1, gpr64(&entry, kA1));
    setGpr64(ctx, kA2, sext32(image));
    setGpr64(ctx, kA3, sext32(static_cast<uint32_t>(pageBytes)));
  };
  if (charge(*call, 8)) {
    senderCallRegisters();
    ctx->pc = kPageSenderAddress;
    ctx->branch_pc = kSenderBranch;
    return true;
  }

  PacketBuilder b = PacketBuilder::read(rdram, builder);
  const FontPage page{readAt<uint32_t>(f, 24), side, pageBytes};
  const PageSendState sent = sendPage(rdram, *call, b, page, image);
  if (sent.left) {
    b.writeBack(rdram, builder);
    senderCallRegisters();
    pageSenderRegisters(ctx, sent, builder, pageBytes);
    ctx->pc = kSenderLoopHead;
    ctx->branch_pc = kSenderLoopBranch;
    ctx->in_delay_slot = false;
    return true;
  }
  // What the page sender leaves in the registers the rest does not write.
  const R5900Context saved = *ctx;
  senderCallRegisters();
  pageSenderRegisters(ctx, sent, builder, pageBytes);
  // The two calls above laid down the values held inside the function. Its caller must get its own
  // saved registers, sp and ra back, so these eleven are restored and the scratch registers stay
  // as the sender left them.
  for (int i : {kS0, kS1, kS2, kS3, kS4, kS5, kS6, kS7, kFp, kSp, kRa}) ctx->r[i] = saved.r[i];

  // The glyph's registers and its sprite.
  const uint64_t tex0 = readAt<uint64_t>(f, 8 + 8 * (g.number % 2));
  b.appendAdRegisterOnly(rdram, 0x3f);
  b.appendAd(rdram, tex0, 0x07);
  b.appendAd(rdram, 0x61, 0x15);
  b.appendAd(rdram, 0x8000000044ull, 0x43);
  b.appendAd(rdram, 0x356, 0x00);
  b.closeGif(rdram);

  const uint64_t x = gpr32(&entry, kA2), y = gpr32(&entry, kA3), z = gpr32(&entry, kT0);
  const uint32_t size = gpr32(&entry, kT2);
  const uint64_t alpha = gpr32(&entry, kT3);
  const uint8_t* stack = rdram + mainOffset(sp);
  const uint64_t red = readAt<uint32_t>(stack, 0), green = readAt<uint32_t>(stack, 8),
                 blue = readAt<uint32_t>(stack, 16);
  const uint64_t colour = (alpha << 24) | (blue << 16) | (green << 8) | red;
  const uint64_t first = (z << 32) | (y << 16) | x;
  // Texture coordinates count sixteenths of a texel. For a side of 24 the end is 24 * 16 - 8 =
  // 376, or 23.5 texels, the centre of the last one; the start, 8 in both halves, is the centre of
  // the first.
  const uint64_t uvEnd16 = (side * 16 - 8) & 0xffffu;
  const uint64_t uvEnd = uvEnd16 | (uvEnd16 << 16);
  // The size is in whole pixels and positions in sixteenths, so a size of 20 adds 320 to x and to
  // y.
  const uint64_t farY = static_cast<uint32_t>(y + 16 * size), farX = static_cast<uint32_t>(x + 16 * size);
  const uint64_t second = (z << 32) | (farY << 16) | farX;

  const uint32_t t = b.writePointer;
  uint8_t* sprite = rdram + mainOffset(t);
  // The tag's first 8 bytes are not stored here. Their address and value stay in the builder as
  // its open tag, to be written when that tag is closed.
  writeAt<uint64_t>(sprite, 8, 0x43431);
  writeAt<uint64_t>(sprite, 16, colour);
  writeAt<uint64_t>(sprite, 24, 0x80008);
  writeAt<uint64_t>(sprite, 32, first);
  writeAt<uint64_t>(sprite, 40, uvEnd);
  writeAt<uint64_t>(sprite, 48, second);
  b.gifTag = t;
  b.gifValue = 0x5400000000000001ull;
  b.gifCount = 0;
  // The tag and five 8-byte values end at byte 56, but the list advances in 16-byte units, so the
  // pointer moves 64 and the DMA count grows by 4 units.
  b.writePointer = t + 64;
  b.dmaCount += 4;
  b.writeBack(rdram, builder);

  int32_t q, r;
  divide(static_cast<int32_t>(static_cast<int32_t>(g.advance) * static_cast<int32_t>(size)),
         static_cast<int32_t>(side), q, r);
  ctx->lo = sext32(static_cast<uint32_t>(q));
  ctx->hi = sext32(static_cast<uint32_t>(r));
  // The new pen position is returned in v0. Advance 12, size 32 and side 24 give 384 / 24 = 16
  // pixels; one more is added, so the pen moves (16 + 1) * 16 = 272 sixteenths.
  setGpr64(ctx, kV0, sext32((static_cast<uint32_t>(q) + 1) * 16 + static_cast<uint32_t>(x)));
  setGpr64(ctx, kV1, colour);
  setGpr64(ctx, kA0, first);
  setGpr64(ctx, kA1, second);
  setGpr64(ctx, kA2, sext32(t));
  setGpr64(ctx, kA3, uvEnd);
  setGpr64(ctx, kT0, ((blue << 8) | green) << 8);
  setGpr64(ctx, kT1, sext32(static_cast<uint32_t>(b.dmaCount)));
  setGpr64(ctx, kT2, z << 32);
  setGpr64(ctx, kT3, farY << 16);
  setGpr64(ctx, kT4, sext32(builder + 12));
  ctx->pc = gpr32(ctx, kRa);
  ctx->in_delay_slot = false;
  ctx->branch_pc = kReturnBranch;
  return true;
}

void footprintTextGlyph(R5900Context* ctx, NativeCall* call, Footprint* footprint) {
  addRange(*footprint, gpr32(ctx, kSp) - 80, 80);
  addRange(*footprint, gpr32(ctx, kA1), 56);
  Glyph g{};
  if (check(call->rdram, ctx, g) != nullptr || g.number == -1) return;
  const PacketBuilder b = PacketBuilder::read(call->rdram, gpr32(ctx, kA1));
  addRange(*footprint, b.writePointer, g.listBytes);
  if (b.gifTag != 0) addRange(*footprint, b.gifTag, 8);
  const int32_t pageBytes = readAt<int32_t>(call->rdram + mainOffset(g.header + 12));
  if (pagePieces(pageBytes) > 0 && b.dmaCount + 4 + (b.gifCount == 0 ? 1 : 0) != -2) addRange(*footprint, b.dmaTag, 16);
}

}  // namespace zant::native
