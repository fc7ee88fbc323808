#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/audio_device.h"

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
