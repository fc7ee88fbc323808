#include "iop/iop_spu2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "iop/host_audio.h"
#include "platform/bytes.h"
#include "tests/support/spu2_rig.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

using zant::iop::detail::IopMemory;
using zant::iop::detail::IopSpu2;
using zant::iop::detail::PendingInterrupt;
using zant::iop::detail::Spu2Core;
using zant::iop::detail::Spu2Voice;
using zant::iop::detail::Spu2VolumeSweep;
using zant::test::encodeAdpcm;
using zant::test::Spu2Rig;

class Spu2Test : public ::testing::Test {
 protected:
  const IopSpu2& spu() const { return rig.memory.spu2(); }
  const Spu2Voice& voiceOf(int c, int v) const { return spu().core(c).voices[v]; }
  size_t spu2Interrupts() {
    return std::count(rig.memory.pendingInterrupts().begin(), rig.memory.pendingInterrupts().end(),
                      PendingInterrupt{IopMemory::kInterruptSpu2, 0});
  }
  void frames(int n) {
    for (int i = 0; i < n; ++i) rig.memory.spu2().mixFrame(left, right);
  }
  // Decoded samples consumed by voice v of core c since its key-on at start.
  int consumed(int c, int v, uint32_t start) {
    const Spu2Voice& voice = voiceOf(c, v);
    return static_cast<int>((voice.nextAddress - start) / 8 * 28) +
           (voice.decodePosition == 28 ? 0 : voice.decodePosition);
  }
  Spu2Rig rig;
  int16_t left = 0;
  int16_t right = 0;
};

// Blocks of random nibbles with the given headers, flags in the high byte.
std::vector<uint16_t> randomBlocks(const std::vector<uint16_t>& headers, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint16_t> words;
  for (uint16_t header : headers) {
    words.push_back(header);
    for (int i = 0; i < 7; ++i) words.push_back(static_cast<uint16_t>(random()));
  }
  return words;
}

TEST_F(Spu2Test, VolumeWritesSetLevelsAsTwiceTheValueUntilSweeping) {
  struct Case {
    uint16_t value;
    int32_t level;
  };
  for (const Case& c : {Case{0x3FFF, 32766}, Case{0x4000, -32768}, Case{0x7FFF, -2}, Case{0x2000, 16384}}) {
    SCOPED_TRACE(c.value);
    rig.voice(1, 5, 0, c.value);
    rig.voice(1, 5, 2, c.value);
    rig.global(0x788, c.value);  // core 1's left master volume
    EXPECT_EQ(voiceOf(1, 5).left.level, c.level);
    EXPECT_EQ(static_cast<int16_t>(rig.coreRead(1, 5 * 16 + 12)), c.level);
    EXPECT_EQ(static_cast<int16_t>(rig.coreRead(1, 5 * 16 + 14)), c.level);
    EXPECT_EQ(static_cast<int16_t>(rig.globalRead(0x788 + 16)), c.level);
  }
  // A sweep control keeps the level; the raw register keeps the value.
  rig.voice(0, 0, 0, 0x2000);
  rig.voice(0, 0, 0, 0x8000);
  EXPECT_EQ(voiceOf(0, 0).left.level, 16384);
  EXPECT_EQ(voiceOf(0, 0).left.control, 0x8000);
  EXPECT_EQ(rig.coreRead(0, 0), 0x8000);
}

TEST_F(Spu2Test, AddressAndMaskRegistersJoinTheirHalves) {
  rig.core(1, 0x19C, 0x0012);  // window offsets 0x59C, 0x59E
  rig.core(1, 0x19E, 0x3456);
  EXPECT_EQ(spu().core(1).irqAddress, 0x23456u);
  EXPECT_EQ(spu().core(0).irqAddress, 0u);

  rig.core(0, 0x1A8, 0xFFF7);  // only bits 16-19 count
  rig.core(0, 0x1AA, 0xBEEF);
  EXPECT_EQ(spu().transferAddress(0), 0x7BEEFu);
  EXPECT_EQ(rig.coreRead(0, 0x1A8), 0x7);

  rig.voiceAddress(0, 23, 8, 0xABCDE);
  EXPECT_EQ(rig.nextAddress(0, 23), 0xABCDEu);
  rig.mask(1, 0x184, 0xFFFFFF);
  rig.core(1, 0x186, 0x1234);  // the high register's low byte only
  EXPECT_EQ(spu().core(1).noiseMask, 0x34FFFFu);
  rig.core(0, 0x33C, 0x0002);
  EXPECT_EQ(spu().core(0).effectEnd, 0x2FFFFu);
  rig.core(0, 0x2E4 + 21 * 4, 0x0001);
  rig.core(0, 0x2E6 + 21 * 4, 0x2345);
  EXPECT_EQ(spu().core(0).reverbAddresses[21], 0x12345u);
  rig.global(0x788 + 0x26, 0x8001);  // core 1's last coefficient: input right
  EXPECT_EQ(spu().core(1).reverbCoefficients[Spu2Core::kInputRight], -32767);
}

