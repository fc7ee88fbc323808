/*
 * Checks what the OpenGL executor leaves in its surfaces, byte for byte or within a small rounding
 * allowance. Most tests append commands to a renderer's batch, let its worker replay them on the
 * second GL context, and block on a read-back whose bytes they compare. The last two tests call
 * the executor directly on a thread of their own, and first destroy the fixture's renderer,
 * because a GL context can be current on just one thread at a time. The window and the second
 * context have to exist before an executor starts. Presented frames come back through a published
 * record and a fence, which the test thread takes over.
 */
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gpu/gs_gpu_context.h"
#include "gpu/gs_gpu_gl_executor.h"
#include "gpu/gs_gpu_present.h"
#include "gpu/gs_gpu_renderer.h"
#include "platform/window.h"
#include "tests/platform/x_server.h"

namespace p = zant::platform;
using GSGpu::Op;

namespace {

// A hidden main window, the renderer's second context and a renderer whose
// worker runs the OpenGL executor on it.
class GlExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!::zant::test::XServer::instance().available()) GTEST_SKIP() << "no X display";
    GSGpu::testing::reset();
    p::WindowFlags flags;
    flags.hidden = true;
    ASSERT_TRUE(p::openWindow(64, 64, "main", flags));
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(GSGpu::ensureSecondGlContext());
    renderer = GSGpu::Renderer::startWith([] { return std::make_unique<GSGpu::gl::GlExecutor>(); });
  }
  void TearDown() override {
    // The renderer goes first, so that its worker cannot publish another fence or frame after the
    // two are cleared below.
    GSGpu::destroyRenderer(renderer);
    // The exchange takes ownership of a fence left behind, so it is deleted once. This needs the
    // main window's context, hence it comes before closeWindow.
    if (void* fence = GSGpu::pendingGlFence.exchange(nullptr)) glDeleteSync(static_cast<GLsync>(fence));
    GSGpu::publishPresentedFrame(GSGpu::PresentedFrame{});
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Any renderer message on stderr fails the test, even when its pixels were right.
    EXPECT_EQ(err.find("[gs-gpu]"), std::string::npos) << err;
    GSGpu::testing::reset();
    p::closeWindow();
  }
  void define(uint32_t id, int kind, int w, int h, int scale = 1) {
    GSGpu::Command& c = renderer->appendCommand(Op::DefineSurface);
    c.surface = id, c.kind = uint8_t(kind), c.width = w, c.height = h, c.scaleX = c.scaleY = scale;
  }
  // The bytes have to be whole rows of w pixels, because the height is worked out from their
  // count: 40000 bytes at width 4 give 40000 / 4 / 4 = 2500 rows.
  void rows(Op op, uint32_t id, int x, int y, int w, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t>& to = renderer->state().batch.bytes;
    GSGpu::Command& c = renderer->appendCommand(op);
    c.surface = id, c.x = x, c.y = y, c.width = w, c.height = int(bytes.size() / 4 / size_t(w));
    // The offset has to be read before the insert below, which moves the end of the pool.
    c.offset = to.size(), c.length = bytes.size();
    to.insert(to.end(), bytes.begin(), bytes.end());
  }
  std::vector<uint8_t> read(uint32_t id, int x, int y, int w, int h) {
    auto s = renderer->requestReadBack(id, x, y, w, h);
    s->wait();
    EXPECT_TRUE(s->ok);
    return s->bytes;
  }
  std::unique_ptr<GSGpu::Renderer> renderer;
};

// Row r of a colour surface holds (r, r >> 8, column, 0xEE).
std::vector<uint8_t> rowPattern(int w, int h, int base = 0) {
  std::vector<uint8_t> out(size_t(w) * size_t(h) * 4);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      uint8_t* px = &out[(size_t(r) * size_t(w) + size_t(c)) * 4];
      // Two bytes hold the row, so rows beyond 255 stay distinct: row 2499 is stored as (195, 9).
      // The column has one byte and repeats after 256 columns.
      px[0] = uint8_t(r + base), px[1] = uint8_t((r + base) >> 8), px[2] = uint8_t(c), px[3] = 0xEE;
    }
  return out;
}

