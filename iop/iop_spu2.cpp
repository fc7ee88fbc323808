/*
 * Emulates the two-core SPU2 sound chip one output frame at a time: mixFrame runs core 0, then
 * feeds its result to core 1, whose output is the frame. Register writes keep the raw value and
 * also update the decoded state in cores_, which the mixer then advances. Within a core the order
 * is voices, auto-DMA input, reverb, master volume. Voices, transfers and reverb share one sound
 * memory; voice decoding and transfers report the addresses they touch to checkIrq, which may
 * interrupt the host. Envelope rates are cached, so code that changes a voice's phase or ADSR
 * fields directly must derive them again.
 */
#include "iop/iop_spu2.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include "platform/bytes.h"

namespace zant::iop::detail {

namespace {
// Wraps a word address with a single AND, which works only while kSoundWords is a power of two.
constexpr uint32_t kAddressMask = IopSpu2::kSoundWords - 1;
constexpr uint32_t kCoreRegistersEnd = 0x760;
// Each core has 0x28 bytes of global registers: core 0 from 0x760 to 0x787, core 1 from 0x788 to
// 0x7AF. Both are decoded with offsets from their own first register.
constexpr uint32_t kCore1Globals = 0x788;
constexpr uint32_t kGlobalsEnd = 0x7B0;
// Each voice takes 12 bytes here: three address pairs (start, loop, next), each with its high half
// first.
constexpr uint32_t kVoiceAddressBase = 0x1C0;
constexpr uint32_t kVoiceAddressEnd = kVoiceAddressBase + 12 * Spu2Core::kVoices;
constexpr uint32_t kReverbAddressBase = 0x2E4;
constexpr uint32_t kReverbAddressEnd = kReverbAddressBase + 4 * Spu2Core::kReverbAddresses;
constexpr uint32_t kAutoDmaBlockBytes = 1024;
constexpr uint16_t kAttributeIrqEnable = 0x40;
constexpr uint16_t kAttributeReverb = 0x80;

// Core global registers (offsets from the core's first global register).
constexpr uint32_t kMasterLeft = 0;
constexpr uint32_t kMasterRight = 2;
// These two read as the current level, which a sweep moves, and not as the value last written to
// the volume register.
constexpr uint32_t kCurrentMasterLeft = 16;
constexpr uint32_t kCurrentMasterRight = 18;
constexpr uint32_t kCoefficientsFirst = 0x14;
constexpr uint32_t kCoefficientsLast = 0x26;

// Raw volume registers the mixer reads, by core.
constexpr uint32_t kEffectReturnLeft[2] = {0x764, 0x78C};
constexpr uint32_t kEffectReturnRight[2] = {0x766, 0x78E};
constexpr uint32_t kAutoDmaVolumeLeft[2] = {0x76C, 0x794};
constexpr uint32_t kAutoDmaVolumeRight[2] = {0x76E, 0x796};
// Core 1 alone has an external input: mixFrame passes it core 0's output, while core 0 gets zeros.
constexpr uint32_t kExternalVolumeLeft = 0x790;
constexpr uint32_t kExternalVolumeRight = 0x792;

// Prediction filter coefficients by filter number; 5 to 15 predict nothing.
constexpr int32_t kFilter[16][2] = {{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}};

// The bytes of a voice's block history and decoded samples, one run of 32
// samples: the history after n samples of the block is samples n to n + 3.
inline const uint8_t* blockWindow(const Spu2Voice& v) {
  // Reading on from blockHistory into decoded relies on the two arrays being adjacent, and
  // offsetof needs the standard layout. The asserts stop the build if a change to the structure
  // separates them.
  static_assert(std::is_standard_layout_v<Spu2Voice>);
  static_assert(offsetof(Spu2Voice, decoded) == offsetof(Spu2Voice, blockHistory) + sizeof(Spu2Voice::blockHistory));
  return reinterpret_cast<const uint8_t*>(&v) + offsetof(Spu2Voice, blockHistory);
}

// An envelope rate's step (increasing and decreasing) and period in frames.
struct EnvelopeRates {
  int32_t increase[128];
  int32_t decrease[128];
  int32_t period[128];
};
// Low rates take big steps every frame, high rates small steps at long intervals. Rate 0 rises by
// 7 << 11 = 14336 each frame, rate 44 by 7 each frame, rate 48 by 7 every 2 frames, and rate 127
// by 4 every 1 << 20 frames.
constexpr EnvelopeRates envelopeRates() {
  EnvelopeRates t{};
  for (int32_t d = 0; d < 128; ++d) {
    const int32_t shift = d < 44 ? 11 - d / 4 : 0;
    t.increase[d] = (7 - (d & 3)) << shift;
    // Shifted as unsigned and cast back, which keeps the two's complement value: rate 0 gives -8
    // << 11 = -16384.
    t.decrease[d] = static_cast<int32_t>(static_cast<uint32_t>(-8 + (d & 3)) << shift);
    t.period[d] = 1 << (d < 48 ? 0 : d / 4 - 11);
  }
  return t;
}
constexpr EnvelopeRates kEnvelopeRates = envelopeRates();
constexpr const int32_t* kEnvelopeIncrease = kEnvelopeRates.increase;
constexpr const int32_t* kEnvelopeDecrease = kEnvelopeRates.decrease;
constexpr const int32_t* kEnvelopePeriod = kEnvelopeRates.period;


// Catmull-Rom between h1 and h2 at t, clamped; for one value or a vector of lanes.
// The products stay within 32 bits for t < 0x1000.
template <typename T>
inline T catmullRom(T h0, T h1, T h2, T h3, T t) {
  // The cubic in nested form, with t a 12-bit fraction; the last shift is 13 because the whole
  // polynomial is halved. At t = 0 the result is h1. With h2 = 1000, the others 0 and t = 0x800,
  // the three steps give -1500, 1250 and 562.
  T r = ((h1 - h2) * 3 - h0 + h3) * t >> 12;
  r = (r + ((h0 + 2 * h2) * 2 - 5 * h1 - h3)) * t >> 12;
  r = (r + (h2 - h0)) * t >> 13;
  T s = h1 + r;
  // Adding to T{} spreads the constant over all lanes when T is a vector and leaves it a plain
  // number when T is an int, so one body serves both.
  s = s > 32767 ? T{} + 32767 : s;
  return s < -32768 ? T{} - 32768 : s;
}

// 32-bit lanes as wide as the build's vector registers (the compiler picks
// the instructions): eight with AVX2, else four.
#if defined(__AVX2__)
constexpr int kLaneCount = 8;
#define ZANT_SPU2_EVEN_LANES {0, 2, 4, 6, 8, 10, 12, 14}
#else
constexpr int kLaneCount = 4;
#define ZANT_SPU2_EVEN_LANES {0, 2, 4, 6}
#endif
using Lanes = int32_t __attribute__((vector_size(kLaneCount * 4)));
// The mixer's second pass steps by kLaneCount and loads whole vectors, with no loop for a
// remainder; an uneven voice count would read past the arrays.
static_assert(Spu2Core::kVoices % kLaneCount == 0);
// The copy makes no demand on the alignment of p and avoids reading the array through another
// type.
inline Lanes loadLanes(const void* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
// The four 16-bit entries of the 64-bit histories of a vector of lanes, each
// sign-extended to a lane of its own (the words little-endian: entry 0 is the
// low half of a word's first 32 bits).
static_assert(std::endian::native == std::endian::little);
inline void historyLanes(const uint64_t* history, Lanes& h0, Lanes& h1, Lanes& h2, Lanes& h3) {
  constexpr Lanes kEven = ZANT_SPU2_EVEN_LANES;
  const Lanes first = loadLanes(history);
  const Lanes second = loadLanes(history + kLaneCount / 2);
  // The histories span two vectors of 32-bit words. The even words hold entries 0 and 1, the odd
  // words entries 2 and 3; shifting left and then right by 16 sign-extends the low half.
  const Lanes low = __builtin_shuffle(first, second, kEven);
  const Lanes high = __builtin_shuffle(first, second, kEven + 1);
  h0 = low << 16 >> 16;
  h1 = low >> 16;
  h2 = high << 16 >> 16;
  h3 = high >> 16;
}
#undef ZANT_SPU2_EVEN_LANES

// Voice i's record as a plain pointer: every field is then addressed from
// it, where the compiler would otherwise work some addresses out from the
// index again in the mixer's loops.
inline Spu2Voice& voiceRecord(Spu2Core& k, int i) {
  Spu2Voice* v = &k.voices[i];
  // The empty asm emits no instruction. Naming v as both read and written makes the compiler
  // forget how the pointer was computed.
  asm("" : "+r"(v));
  return *v;
}

inline int32_t clamp16(int32_t v) { return std::clamp(v, -32768, 32767); }
// Range of envelope levels and of a sweep's magnitude; a sweep applies its sign afterwards.
inline int32_t clampLevel(int32_t v) { return std::clamp(v, 0, 0x7FFF); }

// A 20-bit address register pair: the high register holds bits 16-19.
inline void setAddressHalf(uint32_t& address, bool high, uint16_t value) {
  // The other half stays as it was, and bits above the low four of a high write are dropped:
  // writing 0xFFF3 to the high half of 0x12345 gives 0x32345.
  address = high ? (address & 0xFFFF) | (static_cast<uint32_t>(value & 0xF) << 16)
                 : (address & 0xF0000) | value;
}
inline uint16_t addressHalf(uint32_t address, bool high) {
  return static_cast<uint16_t>(high ? (address >> 16) & 0xF : address & 0xFFFF);
}
// A 24-bit voice mask pair: the high register holds bits 16-23.
inline void setMaskHalf(uint32_t& mask, bool high, uint16_t value) {
  mask = high ? (mask & 0xFFFF) | (static_cast<uint32_t>(value & 0xFF) << 16) : (mask & 0xFF0000) | value;
}
// Unlike setMaskHalf this leaves the other half zero, so a key-on or key-off write affects just
// the voices of the register written.
inline uint32_t voiceMask(bool high, uint16_t value) {
  return high ? static_cast<uint32_t>(value & 0xFF) << 16 : value;
}

// With bit 15 clear the value is a fixed volume, doubled to the 16-bit scale: 0x3FFF becomes
// 0x7FFE and 0x4000 becomes -0x8000. With bit 15 set it starts a sweep, which goes on from the
// present level and counter, so both are left alone.
void setVolume(Spu2VolumeSweep& sweep, uint16_t value) {
  sweep.control = value;
  if ((value & 0x8000) == 0) {
    sweep.level = static_cast<int16_t>(static_cast<uint16_t>(value * 2));
    sweep.counter = 0;
  }
}

// The environment is read once, on the first call, and the result is kept for the life of the
// process. Null means no trace, whether the variable is unset or empty or the file could not be
// opened. Line buffering passes each line on as it ends.
FILE* traceFile() {
  static FILE* const file = [] {
    const char* name = std::getenv("ZANT_SPU2_TRACE");
    if (name == nullptr || *name == '\0') return static_cast<FILE*>(nullptr);
    FILE* f = std::fopen(name, "w");
    if (f != nullptr) std::setvbuf(f, nullptr, _IOLBF, 0);
    return f;
  }();
  return file;
}
}  // namespace

IopSpu2::IopSpu2(IopSpu2Host& host) : host_(host), sound_(std::make_unique<uint16_t[]>(kSoundWords)) { reset(); }

// --- Registers ---

uint16_t IopSpu2::readRegister(uint32_t address) const {
  // Only bits 1 to 10 select a register, so odd and higher addresses fold onto the same 2 KiB of
  // registers. Bit 10 then picks the core.
  const uint32_t o = address & 0x7FE;
  if (o < kCoreRegistersEnd) return readCoreRegister(static_cast<int>((address >> 10) & 1), o & 0x3FF);
  if (o < kGlobalsEnd) {
    const int c = o >= kCore1Globals ? 1 : 0;
    const uint32_t r = o - (c ? kCore1Globals : kCoreRegistersEnd);
    if (r == kCurrentMasterLeft) return static_cast<uint16_t>(cores_[c].masterLeft.level);
    if (r == kCurrentMasterRight) return static_cast<uint16_t>(cores_[c].masterRight.level);
  }
  if (o == kInterruptFlagsRegister) return interruptFlags_;
  // A register with no live state of its own reads back as last written.
  return registers_[o >> 1];
}

// Returns live values for state that changes without a register write, such as envelope levels,
// sweeping volumes, the next address and the end flags. Each case that breaks falls through to the
// raw register at the end.
uint16_t IopSpu2::readCoreRegister(int core, uint32_t c) const {
  const Spu2Core& k = cores_[core];
  if (c < 16 * Spu2Core::kVoices) {
    const Spu2Voice& v = k.voices[c >> 4];
    switch (c & 15) {
      case 10: return static_cast<uint16_t>(v.envelopeLevel);
      case 12: return static_cast<uint16_t>(v.left.level);
      case 14: return static_cast<uint16_t>(v.right.level);
      default: break;
    }
  } else if (c >= kVoiceAddressBase && c < kVoiceAddressEnd) {
    const uint32_t slot = (c - kVoiceAddressBase) % 12;
    if (slot >= 8) return addressHalf(k.voices[(c - kVoiceAddressBase) / 12].nextAddress, slot == 8);
  } else {
    switch (c) {
      case 0x1B0: return k.autoDmaControl;
      case 0x19A: return k.attribute;
      case 0x1A8: return addressHalf(k.transferAddress, true);
      case 0x1AA: return addressHalf(k.transferAddress, false);
      case 0x340: return static_cast<uint16_t>(k.endFlags);
      case 0x342: return static_cast<uint16_t>(k.endFlags >> 16);
      case 0x344: return k.status;
      default: break;
    }
  }
  return registers_[((static_cast<uint32_t>(core) << 10) | c) >> 1];
}

// The raw value is stored for each address, decoded or not, since reads fall back on it and the
// mixer takes some volumes straight from the raw registers. The decoded copy is then updated for
// the registers that have one.
void IopSpu2::writeRegister(uint32_t address, uint16_t value) {
  const uint32_t o = address & 0x7FE;
  trace("write", o, value);
  registers_[o >> 1] = value;
  if (o < kCoreRegistersEnd) {
    writeCoreRegister(static_cast<int>((address >> 10) & 1), o & 0x3FF, value);
  } else if (o < kGlobalsEnd) {
    const int c = o >= kCore1Globals ? 1 : 0;
    writeGlobalRegister(c, o - (c ? kCore1Globals : kCoreRegistersEnd), value);
  }
}

void IopSpu2::writeGlobalRegister(int core, uint32_t r, uint16_t value) {
  Spu2Core& k = cores_[core];
  if (r == kMasterLeft) {
    setVolume(k.masterLeft, value);
  } else if (r == kMasterRight) {
    setVolume(k.masterRight, value);
  } else if (r >= kCoefficientsFirst && r <= kCoefficientsLast) {
    k.reverbCoefficients[(r - kCoefficientsFirst) >> 1] = static_cast<int16_t>(value);
  }
}

void IopSpu2::writeCoreRegister(int core, uint32_t c, uint16_t value) {
  Spu2Core& k = cores_[core];
  if (c < 16 * Spu2Core::kVoices) {
    Spu2Voice& v = k.voices[c >> 4];
    switch (c & 15) {
      case 0: setVolume(v.left, value); break;
      case 2: setVolume(v.right, value); break;
      case 4: v.pitch = value; break;
      case 6:
        v.adsr1 = value;
        deriveEnvelopeRate(v);
        break;
      case 8:
        v.adsr2 = value;
        deriveEnvelopeRate(v);
        break;
      default: break;
    }
    const uint32_t bit = 1u << (c >> 4);
    // The voice's bit is set while either side's volume is in sweep mode. mixCore visits these
    // voices even when they are off, so a sweep keeps moving during silence.
    k.sweepMask = ((v.left.control | v.right.control) & 0x8000) != 0 ? k.sweepMask | bit : k.sweepMask & ~bit;
    return;
  }
  if (c >= kVoiceAddressBase && c < kVoiceAddressEnd) {
    Spu2Voice& v = k.voices[(c - kVoiceAddressBase) / 12];
    const uint32_t slot = (c - kVoiceAddressBase) % 12;
    // Slots 0, 4 and 8 are high halves, slots 2, 6 and 10 low ones.
    const bool high = (slot & 2) == 0;
    if (slot < 4) {
      setAddressHalf(v.startAddress, high, value);
    } else if (slot < 8) {
      setAddressHalf(v.loopAddress, high, value);
      // From here on a loop-start flag in a sample block no longer moves the loop address; the
      // next key-on gives control back to the blocks.
      v.loopSetByRegister = true;
    } else {
      setAddressHalf(v.nextAddress, high, value);
    }
    return;
  }
  if (c >= kReverbAddressBase && c < kReverbAddressEnd) {
    const uint32_t n = (c - kReverbAddressBase) >> 2;
    setAddressHalf(k.reverbAddresses[n], (c & 2) == 0, value);
    return;
  }
  switch (c) {
    // Mask pairs have the low half first and the high half at +2, the reverse of the address
    // pairs, which is why the address cases compare with the first register instead.
    case 0x180: case 0x182: setMaskHalf(k.pitchModulationMask, c & 2, value); break;
    case 0x184: case 0x186: setMaskHalf(k.noiseMask, c & 2, value); break;
    case 0x188: case 0x18A: setMaskHalf(k.dryLeftMask, c & 2, value); break;
    case 0x18C: case 0x18E: setMaskHalf(k.effectLeftMask, c & 2, value); break;
    case 0x190: case 0x192: setMaskHalf(k.dryRightMask, c & 2, value); break;
    case 0x194: case 0x196: setMaskHalf(k.effectRightMask, c & 2, value); break;
    case 0x198: k.mixControl = value; break;
    case 0x19A:
      // Turning the enable bit off acknowledges the core's interrupt: bit 2 for core 0, bit 3 for
      // core 1. While the flag is set checkIrq raises nothing more for that core.
      if ((k.attribute & kAttributeIrqEnable) != 0 && (value & kAttributeIrqEnable) == 0) {
        interruptFlags_ &= static_cast<uint16_t>(~(4u << core));
      }
      k.attribute = value;
      // The transfer functions set this status bit when they finish; it is dropped once both
      // attribute bits of 0x30 are clear.
      if ((value & 0x30) == 0) k.status &= static_cast<uint16_t>(~kStatusDmaBit);
      break;
    case 0x19C: case 0x19E: setAddressHalf(k.irqAddress, c == 0x19C, value); break;
    case 0x1A0: case 0x1A2: keyOn(core, voiceMask(c & 2, value)); break;
    case 0x1A4: case 0x1A6: keyOff(core, voiceMask(c & 2, value)); break;
    case 0x1A8: case 0x1AA: setAddressHalf(k.transferAddress, c == 0x1A8, value); break;
    // Writes one word to sound memory in the same steps as dmaWrite: check, store, advance with
    // wrap. The DMA status bit is not touched.
    case 0x1AC:
      checkIrq(k.transferAddress);
      sound_[k.transferAddress] = value;
      k.transferAddress = (k.transferAddress + 1) & kAddressMask;
      break;
    case 0x1B0:
      k.autoDmaControl = value;
      // With both low bits clear the input buffers count as stale, so switching auto-DMA on again
      // fills them from the start before playing.
      if ((value & 3) == 0) k.autoDmaPrimed = false;
      break;
    case 0x2E0: case 0x2E2:
      setAddressHalf(k.effectStart, c == 0x2E0, value);
      k.reverbPosition = 0;
      break;
    // Only the high bits of the end address can be set, and the low 16 are all ones: 0xE gives
    // 0xEFFFF, the last word of the area.
    case 0x33C: k.effectEnd = (static_cast<uint32_t>(value & 0xF) << 16) | 0xFFFF; break;
    default: break;
  }
}

// Starts the voices in mask from their start addresses, including any already playing, and clears
// their end flags. The mixer skips a voice whose activeMask bit is clear, unless it sweeps, so
// setting the phase alone would not make it sound.
void IopSpu2::keyOn(int core, uint32_t mask) {
  Spu2Core& k = cores_[core & 1];
  k.endFlags &= ~mask;
  k.activeMask |= mask & 0xFFFFFF;
  for (int i = 0; i < Spu2Core::kVoices; ++i) {
    if (((mask >> i) & 1) == 0) continue;
    Spu2Voice& v = k.voices[i];
    v.nextAddress = v.startAddress;
    v.loopSetByRegister = false;
    v.pitchCounter = 0;
    // 28 means the block is used up. It sends the next advance to advanceAcrossBlocks, which
    // decodes the first block once the counter reaches 0x1000. Any smaller value would let the
    // fast path play samples left from the voice's previous sound.
    v.decodePosition = 28;
    v.history1 = v.history2 = 0;
    std::fill(std::begin(v.interpolation), std::end(v.interpolation), int16_t{0});
    v.envelopeLevel = 0;
    v.envelopeCounter = 0;
    enterPhase(v, Spu2Voice::kPhaseAttack);
  }
}

void IopSpu2::keyOff(int core, uint32_t mask) {
  Spu2Core& k = cores_[core & 1];
  for (int i = 0; i < Spu2Core::kVoices; ++i) {
    Spu2Voice& v = k.voices[i];
    // A voice that is off stays off; moving it to release would bring it back into a running
    // phase.
    if (((mask >> i) & 1) == 0 || v.phase == Spu2Voice::kPhaseOff) continue;
    enterPhase(v, Spu2Voice::kPhaseRelease);
    v.envelopeCounter = 0;
  }
}

bool IopSpu2::irqEnabled() const {
  return ((cores_[0].attribute | cores_[1].attribute) & kAttributeIrqEnable) != 0;
}

// Compares an accessed address with the interrupt address of both cores, whichever core made the
// access. A core whose flag is still set is skipped, so repeated hits give one interrupt until it
// is acknowledged.
void IopSpu2::checkIrq(uint32_t a) {
  if (!irqEnabled()) return;
  for (int c = 0; c < 2; ++c) {
    const Spu2Core& k = cores_[c];
    const uint16_t flag = static_cast<uint16_t>(4u << c);
    if ((k.attribute & kAttributeIrqEnable) == 0 || (a & kAddressMask) != k.irqAddress ||
        (interruptFlags_ & flag) != 0) {
      continue;
    }
    trace(c ? "interrupt, core 1 at" : "interrupt, core 0 at", a, k.attribute);
    // The flag is set before the host is told, so a handler that reads the flags at once sees
    // which core caused the interrupt.
    interruptFlags_ |= flag;
    host_.raiseSpu2Interrupt();
  }
}

// --- Transfers ---

void IopSpu2::dmaWrite(int core, const uint16_t* words, uint32_t count) {
  Spu2Core& k = cores_[core & 1];
  trace(core ? "dma writes, core 1: words, at" : "dma writes, core 0: words, at", count, k.transferAddress);
  // The list stops growing at kRecordLimit until reset clears it; the transfer itself goes ahead
  // regardless.
  if (transfers_.size() < kRecordLimit) transfers_.push_back({core & 1, true, k.transferAddress, count});
  for (uint32_t i = 0; i < count; ++i) {
    // Checked for each word, so a transfer that merely passes over an interrupt address raises it.
    // The address wraps at the end of sound memory.
    checkIrq(k.transferAddress);
    sound_[k.transferAddress] = words[i];
    k.transferAddress = (k.transferAddress + 1) & kAddressMask;
  }
  k.status |= kStatusDmaBit;
}

void IopSpu2::dmaRead(int core, uint16_t* words, uint32_t count) {
  Spu2Core& k = cores_[core & 1];
  trace(core ? "dma reads, core 1: words, at" : "dma reads, core 0: words, at", count, k.transferAddress);
  if (transfers_.size() < kRecordLimit) transfers_.push_back({core & 1, false, k.transferAddress, count});
  for (uint32_t i = 0; i < count; ++i) {
    checkIrq(k.transferAddress);
    words[i] = sound_[k.transferAddress];
    k.transferAddress = (k.transferAddress + 1) & kAddressMask;
  }
  k.status |= kStatusDmaBit;
}

// Core 0 is enabled by bit 0 of its own control register, core 1 by bit 1 of its own.
bool IopSpu2::autoDmaBit(int core) const { return (cores_[core & 1].autoDmaControl >> (core & 1)) & 1; }

void IopSpu2::setDmaStatus(int core, bool set) {
  Spu2Core& k = cores_[core & 1];
  k.status = static_cast<uint16_t>(set ? (k.status | kStatusDmaBit) : (k.status & ~kStatusDmaBit));
}

void IopSpu2::stepAutoDmaInput(int core) {
  Spu2Core& k = cores_[core];
  // Core 0's buffers start at word 0x2000, core 1's at 0x2400. Each has 0x200 left samples
  // followed by 0x200 right samples, refilled in halves of 0x100.
  const uint32_t base = static_cast<uint32_t>(core + 8) * 0x400;
  // Done before the enable test, so an interrupt address inside the buffers can fire with auto-DMA
  // off, though the position then stands still.
  checkIrq(base + k.autoDmaPosition);
  checkIrq(base + 0x200 + k.autoDmaPosition);
  if (!autoDmaBit(core)) {
    k.autoDmaLeft = k.autoDmaRight = 0;
    return;
  }
  uint8_t block[kAutoDmaBlockBytes];
  // A block's 256 left samples go to offset of the left buffer, its 256 right
  // samples to the same offset of the right one.
  const auto store = [&](uint32_t offset) {
    for (uint32_t i = 0; i < 256; ++i) {
      sound_[base + offset + i] = bytes::load16(block + i * 2);
      sound_[base + 0x200 + offset + i] = bytes::load16(block + 512 + i * 2);
    }
  };
  // Start-up tries to fill both halves, but one block is enough to begin. With none the input is
  // silent and the next frame tries again.
  if (!k.autoDmaPrimed) {
    for (uint32_t i = 0; i < 2; ++i) {
      if (!host_.fetchAutoDmaBlock(core, block)) break;
      store(i * 0x100);
      k.autoDmaPrimed = true;
    }
    if (!k.autoDmaPrimed) {
      k.autoDmaLeft = k.autoDmaRight = 0;
      return;
    }
    k.autoDmaPosition = 0;
  }
  k.autoDmaLeft = static_cast<int16_t>(sound_[base + k.autoDmaPosition]);
  k.autoDmaRight = static_cast<int16_t>(sound_[base + 0x200 + k.autoDmaPosition]);
  k.autoDmaPosition = (k.autoDmaPosition + 1) & 0x1FF;
  // The half just played is refilled while the other plays: at position 0x100 the block goes to
  // offset 0, at position 0 to offset 0x100. If the host has no block, the half keeps its old
  // samples.
  if ((k.autoDmaPosition & 0xFF) == 0 && host_.fetchAutoDmaBlock(core, block)) {
    trace(core ? "autodma block, core 1: first left, first right" : "autodma block, core 0: first left, first right",
          bytes::load16(block), bytes::load16(block + 512));
    store(k.autoDmaPosition == 0 ? 0x100 : 0);
  }
}

// --- Voices ---

void IopSpu2::decodeBlockAt(const uint16_t* sound, Spu2Voice& voice) {
  // A block is 8 words, one header and seven of samples, and starts on a multiple of 8. The mask
  // also keeps b + 7 inside sound memory.
  const uint32_t b = voice.nextAddress & 0xFFFF8;
  const uint16_t header = sound[b];
  // Bit 0 of these flags marks the last block, bit 1 tells whether to go on at the loop address;
  // both are used when the block's last sample is taken.
  voice.blockFlags = static_cast<uint8_t>(header >> 8);
  if ((header & 0x400) != 0 && !voice.loopSetByRegister) voice.loopAddress = b;
  int shift = header & 0xF;
  // Shifts 13 to 15 are handled as 9.
  if (shift > 12) shift = 9;
  const int32_t f0 = kFilter[(header >> 4) & 0xF][0];
  const int32_t f1 = kFilter[(header >> 4) & 0xF][1];
  int32_t h1 = voice.history1;
  int32_t h2 = voice.history2;
  // Seven words of four samples each, low nibble first.
  for (int w = 0; w < 7; ++w) {
    const uint32_t word = sound[b + 1 + w];
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      const uint32_t nibble = (word >> (j * 4)) & 0xF;
      // The nibble becomes the top four bits of a signed 16-bit value before the shift: 0xF gives
      // -4096 at shift 0 and -1 at shift 12. The prediction is rounded in 1/64 units: with filter
      // 1 and h1 = 1000 it is (60000 + 32) >> 6 = 938.
      int32_t s = (static_cast<int16_t>(static_cast<uint16_t>(nibble << 12)) >> shift) + ((h1 * f0 + h2 * f1 + 32) >> 6);
      // The clamped value is what goes into the history, so the filter's feedback stays within 16
      // bits.
      if (static_cast<int16_t>(s) != s) [[unlikely]] s = clamp16(s);
      h2 = h1;
      h1 = s;
      voice.decoded[w * 4 + j] = static_cast<int16_t>(s);
    }
  }
  // The filter's history carries over into the next block, also across a loop; keyOn clears it.
  voice.history1 = h1;
  voice.history2 = h2;
}

void IopSpu2::decodeBlock(int core, int voice) {
  Spu2Voice& v = cores_[core].voices[voice];
  const uint32_t b = v.nextAddress & 0xFFFF8;
  if (irqEnabled()) {
    // All eight words are checked at the moment of decoding, before the block's first sample is
    // played. Without an enabled interrupt the loop is skipped.
    for (uint32_t i = 0; i < 8; ++i) checkIrq(b + i);
  }
  decodeBlockAt(sound_.get(), v);
}

inline int32_t IopSpu2::interpolate(int32_t h0, int32_t h1, int32_t h2, int32_t h3, int32_t t) {
  return catmullRom(h0, h1, h2, h3, t);
}

inline void IopSpu2::advanceSample(Spu2Core& k, Spu2Voice& v, int core, int voice, bool modulation) {
  int32_t step = v.pitch;
  if (modulation && voice > 0 && ((k.pitchModulationMask >> voice) & 1) != 0) {
    // The product needs more than 32 bits for pitches above 0x8000.
    const int64_t modulated = (static_cast<int64_t>(k.voices[voice - 1].lastOutput) + 0x8000) * v.pitch >> 15;
    step = static_cast<int32_t>(std::clamp<int64_t>(modulated, 0, 0x3FFF));
  }
  step = std::min(step, 0x3FFF);
  const int32_t counter = v.pitchCounter + step;
  // The counter has 12 fraction bits, so pitch 0x1000 takes one new sample per frame and 0x800 one
  // every second frame.
  const uint32_t taken = static_cast<uint32_t>(counter) >> 12;
  const uint32_t position = v.decodePosition;
  // Taking the block's last sample needs its end and loop flags handled, so that case goes the
  // slow way, one sample at a time.
  if (taken >= 4 || position + taken >= 28) [[unlikely]] {
    advanceAcrossBlocks(core, voice, counter);
    return;
  }
  // Inside the block: the newest `taken` decoded samples enter the history
  // at once, the four entries read as one word from the block's window.
  const uint32_t next = position + taken;
  // The window starts with the four history entries, so entry n + 4 is decoded[n]. From position 5
  // with 2 taken, next is 7 and the copy gives decoded[3] to decoded[6].
  std::memcpy(v.interpolation, blockWindow(v) + next * 2, sizeof v.interpolation);
  v.decodePosition = static_cast<uint8_t>(next);
  v.pitchCounter = counter - static_cast<int32_t>(taken << 12);
}

void IopSpu2::advanceAcrossBlocks(int core, int voice, int32_t counter) {
  Spu2Core& k = cores_[core];
  Spu2Voice& v = k.voices[voice];
  v.pitchCounter = counter;
  while (v.pitchCounter >= 0x1000) {
    v.pitchCounter -= 0x1000;
    // The next block is decoded only when its first sample is needed, so a next address written
    // before then still takes effect.
    if (v.decodePosition > 27) {
      // Keeps the last four samples in front of the new block, for the fast path to read while its
      // window still reaches back before the block.
      std::copy(std::begin(v.interpolation), std::end(v.interpolation), v.blockHistory);
      decodeBlock(core, voice);
      v.decodePosition = 0;
    }
    v.interpolation[0] = v.interpolation[1];
    v.interpolation[1] = v.interpolation[2];
    v.interpolation[2] = v.interpolation[3];
    v.interpolation[3] = v.decoded[v.decodePosition++];
    if (v.decodePosition == 28) {
      // At the last block the voice always moves to the loop address and sets its end flag, which
      // stays until key-on. Without the repeat flag it is also switched off at level 0; mixCore
      // then removes it from activeMask.
      if ((v.blockFlags & 1) != 0) {
        k.endFlags |= 1u << voice;
        v.nextAddress = v.loopAddress;
        if ((v.blockFlags & 2) == 0) {
          enterPhase(v, Spu2Voice::kPhaseOff);
          v.envelopeLevel = 0;
        }
      } else {
        v.nextAddress = (v.nextAddress + 8) & kAddressMask;
      }
    }
  }
}

// Works out in advance what envelopeStep needs for the current phase: step, period and the
// thresholds that end the phase. It must run after any change to phase, adsr1 or adsr2.
void IopSpu2::deriveEnvelopeRate(Spu2Voice& v) {
  Spu2EnvelopeRate& e = v.envelopeRate;
  int32_t d = 0;
  bool exponential = false;
  bool decreasing = false;
  constexpr int32_t kNever = std::numeric_limits<int32_t>::min();
  // These defaults can never be met by a level from 0 to 0x7FFF, so a phase that sets no
  // threshold, such as sustain, lasts until something else changes it.
  e.above = std::numeric_limits<int32_t>::max();
  e.atOrBelow = kNever;
  e.next = v.phase;
  switch (v.phase) {
    case Spu2Voice::kPhaseAttack:
      d = (v.adsr1 >> 8) & 0x7F;
      exponential = (v.adsr1 & 0x8000) != 0;
      e.above = 32766;
      e.next = Spu2Voice::kPhaseDecay;
      break;
    case Spu2Voice::kPhaseDecay:
      d = ((v.adsr1 >> 4) & 0xF) * 4;
      exponential = decreasing = true;
      // The sustain level comes in steps of 2048: field 0 gives 2048, field 15 gives 32768, which
      // is above any level, so decay then ends at its first step.
      e.atOrBelow = ((v.adsr1 & 0xF) + 1) * 2048;
      e.next = Spu2Voice::kPhaseSustain;
      break;
    case Spu2Voice::kPhaseSustain:
      d = (v.adsr2 >> 6) & 0x7F;
      exponential = (v.adsr2 & 0x8000) != 0;
      decreasing = (v.adsr2 & 0x4000) != 0;
      break;
    case Spu2Voice::kPhaseRelease:
      d = (v.adsr2 & 0x1F) * 4;
      exponential = (v.adsr2 & 0x20) != 0;
      decreasing = true;
      e.atOrBelow = 0;  // the level is never below 0
      e.next = Spu2Voice::kPhaseOff;
      break;
    default: break;
  }
  e.step = (decreasing ? kEnvelopeDecrease : kEnvelopeIncrease)[d];
  // An exponential decrease steps by step x level >> 15, the others by step
  // (x 0x8000 >> 15, exactly); an exponential increase slows to a quarter
  // above 0x6000.
  e.levelScale = exponential && decreasing ? -1 : 0;
  // envelopeStep computes (level & levelScale) | fixedScale, which yields either the level or
  // 0x8000 without a branch. With step -16384 and level 0x4000, an exponential decrease moves by
  // -8192 and a linear one by -16384.
  e.fixedScale = exponential && decreasing ? 0 : 0x8000;
  e.period = kEnvelopePeriod[d];
  e.periodHigh = exponential && !decreasing ? e.period * 4 : e.period;
}

// Phase and rate change together here; setting the phase alone would leave the old phase's step
// and thresholds in force.
void IopSpu2::enterPhase(Spu2Voice& v, uint8_t phase) {
  v.phase = phase;
  deriveEnvelopeRate(v);
}

inline void IopSpu2::envelopeStep(Spu2Voice& v) {
  const uint8_t phase = v.phase;
  if (phase < Spu2Voice::kPhaseAttack || phase > Spu2Voice::kPhaseRelease) return;
  const Spu2EnvelopeRate& e = v.envelopeRate;
  int32_t level = v.envelopeLevel;
  const int32_t counter = v.envelopeCounter + 1;
  if (counter >= (level > 0x6000 ? e.periodHigh : e.period)) {
    level = clampLevel(level + (e.step * ((level & e.levelScale) | e.fixedScale) >> 15));
    v.envelopeLevel = level;
    v.envelopeCounter = 0;
  } else {
    v.envelopeCounter = counter;
  }
  // Tested every frame, not just when the level moves, so a released voice already at level 0 goes
  // off at once instead of waiting out its period.
  if (level > e.above || level <= e.atOrBelow) [[unlikely]] enterPhase(v, e.next);
}

// Gives the sample before the envelope is applied, and advances neither the envelope nor the last
// output that pitch modulation uses.
int32_t IopSpu2::nextVoiceSample(int core, int voice) {
  advanceSample(cores_[core], cores_[core].voices[voice], core, voice, true);
  const Spu2Voice& v = cores_[core].voices[voice];
  return interpolate(v.interpolation[0], v.interpolation[1], v.interpolation[2], v.interpolation[3], v.pitchCounter);
}

void IopSpu2::stepEnvelope(Spu2Voice& v) {
  deriveEnvelopeRate(v);  // the fields may have been set one by one
  envelopeStep(v);
}

void IopSpu2::stepVolumeSweep(Spu2VolumeSweep& s) {
  if ((s.control & 0x8000) == 0) return;
  const int32_t r = (s.control >> 2) & 0x1F;
  int32_t step = ((s.control & 0x2000) != 0 ? -8 + (s.control & 3) : 7 - (s.control & 3)) << (r < 11 ? 11 - r : 0);
  // The sweep works on the magnitude; bit 0x1000 of the control value decides the sign when the
  // level is stored.
  int32_t a = s.level < 0 ? -s.level : s.level;
  int32_t factor = 1;
  // In exponential mode a decrease shrinks with the level, while an increase above 0x6000 waits
  // four times as long between steps.
  if ((s.control & 0x4000) != 0) {
    if ((s.control & 0x2000) != 0) {
      step = step * a >> 15;
    } else if (a > 0x6000) {
      factor = 4;
    }
  }
  // Rates up to 11 step every frame and higher ones wait longer: rate 12 every 2 frames, rate 13
  // every 4.
  if (++s.counter >= (factor << (r > 11 ? r - 11 : 0))) {
    a = clampLevel(a + step);
    s.counter = 0;
    s.level = (s.control & 0x1000) != 0 ? -a : a;
  }
}

// --- Mixing ---

void IopSpu2::stepNoise(Spu2Core& k) {
  const int32_t clk = (k.attribute >> 8) & 0x3F;
  k.noiseCounter += ((clk & 3) + 4) << (15 - clk / 4);
  while (k.noiseCounter >= 0x20000) {
    k.noiseCounter -= 0x20000;
    const uint32_t s = static_cast<uint32_t>(k.noiseState);
    // The feedback is inverted, so the generator cannot get stuck at zero: state 0 shifts in a 1.
    const uint32_t bit = 1 ^ (((s >> 15) ^ (s >> 12) ^ (s >> 11) ^ (s >> 10)) & 1);
    k.noiseState = static_cast<int16_t>(static_cast<uint16_t>((s << 1) | bit));
  }
}

void IopSpu2::stepReverb(int core, int32_t inLeft, int32_t inRight, int32_t& outLeft, int32_t& outRight) {
  Spu2Core& k = cores_[core];
  // The reverb runs on every second call. The flag flips before the enable test, so that rhythm
  // goes on while the reverb is off.
  const bool due = k.reverbHalfRate;
  k.reverbHalfRate = !k.reverbHalfRate;
  if ((k.attribute & kAttributeReverb) == 0) {
    outLeft = outRight = 0;
    return;
  }
  // On the frames between, or when the area is empty, the last result is held.
  if (!due || k.effectStart >= k.effectEnd) {
    outLeft = k.reverbOutLeft;
    outRight = k.reverbOutRight;
    return;
  }
  const uint32_t n = k.effectEnd - k.effectStart + 1;
  const uint32_t start = k.effectStart;
  const uint32_t position = k.reverbPosition;
  const uint32_t* R = k.reverbAddresses;
  const int16_t* V = k.reverbCoefficients;
  uint16_t* sound = sound_.get();
  // (x + position) mod n, without a division for the offsets inside the area.
  const auto at = [&](uint32_t x) __attribute__((always_inline)) -> uint16_t& {
    uint32_t y = x + position;
    // Offsets below 2n - position need at most one subtraction; anything further takes the
    // division. With n = 0x1000, position 0x200 and offset 0xF00, the sum 0x1100 becomes 0x100.
    y = y < n ? y : y - n < n ? y - n : y % n;
    return sound[(y + start) & kAddressMask];
  };
  const auto word = [&](uint32_t x) __attribute__((always_inline)) { return static_cast<int32_t>(static_cast<int16_t>(at(x))); };

  const int32_t inL = V[Spu2Core::kInputLeft] * inLeft >> 15;
  const int32_t inR = V[Spu2Core::kInputRight] * inRight >> 15;
  const int32_t wall = V[Spu2Core::kWall];
  const int32_t iir = V[Spu2Core::kIir];
  const auto iirStep = [&](int dest, int src, int32_t input) __attribute__((always_inline)) {
    // The position moves by one word per run, so the word just before dest is the one this filter
    // wrote on its previous run.
    const int32_t prev = word(R[dest] - 1);
    const int32_t s = word(R[src]);
    // The sum reaches three full-scale samples: its product with the IIR
    // coefficient needs more than 32 bits.
    const int64_t filtered = static_cast<int64_t>((s * wall >> 15) - prev + input) * iir >> 15;
    at(R[dest]) = static_cast<uint16_t>(std::clamp<int64_t>(prev + filtered, -32768, 32767));
  };
  iirStep(2, 8, inL);
  iirStep(3, 9, inR);
  // This second pair takes its sources crosswise, 17 for 10 and 16 for 11, unlike the first pair.
  iirStep(10, 17, inL);
  iirStep(11, 16, inR);
  const auto comb = [&](int a, int b, int c, int d) __attribute__((always_inline)) {
    return (V[Spu2Core::kComb1] * word(R[a]) >> 15) + (V[Spu2Core::kComb2] * word(R[b]) >> 15) +
           (V[Spu2Core::kComb3] * word(R[c]) >> 15) + (V[Spu2Core::kComb4] * word(R[d]) >> 15);
  };
  // The combs run after the four filters have stored their results, since a comb address may fall
  // on a word just written.
  const int32_t accL = comb(4, 6, 12, 14);
  const int32_t accR = comb(5, 7, 13, 15);
  const auto allPass = [&](int32_t x, int dest, int fb, int32_t coefficient) __attribute__((always_inline)) {
    // R[0] and R[1] are distances back from dest, not positions in the area. The delayed word is
    // read before dest is written, because a distance of 0 makes them the same word.
    const int32_t y = word(R[dest] - R[fb]);
    const int32_t d = clamp16(x - (coefficient * y >> 15));
    at(R[dest]) = static_cast<uint16_t>(d);
    return clamp16(y + (coefficient * d >> 15));
  };
  const int32_t ap1 = V[Spu2Core::kAllPass1];
  const int32_t ap2 = V[Spu2Core::kAllPass2];
  k.reverbOutLeft = allPass(allPass(clamp16(accL), 18, 0, ap1), 20, 1, ap2);
  k.reverbOutRight = allPass(allPass(clamp16(accR), 19, 0, ap1), 21, 1, ap2);
  outLeft = k.reverbOutLeft;
  outRight = k.reverbOutRight;
  // Moving this one position shifts all the addresses together, which turns the area into a set of
  // delay lines.
  k.reverbPosition = (position + 1) % n;
}

void IopSpu2::mixCore(int c, int32_t extLeft, int32_t extRight, int32_t& outLeft, int32_t& outRight) {
  Spu2Core& k = cores_[c];
  stepNoise(k);
  int32_t dryL = 0, dryR = 0, effL = 0, effR = 0;
  // The masks in locals: the voice records' stores cannot change them.
  const uint32_t noiseMask = k.noiseMask;
  const int32_t noise = k.noiseState;
  const uint32_t dryLeftMask = k.dryLeftMask, dryRightMask = k.dryRightMask;
  const uint32_t effectLeftMask = k.effectLeftMask, effectRightMask = k.effectRightMask;
  // Two passes over the voices that play or sweep: each voice record
  // advances (volumes, sample position, envelope) and leaves what its sample
  // needs in the lanes; then every lane gives its sample, output and bus
  // shares. When a voice's pitch follows the output of the one before, the
  // first pass makes each output before the next voice advances.
  const uint32_t sweeping = k.sweepMask;
  const uint32_t voices = k.activeMask | sweeping;
  // Voice 0 has no voice before it, so its modulation bit is ignored. Voices that neither play nor
  // sweep do not force the slower path.
  const bool chained = (k.pitchModulationMask & voices & ~1u) != 0;
  uint32_t ended = 0;
  uint32_t playing = 0;
  // The first pass for one voice: its history (four 16-bit entries, oldest
  // first) and fraction for the interpolation; false for a voice that is off.
  const auto advance = [&](int i, Spu2Voice& v, bool modulation, uint64_t& history, int32_t& t)
      __attribute__((always_inline)) {
    if (((sweeping >> i) & 1) != 0) {
      if ((v.left.control & 0x8000) != 0) stepVolumeSweep(v.left);
      if ((v.right.control & 0x8000) != 0) stepVolumeSweep(v.right);
    }
    if (v.phase == Spu2Voice::kPhaseOff) {
      v.lastOutput = 0;
      return false;
    }
    if (((noiseMask >> i) & 1) == 0) {
      advanceSample(k, v, c, i, modulation);
      std::memcpy(&history, v.interpolation, sizeof history);
      t = v.pitchCounter;
    } else {
      // Noise: at t = 0 the interpolation gives the second entry.
      history = static_cast<uint64_t>(static_cast<uint16_t>(noise)) << 16;
      t = 0;
    }
    envelopeStep(v);  // nothing for a voice the sample just ended
    if (v.phase == Spu2Voice::kPhaseOff) ended |= 1u << i;
    return true;
  };
  Spu2VoiceLanes& lanes = lanes_;
  if (chained) {
    // Taking the lowest bit first visits voices in rising order, so the output a voice is
    // modulated by is already this frame's.
    for (uint32_t rest = voices; rest != 0; rest &= rest - 1) {
      const int i = __builtin_ctz(rest);
      Spu2Voice& v = voiceRecord(k, i);
      uint64_t history;
      int32_t t;
      if (!advance(i, v, true, history, t)) continue;
      const auto entry = [&](int n) { return static_cast<int32_t>(static_cast<int16_t>(history >> (16 * n))); };
      const int32_t out = interpolate(entry(0), entry(1), entry(2), entry(3), t) * v.envelopeLevel >> 15;
      v.lastOutput = out;
      lanes.output[i] = out;
      lanes.left[i] = v.left.level;
      lanes.right[i] = v.right.level;
      playing |= 1u << i;
    }
  } else {
    for (uint32_t rest = voices; rest != 0; rest &= rest - 1) {
      const int i = __builtin_ctz(rest);
      Spu2Voice& v = voiceRecord(k, i);
      if (!advance(i, v, false, lanes.history[i], lanes.t[i])) continue;
      lanes.envelope[i] = v.envelopeLevel;
      lanes.left[i] = v.left.level;
      lanes.right[i] = v.right.level;
      playing |= 1u << i;
    }
  }
  if (playing != 0) {
    // The second pass, a vector of lanes at a time: the outputs (already
    // made on the chained path), the bus shares and the sums. A lane no voice
    // filled this frame holds an earlier frame's values: the playing bits
    // mask it out of the buses, and its output is 0 (a voice that does not
    // play is off, or off and sweeping, and an off voice's last output is 0).
    Lanes lane{};
    for (int j = 0; j < kLaneCount; ++j) lane[j] = j;
    const auto bus = [&](uint32_t mask, const Lanes& at) {
      // Negating a 0 or 1 bit gives a lane of all zeros or all ones, ready to AND with a sample.
      return -(((Lanes{} + static_cast<int32_t>(mask & playing)) >> at) & 1);
    };
    Lanes sumDryL{}, sumDryR{}, sumEffL{}, sumEffR{};
    int32_t outputs[Spu2Core::kVoices];
    for (int g = 0; g < Spu2Core::kVoices; g += kLaneCount) {
      const Lanes at = lane + g;
      Lanes out;
      if (chained) {
        out = loadLanes(lanes.output + g);
      } else {
        Lanes h0, h1, h2, h3;
        historyLanes(lanes.history + g, h0, h1, h2, h3);
        out = catmullRom(h0, h1, h2, h3, loadLanes(lanes.t + g)) * loadLanes(lanes.envelope + g) >> 15;
      }
      out &= bus(0xFFFFFF, at);
      std::memcpy(outputs + g, &out, sizeof out);
      const Lanes l = out * loadLanes(lanes.left + g) >> 15;
      const Lanes r = out * loadLanes(lanes.right + g) >> 15;
      sumDryL += l & bus(dryLeftMask, at);
      sumDryR += r & bus(dryRightMask, at);
      sumEffL += l & bus(effectLeftMask, at);
      sumEffR += r & bus(effectRightMask, at);
    }
    for (int i = 0; i < kLaneCount; ++i) {
      dryL += sumDryL[i];
      dryR += sumDryR[i];
      effL += sumEffL[i];
      effR += sumEffR[i];
    }
    if (!chained) {
      // Kept for all voices even though this path does not read it, because modulation may be
      // switched on before the next frame.
      for (int i = 0; i < Spu2Core::kVoices; ++i) k.voices[i].lastOutput = outputs[i];
    }
  }
  // Voices that ended are dropped after both passes. They still counted as playing this frame, but
  // with an envelope of 0 they add nothing.
  k.activeMask &= ~ended;
  dryL = clamp16(dryL);
  dryR = clamp16(dryR);
  effL = clamp16(effL);
  effR = clamp16(effR);

  stepAutoDmaInput(c);
  const int32_t inL = rawSigned(kAutoDmaVolumeLeft[c]) * k.autoDmaLeft >> 15;
  const int32_t inR = rawSigned(kAutoDmaVolumeRight[c]) * k.autoDmaRight >> 15;
  int32_t extL = 0, extR = 0;
  // Core 0 loses the four lowest bits, which route the external input. In each pair of bits the
  // higher one is for the left side.
  uint32_t m = k.mixControl & 0xFF0u;
  if (c == 1) {
    extL = rawSigned(kExternalVolumeLeft) * extLeft >> 15;
    extR = rawSigned(kExternalVolumeRight) * extRight >> 15;
    m = k.mixControl;
  }
  const int32_t revInL = clamp16(((m & 0x2) ? extL : 0) + ((m & 0x20) ? inL : 0) + ((m & 0x200) ? effL : 0));
  const int32_t revInR = clamp16(((m & 0x1) ? extR : 0) + ((m & 0x10) ? inR : 0) + ((m & 0x100) ? effR : 0));
  int32_t revL = 0, revR = 0;
  stepReverb(c, revInL, revInR, revL, revR);
  const int32_t retL = rawSigned(kEffectReturnLeft[c]) * revL;
  const int32_t retR = rawSigned(kEffectReturnRight[c]) * revR;
  // The master sweeps advance once per frame, just before their levels are used; a fixed volume is
  // left unchanged.
  stepVolumeSweep(k.masterLeft);
  stepVolumeSweep(k.masterRight);
  int32_t l = clamp16(((m & 0x8) ? extL : 0) + ((m & 0x80) ? inL : 0) + (retL >> 15) + ((m & 0x800) ? dryL : 0));
  int32_t r = clamp16(((m & 0x4) ? extR : 0) + ((m & 0x40) ? inR : 0) + (retR >> 15) + ((m & 0x400) ? dryR : 0));
  // The clamp is needed even after scaling: -32768 at level -32768 gives 32768, one too many for
  // 16 bits.
  outLeft = clamp16(l * k.masterLeft.level >> 15);
  outRight = clamp16(r * k.masterRight.level >> 15);
}

void IopSpu2::mixFrame(int16_t& left, int16_t& right) {
  int32_t l0 = 0, r0 = 0, l1 = 0, r1 = 0;
  // Core 0 must run first, since its output is core 1's external input in the same frame. It is
  // also written to a ring of 0x200 samples per side in sound memory.
  mixCore(0, 0, 0, l0, r0);
  sound_[kOutputLeft + outputPosition_] = static_cast<uint16_t>(l0);
  sound_[kOutputRight + outputPosition_] = static_cast<uint16_t>(r0);
  mixCore(1, l0, r0, l1, r1);
  ++sampleCounter_;
  outputPosition_ = (outputPosition_ + 1) & 0x1FF;
  left = static_cast<int16_t>(l1);
  right = static_cast<int16_t>(r1);
}

// --- Trace and reset ---

void IopSpu2::trace(const char* message, uint32_t a, uint32_t b) {
  // The list in memory stops at kRecordLimit, while the file, if one is open, receives every
  // message, each starting with the frame count.
  if (traces_.size() < kRecordLimit) traces_.push_back({message, a, b});
  if (FILE* f = traceFile()) {
    std::fprintf(f, "%llu %s %x %x\n", static_cast<unsigned long long>(sampleCounter_), message, a, b);
  }
}

// Returns memory, registers, both cores and all counters to their starting state and empties the
// records. An open trace file stays open, so its frame count starts again at 0 partway through.
void IopSpu2::reset() {
  std::memset(sound_.get(), 0, kSoundWords * sizeof(uint16_t));
  std::memset(registers_, 0, sizeof registers_);
  cores_[0] = Spu2Core{};
  cores_[1] = Spu2Core{};
  lanes_ = Spu2VoiceLanes{};
  interruptFlags_ = 0;
  outputPosition_ = 0;
  sampleCounter_ = 0;
  transfers_.clear();
  traces_.clear();
}

}  // namespace zant::iop::detail
