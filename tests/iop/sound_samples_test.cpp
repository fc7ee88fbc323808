/*
 * Drives playSoundRequest with hand-built requests in a small block of guest memory and checks
 * which cached sample starts, at what speed and for how long. The fixture fills a SoundSampleCache
 * directly, writes requests through Guest, and reads the outcome from the cache's `playing` list
 * and the platform's count of loaded sounds. Rendering audio frames moves playback forward, so
 * lengths are measured in output frames instead of waiting. A fresh cache serves each test, and
 * destroying it at the end must bring the sound count back to its starting value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "iop/host_audio.h"
#include "platform/audio_device.h"
#include "platform/bytes.h"

namespace p = zant::platform;

namespace {

constexpr uint32_t kSid = 0x80000701;
constexpr uint32_t kGuestBase = 0x00100000;
constexpr uint32_t kGuestBytes = 0x10000;
constexpr uint32_t kRequest = kGuestBase + 0x100;

// A little guest memory: ranges wholly inside it are reachable.
struct Guest {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kGuestBytes);
  // The returned function reads `bytes` anew on each call, so the vector may be refilled, but the
  // Guest must outlive it. The end is computed in 64 bits, so an address near 2^32 cannot wrap
  // into range.
  zant::iop::GuestRange range() {
    return [this](uint32_t address, uint32_t size) -> const uint8_t* {
      if (address < kGuestBase || uint64_t(address) + size > uint64_t(kGuestBase) + kGuestBytes) return nullptr;
      return bytes.data() + (address - kGuestBase);
    };
  }
  void word(uint32_t address, uint32_t value) { zant::bytes::store32(bytes.data() + (address - kGuestBase), value); }
  void half(uint32_t address, uint16_t value) { zant::bytes::store<uint16_t>(bytes.data() + (address - kGuestBase), value); }
  // A request naming (first word, second word, pitch divisor, words from offset 12).
  void request(uint32_t first, uint32_t second, uint16_t divisor, std::vector<uint32_t> addresses) {
    // Clears what an earlier, longer request left behind, since stale words could be taken for
    // addresses. The 64 bytes leave room for 13 address words.
    std::memset(bytes.data() + (kRequest - kGuestBase), 0, 64);
    word(kRequest, first);
    word(kRequest + 4, second);
    half(kRequest + 8, divisor);
    for (size_t i = 0; i < addresses.size(); ++i) word(kRequest + 12 + 4 * uint32_t(i), addresses[i]);
  }
};

SoundSample tone(uint32_t frames, uint32_t rate, double hz = 440.0) {
  SoundSample s;
  s.rate = rate;
  s.pcm.resize(frames);
  for (uint32_t i = 0; i < frames; ++i) s.pcm[i] = int16_t(std::lround(9000.0 * std::sin(2.0 * M_PI * hz * i / rate)));
  return s;
}

class SoundSamplesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache = std::make_unique<SoundSampleCache>();
    cache->audioDeviceReady = true;
    loadedBefore = p::loadedSoundCount();
  }
  void TearDown() override {
    // The cache has to go before the count is read, because destroying it is what unloads its
    // sounds.
    cache.reset();
    EXPECT_EQ(p::loadedSoundCount(), loadedBefore);  // the cache unloads what it played
  }
  void addAtAddress(uint32_t address, uint32_t key, SoundSample sample) {
    // Keeps the low 25 bits, the form to which lookups reduce an address, so that mirrors of one
    // address share an entry.
    cache->byAddress[address & 0x1FFFFFF] = {key, std::move(sample)};
  }
  void play(uint32_t size = 32, uint32_t rpc = 0x8010, uint32_t sid = kSid, uint32_t address = kRequest) {
    zant::iop::playSoundRequest(*cache, guest.range(), sid, rpc, address, size);
  }
  std::vector<uint32_t> playingKeys() {
    std::vector<uint32_t> keys;
    for (const SoundSampleCache::Playing& pl : cache->playing) keys.push_back(pl.key);
    return keys;
  }
  // Advances playback by rendering into a stereo buffer whose contents are dropped, at most 4,096
  // frames at a time: 76,798 frames take 18 full blocks and one of 3,070.
  void renderFrames(uint64_t frames) {
    std::vector<float> out(2 * 4096);
    while (frames > 0) {
      const uint32_t n = uint32_t(std::min<uint64_t>(frames, 4096));
      p::renderAudio(out.data(), n);
      frames -= n;
    }
  }

  Guest guest;
  std::unique_ptr<SoundSampleCache> cache;
  size_t loadedBefore = 0;
};

}  // namespace

TEST_F(SoundSamplesTest, OnlyWellFormedSoundRequestsPlay) {
  struct Case {
    const char* what;
    uint32_t sid, rpc, address, size;
    bool plays;
  };
  // Twenty bytes end just after the second address word. Nineteen cut into it, and nothing plays
  // even though the address at offset 12 is whole.
  const Case cases[] = {
      {"play request", kSid, 0x8010, kRequest, 32, true},
      {"0x81xx request", kSid, 0x8100, kRequest, 32, true},
      {"0x81FF request", kSid, 0x81FF, kRequest, 32, true},
      {"smallest buffer", kSid, 0x8010, kRequest, 20, true},
      {"other SID", 0x80000700, 0x8010, kRequest, 32, false},
      {"other request", kSid, 0x8011, kRequest, 32, false},
      {"0x82xx request", kSid, 0x8210, kRequest, 32, false},
      {"no buffer", kSid, 0x8010, 0, 32, false},
      {"short buffer", kSid, 0x8010, kRequest, 19, false},
      {"buffer past guest memory", kSid, 0x8010, kGuestBase + kGuestBytes - 16, 32, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cache->stopAll();
    cache->byAddress.clear();
    addAtAddress(0x4000, 11, tone(4800, 48000));
    guest.bytes.assign(kGuestBytes, 0);
    // The same request at both places the cases point to.
    for (uint32_t at : {kRequest, kGuestBase + kGuestBytes - 16}) {
      // At the second place these 16 bytes end exactly where guest memory ends: the request itself
      // is readable and just its claimed 32 bytes run over. 30 is no voice number, so the address
      // decides.
      guest.word(at, 30);
      guest.word(at + 4, 30);
      guest.word(at + 12, 0x4000);
    }
    zant::iop::playSoundRequest(*cache, guest.range(), c.sid, c.rpc, c.address, c.size);
    EXPECT_EQ(cache->playing.size(), c.plays ? 1u : 0u);
  }
}

// The sample comes from the first plausible address of the request (else the
// address cached last), then the voice, then the sample cached last; the key
// from wherever it was found.
TEST_F(SoundSamplesTest, FindsTheSampleByAddressThenVoiceThenTheLastCached) {
  addAtAddress(0x2000, 21, tone(4800, 48000));
  addAtAddress(0x3000, 22, tone(4800, 48000));
  addAtAddress(0x24000, 23, tone(4800, 48000));  // the sample cached last
  cache->lastCachedAddress = 0x20024000;         // a mirror: looked up AND 0x1FFFFFF
  cache->samplesByVoice.resize(24);
  cache->keysByVoice.resize(24);
  cache->samplesByVoice[3] = tone(4800, 48000);
  cache->keysByVoice[3] = 103;
  cache->samplesByVoice[5] = tone(4800, 48000);
  cache->keysByVoice[5] = 105;
  cache->samplesByVoice[12] = tone(4800, 48000);
  cache->keysByVoice.resize(10);  // voices 10..23 have no keys

  struct Case {
    const char* what;
    uint32_t first, second;
    std::vector<uint32_t> words;  // from offset 12
    uint32_t size;
    uint32_t key;  // 0: nothing plays
  };
  // Voices run from 0 to 23, so 24 and 30 name none. 0x0FFF is too low and 0x2000000 too high for
  // an address. The first plausible address settles that step: 0x1000 is unknown here, yet 0x3000
  // after it is not tried and key 23 plays. A word counts when it lies inside the given size, so
  // the one at offset 24 needs 28 bytes.
  const Case cases[] = {
      {"address at offset 12", 30, 30, {0x2000, 0x3000}, 32, 21},
      {"first plausible address", 30, 30, {0x0FFF, 0x3000, 0x2000}, 32, 22},
      {"address above guest memory skipped", 30, 30, {0x2000000, 0x3000}, 32, 22},
      {"0x1000 is an address, unknown here", 30, 30, {0x1000, 0x3000}, 32, 23},
      {"address at offset 24", 30, 30, {0, 0, 0, 0x2000}, 28, 21},
      {"offset 24 beyond the buffer", 30, 30, {0, 0, 0, 0x2000}, 24, 23},
      {"second word is the voice", 5, 3, {0x5000}, 32, 103},
      {"first word when the second is no voice", 5, 24, {0x5000}, 32, 105},
      {"unknown address falls back to the voice", 30, 5, {0x5000}, 32, 105},
      {"voice without a key", 30, 12, {0x5000}, 32, 23},
      {"no address and no voice: the last cached", 30, 30, {}, 32, 23},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cache->stopAll();
    guest.request(c.first, c.second, 0, c.words);
    play(c.size);
    ASSERT_EQ(cache->playing.size(), c.key ? 1u : 0u);
    if (c.key) {
      EXPECT_EQ(cache->playing.back().key, c.key);
    }
  }

  // With nothing at the last cached address either, nothing plays.
  cache->stopAll();
  cache->lastCachedAddress = 0x7000;
  guest.request(30, 30, 0, {0x5000});
  play();
  EXPECT_TRUE(cache->playing.empty());
}

TEST_F(SoundSamplesTest, NothingPlaysWithoutADeviceOrWithAnEmptySample) {
  // An entry with a key but no PCM: the lookup can succeed, yet no sound may be loaded, which the
  // final count confirms.
  addAtAddress(0x2000, 1, SoundSample{{}, 48000});
  addAtAddress(0x3000, 2, tone(100, 48000));
  guest.request(30, 30, 0, {0x2000});
  play();
  EXPECT_TRUE(cache->playing.empty());
  cache->audioDeviceReady = false;
  guest.request(30, 30, 0, {0x3000});
  play();
  EXPECT_TRUE(cache->playing.empty());
  EXPECT_EQ(p::loadedSoundCount(), loadedBefore);
}

// The sound is the sample itself (a mono WAV image of its PCM at its rate),
// played at 4,096 over the request's pitch value.
TEST_F(SoundSamplesTest, PlaysTheSampleAtTheRequestedPitch) {
  const SoundSample sample = tone(4800, 48000, 1000.0);
  addAtAddress(0x2000, 1, sample);
  guest.request(30, 30, 0, {0x2000});
  play();
  ASSERT_EQ(cache->playing.size(), 1u);
  std::vector<float> out(2 * 512);
  p::renderAudio(out.data(), 512);
  // Rate 48,000 and divisor 0 give one PCM value per output frame, so frame k is pcm[k] / 32768 on
  // both channels. Steps of 17 against the tone's 48-frame period compare different phases of the
  // wave.
  for (size_t k = 0; k < 512; k += 17) {
    EXPECT_FLOAT_EQ(out[2 * k], float(sample.pcm[k]) / 32768.0f) << k;
    EXPECT_FLOAT_EQ(out[2 * k + 1], out[2 * k]) << k;
  }
  cache->stopAll();

  struct Case {
    uint16_t divisor;
    uint64_t lasts;  // output frames of a 4,800-frame sample at 48 kHz
  };
  // Divisor d gives speed 4096 / d, and zero leaves the sample's own rate. 0x10 is 256 times as
  // fast: 4,800 / 256 = 18.75, so 19 output frames. 0xFFFF lasts 4,800 x 65,535 / 4,096 =
  // 76,798.8, so 76,799.
  const Case cases[] = {{0, 4800}, {0x1000, 4800}, {0x800, 2400}, {0x2000, 9600}, {0x10, 19}, {0xFFFF, 76799}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.divisor);
    cache->stopAll();
    guest.request(30, 30, c.divisor, {0x2000});
    play();
    ASSERT_EQ(cache->playing.size(), 1u);
    const p::HostSound s = cache->playing.back().sound;
    renderFrames(c.lasts - 1);
    EXPECT_TRUE(p::soundPlaying(s));
    renderFrames(1);
    EXPECT_FALSE(p::soundPlaying(s));
  }
}

TEST_F(SoundSamplesTest, APlayingSampleIsNotStartedAgainButAFinishedOneIs) {
  addAtAddress(0x2000, 1, tone(480, 48000));
  guest.request(30, 30, 0, {0x2000});
  play();
  play();
  ASSERT_EQ(cache->playing.size(), 1u);
  EXPECT_EQ(p::loadedSoundCount(), loadedBefore + 1);
  const p::HostSound first = cache->playing[0].sound;
  renderFrames(480);
  EXPECT_FALSE(p::soundPlaying(first));
  play();  // the finished sound is unloaded and the sample starts afresh
  ASSERT_EQ(cache->playing.size(), 1u);
  EXPECT_NE(cache->playing[0].sound, first);
  EXPECT_TRUE(p::soundPlaying(cache->playing[0].sound));
  EXPECT_EQ(p::loadedSoundCount(), loadedBefore + 1);
}

TEST_F(SoundSamplesTest, AtMostFourPlayAndALongSampleStopsTheRest) {
  // Keys 1 to 7 lie at 0x2000 to 0x8000. Each sample lasts a second and the test renders no
  // frames, so none of them ends by itself.
  for (uint32_t k = 1; k <= 7; ++k) addAtAddress(0x1000 * (k + 1), k, tone(48000, 48000));
  // At 24,000 Hz a limit counted in 48 kHz frames would show up: 144,001 frames are six seconds
  // here but three at 48 kHz.
  addAtAddress(0x20000, 50, tone(5 * 24000, 24000));      // exactly five seconds
  addAtAddress(0x30000, 60, tone(6 * 24000 + 1, 24000));  // over five
  auto request = [&](uint32_t address) {
    guest.request(30, 30, 0, {address});
    play();
  };
  for (uint32_t k = 1; k <= 4; ++k) request(0x1000 * (k + 1));
  EXPECT_EQ(playingKeys(), (std::vector<uint32_t>{1, 2, 3, 4}));
  const p::HostSound oldest = cache->playing[0].sound;
  request(0x1000 * 6);
  EXPECT_EQ(playingKeys(), (std::vector<uint32_t>{2, 3, 4, 5}));
  EXPECT_FALSE(p::soundPlaying(oldest));  // stopped and unloaded
  EXPECT_EQ(p::loadedSoundCount(), loadedBefore + 4);

  request(0x20000);  // five seconds is not longer than five seconds
  EXPECT_EQ(playingKeys(), (std::vector<uint32_t>{3, 4, 5, 50}));
  request(0x30000);
  EXPECT_EQ(playingKeys(), (std::vector<uint32_t>{60}));
  EXPECT_EQ(p::loadedSoundCount(), loadedBefore + 1);
  // After a long sample has cleared the list, a short one may join it again.
  request(0x1000 * 7);
  EXPECT_EQ(playingKeys(), (std::vector<uint32_t>{60, 6}));
}
