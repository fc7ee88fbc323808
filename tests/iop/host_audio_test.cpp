#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "iop/host_audio.h"
#include "platform/audio_device.h"
#include "platform/bytes.h"
#include "tests/support/sox_stat.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

class HostAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("ZANT_TURBO");
    unsetenv("ZANT_AUDIO_DUMP");
    unsetenv("ZANT_AUDIO_STATS");
    HostAudio::resetForTesting();
  }
  void TearDown() override {
    unsetenv("ZANT_TURBO");
    unsetenv("ZANT_AUDIO_DUMP");
    unsetenv("ZANT_AUDIO_STATS");
    HostAudio::resetForTesting();
    zant::platform::closeAudioDevice();
  }
};

TEST_F(HostAudioTest, VolumeIsHeldToTheUnitRangeAndSilencedWhileMuted) {
  EXPECT_FLOAT_EQ(HostAudio::volume(), 1.0f);
  struct Case {
    float in, kept;
  };
  const Case cases[] = {{0.5f, 0.5f}, {1.5f, 1.0f}, {-0.25f, 0.0f}, {std::nanf(""), 0.0f}, {0.0f, 0.0f}, {1.0f, 1.0f}};
  for (const Case& c : cases) {
    HostAudio::setVolume(c.in);
    EXPECT_FLOAT_EQ(HostAudio::volume(), c.kept) << c.in;
    EXPECT_FLOAT_EQ(HostAudio::masterVolume(), c.kept) << c.in;
  }
  HostAudio::setVolume(0.6f);
  HostAudio::setMuted(true);
  EXPECT_TRUE(HostAudio::muted());
  EXPECT_FLOAT_EQ(HostAudio::masterVolume(), 0.0f);
  HostAudio::setVolume(0.3f);  // remembered, not applied while muted
  EXPECT_FLOAT_EQ(HostAudio::masterVolume(), 0.0f);
  HostAudio::setMuted(false);
  EXPECT_FLOAT_EQ(HostAudio::masterVolume(), 0.3f);
}

TEST_F(HostAudioTest, StartsOnlyWithAReadyDeviceAndWithoutTurbo) {
  HostAudio::start();
  EXPECT_FALSE(HostAudio::started());  // no device yet

  setenv("SDL_AUDIODRIVER", "dummy", 1);
  ASSERT_TRUE(zant::platform::openAudioDevice());
  struct Case {
    const char* turbo;  // null: unset
    bool starts;
  };
  const Case cases[] = {{nullptr, true}, {"", true}, {"0", true}, {"1", false}, {"yes", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.turbo ? c.turbo : "(unset)");
    if (c.turbo) setenv("ZANT_TURBO", c.turbo, 1);
    else unsetenv("ZANT_TURBO");
    HostAudio::stop();
    HostAudio::start();
    EXPECT_EQ(HostAudio::started(), c.starts);
  }
  HostAudio::stop();
  EXPECT_FALSE(HostAudio::started());
}

}  // namespace

namespace {

// Frame n of the test stream: left n, right -n (mod 2^15), so every output
// frame tells where in the stream the reader stood.
AudioFrame rampFrame(uint64_t n) {
  const int16_t v = int16_t(n & 0x7FFF);
  return {v, int16_t(-v)};
}

void submitRamp(uint64_t from, uint64_t count) {
  std::vector<AudioFrame> frames(count);
  for (uint64_t i = 0; i < count; ++i) frames[i] = rampFrame(from + i);
  HostAudio::submit(frames.data(), count);
}

struct Pulled {
  std::vector<int16_t> samples;
  int16_t left(size_t i) const { return samples[2 * i]; }
  int16_t right(size_t i) const { return samples[2 * i + 1]; }
  bool silentFrom(size_t first) const {
    for (size_t i = 2 * first; i < samples.size(); ++i)
      if (samples[i] != 0) return false;
    return true;
  }
};

Pulled pull(uint32_t count) {
  Pulled p;
  p.samples.assign(2 * size_t(count), int16_t(0x5555));  // poisoned: every frame must be written
  HostAudio::streamCallback(p.samples.data(), count);
  return p;
}

uint32_t le32(const std::string& bytes, size_t at) {
  return zant::bytes::load32(reinterpret_cast<const uint8_t*>(bytes.data()) + at);
}

}  // namespace

