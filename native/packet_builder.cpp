/*
 * Builds DMA, VIF and GIF packets directly in guest main memory while working on a local copy of
 * the guest builder's fields, which the caller reads first and writes back afterwards. Tags are
 * reserved first and filled in once their counts are known, so `gifTag` and `dmaTag` point back at
 * the ones still open. The page sender's checks have to pass before it runs, because its stores
 * test no range. Its guest register results are then derived from the state it returns.
 */
#include "native/packet_builder.h"

#include "native/body_memory.h"
#include "runtime/guest_memory.h"

namespace zant::native {

namespace {

constexpr uint64_t kAdTagValue = 0x1000000000000000ull;  // NREG 1
constexpr uint64_t kAdRegisters = 14;                    // A+D
constexpr uint64_t kImageFlag = 0x0800000000000000ull;   // FLG 2 (IMAGE)
constexpr uint32_t kDirect = 0x50000000u;                // VIF DIRECT
// The count field of a GIF tag has 15 bits, so one IMAGE tag covers at most 32767 quadwords.
// pagePieces divides by the same number and has to change with it.
constexpr uint32_t kPiece = 0x7fff;

uint8_t* at(uint8_t* rdram, uint32_t address) { return rdram + mainOffset(address); }
void put64(uint8_t* rdram, uint32_t address, uint64_t v) { writeAt<uint64_t>(at(rdram, address), 0, v); }
void put32(uint8_t* rdram, uint32_t address, uint32_t v) { writeAt<uint32_t>(at(rdram, address), 0, v); }

}  // namespace

PacketBuilder PacketBuilder::read(const uint8_t* rdram, uint32_t builder) {
  const uint8_t* p = rdram + mainOffset(builder);
  return {readAt<uint32_t>(p, 4),  readAt<uint32_t>(p, 8),  readAt<int32_t>(p, 12), readAt<uint32_t>(p, 16),
          readAt<uint32_t>(p, 32), readAt<uint64_t>(p, 40), readAt<uint32_t>(p, 48)};
}

// The builder's other words, such as +0 and +20, keep the guest's values.
void PacketBuilder::writeBack(uint8_t* rdram, uint32_t builder) const {
  uint8_t* p = rdram + mainOffset(builder);
  writeAt<uint32_t>(p, 4, writePointer);
  writeAt<uint32_t>(p, 8, dmaTag);
  writeAt<int32_t>(p, 12, dmaCount);
  writeAt<uint32_t>(p, 16, dmaId);
  writeAt<uint32_t>(p, 32, gifTag);
  writeAt<uint64_t>(p, 40, gifValue);
  writeAt<uint32_t>(p, 48, gifCount);
}

void PacketBuilder::openAdTag(uint8_t* rdram) {
  // A tag still open with a count of 0 gets its bare value before it is abandoned for the new one.
  if (gifTag != 0) put64(rdram, gifTag, gifValue);
  gifTag = writePointer;
  gifValue = kAdTagValue;
  // Only the upper half is stored now; closeGif stores the lower half with the count. The tag
  // itself adds to `dmaCount` but not to `gifCount`.
  put64(rdram, writePointer + 8, kAdRegisters);
  writePointer += 16;
  dmaCount += 1;
}

void PacketBuilder::appendAd(uint8_t* rdram, uint64_t data, uint64_t reg) {
  if (gifCount == 0) openAdTag(rdram);
  put64(rdram, writePointer, data);
  put64(rdram, writePointer + 8, reg);
  writePointer += 16;
  gifCount += 1;
  dmaCount += 1;
}

void PacketBuilder::appendAdRegisterOnly(uint8_t* rdram, uint64_t reg) {
  if (gifCount == 0) openAdTag(rdram);
  put64(rdram, writePointer + 8, reg);
  writePointer += 16;
  gifCount += 1;
  dmaCount += 1;
}

void PacketBuilder::closeGif(uint8_t* rdram) {
  // The count is ORed into the value, not added: five A+D entries give 0x1000000000000005. The
  // zero count left below makes the next append open a new tag.
  if (gifTag != 0) put64(rdram, gifTag, gifCount | gifValue);
  gifTag = 0;
  gifCount = 0;
  gifValue = 0;
}

void PacketBuilder::endDma(uint8_t* rdram) const {
  if (dmaCount == -1) return;
  const uint32_t count = static_cast<uint32_t>(dmaCount);
  uint8_t* tag = at(rdram, dmaTag);
  const uint32_t first = readAt<uint32_t>(tag, 0);
  // Bits 16 to 25 of the old word survive. With `dmaId` 1 and a count of 7 the words become
  // 0x10000007 and, as the VIF code, 0x50000007; an empty packet gets a VIF code of 0. The address
  // word at +4 is not touched.
  writeAt<uint32_t>(tag, 0, (first & 0x03ff0000u) | (count & 0xffffu) | (dmaId << 28));
  writeAt<uint32_t>(tag, 8, 0);
  writeAt<uint32_t>(tag, 12, count == 0 ? 0 : (kDirect | count));
}

void PacketBuilder::appendCall(uint8_t* rdram, uint32_t chain) {
  closeGif(rdram);
  // With no packet open, the call tag goes into the quadword `dmaTag` already names; otherwise a
  // fresh one is taken.
  if (dmaCount != -1) {
    endDma(rdram);
    dmaTag = writePointer;
    writePointer += 16;
  }
  dmaId = 5;
  dmaCount = 0;
  put32(rdram, dmaTag + 4, chain & 0x0fffffffu);
  endDma(rdram);
  dmaTag = writePointer;
  writePointer += 16;
  dmaId = 1;
  dmaCount = 0;
}

const char* pageSenderChecks(const uint8_t* rdram, uint32_t font, uint32_t builder, uint32_t extra,
                             ReadRanges& ranges, uint32_t& listBytes) {
  if (!inMainMemory(builder, 56)) return "the builder is not in main memory";
  if (!inMainMemory(font, 40)) return "the font is not in main memory";
  const uint32_t header = readAt<uint32_t>(rdram + mainOffset(font), 0);
  if (!inMainMemory(header + 12, 4)) return "the font's header is not in main memory";
  ranges.add(font, 40);
  ranges.add(header + 12, 4);
  if (!ranges.apart(builder, 56)) return "the builder lies over what the function reads";
  ranges.add(builder, 56);

  const int32_t pageBytes = readAt<int32_t>(rdram + mainOffset(header + 12), 0);
  const uint32_t pieces = pagePieces(pageBytes);
  // 80 bytes are a GIF tag and four A+D entries; 48 are a piece's IMAGE tag, its ref tag and the
  // next cnt tag. A page of 524288 bytes is 32768 quadwords, so 2 pieces and `extra` + 176 bytes.
  listBytes = extra + 80 + 48 * pieces;
  const PacketBuilder b = PacketBuilder::read(rdram, builder);
  if (!inMainMemory(b.writePointer, listBytes) || !ranges.apart(b.writePointer, listBytes))
    return "the list is not in main memory, or lies over what the function reads";
  if (b.gifTag != 0 && (!inMainMemory(b.gifTag, 8) || !ranges.apart(b.gifTag, 8)))
    return "the open GIF tag is not in main memory, or lies over what the function reads";
  // The IMAGE tag adds one more before endDma, so -2 here becomes -1 there and endDma stores
  // nothing; the open DMA tag then needs no check.
  const int32_t countAtFirstEnd = b.dmaCount + 4 + (b.gifCount == 0 ? 1 : 0);
  if (pieces > 0 && countAtFirstEnd != -2 && (!inMainMemory(b.dmaTag, 16) || !ranges.apart(b.dmaTag, 16)))
    return "the open DMA tag is not in main memory, or lies over what the function reads";
  // A count near the 32-bit limit would wrap to 0 during the four A+D writes and open an unplanned
  // tag.
  if (b.gifCount >= 0x1000000u) return "the open GIF tag's count is not a count";
  return nullptr;
}

PageSendState sendPage(uint8_t* rdram, NativeCall& call, PacketBuilder& b, const FontPage& font, uint32_t image) {
  PageSendState state;
  const uint64_t side = font.side;
  b.appendAd(rdram, (uint64_t{font.blockAddress} << 32) | 0x1401000000000000ull, 0x50);
  b.appendAd(rdram, 0, 0x51);
  b.appendAd(rdram, (side << 32) | side, 0x52);
  b.appendAd(rdram, 0, 0x53);
  // Taken before closeGif zeroes these fields, since pageSenderRegisters needs them.
  state.gifWasOpen = b.gifTag != 0;
  state.closedTag = b.gifTag;
  state.closedValue = b.gifCount | b.gifValue;
  state.closedCount = b.gifCount;
  b.closeGif(rdram);

  // Bytes past the last whole quadword are not sent, and a page below 16 bytes, or a negative
  // size, sends no piece.
  const int32_t n = font.pageBytes / 16;
  state.remaining = n > 0 ? static_cast<uint32_t>(n) : 0;
  state.startImage = image;
  state.image = image;
  while (state.remaining > 0) {
    // No charge comes before the first piece. On leaving, a new cnt tag is already open, so the
    // builder is consistent for the write-back.
    if (state.piecesSent > 0 && charge(call, 32)) {
      state.left = true;
      return state;
    }
    const uint32_t w = state.remaining < kPiece ? state.remaining : kPiece;
    put64(rdram, b.writePointer, w | kImageFlag);
    b.writePointer += 16;
    b.dmaCount += 1;
    b.endDma(rdram);
    // The image is not copied: the ref tag makes the DMA fetch `w` quadwords from where it lies.
    uint8_t* ref = at(rdram, b.writePointer);
    writeAt<uint32_t>(ref, 0, w | (3u << 28));
    writeAt<uint32_t>(ref, 4, state.image & 0x0fffffffu);
    writeAt<uint32_t>(ref, 8, 0);
    writeAt<uint32_t>(ref, 12, kDirect | w);
    state.lastRefTag = b.writePointer;
    b.writePointer += 16;
    b.dmaTag = b.writePointer;
    b.dmaId = 1;
    b.dmaCount = 0;
    b.writePointer += 16;
    state.image += 16 * w;
    state.remaining -= w;
    state.lastPiece = w;
    state.piecesSent += 1;
  }
  return state;
}

void pageSenderRegisters(R5900Context* ctx, const PageSendState& state, uint32_t builder, int32_t pageBytes) {
  enum { kV0 = 2, kV1 = 3, kA0 = 4, kA1 = 5, kA2 = 6, kA3 = 7, kT0 = 8, kT1 = 9, kT2 = 10, kT3 = 11, kT4 = 12,
         kT5 = 13 };
  const uint64_t font = gpr64(ctx, kA0);
  // a0, a1 and a2 are read here before the lines below overwrite them.
  setGpr64(ctx, kT0, gpr64(ctx, kA1));
  setGpr64(ctx, kT4, font);
  setGpr64(ctx, kT3, sext32(builder + 12));
  setGpr64(ctx, kT5, gpr64(ctx, kA2) + (state.image - state.startImage));
  if (state.piecesSent > 0) {
    setGpr64(ctx, kV0, 1);
    setGpr64(ctx, kV1, ~uint64_t{0});
    setGpr64(ctx, kA0, 0xfffffff);
    setGpr64(ctx, kA1, sext32(state.lastRefTag));
    setGpr64(ctx, kA2, sext32(builder + 4));
    setGpr64(ctx, kA3, sext32(16 * state.lastPiece));
    if (state.lastPiece < 0x7fff) ctx->r[kT1].u64[1] = ctx->r[kT2].u64[1];
    setGpr64(ctx, kT1, state.lastPiece);
    setGpr64(ctx, kT2, sext32(state.remaining));
    return;
  }
  const bool negative = pageBytes < 0;
  if (negative) ctx->r[kV0].u64[1] = ctx->r[kA0].u64[1];
  if (state.gifWasOpen) {
    setGpr64(ctx, kV0, state.closedValue);
    setGpr64(ctx, kV1, state.closedCount);
  } else {
    // The 15 added to a negative size makes a right shift by 4 round toward zero: -20 + 15 = -5
    // shifts to -1, the same as -20 / 16 below.
    setGpr64(ctx, kV0, sext32(static_cast<uint32_t>(negative ? pageBytes + 15 : pageBytes)));
    setGpr64(ctx, kV1, negative ? 1 : 0);
  }
  setGpr64(ctx, kA0, sext32(static_cast<uint32_t>(pageBytes) + 15));
  setGpr64(ctx, kA1, sext32(state.closedTag));
  setGpr64(ctx, kT1, sext32(builder + 12));
  setGpr64(ctx, kA3, sext32(builder + 12));
  setGpr64(ctx, kT2, sext32(static_cast<uint32_t>(pageBytes / 16)));
}

}  // namespace zant::native
