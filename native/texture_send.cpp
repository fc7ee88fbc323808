// A texture sent to a place (guest 0x1c7b4c): a BITBLTBUF write aimed at the
// place and a DMA call of the texture's own upload packets appended to the
// packet builder, the same for its palette, the texture's TEX0 patched with
// the places and optionally stored for the caller. The game's image-slot,
// image-record, palette-slot and palette-record functions it calls are
// performed in place, each call offering its checkpoint.

#include <utility>

#include "native/body_memory.h"
#include "native/native_bodies.h"
#include "native/packet_builder.h"

namespace zant::native {

namespace {

// Appends a texture's upload, and its palette's if asked, to a packet builder and points TEX0 at
// the new places. The checks resolve the table, entry and upload addresses and refuse overlapping
// ranges before anything is written. Send keeps the registers as they were on entry and rebuilds
// from them what the guest would hold at a given call, because the body may stop at a charge and
// let guest code go on there. So memory is written in step with the guest's calls, and the
// builder's copy goes back to guest memory before an exit that follows an append.
enum Gpr { kV0 = 2, kV1 = 3, kA0 = 4, kA1 = 5, kA2 = 6, kA3 = 7, kT0 = 8, kT1 = 9, kS0 = 16, kS1 = 17, kS2 = 18,
           kS3 = 19, kS4 = 20, kS5 = 21, kS6 = 22, kS7 = 23, kSp = 29, kFp = 30, kRa = 31 };

constexpr uint32_t kImageSlot = 0x1c72cc;
constexpr uint32_t kImageRecord = 0x1c72ac;
constexpr uint32_t kPaletteSlot = 0x1c7314;
constexpr uint32_t kPaletteRecord = 0x1c72fc;

// Addresses worked out once by the checks and used by both the body and the footprint.
// paletteUpload is set only when withPalette is true.
struct Texture {
  uint32_t table, entry, upload;
  int16_t palette;
  bool withPalette;
  uint32_t paletteUpload;
};

uint32_t word(const uint8_t* rdram, uint32_t address) { return readAt<uint32_t>(rdram + mainOffset(address)); }

const char* check(const uint8_t* rdram, const R5900Context* ctx, Texture& tx) {
  const uint32_t sp = gpr32(ctx, kSp), builder = gpr32(ctx, kA1), t1 = gpr32(ctx, kT1);
  const bool stored = gpr64(ctx, kT1) != 0;
  if (!inMainMemory(sp - 112, 112)) return "the stack is not in main memory";
  if (!inMainMemory(gpr32(ctx, kA0), 4)) return "the table is not in main memory";
  tx.table = word(rdram, gpr32(ctx, kA0));
  if (!inMainMemory(tx.table + 16, 8)) return "the table's header is not in main memory";
  tx.entry = tx.table + word(rdram, tx.table + 16) + 40 * gpr32(ctx, kA2);
  if (!inMainMemory(tx.entry, 32)) return "the texture's entry is not in main memory";
  tx.upload = tx.table + word(rdram, tx.entry);
  if (!inMainMemory(tx.upload + 32, 8)) return "the texture's upload is not in main memory";
  if (!inMainMemory(builder, 56)) return "the builder is not in main memory";
  tx.palette = readAt<int16_t>(rdram + mainOffset(tx.entry), 4);
  // Two things must hold for a palette to be sent: the caller gave a place, where all 64 bits set
  // means none, and the entry names a palette, where a negative number means none.
  tx.withPalette = gpr64(ctx, kT0) != ~uint64_t{0} && tx.palette >= 0;
  uint32_t paletteEntry = 0;
  if (tx.withPalette) {
    paletteEntry = tx.table + word(rdram, tx.table + 20) + 16 * static_cast<uint32_t>(tx.palette);
    if (!inMainMemory(paletteEntry, 4)) return "the palette's entry is not in main memory";
    tx.paletteUpload = tx.table + word(rdram, paletteEntry);
    if (!inMainMemory(tx.paletteUpload + 32, 8)) return "the palette's upload is not in main memory";
  }
  ReadRanges reads;
  reads.add(gpr32(ctx, kA0), 4);
  reads.add(tx.table + 16, 8);
  // Only the first 24 of the entry's 32 bytes are added here. The last 8 are its TEX0, which is
  // written, and they would fail their own test below if they were already in the set.
  reads.add(tx.entry, 24);
  reads.add(tx.upload + 32, 8);
  if (tx.withPalette) {
    reads.add(paletteEntry, 4);
    reads.add(tx.paletteUpload + 32, 8);
  }
  // From here each range the body writes is first tested against the set and then added to it, so
  // that the builder, the frame, the TEX0 and the caller's copy also stay apart from one another.
  if (!reads.apart(builder, 56)) return "the builder lies over what the function reads";
  reads.add(builder, 56);
  if (!reads.apart(sp - 112, 112)) return "the stack frame lies over what the function reads";
  reads.add(sp - 112, 112);
  if (!reads.apart(tx.entry + 24, 8)) return "the entry's TEX0 lies over what the function reads";
  reads.add(tx.entry + 24, 8);
  if (stored) {
    if (!inMainMemory(t1, 8) || !reads.apart(t1, 8))
      return "where the TEX0 goes is not in main memory, or lies over what the function reads";
    reads.add(t1, 8);
  }
  const PacketBuilder b = PacketBuilder::read(rdram, builder);
  if (!inMainMemory(b.writePointer, 128) || !reads.apart(b.writePointer, 128))
    return "the list is not in main memory, or lies over what the function reads";
  if (b.gifTag != 0 && (!inMainMemory(b.gifTag, 8) || !reads.apart(b.gifTag, 8)))
    return "the open GIF tag is not in main memory, or lies over what the function reads";
  if (!inMainMemory(b.dmaTag, 16) || !reads.apart(b.dmaTag, 16))
    return "the open DMA tag is not in main memory, or lies over what the function reads";
  if (b.gifCount >= 0x1000000u) return "the open GIF tag's count is not a count";
  return nullptr;
}

// One call's state, for the exits.
class Send {
 public:
  // Must be built before the body changes a register, since entry_ is copied from the context
  // here. The frame is 96 bytes; the other 16 of the 112 checked belong to the slot functions' own
  // frame.
  Send(uint8_t* rdram, R5900Context* ctx, const Texture& tx)
      : rdram_(rdram), ctx_(ctx), entry_(*ctx), tx_(tx), builder_(gpr32(ctx, kA1)),
        frame_(gpr32(ctx, kSp) - 96) {}