TEST_F(Spu2Test, InterruptFiresOncePerEnable) {
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE(c);
    rig.memory.reset();
    rig.core(c, 0x19C, 0x0000);
    rig.core(c, 0x19E, 0x1000);
    rig.core(c, 0x19A, 0x0040);
    rig.core(c, 0x1A8, 0x0000);
    rig.core(c, 0x1AA, 0x0FFE);
    for (int word = 0; word < 3; ++word) {
      EXPECT_EQ(spu2Interrupts(), 0u);
      rig.core(c, 0x1AC, 0x1111);
    }
    EXPECT_EQ(spu2Interrupts(), 1u);  // on the third word, at 0x1000
    EXPECT_EQ(rig.globalRead(IopSpu2::kInterruptFlagsRegister), c ? 8 : 4);
    // Another hit by the data port or by a DMA raises nothing more.
    rig.core(c, 0x1AA, 0x1000);
    rig.core(c, 0x1AC, 0x2222);
    rig.upload(0x0FF0, std::vector<uint16_t>(32, 3));
    EXPECT_EQ(spu2Interrupts(), 1u);
    // Clearing and setting bit 6 again arms it: the next DMA through it fires.
    rig.core(c, 0x19A, 0x0000);
    EXPECT_EQ(rig.globalRead(IopSpu2::kInterruptFlagsRegister), 0);
    rig.core(c, 0x19A, 0x0040);
    rig.upload(0x0FF0, std::vector<uint16_t>(32, 3));
    EXPECT_EQ(spu2Interrupts(), 2u);
    EXPECT_EQ(spu().soundWord(0x1000), 3);
  }
  // An ADPCM block being decoded hits the check on each of its words.
  rig.memory.reset();
  rig.upload(0x3000, randomBlocks({0x0000}, 1));
  rig.core(0, 0x19E, 0x3007);
  rig.core(0, 0x19A, 0x0040);
  rig.playVoice(0, 0, 0x3000, 0x1000);
  rig.keyOn(0, 1);
  frames(1);
  EXPECT_EQ(spu2Interrupts(), 1u);
}

TEST_F(Spu2Test, KeyOnRestartsAndKeyOffReleasesOnlyPlayingVoices) {
  rig.upload(0x4000, randomBlocks({0x0000, 0x0000, 0x0100}, 2));  // a one-shot of three blocks
  rig.playVoice(0, 3, 0x4000, 0x3FFF);
  rig.keyOn(0, 1u << 3);
  frames(30);  // 84 samples at just under 4 a frame: the end
  EXPECT_EQ(spu().core(0).endFlags, 1u << 3);
  EXPECT_EQ(voiceOf(0, 3).phase, Spu2Voice::kPhaseOff);

  rig.voice(0, 3, 4, 0x1000);
  rig.keyOn(0, 1u << 3);
  EXPECT_EQ(rig.coreRead(0, 0x340), 0);
  frames(40);
  EXPECT_EQ(consumed(0, 3, 0x4000), 40);
  rig.keyOn(0, 1u << 3);  // while playing: back to the start
  EXPECT_EQ(rig.nextAddress(0, 3), 0x4000u);
  EXPECT_EQ(voiceOf(0, 3).phase, Spu2Voice::kPhaseAttack);
  EXPECT_EQ(voiceOf(0, 3).envelopeLevel, 0);

  rig.keyOff(0, (1u << 3) | (1u << 4));  // voice 4 was never on
  EXPECT_EQ(voiceOf(0, 3).phase, Spu2Voice::kPhaseRelease);
  EXPECT_EQ(voiceOf(0, 4).phase, Spu2Voice::kPhaseOff);
}

TEST_F(Spu2Test, AutoDmaPrimesBothHalvesThenRefillsEach256Frames) {
  // 4 KiB: four blocks of 256 left then 256 right samples, each sample
  // telling its block and index.
  for (uint32_t block = 0; block < 4; ++block) {
    for (uint32_t i = 0; i < 512; ++i) {
      rig.memory.write16(0x30000 + block * 1024 + i * 2, static_cast<uint16_t>(block << 12 | i));
    }
  }
  rig.core(0, 0x1B0, 1);
  rig.memory.write32(IopMemory::kDmaChannel4, 0x30000);
  rig.memory.write32(IopMemory::kDmaChannel4 + 4, 0x00400010);
  rig.memory.write32(IopMemory::kDmaChannel4 + 8, 0x01000201);
  // The input reaches core 0's output through mix control bit 7/6 at full volume.
  rig.core(0, 0x198, 0x00C0);
  rig.global(0x76C, 0x7FFF);
  rig.global(0x76E, 0x7FFF);
  rig.global(0x760, 0x3FFF);
  rig.global(0x762, 0x3FFF);

  frames(1);
  EXPECT_EQ(rig.memory.dmaChannel(0).remaining, 2048u);
  EXPECT_EQ(spu().soundWord(0x2000 + 0x100), 1u << 12);  // block 1 in the second half
  EXPECT_EQ(spu().soundWord(0x2200 + 0xFF), 511u);
  EXPECT_EQ(spu().soundWord(0x2300 + 0xFF), (1u << 12) | 511);
  // Output = input x 0x7FFF >> 15, x 32766 >> 15.
  const auto expected = [](int32_t s) { return static_cast<int16_t>((s * 0x7FFF >> 15) * 32766 >> 15); };
  EXPECT_EQ(spu().soundWord(0x800), static_cast<uint16_t>(expected(0)));
  frames(255);
  EXPECT_EQ(rig.memory.dmaChannel(0).remaining, 1024u);  // the first half was refilled
  EXPECT_EQ(spu().soundWord(0x2000), 2u << 12);
  EXPECT_EQ(spu().soundWord(0xA00 + 255), static_cast<uint16_t>(expected(256 + 255)));
  frames(256);
  EXPECT_EQ(rig.memory.dmaChannel(0).remaining, 0u);
  EXPECT_EQ(spu().soundWord(0x2300), (3u << 12) | 256);
  frames(1);
  EXPECT_EQ(spu().soundWord(0x800), static_cast<uint16_t>(expected(2 << 12)));
  // Clearing the control drops the input at once.
  rig.core(0, 0x1B0, 0);
  frames(1);
  EXPECT_EQ(spu().core(0).autoDmaLeft, 0);
  EXPECT_FALSE(spu().core(0).autoDmaPrimed);
}

