#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "iop/host_audio.h"
#include "platform/audio_device.h"

namespace {

class HostAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("ZANT_TURBO");
    HostAudio::resetForTesting();
  }
  void TearDown() override {
    unsetenv("ZANT_TURBO");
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
