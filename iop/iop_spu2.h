#pragma once

// The IOP's sound processor: two cores of 24 voices, 2 MiB of sound memory,
// the 2 KiB register window, manual and auto-DMA transfers, the sound-memory
// interrupt and the mixer that makes one 48 kHz stereo frame per call (ADPCM
// voices, envelopes, volume sweeps, noise, buses, half-rate reverb). Owned by
// IopMemory, which routes the register window here; game thread only.

#include <cstdint>
#include <memory>
#include <vector>

namespace zant::iop::detail {

// What the sound processor pulls from and raises on the IOP memory.
class IopSpu2Host {
 public:
  virtual ~IopSpu2Host() = default;
  // Copies the next 1,024 bytes of core's auto-DMA transfer into destination.
  virtual bool fetchAutoDmaBlock(int core, uint8_t* destination) = 0;
  // Queues the sound processor's IOP interrupt (9).
  virtual void raiseSpu2Interrupt() = 0;
};

// A volume with its sweep: the register value, the level it drives and the
// sweep's frame counter.
struct Spu2VolumeSweep {
  uint16_t control = 0;
  int32_t level = 0;
  int32_t counter = 0;
};

// How a voice's envelope moves in its phase, derived from the phase and the
// ADSR registers (again at every change of either).
struct Spu2EnvelopeRate {
  int32_t step = 0;        // level change per period, times scale >> 15
  int32_t levelScale = 0;  // scale: the level & levelScale | fixedScale
  int32_t fixedScale = 0;
  int32_t period = 1;      // frames per step up to level 0x6000
  int32_t periodHigh = 1;  // above it
  int32_t above = 0;       // the phase ends at a level above `above`
  int32_t atOrBelow = 0;   // or at or below `atOrBelow`
  uint8_t next = 0;        // into this phase
};

struct Spu2Voice {
  static constexpr uint8_t kPhaseOff = 0;
  static constexpr uint8_t kPhaseAttack = 1;
  static constexpr uint8_t kPhaseDecay = 2;
  static constexpr uint8_t kPhaseSustain = 3;
  static constexpr uint8_t kPhaseRelease = 4;

  Spu2VolumeSweep left;
  Spu2VolumeSweep right;
  uint16_t pitch = 0;  // 0x1000 = one sample per output frame
  uint16_t adsr1 = 0;
  uint16_t adsr2 = 0;
  int32_t envelopeLevel = 0;  // 0..0x7FFF
  int32_t envelopeCounter = 0;
  uint8_t phase = kPhaseOff;  // changed with its envelope rate (enterPhase)
  uint32_t startAddress = 0;  // 20-bit word addresses
  uint32_t loopAddress = 0;
  uint32_t nextAddress = 0;  // the next ADPCM block
  bool loopSetByRegister = false;
  int32_t pitchCounter = 0;  // 12-bit fraction of the sample position
  // The interpolation history as the block was entered, then the block's
  // samples: a position inside it takes its history from these.
  int16_t blockHistory[4] = {};
  int16_t decoded[28] = {};
  int32_t history1 = 0;
  int32_t history2 = 0;
  int16_t interpolation[4] = {};  // oldest first
  uint8_t decodePosition = 28;    // 28: a new block is needed
  uint8_t blockFlags = 0;
  int32_t lastOutput = 0;  // drives the next voice's pitch modulation
  Spu2EnvelopeRate envelopeRate;  // of the phase and the ADSR registers
};

struct Spu2Core {
  static constexpr int kVoices = 24;
  static constexpr int kReverbAddresses = 22;
  // Reverb coefficients in register order.
  enum Coefficient { kIir, kComb1, kComb2, kComb3, kComb4, kWall, kAllPass1, kAllPass2, kInputLeft, kInputRight };

  Spu2Voice voices[kVoices];
  uint32_t pitchModulationMask = 0;  // 24 bits each, bit n = voice n
  uint32_t noiseMask = 0;
  uint32_t dryLeftMask = 0;
  uint32_t dryRightMask = 0;
  uint32_t effectLeftMask = 0;
  uint32_t effectRightMask = 0;
  uint16_t mixControl = 0;
  uint16_t attribute = 0;
  uint16_t autoDmaControl = 0;
  uint16_t status = 0x80;
  uint32_t irqAddress = 0;
  uint32_t transferAddress = 0;
  uint32_t endFlags = 0;
  uint32_t effectStart = 0;
  uint32_t effectEnd = 0;
  Spu2VolumeSweep masterLeft;
  Spu2VolumeSweep masterRight;
  int16_t autoDmaLeft = 0;
  int16_t autoDmaRight = 0;
  uint32_t autoDmaPosition = 0;  // 0..511
  bool autoDmaPrimed = false;
  int32_t noiseState = 0;
  int32_t noiseCounter = 0;
  uint32_t reverbAddresses[kReverbAddresses] = {};
  int16_t reverbCoefficients[10] = {};
  uint32_t reverbPosition = 0;
  int32_t reverbOutLeft = 0;
  int32_t reverbOutRight = 0;
  bool reverbHalfRate = false;
  // The mixer's shortcuts: voices not off, and voices with a sweeping volume.
  // A voice in neither costs nothing (its last output is already 0).
  uint32_t activeMask = 0;
  uint32_t sweepMask = 0;
};

// What the mixer's second pass takes of each voice of a core: the
// interpolation history (as Spu2Voice::interpolation) and fraction and the
// envelope level, or the output where the first pass made it, and the two
// volume levels.
struct Spu2VoiceLanes {
  uint64_t history[Spu2Core::kVoices] = {};
  int32_t t[Spu2Core::kVoices] = {};
  int32_t output[Spu2Core::kVoices] = {};
  int32_t envelope[Spu2Core::kVoices] = {};
  int32_t left[Spu2Core::kVoices] = {};
  int32_t right[Spu2Core::kVoices] = {};
};

class IopSpu2 {
 public:
  static constexpr uint32_t kRegisterWords = 1024;
  static constexpr uint32_t kSoundWords = 0x100000;
  static constexpr uint16_t kStatusDmaBit = 0x80;
  static constexpr uint32_t kInterruptFlagsRegister = 0x7C2;
  static constexpr uint32_t kOutputLeft = 0x800;  // core 0's output in sound memory
  static constexpr uint32_t kOutputRight = 0xA00;

