/*
 * Turns PlayStation 2 GIF packets into Graphics Synthesizer register state, vertices and image
 * uploads for a rendering backend. processGifPacket walks the tags and passes register data to
 * writeRegister, either directly or through writePacked, which unpacks the 128-bit layouts first.
 * writeRegister updates the two drawing contexts and the shared state, stores vertices, starts
 * transfers and raises flags in the privileged block. Selected writes and tags also push a
 * snapshot of the current state into a fixed-size history ring. gifMutex guards this state and is
 * recursive because the locked methods call one another, while pictureMutex is taken inside it for
 * the last picture.
 */
#include "gs/gs_front_end.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

// Copying through memcpy lets p have any alignment, which a cast to a 64-bit pointer would not.
inline std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);  // little-endian host
  return v;
}

// Extracts count bits starting at low: bits(0xABCD, 4, 8) shifts to 0xABC and masks to 0xBC. count
// must stay below 64, since shifting a 64-bit one by 64 is undefined; the widest field read here
// is 32.
inline std::uint64_t bits(std::uint64_t value, unsigned low, unsigned count) {
  return (value >> low) & ((std::uint64_t{1} << count) - 1);
}

// Reinterprets the bit pattern and does no numeric conversion, so 0x3F800000 becomes 1.0.
inline float floatOf(std::uint32_t raw) {
  float f;
  std::memcpy(&f, &raw, 4);
  return f;
}

// RGBAQ and packed ST store a zero Q (of either sign) as 1.0.
inline float qOf(std::uint32_t raw) { return (raw & 0x7FFFFFFFu) == 0 ? 1.0f : floatOf(raw); }

// PRIM and PRMODE share this layout, so both registers are decoded here. The type in bits 0 to 2
// is decoded for PRMODE as well, but activeFrom replaces it before drawing.
GsPrimAttributes primAttributes(std::uint64_t v) {
  GsPrimAttributes p;
  p.type = static_cast<std::uint8_t>(bits(v, 0, 3));
  p.iip = static_cast<std::uint8_t>(bits(v, 3, 1));
  p.tme = static_cast<std::uint8_t>(bits(v, 4, 1));
  p.fge = static_cast<std::uint8_t>(bits(v, 5, 1));
  p.abe = static_cast<std::uint8_t>(bits(v, 6, 1));
  p.aa1 = static_cast<std::uint8_t>(bits(v, 7, 1));
  p.fst = static_cast<std::uint8_t>(bits(v, 8, 1));
  p.ctxt = static_cast<std::uint8_t>(bits(v, 9, 1));
  p.fix = static_cast<std::uint8_t>(bits(v, 10, 1));
  return p;
}

// The attributes primitives are drawn with: the type always from PRIM.
GsPrimAttributes activeFrom(const GsPrimAttributes& source, const GsPrimAttributes& prim) {
  GsPrimAttributes a = source;
  a.type = prim.type;
  return a;
}

// Chooses which writes leave a Reg record in the history. Colour, texture coordinate and vertex
// writes are absent, so a long vertex stream does not push the state changes out of the ring.
bool isRecordedRegister(std::uint8_t reg) {
  switch (reg) {
    case 0x00: case 0x06: case 0x07: case 0x16: case 0x17: case 0x18: case 0x19: case 0x1C: case 0x3B:
    case 0x40: case 0x41: case 0x42: case 0x43: case 0x47: case 0x48: case 0x4C: case 0x4D: case 0x4E:
    case 0x4F: case 0x50: case 0x51: case 0x52: case 0x53:
      return true;
    default:
      return false;
  }
}

// While an atomic_ref to a word exists, that word may only be accessed through atomic_ref, so code
// here should reach the privileged block through this helper and not by plain indexing.
inline std::atomic_ref<std::uint64_t> word(std::uint64_t* block, int index) {
  return std::atomic_ref<std::uint64_t>(block[index]);
}

}  // namespace

GsFrontEnd::GsFrontEnd() { reset(); }

// Stores the pointers without taking ownership, so both blocks must outlive their use here. A null
// privileged block is accepted: vblankCount then returns 0 and the writes aimed at that block are
// skipped.
void GsFrontEnd::bindMemory(std::uint8_t* memory, std::uint32_t size, std::uint64_t* privileged) {
  std::lock_guard<std::recursive_mutex> lock(gifMutex);
  localMemory = memory;
  localMemorySize = size;
  gsPrivileged = privileged;
}

