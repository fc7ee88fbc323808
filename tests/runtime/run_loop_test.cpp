#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "ee/ps2_syscalls.h"
#include "runtime/ps2_runtime.h"
#include "runtime/run_loop.h"

namespace {

uint32_t word(const std::vector<uint8_t>& rdram, uint32_t offset) {
  uint32_t v;
  std::memcpy(&v, rdram.data() + offset, 4);
  return v;
}


}  // namespace

// The fixed words, the vector entries of the installed handlers inside the
// table's range, and the clean-up of what an earlier call wrote.
TEST(PrepareLowMemory, FixedWordsAndHandlerVectors) {
  PS2Runtime runtime;
  std::vector<uint8_t> rdram(PS2Runtime::kRdramSize, 0xEE);
  runtime.prepareLowMemory(nullptr);
  EXPECT_TRUE(runtime.lowMemoryWords.empty());

  const int32_t highest = ps2_syscalls::kVectorTableHighest, lowest = ps2_syscalls::kVectorTableLowest;
  runtime.syscallHandlers = {{64, 0x00123450u},
                             {uint32_t(lowest), 0x00200000u},
                             {uint32_t(highest), 0x00200004u},
                             {uint32_t(highest + 1), 0x00200008u},
                             {uint32_t(lowest - 1), 0x0020000Cu}};
  // A word the handler installation wrote before: zeroed by the call.
  runtime.lowMemoryWords.insert(0x1000);
  runtime.prepareLowMemory(rdram.data());

  EXPECT_EQ(word(rdram, 0x2F0), 0x8001u);
  EXPECT_EQ(word(rdram, 0x2F8), 0x1F80u);
  EXPECT_EQ(word(rdram, 0x1000), 0u);
  EXPECT_EQ(word(rdram, 0x11F80 + 256), 0x00123450u);
  EXPECT_EQ(word(rdram, 0), 0x00200000u);        // 0x11F80 - 4 x 18400
  EXPECT_EQ(word(rdram, 0x7FFFC), 0x00200004u);  // the last word of the first 512 KiB
  EXPECT_EQ(word(rdram, 0x80000), 0xEEEEEEEEu);  // out of range: untouched
  const std::unordered_set<uint32_t> written = {0x2F0, 0x2F8, 0x11F80 + 256, 0, 0x7FFFC};
  EXPECT_EQ(runtime.lowMemoryWords, written);

  // A second call first clears what the first wrote.
  runtime.syscallHandlers = {{7, 0x00300000u}};
  runtime.prepareLowMemory(rdram.data());
  EXPECT_EQ(word(rdram, 0x11F80 + 256), 0u);
  EXPECT_EQ(word(rdram, 0), 0u);
  EXPECT_EQ(word(rdram, 0x7FFFC), 0u);
  EXPECT_EQ(word(rdram, 0x11F80 + 28), 0x00300000u);
  EXPECT_EQ(word(rdram, 0x2F0), 0x8001u);
  EXPECT_EQ(runtime.lowMemoryWords, (std::unordered_set<uint32_t>{0x2F0, 0x2F8, 0x11F80 + 28}));
}