  // One manual transfer as it was handed over (kept for inspection).
  struct Transfer {
    int core = 0;
    bool toSoundMemory = false;  // IOP memory to sound memory
    uint32_t address = 0;        // the core's transfer address at the start
    uint32_t words = 0;
  };
  // One trace call as it was made (kept for inspection besides the file).
  struct TraceLine {
    const char* message = "";
    uint32_t a = 0;
    uint32_t b = 0;
  };
  // The inspection records keep the first this many entries each.
  static constexpr size_t kRecordLimit = 1024;

  explicit IopSpu2(IopSpu2Host& host);

  uint16_t readRegister(uint32_t address) const;
  void writeRegister(uint32_t address, uint16_t value);

  void dmaWrite(int core, const uint16_t* words, uint32_t count);
  void dmaRead(int core, uint16_t* words, uint32_t count);

  // Bit `core` of that core's auto-DMA control.
  bool autoDmaBit(int core) const;
  // Status bit 7 (the DMA bit) of a core.
  void setDmaStatus(int core, bool set);

  // One 48 kHz stereo frame: core 0 feeds core 1, core 1's output is the frame.
  void mixFrame(int16_t& left, int16_t& right);

  void keyOn(int core, uint32_t mask);
  void keyOff(int core, uint32_t mask);
  // The sound-memory interrupt check for word address a, both cores.
  void checkIrq(uint32_t a);

  // Appends "<sample counter> <message> <a> <b>" to the file named by
  // ZANT_SPU2_TRACE (read once per process); nothing without it.
  void trace(const char* message, uint32_t a, uint32_t b);
  void reset();

  // The mixer's steps (public for the tests of each).
  static void decodeBlockAt(const uint16_t* sound, Spu2Voice& voice);
  static void stepEnvelope(Spu2Voice& voice);
  static void stepVolumeSweep(Spu2VolumeSweep& sweep);
  int32_t nextVoiceSample(int core, int voice);
  void decodeBlock(int core, int voice);
  void stepAutoDmaInput(int core);
  void stepReverb(int core, int32_t inLeft, int32_t inRight, int32_t& outLeft, int32_t& outRight);

  IopSpu2Host& host() const { return host_; }
  const Spu2Core& core(int c) const { return cores_[c & 1]; }
  uint16_t status(int c) const { return cores_[c & 1].status; }
  uint32_t transferAddress(int c) const { return cores_[c & 1].transferAddress; }
  uint16_t interruptFlags() const { return interruptFlags_; }
  uint64_t sampleCounter() const { return sampleCounter_; }
  uint16_t soundWord(uint32_t address) const { return sound_[address & (kSoundWords - 1)]; }
  const std::vector<Transfer>& transfers() const { return transfers_; }
  const std::vector<TraceLine>& traces() const { return traces_; }

 private:
  void writeCoreRegister(int core, uint32_t c, uint16_t value);
  void writeGlobalRegister(int core, uint32_t r, uint16_t value);
  uint16_t readCoreRegister(int core, uint32_t c) const;
  void stepNoise(Spu2Core& core);
  // Either core's sound-memory interrupt enabled.
  bool irqEnabled() const;
  // The mixer's inlined forms of nextVoiceSample (without the interpolation)
  // and stepEnvelope; a sample position that leaves its block takes the
  // out-of-line path.
  [[gnu::always_inline]] void advanceSample(Spu2Core& k, Spu2Voice& v, int core, int voice, bool modulation);
  [[gnu::noinline]] void advanceAcrossBlocks(int core, int voice, int32_t counter);
  [[gnu::always_inline]] static void envelopeStep(Spu2Voice& voice);
  [[gnu::noinline]] static void deriveEnvelopeRate(Spu2Voice& voice);
  // Sets a voice's phase with its envelope rate.
  static void enterPhase(Spu2Voice& voice, uint8_t phase);
  // The Catmull-Rom sample between h1 and h2 of the history h0..h3 (oldest
  // first) at the pitch fraction t.
  [[gnu::always_inline]] static int32_t interpolate(int32_t h0, int32_t h1, int32_t h2, int32_t h3, int32_t t);
  void mixCore(int c, int32_t extLeft, int32_t extRight, int32_t& outLeft, int32_t& outRight);
  int16_t rawSigned(uint32_t offset) const { return static_cast<int16_t>(registers_[offset >> 1]); }

  IopSpu2Host& host_;
  std::unique_ptr<uint16_t[]> sound_;
  uint16_t registers_[kRegisterWords] = {};
  Spu2Core cores_[2];
  Spu2VoiceLanes lanes_;
  uint16_t interruptFlags_ = 0;
  uint32_t outputPosition_ = 0;  // 0..511
  uint64_t sampleCounter_ = 0;
  std::vector<Transfer> transfers_;
  std::vector<TraceLine> traces_;
};

}  // namespace zant::iop::detail
