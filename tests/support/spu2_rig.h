#pragma once

// Drives the sound processor the way IOP code does: registers through the
// IOP memory's register window, sample data by DMA channel 4, plus an ADPCM
// encoder for test tones. Shared by the tests and benchmarks.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "iop/iop_memory.h"

namespace zant::test {

class Spu2Rig {
 public:
  using IopMemory = zant::iop::detail::IopMemory;
  static constexpr uint32_t kWindow = IopMemory::kSpu2Base;

  // A core register (offset within the core's 0x400 bytes).
  void core(int c, uint32_t offset, uint16_t value) { memory.write16(kWindow + c * 0x400 + offset, value); }
  uint16_t coreRead(int c, uint32_t offset) { return memory.read16(kWindow + c * 0x400 + offset); }
  // A register by its window offset (the globals at 0x760 and above).
  void global(uint32_t offset, uint16_t value) { memory.write16(kWindow + offset, value); }
  uint16_t globalRead(uint32_t offset) { return memory.read16(kWindow + offset); }

  void voice(int c, int v, uint32_t field, uint16_t value) { core(c, v * 16 + field, value); }
  // A voice's start (0), loop (4) or next (8) address.
  void voiceAddress(int c, int v, uint32_t which, uint32_t address) {
    core(c, 0x1C0 + v * 12 + which, static_cast<uint16_t>(address >> 16));
    core(c, 0x1C0 + v * 12 + which + 2, static_cast<uint16_t>(address));
  }
  uint32_t nextAddress(int c, int v) {
    return (static_cast<uint32_t>(coreRead(c, 0x1C0 + v * 12 + 8)) << 16) | coreRead(c, 0x1C0 + v * 12 + 10);
  }
  // A 24-bit voice mask at its low register.
  void mask(int c, uint32_t offset, uint32_t bits) {
    core(c, offset, static_cast<uint16_t>(bits));
    core(c, offset + 2, static_cast<uint16_t>(bits >> 16));
  }
  void keyOn(int c, uint32_t bits) { mask(c, 0x1A0, bits); }
  void keyOff(int c, uint32_t bits) { mask(c, 0x1A4, bits); }

  // Copies words into sound memory at address by a manual DMA of channel 4
  // (padded with zeros to whole 64-byte blocks).
  void upload(uint32_t address, std::vector<uint16_t> words) {
    words.resize((words.size() + 31) / 32 * 32);
    for (size_t i = 0; i < words.size(); ++i) memory.write16(kStage + static_cast<uint32_t>(i) * 2, words[i]);
    core(0, 0x1A8, static_cast<uint16_t>(address >> 16));
    core(0, 0x1AA, static_cast<uint16_t>(address));
    memory.write32(IopMemory::kDmaChannel4, kStage);
    memory.write32(IopMemory::kDmaChannel4 + 4, static_cast<uint32_t>(words.size() / 32) << 16 | 16);
    memory.write32(IopMemory::kDmaChannel4 + 8, 0x01000201);
  }

  // Voice v of core c playing sound address at pitch into both dry buses,
  // full volumes, instant attack, full sustain.
  void playVoice(int c, int v, uint32_t address, uint16_t pitch) {
    voice(c, v, 0, 0x3FFF);
    voice(c, v, 2, 0x3FFF);
    voice(c, v, 4, pitch);
    voice(c, v, 6, 0x000F);
    voice(c, v, 8, 0x0000);
    voiceAddress(c, v, 0, address);
  }
  // Core 0's dry output through core 1's external input to the frame.
  void routeCore0Dry(uint32_t voices) {
    mask(0, 0x188, voices);
    mask(0, 0x190, voices);
    core(0, 0x198, 0x0C00);  // core 0: dry left and right to the output
    core(1, 0x198, 0x000C);  // core 1: external input to the output
    global(0x790, 0x7FFF);
    global(0x792, 0x7FFF);
    for (uint32_t master : {0x760u, 0x762u, 0x788u, 0x78Au}) global(master, 0x3FFF);
  }

  IopMemory memory;

 private:
  static constexpr uint32_t kStage = 0x100000;  // IOP RAM the uploads pass through
};

// ADPCM: each block of 28 samples with the filter (0-4) and shift that decode
// closest to it, the decoder's own prediction in the loop. flags[i] is block
// i's flag byte (missing: 0); loop-start blocks use filter 0.
inline std::vector<uint16_t> encodeAdpcm(const std::vector<int16_t>& pcm, const std::vector<uint8_t>& flags = {}) {
  static constexpr int kFilters[5][2] = {{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}};
  std::vector<uint16_t> words;
  int h1 = 0, h2 = 0;
  const size_t blocks = (pcm.size() + 27) / 28;
  for (size_t b = 0; b < blocks; ++b) {
    struct Choice {
      double error = 1e300;
      int filter = 0, shift = 0, h1 = 0, h2 = 0;
      int nibbles[28] = {};
    } best;
    const uint8_t flag = b < flags.size() ? flags[b] : 0;
    // A loop-start block is entered again with other history: it predicts nothing.
    for (int filter = 0; filter < ((flag & 0x04) != 0 ? 1 : 5); ++filter) {
      for (int shift = 0; shift <= 12; ++shift) {
        Choice c;
        c.error = 0;
        c.filter = filter;
        c.shift = shift;
        c.h1 = h1;
        c.h2 = h2;
        for (size_t i = 0; i < 28; ++i) {
          const int target = b * 28 + i < pcm.size() ? pcm[b * 28 + i] : 0;
          const int prediction = (c.h1 * kFilters[filter][0] + c.h2 * kFilters[filter][1] + 32) >> 6;
          const double unit = static_cast<double>(1 << 12) / (1 << shift);
          const int nibble = std::clamp(static_cast<int>(std::lround((target - prediction) / unit)), -8, 7);
          const int s = std::clamp((static_cast<int16_t>(static_cast<uint16_t>(nibble << 12)) >> shift) + prediction,
                                   -32768, 32767);
          c.nibbles[i] = nibble;
          c.error += static_cast<double>(s - target) * (s - target);
          c.h2 = c.h1;
          c.h1 = s;
        }
        if (c.error < best.error) best = c;
      }
    }
    h1 = best.h1;
    h2 = best.h2;
    words.push_back(static_cast<uint16_t>(flag << 8 | best.filter << 4 | best.shift));
    uint16_t word = 0;
    for (size_t i = 0; i < 28; ++i) {
      word = static_cast<uint16_t>(word | (best.nibbles[i] & 0xF) << ((i % 4) * 4));
      if (i % 4 == 3) {
        words.push_back(word);
        word = 0;
      }
    }
  }
  return words;
}

// A sine of `period` samples' wavelength at amplitude, `count` samples long.
inline std::vector<int16_t> sine(size_t count, double period, double amplitude) {
  std::vector<int16_t> pcm(count);
  for (size_t i = 0; i < count; ++i) {
    pcm[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * static_cast<double>(i) / period)));
  }
  return pcm;
}

}  // namespace zant::test