// Takes no lock, and the relaxed load orders nothing else. pushDrawRecord uses the result to tell
// frames apart.
std::uint64_t GsFrontEnd::vblankCount() const {
  return gsPrivileged ? word(gsPrivileged, GsPriv::VBLANK_COUNT).load(std::memory_order_relaxed) : 0;
}

void GsFrontEnd::processGifPacket(const std::uint8_t* packet, std::uint32_t byteCount) {
  std::lock_guard<std::recursive_mutex> lock(gifMutex);
  // Without a backend the whole packet is dropped, register writes included, so the state does not
  // advance either.
  if (!packet || byteCount < 16 || !backend) return;

  // The common upload packet: A+D writes of BITBLTBUF, TRXPOS, TRXREG and
  // TRXDIR (host to local) followed by exactly one IMAGE tag.
  if (byteCount >= 96) {
    // The fixed header is 96 bytes: one tag, four 16-byte A+D entries and the IMAGE tag at 80. An
    // A+D entry holds its value in the low half and its register number at byte 8, which puts the
    // numbers at 24, 40, 56 and 72.
    const std::uint64_t tag = load64(packet), regs = load64(packet + 8);
    const std::uint64_t trxreg = load64(packet + 48), trxdir = load64(packet + 64);
    const std::uint64_t image = load64(packet + 80);
    const std::uint64_t imageLoops = bits(image, 0, 15);
    // The final size test demands an exact fit: 64 loops give 64 * 16 + 96 = 1120 bytes. A packet
    // with anything after the image, or with a truncated image, goes to the general loop below.
    if (bits(tag, 0, 15) == 4 && bits(tag, 58, 2) == 0 && bits(tag, 60, 4) == 1 && (regs & 0xF) == 0xE &&
        packet[24] == 0x50 && packet[40] == 0x51 && packet[56] == 0x52 && packet[72] == 0x53 &&
        bits(trxdir, 0, 2) == 0 && bits(trxreg, 0, 12) != 0 && bits(trxreg, 32, 12) != 0 &&
        bits(image, 58, 2) == 2 && imageLoops > 0 && byteCount == imageLoops * 16 + 96) {
      // This path pushes no Gif records; the history still gets the records of the four register
      // writes.
      uploadImage(load64(packet + 16), load64(packet + 32), trxreg, trxdir, packet + 96,
                  static_cast<std::uint32_t>(imageLoops * 16));
      return;
    }
  }

  std::uint32_t offset = 0;
  // offset never passes byteCount, which keeps this unsigned subtraction from wrapping. Anything
  // shorter than a tag at the end is ignored.
  while (byteCount - offset >= 16) {
    const std::uint64_t tag = load64(packet + offset), regs = load64(packet + offset + 8);
    offset += 16;
    // A q left by an earlier tag must not carry over, so vertices that set no q of their own use
    // 1.0.
    q = 1.0f;
    const std::uint32_t nloop = static_cast<std::uint32_t>(bits(tag, 0, 15));
    const std::uint8_t flg = static_cast<std::uint8_t>(bits(tag, 58, 2));
    // The four-bit count cannot express 16, so 0 stands for it. The sixteen descriptors then fill
    // the 64-bit regs word exactly, the last at bit 60.
    const std::uint32_t nreg = bits(tag, 60, 4) == 0 ? 16 : static_cast<std::uint32_t>(bits(tag, 60, 4));
    recordTagEvent(byteCount, nloop, flg, static_cast<std::uint8_t>(nreg));
    // A tag can carry a PRIM value itself. It is written before the data so that the vertices that
    // follow already use it.
    if (bits(tag, 46, 1)) writeRegister(0x00, bits(tag, 47, 11));

    switch (flg) {
      case 0:  // PACKED
        for (std::uint32_t loop = 0; loop < nloop; ++loop) {
          for (std::uint32_t r = 0; r < nreg; ++r) {
            // A packet that ends early stops the decoding here. Writes already made stay in force,
            // and nothing is kept for resuming: the next packet is read from a fresh tag.
            if (byteCount - offset < 16) return;
            writePacked(static_cast<std::uint8_t>(bits(regs, 4 * r, 4)), load64(packet + offset),
                        load64(packet + offset + 8));
            offset += 16;
          }
        }
        break;
      case 1:  // REGLIST
        for (std::uint32_t loop = 0; loop < nloop; ++loop) {
          for (std::uint32_t r = 0; r < nreg; ++r) {
            if (byteCount - offset < 8) return;
            writeRegister(static_cast<std::uint32_t>(bits(regs, 4 * r, 4)), load64(packet + offset));
            offset += 8;
          }
        }
        // REGLIST values take 8 bytes while tags sit on 16-byte steps. With 3 loops of 5
        // registers, 15 values fill 120 bytes, so 8 more are skipped to reach the next tag at 128.
        // The clamp covers a packet that ends before the fill word.
        if ((nloop * nreg) & 1) offset = std::min(offset + 8, byteCount);  // the fill word
        break;
      case 2: {  // IMAGE: only what the packet holds
        const std::uint32_t length = std::min(nloop * 16, byteCount - offset);
        if (length > 0) backend->upload(packet + offset, length);
        offset += length;
        break;
      }
      default: {
        // Disabled tag: its NLOOP quadwords are data in the GIF format, and
        // are skipped without an upload so that the next tag is found where
        // the GIF itself would find it.
        offset += std::min(nloop * 16, byteCount - offset);
        break;
      }
    }
  }
}