TEST(GlExecutorStart, WithoutTheSecondContextItCannotStart) {
  GSGpu::testing::reset();
  GSGpu::gl::GlExecutor executor;
  // Starts as true, so the test passes only if start() itself answers false. It runs on its own
  // thread, as a renderer's worker would run it.
  bool started = true;
  std::thread worker([&] { started = executor.start(); });
  worker.join();
  EXPECT_FALSE(started);
}

TEST_F(GlExecutorTest, RowsOfManyRunsLandAtTheirOffsets) {
  define(1, GSGpu::kColourTarget, 4, 2500);
  rows(Op::WriteColorRows, 1, 0, 0, 4, rowPattern(4, 2500));
  renderer->submitBatch();
  const std::vector<uint8_t> back = read(1, 0, 0, 4, 2500);
  ASSERT_EQ(back.size(), 4u * 2500 * 4);
  EXPECT_EQ(back, rowPattern(4, 2500));
}

TEST_F(GlExecutorTest, DepthRowsRoundTripAtScaleTwo) {
  define(2, GSGpu::kDepthTarget, 640, 448, 2);
  std::vector<uint8_t> values(8 * 3 * 4);
  for (size_t i = 0; i < values.size() / 4; ++i) {
    // Multiples of 1/64 are exact in a float, and the 24 values are distinct and above zero, so
    // the bytes can be compared exactly and a swapped or lost value shows.
    const float v = float(i + 1) / 64.f;
    std::memcpy(&values[i * 4], &v, 4);
  }
  rows(Op::WriteDepthRows, 2, 100, 200, 8, values);
  renderer->submitBatch();
  EXPECT_EQ(read(2, 100, 200, 8, 3), values);
}

TEST_F(GlExecutorTest, ResizingKeepsTheOldRowsAndClearsTheRest) {
  define(1, GSGpu::kColourTarget, 640, 256);
  rows(Op::WriteColorRows, 1, 0, 0, 640, rowPattern(640, 256));
  GSGpu::Command& c = renderer->appendCommand(Op::ResizeSurface);
  c.surface = 1, c.width = 640, c.height = 448;
  renderer->submitBatch();
  EXPECT_EQ(read(1, 0, 0, 640, 256), rowPattern(640, 256));
  // The 448 - 256 = 192 new rows have to be zero in all four channels, alpha included.
  EXPECT_EQ(read(1, 0, 256, 640, 192), std::vector<uint8_t>(640 * 192 * 4, 0));
}

TEST_F(GlExecutorTest, ScaledRowsAreReadBackAsGsPixels) {
  define(1, GSGpu::kColourTarget, 64, 32, 2);
  rows(Op::WriteColorRows, 1, 0, 0, 64, rowPattern(64, 32));
  renderer->submitBatch();
  EXPECT_EQ(read(1, 0, 0, 64, 32), rowPattern(64, 32));
  // A region read answers in scaled pixels. Column 60 becomes 120, and the 8 pixels asked for
  // become 16, of which 120 to 127 lie on the 128 wide surface. Index 2 is therefore column 61,
  // and index 8 is the first one outside, where alpha is 0 instead of the pattern's 0xEE.
  auto region = renderer->requestRegionRead(1, 60, 0, 8, 1);
  region->wait();
  ASSERT_EQ(region->width, 16);
  EXPECT_EQ(region->bytes[0], 0);      // row 0
  EXPECT_EQ(region->bytes[2], 60);     // column 60, doubled
  EXPECT_EQ(region->bytes[2 * 4 + 2], 61);
  EXPECT_EQ(region->bytes[8 * 4 + 3], 0);  // past the surface
}