  // The registers the slot function's entry stands with.
  void slotSet() {
    setGpr64(ctx_, kS0, in(kA1));
    setGpr64(ctx_, kS4, in(kA3));
    setGpr64(ctx_, kS6, in(kT0));
    setGpr64(ctx_, kS7, in(kA0));
    setGpr64(ctx_, kFp, in(kA2));
    setGpr64(ctx_, kA1, in(kA2));
    setGpr64(ctx_, kSp, sext32(frame_));
  }
  // Inside a slot function, at its call of a record function.
  void inSlot() {
    setGpr64(ctx_, kS0, in(kA0));
    setGpr64(ctx_, kSp, sext32(frame_ - 16));
  }
  // The registers kept across the later calls, k = 1 from the palette's
  // BITBLTBUF on.
  void savedSet(uint32_t k) {
    slotSet();
    // s1 and s2 point at two words of the builder, at + 4 and + 12, and trade places: k = 0 puts +
    // 4 in s1, k = 1 puts + 12 there.
    setGpr64(ctx_, kS1, sext32(builder_ + 4 + 8 * k));
    setGpr64(ctx_, kS2, sext32(builder_ + 4 + 8 * (1 - k)));
    setGpr64(ctx_, kS3, sext32(k == 0 ? tx_.upload : tx_.paletteUpload));
    setGpr64(ctx_, kS5, sext32(builder_ + 48));
  }
  // Leaves at a call: pc at the callee, ra at the return point.
  bool leave(uint32_t ra, uint32_t pc, uint32_t branch) {
    setGpr64(ctx_, kRa, ra);
    ctx_->pc = pc;
    ctx_->branch_pc = branch;
    ctx_->in_delay_slot = false;
    return true;
  }
  void slotFrame(uint32_t returnPoint) {
    // The slot function's small frame is written although its work is done in place, so that guest
    // code resumed inside it can return: the return point at + 8, and at + 0 the s0 to restore,
    // which holds the builder by then.
    writeAt<uint64_t>(rdram_ + mainOffset(frame_ - 8), 0, returnPoint);
    writeAt<uint64_t>(rdram_ + mainOffset(frame_ - 16), 0, in(kA1));
  }
  uint64_t in(int r) const { return gpr64(&entry_, r); }