TEST(Letterbox, FitsTheAspectCentred) {
  struct Case {
    const char* name;
    int cw, ch, sw, sh;
    float presentAspect, settingsAspect;
    run_loop::Rect want;
  };
  const Case cases[] = {
      {"4:3 in a 4:3 window", 512, 448, 960, 720, 0.0f, 4.0f / 3.0f, {0, 0, 960, 720}},
      {"4:3 in a wide window: pillars", 512, 448, 1280, 720, 0.0f, 4.0f / 3.0f, {160, 0, 960, 720}},
      {"4:3 in a tall window: bars", 640, 448, 800, 1000, 0.0f, 4.0f / 3.0f, {0, 200, 800, 600}},
      {"native aspect: the content's own", 512, 448, 1024, 1024, 0.0f, 0.0f, {0, 64, 1024, 896}},
      {"the present override wins", 512, 448, 1600, 720, 16.0f / 9.0f, 4.0f / 3.0f, {160, 0, 1280, 720}},
      {"an empty content counts as 1 x 1", 0, 0, 800, 600, 0.0f, 0.0f, {100, 0, 600, 600}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const run_loop::Rect r = run_loop::letterbox(c.cw, c.ch, c.sw, c.sh, c.presentAspect, c.settingsAspect);
    EXPECT_NEAR(r.x, c.want.x, 0.01f);
    EXPECT_NEAR(r.y, c.want.y, 0.01f);
    EXPECT_NEAR(r.width, c.want.width, 0.01f);
    EXPECT_NEAR(r.height, c.want.height, 0.01f);
  }
}

namespace {

// A frame as the GS gives it: rows max(width, 640) pixels apart, each pixel
// naming its own position.
std::vector<uint8_t> gsFrame(uint32_t width, uint32_t height) {
  const uint32_t stride = std::max<uint32_t>(width, 640);
  std::vector<uint8_t> rgba(size_t(stride) * height * 4, 0xAB);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &rgba[(size_t(y) * stride + x) * 4];
      p[0] = uint8_t(x);
      p[1] = uint8_t(x >> 8);
      p[2] = uint8_t(y);
      p[3] = uint8_t(y >> 8);
    }
  return rgba;
}

bool pixelNames(const uint8_t* p, uint32_t x, uint32_t y) {
  return p[0] == uint8_t(x) && p[1] == uint8_t(x >> 8) && p[2] == uint8_t(y) && p[3] == uint8_t(y >> 8);
}

}  // namespace

// A 512 x 448 frame goes top-left into the 640 x 512 staging buffer; the rest
// of the buffer is cleared, also after a larger frame was there.
TEST(FrameStaging, SmallFrameTopLeftInTheDisplayBuffer) {
  const std::vector<uint8_t> source = gsFrame(512, 448);
  std::vector<uint8_t> tight;
  ASSERT_TRUE(run_loop::packFrameRows(source.data(), source.size(), 512, 448, tight));
  ASSERT_EQ(tight.size(), size_t(512) * 448 * 4);
  EXPECT_TRUE(pixelNames(&tight[(size_t(447) * 512 + 511) * 4], 511, 447));

  std::vector<uint8_t> staging(run_loop::kStagingBytes, 0x77);
  const run_loop::Staged s = run_loop::stageFrame(tight.data(), 512, 448, staging.data());
  EXPECT_EQ(s.width, 512);
  EXPECT_EQ(s.rows, 448);
  size_t wrong = 0;
  for (uint32_t y = 0; y < 512; ++y)
    for (uint32_t x = 0; x < 640; ++x) {
      const uint8_t* p = &staging[(size_t(y) * 640 + x) * 4];
      const bool ok = (x < 512 && y < 448) ? pixelNames(p, x, y) : (p[0] | p[1] | p[2] | p[3]) == 0;
      if (!ok) ++wrong;
    }
  EXPECT_EQ(wrong, 0u);
}

TEST(FrameStaging, ShortOrEmptyStoresCountAsMissing) {
  std::vector<uint8_t> source = gsFrame(512, 448);
  std::vector<uint8_t> tight(16, 1);
  // The last row needs only its own 512 pixels, not a whole 640-pixel stride.
  EXPECT_TRUE(run_loop::packFrameRows(source.data(), size_t(447) * 640 * 4 + 512 * 4, 512, 448, tight));
  EXPECT_FALSE(run_loop::packFrameRows(source.data(), size_t(447) * 640 * 4 + 512 * 4 - 1, 512, 448, tight));
  EXPECT_TRUE(tight.empty());
  EXPECT_FALSE(run_loop::packFrameRows(source.data(), source.size(), 0, 448, tight));
  EXPECT_FALSE(run_loop::packFrameRows(nullptr, 100, 1, 1, tight));

  // A missing frame shows opaque black.
  std::vector<uint8_t> staging(run_loop::kStagingBytes, 0x77);
  run_loop::fillOpaqueBlack(staging.data());
  for (size_t i = 0; i < staging.size(); i += 4) {
    ASSERT_EQ(staging[i] | staging[i + 1] | staging[i + 2], 0) << i;
    ASSERT_EQ(staging[i + 3], 255) << i;
  }
  EXPECT_EQ(run_loop::kMissingWidth, 640);
  EXPECT_EQ(run_loop::kMissingHeight, 448);
}