TEST_F(GlExecutorTest, PresentCopiesAlternateAndAnUntakenFenceIsDeleted) {
  define(1, GSGpu::kColourTarget, 64, 32);
  rows(Op::WriteColorRows, 1, 0, 0, 64, rowPattern(64, 32));
  renderer->submitBatch();
  auto first = renderer->requestPresentCopy(1, 0, 0, 64, 32);
  first->wait();
  const GSGpu::PresentedFrame a = GSGpu::presentedFrame();
  // Loaded but not taken, so the fence still belongs to pendingGlFence and the next present copy
  // has to dispose of it.
  void* fence = GSGpu::pendingGlFence.load();
  ASSERT_NE(fence, nullptr);
  auto second = renderer->requestPresentCopy(1, -4, 0, 48, 16);  // nothing to copy: opaque black
  second->wait();
  const GSGpu::PresentedFrame b = GSGpu::presentedFrame();
  EXPECT_EQ(b.sequence, a.sequence + 1);
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(b.width, 48);
  EXPECT_EQ(b.height, 16);
  void* latest = GSGpu::pendingGlFence.exchange(nullptr);
  // This has to hold before the glIsSync check: if the new fence had the old one's handle, that
  // check would be asking about the new fence.
  ASSERT_NE(latest, fence);
  EXPECT_EQ(glIsSync(static_cast<GLsync>(fence)), GL_FALSE);
  // Makes this context wait for the worker's copies before the textures are read. The exchange
  // above made the test the fence's owner, so it also deletes it.
  glWaitSync(static_cast<GLsync>(latest), 0, GL_TIMEOUT_IGNORED);
  glDeleteSync(static_cast<GLsync>(latest));

  auto pixels = [](uint32_t texture, int w, int h) {
    std::vector<uint8_t> out(size_t(w) * size_t(h) * 4);
    glBindTexture(GL_TEXTURE_2D, texture);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    return out;
  };
  const std::vector<uint8_t> black = pixels(b.id, 48, 16);
  for (size_t i = 0; i < black.size(); i += 4)
    ASSERT_EQ(black[i] | black[i + 1] << 8 | black[i + 2] << 16 | uint32_t(black[i + 3]) << 24, 0xFF000000u) << i;
  // Read after the second copy, so a match also shows that the second copy left the first frame's
  // texture alone.
  std::vector<uint8_t> shown = pixels(a.id, 64, 32);
  std::vector<uint8_t> wanted = rowPattern(64, 32);
  for (size_t i = 3; i < wanted.size(); i += 4) wanted[i] = 0xFF;  // shown opaque
  EXPECT_EQ(shown, wanted);
}

// Two triangles over a 16 x 8 box at (8, 4) of a surface holding (40, 80, 120, 64).
struct Box {
  std::vector<GSGpu::Vertex> vertices;
  explicit Box(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    // The edges lie on whole pixels, so pixel centres 8.5 to 23.5 and 4.5 to 11.5 are covered,
    // with no doubtful border pixels.
    const float xs[] = {8, 24, 8, 24, 24, 8}, ys[] = {4, 4, 12, 4, 12, 12};
    for (int i = 0; i < 6; ++i) vertices.push_back({xs[i], ys[i], 0, 0, 0, 1, r, g, b, a, 0});
  }
};