void GsFrontEnd::uploadImage(std::uint64_t bitbltbuf, std::uint64_t trxpos, std::uint64_t trxreg,
                             std::uint64_t trxdir, const std::uint8_t* data, std::uint32_t byteCount) {
  // processGifPacket calls this with gifMutex already held, which works only because the mutex is
  // recursive.
  std::lock_guard<std::recursive_mutex> lock(gifMutex);
  if (!data || byteCount == 0 || !backend) return;
  writeRegister(0x50, bitbltbuf);
  writeRegister(0x51, trxpos);
  writeRegister(0x52, trxreg);
  // TRXDIR has to come last: its write starts the transfer from the values the other three have
  // just stored. The data may only follow once the transfer is set up.
  writeRegister(0x53, trxdir);
  backend->upload(data, byteCount);
}

// Spreads one 128-bit PACKED quadword over the vertex state. Descriptors whose layout matches the
// plain register pass their low half to writeRegister; the others are unpacked here because their
// fields sit at different bits.
void GsFrontEnd::writePacked(std::uint8_t descriptor, std::uint64_t low, std::uint64_t high) {
  switch (descriptor & 0xF) {
    case 0x0:
      writeRegister(0x00, bits(low, 0, 11));
      break;
    case 0x1:
      vertexColour.r = static_cast<std::uint8_t>(bits(low, 0, 8));
      vertexColour.g = static_cast<std::uint8_t>(bits(low, 32, 8));
      vertexColour.b = static_cast<std::uint8_t>(bits(high, 0, 8));
      vertexColour.a = static_cast<std::uint8_t>(bits(high, 32, 8));
      break;
    // Unlike the plain ST register, the packed form also supplies q, from the low word of the high
    // half.
    case 0x2:
      s = floatOf(static_cast<std::uint32_t>(low));
      t = floatOf(static_cast<std::uint32_t>(low >> 32));
      q = qOf(static_cast<std::uint32_t>(high));
      break;
    case 0x3:
      u = static_cast<std::uint16_t>(bits(low, 0, 14));
      v = static_cast<std::uint16_t>(bits(low, 32, 14));
      break;
    case 0x4:
    case 0xC:
      // Depth travels as a double because that holds any 32-bit integer exactly, where a float
      // would round values above 24 bits.
      storeVertex(static_cast<std::uint32_t>(bits(low, 0, 16)), static_cast<std::uint32_t>(bits(low, 32, 16)),
                  static_cast<double>(bits(high, 4, 24)), static_cast<std::uint8_t>(bits(high, 36, 8)));
      // The vertex is stored in either case. Descriptor 0xC, or bit 47 of the high half, makes the
      // kick argument false.
      vertexKick((descriptor & 0xF) == 0x4 && !bits(high, 47, 1));
      break;
    case 0x5:
    case 0xD:
      // This form has 32-bit depth and no room for fog, so the vertex takes the f set most
      // recently.
      storeVertex(static_cast<std::uint32_t>(bits(low, 0, 16)), static_cast<std::uint32_t>(bits(low, 32, 16)),
                  static_cast<double>(bits(high, 0, 32)), f);
      vertexKick((descriptor & 0xF) == 0x5 && !bits(high, 47, 1));
      break;
    case 0xA:
      f = static_cast<std::uint8_t>(bits(high, 36, 8));
      break;
    case 0xE:
      // A+D: the high half names the target register and the low half is its value, so any
      // register can be reached from PACKED data.
      writeRegister(static_cast<std::uint32_t>(bits(high, 0, 8)), low);
      break;
    case 0xF:
      break;
    default:  // 0x6-0x9, 0xB
      writeRegister(descriptor & 0xF, low);
      break;
  }
}

