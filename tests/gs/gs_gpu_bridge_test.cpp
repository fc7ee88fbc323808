// The GPU bridge against a renderer whose surfaces live in host memory: page
// ownership, uploads and read-backs, the accesses that bring the GPU's newer
// pages back, the recording of draws and the channel shuffle.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gs/gs_cpu_backend.h"
#include "gs/gs_gpu_bridge.h"
#include "gs/gs_settings.h"
#include "runtime/settings.h"
#include "tests/support/host_surface_executor.h"
#include "tests/support/raster_scenes.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

// The statistics switch is read once per process: on from the start here,
// for the channel shuffle's line.
const bool kStatsOn = [] {
  // Runs while statics are initialised, before main() and so before a test can make anything read
  // the switch.
  setenv("ZANT_GS_STATS", "1", 1);
  return true;
}();

using raster_scenes::basePrimitive;
using zant::test::HostGpu;
using zant::test::HostSurfaceExecutor;

// Returns the pointer itself by reference, so that each GpuScene can put a new host GPU in its
// place and find the surfaces and log empty.
std::shared_ptr<HostGpu>& hostGpu() {
  static std::shared_ptr<HostGpu> gpu = std::make_shared<HostGpu>();
  return gpu;
}

std::unique_ptr<GSGpu::Renderer> makeHostRenderer() {
  // The factory holds its own copy of the pointer. An executor made from it keeps the GPU of its
  // scene, whatever hostGpu() is set to later.
  std::shared_ptr<HostGpu> gpu = hostGpu();
  return GSGpu::Renderer::startWith([gpu] { return std::make_unique<HostSurfaceExecutor>(gpu); });
}

// Red is the lowest byte and alpha the highest: R 0x30, G 0x20, B 0x10, A 0x80.
constexpr std::uint32_t kRed = 0x80102030u;

// A back end over its own memory, published as the runtime's, with the
// renderer setting given and the host-memory renderer.
class GpuScene {
 public:
  // The back end is a member and exists before this body runs, but it starts its renderer at the
  // first draw. Setting, renderer maker and memory must therefore be in place when the constructor
  // ends. The settings cache is reset so that the new value is read.
  explicit GpuScene(const char* renderer = "gpu") : vram(kGsLocalMemorySize, 0) {
    zant::settings::set("display.renderer", renderer);
    gs_settings::testing::reset();
    hostGpu() = std::make_shared<HostGpu>();
    gs_gpu_bridge::testing::setRendererMaker(&makeHostRenderer);
    gsPublishLocalMemory(vram.data());
    backend->attachMemory(vram.data(), kGsLocalMemorySize);
  }
  // The back end goes first, while the memory and the renderer maker it was set up with are still
  // there. The settings are put back last, so that a later test does not inherit them.
  ~GpuScene() {
    backend.reset();
    gsPublishLocalMemory(nullptr);
    gs_gpu_bridge::testing::setRendererMaker(nullptr);
    zant::settings::testing::reset();
    gs_settings::testing::reset();
  }
  // Valid once a draw has made the bridge; before that the pointer is null and must not be
  // followed.
  GsGpuBridge& bridge() { return *backend->gpuBridgeIfMade(); }
  // The commands recorded but not yet given to the worker. A flush empties it, so tests look at it
  // before a sync or finish.
  GSGpu::Batch& batch() { return bridge().gpu().state().batch; }
  HostGpu& gpu() { return *hostGpu(); }
  // Waits until the worker has replayed everything recorded so far.
  void replayed() { bridge().gpu().requestRegionRead(0, 0, 0, 1, 1)->wait(); }
  std::uint32_t pixel(std::int32_t x, std::int32_t y, std::uint32_t fbp = 0, std::uint32_t fbw = 10) {
    // Reads local memory as it stands, without bringing GPU pages back, so tests can see whether a
    // read-back has happened. Frame bases count pages and this call wants blocks, 32 to a page.
    return backend->readPixelRaw(GsPsm::CT32, fbp * 32, fbw, static_cast<std::uint32_t>(x),
                                 static_cast<std::uint32_t>(y));
  }
  void upload(std::uint8_t psm, std::uint32_t base, std::uint8_t width, std::uint16_t x, std::uint16_t y,
              std::uint16_t w, std::uint16_t h, const std::vector<std::uint8_t>& bytes) {
    // Direction 0 is host to local. The setup has to come first, since the upload carries bytes
    // alone and takes place, size and format from it.
    TransferSetup t;
    t.destBase = base;
    t.destWidth = width;
    t.destFormat = psm;
    t.destX = x;
    t.destY = y;
    t.width = w;
    t.height = h;
    t.direction = 0;
    backend->startTransfer(t);
    backend->upload(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  }
  std::vector<std::uint8_t> vram;
  std::unique_ptr<GSCpuBackend> backend = std::make_unique<GSCpuBackend>();
};

GsPrimitive sprite(float x0, float y0, float x1, float y1, std::uint32_t colour = kRed, std::uint32_t fbp = 0,
                   std::uint32_t fbw = 10) {
  // Type 6 is a sprite, given by two opposite corners; the right and bottom edges are not drawn.
  GsPrimitive p = basePrimitive(6);
  p.context.frame.fbp = fbp;
  p.context.frame.fbw = fbw;
  // Depth writes are off, so a test that wants just a colour surface gets no second one.
  p.context.zbuf.zmsk = 1;
  // The scissor is inclusive and as wide as the buffer: FBW 10 gives 639.
  p.context.scissor = {0, static_cast<std::uint16_t>(fbw * 64 - 1), 0, 2047};
  p.vertices[0].x = x0;
  p.vertices[0].y = y0;
  p.vertices[1].x = x1;
  p.vertices[1].y = y1;
  // The colour goes to the second vertex alone, which is the one a flat sprite takes it from.
  p.vertices[1].r = colour & 0xFF;
  p.vertices[1].g = (colour >> 8) & 0xFF;
  p.vertices[1].b = (colour >> 16) & 0xFF;
  p.vertices[1].a = colour >> 24;
  return p;
}

std::uint64_t colourKey(std::uint32_t fbp, std::uint32_t fbw) {
  // The key of a colour surface at scale 1 x 1. The scale is two 32-bit numbers in one word, and
  // -1 stands where a depth surface has its depth format.
  return GsGpuBridge::surfaceKey(GsSwizzle::make(GsPsm::CT32, fbp * 32, fbw), std::uint64_t{1} << 32 | 1, -1);
}

// ---- Page ownership ----

TEST(GpuBridgePages, AWholePageIsTakenWithoutUploadAndComesBackOnARead) {
  GpuScene scene;
  // A 64 x 32 sprite covers one CT32 page exactly. As no old pixel survives, the page can go to
  // the GPU without an upload.
  scene.backend->drawPrimitive(sprite(0, 0, 64, 32));
  ASSERT_NE(scene.backend->gpuBridgeIfMade(), nullptr);
  EXPECT_TRUE(scene.backend->drawsOnGpuAlone());
  EXPECT_EQ(scene.backend->gpuPageOwner(0), colourKey(0, 10));
  EXPECT_TRUE(scene.backend->gpuPageNewer(0));
  EXPECT_EQ(scene.bridge().counters().pagesFilled, 0u);
  EXPECT_EQ(scene.bridge().counters().changedHands, 1u);
  // Local memory has not seen the draw; a read brings it back first.
  EXPECT_EQ(scene.pixel(5, 5), 0u);
  EXPECT_EQ(scene.backend->readPixel(GsPsm::CT32, 0, 10, 5, 5), kRed);
  EXPECT_FALSE(scene.backend->gpuPageNewer(0));
  EXPECT_EQ(scene.bridge().counters().reasons[kReadBackEverything], 1u);
  // No rows of colour were sent to the GPU at any time.
  EXPECT_EQ(scene.gpu().count("colourRows"), 0u);
}

TEST(GpuBridgePages, APartlyCoveredPageIsUploadedFirstAndStaysCurrent) {
  GpuScene scene;
  // Each pixel gets its own value, so a page that came back shifted or in the wrong order would be
  // noticed.
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 64; ++x) scene.backend->writePixelRaw(GsPsm::CT32, 0, 10, x, y, 0x01000000u + x + y * 64);
  // An 8 x 8 sprite leaves most of the page as it was, so the GPU needs the old pixels first.
  scene.backend->drawPrimitive(sprite(8, 8, 16, 16));
  EXPECT_EQ(scene.bridge().counters().pagesFilled, 1u);
  // Drawn again without any CPU write: nothing more to upload.
  scene.backend->drawPrimitive(sprite(16, 8, 24, 16));
  EXPECT_EQ(scene.bridge().counters().pagesFilled, 1u);
  std::vector<std::uint8_t> memory;
  // Called for its effect: a snapshot brings the GPU's pages back into local memory. The copy
  // itself is not looked at.
  scene.backend->snapshotMemory(memory);
  // The undrawn pixels came back as uploaded, the drawn ones as drawn.
  EXPECT_EQ(scene.pixel(0, 0), 0x01000000u);
  EXPECT_EQ(scene.pixel(40, 20), 0x01000000u + 40 + 20 * 64);
  EXPECT_EQ(scene.pixel(8, 8), kRed);
  // The last pixel of the second sprite, which covers columns 16 to 23 and rows 8 to 15.
  EXPECT_EQ(scene.pixel(23, 15), kRed);
  // One upload served both draws.
  EXPECT_EQ(scene.gpu().count("colourRows"), 1u);
}

