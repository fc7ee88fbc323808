/*
 * Checks the Vulkan device and its command context without a window or surface, after a few tests
 * of the plain choosing and packing functions. The fixture creates a device with validation on,
 * records work through the context, and reads textures back to compare pixels. Resources that are
 * released go back only once the GPU timeline has passed the submission that used them;
 * HeldTimeline stops that timeline so tests can look at the state in between. Stderr is captured
 * for the length of each device test, and teardown compares the reports in it with the expected
 * ones.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gpu/vulkan_context.h"
#include "gpu/vulkan_device.h"
#include "tests/gpu/vulkan_test_kit.h"
#include "tests/support/scoped_env.h"

namespace v = zant::video;
using GpuDevice::TextureKind;
using zant::test::rgba;

namespace {

TEST(VulkanDeviceChoice, ScoresAndRequirements) {
  const uint32_t v13 = VK_API_VERSION_1_3, v12 = VK_API_VERSION_1_2;
  const auto discrete = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, integrated = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU,
             cpu = VK_PHYSICAL_DEVICE_TYPE_CPU;
  // A candidate needs version 1.3, dual-source blending and a family index that is not negative.
  // Among those left, a discrete GPU beats an integrated or CPU device whatever the order, and the
  // first of equals wins. So a 1.2 discrete GPU loses to a 1.3 integrated one, and -1 means that
  // none will do.
  const struct {
    const char* what;
    std::vector<v::VulkanDeviceCandidate> list;
    int chosen;
  } cases[] = {
      {"discrete after integrated", {{v13, true, integrated, 0}, {v13, true, discrete, 0}}, 1},
      {"discrete before integrated", {{v13, true, discrete, 0}, {v13, true, integrated, 0}}, 0},
      {"the first of two discrete", {{v13, true, cpu, 0}, {v13, true, discrete, 1}, {v13, true, discrete, 0}}, 1},
      {"a CPU device alone", {{v13, true, cpu, 0}}, 0},
      {"1.2 does not count", {{v12, true, discrete, 0}, {v13, true, integrated, 0}}, 1},
      {"no family that presents", {{v13, true, discrete, -1}, {v13, true, cpu, 2}}, 1},
      {"only one without dual-source blending", {{v13, false, discrete, 0}}, -1},
      {"none", {}, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(v::chooseVulkanDevice(c.list), c.chosen) << c.what;
}

TEST(VulkanDeviceChoice, ValidationNeedsTheAskAndTheLayer) {
  const std::vector<std::string> withLayer = {"VK_LAYER_MESA_overlay", "VK_LAYER_KHRONOS_validation"};
  const std::vector<std::string> without = {"VK_LAYER_MESA_overlay", "VK_LAYER_INTEL_nullhw"};
  // Both conditions are needed: asking without the layer installed gives no validation, and
  // neither does an installed layer that nobody asked for.
  EXPECT_TRUE(v::vulkanValidationWanted(true, withLayer));
  EXPECT_FALSE(v::vulkanValidationWanted(true, without));
  EXPECT_FALSE(v::vulkanValidationWanted(false, withLayer));
}

TEST(VulkanDeviceChoice, PackedPipelineKeyPutsByteIAtBits4i) {
  GpuDevice::PipelineKey k;
  k.program = 2;
  k.format = 3;
  k.blend = 1;
  k.equation = 2;
  k.srcColour = 4;
  k.dstColour = 3;
  k.srcAlpha = 0;
  k.dstAlpha = 1;
  k.writeMask = 9;
  k.depthTest = 3;
  k.depthWrite = 1;
  // Read from the right, the hex digits are the fields in the order set above: program 2, format
  // 3, blend 1, up to depthWrite 1. Eleven fields of four bits take 44 bits, so the key needs a
  // 64-bit integer, and values have to stay below 16 or they would run into the next field.
  EXPECT_EQ(k.packed(), 0x139'1034'2132ull);
}

// A device made without a surface on lavapipe, with validation on (the layer
// is installed by the setup script); every test ends with nothing reported.
class VulkanDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing::internal::CaptureStderr();
    std::string error;
    made = device.createWithoutSurface(error);
    // The capture is ended before skipping, because gtest allows one at a time and the next test
    // starts its own.
    if (!made) {
      ::testing::internal::GetCapturedStderr();
      GTEST_SKIP() << "no Vulkan device: " << error;
    }
    ASSERT_TRUE(context.init(&device));
  }
  void TearDown() override {
    // gtest runs TearDown after a skip as well; there is then no device to destroy and no capture
    // left to read.
    if (!made) return;
    // The context goes first because it works on the device. The captured text is read only after
    // both are gone, so reports made during destruction count too.
    context.shutdown();
    // Copied before destroy, since the name is still needed afterwards to pick the reports out of
    // the text.
    const std::string name = device.deviceName;
    device.destroy();
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> reports = zant::test::vulkanReports(err, name);
    // Each expected line strikes out one report, so a message that appears twice but is expected
    // once is left over and fails the test.
    for (const std::string& expected : expectedReports) {
      auto it = std::find(reports.begin(), reports.end(), expected);
      EXPECT_NE(it, reports.end()) << "missing " << expected;
      if (it != reports.end()) reports.erase(it);
    }
    EXPECT_TRUE(reports.empty()) << err;
  }

  // The caller owns the texture and gives it back with releaseTexture.
  v::VulkanTexture filled(uint32_t colour, int w = 1, int h = 1) {
    v::VulkanTexture t = device.createTexture(TextureKind::Sampled, w, h);
    std::vector<uint32_t> px(size_t(w) * size_t(h), colour);
    // The pixels are gone when this method returns, possibly before the work is submitted, so
    // upload has to take its copy during the call.
    context.upload(t, w, h, px.data());
    return t;
  }
  std::vector<uint32_t> read(v::VulkanTexture& t) {
    std::vector<uint32_t> px(size_t(t.width) * size_t(t.height));
    // The last argument is the row length of the destination in pixels; here it equals the texture
    // width, so the rows lie back to back.
    context.readBack(t, 0, 0, t.width, t.height, px.data(), t.width);
    return px;
  }

  // Declared before the device so that the variable is set first and restored last; members are
  // destroyed in reverse order, with the context going before the device.
  zant::test::ScopedEnv debug{"ZANT_GRAPHICS_DEBUG", "1"};
  v::VulkanDevice device;
  v::VulkanCommandContext context;
  bool made = false;
  // A test that provokes a report lists it here before it ends; a report that is not listed fails
  // the test.
  std::vector<std::string> expectedReports;
};

TEST_F(VulkanDeviceTest, LavapipeIsChosenNamedAndValidated) {
  EXPECT_NE(device.deviceName.find("llvmpipe"), std::string::npos) << device.deviceName;
  EXPECT_TRUE(device.validation);
  EXPECT_NE(device.messenger, VK_NULL_HANDLE);
  EXPECT_FALSE(device.placeholder.empty());
  EXPECT_GE(device.uniformAlignment, 16u);
}

TEST_F(VulkanDeviceTest, AReleasedTextureIsKeptUntilTheTimelinePassesIt) {
  v::VulkanTexture t = filled(rgba(1, 2, 3));
  // Saved now because releaseTexture empties t, and the handle is needed to recognise the image in
  // the retired list.
  const VkImage image = t.image;
  zant::test::HeldTimeline held(device);
  context.releaseTexture(t);
  EXPECT_TRUE(t.empty());
  const uint64_t value = context.submit();
  ASSERT_GT(value, 0u);
  context.begin();
  context.submit();  // drains what the timeline has passed: not this one
  {
    std::lock_guard<std::mutex> lock(device.retireLock);
    ASSERT_EQ(device.retired.size(), 1u);
    EXPECT_EQ(device.retired.front().image, image);
    // The entry carries the value of the submission that was open at the release, and it may be
    // freed once the timeline reaches that value.
    EXPECT_EQ(device.retired.front().value, value);
  }
  held.release();
  // The timeline has to be let go first; while it is held, this value cannot be reached.
  device.waitForValue(value);
  // Reaching the value frees nothing by itself: the retired list is worked through with a later
  // submission, so one more is made.
  context.begin();
  context.submit();
  std::lock_guard<std::mutex> lock(device.retireLock);
  EXPECT_TRUE(device.retired.empty());
}

TEST_F(VulkanDeviceTest, UploadsShareAPageThatIsNotReusedBeforeItsValue) {
  v::VulkanTexture a = device.createTexture(TextureKind::Sampled, 4, 4);
  v::VulkanTexture b = device.createTexture(TextureKind::Sampled, 4, 4);
  std::vector<uint32_t> red(16, rgba(255, 0, 0)), green(16, rgba(0, 255, 0));
  zant::test::HeldTimeline held(device);
  context.upload(a, 4, 4, red.data());
  context.upload(b, 4, 4, green.data());
  // The two uploads take 64 bytes each, so they fit into one page.
  EXPECT_EQ(context.pageCount(), 1u);
  const uint64_t value = context.submit();
  context.upload(a, 4, 4, green.data());  // the first page is still in flight
  EXPECT_EQ(context.pageCount(), 2u);
  held.release();
  device.waitForValue(value);
  context.submit();
  device.waitIdle();
  context.upload(b, 4, 4, red.data());  // both pages are free again
  // Filled pages are used again once their submissions are done, so the count stays at 2 instead
  // of growing with each upload.
  EXPECT_EQ(context.pageCount(), 2u);
  // Each texture was uploaded twice and has to show the later colour, which proves that reusing a
  // page did not disturb earlier copies or their order.
  EXPECT_EQ(read(a), green);
  EXPECT_EQ(read(b), red);
  context.releaseTexture(a);
  context.releaseTexture(b);
}

TEST_F(VulkanDeviceTest, AClearOrUploadEndsRenderingAndTheNextQuadLoads) {
  v::VulkanTexture target = device.createTexture(TextureKind::ColourTarget, 8, 4);
  v::VulkanTexture red = filled(rgba(255, 0, 0)), green = filled(rgba(0, 255, 0));
  v::VulkanTexture other = device.createTexture(TextureKind::Sampled, 1, 1);
  const auto key = GpuDevice::fillKey(GpuDevice::PipelineKey::kRgba8);
  const uint32_t black = rgba(0, 0, 0), blue = rgba(0, 0, 255);
  // The first pass interrupts rendering with a clear, the second with an upload. Both have to end
  // it, because Vulkan does not allow such transfer commands while rendering is active.
  for (int step = 0; step < 2; ++step) {
    context.setTargets(&target, nullptr, 8, 4);
    context.clearPending = true;
    context.drawQuad(key, red, false, zant::test::fillRect(0, 0, 4, 3, 8, 4));
    EXPECT_TRUE(context.rendering());
    if (step == 0) context.clear(other, 0, 0, 1, 1);
    else context.upload(other, 1, 1, &blue);
    EXPECT_FALSE(context.rendering());
    EXPECT_FALSE(context.clearPending);
    // Rendering starts again here and has to load what is in the target. Clearing once more would
    // wipe out the red quad.
    context.drawQuad(key, green, false, zant::test::fillRect(4, 0, 8, 3, 8, 4));
    const std::vector<uint32_t> px = read(target);
    EXPECT_EQ(px[0], rgba(255, 0, 0)) << "the second quad cleared the first, step " << step;
    EXPECT_EQ(px[2 * 8 + 3], rgba(255, 0, 0));
    EXPECT_EQ(px[7], rgba(0, 255, 0));
    // Index 29 is row 3, column 5. Both quads stop above row 3, so black there can come only from
    // the pending clear.
    EXPECT_EQ(px[3 * 8 + 5], black) << "the pending clear was not made";
    EXPECT_EQ(read(other)[0], blue);
  }
  for (v::VulkanTexture* t : {&target, &red, &green, &other}) context.releaseTexture(*t);
}

TEST_F(VulkanDeviceTest, ReleasingTheCurrentTargetEndsRenderingAndDropsIt) {
  v::VulkanTexture target = device.createTexture(TextureKind::ColourTarget, 4, 4);
  v::VulkanTexture depth = device.createTexture(TextureKind::DepthTarget, 4, 4);
  context.setTargets(&target, &depth, 4, 4);
  context.beginRendering();
  ASSERT_TRUE(context.rendering());
  context.releaseTexture(depth);
  EXPECT_FALSE(context.rendering());
  // Only the depth texture was released, yet the colour target is unset as well: the two are
  // dropped together. The colour texture itself lives on and is released below.
  EXPECT_EQ(context.colourTarget(), nullptr);
  EXPECT_GT(context.submit(), 0u);
  context.releaseTexture(target);
}

TEST_F(VulkanDeviceTest, ALargerReadBackWaitsForIdleAndReadsWhole) {
  v::VulkanTexture small = filled(rgba(9, 8, 7), 16, 16);
  EXPECT_EQ(read(small)[255], rgba(9, 8, 7));
  EXPECT_EQ(context.readBackWaits, 0);
  // The small read needs 16 * 16 * 4 = 1024 bytes and fits the initial buffer of 1 MiB, so there
  // was no wait.
  EXPECT_EQ(context.readBackCapacity(), 1u << 20);
  std::vector<uint32_t> rows(1024 * 512);
  // Gives texels values worked out from their index, so a missing or shifted row shows up in the
  // comparison.
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = uint32_t(i * 2654435761u) | 0xFF000000u;
  v::VulkanTexture big = device.createTexture(TextureKind::Sampled, 1024, 512);
  context.upload(big, 1024, 512, rows.data());
  EXPECT_EQ(read(big), rows);
  // The large texture takes 1024 * 512 * 4 bytes, or 2 MiB, twice the buffer. Replacing the buffer
  // costs one wait, after which the capacity is exactly the size needed.
  EXPECT_EQ(context.readBackWaits, 1);
  EXPECT_EQ(context.readBackCapacity(), 1024u * 512u * 4u);
  // A region into a wider destination keeps its rows apart.
  std::vector<uint32_t> region(3 * 10, 0);
  context.readBack(big, 5, 7, 3, 2, region.data(), 10);
  EXPECT_EQ(region[0], rows[7 * 1024 + 5]);
  // The second row starts 10 entries further on, so region[12] is source column 7 of row 8. The
  // entries between the rows keep their zeros.
  EXPECT_EQ(region[10 + 2], rows[8 * 1024 + 7]);
  EXPECT_EQ(region[3], 0u);
  context.releaseTexture(small);
  context.releaseTexture(big);
}

TEST_F(VulkanDeviceTest, TheScissorIsClampedToTheTarget) {
  // Passes a size without textures, which is enough because clamping depends only on width and
  // height.
  context.setTargets(nullptr, nullptr, 100, 50);
  const struct {
    int x, y, w, h;
    int ex, ey, ew, eh;
  } cases[] = {
      {10, 10, 20, 20, 10, 10, 20, 20}, {-5, -5, 20, 20, 0, 0, 15, 15},  {90, 40, 20, 20, 90, 40, 10, 10},
      {-50, -50, 10, 10, 0, 0, 0, 0},   {200, 10, 5, 5, 100, 10, 0, 5}, {10, 10, -5, -5, 10, 10, 0, 0},
  };
  for (const auto& c : cases) {
    context.setScissor(c.x, c.y, c.w, c.h);
    const VkRect2D s = context.scissor();
    EXPECT_EQ((std::vector<int>{s.offset.x, s.offset.y, int(s.extent.width), int(s.extent.height)}),
              (std::vector<int>{c.ex, c.ey, c.ew, c.eh}))
        << c.x << "," << c.y << " " << c.w << "x" << c.h;
  }
  context.submit();
}

TEST_F(VulkanDeviceTest, AQuadOutsideTheScissorDrawsNothing) {
  v::VulkanTexture target = device.createTexture(TextureKind::ColourTarget, 8, 8);
  v::VulkanTexture red = filled(rgba(255, 0, 0));
  context.setTargets(&target, nullptr, 8, 8);
  context.clearPending = true;
  // This box ends at -10, left of and above the target, so the clamped scissor is empty.
  context.setScissor(-20, -20, 10, 10);
  context.drawQuad(GpuDevice::fillKey(GpuDevice::PipelineKey::kRgba8), red, false,
                   zant::test::fillRect(0, 0, 8, 8, 8, 8));
  // The quad leaves no trace, but the pending clear must still happen, so the whole target is
  // black.
  EXPECT_EQ(read(target), std::vector<uint32_t>(64, rgba(0, 0, 0)));
  context.setTargets(&target, nullptr, 8, 8);
  context.setScissor(2, 2, 1, 1);
  context.drawQuad(GpuDevice::fillKey(GpuDevice::PipelineKey::kRgba8), red, false,
                   zant::test::fillRect(0, 0, 8, 8, 8, 8));
  const std::vector<uint32_t> px = read(target);
  EXPECT_EQ(px[2 * 8 + 2], rgba(255, 0, 0));
  // An exact count shows that the 1x1 scissor held on all sides; the check of one pixel alone
  // would miss red elsewhere.
  EXPECT_EQ(std::count(px.begin(), px.end(), rgba(255, 0, 0)), 1);
  context.releaseTexture(target);
  context.releaseTexture(red);
}

TEST_F(VulkanDeviceTest, DescriptorSetsComeBackAfterTheTimeline) {
  v::VulkanTexture t = device.createTexture(TextureKind::Sampled, 2, 2);
  // Attached to the texture so that releasing it also returns this set, which comes from the
  // second pool.
  t.frameSet = device.allocateTextureSet(1);
  const VkDescriptorSet sets[3] = {t.nearestSet, t.linearSet, t.frameSet};
  auto freeCounts = [&] {
    // The free lists are guarded by descriptorLock, so both sizes are read under one lock and
    // belong to the same moment.
    std::lock_guard<std::mutex> lock(device.descriptorLock);
    return std::vector<size_t>{device.freeSets[0].size(), device.freeSets[1].size()};
  };
  const std::vector<size_t> before = freeCounts();
  zant::test::HeldTimeline held(device);
  context.begin();
  context.releaseTexture(t);
  const uint64_t value = context.submit();
  EXPECT_EQ(freeCounts(), before) << "returned before the GPU passed their value";
  held.release();
  device.waitForValue(value);
  context.begin();
  context.submit();
  // The nearest and linear sets go back to the first list and the frame set to the second, hence
  // plus 2 and plus 1.
  EXPECT_EQ(freeCounts(), (std::vector<size_t>{before[0] + 2, before[1] + 1}));
  v::VulkanTexture again = device.createTexture(TextureKind::Sampled, 2, 2);
  // The free list gives out the set returned last: linear came back after nearest, so the new
  // texture gets the two swapped.
  EXPECT_EQ(again.nearestSet, sets[1]);
  EXPECT_EQ(again.linearSet, sets[0]);
  EXPECT_EQ(device.allocateTextureSet(1), sets[2]);
  context.releaseTexture(again);
}

TEST_F(VulkanDeviceTest, PipelinesAreMadeOncePerKeyAndAFailedKeyIsNotRetried) {
  const auto fill = GpuDevice::fillKey(GpuDevice::PipelineKey::kRgba8);
  GpuDevice::PipelineKey draw;
  draw.blend = 1;
  draw.srcColour = GpuDevice::PipelineKey::kRgba8;
  draw.dstColour = 2;  // the second source colour
  draw.depthTest = 2;
  draw.depthWrite = 1;
  VkPipeline a = device.pipeline(fill), b = device.pipeline(draw);
  EXPECT_NE(a, VK_NULL_HANDLE);
  EXPECT_NE(b, VK_NULL_HANDLE);
  EXPECT_EQ(device.pipeline(fill), a);
  // Three calls but two attempts: the second request for the fill key was answered from the stored
  // pipeline.
  EXPECT_EQ(device.pipelineAttempts, 2);
  GpuDevice::PipelineKey bad;
  bad.program = 3;  // no such program
  EXPECT_EQ(device.pipeline(bad), VK_NULL_HANDLE);
  EXPECT_EQ(device.pipeline(bad), VK_NULL_HANDLE);
  // The failure is remembered like a success, so two requests for the bad key add only one
  // attempt.
  EXPECT_EQ(device.pipelineAttempts, 3);
  // One entry is enough because the second request prints nothing; a retry would leave an
  // unexpected report for teardown to find.
  expectedReports = {"[vulkan] a pipeline (-13)"};
}

}  // namespace