void GsFrontEnd::recordRegisterWrite(std::uint8_t reg, std::uint64_t value) {
  GsDrawRecord record;
  captureDrawRecord(record, GsDrawRecord::Reg);
  record.reg = reg;
  record.value = value;
  pushDrawRecord(record);
}

// Applies one register write; just the low 8 bits of number count, and unhandled numbers change
// nothing. It takes no lock itself: processGifPacket and uploadImage call it with gifMutex held.
// Registers that exist once per context come in pairs, and subtracting the first number of the
// pair gives the context index.
void GsFrontEnd::writeRegister(std::uint32_t number, std::uint64_t value) {
  const std::uint8_t reg = static_cast<std::uint8_t>(number);
  switch (reg) {
    case 0x00:
      primRegister = primAttributes(value);
      // With prmodeCont clear, the attributes come from PRMODE, so a PRIM write may change just
      // the type and must leave the rest of activePrim alone.
      activePrim = prmodeCont ? primRegister : activeFrom(activePrim, primRegister);
      // Any PRIM write starts a new primitive, even one with an unchanged value, so vertices
      // queued earlier cannot join the ones that follow.
      queuedVertices = 0;
      break;
    case 0x01:
      vertexColour.r = static_cast<std::uint8_t>(bits(value, 0, 8));
      vertexColour.g = static_cast<std::uint8_t>(bits(value, 8, 8));
      vertexColour.b = static_cast<std::uint8_t>(bits(value, 16, 8));
      vertexColour.a = static_cast<std::uint8_t>(bits(value, 24, 8));
      q = qOf(static_cast<std::uint32_t>(value >> 32));
      break;
    case 0x02:
      s = floatOf(static_cast<std::uint32_t>(value));
      t = floatOf(static_cast<std::uint32_t>(value >> 32));
      break;
    case 0x03:
      u = static_cast<std::uint16_t>(bits(value, 0, 14));
      v = static_cast<std::uint16_t>(bits(value, 16, 14));
      break;
    case 0x04:
    case 0x0C:
      // The fields are packed tighter than in the PACKED form, with y at bit 16 instead of 32.
      // There is no suppress bit here, so the register number alone decides the kick argument.
      storeVertex(static_cast<std::uint32_t>(bits(value, 0, 16)), static_cast<std::uint32_t>(bits(value, 16, 16)),
                  static_cast<double>(bits(value, 32, 24)), static_cast<std::uint8_t>(bits(value, 56, 8)));
      vertexKick(reg == 0x04);
      break;
    case 0x05:
    case 0x0D:
      storeVertex(static_cast<std::uint32_t>(bits(value, 0, 16)), static_cast<std::uint32_t>(bits(value, 16, 16)),
                  static_cast<double>(bits(value, 32, 32)), f);
      vertexKick(reg == 0x05);
      break;
    case 0x06:
    case 0x07: {
      GsTex0State& tex = contexts[reg - 0x06].tex0;
      tex.tbp0 = static_cast<std::uint32_t>(bits(value, 0, 14));
      tex.tbw = static_cast<std::uint8_t>(bits(value, 14, 6));
      tex.psm = static_cast<std::uint8_t>(bits(value, 20, 6));
      tex.tw = static_cast<std::uint8_t>(bits(value, 26, 4));
      tex.th = static_cast<std::uint8_t>(bits(value, 30, 4));
      tex.tcc = static_cast<std::uint8_t>(bits(value, 34, 1));
      tex.tfx = static_cast<std::uint8_t>(bits(value, 35, 2));
      tex.cbp = static_cast<std::uint32_t>(bits(value, 37, 14));
      tex.cpsm = static_cast<std::uint8_t>(bits(value, 51, 4));
      tex.csm = static_cast<std::uint8_t>(bits(value, 55, 1));
      tex.csa = static_cast<std::uint8_t>(bits(value, 56, 5));
      tex.cld = static_cast<std::uint8_t>(bits(value, 61, 3));
      // The palette load sees the texclut values of this moment, so TEXCLUT has to be written
      // before the TEX0 or TEX2 write that depends on it.
      if (backend) backend->loadClut(tex, texclut);
      break;
    }
    case 0x08:
    case 0x09:
      contexts[reg - 0x08].clamp = value;
      break;
    case 0x0A:
      f = static_cast<std::uint8_t>(bits(value, 56, 8));
      break;
    case 0x14:
    case 0x15:
      contexts[reg - 0x14].tex1 = value;
      break;
    case 0x16:
    case 0x17: {
      // TEX2 replaces the pixel format and the palette fields only. The texture base, width, size
      // and function from the last TEX0 write stay as they were.
      GsTex0State& tex = contexts[reg - 0x16].tex0;
      tex.psm = static_cast<std::uint8_t>(bits(value, 20, 6));
      tex.cbp = static_cast<std::uint32_t>(bits(value, 37, 14));
      tex.cpsm = static_cast<std::uint8_t>(bits(value, 51, 4));
      tex.csm = static_cast<std::uint8_t>(bits(value, 55, 1));
      tex.csa = static_cast<std::uint8_t>(bits(value, 56, 5));
      tex.cld = static_cast<std::uint8_t>(bits(value, 61, 3));
      if (backend) backend->loadClut(tex, texclut);
      break;
    }
    case 0x18:
    case 0x19:
      contexts[reg - 0x18].xyoffset.ofx = static_cast<std::uint16_t>(bits(value, 0, 16));
      contexts[reg - 0x18].xyoffset.ofy = static_cast<std::uint16_t>(bits(value, 32, 16));
      break;
    case 0x1A:
      prmodeCont = static_cast<std::uint8_t>(bits(value, 0, 1));
      // Switching the source takes effect at once, using whatever PRIM or PRMODE last stored, so
      // neither register needs to be written again.
      activePrim = activeFrom(prmodeCont ? primRegister : prmodeRegister, primRegister);
      break;
    case 0x1B:
      // The value is kept even while PRIM supplies the attributes, ready for a later PRMODECONT
      // write that clears the flag.
      prmodeRegister = primAttributes(value);
      if (!prmodeCont) activePrim = activeFrom(prmodeRegister, primRegister);
      break;
    case 0x1C:
      texclut.cbw = static_cast<std::uint8_t>(bits(value, 0, 6));
      texclut.cou = static_cast<std::uint8_t>(bits(value, 6, 6));
      texclut.cov = static_cast<std::uint16_t>(bits(value, 12, 10));
      break;
    case 0x22:
      scanmsk = value;
      break;
    case 0x34:
    case 0x35:
      contexts[reg - 0x34].miptbp1 = value;
      break;
    case 0x36:
    case 0x37:
      contexts[reg - 0x36].miptbp2 = value;
      break;
    case 0x3B:
      texa.ta0 = static_cast<std::uint8_t>(bits(value, 0, 8));
      texa.aem = static_cast<std::uint8_t>(bits(value, 15, 1));
      texa.ta1 = static_cast<std::uint8_t>(bits(value, 32, 8));
      break;
    case 0x3D:
      fogColour.r = static_cast<std::uint8_t>(bits(value, 0, 8));
      fogColour.g = static_cast<std::uint8_t>(bits(value, 8, 8));
      fogColour.b = static_cast<std::uint8_t>(bits(value, 16, 8));
      break;
    case 0x3F:
      if (backend) backend->textureFlush();
      break;
    case 0x40:
    case 0x41: {
      GsScissor& sc = contexts[reg - 0x40].scissor;
      sc.scax0 = static_cast<std::uint16_t>(bits(value, 0, 11));
      sc.scax1 = static_cast<std::uint16_t>(bits(value, 16, 11));
      sc.scay0 = static_cast<std::uint16_t>(bits(value, 32, 11));
      sc.scay1 = static_cast<std::uint16_t>(bits(value, 48, 11));
      break;
    }
    case 0x42:
    case 0x43:
      contexts[reg - 0x42].alpha = value;
      break;
    case 0x44:
      dimx = value;
      break;
    case 0x45:
      dthe = value;
      break;
    case 0x46:
      colclamp = value;
      break;
    case 0x47:
    case 0x48:
      contexts[reg - 0x47].test = value;
      break;
    case 0x49:
      pabe = static_cast<std::uint8_t>(bits(value, 0, 1));
      break;
    case 0x4A:
    case 0x4B:
      contexts[reg - 0x4A].fba = value;
      break;
    case 0x4C:
    case 0x4D: {
      GsFrameReg& fr = contexts[reg - 0x4C].frame;
      fr.fbp = static_cast<std::uint32_t>(bits(value, 0, 9));
      fr.fbw = static_cast<std::uint32_t>(bits(value, 16, 6));
      fr.psm = static_cast<std::uint8_t>(bits(value, 24, 6));
      fr.fbmsk = static_cast<std::uint32_t>(bits(value, 32, 32));
      break;
    }
    case 0x4E:
    case 0x4F: {
      GsZbufReg& z = contexts[reg - 0x4E].zbuf;
      z.zbp = static_cast<std::uint32_t>(bits(value, 0, 9));
      // The register holds only the low four bits of the format. Adding 0x30 gives the full code,
      // so a stored 0xA becomes 0x3A.
      z.psm = static_cast<std::uint8_t>(0x30 | bits(value, 24, 4));
      z.zmsk = static_cast<std::uint8_t>(bits(value, 32, 1));
      break;
    }
    case 0x50:
      transferRegs.sbp = static_cast<std::uint32_t>(bits(value, 0, 14));
      transferRegs.sbw = static_cast<std::uint8_t>(bits(value, 16, 6));
      transferRegs.spsm = static_cast<std::uint8_t>(bits(value, 24, 6));
      transferRegs.dbp = static_cast<std::uint32_t>(bits(value, 32, 14));
      transferRegs.dbw = static_cast<std::uint8_t>(bits(value, 48, 6));
      transferRegs.dpsm = static_cast<std::uint8_t>(bits(value, 56, 6));
      break;
    case 0x51:
      transferRegs.ssax = static_cast<std::uint16_t>(bits(value, 0, 11));
      transferRegs.ssay = static_cast<std::uint16_t>(bits(value, 16, 11));
      transferRegs.dsax = static_cast<std::uint16_t>(bits(value, 32, 11));
      transferRegs.dsay = static_cast<std::uint16_t>(bits(value, 48, 11));
      transferRegs.dir = static_cast<std::uint8_t>(bits(value, 59, 2));
      break;
    case 0x52:
      transferRegs.rrw = static_cast<std::uint16_t>(bits(value, 0, 12));
      transferRegs.rrh = static_cast<std::uint16_t>(bits(value, 32, 12));
      break;
    // Starts a transfer from the latched BITBLTBUF, TRXPOS and TRXREG values. The backend gets
    // them in its own setup structure, so later writes to those registers do not alter that copy.
    case 0x53: {
      transferDirection = static_cast<std::uint32_t>(bits(value, 0, 2));
      TransferSetup setup;
      setup.sourceBase = transferRegs.sbp;
      setup.sourceWidth = transferRegs.sbw;
      setup.sourceFormat = transferRegs.spsm;
      setup.destBase = transferRegs.dbp;
      setup.destWidth = transferRegs.dbw;
      setup.destFormat = transferRegs.dpsm;
      setup.sourceX = transferRegs.ssax;
      setup.sourceY = transferRegs.ssay;
      setup.destX = transferRegs.dsax;
      setup.destY = transferRegs.dsay;
      setup.order = transferRegs.dir;
      setup.width = transferRegs.rrw;
      setup.height = transferRegs.rrh;
      setup.direction = transferDirection;
      if (backend) backend->startTransfer(setup);
      if (!historyIsFrozen) {
        // Captured after startTransfer, so the record shows the transfer status the backend
        // reports once started. The same write also leaves a Reg record at the end of this method,
        // giving two entries per TRXDIR write.
        GsDrawRecord record;
        captureDrawRecord(record, GsDrawRecord::Xfer);
        pushDrawRecord(record);
      }
      break;
    }
    case 0x54: {
      std::uint8_t bytes[8];
      std::memcpy(bytes, &value, 8);
      if (backend) backend->upload(bytes, 8);
      break;
    }
    case 0x59:
    case 0x5A:
    case 0x5B:
    case 0x5C:
    case 0x5F:
      if (gsPrivileged) {
        const int index = reg == 0x59 ? GsPriv::DISPFB1
                          : reg == 0x5A ? GsPriv::DISPLAY1
                          : reg == 0x5B ? GsPriv::DISPFB2
                          : reg == 0x5C ? GsPriv::DISPLAY2
                                        : GsPriv::BGCOLOR;
        word(gsPrivileged, index).store(value, std::memory_order_relaxed);
      }
      break;
    case 0x60:
    case 0x62:
      if (gsPrivileged) {
        const std::uint64_t mask = value >> 32, id = value & 0xFFFFFFFFu;
        const unsigned shift = reg == 0x60 ? 0 : 32;
        auto siglblid = word(gsPrivileged, GsPriv::SIGLBLID);
        const std::uint64_t old = siglblid.load(std::memory_order_relaxed);
        // Bits set in mask are taken from id and the others keep their old value: old 0x12345678
        // with mask 0x0000FFFF and id 0xAAAABBBB gives 0x1234BBBB. The last mask drops the other
        // half of the word, which the shift by 0 leaves in place.
        const std::uint64_t half = (((old >> shift) & ~mask) | (id & mask)) & 0xFFFFFFFFu;
        siglblid.store((old & ~(std::uint64_t{0xFFFFFFFFu} << shift)) | (half << shift), std::memory_order_relaxed);
        // The flag is raised after the id is stored. Its release ordering lets a thread that
        // acquires CSR and sees the bit also see the new SIGLBLID.
        if (reg == 0x60) word(gsPrivileged, GsPriv::CSR).fetch_or(1, std::memory_order_acq_rel);
      }
      break;
    case 0x61:
      if (backend) {
        // The backend must finish and sync before the CSR bit is set, because a reader of that bit
        // takes it to mean that the earlier drawing is complete.
        backend->finish();
        backend->sync(0);
      }
      if (gsPrivileged) word(gsPrivileged, GsPriv::CSR).fetch_or(2, std::memory_order_acq_rel);
      break;
    default:
      break;
  }
  // Runs after the switch, so the snapshot in the record already includes the effect of the write
  // it describes.
  if (!historyIsFrozen && isRecordedRegister(reg)) recordRegisterWrite(reg, value);
}