TEST(GpuBridgePages, ACompatibleOwnerIsReadBackAnIncompatibleOneIsTaken) {
  GpuScene scene;
  // Surface A (FBP 0) draws page 10, which is row 1 of A and row 0 of a
  // buffer at FBP 10 of the same width.
  scene.backend->drawPrimitive(sprite(0, 32, 64, 64, kRed));
  ASSERT_TRUE(scene.backend->gpuPageNewer(10));
  // Covers just part of page 10, so the rest of the page must come from A. Both surfaces are CT32
  // of the same width, so the pixels mean the same in both.
  scene.backend->drawPrimitive(sprite(8, 8, 16, 16, 0x80FFFFFFu, 10, 10));
  EXPECT_EQ(scene.bridge().counters().reasons[kReadBackOtherSurface], 1u);
  EXPECT_EQ(scene.backend->gpuPageOwner(10), colourKey(10, 10));
  // What A drew is in B's surface too, through local memory.
  scene.backend->sync(4);
  // A pixel that B never drew shows A's colour, while the next one shows B's own.
  EXPECT_EQ(scene.pixel(0, 0, 10, 10), kRed);
  EXPECT_EQ(scene.pixel(8, 8, 10, 10), 0x80FFFFFFu);

  // A depth surface owning a page is not compatible with a colour one: the
  // page changes hands without a read-back.
  GsPrimitive depthDraw = sprite(0, 0, 8, 8, kRed, 20, 10);
  // The third field leaves depth writes on, so page 40 becomes newer on the GPU as a depth page.
  depthDraw.context.zbuf = {40, GsPsm::Z32, 0};
  scene.backend->drawPrimitive(depthDraw);
  ASSERT_TRUE(scene.backend->gpuPageNewer(40));
  const std::uint64_t before = scene.bridge().counters().backTimes;
  const std::uint64_t hands = scene.bridge().counters().changedHands;
  // Covers page 40 just in part, yet the depth values are not fetched: the count of read-backs
  // stays and the count of changed owners grows.
  scene.backend->drawPrimitive(sprite(8, 8, 16, 16, kRed, 40, 10));
  EXPECT_EQ(scene.bridge().counters().backTimes, before);
  EXPECT_GT(scene.bridge().counters().changedHands, hands);
}

TEST(GpuBridgePages, UploadedWordsWinOverWhatTheGpuDrewBefore) {
  GpuScene scene;
  // An upload of 8 x 8 pixels at (0, 0); the GPU then draws over the page.
  std::vector<std::uint8_t> bytes(8 * 8 * 4);
  // The cast wraps the values at 256; what matters is that the bytes differ from the colour of the
  // sprite.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  scene.upload(GsPsm::CT32, 0, 10, 0, 0, 8, 8, bytes);
  // Covers the whole page, the uploaded words included, and so the GPU now holds the newer version
  // of all of them.
  scene.backend->drawPrimitive(sprite(0, 0, 64, 32));
  ASSERT_TRUE(scene.backend->gpuPageNewer(0));
  // The same upload again finds its bytes in local memory: it writes
  // nothing, but its words keep their values through the read-back.
  scene.upload(GsPsm::CT32, 0, 10, 0, 0, 8, 8, bytes);
  std::vector<std::uint8_t> memory;
  scene.backend->snapshotMemory(memory);
  std::uint32_t first;
  std::memcpy(&first, bytes.data(), 4);
  EXPECT_EQ(scene.pixel(0, 0), first);
  // The last pixel of the upload, number 7 * 8 + 7 = 63 of its 64.
  std::memcpy(&first, bytes.data() + (7 * 8 + 7) * 4, 4);
  EXPECT_EQ(scene.pixel(7, 7), first);
  // One pixel to the right of the upload and, on the next line, one below it: there the GPU's
  // version has to win.
  EXPECT_EQ(scene.pixel(8, 0), kRed);
  EXPECT_EQ(scene.pixel(0, 8), kRed);
}

TEST(GpuBridgePages, AnUploadOverPartOfAGpuPageReadsItBackFirstAndAWholeOneGivesItUp) {
  GpuScene scene;
  // Two pages side by side, one for the partial upload and one for the whole.
  scene.backend->drawPrimitive(sprite(0, 0, 128, 32));
  ASSERT_TRUE(scene.backend->gpuPageNewer(0) && scene.backend->gpuPageNewer(1));
  std::vector<std::uint8_t> part(8 * 8 * 4, 0x11);
  scene.upload(GsPsm::CT32, 0, 10, 0, 0, 8, 8, part);
  // Most of the page is not covered by the 8 x 8 upload, so the GPU's pixels have to be in local
  // memory before the new words go over them.
  EXPECT_EQ(scene.bridge().counters().reasons[kReadBackImage], 1u);
  EXPECT_EQ(scene.pixel(0, 0), 0x11111111u);
  EXPECT_EQ(scene.pixel(20, 20), kRed);
  // 64 x 32 pixels of 4 bytes are 8192, one page. All its words are replaced, so the GPU's version
  // is dropped without a read-back.
  std::vector<std::uint8_t> whole(64 * 32 * 4, 0x22);
  scene.upload(GsPsm::CT32, 0, 10, 64, 0, 64, 32, whole);
  EXPECT_EQ(scene.bridge().counters().givenUp, 1u);
  EXPECT_FALSE(scene.backend->gpuPageNewer(1));
  scene.backend->sync(4);  // the raster pool writes large uploads
  EXPECT_EQ(scene.pixel(70, 5), 0x22222222u);
}

