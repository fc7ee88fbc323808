// A tone played through the whole IOP: an IRX module uploads an ADPCM sine
// by DMA channel 4, sets up voice 0 and both cores and keys the voice on;
// the batch run renders the frames, the host audio dumps them to a WAV file,
// and sox measures what was heard.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "iop/host_audio.h"
#include "iop/iop_emulator_impl.h"
#include "platform/bytes.h"
#include "tests/support/iop_host_double.h"
#include "tests/support/irx_fixtures.h"
#include "tests/support/sox_stat.h"
#include "tests/support/spu2_rig.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace zant::test {
namespace {

using zant::iop::detail::IopEmulator;

constexpr uint32_t kSoundAddress = 0x5000;  // where the sample goes in sound memory
constexpr double kAmplitude = 20000.0;
// 2,688 samples: eight whole periods of 48 samples in 96 whole blocks, so
// the loop back to the first block continues the sine.
constexpr size_t kSampleLength = 8 * 336;
constexpr uint16_t kVoiceVolume = 0x2000;     // level 16384: one half
constexpr uint16_t kMasterVolume = 0x3FFF;    // level 32766
constexpr uint16_t kExternalVolume = 0x6000;  // three quarters

// The module's start: register writes through the window at 0xBF900000
// (`spu offset, value`), the DMA through channel 4's registers, then the
// key-on; it answers 1 (not resident).
std::string toneModuleSource(uint16_t pitch, const std::vector<uint16_t>& adpcm) {
  std::ostringstream s;
  s << R"(
        .set noreorder
        .macro spu offset, value
        li $9, \value
        sh $9, \offset($8)
        .endm
        .text
        .globl _start
_start: lui $8, 0xBF90
)";
  auto spu = [&](uint32_t offset, uint32_t value) { s << "        spu " << offset << ", " << value << "\n"; };
  spu(0x1A8, kSoundAddress >> 16);  // core 0's transfer address
  spu(0x1AA, kSoundAddress & 0xFFFF);
  s << "        la $10, adpcm\n"
       "        lui $11, 0xBF80\n"
       "        sw $10, 0x10C0($11)\n"
       "        li $9, "
    << ((adpcm.size() / 32) << 16 | 16)
    << "\n"
       "        sw $9, 0x10C4($11)\n"
       "        li $9, 0x01000201\n"
       "        sw $9, 0x10C8($11)\n";
  spu(0x000, kVoiceVolume);  // voice 0: volumes, pitch, ADSR
  spu(0x002, kVoiceVolume);
  spu(0x004, pitch);
  spu(0x006, 0x000F);  // linear attack at the fastest rate, sustain level 15
  spu(0x008, 0x0000);  // sustain rising linearly to the top
  spu(0x1C0, kSoundAddress >> 16);  // start and loop addresses
  spu(0x1C2, kSoundAddress & 0xFFFF);
  spu(0x1C4, kSoundAddress >> 16);
  spu(0x1C6, kSoundAddress & 0xFFFF);
  spu(0x188, 1);       // voice 0 on core 0's dry left and right buses
  spu(0x190, 1);
  spu(0x198, 0x0C00);  // core 0: dry buses to its output
  spu(0x598, 0x000C);  // core 1: external input (core 0's output) to its output
  spu(0x790, kExternalVolume);
  spu(0x792, kExternalVolume);
  for (uint32_t master : {0x760u, 0x762u, 0x788u, 0x78Au}) spu(master, kMasterVolume);
  spu(0x1A0, 1);  // key on voice 0
  s << "        jr $31\n"
       "        addiu $2, $0, 1\n"
       "        .data\n"
       "        .balign 64\n"
       "adpcm:\n";
  for (size_t i = 0; i < adpcm.size(); i += 8) {
    s << "        .hword ";
    for (size_t j = i; j < i + 8 && j < adpcm.size(); ++j) s << (j > i ? ", " : "") << adpcm[j];
    s << "\n";
  }
  s << iopModuleInfo("tone");
  return s.str();
}

// The 1 kHz sine as ADPCM, looping from its first block at its last; padded
// to whole 64-byte DMA blocks.
std::vector<uint16_t> toneSample() {
  std::vector<uint8_t> flags(kSampleLength / 28, 0);
  flags.front() = 0x04;
  flags.back() = 0x03;
  std::vector<uint16_t> words = encodeAdpcm(sine(kSampleLength, 48, kAmplitude), flags);
  words.resize((words.size() + 31) / 32 * 32);
  return words;
}