// Restores the starting state and empties the history. The memory bindings and the frozen flag are
// left alone, so a frozen history is empty and stays frozen.
void GsFrontEnd::reset() {
  std::lock_guard<std::recursive_mutex> lock(gifMutex);
  for (GsContextRegs& c : contexts) {
    c = GsContextRegs{};
    // A frame width of 10 counts units of 64 pixels, giving the 640 pixels that the scissor of 0
    // to 639 spans.
    c.frame.fbw = 10;
    c.scissor = {0, 639, 0, 447};
    c.xyoffset = {0, 0};
  }
  activePrim = primRegister = prmodeRegister = GsPrimAttributes{};
  vertexColour = {0x80, 0x80, 0x80, 0x80};
  q = 1.0f;
  s = t = 0.0f;
  u = v = 0;
  f = 0;
  fogColour = {};
  prmodeCont = 1;
  pabe = 0;
  scanmsk = dimx = dthe = colclamp = 0;
  texa = {};
  texclut = {};
  transferRegs = {};
  transferDirection = 3;
  queuedVertices = 0;
  feedbackBlend = {};
  if (backend) {
    backend->finish();
    backend->sync(4);
    backend->reset();
  }
  {
    // Here and in debugSnapshot, pictureMutex is taken while gifMutex is held. Taking them in the
    // opposite order elsewhere could deadlock.
    std::lock_guard<std::mutex> picture(pictureMutex);
    lastPicture = GsPresentedPicture{};
  }
  historyHead = historyCount = 0;
  historyNextSequence = 1;
  historyFrameChanges = 0;
  // The all-ones value means that no frame has been seen, so the first record pushed does not
  // count as a frame change.
  historyLastFrame = ~std::uint64_t{0};
}