TEST(GpuBridgePages, BuffersOfOneBaseInTwoFormatsAreTwoSurfaces) {
  const GsSwizzle colour = GsSwizzle::make(GsPsm::CT32, 0, 10);
  const GsSwizzle depth16 = GsSwizzle::make(GsPsm::Z16, 0, 10);
  const GsSwizzle colour16 = GsSwizzle::make(GsPsm::CT16, 0, 10);
  const std::uint64_t scale = std::uint64_t{1} << 32 | 1;
  // In this line and the next three, two keys differ in the colour format, in the depth argument,
  // between depth and colour, and in the scale. A key that left one of these out would let two
  // layouts share a surface.
  EXPECT_NE(GsGpuBridge::surfaceKey(colour, scale, -1), GsGpuBridge::surfaceKey(colour16, scale, -1));
  EXPECT_NE(GsGpuBridge::surfaceKey(colour, scale, -1), GsGpuBridge::surfaceKey(colour, scale, 0));
  EXPECT_NE(GsGpuBridge::surfaceKey(depth16, scale, 2), GsGpuBridge::surfaceKey(colour16, scale, -1));
  EXPECT_NE(GsGpuBridge::surfaceKey(colour, scale, -1), GsGpuBridge::surfaceKey(colour, std::uint64_t{2} << 32 | 1, -1));
  GpuScene scene;
  GsPrimitive p = sprite(0, 0, 8, 8);
  // The depth buffer has the same base as the frame, and still the draw needs two surfaces.
  p.context.zbuf = {0, GsPsm::Z32, 0};
  p.context.test = 3u << 17;  // GREATER: depth used
  scene.backend->drawPrimitive(p);
  EXPECT_EQ(scene.bridge().surfaceMap().size(), 2u);
}

TEST(GpuBridgePages, SixteenBitColourIsNeverUploaded) {
  GpuScene scene;
  scene.backend->drawPrimitive(sprite(0, 0, 8, 8));
  // The count is taken after the first draw, which makes the bridge and records commands of its
  // own.
  const std::size_t commands = scene.batch().commands.size();
  scene.bridge().uploadPages(*scene.backend, GsSwizzle::make(GsPsm::CT16, 64 * 32, 10), std::uint64_t{1} << 32 | 1,
                             -1, 0, 0, 63, 63, false);
  EXPECT_EQ(scene.batch().commands.size(), commands);
  // A CT16 frame is drawn by the CPU.
  scene.backend->drawPrimitive(sprite(0, 0, 8, 8, kRed, 64, 10));
  // Lies over the CT32 sprite of the line before, so the CPU has to work on a page the GPU has
  // drawn to.
  GsPrimitive sixteen = sprite(0, 0, 8, 8, kRed, 64, 10);
  sixteen.context.frame.psm = GsPsm::CT16;
  scene.backend->drawPrimitive(sixteen);
  scene.backend->sync(4);
  EXPECT_NE(scene.backend->readPixelRaw(GsPsm::CT16, 64 * 32, 10, 2, 2), 0u);
}

// Takes the smallest and the largest value of each depth format to the GPU and back. A conversion
// that rounds would show at these ends first.
TEST(GpuBridgePages, DepthSurvivesTheRoundTripAtItsEnds) {
  struct Case {
    std::uint8_t psm;
    std::uint32_t value;
    std::uint32_t expected;  // with 0xCD as the stored top byte for Z24
  };
  const Case cases[] = {
      {GsPsm::Z16, 0, 0},           {GsPsm::Z16, 0xFFFF, 0xFFFF},
      {GsPsm::Z24, 0, 0xCD000000u}, {GsPsm::Z24, 0xFFFFFF, 0xCDFFFFFFu},
      {GsPsm::Z32, 0, 0},           {GsPsm::Z32, 0xFFFFFFFFu, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    GpuScene scene;
    constexpr std::uint32_t zbp = 100;
    // Fills more than the sprite covers, so that there are pixels whose depth comes from the
    // upload alone.
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x) scene.backend->writePixelRaw(c.psm, zbp * 32, 10, x, y, c.value);
    // Depth tested but not written: the surface gets local memory's values.
    GsPrimitive p = sprite(8, 8, 16, 16);
    p.context.zbuf = {zbp, c.psm, 0};
    p.context.test = 2u << 17;  // GEQUAL
    scene.backend->drawPrimitive(p);
    // Scribbled over without stamps (Z24 as whole words, top byte 0xCD),
    // then read back: the surface's values.
    const std::uint8_t wordPsm = c.psm == GsPsm::Z24 ? GsPsm::Z32 : c.psm;
    // Makes local memory differ from the surface, so that the value found below can only have come
    // from the GPU.
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x) scene.backend->writePixelRaw(wordPsm, zbp * 32, 10, x, y, 0xCD000123u);
    std::vector<std::uint8_t> memory;
    scene.backend->snapshotMemory(memory);
    // Outside the sprite, whose pixels the GPU's depth writes replaced.
    const std::uint32_t got = scene.backend->readPixelRaw(wordPsm, zbp * 32, 10, 40, 20);
    // A Z16 pixel is 16 bits wide, so the expectation is cut to match. For Z24 the top byte must
    // still be the scribbled 0xCD: the read-back replaces the 24 depth bits alone.
    const std::uint32_t want = c.psm == GsPsm::Z16 ? c.expected & 0xFFFF : c.expected;
    EXPECT_EQ(got, want) << "psm " << int(c.psm) << " value " << c.value;
  }
}

TEST(GpuBridgePages, SurfacesGrowToWholePagesAndAtMost2048Rows) {
  GpuScene scene;
  scene.backend->drawPrimitive(sprite(0, 0, 8, 8));
  GsGpuBridge& bridge = scene.bridge();
  // FBW 4 makes the surface 256 pixels wide.
  const GsSwizzle layout = GsSwizzle::make(GsPsm::CT32, 200 * 32, 4);
  const std::uint64_t scale = std::uint64_t{1} << 32 | 1;
  const std::uint64_t key = GsGpuBridge::surfaceKey(layout, scale, -1);
  // Heights are rounded up to pages of 32 rows: 100 becomes 128, and 600 below becomes 19 * 32 =
  // 608.
  bridge.findOrCreateSurface(layout, scale, -1, 100);
  EXPECT_EQ(bridge.surfaceOf(key)->height, 128);
  bridge.findOrCreateSurface(layout, scale, -1, 600);
  EXPECT_EQ(bridge.surfaceOf(key)->height, 608);
  // A smaller request must not shrink the surface, since rows further down may hold pixels that
  // exist on the GPU alone.
  bridge.findOrCreateSurface(layout, scale, -1, 100);
  EXPECT_EQ(bridge.surfaceOf(key)->height, 608);
  bridge.findOrCreateSurface(layout, scale, -1, 5000);
  EXPECT_EQ(bridge.surfaceOf(key)->height, 2048);
  EXPECT_EQ(bridge.surfaceOf(key)->width, 256);
  scene.replayed();
  // From 128 to 608 and from 608 to 2048. Making the surface is no resize, and the request for 100
  // rows in between caused none.
  EXPECT_EQ(scene.gpu().count("resize " + std::to_string(bridge.surfaceOf(key)->id) + " "), 2u);
}

TEST(GpuBridgePages, TheDisplayComesBackOverSixHundredFortyColumnsForFbwZero) {
  GpuScene scene;
  // Columns 600 to 631 lie in page 9, the last of a row of ten. The display entry below has FBW 0,
  // so the page is found only if that is taken as 640 columns.
  scene.backend->drawPrimitive(sprite(600, 0, 632, 16));
  ASSERT_TRUE(scene.backend->gpuPageNewer(9));
  EXPECT_TRUE(scene.backend->bringDisplayBack({{0, 0, GsPsm::CT32, 16, true}}));
  EXPECT_EQ(scene.bridge().counters().reasons[kReadBackDisplay], 1u);
  EXPECT_EQ(scene.pixel(610, 5), kRed);
  // The second call finds nothing newer on the GPU and says so with false.
  EXPECT_FALSE(scene.backend->bringDisplayBack({{0, 0, GsPsm::CT32, 16, true}}));
}

