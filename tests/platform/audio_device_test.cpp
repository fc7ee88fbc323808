#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_device.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace p = zant::platform;

namespace {

// Sets SDL_AUDIODRIVER for one test and puts the old value back.
class AudioDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("SDL_AUDIODRIVER")) saved_ = v;
  }
  void TearDown() override {
    p::closeAudioDevice();
    if (saved_) setenv("SDL_AUDIODRIVER", saved_->c_str(), 1);
    else unsetenv("SDL_AUDIODRIVER");
  }
  std::optional<std::string> saved_;
};

}  // namespace

TEST_F(AudioDeviceTest, OpensReadyAtFortyEightKilohertzStereoAndCloses) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  EXPECT_FALSE(p::audioDeviceReady());
  EXPECT_EQ(p::audioSampleRate(), 0);
  ASSERT_TRUE(p::openAudioDevice());
  EXPECT_TRUE(p::audioDeviceReady());
  EXPECT_EQ(p::audioSampleRate(), 48000);
  EXPECT_EQ(p::audioChannels(), 2);
  EXPECT_TRUE(p::openAudioDevice());  // already open: stays as it is
  EXPECT_TRUE(p::audioDeviceReady());
  p::closeAudioDevice();
  EXPECT_FALSE(p::audioDeviceReady());
  EXPECT_EQ(p::audioSampleRate(), 0);
  EXPECT_EQ(p::audioChannels(), 0);
  p::closeAudioDevice();  // closing twice does nothing
  ASSERT_TRUE(p::openAudioDevice());  // and it opens again
  EXPECT_TRUE(p::audioDeviceReady());
}

// A machine without a usable sound device: the device is simply not ready.
TEST_F(AudioDeviceTest, NoUsableDeviceLeavesItNotReady) {
  setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
  EXPECT_FALSE(p::openAudioDevice());
  EXPECT_FALSE(p::audioDeviceReady());
  EXPECT_EQ(p::audioSampleRate(), 0);
  p::closeAudioDevice();
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  EXPECT_TRUE(p::openAudioDevice());
}

namespace {

struct Wav {
  std::string bytes;
  uint32_t channels = 0;
  std::vector<int16_t> pcm;  // interleaved
};

// Runs sox to make a 16-bit WAV: rate, channels, then the effect chain.
Wav makeWav(const zant::test::TempDir& dir, const std::string& name, const std::string& rate,
            const std::string& channels, const std::vector<std::string>& effects) {
  const std::string path = dir.file(name);
  std::vector<std::string> args = {"sox", "-D", "-r", rate, "-c", channels, "-n", "-b", "16", path};
  args.insert(args.end(), effects.begin(), effects.end());
  const zant::test::ProcessResult made = zant::test::runProcess("/usr/bin/sox", args);
  EXPECT_EQ(made.exitCode, 0) << made.err;
  Wav wav;
  wav.bytes = zant::test::readFile(path);
  wav.channels = uint32_t(std::stoul(channels));
  // sox writes the plain 44-byte header for 16-bit PCM.
  if (wav.bytes.size() >= 44) {
    wav.pcm.resize((wav.bytes.size() - 44) / 2);
    if (!wav.pcm.empty()) std::memcpy(wav.pcm.data(), wav.bytes.data() + 44, wav.pcm.size() * 2);
  }
  return wav;
}

p::HostSound load(const Wav& wav) {
  return p::loadSound(reinterpret_cast<const uint8_t*>(wav.bytes.data()), wav.bytes.size());
}

std::vector<float> render(uint32_t frames) {
  std::vector<float> out(2 * size_t(frames), 123.0f);
  p::renderAudio(out.data(), frames);
  return out;
}

// The mixer called directly, with no device and no stream: only the host
// sounds are heard.
class HostSoundMixerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (p::HostSound s : made_) p::unloadSound(s);
    p::setAudioMasterVolume(1.0f);
  }
  p::HostSound keep(p::HostSound s) {
    if (s != 0) made_.push_back(s);
    return s;
  }
  zant::test::TempDir dir_;
  std::vector<p::HostSound> made_;
};

}  // namespace

// A sound lasts its frame count over its rate, divided by its pitch, at
// every pitch a sound request can ask for (4,096 over 1 to 65,535).
TEST_F(HostSoundMixerTest, PitchSetsHowLongASoundPlays) {
  struct Case {
    const char* rate;
    uint64_t frames;
    float pitch;
    uint64_t plays;  // output frames
  };
  const Case cases[] = {
      {"48000", 4096 * 64, 4096.0f, 64},   {"48000", 1000, 1.0f / 16.0f, 16000}, {"48000", 3000, 1.0f, 3000},
      {"24000", 2000, 1.0f, 4000},         {"44100", 44100, 2.0f, 24000},        {"8000", 4096 * 3 + 100, 4096.0f, 19}
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rate) + " Hz, " + std::to_string(c.frames) + " frames, pitch " + std::to_string(c.pitch));
    const Wav wav = makeWav(dir_, "tone.wav", c.rate, "1", {"synth", std::to_string(c.frames) + "s", "sine", "300"});
    const p::HostSound s = keep(load(wav));
    ASSERT_NE(s, 0u);
    p::setSoundPitch(s, c.pitch);
    p::playSound(s);
    uint64_t left = c.plays - 1;
    while (left > 0) {
      const uint32_t n = uint32_t(std::min<uint64_t>(left, 4096));
      render(n);
      left -= n;
    }
    EXPECT_TRUE(p::soundPlaying(s));
    render(1);
    EXPECT_FALSE(p::soundPlaying(s));
    p::unloadSound(s);
  }
}

