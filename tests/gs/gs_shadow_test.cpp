// The scaled shadow of local memory: jobs retargeted to it, its pages
// enlarged from 1:1 when they are stale, and the two pixel roads over it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gs/gs_cpu_backend.h"
#include "gs/gs_raster_job.h"
#include "gs/gs_raster_pool.h"
#include "gs/gs_settings.h"
#include "runtime/settings.h"
#include "tests/support/raster_scenes.h"
#include "tests/support/subprocess.h"

namespace {

using raster_scenes::basePrimitive;

// A back end over memory published as the runtime's at a resolution scale.
class ScaledScene {
 public:
  explicit ScaledScene(const char* scale) : vram(kGsLocalMemorySize, 0) {
    zant::settings::set("display.resolution", scale);
    gs_settings::testing::reset();
    gsPublishLocalMemory(vram.data());
    backend->attachMemory(vram.data(), kGsLocalMemorySize);
  }
  ~ScaledScene() {
    backend.reset();
    gsPublishLocalMemory(nullptr);
    zant::settings::testing::reset();
    gs_settings::testing::reset();
  }
  // A 32-bit pixel of the frame at page 0 (640 wide) in the shadow.
  std::uint32_t shadowPixel(std::uint32_t x, std::uint32_t y, GsShadowScale scale) {
    const GsSwizzle s = backend->shadowLayoutOf(GsSwizzle::make(GsPsm::CT32, 0, 10), scale);
    const std::vector<std::uint8_t>& m = backend->shadow();
    std::uint32_t v;
    std::memcpy(&v, m.data() + ((s.unitAt(x, y) * 4) & (m.size() - 4)), 4);
    return v;
  }
  std::vector<std::uint8_t> vram;
  std::unique_ptr<GSCpuBackend> backend = std::make_unique<GSCpuBackend>();
};

GsPrimitive flatSprite(float x0, float y0, float x1, float y1, std::uint8_t r) {
  GsPrimitive p = basePrimitive(6);
  p.context.zbuf.zmsk = 1;
  p.vertices[0].x = x0;
  p.vertices[0].y = y0;
  p.vertices[1].x = x1;
  p.vertices[1].y = y1;
  p.vertices[1].r = r;
  p.vertices[1].a = 0x80;
  return p;
}

TEST(ScaledShadow, ALineAtScaleThreeCoversTheCentresOfItsScaledPixels) {
  ScaledScene scene("3");
  GsPrimitive line = basePrimitive(1);
  line.context.zbuf.zmsk = 1;
  line.vertices[1].x = 2;
  line.vertices[1].r = 0xFF;
  line.vertices[1].a = 0x80;
  scene.backend->drawPrimitive(line);
  scene.backend->sync(4);
  for (std::uint32_t y = 0; y < 6; ++y)
    for (std::uint32_t x = 0; x < 12; ++x) {
      const bool on = y == 1 && x >= 1 && x <= 7;
      EXPECT_EQ(scene.shadowPixel(x, y, {3, 3}) != 0, on) << x << "," << y;
    }
  // Local memory got the 1:1 line.
  EXPECT_NE(scene.backend->readPixelRaw(GsPsm::CT32, 0, 10, 2, 0), 0u);
}

TEST(ScaledShadow, ATriangleAtScaleTwoIsTheDoubledTriangleAtOneToOne) {
  // Retargeting scales every edge value by Sx x Sy at corresponding points:
  // the shadow holds what the triangle with doubled vertices draws at 1:1.
  auto triangle = [](float scale) {
    GsPrimitive p = basePrimitive(4);
    p.context.zbuf.zmsk = 1;
    p.prim.iip = 1;
    const float v[3][2] = {{10.3125f, 5.0625f}, {140.75f, 32.875f}, {37.1875f, 95.5f}};
    for (int k = 0; k < 3; ++k) {
      p.vertices[k].x = v[k][0] * scale;
      p.vertices[k].y = v[k][1] * scale;
      p.vertices[k].r = static_cast<std::uint8_t>(60 * k + 20);
      p.vertices[k].g = static_cast<std::uint8_t>(200 - 70 * k);
      p.vertices[k].b = 90;
      p.vertices[k].a = 0x80;
    }
    return p;
  };
  ScaledScene scaled("2");
  scaled.backend->drawPrimitive(triangle(1.0f));
  scaled.backend->sync(4);
  ScaledScene plain("1");
  plain.backend->drawPrimitive(triangle(2.0f));
  plain.backend->sync(4);
  int covered = 0;
  for (std::uint32_t y = 0; y < 200; ++y)
    for (std::uint32_t x = 0; x < 300; ++x) {
      const std::uint32_t want = plain.backend->readPixelRaw(GsPsm::CT32, 0, 10, x, y);
      ASSERT_EQ(scaled.shadowPixel(x, y, {2, 2}), want) << x << "," << y;
      covered += want != 0;
    }
  EXPECT_GT(covered, 10000);
}

TEST(ScaledShadow, APageUploadedAfterItWasDrawnIsEnlargedAgain) {
  ScaledScene scene("2");
  scene.backend->drawPrimitive(flatSprite(0, 0, 8, 8, 0x40));
  const std::uint64_t refreshed = scene.backend->dispatchActivity().shadowRefreshed;
  // Drawn again with nothing else in between: the page is current.
  scene.backend->drawPrimitive(flatSprite(8, 0, 16, 8, 0x41));
  EXPECT_EQ(scene.backend->dispatchActivity().shadowRefreshed, refreshed);
  // An upload into the page makes it stale: the next draw enlarges it.
  TransferSetup t;
  t.destBase = 0;
  t.destWidth = 10;
  t.destFormat = GsPsm::CT32;
  t.destX = 20;
  t.destY = 20;
  t.width = t.height = 4;
  std::vector<std::uint8_t> bytes(4 * 4 * 4, 0x77);
  scene.backend->startTransfer(t);
  scene.backend->upload(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  scene.backend->drawPrimitive(flatSprite(0, 8, 8, 16, 0x42));
  EXPECT_EQ(scene.backend->dispatchActivity().shadowRefreshed, refreshed + 1);
  scene.backend->sync(4);
  for (const std::uint32_t at : {40u, 41u, 47u}) EXPECT_EQ(scene.shadowPixel(at, at, {2, 2}), 0x77777777u) << at;
  EXPECT_EQ(scene.shadowPixel(48, 48, {2, 2}), 0u);
  EXPECT_EQ(scene.shadowPixel(3, 3, {2, 2}) & 0xFF, 0x40u);
  EXPECT_EQ(scene.shadowPixel(3, 19, {2, 2}) & 0xFF, 0x42u);
}

TEST(ScaledShadow, ATwentyFourBitBufferIsNeverEnlarged) {
  for (const std::uint8_t psm : {GsPsm::CT24, GsPsm::CT32}) {
    ScaledScene scene("2");
    // Uploaded colour in page 0, then a draw into the page in the format.
    TransferSetup t;
    t.destWidth = 10;
    t.destFormat = GsPsm::CT32;
    t.width = t.height = 4;
    t.destX = t.destY = 20;
    std::vector<std::uint8_t> bytes(4 * 4 * 4, 0x77);
    scene.backend->startTransfer(t);
    scene.backend->upload(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    GsPrimitive p = flatSprite(0, 0, 8, 8, 0x40);
    p.context.frame.psm = psm;
    scene.backend->drawPrimitive(p);
    scene.backend->sync(4);
    const bool enlarged = psm == GsPsm::CT32;
    EXPECT_EQ(scene.backend->dispatchActivity().shadowRefreshed, enlarged ? 1u : 0u) << int(psm);
    EXPECT_EQ(scene.shadowPixel(41, 41, {2, 2}), enlarged ? 0x77777777u : 0u) << int(psm);
  }
}

TEST(ScaledShadow, BothPixelRoadsDrawTheSameScaledJobs) {
  // Scale 4 of a 640-wide frame: 2,560 shadow columns, past what the band
  // road keeps per-column terms for; a full-width triangle takes them all.
  raster_scenes::RandomPrimitives random(21);
  std::vector<GsPrimitive> primitives;
  for (int i = 0; i < 300; ++i) primitives.push_back(random.next());
  GsPrimitive wide = basePrimitive(4);
  wide.prim.iip = 1;
  wide.context.zbuf.zmsk = 1;
  const float v[3][2] = {{0, 10}, {639.5f, 30}, {300, 60}};
  for (int k = 0; k < 3; ++k) {
    wide.vertices[k].x = v[k][0];
    wide.vertices[k].y = v[k][1];
    wide.vertices[k].r = static_cast<std::uint8_t>(90 * k);
    wide.vertices[k].a = 0x80;
  }
  primitives.push_back(wide);
  auto draw = [&](bool onePixelRoad, std::uint32_t* farPixel) {
    ScaledScene scene("4");
    scene.backend->drawPrimitive(flatSprite(0, 0, 1, 1, 1));  // makes the shadow
    scene.backend->sync(4);
    for (const GsPrimitive& p : primitives) {
      RasterJob job;
      if (!raster_scenes::makeJob(*scene.backend, p, job) || job.empty() || job.frame.spansTwoPages) continue;
      raster_scenes::drawJob(scene.backend->scaleJobForShadow(job, {4, 4}), onePixelRoad);
    }
    *farPixel = scene.shadowPixel(2400, 124, {4, 4});  // 1:1 (600, 31), inside the wide triangle
    return scene.backend->shadow();
  };
  std::uint32_t far = 0, farOne = 0;
  const std::vector<std::uint8_t> eightLanes = draw(false, &far);
  EXPECT_TRUE(draw(true, &farOne) == eightLanes);
  EXPECT_NE(far, 0u);
  EXPECT_EQ(far, farOne);
}

// A full-screen blended bilinear sprite that samples the frame it draws
// into, magnified by `shrink` (texels per pixel 1 / shrink).
GsPrimitive feedbackSprite(float shrink, std::uint8_t r) {
  GsPrimitive p = basePrimitive(6);
  p.context.zbuf.zmsk = 1;
  p.vertices[1].x = 640;
  p.vertices[1].y = 448;
  p.vertices[1].r = r;
  p.vertices[1].g = 0x40;
  p.vertices[1].b = 0x20;
  p.vertices[1].a = 0x80;
  raster_scenes::texture(p, GsPsm::CT32, 10, 9, true);
  p.context.tex0.tbp0 = 0;
  p.context.tex0.tbw = 10;
  p.linearFilter = 1;
  p.prim.abe = 1;
  p.context.alpha = 0 | (1u << 2) | (0u << 4) | (1u << 6);
  p.vertices[1].u = static_cast<std::uint16_t>(640 * 16 / shrink);
  p.vertices[1].v = static_cast<std::uint16_t>(448 * 16 / shrink);
  return p;
}

TEST(ScaledShadow, FeedbackSpritesOnThePoolDrawWhatOnePixelAtATimeDraws) {
  // Sprites reading their own frame: each 1:1 job, then its scaled job
  // over the 1:1 frame as that job left it. The pool's bands (and the
  // eight-lane road for the scaled job, whose texture is not in the shadow)
  // give the memory of drawing each job whole on the one-pixel road.
  const std::vector<GsPrimitive> sprites = {feedbackSprite(3, 0x80), feedbackSprite(1, 0x60),
                                            feedbackSprite(2.5f, 0x30)};
  for (const char* scale : {"2", "3"}) {
    const std::uint32_t n = static_cast<std::uint32_t>(scale[0] - '0');
    auto draw = [&](const char* threads, bool byHand) {
      zant::settings::set("performance.raster_threads", threads);
      ScaledScene scene(scale);
      const std::vector<std::uint8_t> noise = raster_scenes::noiseMemory(7);
      std::memcpy(scene.vram.data(), noise.data(), noise.size());
      scene.backend->drawPrimitive(flatSprite(0, 0, 1, 1, 1));  // makes the shadow
      scene.backend->sync(4);
      const GsSwizzle frame = GsSwizzle::make(GsPsm::CT32, 0, 10);
      scene.backend->copyPagesToShadow(frame, GsPsm::CT32, {n, n}, 0, 0, 639, 447);
      for (const GsPrimitive& p : sprites) {
        if (!byHand) {
          scene.backend->drawPrimitive(p);
          continue;
        }
        RasterJob job;
        EXPECT_TRUE(raster_scenes::makeJob(*scene.backend, p, job));
        job.textureOverlapsTarget = 1;
        raster_scenes::drawJob(job, true);
        RasterJob scaled = scene.backend->scaleJobForShadow(job, {n, n});
        EXPECT_FALSE(scene.backend->setupShadowSample(scaled));
        raster_scenes::drawJob(scaled, true);
      }
      scene.backend->sync(4);
      return std::make_pair(scene.vram, scene.backend->shadow());
    };
    const auto reference = draw("1", true);
    EXPECT_NE(reference.second[0], 0u) << scale;
    for (const char* threads : {"1", "9"}) {
      const auto pool = draw(threads, false);
      EXPECT_TRUE(pool.first == reference.first) << scale << " threads " << threads;
      EXPECT_TRUE(pool.second == reference.second) << scale << " threads " << threads;
    }
  }
}

GsPrimitive decalCopy(std::uint32_t fromPage, std::uint32_t toPage, float w, float h) {
  GsPrimitive p = flatSprite(0, 0, w, h, 0x80);
  p.context.frame.fbp = toPage;
  p.prim.tme = 1;
  p.prim.fst = 1;
  p.context.tex0 = {};
  p.context.tex0.tbp0 = fromPage * 32;
  p.context.tex0.tbw = 10;
  p.context.tex0.psm = GsPsm::CT32;
  p.context.tex0.tw = 10;
  p.context.tex0.th = 9;
  p.context.tex0.tcc = 1;
  p.context.tex0.tfx = 1;
  p.texWidth = 1024;
  p.texHeight = 512;
  p.vertices[1].u = static_cast<std::uint16_t>(w * 16);
  p.vertices[1].v = static_cast<std::uint16_t>(h * 16);
  return p;
}

TEST(ScaledShadow, ADecalCopyOfAScaledBufferKeepsItsDetail) {
  ScaledScene scene("2");
  GsPrimitive t = basePrimitive(4);
  t.context.zbuf.zmsk = 1;
  t.prim.iip = 1;
  const float v[3][2] = {{3.3f, 2.1f}, {120.6f, 20.7f}, {30.2f, 90.9f}};
  for (int k = 0; k < 3; ++k) {
    t.vertices[k].x = v[k][0];
    t.vertices[k].y = v[k][1];
    t.vertices[k].r = static_cast<std::uint8_t>(80 * k + 30);
    t.vertices[k].g = static_cast<std::uint8_t>(220 - 90 * k);
    t.vertices[k].a = 0x80;
  }
  scene.backend->drawPrimitive(t);
  scene.backend->drawPrimitive(decalCopy(0, 200, 128, 96));
  scene.backend->sync(4);
  const GsSwizzle to = scene.backend->shadowLayoutOf(GsSwizzle::make(GsPsm::CT32, 200 * 32, 10), {2, 2});
  const std::vector<std::uint8_t>& m = scene.backend->shadow();
  int edgeDetail = 0;
  for (std::uint32_t y = 0; y < 192; ++y)
    for (std::uint32_t x = 0; x < 256; ++x) {
      std::uint32_t copied;
      std::memcpy(&copied, m.data() + ((to.unitAt(x, y) * 4) & (m.size() - 4)), 4);
      ASSERT_EQ(copied, scene.shadowPixel(x, y, {2, 2})) << x << "," << y;
      // Shadow pixels whose 2 x 2 block is not uniform: detail a 1:1 copy would lose.
      edgeDetail += scene.shadowPixel(x, y, {2, 2}) != scene.shadowPixel(x ^ 1, y, {2, 2});
    }
  EXPECT_GT(edgeDetail, 100);
}

TEST(ScaledShadow, AtScaleOneOnlyTheFieldBufferIsSampledFromTheShadow) {
  ScaledScene scene("1");
  scene.backend->setDisplayedFrame(100, 10);
  // Drawn into the field buffer: the shadow at 1 x 2, its pages current.
  GsPrimitive field = flatSprite(0, 0, 128, 64, 0x55);
  field.context.frame.fbp = 100;
  scene.backend->drawPrimitive(field);
  scene.backend->sync(4);
  for (const std::uint32_t source : {100u, 300u}) {
    RasterJob job;
    ASSERT_TRUE(raster_scenes::makeJob(*scene.backend, decalCopy(source, 150, 64, 32), job));
    ASSERT_TRUE(scene.backend->setupShadowSample(job));
    const bool shadow = source == 100;
    EXPECT_EQ(job.sampleScaleX, 1.0f) << source;
    EXPECT_EQ(job.sampleScaleY, shadow ? 2.0f : 1.0f) << source;
    EXPECT_EQ(job.sampleMemory == scene.backend->shadow().data(), shadow) << source;
    EXPECT_EQ(job.sampleLastRow, shadow ? 63 : 31) << source;
  }
}

// ---- The scaled picture ----

DisplayParams display(std::uint8_t psm = GsPsm::CT32, std::uint32_t fbp = 0) {
  DisplayParams d;
  d.pmode = 1;
  d.dispfb1 = fbp | (10ull << 9) | (std::uint64_t{psm} << 15);
  d.display1 = (639ull << 32) | (447ull << 44);
  return d;
}

TEST(ScaledOutput, TheShadowsPictureOfSpritesIsTheOneToOnePictureEnlarged) {
  for (const char* scale : {"2", "3"}) {
    ScaledScene scene(scale);
    const std::uint32_t n = static_cast<std::uint32_t>(scale[0] - '0');
    scene.backend->drawPrimitive(flatSprite(0, 0, 640, 448, 0x20));
    scene.backend->drawPrimitive(flatSprite(10.5f, 20, 300, 100, 0x90));
    scene.backend->drawPrimitive(flatSprite(200, 150, 420, 440, 0xE0));
    // Nearest-sampled, one texel per pixel (MODULATE by 0x80): each scaled
    // pixel samples its share of the texel, so the texture is enlarged too.
    GsPrimitive textured = decalCopy(300, 0, 128, 64);
    textured.context.tex0.tfx = 0;
    textured.vertices[0].x = 480;
    textured.vertices[0].y = 300;
    textured.vertices[1].x = 608;
    textured.vertices[1].y = 364;
    textured.vertices[1].g = textured.vertices[1].b = 0x80;
    for (std::uint32_t y = 0; y < 64; ++y)
      for (std::uint32_t x = 0; x < 128; ++x)
        scene.backend->writePixel(GsPsm::CT32, 300 * 32, 10, static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                                  0x80000000u | (x * 2) | (y * 4) << 8 | ((x ^ y) & 0xFF) << 16);
    scene.backend->drawPrimitive(textured);
    scene.backend->sync(4);
    ASSERT_EQ(scene.backend->readPixelRaw(GsPsm::CT32, 0, 10, 485, 303), 0x80000000u | 10u | 12u << 8 | 6u << 16);
    const FrameImage f = scene.backend->outputFrame(display());
    ASSERT_EQ(f.width, 640 * n) << scale;
    ASSERT_EQ(f.height, 448 * n) << scale;
    ASSERT_EQ(f.rgba.size(), std::size_t(f.width) * f.height * 4);
    int wrong = 0;
    for (std::uint32_t y = 0; y < f.height; ++y)
      for (std::uint32_t x = 0; x < f.width; ++x) {
        const std::uint32_t v = scene.backend->readPixelRaw(GsPsm::CT32, 0, 10, x / n, y / n);
        const std::uint8_t* px = &f.rgba[(std::size_t(y) * f.width + x) * 4];
        wrong += px[0] != (v & 0xFF) || px[1] != ((v >> 8) & 0xFF) || px[2] != ((v >> 16) & 0xFF) || px[3] != 0xFF;
      }
    EXPECT_EQ(wrong, 0) << scale;
  }
}

TEST(ScaledOutput, AFieldBufferIsShownAtTwiceTheVerticalScale) {
  ScaledScene scene("2");
  scene.backend->drawPrimitive(flatSprite(0, 0, 640, 448, 0x20));
  scene.backend->sync(4);
  DisplayParams d = display();
  d.smode2 = 3;  // INT and FFMD
  const FrameImage f = scene.backend->outputFrame(d);
  EXPECT_EQ(f.width, 1280u);
  EXPECT_EQ(f.height, 2u * 2u * 224u);
  EXPECT_EQ(scene.backend->displayedBase(), 0);
  // The drawing side now draws that buffer at 2 x 4.
  EXPECT_EQ(scene.backend->scaleKeyOf(flatSprite(0, 0, 8, 8, 1)), std::uint64_t{4} << 32 | 2);
  // A progressive display forgets it.
  scene.backend->outputFrame(display());
  EXPECT_EQ(scene.backend->displayedBase(), -1);
}

TEST(ScaledOutput, FieldsDoubledOrWholeSetTheVerticalScaleOfAnFfmdField) {
  // display.fields is read once per process: each value in a child. An FFMD
  // field of a buffer 445 rows high is its first 223 rows; "double" shows
  // them at the horizontal scale 2 (each 1:1 row twice), anything else
  // records the buffer as the field buffer and shows it at 2 x 2 (four times).
  const std::string whole = "1280x892 field=40 red 0 0 0 0 1 1 1 1\n";
  const struct {
    std::optional<std::string> fields;
    std::string out;
  } cases[] = {{std::nullopt, whole},
               {"double", "1280x446 field=-1 red 0 0 1 1 2 2 3 3\n"},
               {"whole", whole},
               {"Double", whole}};
  for (const auto& c : cases) {
    const zant::test::ProcessResult r =
        zant::test::runProcess(ZANT_SETTINGS_CHILD, {ZANT_SETTINGS_CHILD, "fields"}, {{"ZANT_GS_FIELDS", c.fields}});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << c.fields.value_or("unset");
  }
}

TEST(ScaledOutput, TwoBuffersShownTakeTheSoftwareMergeAndSixteenBitComesFromTheShadow) {
  ScaledScene scene("2");
  GsPrimitive sixteen = flatSprite(0, 0, 640, 448, 0xF8);
  sixteen.context.frame = {200, 10, GsPsm::CT16, 0};
  scene.backend->drawPrimitive(sixteen);
  scene.backend->drawPrimitive(flatSprite(0, 0, 640, 448, 0x20));
  scene.backend->sync(4);
  DisplayParams both = display();
  both.pmode = 3;
  both.dispfb2 = 200 | (10ull << 9) | (std::uint64_t{GsPsm::CT16} << 15);
  both.display2 = both.display1;
  const FrameImage merged = scene.backend->outputFrame(both);
  EXPECT_EQ(merged.width, 640u);
  EXPECT_EQ(merged.rgba.size(), 640u * 512u * 4u);
  const FrameImage f = scene.backend->outputFrame(display(GsPsm::CT16, 200));
  ASSERT_EQ(f.width, 1280u);
  ASSERT_EQ(f.height, 896u);
  EXPECT_EQ(f.rgba[(std::size_t(500) * 1280 + 700) * 4], 0xF8);
}

}  // namespace