TEST(GpuBridgePages, AGroupWiderThan1024ColumnsComesBackWhole) {
  GpuScene scene;
  // FBW 20 gives 1280 columns, so the group is 20 pages wide.
  scene.backend->drawPrimitive(sprite(0, 0, 1280, 32, kRed, 0, 20));
  scene.backend->sync(4);
  EXPECT_EQ(scene.pixel(0, 0, 0, 20), kRed);
  // The last column of the first read; the next line checks the last one of the second.
  EXPECT_EQ(scene.pixel(1023, 31, 0, 20), kRed);
  EXPECT_EQ(scene.pixel(1279, 31, 0, 20), kRed);
  // The group was fetched in two reads, 1024 columns and the other 256.
  EXPECT_EQ(scene.gpu().count("readPixels"), 2u);
}

TEST(GpuBridgePages, EveryDirectAccessReadsTheGpuPagesBackFirst) {
  struct Access {
    const char* name;
    // A plain function pointer is enough, as none of the lambdas captures anything.
    void (*run)(GSCpuBackend&);
  };
  // Apart from readPixel, the accesses that name a place use one away from page 0. They show that
  // the pages newer on the GPU come back whatever place is accessed.
  const Access accesses[] = {
      {"readPixel", [](GSCpuBackend& b) { b.readPixel(GsPsm::CT32, 0, 10, 0, 0); }},
      {"writePixel", [](GSCpuBackend& b) { b.writePixel(GsPsm::CT32, 0, 10, 600, 400, 1); }},
      {"snapshotMemory",
       [](GSCpuBackend& b) {
         std::vector<std::uint8_t> m;
         b.snapshotMemory(m);
       }},
      {"sync 1", [](GSCpuBackend& b) { b.sync(1); }},
      {"local to local",
       [](GSCpuBackend& b) {
         TransferSetup t;
         t.sourceBase = 300 * 32;
         t.sourceWidth = 1;
         t.destBase = 301 * 32;
         t.destWidth = 1;
         t.width = t.height = 4;
         t.direction = 2;
         b.startTransfer(t);
       }},
      {"fill",
       [](GSCpuBackend& b) {
         GsContextRegs c;
         c.frame = {300, 1, GsPsm::CT32, 0};
         c.scissor = {0, 3, 0, 3};
         b.fillRect(c, 5);
       }},
      {"reference point",
       [](GSCpuBackend& b) {
         GsPrimitive point = basePrimitive(0);
         point.context.frame.fbp = 300;
         point.context.frame.fbw = 1;
         point.context.zbuf.zmsk = 1;
         b.drawPrimitive(point);
       }},
  };
  for (const Access& a : accesses) {
    GpuScene scene;
    scene.backend->drawPrimitive(sprite(0, 0, 64, 32));
    // Makes sure there is a page to bring back; otherwise the check after the access would pass
    // without proving anything.
    ASSERT_EQ(scene.backend->gpuNewerPages(), 1u) << a.name;
    a.run(*scene.backend);
    EXPECT_EQ(scene.backend->gpuNewerPages(), 0u) << a.name;
    // The page must have been read back and not just forgotten: the drawn colour is in local
    // memory.
    EXPECT_EQ(scene.pixel(10, 10), kRed) << a.name;
  }
  // Drawing by the CPU while a bridge exists: a 16-bit frame over the page.
  GpuScene scene;
  scene.backend->drawPrimitive(sprite(0, 0, 64, 32));
  GsPrimitive sixteen = sprite(0, 0, 4, 4, kRed, 0, 10);
  // The CPU draws 16-bit frames, and it works on local memory, so the GPU's page has to be there
  // first.
  sixteen.context.frame.psm = GsPsm::CT16;
  scene.backend->drawPrimitive(sixteen);
  EXPECT_EQ(scene.bridge().counters().reasons[kReadBackSoftware], 1u);
}

TEST(GpuBridgePages, AClutLoadFromAGpuPageReadsItBackFirst) {
  GpuScene scene;
  // Draws the future palette at page 50, in a buffer one page wide.
  scene.backend->drawPrimitive(sprite(0, 0, 64, 32, kRed, 50, 1));
  ASSERT_TRUE(scene.backend->gpuPageNewer(50));
  GsTex0State t;
  t.psm = GsPsm::T8;
  t.cpsm = GsPsm::CT32;
  // The palette base counts blocks, hence the 32. CLD 1 asks for a load.
  t.cbp = 50 * 32;
  t.cld = 1;
  scene.backend->loadClut(t, {});
  EXPECT_EQ(scene.bridge().counters().reasons[kReadBackClut], 1u);
  // A 32-bit entry is kept in two halves, the low one at its index and the high one 256 further:
  // 0x2030 at 0 and 0x8010 at 256.
  EXPECT_EQ(scene.backend->clutEntries()[0], kRed & 0xFFFF);
  EXPECT_EQ(scene.backend->clutEntries()[256], kRed >> 16);
}

TEST(GpuBridgePages, ResetForgetsTheGpuPagesAndTextures) {
  GpuScene scene;
  scene.backend->drawPrimitive(sprite(0, 0, 64, 32));
  // A made-up cache entry with an id that can be recognised in the command that destroys it.
  GsGpuTexture& cached = scene.bridge().textureCache()[123];
  cached.id = 999;
  scene.backend->reset();
  // Zero because the pages were dropped: the pixel below is still 0, so the sprite did not reach
  // local memory.
  EXPECT_EQ(scene.backend->gpuNewerPages(), 0u);
  EXPECT_TRUE(scene.bridge().textureCache().empty());
  EXPECT_EQ(scene.pixel(10, 10), 0u);  // nothing read back
  // Forgetting the cache entry is not enough. The surface lives on the GPU and needs a command to
  // free it.
  EXPECT_EQ(scene.batch().commands.back().op, std::uint8_t(GSGpu::Op::DestroySurface));
  EXPECT_EQ(scene.batch().commands.back().surface, 999u);
}

TEST(GpuBridgePages, ATrimmedCopyLosesItsTextureSurface) {
  GpuScene scene;
  scene.backend->drawPrimitive(sprite(0, 0, 8, 8));
  GsDecodedCopyCache& cache = scene.backend->decodedCopyCache();
  auto copy = std::make_unique<GsDecodedCopy>();
  // Stands for the surface a copy may own on the GPU; its number is looked for in the last
  // command.
  copy->gpuSurface = 4242;
  // 268,435,457 bytes for a single copy, so the cache is over its limit with no other entry.
  copy->bytes = 0x10000001;  // past the limit alone
  copy->lastUse = 0;
  // The total is kept apart from the entries, so a copy put in by hand has to be added to it here.
  cache.totalBytes += copy->bytes;
  cache.copies[77] = std::move(copy);
  // Moves the use counter far ahead of the copy's lastUse of 0, so that the copy counts as old and
  // may go.
  cache.uses = 3000000;
  trimDecodedCopies(*scene.backend);
  EXPECT_TRUE(cache.copies.empty());
  EXPECT_EQ(scene.batch().commands.back().op, std::uint8_t(GSGpu::Op::DestroySurface));
  EXPECT_EQ(scene.batch().commands.back().surface, 4242u);
}