TEST_F(GlExecutorTest, DrawsMatchTheGsSums) {
  struct Case {
    const char* name;
    void (*set)(GSGpu::DrawRecord&);
    uint8_t inside[4];
    int slack;  // per channel
  };
  // The source is (200, 100, 50, 0x40). The usual blend halves the distance to the ground: red 40
  // + 80 = 120, green 80 + 10 = 90, blue 120 - 35 = 85. Additive uses fix 128 as a factor of one,
  // so red is 200 + 40 = 240. With fba, 0x40 gains the top bit and becomes 0xC0. In the alpha test
  // cases 0x40 is not above 0x50, so the test fails and afail decides: 1 still writes the colour,
  // 0 keeps the ground. Shuffle 2 leaves blue and alpha as they were.
  const Case cases[] = {
      {"opaque", [](GSGpu::DrawRecord&) {}, {200, 100, 50, 0x40}, 0},
      // ((Cs - Cd) * As >> 7) + Cd with As = 0x40.
      {"usual blend",
       [](GSGpu::DrawRecord& r) { r.abe = 1, r.blendA = 0, r.blendB = 1, r.blendC = 0, r.blendD = 1; },
       {uint8_t(40 + ((200 - 40) * 64 >> 7)), uint8_t(80 + ((100 - 80) * 64 >> 7)),
        uint8_t(80 + ((50 - 120) * 64 >> 7) + 40), 0x40},
       1},
      {"additive",
       [](GSGpu::DrawRecord& r) { r.abe = 1, r.blendA = 0, r.blendB = 2, r.blendC = 2, r.blendD = 1, r.fix = 128; },
       {240, 180, 170, 0x40},
       1},
      {"fba", [](GSGpu::DrawRecord& r) { r.fba = 1; }, {200, 100, 50, 0xC0}, 0},
      {"alpha test fails, frame only",
       [](GSGpu::DrawRecord& r) { r.ate = 1, r.atst = 6, r.aref = 0x50, r.afail = 1; },
       {200, 100, 50, 0x40},
       0},
      {"alpha test fails, keep", [](GSGpu::DrawRecord& r) { r.ate = 1, r.atst = 6, r.aref = 0x50; },
       {40, 80, 120, 64},
       0},
      {"red and green only", [](GSGpu::DrawRecord& r) { r.shuffle = 2; }, {200, 100, 120, 64}, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Defining the surface again and refilling it keeps one case's pixels out of the next.
    define(1, GSGpu::kColourTarget, 32, 16);
    std::vector<uint8_t> ground(32 * 16 * 4);
    for (size_t i = 0; i < ground.size(); i += 4) ground[i] = 40, ground[i + 1] = 80, ground[i + 2] = 120, ground[i + 3] = 64;
    rows(Op::WriteColorRows, 1, 0, 0, 32, ground);
    Box box(200, 100, 50, 0x40);
    const uint64_t first = renderer->state().batch.vertices.size();
    renderer->appendVertices(box.vertices.data(), box.vertices.size());
    GSGpu::DrawRecord r;
    // The scissor's far corner is inclusive, so 31 and 15 cover the whole 32 x 16 surface.
    r.target = 1, r.ztst = 1, r.writeRgb = 1, r.writeAlpha = 1, r.scissorX1 = 31, r.scissorY1 = 15;
    k.set(r);
    renderer->state().batch.draws.push_back(r);
    GSGpu::Command& c = renderer->appendCommand(Op::Draw);
    c.offset = first, c.length = 6, c.drawIndex = uint32_t(renderer->state().batch.draws.size() - 1);
    renderer->submitBatch();
    const std::vector<uint8_t> back = read(1, 0, 0, 32, 16);
    int worst = 0, differing = 0;
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 32; ++x) {
        const bool in = x >= 8 && x < 24 && y >= 4 && y < 12;
        // The ground is one colour throughout, so its first pixel stands for any pixel outside the
        // box.
        const uint8_t* want = in ? k.inside : &ground[0];
        const uint8_t* got = &back[(size_t(y) * 32 + size_t(x)) * 4];
        int d = 0;
        for (int i = 0; i < 4; ++i) d = std::max(d, std::abs(int(got[i]) - int(want[i])));
        worst = std::max(worst, d);
        differing += d != 0;
      }
    std::printf("%s: %d pixels differ, largest difference %d\n", k.name, differing, worst);
    EXPECT_LE(worst, k.slack);
  }
}

// The executor driven directly on a thread of its own (for what the renderer
// never asks: full-resolution depth and hand-made passes).
template <typename Body>
void onWorker(Body body) {
  // Start, body and stop share one thread because the GL context is current per thread. A failed
  // ASSERT returns from this lambda alone, so the body is skipped and the join below still
  // happens.
  std::thread worker([&] {
    GSGpu::gl::GlExecutor executor;
    ASSERT_TRUE(executor.start());
    body(executor);
    executor.stop();
  });
  worker.join();
}

GSGpu::DrawCall plainCall(uint32_t target, const GSGpu::SurfaceDesc& d, uint64_t count) {
  GSGpu::DrawCall call;
  call.target = target;
  call.targetDesc = d;
  // The scissor is in scaled pixels while the clip transform takes unscaled positions: at width
  // 640 and scale 2 the scissor is 1280 wide, and x from 0 to 640 maps to -1 to 1.
  call.scissorWidth = d.width * d.scaleX;
  call.scissorHeight = d.height * d.scaleY;
  call.uniforms.uToClip[0] = 2.f / float(d.width);
  call.uniforms.uToClip[1] = 2.f / float(d.height);
  call.uniforms.uToClip[2] = call.uniforms.uToClip[3] = -1.f;
  call.vertexCount = count;
  call.passCount = 1;
  return call;
}