// Called before the tag's PRIM and data are applied, so the record shows the state the tag found.
// packetBytes is the size of the whole packet, so tags of one packet share the same number.
void GsFrontEnd::recordTagEvent(std::uint32_t packetBytes, std::uint32_t nloop, std::uint8_t flg,
                                std::uint8_t nreg) {
  std::lock_guard<std::recursive_mutex> lock(gifMutex);
  if (historyIsFrozen) return;
  GsDrawRecord record;
  captureDrawRecord(record, GsDrawRecord::Gif);
  record.packetBytes = packetBytes;
  record.nloop = nloop;
  record.flg = flg;
  record.nreg = std::min<std::uint8_t>(nreg, 16);
  pushDrawRecord(record);
}

void GsFrontEnd::captureDrawRecord(GsDrawRecord& out, std::uint8_t kind) {
  out = GsDrawRecord{};
  out.kind = kind;
  out.prim = activePrim;
  // Only the context selected by the active primitive is captured. A write to the other context
  // therefore shows in the record's reg and value, but not in its frame, depth, texture or scissor
  // fields.
  const GsContextRegs& c = contexts[activePrim.ctxt ? 1 : 0];
  out.frameReg = c.frame;
  out.zbuf = c.zbuf;
  out.tex0 = c.tex0;
  out.scissor = c.scissor;
  out.test = c.test;
  out.alpha = c.alpha;
  out.bitbltbuf = {transferRegs.sbp, transferRegs.sbw, transferRegs.spsm,
                   transferRegs.dbp, transferRegs.dbw, transferRegs.dpsm};
  out.trxpos = {transferRegs.ssax, transferRegs.ssay, transferRegs.dsax, transferRegs.dsay, transferRegs.dir};
  out.trxreg = {transferRegs.rrw, transferRegs.rrh};
  if (backend) {
    const TransferStatus status = backend->transferStatus();
    out.transferState = status.state;
    out.transferPixels = status.pixels;
  } else {
    out.transferState = 3;
    out.transferPixels = 0;
  }
}

