#pragma once

// The game's 56-byte packet builder (one lives at guest 0x457800) and what
// the text and texture bodies do with it: A+D writes, the GIF tag closed,
// the open DMA tag ended, a DMA call appended, and the page sender that
// turns a font page into a GS transfer. The bodies check beforehand that
// everything written is in main memory and apart from what they read, so
// these operations write main memory directly. Also the two tests the
// checks are made of: "in main memory" and "apart from the read ranges".

#include <cstdint>

#include "native/native_call.h"
#include "runtime/guest_memory.h"

namespace zant::native {

// [a, a + n), n from 1 to 32 MiB, is in main memory when it does not wrap,
// neither end is special and it fits in the 32 MiB at a AND 0x1ffffff.
inline bool inMainMemory(uint32_t address, uint32_t size) {
  if (size == 0 || size > 0x2000000u) return false;
  const uint32_t last = address + (size - 1);
  if (last < address) return false;
  // Below 0x10000000 nothing is special (the usual case, tested first).
  if (last >= 0x10000000u && (ps2_runtime::isSpecialAddress(address) || ps2_runtime::isSpecialAddress(last)))
    return false;
  return (address & 0x1ffffffu) + size <= 0x2000000u;
}
inline uint32_t mainOffset(uint32_t address) { return address & 0x1ffffffu; }

// At most 12 guest ranges a function reads (as main-memory offsets).
struct ReadRanges {
  static constexpr uint32_t kMax = 12;
  struct Range {
    uint32_t offset, size;
  };
  Range ranges[kMax];
  uint32_t count = 0;

  void add(uint32_t address, uint32_t size) {
    if (count < kMax) ranges[count++] = {mainOffset(address), size};
  }
  // True when the range (in main memory) meets none of them.
  bool apart(uint32_t address, uint32_t size) const {
    const uint32_t offset = address & 0x1ffffffu;
    for (uint32_t i = 0; i < count; ++i)
      if (offset < ranges[i].offset + ranges[i].size && ranges[i].offset < offset + size) return false;
    return true;
  }
};

// The seven fields the bodies work on, read at the start and written back
// before they return or leave.
struct PacketBuilder {
  uint32_t writePointer;  // +4
  uint32_t dmaTag;        // +8
  int32_t dmaCount;       // +12, -1: no packet open
  uint32_t dmaId;         // +16
  uint32_t gifTag;        // +32, 0: none
  uint64_t gifValue;      // +40
  uint32_t gifCount;      // +48

  static PacketBuilder read(const uint8_t* rdram, uint32_t builder);
  void writeBack(uint8_t* rdram, uint32_t builder) const;

  void appendAd(uint8_t* rdram, uint64_t data, uint64_t reg);
  // The texture-flush write: its data word is not written.
  void appendAdRegisterOnly(uint8_t* rdram, uint64_t reg);
  void closeGif(uint8_t* rdram);
  void endDma(uint8_t* rdram) const;
  // A DMA call of the chain at `chain`, then a new cnt tag opened.
  void appendCall(uint8_t* rdram, uint32_t chain);

 private:
  void openAdTag(uint8_t* rdram);
};

// The font fields the page sender reads.
struct FontPage {
  uint32_t blockAddress;  // font + 24
  uint32_t side;          // font + 36, c
  int32_t pageBytes;      // [H + 12]
};

// The checks of the page sender, for a builder at `builder`, the font at
// `font` and a list of `extra` + 80 + 48 x pieces bytes; `ranges` holds what
// the caller reads and gains the font, the header word and the builder.
// Null when they pass; `listBytes` is the list's size then.
const char* pageSenderChecks(const uint8_t* rdram, uint32_t font, uint32_t builder, uint32_t extra,
                             ReadRanges& ranges, uint32_t& listBytes);

// The image's pieces: n quadwords of at most 0x7fff each.
inline uint32_t pageQuadwords(int32_t pageBytes) { return static_cast<uint32_t>(pageBytes / 16); }
inline uint32_t pagePieces(int32_t pageBytes) {
  const int32_t n = pageBytes / 16;
  return n < 1 ? 0 : static_cast<uint32_t>((n + 32766) / 32767);
}

// Where the page sender stands when it returns or leaves.
struct PageSendState {
  uint32_t piecesSent = 0;
  uint32_t lastPiece = 0;   // quadwords of the last piece sent
  uint32_t remaining = 0;   // quadwords still to send
  uint32_t lastRefTag = 0;  // address of the last ref tag
  uint32_t startImage = 0;  // the image address on entry
  uint32_t image = 0;       // the image address after the pieces sent
  bool gifWasOpen = false;  // the close of step 3 stored a tag
  uint32_t closedTag = 0;
  uint64_t closedValue = 0;  // count OR value of the tag it closed
  uint32_t closedCount = 0;
  bool left = false;        // left between pieces
};

// The page sender: the transfer registers as A+D writes, the GIF tag
// closed, then the image in pieces with 32 cycles charged between them; a
// leave-now answer stops it there (`state.left`).
// The page sender's own guest address.
inline constexpr uint32_t kPageSenderAddress = 0x1c599c;
PageSendState sendPage(uint8_t* rdram, NativeCall& call, PacketBuilder& b, const FontPage& font, uint32_t image);

// The page sender's registers at its return or leave (a0 the font, a1 the
// builder and a2 the image as on entry).
void pageSenderRegisters(R5900Context* ctx, const PageSendState& state, uint32_t builder, int32_t pageBytes);

}  // namespace zant::native