TEST_F(Spu2Test, DecodingTakesHighShiftsAsNineAndUnknownFiltersAsNone) {
  struct Case {
    uint16_t header;
    uint16_t same;
  };
  // Filter 2 with history in place, so that a filter that predicts shows.
  for (const Case& c : {Case{0x000D, 0x0009}, Case{0x000E, 0x0009}, Case{0x000F, 0x0009}, Case{0x0074, 0x0004},
                        Case{0x00F2, 0x0002}}) {
    SCOPED_TRACE(c.header);
    std::vector<uint16_t> a = randomBlocks({c.header}, 3);
    std::vector<uint16_t> b = a;
    b[0] = c.same;
    Spu2Voice va, vb;
    va.history1 = vb.history1 = 1000;
    va.history2 = vb.history2 = -700;
    IopSpu2::decodeBlockAt(a.data(), va);
    IopSpu2::decodeBlockAt(b.data(), vb);
    EXPECT_TRUE(std::equal(std::begin(va.decoded), std::end(va.decoded), std::begin(vb.decoded)));
  }
}

// The prediction written out from the block's bytes as the format gives it.
std::vector<int16_t> referenceDecode(const std::vector<uint16_t>& words) {
  static const int f[5][2] = {{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}};
  std::vector<int16_t> out;
  int h1 = 0, h2 = 0;
  for (size_t b = 0; b < words.size(); b += 8) {
    const int shift = words[b] & 0xF;
    const int filter = (words[b] >> 4) & 0xF;
    for (int i = 0; i < 28; ++i) {
      const uint8_t byte = static_cast<uint8_t>(words[b + 1 + i / 4] >> ((i % 4) / 2 * 8));
      int nibble = (i % 2 ? byte >> 4 : byte & 0xF);
      if (nibble >= 8) nibble -= 16;
      const long long s = static_cast<long long>(nibble) * 4096 / (1LL << shift) -
                          ((nibble < 0 && (nibble * 4096) % (1 << shift) != 0) ? 1 : 0);
      const long long p = static_cast<long long>(h1) * f[filter][0] + static_cast<long long>(h2) * f[filter][1] + 32;
      const long long v = std::clamp<long long>(s + (p >= 0 ? p / 64 : -((-p + 63) / 64)), -32768, 32767);
      h2 = h1;
      h1 = static_cast<int>(v);
      out.push_back(static_cast<int16_t>(v));
    }
  }
  return out;
}

std::vector<int16_t> decodeAll(const std::vector<uint16_t>& words) {
  Spu2Voice v;
  std::vector<int16_t> out;
  for (size_t b = 0; b < words.size(); b += 8) {
    v.nextAddress = static_cast<uint32_t>(b);
    IopSpu2::decodeBlockAt(words.data(), v);
    out.insert(out.end(), std::begin(v.decoded), std::end(v.decoded));
  }
  return out;
}

