// The draw dispatch: which road a primitive takes, the hand-over reasons it
// names, the feedback modes, the texture sources and their statistics, the
// palettes of indexed textures and the page stamps a draw leaves; scenes over
// every texel class drawn with and without copies and raster threads.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <memory>
#include <random>
#include <vector>

#include "gs/gs_cpu_backend.h"
#include "gs/gs_dispatch.h"
#include "gs/gs_raster_pool.h"
#include "gs/gs_settings.h"
#include "runtime/settings.h"
#include "tests/support/raster_scenes.h"
#include "tests/support/subprocess.h"

namespace {

using raster_scenes::basePrimitive;

constexpr std::uint32_t kTextureBlock = 0x3000;  // page 384

// A back end over its own memory, published as the runtime's so that its
// pool works asynchronously, with the raster threads the setting gives.
class Scene {
 public:
  explicit Scene(const char* threads = "1") : vram(kGsLocalMemorySize, 0) {
    zant::settings::set("performance.raster_threads", threads);
    gsPublishLocalMemory(vram.data());
    backend->attachMemory(vram.data(), kGsLocalMemorySize);
    gs_dispatch::testing::resetTextureCounters();
  }
  ~Scene() {
    backend.reset();
    gsPublishLocalMemory(nullptr);
    zant::settings::testing::reset();
    gs_dispatch::testing::setUploadCopies(true);
  }
  GsRasterPool& pool() { return backend->rasterPoolMade(); }
  void draw(const GsPrimitive& p) { backend->drawPrimitive(p); }
  // A whole host-to-local upload of random bytes to (x, y) of a buffer.
  void upload(std::uint8_t psm, std::uint32_t base, std::uint8_t width, std::uint16_t w, std::uint16_t h,
              std::uint32_t seed, std::uint16_t x = 0, std::uint16_t y = 0) {
    TransferSetup t;
    t.destBase = base;
    t.destWidth = width;
    t.destFormat = psm;
    t.destX = x;
    t.destY = y;
    t.width = w;
    t.height = h;
    t.direction = 0;
    std::vector<std::uint8_t> bytes(std::size_t{w} * h * gsTransferBitDepth(psm) / 8);
    std::mt19937 rng(seed);
    for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(rng());
    backend->startTransfer(t);
    backend->upload(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  }
  void loadClut(std::uint8_t psm, std::uint32_t cbp, std::uint8_t cpsm, std::uint8_t csa, std::uint8_t csm = 0) {
    GsTex0State t;
    t.psm = psm;
    t.cpsm = cpsm;
    t.cbp = cbp;
    t.csa = csa;
    t.csm = csm;
    t.cld = 1;
    backend->loadClut(t, {});
  }
  std::vector<std::uint8_t> vram;
  std::unique_ptr<GSCpuBackend> backend = std::make_unique<GSCpuBackend>();
};

// A sprite from (x0, y0) to (x1, y1) in pixels; textured ones read texel
// (u0 + x - x0, v0 + y - y0) with FST coordinates.
GsPrimitive sprite(float x0, float y0, float x1, float y1) {
  GsPrimitive p = basePrimitive(6);
  p.context.zbuf.zmsk = 1;
  p.vertices[0].x = x0;
  p.vertices[0].y = y0;
  p.vertices[1].x = x1;
  p.vertices[1].y = y1;
  p.vertices[1].r = 0x40;
  p.vertices[1].g = 0x80;
  p.vertices[1].b = 0xC0;
  p.vertices[1].a = 0x80;
  return p;
}

void textured(GsPrimitive& p, std::uint8_t psm, std::uint32_t tbp0, std::uint8_t log2Size, float u0, float v0) {
  raster_scenes::texture(p, psm, log2Size, log2Size, true);
  p.context.tex0.tbp0 = tbp0;
  p.context.tex0.cpsm = GsPsm::CT32;
  p.vertices[0].u = static_cast<std::uint16_t>(u0 * 16);
  p.vertices[0].v = static_cast<std::uint16_t>(v0 * 16);
  p.vertices[1].u = static_cast<std::uint16_t>((u0 + p.vertices[1].x - p.vertices[0].x) * 16);
  p.vertices[1].v = static_cast<std::uint16_t>((v0 + p.vertices[1].y - p.vertices[0].y) * 16);
}

bool allPagesStampedNow(GSCpuBackend& backend) {
  const GsChangeTracker& c = backend.changeTracking();
  for (std::uint32_t page = 0; page < kGsPageCount; ++page)
    if (c.pageWriteStamp[page] != c.changeStamp) return false;
  return true;
}

TEST(DrawDispatch, PointsRefusedFormatsGoToTheReferenceLinesAreNeverTextured) {
  Scene scene;
  // A point: drawn by reference, which stamps every page.
  GsPrimitive point = basePrimitive(0);
  point.vertexCount = 1;
  point.vertices[0].x = 5;
  point.vertices[0].y = 5;
  point.vertices[0].r = 0x11;
  scene.draw(point);
  EXPECT_TRUE(allPagesStampedNow(*scene.backend));
  // A job on a frame format set-up refuses (PSMT8): by reference as well.
  GsPrimitive refused = sprite(0, 0, 8, 8);
  refused.context.frame.psm = GsPsm::T8;
  scene.upload(GsPsm::CT32, 0, 1, 8, 8, 1);  // stamps some pages anew
  EXPECT_FALSE(allPagesStampedNow(*scene.backend));
  scene.draw(refused);
  EXPECT_TRUE(allPagesStampedNow(*scene.backend));
  // A sprite goes to the pool and stamps only its pages.
  scene.draw(sprite(0, 0, 8, 8));
  EXPECT_FALSE(allPagesStampedNow(*scene.backend));
  EXPECT_EQ(scene.pool().currentJobs(), 1u);
  // A textured line is drawn untextured: no texture lookup, the vertex colour.
  GsPrimitive line = basePrimitive(1);
  line.vertices[0].x = 0;
  line.vertices[0].y = 40;
  line.vertices[1].x = 16;
  line.vertices[1].y = 40;
  line.vertices[0].r = line.vertices[1].r = 0x33;
  line.vertices[0].a = line.vertices[1].a = 0x80;
  line.context.zbuf.zmsk = 1;
  textured(line, GsPsm::CT32, kTextureBlock, 6, 0, 0);
  scene.draw(line);
  scene.backend->sync(4);
  EXPECT_EQ(gsTextureFigures().lookups, 0u);
  EXPECT_EQ(scene.backend->readPixelRaw(GsPsm::CT32, 0, 10, 4, 40) & 0xFF, 0x33u);
}

TEST(DrawDispatch, ResolutionScaleShadowAndShuffleSeams) {
  zant::settings::set("display.resolution", "1280x720");
  gs_settings::testing::reset();
  {
    Scene scene;
    // The runtime's memory: the setting's scale, doubled vertically for the
    // displayed buffer.
    GsPrimitive p = sprite(0, 0, 8, 8);
    scene.draw(p);
    EXPECT_EQ(scene.backend->scaleKeyOf(p), std::uint64_t{2} << 32 | 2);
    scene.backend->setDisplayedFrame(0, 10);
    EXPECT_EQ(scene.backend->scaleKeyOf(p), std::uint64_t{4} << 32 | 2);
    // Scales above 1 take the shadow road for buffers on page boundaries.
    const GSCpuBackend::DispatchActivity before = scene.backend->dispatchActivity();
    scene.draw(p);
    EXPECT_EQ(scene.backend->dispatchActivity().shadowPrepared, before.shadowPrepared + 1);
    EXPECT_EQ(scene.backend->dispatchActivity().shadowQueued, before.shadowQueued + 1);
    // A sprite on a CT16 frame is offered to the channel shuffle, a triangle
    // is not.
    GsPrimitive sixteen = sprite(0, 0, 8, 8);
    sixteen.context.frame.psm = GsPsm::CT16;
    scene.draw(sixteen);
    GsPrimitive triangle = basePrimitive(4, GsPsm::CT16);
    triangle.vertices[1].x = 8;
    triangle.vertices[2].y = 8;
    scene.draw(triangle);
    EXPECT_EQ(scene.backend->dispatchActivity().shuffleOffers, before.shuffleOffers + 1);
  }
  {
    // A back end over other memory uses 1.
    std::vector<std::uint8_t> own(kGsLocalMemorySize);
    GSCpuBackend other;
    other.attachMemory(own.data(), kGsLocalMemorySize);
    EXPECT_EQ(other.scaleKeyOf(sprite(0, 0, 8, 8)), std::uint64_t{1} << 32 | 1);
  }
  zant::settings::testing::reset();
  gs_settings::testing::reset();
}

TEST(DrawDispatch, HandOverReasons) {
  Scene scene;
  GsRasterPool& pool = scene.pool();
  // Another target.
  scene.draw(sprite(0, 0, 8, 8));
  GsPrimitive other = sprite(0, 0, 8, 8);
  other.context.frame.fbp = 200;
  scene.draw(other);
  EXPECT_EQ(pool.handOvers("target"), 1u);
  // A texture on pages the queued batch writes.
  GsPrimitive reader = sprite(100, 100, 108, 108);
  reader.context.frame.fbp = 200;
  textured(reader, GsPsm::CT32, 200 * 32, 6, 0, 0);
  scene.draw(reader);
  EXPECT_EQ(pool.handOvers("texture"), 1u);
  // 4096 queued jobs.
  const std::uint64_t fullBefore = pool.handOvers("full");
  for (int i = 0; i < 4096; ++i) scene.draw(sprite(static_cast<float>(i % 600), 20, static_cast<float>(i % 600 + 1), 21));
  EXPECT_EQ(pool.handOvers("full"), fullBefore + 1);
  // 24,000 pixels while nothing earlier is still running.
  scene.backend->sync(4);
  const std::uint64_t idleBefore = pool.handOvers("idle");
  scene.draw(sprite(0, 0, 200, 100));
  scene.draw(sprite(0, 100, 200, 200));
  EXPECT_EQ(pool.handOvers("idle"), idleBefore + 1);
  EXPECT_EQ(pool.lastHandOverJobs(), 2u);
}

// A sprite over the 64 x 32 pixels at the origin of a CT32 frame sampling
// that same frame, bilinear, with texel rows shifted by dv and columns by du.
GsPrimitive ownFrameSprite(float du, float dv) {
  GsPrimitive p = sprite(0, 0, 64, 32);
  textured(p, GsPsm::CT32, 0, 10, du, dv);
  p.context.tex0.tbw = 10;
  p.linearFilter = 1;
  p.prim.abe = 1;
  p.context.test = std::uint64_t{2} << 17;  // ZTST GEQUAL
  p.context.zbuf.zmsk = 1;
  return p;
}

TEST(DrawDispatch, FeedbackModes) {
  Scene scene("9");
  GsRasterPool& pool = scene.pool();
  struct Case {
    const char* name;
    float du, dv;
    int mode;
    std::size_t jobs;
  } cases[] = {
      {"rows read their own rows", 0, 0, 0, 1},
      {"columns read their own columns", 0, 4, 2, 2},
      {"neither", 3, 4, 1, 1},
  };
  for (const Case& c : cases) {
    const std::uint64_t direct = pool.handOvers("direct");
    scene.draw(sprite(100, 100, 108, 108));  // queued before: handed over first
    scene.draw(ownFrameSprite(c.du, c.dv));
    EXPECT_EQ(pool.handOvers("direct"), direct + 2) << c.name;
    EXPECT_EQ(pool.lastHandOverMode(), c.mode) << c.name;
    EXPECT_EQ(pool.lastHandOverJobs(), c.jobs) << c.name;
    EXPECT_EQ(pool.currentJobs(), 0u) << c.name;
  }
  // Another feedback draw (not a filter over its own frame) runs as one band.
  GsPrimitive copyDown = sprite(0, 40, 32, 72);
  textured(copyDown, GsPsm::CT32, 0, 10, 0, 0);
  copyDown.context.tex0.tbw = 10;
  scene.draw(copyDown);
  EXPECT_EQ(pool.lastHandOverMode(), 1);
  // An indexed texture over the frame is drawn at once on this thread, after
  // everything queued has landed.
  scene.backend->sync(4);
  scene.draw(sprite(100, 100, 108, 108));
  const std::uint64_t drawnBefore = scene.backend->dispatchActivity().drawnAtOnce;
  const std::uint64_t sequence = pool.lastSequence();
  GsPrimitive indexed = sprite(0, 0, 64, 32);
  textured(indexed, GsPsm::T8, 0, 10, 0, 0);
  indexed.context.tex0.tbw = 10;
  scene.draw(indexed);
  EXPECT_EQ(scene.backend->dispatchActivity().drawnAtOnce, drawnBefore + 1);
  EXPECT_EQ(pool.lastSequence(), sequence + 1);  // only the sprite queued before
  EXPECT_EQ(pool.completedSequence(), pool.lastSequence());
  EXPECT_EQ(pool.currentJobs(), 0u);
}

TEST(DrawDispatch, FeedbackModesDrawWhatOneThreadDraws) {
  auto run = [](const char* threads) {
    Scene scene(threads);
    for (std::uint32_t y = 0; y < 64; ++y)
      for (std::uint32_t x = 0; x < 128; ++x)
        scene.backend->writePixelRaw(GsPsm::CT32, 0, 10, x, y, (x * 0x01020305u) ^ (y * 0x07110D03u));
    for (int i = 0; i < 20; ++i) {
      scene.draw(ownFrameSprite(0, 0));
      scene.draw(ownFrameSprite(0, 1));
      scene.draw(ownFrameSprite(1, 2));
    }
    scene.backend->sync(4);
    return scene.vram;
  };
  EXPECT_EQ(run("1"), run("9"));
}

TEST(DrawDispatch, TextureSourcesAndTheirCounts) {
  Scene scene;
  scene.upload(GsPsm::CT32, kTextureBlock, 1, 64, 64, 5);
  GsPrimitive p = sprite(0, 0, 32, 32);
  textured(p, GsPsm::CT32, kTextureBlock, 6, 0, 0);
  scene.draw(p);
  GsTextureFigures f = gsTextureFigures();
  EXPECT_EQ(f.lookups, 1u);
  EXPECT_EQ(f.fromUpload, 1u);
  EXPECT_EQ(f.uploadsDecoded, 1u);
  EXPECT_EQ(scene.backend->decodedCopyCache().copies.size(), 1u);
  EXPECT_EQ(scene.backend->decodedCopyCache().totalBytes, 64u * 64 * 4);
  // The same primitive again: the ring answers.
  scene.draw(p);
  f = gsTextureFigures();
  EXPECT_EQ(f.ringHits, 1u);
  EXPECT_EQ(f.fromUpload, 2u);
  EXPECT_EQ(f.uploadsDecoded, 1u);
  // After a trim the ring's entry no longer matches; the cache still has the
  // copy.
  scene.backend->decodedCopyCache().totalBytes += 0x10000001;
  trimDecodedCopies(*scene.backend);
  scene.backend->decodedCopyCache().totalBytes -= 0x10000001;
  scene.draw(p);
  f = gsTextureFigures();
  EXPECT_EQ(f.ringHits, 1u);
  EXPECT_EQ(f.fromUpload, 3u);
  EXPECT_EQ(f.uploadsDecoded, 1u);
  // Reaching past the uploaded rows, into blocks no upload wrote: from local
  // memory.
  GsPrimitive beyond = sprite(0, 0, 32, 32);
  textured(beyond, GsPsm::CT32, kTextureBlock, 7, 60, 32);
  beyond.context.tex0.tbw = 2;
  scene.upload(GsPsm::CT32, kTextureBlock, 2, 64, 64, 6);
  scene.draw(beyond);
  EXPECT_EQ(gsTextureFigures().beyondImage, 1u);
  // Never uploaded at its base as such (nor its blocks).
  GsPrimitive never = sprite(0, 0, 32, 32);
  textured(never, GsPsm::CT32, kTextureBlock + 128, 6, 0, 0);
  scene.draw(never);
  EXPECT_EQ(gsTextureFigures().notUploaded, 1u);
  // A draw into the texture's pages: overwritten since.
  GsPrimitive over = sprite(0, 0, 4, 4);
  over.context.frame = {kTextureBlock / 32, 1, GsPsm::CT32, 0};
  scene.draw(over);
  scene.draw(p);
  f = gsTextureFigures();
  EXPECT_EQ(f.overwritten, 1u);
  EXPECT_EQ(f.lookups, 6u);
  // A new upload of the same place serves again.
  scene.upload(GsPsm::CT32, kTextureBlock, 1, 64, 64, 7);
  scene.draw(p);
  EXPECT_EQ(gsTextureFigures().uploadsDecoded, 2u);
  // An upload elsewhere moves the upload stamp and leaves the copy serving;
  // one into some of its blocks makes it overwritten since: its blocks, all
  // still uploaded data, serve instead.
  scene.upload(GsPsm::CT32, 300 * 32, 1, 8, 8, 8);
  scene.draw(p);
  f = gsTextureFigures();
  EXPECT_EQ(f.overwritten, 1u);
  EXPECT_EQ(f.uploadsDecoded, 2u);
  const std::uint64_t fromUpload = gsTextureFigures().fromUpload;
  scene.upload(GsPsm::CT32, kTextureBlock, 1, 8, 8, 9, 8, 8);
  scene.draw(p);
  EXPECT_EQ(gsTextureFigures().fromUpload, fromUpload);
  EXPECT_EQ(gsTextureFigures().fromBlocks, 1u);
}

// Nine CT32 textures of 64x32, one more than the texture-source ring
// remembers, uploaded side by side and each drawn as a 32x32 sprite.
constexpr std::uint32_t kPastTheRing = 9;

void uploadPastTheRing(Scene& scene) {
  for (std::uint32_t t = 0; t < kPastTheRing; ++t) scene.upload(GsPsm::CT32, kTextureBlock + t * 32, 1, 64, 32, t);
}

void drawPastTheRing(Scene& scene) {
  for (std::uint32_t t = 0; t < kPastTheRing; ++t) {
    GsPrimitive p = sprite(static_cast<float>(t * 40), 0, static_cast<float>(t * 40 + 32), 32);
    textured(p, GsPsm::CT32, kTextureBlock + t * 32, 6, 0, 0);
    p.context.tex0.th = 5;
    p.texHeight = 32;
    scene.draw(p);
  }
}

TEST(DrawDispatch, UploadsFoundUnchangedStillSeeLaterWrites) {
  // Nine textures drawn in turn, one more than the ring remembers: from the
  // second round on every lookup finds its upload unchanged in the map. A
  // draw into the first texture and an upload into some blocks of the second
  // are still seen, and the picture is the one drawn without copies.
  auto run = [](bool copies) {
    Scene scene;
    gs_dispatch::testing::setUploadCopies(copies);
    constexpr std::uint32_t kTextures = kPastTheRing;
    uploadPastTheRing(scene);
    auto round = [&] { drawPastTheRing(scene); };
    round();
    round();
    GsTextureFigures f = gsTextureFigures();
    if (copies) {
      EXPECT_EQ(f.uploadsDecoded, kTextures);
      EXPECT_EQ(f.fromUpload, 2 * kTextures);
      EXPECT_EQ(f.ringHits, 0u);
    }
    GsPrimitive over = sprite(0, 0, 4, 4);
    over.context.frame = {kTextureBlock / 32, 1, GsPsm::CT32, 0};
    scene.draw(over);
    scene.upload(GsPsm::CT32, kTextureBlock + 32, 1, 8, 8, 99, 8, 8);
    round();
    f = gsTextureFigures();
    if (copies) {
      // The first is drawn over; the second's blocks, all uploaded, serve.
      EXPECT_EQ(f.overwritten, 1u);
      EXPECT_EQ(f.fromBlocks, 1u);
      EXPECT_EQ(f.fromUpload, 3 * kTextures - 2);
      EXPECT_EQ(f.uploadsDecoded, kTextures);
    }
    scene.backend->sync(4);
    return scene.vram;
  };
  EXPECT_EQ(run(true), run(false));
}

TEST(DrawDispatch, UploadRecordsLetGoOfAreNotUsedAgain) {
  // A copy's lookup remembers the upload's record; past 8,192 uploads to
  // other origins the records are let go of, and the texture looked up anew
  // (other rows, so the ring does not answer) is no longer an upload.
  Scene scene;
  scene.upload(GsPsm::CT32, kTextureBlock, 1, 64, 64, 1);
  GsPrimitive p = sprite(0, 0, 32, 32);
  textured(p, GsPsm::CT32, kTextureBlock, 6, 0, 0);
  scene.draw(p);
  EXPECT_EQ(gsTextureFigures().fromUpload, 1u);
  for (std::uint32_t i = 0; i < 8200; ++i)
    scene.upload(GsPsm::CT32, i % 8000, static_cast<std::uint8_t>(1 + i / 8000), 8, 8, i);
  p.context.tex0.th = 5;
  p.texHeight = 32;
  scene.draw(p);
  const GsTextureFigures f = gsTextureFigures();
  EXPECT_EQ(f.fromUpload, 1u);
  // Its blocks still hold what was uploaded: a copy of them serves instead.
  EXPECT_EQ(f.fromBlocks, 1u);
}

TEST(DrawDispatch, CopiesOfUploadedBlocks) {
  Scene scene;
  gs_dispatch::testing::setUploadCopies(false);  // the copies of whole uploads stand aside
  scene.upload(GsPsm::CT32, kTextureBlock, 1, 64, 64, 5);
  GsPrimitive p = sprite(0, 0, 32, 32);
  textured(p, GsPsm::CT32, kTextureBlock, 6, 0, 0);
  scene.draw(p);
  GsTextureFigures f = gsTextureFigures();
  EXPECT_EQ(f.fromBlocks, 1u);
  EXPECT_EQ(f.blocksDecoded, 1u);
  EXPECT_EQ(scene.backend->decodedCopyCache().copies.size(), 1u);
  // The same texture with other rows: the copy found again, not decoded.
  GsPrimitive other = sprite(0, 40, 32, 72);
  textured(other, GsPsm::CT32, kTextureBlock, 6, 0, 30);
  scene.draw(other);
  f = gsTextureFigures();
  EXPECT_EQ(f.fromBlocks, 2u);
  EXPECT_EQ(f.blocksDecoded, 1u);
  // A draw into one of its pages: its content is no longer known, no copy.
  GsPrimitive over = sprite(0, 0, 4, 4);
  over.context.frame = {kTextureBlock / 32, 1, GsPsm::CT32, 0};
  scene.draw(over);
  scene.draw(p);
  f = gsTextureFigures();
  EXPECT_EQ(f.fromBlocks, 2u);
  EXPECT_EQ(f.notUploaded, 1u);
  for (const auto& [key, region] : scene.backend->blockCopyRegions()) {
    if (region.flagGeneration == scene.backend->changeTracking().textureFlagGeneration) {
      EXPECT_EQ(region.contentKey, 0u);
    }
  }
  scene.backend->sync(4);
}

TEST(DrawDispatch, NoBlockCopyForTexelsAt2048OrPastTheTexture) {
  Scene scene;
  scene.upload(GsPsm::CT32, kTextureBlock, 1, 64, 64, 5);
  GsPrimitive p = sprite(0, 0, 32, 32);
  textured(p, GsPsm::CT32, kTextureBlock, 6, 0, 0);
  RasterJob job;
  ASSERT_TRUE(raster_scenes::makeJob(*scene.backend, p, job));
  std::atomic<std::uint64_t> misses{0};
  ASSERT_NE(findBlockCopy(*scene.backend, job, 1, 2, misses), nullptr);
  for (const std::int32_t upper : {64, 2048}) {
    RasterJob far = job;
    far.texelU1 = upper;
    EXPECT_EQ(findBlockCopy(*scene.backend, far, 1, 2, misses), nullptr) << upper;
  }
  EXPECT_EQ(misses.load(), 2u);
}

TEST(DrawDispatch, BlocksWhyReportsAfterTwoMillionRegionsNotCopied) {
  const zant::test::ProcessResult r =
      zant::test::runProcess(ZANT_SETTINGS_CHILD, {ZANT_SETTINGS_CHILD, "blocks"}, {{"ZANT_GS_BLOCKS_WHY", "1"}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string header = "[gs-blocks] 2000000 times 1 textures or parts of one were not all uploaded images:\n";
  EXPECT_EQ(r.err.find("[gs-blocks]"), r.err.find(header)) << r.err;
  EXPECT_EQ(r.err.rfind(header), r.err.find(header));  // once
  // 64 blocks, the 32 of the page drawn over counted as such.
  EXPECT_NE(r.err.find("[gs-blocks]     2000000  tbp0=3000 tbw=1 psm=00 (0,0)-(63,63): of 64 blocks 0 never "
                       "uploaded, 32 drawn over, 0 not known (cut short, or part of a block)\n"),
            std::string::npos)
      << r.err;
  const zant::test::ProcessResult off = zant::test::runProcess(ZANT_SETTINGS_CHILD, {ZANT_SETTINGS_CHILD, "blocks"});
  EXPECT_EQ(off.err.find("[gs-blocks]"), std::string::npos);
}

TEST(DrawDispatch, BlockCopiesNeedEveryBlockWholeFromUploads) {
  struct Case {
    const char* name;
    std::uint16_t secondRows;  // the second transfer's rows from row 32
    bool copied;
  };
  // Two transfers of 64 x 32 make the texture, or the second one stops
  // inside a block row: that block's content is not known.
  const Case cases[] = {{"whole blocks", 32, true}, {"part of a block", 28, false}};
  for (const Case& c : cases) {
    Scene scene;
    gs_dispatch::testing::setUploadCopies(false);
    scene.upload(GsPsm::CT32, kTextureBlock, 1, 64, 32, 1);
    scene.upload(GsPsm::CT32, kTextureBlock, 1, 64, c.secondRows, 2, 0, 32);
    GsPrimitive p = sprite(0, 0, 64, 64);
    textured(p, GsPsm::CT32, kTextureBlock, 6, 0, 0);
    scene.draw(p);
    EXPECT_EQ(gsTextureFigures().fromBlocks, c.copied ? 1u : 0u) << c.name;
    scene.backend->sync(4);
  }
}

TEST(DrawDispatch, CopiesTrimmedAwayAreDecodedAgain) {
  // Nine textures in turn (past the ring); after a trim that removes every
  // copy, each texture is decoded anew instead of reusing what its upload's
  // lookup last led to.
  Scene scene;
  constexpr std::uint32_t kTextures = kPastTheRing;
  uploadPastTheRing(scene);
  auto round = [&] { drawPastTheRing(scene); };
  round();
  round();
  EXPECT_EQ(gsTextureFigures().uploadsDecoded, kTextures);
  GsDecodedCopyCache& cache = scene.backend->decodedCopyCache();
  cache.uses += 3000000;
  cache.totalBytes += 0x10000001;
  trimDecodedCopies(*scene.backend);
  EXPECT_TRUE(cache.copies.empty());
  cache.totalBytes = 0;
  round();
  const GsTextureFigures f = gsTextureFigures();
  EXPECT_EQ(f.uploadsDecoded, 2 * kTextures);
  EXPECT_EQ(f.fromUpload, 3 * kTextures);
  EXPECT_EQ(cache.copies.size(), kTextures);
}

TEST(DrawDispatch, CopiesOfEqualBytesInOtherRowsDiffer) {
  // The same bytes uploaded 64 wide and 32 wide give other texels at (u, v).
  Scene scene;
  auto drawFrom = [&](std::uint16_t uploadWidth, std::uint16_t uploadRows) {
    scene.upload(GsPsm::CT32, kTextureBlock, 1, uploadWidth, uploadRows, 9);
    GsPrimitive p = sprite(0, 0, 32, 32);
    textured(p, GsPsm::CT32, kTextureBlock, 5, 0, 0);
    scene.draw(p);
    scene.backend->sync(4);
    return scene.backend->readPixelRaw(GsPsm::CT32, 0, 10, 3, 5);
  };
  const std::uint32_t wide = drawFrom(64, 32);
  const std::uint32_t narrow = drawFrom(32, 64);
  EXPECT_EQ(scene.backend->decodedCopyCache().copies.size(), 2u);
  EXPECT_NE(wide, narrow);
}

TEST(DrawDispatch, TexturesLine) {
  GsTextureFigures f;
  f.lookups = 2000000;
  f.fromUpload = 10;
  f.uploadsDecoded = 2;
  f.fromBlocks = 3;
  f.blocksDecoded = 1;
  f.notUploaded = 4;
  f.beyondImage = 5;
  f.overwritten = 6;
  f.ringHits = 7;
  EXPECT_EQ(formatTexturesLine(f, 8, 3u << 20),
            "[gs-textures] 2000000 lookups: 10 from a copy of the uploaded image (2 decoded), 3 from a copy of "
            "uploaded blocks (1 decoded); from VRAM: 4 not uploaded as such, 5 reach beyond the image, 6 "
            "overwritten since; 8 copies, 3 MB; 7 of the copies were the texture of one of the last few "
            "primitives\n");
}

TEST(DrawDispatch, TexturesLineEveryTwoMillionLookupsWithStatistics) {
  const zant::test::ProcessResult r =
      zant::test::runProcess(ZANT_SETTINGS_CHILD, {ZANT_SETTINGS_CHILD, "textures"}, {{"ZANT_GS_STATS", "1"}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("[gs-textures] 2000000 lookups: 2000000 from a copy of the uploaded image (1 decoded), 0 from "
                       "a copy of uploaded blocks (0 decoded); from VRAM: 0 not uploaded as such, 0 reach beyond the "
                       "image, 0 overwritten since; 1 copies, 0 MB; 1999999 of the copies were the texture of one of "
                       "the last few primitives\n"),
            std::string::npos)
      << r.err;
}

TEST(DrawDispatch, StampsOfADraw) {
  Scene scene;
  GsChangeTracker& c = scene.backend->changeTracking();
  c.markTexturePages(GsSwizzle::make(GsPsm::CT32, 0, 10), 0, 0, 8, 8);
  const std::uint64_t generation = c.textureFlagGeneration;
  // Depth not written: only the frame's page.
  scene.draw(sprite(0, 0, 8, 8));
  const std::uint64_t frameStamp = c.changeStamp;
  EXPECT_EQ(c.pageWriteStamp[0], frameStamp);
  EXPECT_EQ(c.pageRenderStamp[0], frameStamp);
  EXPECT_EQ(c.pageContentStamp[0], frameStamp);
  EXPECT_EQ(c.pageTextureFlag[0], 0);
  EXPECT_EQ(c.textureFlagGeneration, generation + 1);
  EXPECT_LT(c.pageWriteStamp[1], frameStamp);
  EXPECT_LT(c.pageWriteStamp[raster_scenes::kDepthPage], frameStamp);
  // Depth written: frame, then depth, each with its own stamp; 70 pixels wide
  // reach the second page of each.
  GsPrimitive deep = sprite(0, 0, 70, 8);
  deep.context.zbuf.zmsk = 0;
  scene.draw(deep);
  EXPECT_EQ(c.pageWriteStamp[0], frameStamp + 1);
  EXPECT_EQ(c.pageContentStamp[1], frameStamp + 1);
  EXPECT_EQ(c.pageContentStamp[raster_scenes::kDepthPage], frameStamp + 2);
  EXPECT_EQ(c.pageRenderStamp[raster_scenes::kDepthPage + 1], frameStamp + 2);
  EXPECT_EQ(c.changeStamp, frameStamp + 2);
}

// Drawing over every texel class: textures uploaded whole at their bases,
// palettes loaded and changed between draws, TEXA changed, draws that reach
// past an upload and draws into a texture's pages.
std::vector<std::uint8_t> texelClassScene(const char* threads, bool copies, GsTextureFigures* figures = nullptr) {
  Scene scene(threads);
  gs_dispatch::testing::setUploadCopies(copies);
  const std::uint8_t formats[] = {GsPsm::CT32, GsPsm::CT24, GsPsm::CT16, GsPsm::CT16S, GsPsm::T8,
                                  GsPsm::T8H,  GsPsm::T4,   GsPsm::T4HL, GsPsm::T4HH};
  constexpr std::size_t kFormats = sizeof formats;
  auto base = [](std::size_t i) { return static_cast<std::uint32_t>((384 + 4 * i) * 32); };
  for (std::size_t i = 0; i < kFormats; ++i) scene.upload(formats[i], base(i), 1, 64, 64, 100 + i);
  constexpr std::uint32_t kClut32 = 440 * 32, kClut16 = 441 * 32;
  scene.upload(GsPsm::CT32, kClut32, 1, 16, 16, 1);
  scene.upload(GsPsm::CT16, kClut16, 1, 16, 16, 2);
  std::mt19937 rng(3);
  for (int i = 0; i < 400; ++i) {
    const std::size_t f = rng() % kFormats;
    const std::uint8_t psm = formats[f];
    const bool indexed = f >= 4;
    if (indexed && i % 5 == 0) {
      const bool clut16 = rng() % 2;
      scene.loadClut(psm, clut16 ? kClut16 : kClut32, clut16 ? GsPsm::CT16 : GsPsm::CT32,
                     static_cast<std::uint8_t>(rng() % 16));
    }
    if (i % 37 == 0) scene.upload(GsPsm::CT32, kClut32, 1, 16, 16, 1000 + i);  // new colours
    const float x = static_cast<float>(rng() % 500), y = static_cast<float>(rng() % 300);
    const float w = static_cast<float>(4 + rng() % 60), h = static_cast<float>(4 + rng() % 60);
    GsPrimitive p = sprite(x, y, x + w, y + h);
    if (rng() % 3 == 0) {
      p = basePrimitive(4);
      p.context.zbuf.zmsk = 1;
      p.vertices[0] = {x, y};
      p.vertices[1] = {x + w, y};
      p.vertices[2] = {x, y + h};
      for (GsVertex& v : p.vertices) {
        v.q = 1.0f;
        v.r = 0x80;
        v.a = 0x80;
      }
    }
    const bool past = rng() % 8 == 0;  // a 128-wide texture over the 64 x 64 upload
    textured(p, psm, base(f), past ? 7 : 6, static_cast<float>(rng() % 8), static_cast<float>(rng() % 8));
    p.context.tex0.tbw = 1;  // as uploaded
    if (p.prim.type == 4) {
      p.vertices[0].u = p.vertices[0].v = 0;
      p.vertices[1].u = static_cast<std::uint16_t>(w * 16);
      p.vertices[2].v = static_cast<std::uint16_t>(h * 16);
    }
    p.context.tex0.cpsm = rng() % 2 ? GsPsm::CT16 : GsPsm::CT32;
    p.context.tex0.csa = static_cast<std::uint8_t>(rng() % 16);
    p.texa = {static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng() % 2),
              static_cast<std::uint8_t>(rng())};
    p.linearFilter = rng() % 2;
    p.prim.abe = rng() % 2;
    p.context.alpha = rng() % 256;
    p.context.tex0.tfx = static_cast<std::uint8_t>(rng() % 4);
    p.context.tex0.tcc = static_cast<std::uint8_t>(rng() % 2);
    scene.draw(p);
    if (i % 53 == 0) {
      // A draw into one texture's pages, and every other time the texture
      // uploaded anew behind that queued draw, to be decoded from after it.
      const std::size_t g = rng() % kFormats;
      GsPrimitive into = sprite(0, 0, 8, 8);
      into.context.frame = {base(g) / 32, 1, GsPsm::CT32, 0};
      scene.draw(into);
      if (i % 2 == 0) scene.upload(formats[g], base(g), 1, 64, 64, 500 + i);
    }
  }
  scene.backend->sync(4);
  if (figures) *figures = gsTextureFigures();
  return scene.vram;
}

TEST(DrawDispatch, EveryTexelClassDrawsTheSameWithAndWithoutCopiesAndThreads) {
  GsTextureFigures withCopies;
  const std::vector<std::uint8_t> reference = texelClassScene("1", true, &withCopies);
  EXPECT_GT(withCopies.fromUpload, 50u);
  EXPECT_GT(withCopies.uploadsDecoded, 10u);
  EXPECT_GT(withCopies.ringHits, 0u);
  EXPECT_GT(withCopies.beyondImage, 0u);
  EXPECT_GT(withCopies.overwritten, 0u);
  GsTextureFigures bypassed;
  EXPECT_EQ(texelClassScene("1", false, &bypassed) == reference, true);
  EXPECT_EQ(bypassed.fromUpload, 0u);
  EXPECT_EQ(texelClassScene("9", true) == reference, true);
  EXPECT_EQ(texelClassScene("9", false) == reference, true);
}

// The scene's memory (one raster thread, copies of whole uploads bypassed,
// so copies of uploaded blocks serve where they can) as a hash, with the
// block copies it took.
std::string texelClassSceneSummary(const char* threads, bool copies) {
  GsTextureFigures f;
  const std::vector<std::uint8_t> memory = texelClassScene(threads, copies, &f);
  char line[96];
  std::snprintf(line, sizeof line, "%016llx %llu", static_cast<unsigned long long>(hashBytes(memory.data(), memory.size())),
                static_cast<unsigned long long>(f.fromBlocks));
  return line;
}

// Run alone by the test below in a child with ZANT_GS_BLOCK_COPIES=0 (read
// once per process); prints the summaries.
TEST(DrawDispatch, TexelClassSceneSummaries) {
  std::printf("scene %s\n", texelClassSceneSummary("1", false).c_str());
  std::printf("scene %s\n", texelClassSceneSummary("9", true).c_str());
}

TEST(DrawDispatch, BlockCopiesOnAndOffGiveTheSameMemory) {
  const std::string bypassed = texelClassSceneSummary("1", false);
  const std::string threaded = texelClassSceneSummary("9", true);
  EXPECT_NE(bypassed.substr(17), "0");  // block copies served here
  const zant::test::ProcessResult child = zant::test::runProcess(
      "/proc/self/exe", {"gs_tests", "--gtest_filter=DrawDispatch.TexelClassSceneSummaries"},
      {{"ZANT_GS_BLOCK_COPIES", "0"}});
  ASSERT_EQ(child.exitCode, 0) << child.err;
  // Same memory without block copies, and none made.
  EXPECT_NE(child.out.find("scene " + bypassed.substr(0, 16) + " 0\n"), std::string::npos) << child.out;
  EXPECT_NE(child.out.find("scene " + threaded.substr(0, 16) + " 0\n"), std::string::npos) << child.out;
}

// Indexed sprites read from local memory whose palettes all differ (TEXA is
// part of their key): the map fills past 2,048 entries while raster threads
// still read earlier palettes.
std::vector<std::uint8_t> paletteStream(const char* threads, std::size_t* palettesLeft, std::uint64_t* syncs) {
  Scene scene(threads);
  gs_dispatch::testing::setUploadCopies(false);
  scene.upload(GsPsm::T8, kTextureBlock, 1, 64, 64, 11);
  scene.upload(GsPsm::CT16, 441 * 32, 1, 16, 16, 12);
  scene.loadClut(GsPsm::T8, 441 * 32, GsPsm::CT16, 0);
  for (int i = 0; i < 2600; ++i) {
    const float x = static_cast<float>((i * 37) % 600), y = static_cast<float>((i * 13) % 400);
    GsPrimitive p = sprite(x, y, x + 24, y + 24);
    textured(p, GsPsm::T8, kTextureBlock, 6, 0, 0);
    p.context.tex0.cpsm = GsPsm::CT16;
    p.texa = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i % 2), static_cast<std::uint8_t>(i >> 8)};
    p.prim.abe = 1;
    p.context.alpha = 0x44;
    scene.draw(p);
  }
  scene.backend->sync(4);
  *palettesLeft = scene.backend->palettes().palettes.size();
  *syncs = scene.pool().handOvers("sync");
  return scene.vram;
}

TEST(DrawDispatch, PaletteStreamPastTheMapLimitWithRasterThreads) {
  std::size_t left = 0;
  std::uint64_t syncs = 0;
  const std::vector<std::uint8_t> alone = paletteStream("1", &left, &syncs);
  EXPECT_LT(left, kGsPaletteMapLimit);
  std::size_t leftThreaded = 0;
  std::uint64_t syncsThreaded = 0;
  EXPECT_EQ(paletteStream("9", &leftThreaded, &syncsThreaded) == alone, true);
  EXPECT_EQ(leftThreaded, left);
  EXPECT_GE(syncsThreaded, 1u);
}

}  // namespace