class Spu2ToneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("ZANT_TURBO");
    unsetenv("ZANT_AUDIO_STATS");
    HostAudio::resetForTesting();
  }
  void TearDown() override {
    unsetenv("ZANT_AUDIO_DUMP");
    HostAudio::resetForTesting();
  }

  // Loads the tone module and runs the IOP for `seconds` of emulated time
  // (EE cycles handed over 64 frames at a time) with the dump at `path`.
  void play(uint16_t pitch, int seconds, const std::string& path) {
    const BuiltIopModule module = buildIopModule({{"tone.s", toneModuleSource(pitch, toneSample())}});
    RecordingIopHost host;
    host.toHostAudio = true;
    host.resolvedPaths["host0:tone.irx"] = "/host/tone.irx";
    host.hostFiles["/host/tone.irx"] = module.image;
    IopEmulator emulator = IopEmulator::create(host);
    setenv("ZANT_AUDIO_DUMP", path.c_str(), 1);
    HostAudio::start();
    ASSERT_TRUE(HostAudio::dumping());
    ASSERT_GT(emulator.loadModule("host0:tone.irx", nullptr, 0).moduleId, 0);

    constexpr uint64_t kEeCyclesPerSubmit = 64 * 768 * 8;
    for (int i = 0; i < seconds * 48000 / 64; ++i) emulator.advance(kEeCyclesPerSubmit);
    HostAudio::stop();
    EXPECT_EQ(host.audioSubmissions.size(), uint64_t(seconds) * 48000 / 64);

    const auto& core0 = emulator.impl().memory.spu2().core(0);
    EXPECT_NE(core0.voices[0].phase, zant::iop::detail::Spu2Voice::kPhaseOff);
    EXPECT_EQ(core0.endFlags & 1, 1u) << "the voice passed its loop end";
  }

  // `sox <path> -n [trim <from>] remix <channel> stat`, the report of one
  // channel (1 left, 2 right): stat over both channels at once takes its
  // rough frequency from the differences of interleaved samples, which two
  // equal channels make too low by the square root of two.
  static std::string stat(const std::string& path, int channel, int from = 0) {
    std::vector<std::string> args = {"sox", path, "-n"};
    if (from > 0) args.insert(args.end(), {"trim", std::to_string(from)});
    args.insert(args.end(), {"remix", std::to_string(channel), "stat"});
    const ProcessResult r = runProcess("/usr/bin/sox", args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.err;
  }

  // The RMS the volumes predict, full scale 1: the sine's RMS through the
  // full envelope, the voice volume, core 0's master volume, core 1's
  // external-input volume and its master volume.
  static double predictedRms() {
    const double gain = 32767.0 / 32768 * (2.0 * kVoiceVolume / 32768) * (2.0 * kMasterVolume / 32768) *
                        (kExternalVolume / 32768.0) * (2.0 * kMasterVolume / 32768);
    return kAmplitude / std::sqrt(2.0) * gain / 32768;
  }

  TempDir dir;
};

TEST_F(Spu2ToneTest, ADmaUploadedSinePlaysAtOneKilohertzWithThePredictedLevel) {
  const std::string path = dir.file("dump.wav");
  play(0x1000, 10, path);

  const std::string wav = readFile(path);
  ASSERT_EQ(wav.size(), 44u + 1920000u);
  const auto* bytes = reinterpret_cast<const uint8_t*>(wav.data());
  EXPECT_EQ(zant::bytes::load<uint32_t>(bytes + 4), 1920036u);
  EXPECT_EQ(zant::bytes::load<uint32_t>(bytes + 40), 1920000u);

  for (int channel : {1, 2}) {
    const std::string whole = stat(path, channel);
    EXPECT_NEAR(soxStat(whole, "Length (seconds)"), 10.0, 1e-6) << whole;
    EXPECT_NEAR(soxStat(whole, "Rough   frequency"), 1000.0, 10.0) << whole;
    EXPECT_NEAR(soxStat(whole, "RMS     amplitude"), predictedRms(), 0.01 * predictedRms()) << whole;
    // The sample lasts 56 ms; its loop keeps the tone to the end.
    const std::string last = stat(path, channel, 9);
    EXPECT_NEAR(soxStat(last, "Length (seconds)"), 1.0, 1e-6) << last;
    EXPECT_NEAR(soxStat(last, "Rough   frequency"), 1000.0, 10.0) << last;
    EXPECT_NEAR(soxStat(last, "RMS     amplitude"), predictedRms(), 0.01 * predictedRms()) << last;
  }
}

TEST_F(Spu2ToneTest, PitchHalfAsHighHalvesTheFrequency) {
  const std::string path = dir.file("half.wav");
  play(0x800, 2, path);
  const std::string report = stat(path, 1);
  EXPECT_NEAR(soxStat(report, "Rough   frequency"), 500.0, 5.0) << report;
  EXPECT_NEAR(soxStat(report, "RMS     amplitude"), predictedRms(), 0.01 * predictedRms()) << report;
}

}  // namespace
}  // namespace zant::test