TEST(GpuBridgePages, WithoutAGraphicsContextTheBackEndDrawsInSoftware) {
  GpuScene scene;
  // Works after the scene is made because the renderer starts at the first draw.
  gs_gpu_bridge::testing::setRendererMaker(nullptr);  // the ordinary start: no window, no context
  ::testing::internal::CaptureStderr();
  scene.backend->drawPrimitive(sprite(0, 0, 8, 8));
  // The second draw must neither repeat the message nor be lost.
  scene.backend->drawPrimitive(sprite(8, 0, 16, 8));
  const std::string text = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(text.find("[gs-gpu] no graphics context for the renderer: drawing in software\n"), 0u);
  // find() gave 0 as the first place of the message and rfind() gives 0 as the last, so it is
  // there exactly once.
  EXPECT_EQ(text.rfind("[gs-gpu] no graphics context"), 0u);  // once per back end
  EXPECT_EQ(scene.backend->gpuBridgeIfMade(), nullptr);
  scene.backend->sync(4);
  // Belongs to the second sprite, so the drawing went on in software after the failed start.
  EXPECT_EQ(scene.pixel(12, 4), kRed);
}

TEST(GpuBridgePages, FinishAndSyncHandTheBatchToTheWorker) {
  for (const std::uint8_t mode : {std::uint8_t(0), std::uint8_t(2), std::uint8_t(4)}) {
    GpuScene scene;
    scene.backend->drawPrimitive(sprite(8, 8, 16, 16));
    // Without recorded commands the check after the sync would mean nothing.
    ASSERT_FALSE(scene.batch().commands.empty());
    scene.backend->sync(mode);
    EXPECT_TRUE(scene.batch().commands.empty()) << int(mode);
  }
  GpuScene scene;
  scene.backend->drawPrimitive(sprite(8, 8, 16, 16));
  scene.backend->finish();
  EXPECT_TRUE(scene.batch().commands.empty());
  scene.replayed();
  // The draw arrived at the executor once: the batch was handed over and not thrown away or sent
  // twice.
  EXPECT_EQ(scene.gpu().count("draw "), 1u);
}

// ---- The GPU comparison ----

DisplayParams shownFrame() {
  // PMODE 1 turns on the first read circuit. The display register holds sizes less one, so 639 and
  // 447 stand for 640 x 448; the frame starts at page 0 with FBW 10.
  DisplayParams d;
  d.pmode = 1;
  d.dispfb1 = 0 | (10ull << 9) | (std::uint64_t{GsPsm::CT32} << 15);
  d.display1 = (639ull << 32) | (447ull << 44);
  return d;
}

// Run by the test below in a child with ZANT_GPU_COMPARE set (read once per
// process): the CPU draws too, the host renderer's draws fill flat colour.
TEST(GpuCompare, ChildComparesTwoFrames) {
  // Skipped in an ordinary run of the binary, where the variable is not set and the comparison is
  // off.
  if (!std::getenv("ZANT_GPU_COMPARE")) GTEST_SKIP() << "run by GpuCompare.LineAndPicturesWhenTheWrongShareGrows";
  GpuScene scene;
  // With the comparison on, the CPU draws as well, so the GPU does not have the pages to itself.
  ASSERT_TRUE(scene.backend->drawsOnGpuAlone() == false);
  scene.backend->drawPrimitive(sprite(0, 0, 640, 448, 0x80402010u));
  GsPrimitive blended = sprite(100, 100, 300, 200, 0x40FFFFFFu);
  blended.prim.abe = 1;
  // Selects (Cs - Cd) x As + Cd. The CPU blends, while the host renderer fills the flat colour, so
  // the two pictures are bound to differ.
  blended.context.alpha = 0 | 1u << 2 | 0u << 4 | 1u << 6;
  scene.backend->drawPrimitive(blended);
  scene.backend->finish();
  for (int frame = 0; frame < 2; ++frame) {
    const FrameImage f = scene.backend->outputFrame(shownFrame());
    EXPECT_EQ(f.width, 640u);
  }
}