void GsFrontEnd::pushDrawRecord(const GsDrawRecord& record) {
  if (historyIsFrozen) return;
  const std::uint64_t frame = vblankCount();
  if (historyLastFrame == ~std::uint64_t{0}) {
    historyLastFrame = frame;
  } else if (frame != historyLastFrame) {
    // Counts changes noticed between records, not elapsed vblanks: if the counter moves from 10 to
    // 15 between two pushes, this rises by one.
    ++historyFrameChanges;
    historyLastFrame = frame;
  }
  GsDrawRecord& slot = history[historyHead];
  slot = record;
  // Numbering continues when the ring wraps, so a first copied record with a sequence above 1
  // shows that older ones were overwritten.
  slot.sequence = historyNextSequence++;
  slot.frame = frame;
  slot.frameChanges = historyFrameChanges;
  historyHead = (historyHead + 1) % kHistorySize;
  historyCount = std::min<std::uint64_t>(historyCount + 1, kHistorySize);
}

void GsFrontEnd::copyDrawHistory(std::vector<GsDrawRecord>& out) {
  std::lock_guard<std::recursive_mutex> lock(gifMutex);
  out.clear();
  out.reserve(historyCount);
  // Copies from oldest to newest. Adding kHistorySize keeps the index from going below zero: with
  // head 2 and count 2 the first index is 0, and in a full ring it is the head itself, the next
  // slot to be overwritten.
  for (std::uint64_t i = 0; i < historyCount; ++i)
    out.push_back(history[(historyHead + kHistorySize + i - historyCount) % kHistorySize]);
}