  uint8_t* rdram_;
  R5900Context* ctx_;
  const R5900Context entry_;
  const Texture& tx_;
  const uint32_t builder_;
  const uint32_t frame_;
};

}  // namespace

bool nativeTextureSend(uint8_t* rdram, R5900Context* ctx, NativeCall* call) {
  Texture tx{};
  if (const char* reason = check(rdram, ctx, tx)) {
    call->decline(call, reason);
    return false;
  }
  Send s(rdram, ctx, tx);
  const uint32_t builder = s.builder_;
  const uint64_t t0 = s.in(kT0), t1 = s.in(kT1);
  const uint32_t place = gpr32(ctx, kA3);

  uint8_t* frame = rdram + mainOffset(s.frame_);
  writeAt<uint32_t>(frame, 0, static_cast<uint32_t>(t1));
  for (int i = 0; i < 8; ++i) writeAt<uint64_t>(frame, 16 + 8 * i, gpr64(ctx, kS0 + i));
  writeAt<uint64_t>(frame, 80, gpr64(ctx, kFp));
  writeAt<uint64_t>(frame, 88, gpr64(ctx, kRa));

  if (charge(*call, 8)) {
    s.slotSet();
    return s.leave(0x1c7b98, kImageSlot, 0x1c7b90);
  }
  s.slotFrame(0x1c7b98);
  if (charge(*call, 8)) {
    s.slotSet();
    s.inSlot();
    return s.leave(0x1c72e0, kImageRecord, 0x1c72d8);
  }

  PacketBuilder b = PacketBuilder::read(rdram, builder);
  auto bitblt = [&](uint32_t upload, uint32_t destination) {
    const uint64_t value = readAt<uint64_t>(rdram + mainOffset(upload + 32));
    // Must be worked out before the append moves the write pointer. With no register entries in
    // the open tag, a new 16-byte tag goes in first and the entry lands behind it; otherwise the
    // entry lands at the pointer itself.
    const uint32_t at = b.gifCount == 0 ? b.writePointer + 16 : b.writePointer;
    b.appendAd(rdram, value, 0x50);
    // Overwrites bits 32 to 47 of the appended BITBLTBUF with the destination. The texture's
    // stored value is left alone, and the unpatched value is returned because the guest holds that
    // one in v1.
    writeAt<uint16_t>(rdram + mainOffset(at), 4, static_cast<uint16_t>(destination));
    return std::pair<uint32_t, uint64_t>{at, value};
  };
  const auto [imageAd, imageBitblt] = bitblt(tx.upload, place);
  if (charge(*call, 8)) {
    b.writeBack(rdram, builder);
    s.savedSet(0);
    setGpr64(ctx, kV0, sext32(imageAd));
    setGpr64(ctx, kV1, imageBitblt);
    setGpr64(ctx, kA1, s.in(kA2));
    return s.leave(0x1c7c54, kImageRecord, 0x1c7c4c);
  }

  uint8_t* tex0At = rdram + mainOffset(tx.entry + 24);
  uint64_t tex0 = readAt<uint64_t>(tex0At);
  // The low 14 bits of TEX0 are the texture's base. The patched value is stored in the entry
  // itself, so it outlasts this call.
  tex0 = (tex0 & ~uint64_t{0x3fff}) | (place & 0x3fff);
  writeAt<uint64_t>(tex0At, 0, tex0);
  b.appendCall(rdram, tx.upload + 48);
  // d, w and k follow what the guest holds in v1, in a3 and in the saved registers, so that a
  // later exit or the return can set them whichever path was taken.
  uint64_t d = ~uint64_t{0};
  uint32_t w = tx.upload + 48;
  uint32_t k = 0;

  auto laterCallRegisters = [&](uint32_t kk) {
    b.writeBack(rdram, builder);
    s.savedSet(kk);
    setGpr64(ctx, kA1, s.in(kA2));
    setGpr64(ctx, kA2, sext32(builder + 4));
    setGpr64(ctx, kA3, sext32(w));
  };
  if (t0 != ~uint64_t{0}) {
    if (charge(*call, 8)) {
      laterCallRegisters(0);
      setGpr64(ctx, kV0, 1);
      setGpr64(ctx, kV1, ~uint64_t{0});
      return s.leave(0x1c7f78, kImageRecord, 0x1c7f70);
    }
    // The guest leaves the entry's offset in v1 here, 40 bytes per texture, so texture 3 gives
    // 120. It stays there if the texture has no palette.
    d = sext32(40 * gpr32(ctx, kA2));
    if (tx.palette >= 0) {
      auto paletteCall = [&] {
        laterCallRegisters(0);
        setGpr64(ctx, kV0, t1);
        setGpr64(ctx, kV1, d);
        setGpr64(ctx, kA1, sext32(static_cast<uint32_t>(static_cast<int32_t>(tx.palette))));
      };
      if (charge(*call, 8)) {
        paletteCall();
        return s.leave(0x1c7f8c, kPaletteSlot, 0x1c7f84);
      }
      s.slotFrame(0x1c7f8c);
      if (charge(*call, 8)) {
        paletteCall();
        s.inSlot();
        return s.leave(0x1c7328, kPaletteRecord, 0x1c7320);
      }
      const auto [paletteAd, paletteBitblt] = bitblt(tx.paletteUpload, static_cast<uint32_t>(t0));
      k = 1;
      if (charge(*call, 8)) {
        laterCallRegisters(1);
        setGpr64(ctx, kV0, sext32(paletteAd));
        setGpr64(ctx, kV1, paletteBitblt);
        return s.leave(0x1c8040, kImageRecord, 0x1c8038);
      }
      tex0 = (tex0 & ~(uint64_t{0x3fff} << 37)) | (uint64_t{static_cast<uint32_t>(t0) & 0x3fff} << 37);
      // This second store is not merged with the first, because an exit lies between them and the
      // guest must then find the entry with the image's place but not yet the palette's. The
      // palette's base is the 14 bits from bit 37.
      writeAt<uint64_t>(tex0At, 0, tex0);
      b.appendCall(rdram, tx.paletteUpload + 48);
      w = tx.paletteUpload + 48;
      d = ~uint64_t{0};
    }
  }
  b.writeBack(rdram, builder);

  if (t1 == 0) {
    setGpr64(ctx, kV0, 0);
    setGpr64(ctx, kV1, d);
    setGpr64(ctx, kA1, t0 != ~uint64_t{0} && tx.palette < 0
                           ? sext32(static_cast<uint32_t>(static_cast<int32_t>(tx.palette)))
                           : 0xffffffff03ffffffull);
  } else {
    // k tells whether the palette was sent, and with it which upload and builder words the saved
    // registers must show.
    if (charge(*call, 8)) {
      laterCallRegisters(k);
      setGpr64(ctx, kV0, t1);
      setGpr64(ctx, kV1, d);
      return s.leave(0x1c837c, kImageRecord, 0x1c8374);
    }
    writeAt<uint64_t>(rdram + mainOffset(static_cast<uint32_t>(t1)), 0, tex0);
    setGpr64(ctx, kV0, tex0);
    setGpr64(ctx, kV1, t1);
    setGpr64(ctx, kA0, sext32(word(rdram, tx.table + 16)));
    setGpr64(ctx, kA1, s.in(kA2));
  }
  setGpr64(ctx, kA2, sext32(builder + 4));
  setGpr64(ctx, kA3, sext32(w));
  ctx->pc = gpr32(ctx, kRa);
  ctx->in_delay_slot = false;
  ctx->branch_pc = 0x1c83b0;
  return true;
}

void footprintTextureSend(R5900Context* ctx, NativeCall* call, Footprint* footprint) {
  addRange(*footprint, gpr32(ctx, kSp) - 112, 112);
  addRange(*footprint, gpr32(ctx, kA1), 56);
  Texture tx{};
  if (check(call->rdram, ctx, tx) != nullptr) return;
  const PacketBuilder b = PacketBuilder::read(call->rdram, gpr32(ctx, kA1));
  // The list range is the full 128 bytes that the checks demand, whether or not a palette is sent.
  addRange(*footprint, b.writePointer, 128);
  addRange(*footprint, b.dmaTag, 16);
  if (b.gifTag != 0) addRange(*footprint, b.gifTag, 8);
  addRange(*footprint, tx.entry + 24, 8);
  if (gpr64(ctx, kT1) != 0) addRange(*footprint, gpr32(ctx, kT1), 8);
}

}  // namespace zant::native