TEST_F(GlExecutorTest, DepthIsReadAtTheCentreOfEachScaledBlock) {
  GSGpu::destroyRenderer(renderer);
  const GSGpu::SurfaceDesc colour{GSGpu::kColourTarget, 640, 448, 2, 2}, depth{GSGpu::kDepthTarget, 640, 448, 2, 2};
  // Describes the same surface 2 as unscaled, so that readDepth returns each stored pixel instead
  // of one per block.
  const GSGpu::SurfaceDesc raw{GSGpu::kDepthTarget, 1280, 896, 1, 1};
  std::vector<uint32_t> centres(4 * 2), image(8 * 4);
  onWorker([&](GSGpu::gl::GlExecutor& ex) {
    ex.defineSurface(1, colour);
    ex.defineSurface(2, depth);
    // Depth rising with x and y inside every block.
    std::vector<GSGpu::Vertex> v = {{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},      {8, 0, 0.5f, 0, 0, 1, 0, 0, 0, 0, 0},
                                    {0, 8, 0.25f, 0, 0, 1, 0, 0, 0, 0, 0}, {8, 0, 0.5f, 0, 0, 1, 0, 0, 0, 0, 0},
                                    {8, 8, 0.75f, 0, 0, 1, 0, 0, 0, 0, 0}, {0, 8, 0.25f, 0, 0, 1, 0, 0, 0, 0, 0}};
    ex.beginBatch(v.data(), v.size());
    GSGpu::DrawCall call = plainCall(1, colour, 6);
    call.depth = 2;
    call.depthTest = 1;
    // Without a depth write the surface would hold no slope, and the samples inside a block could
    // not be told apart.
    call.passes[0].depthWrite = 1;
    ex.draw(call);
    ex.readDepth(2, depth, 0, 0, 4, 2, centres.data());
    ex.readDepth(2, raw, 0, 0, 8, 4, image.data());
    ex.endBatch();
  });
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 4; ++c) {
      // Pixel (c, r) has to match stored pixel (2c + 1, 2r + 1), so (1, 0) matches image[8 + 3].
      // Depth rises by 1/32 per stored column and 1/64 per stored row, so the block's top left
      // pixel differs, as the next check demands.
      EXPECT_EQ(centres[size_t(r * 4 + c)], image[size_t((r * 2 + 1) * 8 + c * 2 + 1)]) << c << "," << r;
      EXPECT_NE(centres[size_t(r * 4 + c)], image[size_t((r * 2) * 8 + c * 2)]) << c << "," << r;
    }
}

TEST_F(GlExecutorTest, AnUnknownBlendFactorCodeActsAsOne) {
  GSGpu::destroyRenderer(renderer);
  const GSGpu::SurfaceDesc d{GSGpu::kColourTarget, 4, 4, 1, 1};
  std::vector<uint8_t> withOne(4 * 4 * 4), withSeven(4 * 4 * 4);
  onWorker([&](GSGpu::gl::GlExecutor& ex) {
    Box box(100, 60, 20, 0x80);
    // Stretches the box over the whole 4 x 4 surface: x of 8 and 24 become 0 and 4, and so do y of
    // 4 and 12.
    for (auto& vertex : box.vertices) vertex.x = vertex.x > 8 ? 4.f : 0.f, vertex.y = vertex.y > 4 ? 4.f : 0.f;
    ex.beginBatch(box.vertices.data(), box.vertices.size());
    for (uint8_t code : {uint8_t(1), uint8_t(7)}) {
      // Starts each code from a fresh surface, or the second would add to the first one's sums.
      ex.defineSurface(1, d);
      GSGpu::DrawCall call = plainCall(1, d, 6);
      GSGpu::DrawCallPass& pass = call.passes[0];
      pass.blend = 1;
      pass.srcColour = code, pass.dstColour = code, pass.srcAlpha = code, pass.dstAlpha = 0;
      ex.draw(call);
      ex.draw(call);  // what is there is added once more
      ex.readPixels(1, 0, 0, 4, 4, (code == 1 ? withOne : withSeven).data(), 4);
    }
    ex.endBatch();
  });
  EXPECT_EQ(withOne, withSeven);
  // With both factors at one, red is 100 after the first draw and 100 + 100 = 200 after the
  // second. This also rules out two equal results that are both wrong.
  EXPECT_EQ(withOne[0], 200);
}

}  // namespace