// Leaves the old records in the array, where a count of zero makes them unreachable. Sequence
// numbers start again at 1, so they cannot be compared across a clear.
void GsFrontEnd::clearDrawHistory() {
  std::lock_guard<std::recursive_mutex> lock(gifMutex);
  historyHead = historyCount = 0;
  historyNextSequence = 1;
  historyFrameChanges = 0;
  historyLastFrame = ~std::uint64_t{0};
}

bool GsFrontEnd::historyFrozen() {
  std::lock_guard<std::recursive_mutex> lock(gifMutex);
  return historyIsFrozen != 0;
}

// processGifPacket holds gifMutex for a whole packet, so a change made from another thread takes
// effect between packets and never halfway through one.
void GsFrontEnd::setHistoryFrozen(bool frozen) {
  std::lock_guard<std::recursive_mutex> lock(gifMutex);
  historyIsFrozen = frozen ? 1 : 0;
}

// Holding gifMutex throughout means that no packet can change the registers halfway through the
// copy.
void GsFrontEnd::debugSnapshot(GsDebugSnapshot& out) {
  std::lock_guard<std::recursive_mutex> lock(gifMutex);
  out = GsDebugSnapshot{};
  out.contexts[0] = contexts[0];
  out.contexts[1] = contexts[1];
  out.activePrim = activePrim;
  out.texa = texa;
  out.texclut = texclut;
  out.scanmsk = scanmsk;
  out.dimx = dimx;
  out.dthe = dthe;
  out.colclamp = colclamp;
  GsDrawRecord transfer;
  // Used only to pack the transfer registers into their record form; nothing is pushed, so taking
  // a snapshot does not disturb the history.
  captureDrawRecord(transfer, GsDrawRecord::Xfer);
  out.bitbltbuf = transfer.bitbltbuf;
  out.trxpos = transfer.trxpos;
  out.trxreg = transfer.trxreg;
  // Without a backend these fields keep the defaults of a fresh GsDebugSnapshot.
  if (backend) {
    const TransferStatus status = backend->transferStatus();
    out.transferState = status.state;
    out.destX = status.destX;
    out.destY = status.destY;
    out.transferPixels = status.pixels;
    out.transferDone = status.done;
    out.bytesLeftToRead = status.bytesLeftToRead;
  }
  out.feedbackBlend = feedbackBlend;
  std::lock_guard<std::mutex> picture(pictureMutex);
  out.pictureWidth = lastPicture.width;
  out.pictureHeight = lastPicture.height;
  out.pictureDisplayBase = lastPicture.displayBase;
  out.pictureShownBase = lastPicture.shownBase;
  out.pictureFromFeedback = lastPicture.fromFeedback ? 1 : 0;
  out.pictureValid = lastPicture.valid;
}
