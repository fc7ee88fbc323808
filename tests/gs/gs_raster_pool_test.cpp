// The raster pool: the same memory whatever the number of raster threads,
// its band plan, page sets and hand-over reasons, the thread-count rule and
// the statistics lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gs/gs_cpu_backend.h"
#include "gs/gs_raster_pool.h"
#include "gs/gs_settings.h"
#include "runtime/settings.h"
#include "tests/support/raster_scenes.h"

namespace {

using namespace raster_scenes;

// A square sprite of the given side somewhere on frame 0, sampling the
// second target (block 300 * 32, 128 wide) texel for pixel.
void sampleTheSecondTarget(GsPrimitive& p, std::mt19937& rng, std::uint16_t side) {
  texture(p, GsPsm::CT32, 7, 7, true);
  p.context.tex0.tbp0 = 300 * 32;
  p.context.tex0.tbw = 2;
  p.vertices[0].x = static_cast<float>(rng() % 500);
  p.vertices[0].y = static_cast<float>(rng() % 300);
  p.vertices[1].x = p.vertices[0].x + side;
  p.vertices[1].y = p.vertices[0].y + side;
  p.vertices[1].u = p.vertices[1].v = static_cast<std::uint16_t>(side * 16);
}

TEST(RasterPoolThreads, CountFromTheSettingOrTheMachine) {
  struct Case {
    const char* setting;
    unsigned hardware;
    std::size_t threads;
  };
  const Case cases[] = {{"1", 16, 0},    {nullptr, 16, 8}, {nullptr, 5, 2}, {nullptr, 3, 0}, {nullptr, 4, 1},
                        {nullptr, 64, 8}, {"9", 2, 8},     {"2", 16, 1},    {"0", 16, 0},    {"x", 16, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(gsRasterThreadCount(c.setting, c.hardware), c.threads)
        << (c.setting ? c.setting : "unset") << " on " << c.hardware;
}

TEST(RasterPoolBands, PlansByMode) {
  const GsBandPlan bands = gsPlanBands(10, 40, 0, 3);
  EXPECT_EQ(bands.origin, 10);
  EXPECT_EQ(bands.height, 16);
  EXPECT_EQ(bands.count, 2);  // 10..25 and 26..41
  const GsBandPlan one = gsPlanBands(10, 40, 1, 3);
  EXPECT_EQ(one.height, 31);
  EXPECT_EQ(one.count, 1);
  EXPECT_EQ(gsPlanBands(10, 40, 2, 3).count, 3);
  EXPECT_EQ(gsPlanBands(5, 5, 0, 1).count, 1);
}

TEST(RasterPoolPages, RectanglesAndTheirStamps) {
  const GsSwizzle frame = GsSwizzle::make(GsPsm::CT32, 64, 10);  // page 2, 640 wide
  GsPageSet set;
  markPages(set, frame, 60, 0, 70, 33);
  for (std::uint32_t p : {2u, 3u, 12u, 13u}) EXPECT_TRUE(set.has(p)) << p;
  EXPECT_FALSE(set.has(4));
  EXPECT_FALSE(set.has(22));
  // A start inside a page adds the page after each.
  GsPageSet inside;
  markPages(inside, GsSwizzle::make(GsPsm::CT32, 65, 1), 0, 0, 0, 0);
  EXPECT_TRUE(inside.has(2));
  EXPECT_TRUE(inside.has(3));
  // Negative coordinates count as 0; the page number wraps at 512.
  GsPageSet wrapped;
  markPages(wrapped, GsSwizzle::make(GsPsm::CT32, 511 * 32, 1), -5, -5, 0, 40);
  EXPECT_TRUE(wrapped.has(511));
  EXPECT_TRUE(wrapped.has(0));
  std::uint64_t stamps[kGsPageCount] = {};
  stamps[3] = 9;
  stamps[13] = 4;
  stamps[100] = 50;
  EXPECT_EQ(maxStampOverPages(set, stamps), 9u);
  EXPECT_TRUE(pagesIntersect(set, inside));
  EXPECT_FALSE(pagesIntersect(set, wrapped));
}

// Sets over pages in different words: each operation must see every word a
// page was added to, by add or by merge, and none after a clear.
TEST(RasterPoolPages, OperationsOverEveryWord) {
  GsPageSet low, high, merged;
  low.add(0);
  low.add(63);
  high.add(64);
  high.add(511);
  EXPECT_FALSE(pagesIntersect(low, high));
  merged.merge(low);
  merged.merge(high);
  for (std::uint32_t p : {0u, 63u, 64u, 511u}) EXPECT_TRUE(merged.has(p)) << p;
  EXPECT_TRUE(pagesIntersect(merged, high));
  EXPECT_TRUE(pagesIntersect(low, merged));
  std::uint64_t stamps[kGsPageCount] = {};
  stampPages(merged, stamps, 7);
  for (std::uint32_t p : {0u, 63u, 64u, 511u}) EXPECT_EQ(stamps[p], 7u) << p;
  EXPECT_EQ(stamps[1] + stamps[65] + stamps[510], 0u);
  stamps[511] = 12;
  EXPECT_EQ(maxStampOverPages(high, stamps), 12u);
  merged.clear();
  EXPECT_TRUE(merged.empty());
  EXPECT_FALSE(merged.has(511));
  EXPECT_FALSE(pagesIntersect(merged, high));
  // Pages added after a clear are found again, in a word used before.
  merged.add(500);
  EXPECT_FALSE(merged.empty());
  EXPECT_FALSE(pagesIntersect(merged, high));
  merged.add(511);
  EXPECT_TRUE(pagesIntersect(high, merged));
  EXPECT_EQ(maxStampOverPages(merged, stamps), 12u);
}

TEST(RasterPoolReasons, TableOrderAndUnknownAsOther) {
  EXPECT_EQ(gsPoolReasonIndex("target"), 0u);
  EXPECT_EQ(gsPoolReasonIndex("clut"), 7u);
  EXPECT_EQ(gsPoolReasonIndex("ahead"), 15u);
  EXPECT_EQ(gsPoolReasonIndex("shadow"), 16u);
  EXPECT_EQ(gsPoolReasonIndex(nullptr), 16u);
  EXPECT_STREQ(kGsPoolReasonNames[16], "other");
}

// A back end over its own memory, published as the runtime's so that its
// pool runs asynchronously, with raster threads set by the setting.
class PoolScene {
 public:
  explicit PoolScene(const char* threads) : vram(noiseMemory(31)) {
    zant::settings::set("performance.raster_threads", threads);
    gsPublishLocalMemory(vram.data());
    backend->attachMemory(vram.data(), kGsLocalMemorySize);
  }
  ~PoolScene() {
    backend.reset();
    gsPublishLocalMemory(nullptr);
    zant::settings::testing::reset();
  }
  GsRasterPool& pool() { return backend->rasterPoolMade(); }
  void add(const GsPrimitive& p, const std::uint32_t* palette = nullptr) {
    RasterJob job;
    if (!makeJob(*backend, p, job)) return;
    if (job.tme && job.texelClass >= 3) job.decodedPalette = palette;
    stampJobPages(*backend, job);
    pool().addJob(job);
  }
  // Through the pool with a raster-thread setting, or, with null, the same
  // job drawn at once on this thread.
  void addOrDrawAlone(const char* threads, const GsPrimitive& p, const std::uint32_t* palette = nullptr) {
    if (threads) return add(p, palette);
    RasterJob job;
    if (!makeJob(*backend, p, job)) return;
    if (job.tme && job.texelClass >= 3) job.decodedPalette = palette;
    drawJob(job, false);
  }
  // A job made here joins the pool's current batch without hand-overs, with
  // a raster-thread setting, or, with null, is drawn at once on this thread.
  void queueOrDrawAlone(const char* threads, const RasterJob& job) {
    if (!threads) return drawJob(job, false);
    stampJobPages(*backend, job);
    pool().addJob(job, false);
  }
  void upload(std::uint32_t x, std::uint32_t y, std::uint16_t size, std::uint32_t seed) {
    TransferSetup t;
    t.destBase = 0;
    t.destWidth = 10;
    t.destFormat = GsPsm::CT32;
    t.destX = static_cast<std::uint16_t>(x);
    t.destY = static_cast<std::uint16_t>(y);
    t.width = t.height = size;
    t.direction = 0;
    std::vector<std::uint8_t> bytes(std::size_t{size} * size * 4);
    std::mt19937 rng(seed);
    for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(rng());
    backend->startTransfer(t);
    backend->upload(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  }
  std::vector<std::uint8_t> vram;
  std::unique_ptr<GSCpuBackend> backend = std::make_unique<GSCpuBackend>();
};

// Random drawing into frame 0 with textures from kTextureBlock, a second
// target at page 300 whose picture frame 0 then samples, uploads over the
// drawing and frame output in between.
std::vector<std::uint8_t> drawScene(const char* threads, std::size_t rasterThreads) {
  PoolScene scene(threads);
  std::vector<std::uint16_t> loadedCluts;
  std::vector<std::uint8_t> pictures;
  std::vector<std::uint32_t> palette(256);
  std::mt19937 rng(77);
  for (std::uint32_t& c : palette) c = static_cast<std::uint32_t>(rng());
  RandomPrimitives random(13);
  DisplayParams shown;
  shown.pmode = 1;
  shown.dispfb1 = 0 | std::uint64_t{10} << 9;
  shown.display1 = std::uint64_t{639} << 32 | std::uint64_t{447} << 44;
  for (int i = 0; i < 3000; ++i) {
    scene.add(random.next(), palette.data());
    if (i % 97 == 0) {
      // Draw into the second target, then sample it onto frame 0.
      GsPrimitive into = random.next();
      into.prim.type = 6;
      into.prim.tme = 0;
      into.context.frame = {300, 2, GsPsm::CT32, 0};
      into.vertices[0].x = static_cast<float>(rng() % 64);
      into.vertices[0].y = static_cast<float>(rng() % 64);
      into.vertices[1].x = into.vertices[0].x + 40;
      into.vertices[1].y = into.vertices[0].y + 40;
      scene.add(into);
      GsPrimitive from = basePrimitive(6);
      sampleTheSecondTarget(from, rng, 128);
      scene.add(from);
    }
    if (i % 97 == 50) {
      // A palette drawn, then loaded from its still pending pages.
      GsPrimitive palette = basePrimitive(6);
      palette.context.frame = {380, 1, GsPsm::CT32, 0};
      palette.context.zbuf.zmsk = 1;
      palette.vertices[1].x = palette.vertices[1].y = 16;
      palette.vertices[1].r = static_cast<std::uint8_t>(i);
      palette.vertices[1].g = static_cast<std::uint8_t>(rng());
      scene.add(palette);
      GsTex0State t;
      t.psm = GsPsm::T8;
      t.cpsm = GsPsm::CT32;
      t.cbp = 380 * 32;
      t.cld = 1;
      scene.backend->loadClut(t, {});
      const std::uint16_t* clut = scene.backend->clutEntries();
      EXPECT_EQ(clut[0], palette.vertices[1].r | palette.vertices[1].g << 8) << "step " << i;
      loadedCluts.insert(loadedCluts.end(), clut, clut + 512);
    }
    if (i % 211 == 0) scene.upload(rng() % 600, rng() % 400, i % 2 ? 16 : 48, static_cast<std::uint32_t>(i));
    if (i % 503 == 0) {
      // The picture holds every draw queued before it.
      const FrameImage picture = scene.backend->outputFrame(shown);
      pictures.insert(pictures.end(), picture.rgba.begin(), picture.rgba.end());
    }
  }
  EXPECT_EQ(scene.pool().threadCount(), rasterThreads);
  EXPECT_GT(scene.pool().lastSequence(), 100u);
  scene.backend->sync(4);
  EXPECT_EQ(scene.pool().completedSequence(), scene.pool().lastSequence());
  // The loaded palettes count as part of the result.
  std::vector<std::uint8_t> result = scene.vram;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(loadedCluts.data());
  result.insert(result.end(), bytes, bytes + loadedCluts.size() * 2);
  EXPECT_FALSE(pictures.empty());
  result.insert(result.end(), pictures.begin(), pictures.end());
  return result;
}

TEST(RasterPoolScenes, SameMemoryWithAnyNumberOfRasterThreads) {
  const std::vector<std::uint8_t> alone = drawScene("1", 0);
  EXPECT_NE(std::memcmp(alone.data(), noiseMemory(31).data(), kGsLocalMemorySize), 0);
  EXPECT_GT(alone.size(), kGsLocalMemorySize);
  const struct {
    const char* setting;
    std::size_t threads;
  } counts[] = {{"2", 1}, {"3", 2}, {"5", 4}, {"9", 8}};
  for (const auto& [threads, n] : counts) {
    const std::vector<std::uint8_t> shared = drawScene(threads, n);
    ASSERT_EQ(shared.size(), alone.size());
    EXPECT_EQ(std::memcmp(shared.data(), alone.data(), alone.size()), 0) << "raster_threads " << threads;
  }
}

// Runs of 1 to 40 primitives sharing one drawing state (only their vertices
// differ), a random state per run, so that batches keep a few states for many
// jobs: drawn through the pool with the given setting, or, with null, job by
// job on this thread. Indexed textures come with a decoded palette, as the
// draw dispatch gives them to raster threads.
std::vector<std::uint8_t> drawRunsOfOneState(const char* threads) {
  PoolScene scene(threads ? threads : "1");
  std::vector<std::uint32_t> palette(256);
  std::mt19937 rng(5);
  for (std::uint32_t& c : palette) c = static_cast<std::uint32_t>(rng());
  const std::uint32_t* jobPalette = palette.data();
  RandomPrimitives random(57);
  for (int run = 0; run < 150; ++run) {
    GsPrimitive p = random.next();
    for (std::uint32_t n = 1 + static_cast<std::uint32_t>(rng() % 40); n > 0; --n) {
      const GsPrimitive other = random.next();
      std::copy(std::begin(other.vertices), std::end(other.vertices), std::begin(p.vertices));
      scene.addOrDrawAlone(threads, p, jobPalette);
    }
  }
  scene.backend->sync(4);
  return scene.vram;
}

TEST(RasterPoolScenes, JobsSharingADrawingStateDrawAsAlone) {
  const std::vector<std::uint8_t> alone = drawRunsOfOneState(nullptr);
  EXPECT_NE(std::memcmp(alone.data(), noiseMemory(31).data(), kGsLocalMemorySize), 0);
  for (const char* threads : {"1", "2", "9"})
    EXPECT_EQ(std::memcmp(drawRunsOfOneState(threads).data(), alone.data(), alone.size()), 0)
        << "raster_threads " << threads;
}

// A sprite that samples its own frame one texel to the left of each pixel,
// marked as the dispatch marks feedback: drawn pixel by pixel, each pixel
// copies the one just written, so a row takes the colour left of the
// sprite. Drawn through the pool with the given setting, or, with null, on
// this thread; with overlaps false, unmarked on this thread.
std::vector<std::uint8_t> drawOwnFrameShifted(const char* threads, bool overlaps = true) {
  PoolScene scene(threads ? threads : "1");
  GsPrimitive p = basePrimitive(6);
  texture(p, GsPsm::CT32, 10, 9, true);
  p.context.tex0.tbp0 = 0;
  p.context.tex0.tbw = 10;
  p.context.tex0.tfx = 1;
  p.vertices[0].x = 100;
  p.vertices[0].y = 50;
  p.vertices[1].x = 300;
  p.vertices[1].y = 90;
  p.vertices[0].u = 99 * 16;
  p.vertices[0].v = 50 * 16;
  p.vertices[1].u = 299 * 16;
  p.vertices[1].v = 90 * 16;
  RasterJob job;
  EXPECT_TRUE(makeJob(*scene.backend, p, job));
  job.textureOverlapsTarget = overlaps ? 1 : 0;
  scene.queueOrDrawAlone(threads, job);
  scene.backend->sync(4);
  return scene.vram;
}

TEST(RasterPoolScenes, FeedbackJobsKeepTheirPixelByPixelRoad) {
  const std::vector<std::uint8_t> alone = drawOwnFrameShifted(nullptr);
  // The scene tells the two roads apart.
  EXPECT_NE(std::memcmp(drawOwnFrameShifted(nullptr, false).data(), alone.data(), alone.size()), 0);
  for (const char* threads : {"1", "2", "4"})
    EXPECT_EQ(std::memcmp(drawOwnFrameShifted(threads).data(), alone.data(), alone.size()), 0)
        << "raster_threads " << threads;
}

// One batch whose first band holds 3,000 blended triangles and whose 27
// others hold one thin sprite each: workers done with the light bands take
// the lower rows of the heavy one from its owner, again and again. Drawn
// through the pool with the given setting, or, with null, job by job on this
// thread; splits counts the rows handed over.
std::vector<std::uint8_t> drawOneHeavyBand(const char* threads, std::uint64_t* splits = nullptr) {
  PoolScene scene(threads ? threads : "1");
  std::mt19937 rng(23);
  std::vector<GsPrimitive> primitives;
  for (int i = 0; i < 3000; ++i) {
    GsPrimitive p = basePrimitive(4);
    p.prim.iip = 1;
    p.prim.abe = 1;
    p.context.alpha = 0 | (1u << 2) | (0u << 4) | (1u << 6);
    const float x = static_cast<float>(rng() % 600), y = static_cast<float>(rng() % 4);
    const float corners[3][2] = {{x, y}, {x + 30, y + 3}, {x + 9, y + 12}};
    for (int k = 0; k < 3; ++k) {
      p.vertices[k].x = corners[k][0];
      p.vertices[k].y = corners[k][1];
      p.vertices[k].z = static_cast<double>(rng() % 4000);
      p.vertices[k].r = static_cast<std::uint8_t>(rng());
      p.vertices[k].g = static_cast<std::uint8_t>(rng());
      p.vertices[k].b = static_cast<std::uint8_t>(rng());
      p.vertices[k].a = static_cast<std::uint8_t>(rng() % 0x81);
    }
    primitives.push_back(p);
  }
  for (int band = 1; band < 28; ++band) {
    GsPrimitive p = basePrimitive(6);
    p.vertices[0].x = static_cast<float>(rng() % 600);
    p.vertices[0].y = static_cast<float>(band * 16);
    p.vertices[1].x = p.vertices[0].x + 4;
    p.vertices[1].y = p.vertices[0].y + 16;
    p.vertices[1].r = static_cast<std::uint8_t>(band);
    primitives.push_back(p);
  }
  for (const GsPrimitive& p : primitives) {
    RasterJob job;
    if (makeJob(*scene.backend, p, job)) scene.queueOrDrawAlone(threads, job);
  }
  if (threads) {
    scene.pool().handOver("sync", 0);
    scene.backend->sync(4);
    EXPECT_EQ(scene.pool().handOvers("sync"), 1u);
    if (splits) *splits += scene.pool().bandSplits();
  }
  return scene.vram;
}

TEST(RasterPoolScenes, BandsSplitBetweenWorkersDrawAsAlone) {
  const std::vector<std::uint8_t> alone = drawOneHeavyBand(nullptr);
  EXPECT_NE(std::memcmp(alone.data(), noiseMemory(31).data(), kGsLocalMemorySize), 0);
  std::uint64_t splits = 0;
  for (int round = 0; round < 3; ++round)
    for (const char* threads : {"1", "3", "5", "9"}) {
      std::uint64_t here = 0;
      EXPECT_EQ(std::memcmp(drawOneHeavyBand(threads, &here).data(), alone.data(), alone.size()), 0)
          << "raster_threads " << threads;
      if (std::string(threads) == "1") {
        EXPECT_EQ(here, 0u);
      }
      splits += here;
    }
  // Workers with nothing left took rows of the heavy band.
  EXPECT_GT(splits, 0u);
}

// A batch of 300 jobs apart from one another handed over a job to a band
// (mode 2), more bands than rows make: drawn through the pool with the given
// setting, or, with null, job by job on this thread.
std::vector<std::uint8_t> drawJobPerBand(const char* threads) {
  PoolScene scene(threads ? threads : "1");
  for (int i = 0; i < 300; ++i) {
    GsPrimitive p = basePrimitive(6);
    p.vertices[0].x = static_cast<float>(i % 60 * 10);
    p.vertices[0].y = static_cast<float>(i / 60 * 8);
    p.vertices[1].x = p.vertices[0].x + 5;
    p.vertices[1].y = p.vertices[0].y + 3;
    p.vertices[1].r = static_cast<std::uint8_t>(i);
    RasterJob job;
    if (makeJob(*scene.backend, p, job)) scene.queueOrDrawAlone(threads, job);
  }
  if (threads) {
    scene.pool().handOver("sync", 2);
    EXPECT_EQ(scene.pool().lastHandOverMode(), 2);
  }
  scene.backend->sync(4);
  return scene.vram;
}

TEST(RasterPoolScenes, AJobToABandBeyondTheRowBands) {
  const std::vector<std::uint8_t> alone = drawJobPerBand(nullptr);
  for (const char* threads : {"1", "3", "9"})
    EXPECT_EQ(std::memcmp(drawJobPerBand(threads).data(), alone.data(), alone.size()), 0) << "raster_threads " << threads;
}

// A frame at resolution scale `scale` of Gouraud triangles tested against
// and writing depth, then full-screen blended sprites over them, each last on
// its own so that its scaled job is a batch alone: drawn through the draw
// dispatch with the given setting, or, with null, job by job on the one-pixel
// road, each 1:1 job and then its scaled job. Local memory and the shadow;
// bands holds the bands of each full-screen sprite's scaled batch.
std::vector<std::uint8_t> drawScaledFrame(const char* threads, const char* scale,
                                          std::vector<std::int32_t>* bands = nullptr) {
  zant::settings::set("display.resolution", scale);
  gs_settings::testing::reset();
  PoolScene scene(threads ? threads : "1");
  const std::uint32_t n = static_cast<std::uint32_t>(scale[0] - '0');
  const GsShadowScale scales{n, n};
  // The shadow made, and the noise of frame and depth enlarged into it.
  GsPrimitive first = basePrimitive(6);
  first.context.zbuf.zmsk = 1;
  first.vertices[1].x = first.vertices[1].y = 1;
  scene.backend->drawPrimitive(first);
  scene.backend->sync(4);
  scene.backend->copyPagesToShadow(GsSwizzle::make(GsPsm::CT32, 0, 10), GsPsm::CT32, scales, 0, 0, 639, 447);
  scene.backend->copyPagesToShadow(GsSwizzle::make(GsPsm::Z32, kDepthPage * 32, 10), GsPsm::Z32, scales, 0, 0, 639,
                                   447);
  std::mt19937 rng(41);
  std::vector<GsPrimitive> triangles;
  for (int i = 0; i < 400; ++i) {
    GsPrimitive p = basePrimitive(4);
    p.prim.iip = 1;
    p.context.test = 2u << 17;  // GEQUAL
    const float x = static_cast<float>(rng() % 600), y = static_cast<float>(rng() % 420);
    const float corners[3][2] = {{x, y}, {x + 40.5f, y + 7.25f}, {x + 11.75f, y + 28}};
    for (int k = 0; k < 3; ++k) {
      p.vertices[k].x = corners[k][0];
      p.vertices[k].y = corners[k][1];
      p.vertices[k].z = static_cast<double>(rng());
      p.vertices[k].r = static_cast<std::uint8_t>(rng());
      p.vertices[k].g = static_cast<std::uint8_t>(rng());
      p.vertices[k].b = static_cast<std::uint8_t>(rng());
      p.vertices[k].a = 0x80;
    }
    triangles.push_back(p);
  }
  auto draw = [&](const GsPrimitive& p) {
    if (threads) return scene.backend->drawPrimitive(p);
    RasterJob job;
    ASSERT_TRUE(makeJob(*scene.backend, p, job));
    drawJob(job, true);
    drawJob(scene.backend->scaleJobForShadow(job, scales), true);
  };
  for (const GsPrimitive& p : triangles) draw(p);
  for (int k = 0; k < 3; ++k) {
    GsPrimitive sprite = basePrimitive(6);
    sprite.prim.abe = 1;
    sprite.context.alpha = 0 | (1u << 2) | (0u << 4) | (1u << 6);
    sprite.vertices[1].x = 640;
    sprite.vertices[1].y = 448;
    sprite.vertices[1].z = 1000.0 * k;
    sprite.vertices[1].r = static_cast<std::uint8_t>(0x30 * k);
    sprite.vertices[1].a = 0x50;
    if (threads) scene.backend->sync(4);
    draw(sprite);
    if (threads) {
      scene.backend->sync(4);
      if (bands) bands->push_back(scene.pool().lastHandOverBands());
    }
  }
  scene.backend->sync(4);
  std::vector<std::uint8_t> result = scene.vram;
  result.insert(result.end(), scene.backend->shadow().begin(), scene.backend->shadow().end());
  zant::settings::testing::reset();
  gs_settings::testing::reset();
  return result;
}

TEST(RasterPoolScenes, ScaledFramesDrawInBandsAsAlone) {
  // The scaled frame (2 x 14 x 10 x N x N pages with its depth) spans more
  // pages than local memory holds, not more than the shadow: its rows still
  // own their memory, and its batches are cut into bands of 16 rows.
  for (const char* scale : {"2", "3"}) {
    const std::int32_t n = scale[0] - '0';
    const std::vector<std::uint8_t> alone = drawScaledFrame(nullptr, scale);
    ASSERT_GT(alone.size(), kGsLocalMemorySize);
    for (const char* threads : {"1", "5", "9"}) {
      std::vector<std::int32_t> bands;
      const std::vector<std::uint8_t> pooled = drawScaledFrame(threads, scale, &bands);
      ASSERT_EQ(pooled.size(), alone.size()) << scale;
      EXPECT_TRUE(pooled == alone) << "scale " << scale << ", raster_threads " << threads;
      EXPECT_EQ(bands, std::vector<std::int32_t>(3, 448 * n / 16)) << "scale " << scale << ", raster_threads "
                                                                      << threads;
    }
  }
}

TEST(RasterPoolBands, ScaledRowsApartUnlessDepthMeetsTheFrameInTheShadow) {
  // A full-frame sprite at scale 2 (frame 0, 640 wide: shadow pages 0..559)
  // with its depth at another base: in the shadow a base b starts at page
  // 8 x b, so depth from page 70 on starts past the frame, one from page 50
  // meets it there and the rows share memory; depth neither tested nor
  // written leaves the rows apart.
  zant::settings::set("display.resolution", "2");
  gs_settings::testing::reset();
  {
    PoolScene scene("3");
    GsPrimitive first = basePrimitive(6);
    first.vertices[1].x = first.vertices[1].y = 1;
    scene.backend->drawPrimitive(first);  // makes the shadow
    scene.backend->sync(4);
    const struct {
      std::uint32_t zbp;
      bool zmsk;
      std::int32_t bands;
    } cases[] = {{160, false, 56}, {70, false, 56}, {50, false, 1}, {50, true, 56}};
    for (const auto& c : cases) {
      GsPrimitive p = basePrimitive(6);
      p.context.zbuf = {c.zbp, GsPsm::Z32, c.zmsk ? std::uint8_t{1} : std::uint8_t{0}};
      p.vertices[1].x = 640;
      p.vertices[1].y = 448;
      RasterJob job;
      ASSERT_TRUE(makeJob(*scene.backend, p, job));
      scene.pool().addJob(scene.backend->scaleJobForShadow(job, {2, 2}));
      scene.pool().handOver("sync", 0);
      EXPECT_EQ(scene.pool().lastHandOverBands(), c.bands) << "zbp " << c.zbp << (c.zmsk ? " zmsk" : "");
      scene.backend->sync(4);
    }
  }
  zant::settings::testing::reset();
  gs_settings::testing::reset();
}

// Indexed sprites (T8 16 x 16 from kTextureBlock) queued without a decoded
// palette, each after loading its own CLUT, the second with other palette
// settings than the first: drawn through the pool with the given setting,
// or, with null, each straight after its set-up on this thread.
struct PaletteSettings {
  std::uint8_t cpsm, csa;
  std::uint32_t cbp;
};

std::vector<std::uint8_t> drawIndexedSprites(const char* threads, const std::vector<PaletteSettings>& settings) {
  PoolScene scene(threads ? threads : "1");
  float x = 8;
  for (const PaletteSettings& s : settings) {
    GsPrimitive p = basePrimitive(6);
    texture(p, GsPsm::T8, 4, 4, true);
    p.context.tex0.tfx = 1;
    p.context.tex0.tcc = 1;
    p.context.tex0.cpsm = s.cpsm;
    p.context.tex0.csa = s.csa;
    p.context.tex0.cbp = s.cbp;
    p.context.tex0.cld = 1;
    p.vertices[0].x = x;
    p.vertices[0].y = 8;
    p.vertices[1].x = x + 16;
    p.vertices[1].y = 24;
    p.vertices[1].u = p.vertices[1].v = 16 * 16;
    x += 24;
    scene.backend->loadClut(p.context.tex0, {});
    scene.addOrDrawAlone(threads, p);
  }
  scene.backend->sync(4);
  return scene.vram;
}

TEST(RasterPoolScenes, IndexedJobsWithoutAPaletteKeepTheirOwnColours) {
  constexpr std::uint32_t kClutA = 450 * 32, kClutB = 460 * 32;
  const struct {
    const char* change;
    std::vector<PaletteSettings> settings;
  } cases[] = {
      {"CSA", {{GsPsm::CT32, 0, kClutA}, {GsPsm::CT32, 1, kClutA}}},
      {"CLUT contents", {{GsPsm::CT32, 0, kClutA}, {GsPsm::CT32, 0, kClutB}}},
      {"CPSM", {{GsPsm::CT32, 0, kClutA}, {GsPsm::CT16, 0, kClutB}}},
      {"and back", {{GsPsm::CT32, 0, kClutA}, {GsPsm::CT16, 3, kClutB}, {GsPsm::CT32, 0, kClutA}}},
  };
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> alone = drawIndexedSprites(nullptr, c.settings);
    EXPECT_NE(std::memcmp(alone.data(), noiseMemory(31).data(), kGsLocalMemorySize), 0) << c.change;
    for (const char* threads : {"1", "2", "3"})
      EXPECT_EQ(std::memcmp(drawIndexedSprites(threads, c.settings).data(), alone.data(), alone.size()), 0)
          << c.change << ", raster_threads " << threads;
  }
}

// Batches of wide blended, depth-tested sprites and random primitives into
// one target, each following the one before band by band, mixed with
// batches into pages apart (which run beside them), into an overlapping
// narrower frame whose columns run past its width (which wait), and with
// sprites sampling the pages apart (which wait for their drawing).
std::vector<std::uint8_t> drawFollowingBatches(const char* threads) {
  PoolScene scene(threads);
  RandomPrimitives random(29);
  std::mt19937 rng(41);
  for (int batch = 0; batch < 300; ++batch) {
    const std::uint32_t kind = static_cast<std::uint32_t>(rng() % 16);
    for (std::uint32_t n = 1 + static_cast<std::uint32_t>(rng() % 6); n > 0; --n) {
      GsPrimitive p = random.next();
      p.context.frame.psm = GsPsm::CT32;
      p.context.zbuf.psm = GsPsm::Z32;
      if (p.prim.tme) p.context.tex0.psm = GsPsm::CT32;
      if (n % 2 == 0) {
        // A band's worth of work or more: the rows it shares with the next
        // batch must be drawn before that batch's.
        p = basePrimitive(6);
        p.prim.abe = 1;
        p.context.alpha = 0 | (1u << 2) | (0u << 4) | (1u << 6);
        p.context.test = std::uint64_t{2 + rng() % 2} << 17;
        p.context.zbuf.zmsk = rng() % 2;
        p.vertices[0].x = static_cast<float>(rng() % 200);
        p.vertices[0].y = static_cast<float>(rng() % 380);
        p.vertices[1].x = p.vertices[0].x + 320;
        p.vertices[1].y = p.vertices[0].y + static_cast<float>(16 + rng() % 80);
        for (GsVertex& v : p.vertices) {
          v.z = static_cast<double>(rng() % 4096);
          v.r = static_cast<std::uint8_t>(rng());
          v.g = static_cast<std::uint8_t>(rng());
          v.a = static_cast<std::uint8_t>(rng());
        }
      }
      if (kind == 0) {
        p.context.frame = {300, 2, GsPsm::CT32, 0};
        p.context.zbuf = {340, GsPsm::Z32, 0};
        for (GsVertex& v : p.vertices) {
          v.x = std::fmod(v.x, 120.0f);
          v.y = std::fmod(v.y, 120.0f);
        }
      } else if (kind == 1) {
        p.context.frame.fbw = 4;
      } else if (kind == 2) {
        p = basePrimitive(6);
        sampleTheSecondTarget(p, rng, 100);
        p.prim.abe = 1;
      }
      scene.add(p);
    }
    // A few batches in flight at a time, as a steady stream of draws keeps.
    const std::uint64_t sequence = scene.pool().handOver("other", rng() % 10 == 0 ? 1 : 0);
    if (sequence > 6) scene.pool().waitFor(sequence - 6, "other");
  }
  scene.backend->sync(4);
  EXPECT_EQ(scene.pool().completedSequence(), scene.pool().lastSequence());
  EXPECT_GT(scene.pool().lastSequence(), 250u);
  return scene.vram;
}

TEST(RasterPoolScenes, BatchesFollowingOneAnotherKeepTheirOrder) {
  const std::vector<std::uint8_t> alone = drawFollowingBatches("1");
  for (const char* threads : {"2", "3", "9"})
    EXPECT_EQ(std::memcmp(drawFollowingBatches(threads).data(), alone.data(), alone.size()), 0)
        << "raster_threads " << threads;
}

TEST(RasterPoolScenes, HandOverReasonsSplitBatches) {
  PoolScene scene("1");
  GsRasterPool& pool = scene.pool();
  GsPrimitive a = basePrimitive(6);
  a.vertices[1].x = a.vertices[1].y = 8;
  scene.add(a);
  EXPECT_EQ(pool.currentJobs(), 1u);
  EXPECT_EQ(pool.lastSequence(), 0u);
  // Another frame: the batch goes ("target") before the job joins.
  GsPrimitive b = a;
  b.context.frame.fbp = 300;
  scene.add(b);
  EXPECT_EQ(pool.lastSequence(), 1u);
  EXPECT_EQ(pool.currentJobs(), 1u);
  // A texture the batch writes: handed over ("texture").
  GsPrimitive c = basePrimitive(6);
  c.context.frame.fbp = 300;
  texture(c, GsPsm::CT32, 6, 6, true);
  c.context.tex0.tbp0 = 300 * 32;
  c.vertices[0].x = 100;
  c.vertices[1].x = c.vertices[1].y = 108;
  c.vertices[0].y = 100;
  scene.add(c);
  EXPECT_EQ(pool.lastSequence(), 2u);
  EXPECT_EQ(pool.currentJobs(), 1u);
  // A job writing what the batch reads as a texture: handed over too.
  GsPrimitive d = basePrimitive(6);
  d.context.frame.fbp = 300;
  d.context.zbuf.zmsk = 1;
  d.vertices[1].x = d.vertices[1].y = 4;
  // Same target as c (frame 300, same depth) but writing c's texture pages.
  scene.add(d);
  EXPECT_EQ(pool.lastSequence(), 3u);
  // 24000 pixels on an idle pool: handed over ("idle").
  GsPrimitive big = basePrimitive(6);
  big.vertices[0].x = 0;
  big.vertices[0].y = 200;
  big.vertices[1].x = 200;
  big.vertices[1].y = 320;
  scene.add(big);
  EXPECT_EQ(pool.currentJobs(), 0u);
  EXPECT_EQ(pool.lastSequence(), 5u);
  EXPECT_EQ(pool.completedSequence(), 5u);  // no raster threads: run at once
}

TEST(RasterPoolScenes, UntouchedPagesCostNoWait) {
  PoolScene scene("3");
  GsPrimitive a = basePrimitive(6);
  a.vertices[1].x = a.vertices[1].y = 8;
  scene.add(a);
  const GsSwizzle far = GsSwizzle::make(GsPsm::CT32, 450 * 32, 1);
  EXPECT_EQ(pendingSequenceForRect(*scene.backend, far, 0, 0, 10, 10, true, "texture"), 0u);
  EXPECT_EQ(scene.pool().currentJobs(), 1u);  // not handed over
  const GsSwizzle frame = GsSwizzle::make(GsPsm::CT32, 0, 10);
  const std::uint64_t sequence = pendingSequenceForRect(*scene.backend, frame, 0, 0, 3, 3, false, "texture");
  EXPECT_EQ(scene.pool().currentJobs(), 0u);
  EXPECT_EQ(scene.pool().lastSequence(), 1u);
  EXPECT_LE(sequence, 1u);
  settleRect(*scene.backend, frame, 0, 0, 3, 3, false, "texture");
  EXPECT_EQ(scene.pool().completedSequence(), 1u);
  // Without a pool nothing is pending.
  GSCpuBackend other;
  EXPECT_EQ(pendingSequenceForRect(other, frame, 0, 0, 3, 3, true, "texture"), 0u);
}

TEST(RasterPoolStatistics, QueueAndPoolLines) {
  GsPoolStats s;
  s.batches = 8000;
  s.jobs = 20000;
  s.reasons[0].handOvers = 1;
  s.reasons[1].handOvers = 2;
  s.reasons[16].handOvers = 7997;
  s.images = 3;
  s.imageBytes = 3 * 1048576 + 5;
  s.waits = 4;
  s.waitSeconds = 1.234;
  s.reasons[2].waits = 2;
  s.reasons[2].waitSeconds = 0.5;
  s.reasons[15].waits = 2;
  s.reasons[15].waitSeconds = 0.734;
  EXPECT_EQ(formatQueueLine(s),
            "[gs-queue] batches=8000 prims/batch=2.5; handed over for target=1 texture=2 direct=0 full=0 upload=0 "
            "idle=0 present=0 clut=0 sync=0 move=0 reference=0 vram=0 snapshot=0 clear=0 reset=0 ahead=0 "
            "other=7997; 3 images (3 MB) stored by the pool; the GS thread waited for the pool 4 times, 1.23s: "
            "direct 2/0.50s ahead 2/0.73s\n");
  s.kinds[0] = {3, 9, 0.25, 0.5, 0};
  s.kinds[1] = {2, 2, 1.0, 1.5, 0};
  s.kinds[2] = {4, 10, 2.0, 6.0, 0.75};
  s.gaps = 6;
  s.gapSeconds = 0.125;
  s.oneBandFbp = 0x1a;
  s.oneBandZbp = 0xa0;
  s.oneBandZpsm = 0x31;
  s.oneBandZtst = 2;
  EXPECT_EQ(formatPoolLine(s, 8),
            "[gs-pool] 8 threads, and the GS thread when it waits; images: 3 batches, 0.25s from the first band "
            "taken to done, 0.50s of thread time; one band: 2, 1.00s, 1.50s (the last: FRAME fbp=0x1a, ZBUF "
            "zbp=0xa0 psm=0x31, ztst 2); in bands: 4 batches of 2.5 bands, 2.00s, 6.00s of thread time, 0.75s of "
            "it after the last band was taken; between a batch done and the first band of one that was waiting: 6 "
            "times, 0.12s\n");
  // Nothing yet: divisions by zero use 1.
  EXPECT_NE(formatQueueLine(GsPoolStats{}).find("batches=0 prims/batch=0.0;"), std::string::npos);
}

TEST(RasterPoolStatistics, ClassLinesByThreadTime) {
  std::vector<GsClassSlot> table(kGsClassSlots);
  GsBandCounters small{1000000, 100, 125000};
  GsBandCounters large{3000000, 20000, 400000};
  const std::uint32_t triangle = (1u << 31) | (1u << 1) | (1u << 2) | (2u << 7) | (1u << 11) | (5u << 15);
  const std::uint32_t sprite = (1u << 31) | 1u;
  for (int i = 0; i < 10; ++i) gsCountClass(table.data(), triangle, 50000000, {100000, 10, 12500});
  gsCountClass(table.data(), sprite, 1500000000, large);
  for (int i = 0; i < 999; ++i) gsCountClass(table.data(), sprite, 0, {});
  (void)small;
  EXPECT_EQ(formatClassLines(table.data()),
            "[gs-classes] 2.00s of thread time in 2 classes\n"
            "[gs-classes]  75.0%  500.0 ns/px     3.00M px     1000 calls  20.0 rows/call 150.0 px/row  7.5 "
            "px/block  sprite ztst=0 tfx=0 tex=32 frame=0 depth=0\n"
            "[gs-classes]  25.0%  500.0 ns/px     1.00M px       10 calls  10.0 rows/call 10000.0 px/row  8.0 "
            "px/block  tri tme linear ztst=2 gouraud tfx=0 tex=4 frame=0 depth=0\n");
}

TEST(RasterPoolStatistics, ClassTableProbesAndFillsUp) {
  std::vector<GsClassSlot> table(kGsClassSlots);
  // Distinct keys all land somewhere until the table is full.
  for (std::uint32_t k = 0; k < kGsClassSlots; ++k) gsCountClass(table.data(), (1u << 31) | k, 1, {1, 1, 1});
  std::size_t used = 0;
  for (const GsClassSlot& s : table) used += s.key.load() != 0 ? 1 : 0;
  EXPECT_EQ(used, kGsClassSlots);
  // One more key finds no slot and is not counted.
  gsCountClass(table.data(), (1u << 31) | 0x7FFFFu, 1, {1, 1, 1});
  std::uint64_t calls = 0;
  for (const GsClassSlot& s : table) calls += s.calls.load();
  EXPECT_EQ(calls, kGsClassSlots);
  EXPECT_EQ(gsClassText((1u << 31) | (1u << 22) | (1u << 23) | (1u << 24) | (3u << 12) | (1u << 14) | (7u << 15)),
            "tri ztst=0 tfx=3 tcc tex=4HH frame=0 depth=0 date fbmsk samples-its-target");
}

}  // namespace
