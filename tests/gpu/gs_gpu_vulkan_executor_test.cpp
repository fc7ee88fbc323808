/*
 * Drives the Vulkan executor on a real device made without a window and checks the pixels,
 * counters and published frames it leaves behind. The fixture publishes the device first, because
 * an executor cannot start without one, and later takes down whatever uses the device before the
 * device itself. Tests reach the executor in one of two ways: commands queued on a renderer, whose
 * reads wait for its worker, or direct calls on the test's own thread, which also expose upload
 * counts, read runs and textures.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gpu/gs_gpu_present.h"
#include "gpu/gs_gpu_renderer.h"
#include "gpu/gs_gpu_vulkan_executor.h"
#include "gpu/vulkan_device.h"
#include "tests/gpu/vulkan_test_kit.h"
#include "tests/support/scoped_env.h"

namespace v = zant::video;
using GSGpu::Op;
using GSGpu::SurfaceDesc;
using GSGpu::vulkan::VulkanExecutor;

namespace {

TEST(VulkanExecutorStart, WithoutAPublishedDeviceItCannotStart) {
  v::publishVulkanDevice(nullptr);
  VulkanExecutor executor;
  EXPECT_FALSE(executor.start());
}

// A device made without a surface on lavapipe, published as the back end
// publishes its own, with validation on; every test ends with nothing
// reported.
class VulkanExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing::internal::CaptureStderr();
    std::string error;
    made = device.createWithoutSurface(error);
    // gtest allows one stderr capture at a time, so the skip path has to close the one opened
    // above or the next test's capture would abort.
    if (!made) {
      ::testing::internal::GetCapturedStderr();
      GTEST_SKIP() << "no Vulkan device: " << error;
    }
    v::publishVulkanDevice(&device);
    // An empty frame replaces whatever an earlier test published, since the presented frame is
    // shared by the process.
    GSGpu::publishPresentedFrame(GSGpu::PresentedFrame{});
  }
  void TearDown() override {
    // gtest runs TearDown even when SetUp skipped; by then the capture is closed and no device was
    // published.
    if (!made) return;
    // The renderer and the executor hold resources of the device, so both go before it. The name
    // is copied while the device still exists, and stderr is collected only after destroy() so
    // that messages about leaked objects count too.
    GSGpu::destroyRenderer(renderer);
    executor.reset();
    v::publishVulkanDevice(nullptr);
    GSGpu::publishPresentedFrame(GSGpu::PresentedFrame{});
    const std::string name = device.deviceName;
    device.destroy();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(zant::test::vulkanReports(err, name).empty()) << err;
    EXPECT_EQ(err.find("[gs-gpu]"), std::string::npos) << err;
  }

  // The executor driven on the test's thread.
  VulkanExecutor& direct() {
    executor = std::make_unique<VulkanExecutor>();
    // EXPECT rather than ASSERT, because ASSERT returns void and cannot stand in a function that
    // returns a reference.
    EXPECT_TRUE(executor->start());
    return *executor;
  }
  // The renderer's worker driving a Vulkan executor of its own.
  void road() { renderer = GSGpu::Renderer::startWith([] { return GSGpu::vulkan::makeVulkanExecutor(); }); }
  // Only queues the command; tests call submitBatch() once their commands are complete.
  void define(uint32_t id, int kind, int w, int h, int scale = 1) {
    GSGpu::Command& c = renderer->appendCommand(Op::DefineSurface);
    c.surface = id, c.kind = uint8_t(kind), c.width = w, c.height = h, c.scaleX = c.scaleY = scale;
  }
  void rows(Op op, uint32_t id, int x, int y, int w, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t>& to = renderer->state().batch.bytes;
    GSGpu::Command& c = renderer->appendCommand(op);
    // The height follows from the byte count at four bytes a pixel: 96 bytes at width 8 give 96 /
    // 4 / 8 = 3 rows.
    c.surface = id, c.x = x, c.y = y, c.width = w, c.height = int(bytes.size() / 4 / size_t(w));
    // The offset is the batch's size before the insert below, so it points at the first byte of
    // these rows.
    c.offset = to.size(), c.length = bytes.size();
    to.insert(to.end(), bytes.begin(), bytes.end());
  }
  std::vector<uint8_t> read(uint32_t id, int x, int y, int w, int h) {
    auto s = renderer->requestReadBack(id, x, y, w, h);
    s->wait();
    EXPECT_TRUE(s->ok);
    return s->bytes;
  }
  // Reads the whole texture in its own pixels, scale included. It goes through the fixture's
  // executor, so direct() must have run first.
  std::vector<uint32_t> pixels(v::VulkanTexture& t) {
    std::vector<uint32_t> out(size_t(t.width) * size_t(t.height));
    executor->context().readBack(t, 0, 0, t.width, t.height, out.data(), t.width);
    return out;
  }

  // Declared first, so the variable is set before SetUp makes the device and is restored only
  // after the members below are gone.
  zant::test::ScopedEnv debug{"ZANT_GRAPHICS_DEBUG", "1"};
  v::VulkanDevice device;
  bool made = false;
  std::unique_ptr<VulkanExecutor> executor;
  std::unique_ptr<GSGpu::Renderer> renderer;
};

// Row r of a colour surface holds (r, r >> 8, column, 0xEE).
std::vector<uint8_t> rowPattern(int w, int h, int base = 0) {
  std::vector<uint8_t> out(size_t(w) * size_t(h) * 4);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      uint8_t* px = &out[(size_t(r) * size_t(w) + size_t(c)) * 4];
      // The row number is split over two bytes to keep tall surfaces distinct: row 300 gives 44
      // and 1. The column keeps its low byte only, so column 300 also reads 44.
      px[0] = uint8_t(r + base), px[1] = uint8_t((r + base) >> 8), px[2] = uint8_t(c), px[3] = 0xEE;
    }
  return out;
}

// A full-target call of one pass over `count` vertices, untextured.
GSGpu::DrawCall plainCall(uint32_t target, const SurfaceDesc& d, uint64_t count) {
  GSGpu::DrawCall call;
  call.target = target;
  call.targetDesc = d;
  // The scissor counts target pixels and so takes the scale, while the clip factors below work in
  // unscaled units. For width 8 the factor is 0.25, which takes x = 0 to -1 and x = 8 to 1.
  call.scissorWidth = d.width * d.scaleX;
  call.scissorHeight = d.height * d.scaleY;
  call.uniforms.uToClip[0] = 2.f / float(d.width);
  call.uniforms.uToClip[1] = 2.f / float(d.height);
  call.uniforms.uToClip[2] = call.uniforms.uToClip[3] = -1.f;
  call.vertexCount = count;
  call.passCount = 1;
  return call;
}

// Two triangles over (x0, y0)-(x1, y1) in one colour.
std::vector<GSGpu::Vertex> box(float x0, float y0, float x1, float y1, uint8_t r, uint8_t g, uint8_t b,
                               uint8_t a = 0x80, float z = 0.0f) {
  auto at = [&](float x, float y) { return GSGpu::Vertex{x, y, z, 0, 0, 1, r, g, b, a, 0}; };
  // The triangles share the diagonal from (x1, y0) to (x0, y1), and together they are the six
  // vertices that the calls below count on.
  return {at(x0, y0), at(x1, y0), at(x0, y1), at(x1, y0), at(x1, y1), at(x0, y1)};
}

// The OpenGL executor's row, read and resize cases, through the renderer.

TEST_F(VulkanExecutorTest, RowsOfManyRunsLandAtTheirOffsets) {
  road();
  define(1, GSGpu::kColourTarget, 4, 2500);
  rows(Op::WriteColorRows, 1, 0, 0, 4, rowPattern(4, 2500));
  renderer->submitBatch();
  EXPECT_EQ(read(1, 0, 0, 4, 2500), rowPattern(4, 2500));
}

TEST_F(VulkanExecutorTest, DepthRowsRoundTripAtScaleTwo) {
  road();
  define(2, GSGpu::kDepthTarget, 640, 448, 2);
  std::vector<uint8_t> values(8 * 3 * 4);
  for (size_t i = 0; i < values.size() / 4; ++i) {
    // Starts at 1/64, so no written value can be mistaken for a cleared zero. Multiples of 1/64
    // are exact in a float, which lets the test compare bytes.
    const float f = float(i + 1) / 64.f;
    std::memcpy(&values[i * 4], &f, 4);
  }
  rows(Op::WriteDepthRows, 2, 100, 200, 8, values);
  renderer->submitBatch();
  EXPECT_EQ(read(2, 100, 200, 8, 3), values);
}

TEST_F(VulkanExecutorTest, ResizingKeepsTheOldRowsAndClearsTheRest) {
  road();
  define(1, GSGpu::kColourTarget, 640, 256);
  rows(Op::WriteColorRows, 1, 0, 0, 640, rowPattern(640, 256));
  GSGpu::Command& c = renderer->appendCommand(Op::ResizeSurface);
  c.surface = 1, c.width = 640, c.height = 448;
  renderer->submitBatch();
  EXPECT_EQ(read(1, 0, 0, 640, 256), rowPattern(640, 256));
  // Growing from 256 to 448 rows adds 192, and these must be zero in all four channels, alpha
  // included.
  EXPECT_EQ(read(1, 0, 256, 640, 192), std::vector<uint8_t>(640 * 192 * 4, 0));
}

TEST_F(VulkanExecutorTest, ScaledRowsAreReadBackAsGsPixels) {
  road();
  define(1, GSGpu::kColourTarget, 64, 32, 2);
  rows(Op::WriteColorRows, 1, 0, 0, 64, rowPattern(64, 32));
  renderer->submitBatch();
  EXPECT_EQ(read(1, 0, 0, 64, 32), rowPattern(64, 32));
  // A region read returns scaled pixels: 8 columns at scale 2 are 16 pixels. Columns 60 to 63 fill
  // pixels 0 to 7, so pixel 2 holds column 61. Pixel 8 would be column 64, past the right edge,
  // and reads as zero.
  auto region = renderer->requestRegionRead(1, 60, 0, 8, 1);
  region->wait();
  ASSERT_EQ(region->width, 16);
  EXPECT_EQ(region->bytes[0], 0);
  EXPECT_EQ(region->bytes[2], 60);
  EXPECT_EQ(region->bytes[2 * 4 + 2], 61);
  EXPECT_EQ(region->bytes[8 * 4 + 3], 0);
}

// The template's own cases, on the executor directly.

TEST_F(VulkanExecutorTest, ADepthIdNamingADestroyedSurfaceDrawsNothing) {
  VulkanExecutor& ex = direct();
  const SurfaceDesc colour{GSGpu::kColourTarget, 8, 8, 1, 1}, depth{GSGpu::kDepthTarget, 8, 8, 1, 1};
  ex.defineSurface(1, colour);
  ex.defineSurface(2, depth);
  const auto v = box(0, 0, 8, 8, 200, 100, 50);
  // The destroyed case comes first because nothing clears the colour surface between rounds: a box
  // drawn earlier would still be there and hide a draw that was correctly dropped. Pixel 27 is x =
  // 3, y = 3, inside the box.
  for (bool destroyed : {true, false}) {
    if (destroyed) ex.destroySurface(2);
    else ex.defineSurface(2, depth);
    ex.beginBatch(v.data(), v.size());
    GSGpu::DrawCall call = plainCall(1, colour, 6);
    call.depth = 2;
    call.depthTest = 1;
    ex.draw(call);
    ex.endBatch();
    EXPECT_EQ(pixels(*ex.surface(1))[27], destroyed ? 0u : zant::test::rgba(200, 100, 50, 0x80)) << destroyed;
  }
}

TEST_F(VulkanExecutorTest, AnUnknownTextureSamplesThePlaceholder) {
  VulkanExecutor& ex = direct();
  const uint32_t mark = zant::test::rgba(11, 22, 33, 44);
  // Gives the placeholder a colour found nowhere else in the test, so reading it back proves where
  // the texel came from. Its alpha of 44 also differs from the 0x80 of the vertices.
  ex.context().upload(device.placeholder, 1, 1, &mark);
  const SurfaceDesc colour{GSGpu::kColourTarget, 4, 4, 1, 1};
  ex.defineSurface(1, colour);
  const auto v = box(0, 0, 4, 4, 0x80, 0x80, 0x80);
  ex.beginBatch(v.data(), v.size());
  GSGpu::DrawCall call = plainCall(1, colour, 6);
  call.textured = 1;
  call.texture = 99;  // no such surface
  call.uniforms.uTextureMode = 1;
  call.uniforms.uTfx = 1;  // decal: the texel itself
  call.uniforms.uTcc = 1;
  call.uniforms.uTexSize[0] = call.uniforms.uTexSize[1] = 1;
  call.uniforms.uWrap[0] = call.uniforms.uWrap[1] = 1;
  ex.draw(call);
  ex.endBatch();
  EXPECT_EQ(pixels(*ex.surface(1))[5], mark);
}

TEST_F(VulkanExecutorTest, VerticesGoUpOncePerRecordingAndAgainAfterARead) {
  VulkanExecutor& ex = direct();
  const SurfaceDesc colour{GSGpu::kColourTarget, 8, 4, 1, 1};
  ex.defineSurface(1, colour);
  std::vector<GSGpu::Vertex> v = box(0, 0, 4, 4, 255, 0, 0);
  const auto right = box(4, 0, 8, 4, 0, 255, 0);
  v.insert(v.end(), right.begin(), right.end());
  ex.beginBatch(v.data(), v.size());
  GSGpu::DrawCall first = plainCall(1, colour, 6), second = plainCall(1, colour, 6);
  // The second call starts at the right-hand box within the same 12 vertices, so one upload can
  // serve both draws.
  second.firstVertex = 6;
  const int before = ex.vertexUploads;
  ex.draw(first);
  ex.draw(second);
  EXPECT_EQ(ex.vertexUploads, before + 1);
  std::vector<uint32_t> px(32);
  ex.readPixels(1, 0, 0, 8, 4, reinterpret_cast<uint8_t*>(px.data()), 8);
  EXPECT_EQ(px[1], zant::test::rgba(255, 0, 0, 0x80));
  EXPECT_EQ(px[6], zant::test::rgba(0, 255, 0, 0x80));
  // The read in between ended the recording that held the vertices, so this draw has to upload
  // them again although the batch is still open.
  ex.draw(second);
  EXPECT_EQ(ex.vertexUploads, before + 2);
  ex.endBatch();
}

TEST_F(VulkanExecutorTest, ResizingADepthSurfaceKeepsTheOverlapExactly) {
  VulkanExecutor& ex = direct();
  const SurfaceDesc small{GSGpu::kDepthTarget, 5, 3, 2, 2}, big{GSGpu::kDepthTarget, 7, 4, 2, 2};
  ex.defineSurface(2, small);
  std::vector<float> values(10 * 6);
  for (size_t i = 0; i < values.size(); ++i) values[i] = float(i + 1) / 97.0f;  // below 1, and not representable in 24 bits
  // Described as 10 by 6 at scale 1, which are the real pixels of a 5 by 3 surface at scale 2.
  // Each pixel thus gets a value of its own instead of one repeated over a 2 by 2 block.
  ex.writeSurfaceRows(2, {GSGpu::kDepthTarget, 10, 6, 1, 1}, true, 0, 0, 10, 6,
                      reinterpret_cast<const uint8_t*>(values.data()));
  ex.resizeSurface(2, small, big);
  // Filled with -1, which is neither a written value nor the cleared zero, so a pixel the read
  // leaves out is caught.
  std::vector<float> back(14 * 8, -1.0f);
  ex.readDepth(2, {GSGpu::kDepthTarget, 14, 8, 1, 1}, 0, 0, 14, 8, reinterpret_cast<uint32_t*>(back.data()));
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 14; ++x) {
      // The old rows are 10 pixels apart and the new ones 14, so the two indices differ: x = 0, y
      // = 1 is values[10] but back[14].
      const float want = x < 10 && y < 6 ? values[size_t(y * 10 + x)] : 0.0f;
      ASSERT_EQ(back[size_t(y * 14 + x)], want) << x << "," << y;
    }
  EXPECT_EQ(ex.surface(2)->width, 14);
}

TEST_F(VulkanExecutorTest, PresentCopiesAlternateTargetsAndPublish) {
  VulkanExecutor& ex = direct();
  const SurfaceDesc colour{GSGpu::kColourTarget, 8, 4, 1, 1};
  ex.defineSurface(1, colour);
  const std::vector<uint8_t> pattern = rowPattern(8, 4);
  ex.writeSurfaceRows(1, colour, false, 0, 0, 8, 4, pattern.data());
  const uint64_t sequence = GSGpu::presentedFrame().sequence;
  ex.presentCopy(1, 0, 0, 8, 4, 8, 4);
  GSGpu::PresentedFrame a = GSGpu::presentedFrame();
  EXPECT_EQ(a.id, 1u);
  EXPECT_EQ(a.sequence, sequence + 1);
  EXPECT_EQ(device.presentIndex, 0);
  std::vector<uint32_t> shown = pixels(device.presentTargets[0]);
  EXPECT_EQ(std::memcmp(shown.data(), pattern.data(), pattern.size()), 0) << "the surface's alpha is kept";
  // An empty source still publishes a frame of the requested size, 6 by 2, whose 12 pixels are
  // opaque black. The id is the target's index plus one, so it goes 1, 2, then back to 1.
  ex.presentCopy(1, 0, 0, 0, 4, 6, 2);  // nothing to copy
  GSGpu::PresentedFrame b = GSGpu::presentedFrame();
  EXPECT_EQ(b.id, 2u);
  EXPECT_EQ(b.width, 6);
  EXPECT_EQ(b.height, 2);
  EXPECT_EQ(device.presentIndex, 1);
  EXPECT_EQ(pixels(device.presentTargets[1]), std::vector<uint32_t>(12, 0xFF000000u));
  ex.presentCopy(1, 2, 1, 4, 2, 8, 4);  // a part: the rest opaque black
  EXPECT_EQ(GSGpu::presentedFrame().id, 1u);
  shown = pixels(device.presentTargets[0]);
  // The source corner (2, 1) lands at the target's origin. Only 4 by 2 pixels are copied, so pixel
  // 5 of the first row lies outside and stays black.
  EXPECT_EQ(shown[0], *reinterpret_cast<const uint32_t*>(&pattern[(1 * 8 + 2) * 4]));
  EXPECT_EQ(shown[5], 0xFF000000u);
  EXPECT_EQ(device.presentTargets[0].layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);  // read back just now
}

TEST_F(VulkanExecutorTest, ScaledReadsRunIn1024RowPasses) {
  VulkanExecutor& ex = direct();
  const SurfaceDesc tall{GSGpu::kColourTarget, 4, 2000, 1, 1};
  ex.defineSurface(1, tall);
  const std::vector<uint8_t> pattern = rowPattern(4, 2000);
  ex.writeSurfaceRows(1, tall, false, 0, 0, 4, 2000, pattern.data());
  std::vector<uint8_t> back(pattern.size());
  const int runs = ex.readRuns;
  ex.readScaledRows(1, tall, 0, 0, 4, 2000, back.data());
  // 2000 rows split into passes of 1024 and 976, hence two more runs.
  EXPECT_EQ(ex.readRuns, runs + 2);
  EXPECT_EQ(back, pattern);
}

TEST_F(VulkanExecutorTest, ATextureUsedTwiceAsFrameBindingGetsItsFrameSetOnce) {
  VulkanExecutor& ex = direct();
  const SurfaceDesc colour{GSGpu::kColourTarget, 4, 4, 1, 1};
  ex.defineSurface(1, colour);
  ex.copyToScratch(1, 4, 4, 0, 0, 4, 4);
  ASSERT_FALSE(ex.scratch().empty());
  // Copying to the scratch texture does not make its descriptor set; the first draw that binds it
  // as the frame does.
  EXPECT_EQ(ex.scratch().frameSet, VK_NULL_HANDLE);
  const auto v = box(0, 0, 4, 4, 10, 20, 30);
  ex.beginBatch(v.data(), v.size());
  GSGpu::DrawCall call = plainCall(1, colour, 6);
  call.frameCopy = 1;
  ex.draw(call);
  const VkDescriptorSet set = ex.scratch().frameSet;
  EXPECT_NE(set, VK_NULL_HANDLE);
  // A second copy of the same size must keep the texture and its set, so the handle compared below
  // stays the same.
  ex.copyToScratch(1, 4, 4, 0, 0, 4, 4);
  ex.draw(call);
  EXPECT_EQ(ex.scratch().frameSet, set);
  ex.endBatch();
  EXPECT_EQ(pixels(*ex.surface(1))[0], zant::test::rgba(10, 20, 30, 0x80));
}

}  // namespace