// Frames wider than 640 keep their own stride; the staging copy of a larger
// frame takes its top-left 640 x 512.
TEST(FrameStaging, WideFramesKeepTheirStride) {
  const std::vector<uint8_t> source = gsFrame(1280, 1024);
  std::vector<uint8_t> tight;
  ASSERT_TRUE(run_loop::packFrameRows(source.data(), source.size(), 1280, 1024, tight));
  EXPECT_TRUE(pixelNames(&tight[(size_t(1023) * 1280 + 1279) * 4], 1279, 1023));
  std::vector<uint8_t> staging(run_loop::kStagingBytes);
  const run_loop::Staged s = run_loop::stageFrame(tight.data(), 1280, 1024, staging.data());
  EXPECT_EQ(s.width, 640);
  EXPECT_EQ(s.rows, 512);
  EXPECT_TRUE(pixelNames(&staging[(size_t(511) * 640 + 639) * 4], 639, 511));
}

// smoothed += (delta / dt x sensitivity / 1700 - smoothed) x (1 - e^(-dt / 0.05)),
// dt limited to 0.0005 .. 0.1.
TEST(MouseLook, SmoothsTowardsTheMovementRate) {
  run_loop::MouseLook look;
  look.update(17.0f, -34.0f, 1.0f / 60.0f, 1.0f);
  const double k = 1.0 - std::exp(-(1.0 / 60.0) / 0.05);
  EXPECT_NEAR(look.x(), (17.0 * 60.0 / 1700.0) * k, 1e-5);
  EXPECT_NEAR(look.y(), (-34.0 * 60.0 / 1700.0) * k, 1e-5);

  // A steady movement converges on its rate; the stick is limited to -1..1.
  for (int i = 0; i < 200; ++i) look.update(17.0f, -34.0f, 1.0f / 60.0f, 2.0f);
  EXPECT_NEAR(look.x(), 17.0 * 60.0 * 2.0 / 1700.0, 1e-3);
  EXPECT_NEAR(look.y(), -34.0 * 60.0 * 2.0 / 1700.0, 1e-3);
  EXPECT_FLOAT_EQ(look.stickX(), 1.0f);
  EXPECT_FLOAT_EQ(look.stickY(), -1.0f);

  // No movement decays; the frame time is limited at both ends.
  run_loop::MouseLook a, b;
  a.update(1.0f, 0.0f, 0.0f, 1.0f);
  b.update(1.0f, 0.0f, 0.0005f, 1.0f);
  EXPECT_FLOAT_EQ(a.x(), b.x());
  a.reset();
  b.reset();
  a.update(100.0f, 0.0f, 5.0f, 1.0f);
  b.update(100.0f, 0.0f, 0.1f, 1.0f);
  EXPECT_FLOAT_EQ(a.x(), b.x());
  const float before = b.x();
  b.update(0.0f, 0.0f, 0.05f, 1.0f);
  EXPECT_NEAR(b.x(), before * std::exp(-1.0), 1e-6);
  b.reset();
  EXPECT_EQ(b.x(), 0.0f);
}

TEST(PerformanceLog, LineFromFramesAndWallTime) {
  EXPECT_EQ(run_loop::performanceLine(5994, 50.0, 2997, 20.0),
            "[perf] emu=100.0s wall=50.0s speed=2.00x (recent 1.67x)\n");
  EXPECT_EQ(run_loop::performanceLine(0, 0.0, 0, 0.0), "[perf] emu=0.0s wall=0.0s speed=0.00x (recent 0.00x)\n");
}