TEST_F(HostAudioTest, PlaysOnlyOnceTheTargetIsBuffered) {
  struct Case {
    uint64_t written;
    bool plays;
  };
  const Case cases[] = {{0, false}, {2399, false}, {2400, true}, {5000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    HostAudio::resetForTesting();
    submitRamp(0, c.written);
    const Pulled out = pull(256);
    const HostAudio::ReaderState st = HostAudio::readerState();
    EXPECT_EQ(st.primed, c.plays);
    EXPECT_EQ(st.dryRuns, 0u);
    if (!c.plays) {
      EXPECT_TRUE(out.silentFrom(0));
      EXPECT_EQ(st.consumed, 0u);
      continue;
    }
    EXPECT_EQ(out.left(0), 0);
    EXPECT_EQ(out.left(1), 1);
    EXPECT_EQ(out.right(1), -1);
    EXPECT_GE(st.consumed, 256u);
    EXPECT_LE(st.consumed, 258u);
  }
}

TEST_F(HostAudioTest, SkipsOnceToTheNewestTargetWhenTooMuchWaits) {
  submitRamp(0, 20000);
  const Pulled first = pull(256);
  HostAudio::ReaderState st = HostAudio::readerState();
  EXPECT_EQ(st.skips, 1u);
  EXPECT_TRUE(st.primed);
  EXPECT_EQ(first.left(0), int16_t(17600 & 0x7FFF));
  // Level 2,400 after the skip: step 1, so 256 frames read 256.
  EXPECT_EQ(st.consumed, 17600u + 256u);
  EXPECT_EQ(first.left(255), int16_t((17600 + 255) & 0x7FFF));
  pull(256);
  EXPECT_EQ(HostAudio::readerState().skips, 1u);  // 2,144 waiting now: no second skip

  // 9,600 waiting is still in bounds; one more is not.
  HostAudio::resetForTesting();
  submitRamp(0, 9600);
  pull(16);
  EXPECT_EQ(HostAudio::readerState().skips, 0u);
  HostAudio::resetForTesting();
  submitRamp(0, 9601);
  pull(16);
  EXPECT_EQ(HostAudio::readerState().skips, 1u);
}

TEST_F(HostAudioTest, StepsFasterAboveTheTargetAndSlowerBelowIt) {
  struct StepCase {
    double level, step;
  };
  const StepCase steps[] = {{-50, 0.995}, {0, 0.995}, {1200, 0.9975}, {2400, 1.0}, {3600, 1.0025}, {4800, 1.005}, {9600, 1.005}};
  for (const StepCase& c : steps) EXPECT_DOUBLE_EQ(HostAudio::stepForLevel(c.level), c.step) << c.level;

  // Through the callback: the level starts at what waits when playing
  // begins, and n frames out advance the read position by n steps.
  struct PullCase {
    uint64_t waiting;
    double step;
  };
  const PullCase pulls[] = {{2400, 1.0}, {4800, 1.005}, {9600, 1.005}};
  for (const PullCase& c : pulls) {
    SCOPED_TRACE(c.waiting);
    HostAudio::resetForTesting();
    submitRamp(0, c.waiting);
    const Pulled out = pull(1000);
    const HostAudio::ReaderState st = HostAudio::readerState();
    EXPECT_NEAR(double(st.consumed) + st.phase, 1000.0 * c.step, 1e-6);
    for (size_t k = 0; k < 1000; k += 111) {
      // Linear interpolation of the ramp, truncated: the position itself.
      EXPECT_NEAR(out.left(k), double(k) * c.step, 1.0) << k;
      EXPECT_EQ(out.right(k), -out.left(k)) << k;
    }
  }
}

TEST_F(HostAudioTest, RunningDryPlaysWhatItCanAndPrimesAgain) {
  submitRamp(0, 2400);
  Pulled out = pull(3000);
  HostAudio::ReaderState st = HostAudio::readerState();
  // Interpolation needs a following frame: 2,399 frames play.
  EXPECT_EQ(out.left(2398), 2398);
  EXPECT_TRUE(out.silentFrom(2399));
  EXPECT_EQ(st.dryRuns, 1u);
  EXPECT_FALSE(st.primed);
  EXPECT_EQ(st.consumed, 2399u);

  // One frame waits; 2,398 more make 2,399, still short of the target.
  submitRamp(2400, 2398);
  out = pull(64);
  st = HostAudio::readerState();
  EXPECT_TRUE(out.silentFrom(0));
  EXPECT_EQ(st.consumed, 2399u);
  EXPECT_EQ(st.dryRuns, 1u);

  submitRamp(4798, 1);
  out = pull(64);
  st = HostAudio::readerState();
  EXPECT_TRUE(st.primed);
  EXPECT_EQ(out.left(0), 2399);
  EXPECT_EQ(out.left(63), 2399 + 63);
  EXPECT_EQ(st.dryRuns, 1u);
}

// The game thread's 64-frame pieces against the device's pulls, both at
// 48 kHz: after priming the tone never drops out.
TEST_F(HostAudioTest, SteadyToneHasNoGapAfterPriming) {
  constexpr double kAmplitude = 12000.0;
  uint64_t made = 0;
  auto submitTone = [&](uint64_t count) {
    std::vector<AudioFrame> frames(count);
    for (uint64_t i = 0; i < count; ++i, ++made) {
      const int16_t v = int16_t(std::lround(kAmplitude * std::sin(2.0 * M_PI * 1000.0 * double(made) / 48000.0)));
      frames[i] = {v, v};
    }
    HostAudio::submit(frames.data(), count);
  };
  while (made < 4800) submitTone(64);
  std::vector<int16_t> heard;
  for (int round = 0; round < 3000; ++round) {  // four seconds
    submitTone(64);
    const Pulled out = pull(64);
    heard.insert(heard.end(), out.samples.begin(), out.samples.end());
    const HostAudio::ReaderState st = HostAudio::readerState();
    const uint64_t waiting = st.written - st.consumed;
    ASSERT_GE(waiting, 2400u - 64u) << round;
    ASSERT_LE(waiting, 9600u) << round;
  }
  const HostAudio::ReaderState st = HostAudio::readerState();
  EXPECT_EQ(st.dryRuns, 0u);
  EXPECT_EQ(st.skips, 0u);
  // Every period of the tone is there at full strength, in both channels.
  for (size_t start = 0; start + 48 <= heard.size() / 2; start += 48) {
    int peak = 0;
    for (size_t k = start; k < start + 48; ++k) {
      peak = std::max(peak, std::abs(int(heard[2 * k])));
      ASSERT_EQ(heard[2 * k], heard[2 * k + 1]) << k;
    }
    ASSERT_GT(peak, int(0.95 * kAmplitude)) << start;
  }
}

// Ten seconds recorded: the header holds the placeholder while recording and
// the real sizes once stopped; sox reads it as ten seconds of 48 kHz stereo.
// The statistics line comes at ten seconds.
TEST_F(HostAudioTest, DumpRecordsTheStreamAndStatisticsComeEveryTenSeconds) {
  zant::test::TempDir dir;
  const std::string path = dir.file("dump.wav");
  setenv("ZANT_AUDIO_DUMP", path.c_str(), 1);
  setenv("ZANT_AUDIO_STATS", "1", 1);
  HostAudio::start();  // no device: no stream, but the dump and statistics
  EXPECT_FALSE(HostAudio::started());
  ASSERT_TRUE(HostAudio::dumping());

  testing::internal::CaptureStderr();
  std::vector<AudioFrame> piece(64);
  uint64_t made = 0;
  for (; made + 64 <= 480000 - 64; made += 64) {
    for (uint64_t i = 0; i < 64; ++i) piece[i] = rampFrame(made + i);
    HostAudio::submit(piece.data(), 64);
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");
  const std::string partial = zant::test::readFile(path);
  ASSERT_GE(partial.size(), 44u);
  EXPECT_EQ(partial.compare(0, 4, "RIFF"), 0);
  EXPECT_EQ(le32(partial, 4), 0x7FFFF000u + 36u);
  EXPECT_EQ(le32(partial, 40), 0x7FFFF000u);

  testing::internal::CaptureStderr();
  for (uint64_t i = 0; i < 64; ++i) piece[i] = rampFrame(made + i);
  HostAudio::submit(piece.data(), 64);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[audio] 10 s made, 480000 frames waiting (about 2400), ran dry 0 times, skipped ahead 0 times\n");

  HostAudio::stop();
  EXPECT_FALSE(HostAudio::dumping());
  const std::string wav = zant::test::readFile(path);
  ASSERT_EQ(wav.size(), 44u + 1920000u);
  EXPECT_EQ(le32(wav, 4), 1920036u);
  EXPECT_EQ(le32(wav, 40), 1920000u);
  // Frames as written, little-endian.
  EXPECT_EQ(zant::bytes::load<int16_t>(reinterpret_cast<const uint8_t*>(wav.data()) + 44 + 4 * 1234), 1234);
  EXPECT_EQ(zant::bytes::load<int16_t>(reinterpret_cast<const uint8_t*>(wav.data()) + 44 + 4 * 1234 + 2), -1234);

  const zant::test::ProcessResult sox = zant::test::runProcess("/usr/bin/soxi", {"soxi", path});
  ASSERT_EQ(sox.exitCode, 0) << sox.err;
  EXPECT_NE(sox.out.find("Channels       : 2"), std::string::npos) << sox.out;
  EXPECT_NE(sox.out.find("Sample Rate    : 48000"), std::string::npos) << sox.out;
  EXPECT_NE(sox.out.find("Duration       : 00:00:10.00 = 480000 samples"), std::string::npos) << sox.out;
}

// The data size stops short of what the header's 32-bit fields hold, with a
// single warning; later frames still reach the ring.
TEST_F(HostAudioTest, DumpStopsGrowingBeforeItsSizesWouldWrap) {
  zant::test::TempDir dir;
  const std::string path = dir.file("long.wav");
  setenv("ZANT_AUDIO_DUMP", path.c_str(), 1);
  HostAudio::start();
  ASSERT_TRUE(HostAudio::dumping());
  HostAudio::setDumpBytesForTesting(HostAudio::kDumpMostBytes - 64 * 4 - 1);

  testing::internal::CaptureStderr();
  submitRamp(0, 64);  // fits, one byte short of the limit
  const std::string quiet = testing::internal::GetCapturedStderr();
  EXPECT_EQ(quiet, "");
  testing::internal::CaptureStderr();
  submitRamp(64, 64);
  submitRamp(128, 64);
  submitRamp(192, 1);
  const std::string warned = testing::internal::GetCapturedStderr();
  EXPECT_EQ(warned, "[audio] the dump reached the largest size a WAV file holds; it records nothing more\n");
  EXPECT_EQ(HostAudio::readerState().written, 193u);

  HostAudio::stop();
  const std::string wav = zant::test::readFile(path);
  ASSERT_EQ(wav.size(), 44u + 256u);
  EXPECT_EQ(le32(wav, 40), uint32_t(HostAudio::kDumpMostBytes - 1));
  EXPECT_EQ(le32(wav, 4), uint32_t(HostAudio::kDumpMostBytes - 1 + 36));  // 0xFFFFFFFE: no wrap
  EXPECT_GT(le32(wav, 4), le32(wav, 40));
}

TEST_F(HostAudioTest, AnUnopenableDumpIsSimplyAbsent) {
  zant::test::TempDir dir;
  const std::string path = dir.file("no-such-folder/dump.wav");
  setenv("ZANT_AUDIO_DUMP", path.c_str(), 1);
  testing::internal::CaptureStderr();
  HostAudio::start();
  submitRamp(0, 64);
  HostAudio::stop();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(HostAudio::dumping());
  EXPECT_EQ(HostAudio::readerState().written, 64u);
}

TEST_F(HostAudioTest, TheDeviceMasterVolumeFollowsVolumeAndMute) {
  HostAudio::setVolume(0.4f);
  EXPECT_FLOAT_EQ(zant::platform::audioMasterVolume(), 0.4f);
  HostAudio::setMuted(true);
  EXPECT_FLOAT_EQ(zant::platform::audioMasterVolume(), 0.0f);
  HostAudio::setMuted(false);
  EXPECT_FLOAT_EQ(zant::platform::audioMasterVolume(), 0.4f);
}

// Through a real device driver: SDL's "disk" driver writes what it plays to a
// file, paced in real time, so this only checks that a tone fed at 48 kHz
// comes out as that tone and as long as what the device took of it.
TEST_F(HostAudioTest, ToneThroughTheDiskDriverKeepsItsPitchAndLength) {
  zant::test::TempDir dir;
  const std::string raw = dir.file("played.raw");
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", raw.c_str(), 1);
  const bool opened = zant::platform::openAudioDevice();
  unsetenv("SDL_DISKAUDIOFILE");
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  ASSERT_TRUE(opened);
  HostAudio::start();
  ASSERT_TRUE(HostAudio::started());

  constexpr double kSeconds = 2.0;
  uint64_t made = 0;
  std::vector<AudioFrame> piece(64);
  auto submitTone = [&] {
    for (AudioFrame& f : piece) {
      const int16_t v = int16_t(std::lround(10000.0 * std::sin(2.0 * M_PI * 1000.0 * double(made++) / 48000.0)));
      f = {v, v};
    }
    HostAudio::submit(piece.data(), piece.size());
  };
  // Fed as the device plays, about 100 ms ahead of what its file holds
  // (8 bytes a frame): a device thread slowed down (sanitizers, a loaded
  // machine) then plays fewer frames a second, not fewer frames.
  const uint64_t wanted = uint64_t(kSeconds * 48000);
  auto played = [&] {
    std::error_code error;
    const uintmax_t bytes = std::filesystem::file_size(raw, error);
    return error ? uint64_t(0) : uint64_t(bytes / 8);
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (uint64_t done = played(); done < wanted && std::chrono::steady_clock::now() < deadline; done = played()) {
    while (made < done + 4800) submitTone();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  HostAudio::stop();
  zant::platform::closeAudioDevice();

  const zant::test::ProcessResult stat = zant::test::runProcess(
      "/usr/bin/sox", {"sox", "-t", "raw", "-r", "48000", "-e", "floating-point", "-b", "32", "-c", "2", raw, "-n", "remix", "1", "stat"});
  ASSERT_EQ(stat.exitCode, 0) << stat.err;
  EXPECT_NEAR(zant::test::soxStat(stat.err, "Rough   frequency"), 1000.0, 50.0) << stat.err;
  EXPECT_GE(zant::test::soxStat(stat.err, "Length (seconds)"), 0.9 * kSeconds) << stat.err;
  EXPECT_NEAR(zant::test::soxStat(stat.err, "Maximum amplitude"), 10000.0 / 32768.0, 0.01) << stat.err;
}