TEST(GpuCompare, LineAndPicturesWhenTheWrongShareGrows) {
  zant::test::TempDir dir;
  // Starts this same binary again with one test picked. The comparison switch is read once per
  // process, so it cannot be turned on in the running one. The first argument is the program name.
  const zant::test::ProcessResult r =
      zant::test::runProcess("/proc/self/exe", {"gs_gpu_bridge_tests", "--gtest_filter=GpuCompare.ChildComparesTwoFrames"},
                             {{"ZANT_GPU_COMPARE", "1"}, {"ZANT_GPU_COMPARE_DIR", dir.path().string()}});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  std::size_t lines = 0;
  // Each search starts one character after the last hit, so each line's prefix is counted once.
  for (std::size_t at = r.err.find("[gpu-compare] "); at != std::string::npos; at = r.err.find("[gpu-compare] ", at + 1))
    ++lines;
  EXPECT_EQ(lines, 2u) << r.err;
  EXPECT_NE(r.err.find("[gpu-compare] 1 fbp=0 fbw=10 pages="), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[gpu-compare] 2 fbp=0 fbw=10 pages="), std::string::npos) << r.err;
  // The pictures, once: the second frame's share did not grow.
  for (const char* name : {"gpucmp_0_10_card.ppm", "gpucmp_0_10_vram.ppm"}) {
    std::FILE* f = std::fopen(dir.file(name).c_str(), "rb");
    ASSERT_NE(f, nullptr) << name;
    char header[16] = {};
    // The header is 15 characters: 3 for the type line, 8 for the size and 4 for the largest
    // value. The rest of the file is three bytes for each of the 640 x 512 pixels.
    ASSERT_EQ(std::fread(header, 1, 15, f), 15u);
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fclose(f);
    EXPECT_EQ(std::string(header), "P6\n640 512\n255\n") << name;
    EXPECT_EQ(size, 15 + 640 * 512 * 3) << name;
  }
}

// Run by the test below in a child with ZANT_GPU_COMPARE set: the one 1:1
// colour surface (page 200) has none of its pages as local memory holds them,
// since an upload went over all of them after the GPU drew there, and the
// buffer shown is a field buffer, whose surface is at 1 x 2.
TEST(GpuCompare, ChildComparesNoPageMatchingLocalMemory) {
  // Without the variable there is no comparison to test, so an ordinary run passes over it.
  if (!std::getenv("ZANT_GPU_COMPARE")) GTEST_SKIP() << "run by GpuCompare.NothingWithoutAPageMatchingLocalMemory";
  GpuScene scene;
  scene.backend->drawPrimitive(sprite(0, 0, 640, 448, 0x80402010u, 200));
  ASSERT_NE(scene.bridge().surfaceOf(colourKey(200, 10)), nullptr);
  // Covers all that the sprite drew, 640 x 448 pixels of 4 bytes, so no page of that surface still
  // agrees with local memory.
  scene.upload(GsPsm::CT32, 200 * 32, 10, 0, 0, 640, 448, std::vector<std::uint8_t>(640 * 448 * 4, 0x5A));
  DisplayParams field = shownFrame();
  field.smode2 = 3;  // INT and FFMD
  // Has to come before the next draw: the buffer must be known as a field buffer when its surface
  // is made, or the surface would be at 1 x 1 and could be compared.
  scene.backend->outputFrame(field);  // records the field buffer
  ASSERT_EQ(scene.backend->displayedBase(), 0);
  scene.backend->drawPrimitive(sprite(0, 0, 640, 448, 0x80102040u));
  scene.backend->finish();
  for (int frame = 0; frame < 2; ++frame) {
    // The GPU road's present copy: compared before it was asked for.
    const FrameImage f = scene.backend->outputFrame(field);
    EXPECT_EQ(f.width, 640u);
    EXPECT_EQ(f.height, 448u);
    // The size tells of a full picture, but the bytes are a single white pixel: the picture itself
    // stays on the GPU.
    EXPECT_EQ(f.rgba, std::vector<std::uint8_t>(4, 0xFF));
  }
}

TEST(GpuCompare, NothingWithoutAPageMatchingLocalMemory) {
  zant::test::TempDir dir;
  // The field setting is given without a value, so that one in the parent's environment does not
  // decide how the child shows fields.
  const zant::test::ProcessResult r = zant::test::runProcess(
      "/proc/self/exe", {"gs_gpu_bridge_tests", "--gtest_filter=GpuCompare.ChildComparesNoPageMatchingLocalMemory"},
      {{"ZANT_GPU_COMPARE", "1"}, {"ZANT_GPU_COMPARE_DIR", dir.path().string()}, {"ZANT_GS_FIELDS", std::nullopt}});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // The exit code alone would not do: it is 0 too when the child skips its test or the filter
  // matches none. One passed test proves that the body ran.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("[gpu-compare]"), std::string::npos) << r.err;
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Run by the test below in a child with ZANT_GPU_READBACK=1 and
// ZANT_GS_FIELDS=double (both read once per process).
TEST(GpuOutput, ChildReadsThePictureBackAndKeepsFieldsDoubled) {
  // Needs both variables of the parent test below; the read-back one stands for the two.
  if (!std::getenv("ZANT_GPU_READBACK")) GTEST_SKIP() << "run by GpuOutput.ReadBackRoadAndDoubledFields";
  GpuScene scene;
  scene.backend->drawPrimitive(sprite(0, 0, 640, 448, 0x10203040u));
  // A second rectangle inside the first, so that a picture that is shifted, mirrored or of one
  // colour throughout is found out.
  scene.backend->drawPrimitive(sprite(100, 50, 200, 150, 0x20A0B0C0u));
  scene.backend->finish();
  const FrameImage f = scene.backend->outputFrame(shownFrame());
  ASSERT_EQ(f.width, 640u);
  ASSERT_EQ(f.height, 448u);
  // With the read-back on, the bytes are all there, unlike the single pixel the other road
  // returns.
  ASSERT_EQ(f.rgba.size(), 640u * 448u * 4u);
  // Wrong pixels are counted and checked once; a check for each of the 286,720 pixels could flood
  // the output.
  int wrong = 0;
  for (std::uint32_t y = 0; y < 448; ++y)
    for (std::uint32_t x = 0; x < 640; ++x) {
      const bool inside = x >= 100 && x < 200 && y >= 50 && y < 150;
      const std::uint8_t* px = &f.rgba[(std::size_t(y) * 640 + x) * 4];
      const std::uint32_t got = std::uint32_t(px[0]) | std::uint32_t(px[1]) << 8 | std::uint32_t(px[2]) << 16 |
                                std::uint32_t(px[3]) << 24;
      const std::uint32_t colour = inside ? 0x20A0B0C0u : 0x10203040u;
      // The colour must match exactly, but alpha is 255 whatever was drawn: 0x10203040 is expected
      // as 0xFF203040.
      wrong += got != ((colour & 0xFFFFFF) | 0xFF000000u);  // opaque
    }
  EXPECT_EQ(wrong, 0);
  // An interlaced FFMD display with "double": half the rows at the same scale.
  DisplayParams field = shownFrame();
  field.smode2 = 3;
  const FrameImage half = scene.backend->outputFrame(field);
  EXPECT_EQ(half.width, 640u);
  EXPECT_EQ(half.height, 224u);
  // No buffer is remembered as a field buffer under this setting; in
  // ChildComparesNoPageMatchingLocalMemory the same kind of display gives base 0.
  EXPECT_EQ(scene.backend->displayedBase(), -1);
}

TEST(GpuOutput, ReadBackRoadAndDoubledFields) {
  // A child of its own, as both variables are read once per process and would change the other
  // tests here.
  const zant::test::ProcessResult r = zant::test::runProcess(
      "/proc/self/exe",
      {"gs_gpu_bridge_tests", "--gtest_filter=GpuOutput.ChildReadsThePictureBackAndKeepsFieldsDoubled"},
      {{"ZANT_GPU_READBACK", "1"}, {"ZANT_GS_FIELDS", "double"}});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // Tells a test that ran from one that was skipped, which also exits with 0.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

// ---- Recording ----

std::size_t drawCommands(const GSGpu::Batch& batch) {
  // Counts draw commands alone: a batch also holds uploads and other commands whose number is of
  // no interest to the callers.
  std::size_t n = 0;
  for (const GSGpu::Command& c : batch.commands) n += c.op == std::uint8_t(GSGpu::Op::Draw);
  return n;
}

TEST(GpuRecording, IdenticalSpritesShareOneDrawUntilACommandComesBetween) {
  GpuScene scene;
  scene.backend->drawPrimitive(sprite(8, 8, 16, 16));
  const std::size_t records = scene.batch().draws.size();
  scene.backend->drawPrimitive(sprite(8, 8, 16, 16));
  EXPECT_EQ(drawCommands(scene.batch()), 1u);
  // Six vertices for each sprite, so the one command now covers both.
  EXPECT_EQ(scene.batch().commands.back().length, 12u);
  // The second sprite has the same state, so it needed no record of its own.
  EXPECT_EQ(scene.batch().draws.size(), records);
  // Any command in between ends the sharing: had the third sprite joined the earlier draw, it
  // would run before that command.
  scene.bridge().gpu().appendCommand(GSGpu::Op(200));
  scene.backend->drawPrimitive(sprite(8, 8, 16, 16));
  EXPECT_EQ(drawCommands(scene.batch()), 2u);
  // This time the sprite brought a new draw record along with its command.
  EXPECT_EQ(scene.batch().draws.size(), records + 1);
}

// These draws depend on the alpha already in the buffer, which the draw before may have changed.
// So two equal sprites must not share a command, and each carries the area it touches.
TEST(GpuRecording, DestinationAlphaDrawsGetCommandsWithTheirBounds) {
  struct Case {
    const char* name;
    std::uint64_t test;
    std::uint64_t alpha;
  };
  const Case cases[] = {
      {"DATE", 1u << 17 | 1u << 14, 0},
      {"C = Ad", 1u << 17, 0 | 1u << 2 | 1u << 4 | 1u << 6},  // (Cs - Cd) x Ad + Cd
  };
  for (const Case& c : cases) {
    GpuScene scene;
    GsPrimitive p = sprite(10.5f, 8, 20, 30);
    p.context.test = c.test;
    p.context.alpha = c.alpha;
    // Blending is on for the row that has a blend equation; the other row tests destination alpha
    // through the TEST register.
    p.prim.abe = c.alpha != 0;
    p.context.scissor = {0, 639, 0, 19};
    scene.backend->drawPrimitive(p);
    scene.backend->drawPrimitive(p);
    EXPECT_EQ(drawCommands(scene.batch()), 2u) << c.name;
    const GSGpu::Command& last = scene.batch().commands.back();
    EXPECT_EQ(last.x, 11) << c.name;  // the sprite starts at the pixel after 10.5
    EXPECT_EQ(last.y, 8) << c.name;
    // Columns 11 to 19, as the right edge at 20 is not drawn.
    EXPECT_EQ(last.width, 9) << c.name;
    // Rows 8 to 19 are 12; without the scissor the sprite would reach row 29 and have 22.
    EXPECT_EQ(last.height, 12) << c.name;  // clipped to the scissor's row 19
  }
}

TEST(GpuRecording, ATextureInsideAColourSurfaceAtARowOffsetIsSampledThere) {
  GpuScene scene;
  // Two rows of ten pages, so that pages 10 to 19 are on the GPU too.
  scene.backend->drawPrimitive(sprite(0, 0, 640, 64));
  // Counts the uploads before the textured draw, to show below that it added none. The lambda is
  // called on the spot so that the result can be const.
  const std::size_t uploads = [&] {
    std::size_t n = 0;
    for (const GSGpu::Command& c : scene.batch().commands) n += c.op == std::uint8_t(GSGpu::Op::UploadTexture);
    return n;
  }();
  // The texture at page 10 is row 32 of the frame at page 0.
  GsPrimitive t = sprite(0, 100, 16, 116);
  // Drawn at row 100, clear of rows 32 to 63 where the texture lies, since the draw reads and
  // writes the same surface.
  t.prim.tme = 1;
  t.prim.fst = 1;
  t.context.tex0.psm = GsPsm::CT32;
  t.context.tex0.tbp0 = 10 * 32;
  t.context.tex0.tbw = 10;
  t.context.tex0.tw = 6;
  t.context.tex0.th = 5;
  t.texWidth = 64;
  t.texHeight = 32;
  // Coordinates count sixteenths of a texel, so 16 texels are 256.
  t.vertices[1].u = 16 * 16;
  t.vertices[1].v = 16 * 16;
  scene.backend->drawPrimitive(t);
  const GSGpu::DrawRecord& r = scene.batch().draws.back();
  EXPECT_EQ(r.textureSource, 2);
  EXPECT_EQ(r.regionY, 32);
  // The texture is the render target itself, read from row 32 on, and not a copy of it.
  EXPECT_EQ(r.texture, r.target);
  std::size_t after = 0;
  for (const GSGpu::Command& c : scene.batch().commands) after += c.op == std::uint8_t(GSGpu::Op::UploadTexture);
  EXPECT_EQ(after, uploads);
  EXPECT_EQ(scene.bridge().counters().fromSurface, 1u);
}

TEST(GpuRecording, AFullTextureCacheLosesTheEntriesUnusedWithin200000Uses) {
  GpuScene scene;
  scene.backend->drawPrimitive(sprite(0, 0, 8, 8));
  GsGpuBridge& bridge = scene.bridge();
  // Fills the cache to 4096 entries with ages in steps of 100 uses, so that the age limit falls
  // between two of them.
  for (std::uint64_t i = 0; i < 4096; ++i) {
    GsGpuTexture& e = bridge.textureCache()[0x1000000 + i];
    e.id = static_cast<std::uint32_t>(10000 + i);
    e.useSerial = i * 100;
  }
  // Continues the counter after the planted serials, the last of which is 409,500; the draw then
  // takes the next number.
  bridge.textureUseSerial() = 409600;
  // A textured draw from local memory makes the 4097th entry at use 409601.
  GsPrimitive t = sprite(0, 100, 16, 116);
  t.prim.tme = 1;
  t.prim.fst = 1;
  t.context.tex0.psm = GsPsm::T8;
  t.context.tex0.tbp0 = 400 * 32;
  t.context.tex0.tbw = 1;
  t.context.tex0.tw = 6;
  t.context.tex0.th = 6;
  t.texWidth = 64;
  t.texHeight = 64;
  t.vertices[1].u = 16 * 16;
  t.vertices[1].v = 16 * 16;
  scene.backend->drawPrimitive(t);
  // Serials up to 209,600 are more than 200,000 behind 409,601: 2097 of them.
  EXPECT_EQ(bridge.textureCache().size(), 4097u - 2097u);
  std::size_t destroyed = 0;
  for (const GSGpu::Command& c : scene.batch().commands)
    destroyed += c.op == std::uint8_t(GSGpu::Op::DestroySurface) && c.surface >= 10000 && c.surface < 10000 + 2097;
  // Each entry that left the cache also had its surface destroyed, and the ids show that the
  // oldest ones went.
  EXPECT_EQ(destroyed, 2097u);
  // Entry 2097 has serial 209,700, just 199,901 uses back, and stays. Entry 2096 with 209,600 is
  // 200,001 back and goes.
  EXPECT_EQ(bridge.textureCache().count(0x1000000 + 2097), 1u);
  EXPECT_EQ(bridge.textureCache().count(0x1000000 + 2096), 0u);
}

// Three vertices whose Q is 0 would make the texture coordinates a division by zero, so the
// recorded vertices have Q 1 instead.
TEST(GpuRecording, ThreeZeroQValuesBecomeOne) {
  GpuScene scene;
  GsPrimitive p = basePrimitive(4);
  p.context.zbuf.zmsk = 1;
  p.prim.tme = 1;
  p.context.tex0.psm = GsPsm::CT32;
  p.context.tex0.tbp0 = 400 * 32;
  p.context.tex0.tbw = 1;
  // The size is a power of two: 2 to the 4th is 16 texels each way.
  p.context.tex0.tw = p.context.tex0.th = 4;
  p.texWidth = p.texHeight = 16;
  const float xs[3] = {0, 32, 0}, ys[3] = {0, 0, 32};
  for (int i = 0; i < 3; ++i) {
    p.vertices[i].x = xs[i];
    p.vertices[i].y = ys[i];
    p.vertices[i].s = 0.5f;
    p.vertices[i].t = 0.25f;
    p.vertices[i].q = 0.0f;
  }
  scene.backend->drawPrimitive(p);
  const std::vector<GSGpu::Vertex>& v = scene.batch().vertices;
  ASSERT_EQ(v.size(), 3u);
  for (const GSGpu::Vertex& vertex : v) {
    EXPECT_EQ(vertex.q, 1.0f);
    // S and T are recorded in texels: 0.5 * 16 is 8 and 0.25 * 16 is 4.
    EXPECT_EQ(vertex.s, 8.0f);
    EXPECT_EQ(vertex.t, 4.0f);
  }
}

TEST(GpuRecording, TheBatchGoesToTheWorkerAt96000Vertices) {
  GpuScene scene;
  // Six vertices each: 15,999 sprites give 95,994, one sprite short of the limit. Equal sprites
  // share a draw command, but their vertices still add up.
  for (int i = 0; i < 15999; ++i) scene.backend->drawPrimitive(sprite(8, 8, 16, 16));
  EXPECT_EQ(scene.batch().vertices.size(), 95994u);
  scene.backend->drawPrimitive(sprite(8, 8, 16, 16));
  // The sprite that reaches 96,000 is part of the batch handed over, so nothing is left behind.
  EXPECT_TRUE(scene.batch().vertices.empty());
  scene.replayed();
  EXPECT_EQ(scene.gpu().count("beginBatch 96000"), 1u);
}

TEST(GpuRecording, HybridDrawsBothAndNeverMarksPagesGpuNewer) {
  // In this mode the CPU draws as well as the GPU, so local memory is kept current and no page
  // needs a read-back.
  GpuScene scene("hybrid");
  scene.backend->drawPrimitive(sprite(0, 0, 64, 32));
  EXPECT_FALSE(scene.backend->drawsOnGpuAlone());
  EXPECT_EQ(scene.backend->gpuNewerPages(), 0u);
  EXPECT_EQ(drawCommands(scene.batch()), 1u);
  scene.backend->sync(4);
  // Read raw after the sync, so the colour is the CPU's own work.
  EXPECT_EQ(scene.pixel(10, 10), kRed);
}

// ---- Channel shuffle ----

GsPrimitive shuffleSprite(std::int32_t x0, std::int32_t y0, std::int32_t w, std::int32_t h, std::uint8_t texturePsm,
                          std::int32_t u0 = 0, std::int32_t v0 = 0) {
  GsPrimitive p = basePrimitive(6, GsPsm::CT16);
  // Frame and texture are both 640 wide; the frame starts at page 0 and the texture at page 200,
  // so they do not overlap.
  p.context.frame = {0, 10, GsPsm::CT16, 0};
  p.context.zbuf.zmsk = 1;
  p.context.scissor = {0, 639, 0, 511};
  p.prim.tme = 1;
  p.prim.fst = 1;
  p.context.tex0.psm = texturePsm;
  p.context.tex0.tbp0 = 200 * 32;
  p.context.tex0.tbw = 10;
  p.context.tex0.tcc = 1;
  // With this function the texel replaces the vertex colour, so the sprite is a plain copy.
  p.context.tex0.tfx = 1;
  p.context.tex0.tw = 10;
  p.context.tex0.th = 9;
  p.texWidth = 1024;
  p.texHeight = 512;
  // The single alpha bit of a 16-bit texel becomes 0x00 or 0x80, so its top bit still tells the
  // two apart when it is written to a 16-bit frame.
  p.texa = {0x00, 0, 0x80};
  p.vertices[0].x = static_cast<float>(x0);
  p.vertices[0].y = static_cast<float>(y0);
  p.vertices[1].x = static_cast<float>(x0 + w);
  p.vertices[1].y = static_cast<float>(y0 + h);
  p.vertices[0].u = static_cast<std::uint16_t>(u0 * 16);
  p.vertices[0].v = static_cast<std::uint16_t>(v0 * 16);
  // The texture advances w texels over w pixels, so the copy is 1:1. u0 and v0 shift the source
  // alone.
  p.vertices[1].u = static_cast<std::uint16_t>((u0 + w) * 16);
  p.vertices[1].v = static_cast<std::uint16_t>((v0 + h) * 16);
  p.vertices[1].r = p.vertices[1].g = p.vertices[1].b = p.vertices[1].a = 0x80;
  return p;
}

TEST(ChannelShuffle, OnlyAlignedSixteenBitCopiesAreShuffled) {
  struct Case {
    const char* name;
    GsPrimitive sprite;
    bool shuffled;
  };
  // Each refused row departs from the first in one respect: a start at column 4, a width of 60
  // that is no multiple of 8, or a texture that is not 16-bit.
  const Case cases[] = {
      {"aligned", shuffleSprite(0, 0, 64, 64, GsPsm::CT16), true},
      {"not on 8", shuffleSprite(4, 0, 64, 64, GsPsm::CT16, 4, 0), false},
      {"odd width", shuffleSprite(0, 0, 60, 64, GsPsm::CT16), false},
      {"CT32 texture", shuffleSprite(0, 0, 64, 64, GsPsm::CT32), false},
  };
  for (const Case& c : cases) {
    GpuScene scene;
    // Drawn at page 400, away from both buffers of the copy, so that it leaves their pages alone.
    scene.backend->drawPrimitive(sprite(0, 0, 8, 8, kRed, 400, 1));  // the bridge
    scene.backend->drawPrimitive(c.sprite);
    EXPECT_EQ(scene.bridge().counters().shufflePieces != 0, c.shuffled) << c.name;
    // The counter alone could be wrong, so the recorded draws are searched as well for one marked
    // as a shuffle.
    bool shuffleRecord = false;
    for (const GSGpu::DrawRecord& r : scene.batch().draws) shuffleRecord = shuffleRecord || r.shuffle != 0;
    EXPECT_EQ(shuffleRecord, c.shuffled) << c.name;
  }
}

TEST(ChannelShuffle, PiecesMergeAlongRowsOfTheThirtyTwoBitView) {
  GpuScene scene;
  scene.backend->drawPrimitive(sprite(0, 0, 8, 8, kRed, 400, 1));
  // One CT16 page (64 x 64) copied to the same place of another buffer:
  // 64 blocks of 8 x 8.
  scene.backend->drawPrimitive(shuffleSprite(0, 0, 64, 64, GsPsm::CT16));
  // Fewer pieces than the 64 blocks means that neighbours were merged.
  const std::uint64_t pieces = scene.bridge().counters().shufflePieces;
  EXPECT_GT(pieces, 0u);
  EXPECT_LT(pieces, 64u);
  // The pieces cover the page's 2048 words exactly, each half once.
  std::uint64_t covered = 0;
  // One bit for each shuffle mode seen, mode 1 in bit 0.
  std::uint8_t modes = 0;
  const GSGpu::Batch& b = scene.batch();
  for (const GSGpu::Command& c : b.commands) {
    // Other commands, and the draw that made the bridge, have no part in the copy.
    if (c.op != std::uint8_t(GSGpu::Op::Draw) || b.draws[c.drawIndex].shuffle == 0) continue;
    modes |= std::uint8_t(1u << (b.draws[c.drawIndex].shuffle - 1));
    // A piece is a rectangle of six vertices; the first and the fifth are opposite corners, so
    // their difference gives its area.
    for (std::uint64_t i = c.offset; i < c.offset + c.length; i += 6) {
      const GSGpu::Vertex& v0 = b.vertices[i];
      const GSGpu::Vertex& v1 = b.vertices[i + 4];  // the far corner
      covered += std::uint64_t(v1.x - v0.x) * std::uint64_t(v1.y - v0.y);
    }
  }
  // A word of the 32-bit view holds two 16-bit pixels and is covered once for each half: 2048 * 2.
  EXPECT_EQ(covered, 4096u);  // 64 x 64 halves
  // Same places in both buffers: a half goes to the same half.
  EXPECT_EQ(modes, 0b1001);
  // Shifted by 8 columns in the source, halves may cross: more pieces, not fewer.
  GpuScene shifted;
  shifted.backend->drawPrimitive(sprite(0, 0, 8, 8, kRed, 400, 1));
  shifted.backend->drawPrimitive(shuffleSprite(0, 0, 64, 64, GsPsm::CT16, 8, 0));
  EXPECT_GE(shifted.bridge().counters().shufflePieces, pieces);
}

TEST(ChannelShuffle, TheLineTellsOfTheFirstShuffleOfABridgeOnly) {
  // The line is printed only with the statistics on, so the switch is checked before its output.
  ASSERT_TRUE(kStatsOn);
  const std::string line = "[gs-gpu] a channel shuffle: page 0 from page 200, both 640 wide\n";
  // Counts whole lines, so a line with other page numbers or widths does not count.
  auto occurrences = [&](const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  ::testing::internal::CaptureStderr();
  {
    // The scene lives inside the capture and ends before it, so output up to the end of its bridge
    // is caught.
    GpuScene scene;
    scene.backend->drawPrimitive(sprite(0, 0, 8, 8, kRed, 400, 1));
    scene.backend->drawPrimitive(shuffleSprite(0, 0, 64, 64, GsPsm::CT16));
    // The same shuffle again on the same bridge: it must not add a second line.
    scene.backend->drawPrimitive(shuffleSprite(0, 0, 64, 64, GsPsm::CT16));
  }
  std::string text = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(occurrences(text), 1u);
  ::testing::internal::CaptureStderr();
  {
    // A new scene has a new bridge, which prints its own line. So the mark is kept by the bridge
    // and not by the process.
    GpuScene again;
    again.backend->drawPrimitive(sprite(0, 0, 8, 8, kRed, 400, 1));
    again.backend->drawPrimitive(shuffleSprite(0, 0, 64, 64, GsPsm::CT16));
  }
  text = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(occurrences(text), 1u);
}

}  // namespace