TEST(Spu2Adpcm, FilterZeroBlocksDecodeAsFfmpegDecodesThem) {
  std::vector<uint16_t> headers;
  for (uint16_t shift = 0; shift <= 12; ++shift) headers.insert(headers.end(), 3, shift);
  const std::vector<uint16_t> words = randomBlocks(headers, 4);
  // The same blocks behind a VAG header (big-endian sizes).
  std::string file = "VAGp";
  const auto be32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) file.push_back(static_cast<char>(v >> s));
  };
  be32(0x20);
  be32(0);
  be32(static_cast<uint32_t>(words.size() * 2));
  be32(48000);
  file.append(28, '\0');
  for (uint16_t w : words) {
    file.push_back(static_cast<char>(w));
    file.push_back(static_cast<char>(w >> 8));
  }
  zant::test::TempDir dir;
  zant::test::writeFile(dir.file("blocks.vag"), file);
  const auto run = zant::test::runProcess(
      "/usr/bin/ffmpeg", {"ffmpeg", "-v", "error", "-f", "vag", "-i", dir.file("blocks.vag"), "-f", "s16le", "-acodec",
                          "pcm_s16le", dir.file("out.raw")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string raw = zant::test::readFile(dir.file("out.raw"));
  const std::vector<int16_t> ours = decodeAll(words);
  ASSERT_EQ(raw.size(), ours.size() * 2);
  for (size_t i = 0; i < ours.size(); ++i) {
    ASSERT_EQ(static_cast<int16_t>(zant::bytes::load16(reinterpret_cast<const uint8_t*>(raw.data()) + i * 2)), ours[i])
        << "sample " << i << ", shift " << headers[i / 28];
  }
}

TEST(Spu2Adpcm, PredictingFiltersFollowTheirCoefficients) {
  std::vector<uint16_t> headers;
  for (uint16_t filter = 0; filter <= 4; ++filter) {
    for (uint16_t shift : {0, 4, 8, 12}) headers.push_back(static_cast<uint16_t>(filter << 4 | shift));
  }
  const std::vector<uint16_t> words = randomBlocks(headers, 5);
  EXPECT_EQ(decodeAll(words), referenceDecode(words));
}

TEST_F(Spu2Test, PitchStepsThroughDecodedSamplesUpToTheCap) {
  const std::vector<uint16_t> blocks = randomBlocks(std::vector<uint16_t>(24, 0x0002), 6);
  const std::vector<int16_t> decoded = decodeAll(blocks);
  rig.upload(0x5000, blocks);
  struct Case {
    uint16_t pitch;
    int32_t step;
  };
  for (const Case& c : {Case{0x1000, 0x1000}, Case{0x0800, 0x0800}, Case{0x3FFF, 0x3FFF}, Case{0x4000, 0x3FFF},
                        Case{0xFFFF, 0x3FFF}}) {
    SCOPED_TRACE(c.pitch);
    rig.playVoice(0, 7, 0x5000, c.pitch);
    rig.keyOn(0, 1u << 7);
    for (int frame = 1; frame <= 100; ++frame) {
      rig.memory.spu2().nextVoiceSample(0, 7);
      ASSERT_EQ(consumed(0, 7, 0x5000), c.step * frame >> 12);
    }
  }
  // At pitch 0x1000 the interpolation stands on a sample: two behind the newest.
  rig.playVoice(0, 7, 0x5000, 0x1000);
  rig.keyOn(0, 1u << 7);
  for (int frame = 0; frame < 100; ++frame) {
    const int32_t s = rig.memory.spu2().nextVoiceSample(0, 7);
    ASSERT_EQ(s, frame >= 2 ? decoded[frame - 2] : 0) << frame;
  }
}

TEST_F(Spu2Test, PitchModulationScalesByThePreviousVoiceOutput) {
  // Voice 0 plays a steady level; voice 1 is modulated by it.
  std::vector<uint16_t> dc;
  for (int b = 0; b < 4; ++b) {
    dc.push_back(b == 3 ? 0x0301 : 0x0001);  // shift 1: 0x7000 >> 1; the last block loops
    for (int i = 0; i < 7; ++i) dc.push_back(0x7777);
  }
  rig.upload(0x6000, dc);
  rig.upload(0x7000, randomBlocks(std::vector<uint16_t>(64, 0), 7));
  rig.playVoice(0, 0, 0x6000, 0x1000);
  rig.voiceAddress(0, 0, 4, 0x6000);
  rig.mask(0, 0x180, 0b11);  // voice 0's bit has no effect
  for (uint16_t pitch : {0x1000, 0x0400, 0xFFFF}) {
    SCOPED_TRACE(pitch);
    rig.playVoice(0, 1, 0x7000, pitch);
    rig.keyOn(0, 0b11);
    int32_t position = 0;
    for (int frame = 0; frame < 60; ++frame) {
      frames(1);
      const int64_t out = voiceOf(0, 0).lastOutput;
      const int32_t step = static_cast<int32_t>(std::clamp<int64_t>((out + 0x8000) * pitch >> 15, 0, 0x3FFF));
      position += step;
      ASSERT_EQ(consumed(0, 1, 0x7000), position >> 12) << frame;
    }
    EXPECT_GT(voiceOf(0, 0).lastOutput, 0x3000);
  }
}

TEST_F(Spu2Test, BlockFlagsEndLoopOrKeepGoing) {
  struct Case {
    uint8_t lastFlags;
    bool guestLoop;
    uint8_t phase;
    uint32_t nextAfter;
  };
  // Three blocks at 0x8000; the second carries the loop-start flag.
  for (const Case& c : {Case{0x01, false, Spu2Voice::kPhaseOff, 0x8008},
                        Case{0x03, false, Spu2Voice::kPhaseSustain, 0x8008},
                        Case{0x03, true, Spu2Voice::kPhaseSustain, 0x8010}}) {
    SCOPED_TRACE(int{c.lastFlags} * 10 + c.guestLoop);
    rig.memory.reset();
    rig.upload(0x8000, randomBlocks({0x0000, 0x0400, static_cast<uint16_t>(c.lastFlags << 8)}, 8));
    rig.playVoice(1, 9, 0x8000, 0x1000);
    rig.keyOn(1, 1u << 9);
    if (c.guestLoop) rig.voiceAddress(1, 9, 4, 0x8010);  // after key-on: kept over the flag
    frames(84);
    EXPECT_EQ(spu().core(1).endFlags, 1u << 9);
    EXPECT_EQ(voiceOf(1, 9).phase, c.phase);
    EXPECT_EQ(rig.nextAddress(1, 9), c.nextAfter);
    if (c.phase == Spu2Voice::kPhaseOff) {
      EXPECT_EQ(voiceOf(1, 9).envelopeLevel, 0);
    } else {
      EXPECT_EQ(voiceOf(1, 9).envelopeLevel, 0x7FFF);
    }
  }
}

TEST(Spu2Envelope, AttackDecaySustainAndRelease) {
  Spu2Voice v;
  v.phase = Spu2Voice::kPhaseAttack;
  v.adsr1 = 0x000F;  // attack rate 0 linear, decay rate 0, sustain level 15
  for (int32_t level : {7 << 11, 14 << 11}) {
    IopSpu2::stepEnvelope(v);
    EXPECT_EQ(v.envelopeLevel, level);
    EXPECT_EQ(v.phase, Spu2Voice::kPhaseAttack);
  }
  IopSpu2::stepEnvelope(v);
  EXPECT_EQ(v.envelopeLevel, 0x7FFF);
  EXPECT_EQ(v.phase, Spu2Voice::kPhaseDecay);
  IopSpu2::stepEnvelope(v);  // sustain level 15: the decay ends at once
  EXPECT_EQ(v.phase, Spu2Voice::kPhaseSustain);
  const int32_t decayed = v.envelopeLevel;
  EXPECT_EQ(decayed, 0x7FFF + ((-8 << 11) * 0x7FFF >> 15));
  // A lower sustain level takes more decay steps, each smaller.
  v.adsr1 = 0x0087;  // decay rate 8 x 4: a step a frame, sustain level 7
  v.envelopeLevel = 0x7FFF;
  v.phase = Spu2Voice::kPhaseDecay;
  int steps = 0;
  int32_t last = v.envelopeLevel;
  while (v.phase == Spu2Voice::kPhaseDecay && steps < 2000) {
    IopSpu2::stepEnvelope(v);
    EXPECT_LT(v.envelopeLevel, last);
    last = v.envelopeLevel;
    ++steps;
  }
  EXPECT_GT(steps, 1);
  EXPECT_LE(v.envelopeLevel, 8 * 2048);
  // A slow release (rate 31 x 4 = 124: one step per 1 << 20 frames) then a fast one to off.
  v.phase = Spu2Voice::kPhaseRelease;
  v.adsr2 = 0x001F;
  IopSpu2::stepEnvelope(v);
  EXPECT_EQ(v.envelopeLevel, last);
  v.adsr2 = 0x0000;
  v.envelopeCounter = 0;
  while (v.phase != Spu2Voice::kPhaseOff && steps < 3000) {
    IopSpu2::stepEnvelope(v);
    ++steps;
  }
  EXPECT_EQ(v.envelopeLevel, 0);
}

TEST(Spu2Sweep, SweepsRiseFallAndHold) {
  struct Case {
    uint16_t control;
    int32_t start;
    int frames;
    int32_t level;
  };
  for (const Case& c : {
           Case{0x8000, 0, 1, 7 << 11},          // linear increase, rate 0
           Case{0x8000, 0, 4, 0x7FFF},           // until 0x7FFF
           Case{0x9000, 0, 2, -(14 << 11)},      // bit 12: the level is negated
           Case{0xA000, 0x7FFF, 1, 0x7FFF - (8 << 11)},  // linear decrease
           Case{0xA000, 0x1000, 1, 0},           // not below 0
           Case{0x8000 | (15 << 2), 0, 15, 0},   // rate 15: one step per 16 frames
           Case{0x8000 | (15 << 2), 0, 16, 7},
           Case{0x0000, 1234, 5, 1234},          // no sweep: held
       }) {
    SCOPED_TRACE(c.control);
    Spu2VolumeSweep s{c.control, c.start, 0};
    for (int i = 0; i < c.frames; ++i) IopSpu2::stepVolumeSweep(s);
    EXPECT_EQ(s.level, c.level);
  }
}

TEST_F(Spu2Test, MixControlZeroAndReverbOffAreSilentAndLeaveTheEffectAreaAlone) {
  rig.upload(0x9000, randomBlocks(std::vector<uint16_t>(16, 0x0200), 9));
  for (int v = 0; v < 4; ++v) rig.playVoice(0, v, 0x9000, 0x1000);
  rig.routeCore0Dry(0xF);
  rig.mask(0, 0x18C, 0xF);
  rig.mask(0, 0x194, 0xF);
  // An effect area with reverb addresses and coefficients, filled with a pattern.
  rig.core(0, 0x2E0, 0x0002);
  rig.core(0, 0x2E2, 0x0000);
  rig.core(0, 0x33C, 0x0002);
  for (uint32_t n = 0; n < 22; ++n) rig.core(0, 0x2E6 + n * 4, static_cast<uint16_t>(0x100 + n * 0x40));
  for (uint32_t r = 0x14; r <= 0x26; r += 2) rig.global(0x760 + r, 0x4000);
  rig.global(0x764, 0x7FFF);
  rig.global(0x766, 0x7FFF);
  rig.upload(0x20000, randomBlocks(std::vector<uint16_t>(0x2000, 0x1234), 10));
  std::vector<uint16_t> before;
  for (uint32_t a = 0x20000; a < 0x30000; ++a) before.push_back(spu().soundWord(a));
  rig.keyOn(0, 0xF);

  rig.core(0, 0x198, 0x0300);  // effect inputs only; reverb off (attribute bit 7 clear)
  for (int frame = 0; frame < 200; ++frame) {
    frames(1);
    ASSERT_EQ(left | right, 0) << frame;
  }
  for (uint32_t a = 0x20000; a < 0x30000; ++a) ASSERT_EQ(spu().soundWord(a), before[a - 0x20000]) << a;
  EXPECT_EQ(spu().core(0).reverbOutLeft, 0);
  // Mix control 0 on both cores: silent whatever plays.
  rig.core(0, 0x198, 0x0000);
  rig.core(1, 0x198, 0x0000);
  for (int frame = 0; frame < 200; ++frame) {
    frames(1);
    ASSERT_EQ(left | right, 0) << frame;
  }
  EXPECT_NE(voiceOf(0, 0).lastOutput, 0);  // the voices were playing all along

  // Reverb on with the effect inputs: the area changes, a word every second frame.
  rig.core(0, 0x19A, 0x0080);
  rig.core(0, 0x198, 0x0300);
  rig.core(1, 0x198, 0x000C);
  const uint32_t position = spu().core(0).reverbPosition;
  frames(100);
  EXPECT_EQ(spu().core(0).reverbPosition, position + 50);
  size_t changed = 0;
  for (uint32_t a = 0x20000; a < 0x30000; ++a) changed += spu().soundWord(a) != before[a - 0x20000];
  EXPECT_GT(changed, 50u);
  EXPECT_NE(spu().core(0).reverbOutLeft, 0);
}

TEST_F(Spu2Test, ReverbRunsEverySecondFrameAndItsFilterSaturates) {
  // Effect area 0x20000..0x2FFFF; only the first IIR pair points anywhere.
  rig.core(0, 0x2E0, 0x0002);
  rig.core(0, 0x2E2, 0x0000);
  rig.core(0, 0x33C, 0x0002);
  rig.core(0, 0x2E6 + 2 * 4, 0x0100);  // R[2], its destination
  rig.core(0, 0x2E6 + 8 * 4, 0x0200);  // R[8], its source
  for (uint32_t coefficient : {Spu2Core::kIir, Spu2Core::kWall, Spu2Core::kInputLeft}) {
    rig.global(0x760 + 0x14 + coefficient * 2, 0x7FFF);
  }
  rig.core(0, 0x19A, 0x0080);
  struct Case {
    uint16_t prev, source;
    int32_t input;
  };
  // Three full-scale terms in one direction saturate; the second case keeps within range.
  for (const Case& c : {Case{0x8000, 0x7FFF, 32767}, Case{0x0100, 0x0200, -1000}}) {
    SCOPED_TRACE(c.prev);
    int32_t l = 0, r = 0;
    auto& spu2 = rig.memory.spu2();
    if (spu().core(0).reverbHalfRate) spu2.stepReverb(0, 0, 0, l, r);  // the next call is an idle one
    rig.core(0, 0x2E2, 0x0000);  // the position back to 0
    std::vector<uint16_t> words(0x220, 0);
    words[0xFF] = c.prev;  // word(R[2] - 1)
    words[0x100] = 0x1111;
    words[0x200] = c.source;  // word(R[8])
    rig.upload(0x20000, words);
    const uint16_t before = spu().soundWord(0x20100);
    spu2.stepReverb(0, c.input, 0, l, r);
    EXPECT_EQ(spu().soundWord(0x20100), before);  // the idle half
    spu2.stepReverb(0, c.input, 0, l, r);
    const int32_t prev = static_cast<int16_t>(c.prev);
    const int32_t source = static_cast<int16_t>(c.source);
    const int32_t input = 0x7FFF * c.input >> 15;
    const int64_t expected = std::clamp<int64_t>(
        prev + ((static_cast<int64_t>((source * 0x7FFF >> 15) - prev + input) * 0x7FFF) >> 15), -32768, 32767);
    EXPECT_EQ(static_cast<int16_t>(spu().soundWord(0x20100)), expected);
    EXPECT_EQ(spu().core(0).reverbPosition, 1u);
  }
}

TEST_F(Spu2Test, NoiseVoicesPlayTheGeneratorAtItsClock) {
  rig.playVoice(0, 2, 0x9000, 0x1000);
  rig.mask(0, 0x184, 1u << 2);
  rig.core(0, 0x19A, 0x0300);  // the fastest clock: 7 << 15 a frame, 1.75 steps
  rig.keyOn(0, 1u << 2);
  int32_t state = 0;
  int32_t counter = 0;
  for (int frame = 0; frame < 50; ++frame) {
    frames(1);
    counter += 7 << 15;
    for (; counter >= 0x20000; counter -= 0x20000) {
      const int bit = 1 ^ (((state >> 15) ^ (state >> 12) ^ (state >> 11) ^ (state >> 10)) & 1);
      state = static_cast<int16_t>(static_cast<uint16_t>((state << 1) | bit));
    }
    ASSERT_EQ(spu().core(0).noiseState, state);
    ASSERT_EQ(voiceOf(0, 2).lastOutput, state * voiceOf(0, 2).envelopeLevel >> 15);
  }
  EXPECT_EQ(rig.nextAddress(0, 2), 0x9000u);  // the sample data never moved
}

// sox's measurement of a WAV file's left channel: rough frequency and RMS amplitude.
struct SoxStat {
  double frequency = 0;
  double rms = 0;
};
SoxStat soxStat(const std::string& path, const std::vector<std::string>& trim = {}) {
  std::vector<std::string> args = {"sox", path, "-n", "remix", "1"};
  args.insert(args.end(), trim.begin(), trim.end());
  args.push_back("stat");
  const auto run = zant::test::runProcess("/usr/bin/sox", args);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  SoxStat s;
  std::smatch m;
  if (std::regex_search(run.err, m, std::regex("Rough\\s+frequency:\\s+(-?[0-9.]+)"))) s.frequency = std::stod(m[1]);
  if (std::regex_search(run.err, m, std::regex("RMS\\s+amplitude:\\s+([0-9.]+)"))) s.rms = std::stod(m[1]);
  return s;
}

TEST_F(Spu2Test, LoopedSineThroughTheMixerMeasuresAsTheToneAndPitchHalvesIt) {
  // 336 samples: seven 48-sample periods (1 kHz at 48 kHz) in twelve blocks,
  // the first marking the loop start, the last looping.
  const std::vector<int16_t> pcm = zant::test::sine(336, 48, 16000);
  std::vector<uint8_t> flags(12, 0);
  flags[0] = 0x04;
  flags[11] = 0x03;
  const std::vector<uint16_t> adpcm = encodeAdpcm(pcm, flags);
  const std::vector<int16_t> decoded = decodeAll(adpcm);
  double sum = 0;
  for (int16_t s : decoded) sum += static_cast<double>(s) * s;
  const double voiceRms = std::sqrt(sum / static_cast<double>(decoded.size()));
  // Envelope 0x7FFF, voice volume 32766, core 0 master 32766, external input
  // 0x7FFF, core 1 master 32766 (each a x/32768 scale); sox reports to full scale.
  const double expectedRms = voiceRms * std::pow(32766.0 / 32768, 3) * std::pow(32767.0 / 32768, 2) / 32768;

  struct Case {
    uint16_t pitch;
    double frequency;
  };
  for (const Case& c : {Case{0x1000, 1000}, Case{0x0800, 500}}) {
    SCOPED_TRACE(c.pitch);
    rig.memory.reset();
    rig.upload(0x10000, adpcm);
    rig.playVoice(0, 0, 0x10000, c.pitch);
    rig.routeCore0Dry(1);
    rig.keyOn(0, 1);

    zant::test::TempDir dir;
    const std::string wav = dir.file("dump.wav");
    HostAudio::resetForTesting();
    ::setenv("ZANT_AUDIO_DUMP", wav.c_str(), 1);
    HostAudio::start();
    ::unsetenv("ZANT_AUDIO_DUMP");
    ASSERT_TRUE(HostAudio::dumping());
    std::vector<AudioFrame> chunk(64);
    for (int piece = 0; piece < 480000 / 64; ++piece) {
      for (auto& f : chunk) rig.memory.spu2().mixFrame(f.left, f.right);
      HostAudio::submit(chunk.data(), chunk.size());
    }
    HostAudio::stop();
    const std::string bytes = zant::test::readFile(wav);
    ASSERT_EQ(bytes.size(), 1920044u);
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    EXPECT_EQ(zant::bytes::load32(p + 4), 1920036u);
    EXPECT_EQ(zant::bytes::load32(p + 40), 1920000u);

    // The last second: 9.7 s past the sample's 7 ms, the loop still plays.
    const SoxStat s = soxStat(wav, {"trim", "9"});
    EXPECT_NEAR(s.frequency, c.frequency, c.frequency * 0.02);
    EXPECT_NEAR(s.rms, expectedRms, expectedRms * 0.03);
    EXPECT_EQ(voiceOf(0, 0).phase, Spu2Voice::kPhaseSustain);
  }
  HostAudio::resetForTesting();
}

TEST_F(Spu2Test, CoreZeroOutputLandsInSoundMemory) {
  rig.upload(0x9000, randomBlocks(std::vector<uint16_t>(32, 0x0002), 11));
  rig.playVoice(0, 0, 0x9000, 0x1000);
  rig.voice(0, 0, 2, 0x2000);  // right at half
  rig.routeCore0Dry(1);
  rig.keyOn(0, 1);
  std::vector<int16_t> heardLeft;
  for (int frame = 0; frame < 600; ++frame) {
    frames(1);
    heardLeft.push_back(left);
  }
  // Frames 512..599 overwrote the first 88 words; the rest hold frames 88..511.
  for (int i = 0; i < 512; ++i) {
    const int frame = i < 88 ? 512 + i : i;
    const int16_t core0 = static_cast<int16_t>(spu().soundWord(0x800 + i));
    ASSERT_EQ(static_cast<int16_t>(core0 * 0x7FFF >> 15) * 32766 >> 15, heardLeft[frame]) << i;
    ASSERT_NEAR(static_cast<int16_t>(spu().soundWord(0xA00 + i)), core0 / 2, 2) << i;
  }
  EXPECT_EQ(spu().sampleCounter(), 600u);
}

// A run of the mixer over random voices, envelopes, volumes, buses and
// effects with key-ons, key-offs and register changes along the way; the
// 64-bit FNV-1a hash of every frame and, at the end, of each voice's state
// and the sound memory the mixer writes.
struct MixerRun {
  const char* name;
  uint32_t seed;
  bool modulation;  // pitch modulation and noise voices
  bool reverb;
  bool sweeps;      // sweeping voice and master volumes
  uint32_t keyed;   // voices keyed on at the start (each core)
  uint64_t hash;
};

struct MixerRunResult {
  uint64_t hash = 14695981039346656037ull;
  uint32_t phases = 0;  // bit n: some voice was seen in phase n
  int soundingFrames = 0;
  bool sampleEnded = false;
};

MixerRunResult mixerRunHash(const MixerRun& run) {
  Spu2Rig rig;
  std::mt19937 random(run.seed);
  const auto bits = [&](uint32_t n) { return static_cast<uint32_t>(random()) & ((1u << n) - 1); };
  // Sounds: a looping sine, a one-shot and two loops over random blocks with
  // every filter and shift, one with its loop start flagged mid-way.
  std::vector<uint8_t> sineFlags(12, 0);
  sineFlags[0] = 0x04;
  sineFlags[11] = 0x03;
  rig.upload(0x10000, encodeAdpcm(zant::test::sine(336, 48, 12000), sineFlags));
  const auto headers = [&](size_t count, uint16_t loopStartAt, uint16_t lastFlags) {
    std::vector<uint16_t> h(count);
    for (size_t b = 0; b < count; ++b) h[b] = static_cast<uint16_t>(bits(8));
    if (loopStartAt < count) h[loopStartAt] |= 0x0400;
    h[count - 1] = static_cast<uint16_t>((h[count - 1] & 0xFF) | lastFlags << 8);
    return h;
  };
  rig.upload(0x12000, randomBlocks(headers(20, 99, 0x01), run.seed + 1));
  rig.upload(0x14000, randomBlocks(headers(30, 5, 0x03), run.seed + 2));
  rig.upload(0x16000, randomBlocks(headers(9, 99, 0x03), run.seed + 3));
  constexpr uint32_t kSounds[4] = {0x10000, 0x12000, 0x14000, 0x16000};

  // ADSR with rates that move within the run: attack, decay, sustain and
  // release rates and modes, and sustain levels of every kind.
  // (Each draw in its own statement: the order of operands is unspecified.)
  const auto adsr1 = [&] {
    const uint32_t mode = bits(1) << 15;
    const uint32_t attack = std::min(bits(7), 0x5Fu) << 8;
    return static_cast<uint16_t>(mode | attack | bits(8));
  };
  const auto adsr2 = [&] {
    const uint32_t modes = bits(3) << 13;
    const uint32_t sustain = std::min(bits(7), 0x6Fu) << 6;
    return static_cast<uint16_t>(modes | sustain | bits(6));
  };
  const auto pitch = [&] {
    const uint32_t p = bits(3) == 0 ? bits(16) : 0x0400 + bits(13);
    return static_cast<uint16_t>(p);
  };
  const auto sparse = [&](uint32_t n) {
    const uint32_t a = bits(n);
    return a & bits(n);
  };
  const auto volume = [&] {
    if (run.sweeps && bits(1) == 0) return static_cast<uint16_t>(0x8000 | bits(15));
    return static_cast<uint16_t>(bits(15));
  };
  for (int c = 0; c < 2; ++c) {
    for (int v = 0; v < Spu2Core::kVoices; ++v) {
      rig.voice(c, v, 0, volume());
      rig.voice(c, v, 2, volume());
      rig.voice(c, v, 4, pitch());
      rig.voice(c, v, 6, adsr1());
      rig.voice(c, v, 8, adsr2());
      rig.voiceAddress(c, v, 0, kSounds[bits(2)]);
    }
    for (uint32_t bus : {0x188u, 0x18Cu, 0x190u, 0x194u}) rig.mask(c, bus, bits(24));
    if (run.modulation) {
      rig.mask(c, 0x180, bits(24));
      rig.mask(c, 0x184, sparse(24));
    }
    rig.core(c, 0x198, static_cast<uint16_t>(bits(12) | (c == 0 ? 0x0C00 : 0x000C)));
    rig.core(c, 0x19A, static_cast<uint16_t>(bits(6) << 8 | (run.reverb ? 0x0080 : 0)));
    if (run.reverb) {
      const uint32_t start = 0x40000 + 0x20000 * c;
      rig.core(c, 0x2E0, static_cast<uint16_t>(start >> 16));
      rig.core(c, 0x2E2, 0);
      rig.core(c, 0x33C, static_cast<uint16_t>((start + 0x1FFFF) >> 16));
      for (uint32_t n = 0; n < 22; ++n) {
        const uint32_t address = 0x100 + bits(16);
        rig.core(c, 0x2E4 + n * 4, static_cast<uint16_t>(address >> 16));
        rig.core(c, 0x2E6 + n * 4, static_cast<uint16_t>(address));
      }
      const uint32_t globals = c ? 0x788 : 0x760;
      for (uint32_t r = 0x14; r <= 0x26; r += 2) rig.global(globals + r, static_cast<uint16_t>(bits(16)));
      rig.global(globals + 4, static_cast<uint16_t>(bits(16)));
      rig.global(globals + 6, static_cast<uint16_t>(bits(16)));
    }
    const uint32_t globals = c ? 0x788 : 0x760;
    rig.global(globals + 0, run.sweeps ? volume() : 0x3FFF);
    rig.global(globals + 2, run.sweeps ? volume() : 0x3FFF);
  }
  rig.global(0x790, static_cast<uint16_t>(bits(15)));
  rig.global(0x792, static_cast<uint16_t>(bits(15)));
  rig.keyOn(0, run.keyed);
  rig.keyOn(1, run.keyed);

  auto& spu = rig.memory.spu2();
  MixerRunResult result;
  const auto fold = [&](uint64_t value) {
    for (int i = 0; i < 8; ++i) result.hash = (result.hash ^ ((value >> (8 * i)) & 0xFF)) * 1099511628211ull;
  };
  for (int frame = 0; frame < 16000; ++frame) {
    if (frame % 250 == 125) {
      const int c = static_cast<int>(bits(1));
      const int v = static_cast<int>(bits(5) % Spu2Core::kVoices);
      const uint32_t change = bits(3);
      switch (change) {
        case 0: rig.keyOn(c, sparse(24)); break;
        case 1: rig.keyOff(c, sparse(24)); break;
        case 2: rig.voice(c, v, 4, pitch()); break;
        case 3: rig.voice(c, v, 6, adsr1()); break;  // mid-phase
        case 4: rig.voice(c, v, 8, adsr2()); break;
        case 5: {
          const uint32_t side = bits(1) * 2;
          rig.voice(c, v, side, volume());
          break;
        }
        case 6:
          if (run.reverb) rig.core(c, 0x19A, static_cast<uint16_t>(rig.coreRead(c, 0x19A) ^ 0x0080));
          break;
        default:
          if (run.modulation) rig.mask(c, 0x180, bits(24));
          break;
      }
    }
    int16_t left = 0, right = 0;
    spu.mixFrame(left, right);
    fold(static_cast<uint16_t>(left) | static_cast<uint32_t>(static_cast<uint16_t>(right)) << 16);
    result.soundingFrames += (left | right) != 0;
    for (int c = 0; c < 2; ++c) {
      for (const Spu2Voice& v : spu.core(c).voices) result.phases |= 1u << v.phase;
      result.sampleEnded |= spu.core(c).endFlags != 0;
    }
  }
  for (int c = 0; c < 2; ++c) {
    for (const Spu2Voice& v : spu.core(c).voices) {
      fold(static_cast<uint32_t>(v.envelopeLevel) | static_cast<uint64_t>(v.envelopeCounter) << 32);
      fold(static_cast<uint64_t>(v.phase) << 32 | static_cast<uint32_t>(v.lastOutput));
      fold(static_cast<uint32_t>(v.left.level) | static_cast<uint64_t>(static_cast<uint32_t>(v.right.level)) << 32);
      fold(v.nextAddress | static_cast<uint64_t>(v.decodePosition) << 32);
    }
  }
  for (uint32_t a = 0x800; a < 0xC00; ++a) fold(spu.soundWord(a));
  for (uint32_t a = 0x40000; a < 0x80000; a += 7) fold(spu.soundWord(a));
  return result;
}

// The hashes were recorded from the mixer the tests above check; a faster
// form of it, with or without wide vectors, must give the same bits.
TEST(Spu2Mixer, RandomRunsGiveTheRecordedOutput) {
  const MixerRun runs[] = {
      {"envelopes and key changes", 1, false, false, false, 0xFFFFFF, 0x42f56bdcf38814a1},
      {"a few voices", 2, false, false, false, 0x000421, 0x9b4d719f4fce04b7},
      {"modulation and noise", 3, true, false, false, 0xFFFFFF, 0xcb072d20c93c301e},
      {"reverb", 4, false, true, false, 0xFFFFFF, 0x1d3b649f8ee6109d},
      {"sweeps", 5, false, false, true, 0xFFFFFF, 0x9f52f6eb193b3a65},
      {"everything", 6, true, true, true, 0xFFFFFF, 0xbacd401d20a7f0ef},
      {"everything, some voices", 7, true, true, true, 0x0F0F0F, 0x948938084d43ad67},
  };
  for (const MixerRun& run : runs) {
    SCOPED_TRACE(run.name);
    const MixerRunResult result = mixerRunHash(run);
    EXPECT_EQ(result.hash, run.hash) << std::hex << "0x" << result.hash;
    // The run covers what it should: every envelope phase, ended samples, sound.
    EXPECT_EQ(result.phases, 0x1Fu);
    EXPECT_TRUE(result.sampleEnded);
    EXPECT_GT(result.soundingFrames, 12000);
  }
}

TEST_F(Spu2Test, DISABLED_TraceChild) {
  rig.core(1, 0x1AA, 0x0042);
  rig.upload(0x40, std::vector<uint16_t>(32, 1));
}

TEST(Spu2Trace, TraceFileNamedByTheEnvironmentHoldsEveryCall) {
  zant::test::TempDir dir;
  const auto run = zant::test::runProcess(
      "/proc/self/exe", {"child", "--gtest_also_run_disabled_tests", "--gtest_filter=Spu2Test.DISABLED_TraceChild"},
      {{"ZANT_SPU2_TRACE", dir.file("trace.txt")}});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const std::string trace = zant::test::readFile(dir.file("trace.txt"));
  EXPECT_NE(trace.find("0 write 5aa 42\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("0 dma writes, core 0: words, at 20 40\n"), std::string::npos) << trace;
}

}  // namespace