// Output frames between source frames are interpolated linearly; a mono
// sound goes to both channels, a stereo one keeps its channels; volume and
// master volume scale it.
TEST_F(HostSoundMixerTest, MixesInterpolatedFramesScaledByVolume) {
  const Wav mono = makeWav(dir_, "mono.wav", "48000", "1", {"synth", "400s", "sine", "500"});
  const p::HostSound slow = keep(load(mono));
  ASSERT_NE(slow, 0u);
  p::setSoundPitch(slow, 1.0f / 16.0f);
  p::setSoundVolume(slow, 0.5f);
  p::playSound(slow);
  const std::vector<float> out = render(16 * 100);
  for (size_t m = 0; m + 1 < 100; m += 7) {
    const float a = float(mono.pcm[m]) / 32768.0f, b = float(mono.pcm[m + 1]) / 32768.0f;
    EXPECT_NEAR(out[2 * (16 * m)], 0.5f * a, 1e-6f) << m;
    EXPECT_NEAR(out[2 * (16 * m + 4)], 0.5f * (a + (b - a) * 0.25f), 1e-6f) << m;
    EXPECT_NEAR(out[2 * (16 * m + 8) + 1], 0.5f * (a + b) / 2.0f, 1e-6f) << m;
  }
  p::stopSound(slow);
  EXPECT_FALSE(p::soundPlaying(slow));

  const Wav stereo = makeWav(dir_, "stereo.wav", "48000", "2", {"synth", "300s", "sine", "440", "sine", "1320"});
  const p::HostSound both = keep(load(stereo));
  ASSERT_NE(both, 0u);
  p::setAudioMasterVolume(0.25f);
  p::playSound(both);
  const std::vector<float> st = render(200);
  for (size_t k = 0; k < 200; k += 13) {
    EXPECT_FLOAT_EQ(st[2 * k], 0.25f * float(stereo.pcm[2 * k]) / 32768.0f) << k;
    EXPECT_FLOAT_EQ(st[2 * k + 1], 0.25f * float(stereo.pcm[2 * k + 1]) / 32768.0f) << k;
  }
  // Stopped and finished sounds add nothing.
  p::stopSound(both);
  const std::vector<float> quiet = render(64);
  for (float v : quiet) ASSERT_EQ(v, 0.0f);
}

TEST_F(HostSoundMixerTest, ImagesWithoutFramesAndUnknownSoundsDoNothing) {
  const size_t before = p::loadedSoundCount();
  const Wav empty = makeWav(dir_, "empty.wav", "48000", "1", {"trim", "0", "0"});
  EXPECT_EQ(load(empty), 0u);
  const std::string junk = "RIFF this is not a wave file at all........";
  EXPECT_EQ(p::loadSound(reinterpret_cast<const uint8_t*>(junk.data()), junk.size()), 0u);
  EXPECT_EQ(p::loadSound(nullptr, 0), 0u);
  EXPECT_EQ(p::loadedSoundCount(), before);

  const Wav wav = makeWav(dir_, "short.wav", "48000", "1", {"synth", "100s", "sine", "700"});
  const p::HostSound s = load(wav);
  ASSERT_NE(s, 0u);
  p::setSoundPitch(s, 0.0f);   // ignored
  p::setSoundPitch(s, -2.0f);  // ignored
  p::playSound(s);
  render(99);
  EXPECT_TRUE(p::soundPlaying(s));
  render(1);
  EXPECT_FALSE(p::soundPlaying(s));
  p::unloadSound(s);
  EXPECT_EQ(p::loadedSoundCount(), before);
  // Gone: every call on it does nothing.
  p::playSound(s);
  EXPECT_FALSE(p::soundPlaying(s));
  p::unloadSound(s);
}

namespace {
void constantStream(int16_t* frames, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    frames[2 * i] = 16384;
    frames[2 * i + 1] = -8192;
  }
}
}  // namespace

// The device pulls the installed stream and plays its 16-bit frames as
// float; the stream needs a ready device and goes when the device closes.
TEST_F(AudioDeviceTest, PlaysThePulledStreamAsFloat) {
  EXPECT_FALSE(p::startAudioStream(&constantStream));  // not ready
  EXPECT_FALSE(p::audioStreamPlaying());
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  ASSERT_TRUE(p::openAudioDevice());
  ASSERT_TRUE(p::startAudioStream(&constantStream));
  EXPECT_TRUE(p::audioStreamPlaying());
  std::vector<float> out = render(3000);  // more than one of the mixer's pieces
  for (size_t k = 0; k < 3000; ++k) {
    ASSERT_EQ(out[2 * k], 0.5f) << k;
    ASSERT_EQ(out[2 * k + 1], -0.25f) << k;
  }
  p::setAudioMasterVolume(0.5f);
  out = render(8);
  EXPECT_EQ(out[0], 0.25f);
  EXPECT_EQ(out[1], -0.125f);
  p::setAudioMasterVolume(1.0f);
  p::stopAudioStream();
  EXPECT_FALSE(p::audioStreamPlaying());
  out = render(8);
  EXPECT_EQ(out[0], 0.0f);
  ASSERT_TRUE(p::startAudioStream(&constantStream));
  p::closeAudioDevice();
  EXPECT_FALSE(p::audioStreamPlaying());
}
