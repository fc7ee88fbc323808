/*
 * Checks how a RasterJob turns texture coordinates into colours, first against values worked by
 * hand and then over random drawing states. A test fills a GsPrimitive, puts texels or CLUT
 * entries into the back end's memory, and has job() set up a RasterJob to sample with. The random
 * tests compare two roads to one result: fetched texels against the reference decoder, eight-lane
 * spans against single pixels, row samples against bilinear ones. The fixture's memory and back
 * end are shared by the jobs of one test, so texels and primitive fields are set before the
 * sampling that relies on them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "gs/gs_cpu_backend.h"
#include "gs/gs_pixel_rules.h"
#include "gs/gs_raster_job.h"
#include "gs/gs_reference.h"

namespace {

// A lane's vertex colour as RGBA bytes of one word, in and out of a group.
void setLaneColour(GsSpan8& group, int i, std::uint64_t colour) {
  // The masks drop the upper 32 bits, so a whole 64-bit random word can be passed as a colour.
  group.r[i] = colour & 0xFF;
  group.g[i] = (colour >> 8) & 0xFF;
  group.b[i] = (colour >> 16) & 0xFF;
  group.a[i] = (colour >> 24) & 0xFF;
}

std::uint32_t laneColour(const GsSpan8& group, int i) {
  // Nothing is masked here: a channel above 255 would spill into the next channel's bits, so a
  // lane that was not clamped shows up as a wrong colour.
  return group.r[i] | group.g[i] << 8 | group.b[i] << 16 | group.a[i] << 24;
}

constexpr std::uint32_t kTextureBase = 0x2000;  // blocks

// GoogleTest builds a new fixture for each test, so texels, CLUT entries and cached palettes do
// not carry over from one test to the next.
class Sampling : public ::testing::Test {
 protected:
  void SetUp() override { backend->attachMemory(vram.data(), kGsLocalMemorySize); }

  // A textured sprite's snapshot: a (1 << tw) x (1 << th) texture of `psm`
  // at kTextureBase, 4 units wide.
  static GsPrimitive textured(std::uint8_t psm, std::uint8_t tw, std::uint8_t th) {
    GsPrimitive p;
    p.prim.type = 6;
    p.prim.tme = 1;
    p.vertexCount = 2;
    p.context.frame = {0, 10, GsPsm::CT32, 0};
    p.context.zbuf = {200, GsPsm::Z32, 0};
    p.context.scissor = {0, 639, 0, 447};
    p.context.test = 1u << 17;
    p.context.tex0.psm = psm;
    p.context.tex0.tbp0 = kTextureBase;
    // Has to agree with the width that texel() writes with, or texels outside the first row would
    // land elsewhere.
    p.context.tex0.tbw = 4;
    p.context.tex0.tw = tw;
    p.context.tex0.th = th;
    // The sizes are held beside their logarithms and have to follow them: tw = 4 gives 16 and tw =
    // 10 gives 1024. A test that changes tw or th later must change these too.
    p.texWidth = static_cast<std::uint16_t>(1u << tw);
    p.texHeight = static_cast<std::uint16_t>(1u << th);
    for (GsVertex& v : p.vertices) v.q = 1.0f;
    return p;
  }
  // Uses EXPECT because ASSERT needs a function returning void. A failed setup is thus recorded as
  // a failure, but the job is still returned and the test runs on.
  RasterJob job(const GsPrimitive& p) {
    RasterJob j;
    EXPECT_TRUE(RasterJob::setup(j, *backend, p));
    return j;
  }
  // Writes at the fixed base and width of textured(). A primitive given another tbp0 or tbw, as
  // randomState() does, would not find its texel here.
  void texel(std::uint8_t psm, std::uint32_t x, std::uint32_t y, std::uint32_t value) {
    backend->writePixelRaw(psm, kTextureBase, 4, x, y, value);
  }

  // Declared before the back end so that it is destroyed after it: the back end is given a pointer
  // into this buffer. The tests write into it in place and do not resize it.
  std::vector<std::uint8_t> vram = std::vector<std::uint8_t>(kGsLocalMemorySize, 0);
  std::unique_ptr<GSCpuBackend> backend = std::make_unique<GSCpuBackend>();
};

// Packs the wrap modes into bits 0-1 and 2-3 and the four limits into 10 bits each from bit 4 up.
// Arguments are not masked, so a mode above 3 or a limit above 1023 would corrupt its neighbour.
// They are 64 bits wide because maxV reaches bit 43.
std::uint64_t clampReg(std::uint64_t wms, std::uint64_t wmt, std::uint64_t minU, std::uint64_t maxU,
                       std::uint64_t minV, std::uint64_t maxV) {
  return wms | wmt << 2 | minU << 4 | maxU << 14 | minV << 24 | maxV << 34;
}

TEST_F(Sampling, NearestTruncatesTowardsZeroAndBilinearWeighsIn256ths) {
  // A 16 x 16 texture. The texels written below repeat one byte in all four channels, so a single
  // comparison checks the same blend in each channel.
  GsPrimitive p = textured(GsPsm::CT32, 4, 4);
  texel(GsPsm::CT32, 0, 0, 0x11111111);
  texel(GsPsm::CT32, 1, 0, 0x33333333);
  texel(GsPsm::CT32, 0, 1, 0x55555555);
  texel(GsPsm::CT32, 1, 1, 0x77777777);
  // U = -0.5 is column 0 by truncation; with REPEAT column -1 would be 15.
  texel(GsPsm::CT32, 15, 0, 0xEEEEEEEE);
  const RasterJob nearest = job(p);
  EXPECT_EQ(nearest.sampleTexture(-0.5f, 0.25f), 0x11111111u);
  EXPECT_EQ(nearest.sampleTexture(1.99f, 0.0f), 0x33333333u);

  p.linearFilter = 1;
  const RasterJob bilinear = job(p);
  EXPECT_EQ(bilinear.sampleTexture(0.5f, 0.5f), 0x11111111u);  // t00 exactly
  // Bilinear taps are centred on half texels: 1.0 - 0.5 = 0.5, so the lower column is 0 and the
  // weight of the upper one is 0.5 * 256 = 128.
  const GsBilinearTap tap = bilinear.bilinearU(1.0f);
  EXPECT_EQ(tap.weight, 128u);
  EXPECT_EQ(tap.lower, 0u);
  EXPECT_EQ(tap.upper, 1u);
  // Halfway between 0x11 and 0x33: (0x11 * 128 + 0x33 * 128 + 128) >> 8 = 0x22.
  EXPECT_EQ(bilinear.sampleTexture(1.0f, 0.5f), 0x22222222u);
  // Halfway on both axes: top 0x22, bottom 0x66, result 0x44.
  EXPECT_EQ(bilinear.sampleTexture(1.0f, 1.0f), 0x44444444u);
  // A quarter: fu = 64: (0x11 * 192 + 0x33 * 64 + 128) >> 8 = 0x19 (25.5 + 0.5 rounds up).
  EXPECT_EQ(bilinear.sampleTexture(0.75f, 0.5f) & 0xFF, (0x11u * 192 + 0x33u * 64 + 128) >> 8);
}

TEST_F(Sampling, WrapModes) {
  struct Case {
    const char* name;
    std::uint64_t clamp;
    std::uint8_t tw;
    std::int32_t in;
    std::uint32_t want;
  };
  // REPEAT keeps the low bits: 300 & 255 = 44. REGION_REPEAT masks with MIN and sets MAX: (0x45 &
  // 0x0F) | 0x30 = 0x35. In the last two rows MIN 0x20 is above MAX 0x10, and the order of
  // limiting decides: 3 limited to MAX and then raised to MIN gives 0x20, the other way round
  // 0x10. The expected values pin the order for each form.
  const Case cases[] = {
      {"REPEAT -1 on 256", clampReg(0, 0, 0, 0, 0, 0), 8, -1, 255},
      {"REPEAT 300 on 256", clampReg(0, 0, 0, 0, 0, 0), 8, 300, 44},
      {"CLAMP below", clampReg(1, 1, 0, 0, 0, 0), 8, -7, 0},
      {"CLAMP above", clampReg(1, 1, 0, 0, 0, 0), 8, 999, 255},
      {"REGION_CLAMP below MIN", clampReg(2, 2, 0x10, 0x20, 0, 0), 8, 3, 0x10},
      {"REGION_CLAMP above MAX", clampReg(2, 2, 0x10, 0x20, 0, 0), 8, 0x80, 0x20},
      {"REGION_REPEAT", clampReg(3, 3, 0x0F, 0x30, 0, 0), 8, 0x45, 0x35},
      // REGION_REPEAT on the other axis switches u to the per-mode form.
      {"REPEAT beside REGION_REPEAT", clampReg(0, 3, 0, 0, 0x0F, 0x30), 8, -1, 255},
      {"REGION_CLAMP MIN > MAX, masked form", clampReg(2, 2, 0x20, 0x10, 0, 0), 8, 3, 0x20},
      {"REGION_CLAMP MIN > MAX, per-mode form", clampReg(2, 3, 0x20, 0x10, 0, 0), 8, 3, 0x10},
  };
  for (const Case& c : cases) {
    GsPrimitive p = textured(GsPsm::CT32, c.tw, c.tw);
    p.context.clamp = c.clamp;
    const RasterJob j = job(p);
    EXPECT_EQ(j.wrapU(c.in), c.want) << c.name;
    std::int32_t u[8], v[8];
    // Both axes get the input because the eight-lane wrap takes both arrays and overwrites them;
    // only U is compared, as the cases describe that axis.
    for (int i = 0; i < 8; ++i) u[i] = v[i] = c.in;
    wrapTexelCoords8(j, u, v);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(static_cast<std::uint32_t>(u[i]), c.want) << c.name << " lane " << i;
  }
}

TEST_F(Sampling, TexaOnSixteenAndTwentyFourBitTexels) {
  struct Case {
    const char* name;
    std::uint8_t psm;
    GsTexaState texa;
    std::uint32_t stored, want;
  };
  // The TEXA triple is the alpha for a clear A bit and for 24-bit texels, the AEM switch, and the
  // alpha for a set A bit. For 0x801F the A bit selects 0x90 and red 31 widens to 31 << 3 = 0xF8,
  // giving 0x900000F8. The 24-bit rows store a non-zero top byte to show that it does not reach
  // the result.
  const Case cases[] = {
      {"CT24 black, AEM on", GsPsm::CT24, {0x40, 1, 0x90}, 0xAB000000, 0x00000000},
      {"CT24 black, AEM off", GsPsm::CT24, {0x40, 0, 0x90}, 0xAB000000, 0x40000000},
      {"CT24 colour, AEM on", GsPsm::CT24, {0x40, 1, 0x90}, 0x00000100, 0x40000100},
      {"CT16 A set, AEM on", GsPsm::CT16, {0x40, 1, 0x90}, 0x8000, 0x90000000},
      {"CT16 A set, AEM off", GsPsm::CT16S, {0x40, 0, 0x90}, 0x801F, 0x900000F8},
      {"CT16 A clear black, AEM", GsPsm::CT16, {0x40, 1, 0x90}, 0x0000, 0x00000000},
      {"Z24 reads alpha 0", GsPsm::Z24, {0x40, 0, 0x90}, 0xFF123456, 0x00123456},
      {"Z16 A bit as 0x80", GsPsm::Z16, {0x40, 0, 0x90}, 0x8000, 0x80000000},
  };
  for (const Case& c : cases) {
    GsPrimitive p = textured(c.psm, 4, 4);
    p.texa = c.texa;
    texel(c.psm, 3, 2, c.stored);
    EXPECT_EQ(job(p).fetchTexel(3, 2), c.want) << c.name;
  }
}

TEST_F(Sampling, TextureFunctionThroughTheSampler) {
  GsPrimitive p = textured(GsPsm::CT32, 4, 4);
  texel(GsPsm::CT32, 0, 0, 0x60FF4080);
  struct Case {
    const char* name;
    std::uint8_t tfx, tcc;
    std::uint32_t colour, want;
  };
  // MODULATE is (texel * colour) >> 7 limited to 255: with 0xFF, green 0x40 gives 0x7F, alpha 0x60
  // gives 0xBF, and blue 0xFF would give 508 and stops at 0xFF. The HIGHLIGHT rows multiply by
  // 0x80, which changes nothing, then add the fragment alpha 0x10: red 0x80 becomes 0x90, green
  // 0x40 becomes 0x50, and blue stays at 0xFF.
  const Case cases[] = {
      {"MODULATE by 0x80 is the identity", 0, 1, 0x80808080, 0x60FF4080},
      {"MODULATE 0xFF x 0xFF gives 255", 0, 1, 0xFFFFFFFF, 0xBFFF7FFF},
      {"DECAL", 1, 1, 0x12345678, 0x60FF4080},
      {"DECAL, TCC off keeps Af", 1, 0, 0x12345678, 0x12FF4080},
      {"HIGHLIGHT adds Af", 2, 1, 0x10808080, 0x70FF5090},
      {"HIGHLIGHT2 keeps At", 3, 1, 0x10808080, 0x60FF5090},
      {"HIGHLIGHT2, TCC off", 3, 0, 0x10808080, 0x10FF5090},
  };
  for (const Case& c : cases) {
    p.context.tex0.tfx = c.tfx;
    p.context.tex0.tcc = c.tcc;
    const RasterJob j = job(p);
    EXPECT_EQ(j.texturePixel(0.25f, 0.25f, c.colour), c.want) << c.name;
    GsSpan8 group{};
    for (int i = 0; i < 8; ++i) {
      group.u[i] = group.v[i] = 0.25f;
      setLaneColour(group, i, c.colour);
    }
    j.textureSpan8(group, 8);
    // All eight lanes hold the same input, so one lane from the upper half stands for the group.
    EXPECT_EQ(laneColour(group, 5), c.want) << c.name;
  }
}

// Random drawing states for the sampler: every texel class, CLUT setting,
// TEXA, wrap mode and texture function.
class SamplingDiff : public Sampling {
 protected:
  static constexpr std::uint8_t kPsms[] = {GsPsm::CT32, GsPsm::CT24, GsPsm::CT16, GsPsm::CT16S, GsPsm::Z32,
                                           GsPsm::Z24,  GsPsm::Z16,  GsPsm::Z16S, GsPsm::T8,    GsPsm::T8H,
                                           GsPsm::T4,   GsPsm::T4HL, GsPsm::T4HH};
  static constexpr std::uint8_t kCpsms[] = {GsPsm::CT32, GsPsm::CT24, GsPsm::CT16, GsPsm::CT16S};

  void fillRandom(std::mt19937_64& rng) {
    // Steps by whole 8-byte words, so the memory size has to be a multiple of 8 or the last copy
    // would run past the end.
    for (std::size_t i = 0; i < vram.size(); i += 8) {
      const std::uint64_t r = rng();
      std::memcpy(vram.data() + i, &r, 8);
    }
    backend->reset();  // a new CLUT buffer generation; the back end's caches forget
    // Written after the reset because direct writes to the entries do not tell the cache anything:
    // a palette decoded earlier would otherwise go on being used.
    std::uint16_t* clut = backend->clutEntries();
    for (int i = 0; i < 512; ++i) clut[i] = static_cast<std::uint16_t>(rng());
  }

  // Draws one state from the generator, so adding or removing a draw changes the states that
  // follow for a given seed. The flag permits REGION_CLAMP with MIN above MAX, where the result
  // depends on the form of the wrap; the comparison with the reference decoder turns it off, while
  // comparisons between the job's own roads leave it on.
  GsPrimitive randomState(std::mt19937_64& rng, bool minAboveMaxAllowed) {
    const auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
    const std::uint8_t psm = kPsms[pick(std::size(kPsms))];
    // Logarithms of 0 to 10, so sides run from 1 to 1024 texels. The base and width that
    // textured() set are replaced below.
    GsPrimitive p = textured(psm, static_cast<std::uint8_t>(pick(11)), static_cast<std::uint8_t>(pick(11)));
    p.context.tex0.tbp0 = pick(0x4000);
    p.context.tex0.tbw = static_cast<std::uint8_t>(pick(64));
    p.context.tex0.cpsm = kCpsms[pick(4)];
    p.context.tex0.csm = static_cast<std::uint8_t>(pick(2));
    p.context.tex0.csa = static_cast<std::uint8_t>(pick(32));
    p.context.tex0.tfx = static_cast<std::uint8_t>(pick(4));
    p.context.tex0.tcc = static_cast<std::uint8_t>(pick(2));
    p.texa = {static_cast<std::uint8_t>(pick(256)), static_cast<std::uint8_t>(pick(2)),
              static_cast<std::uint8_t>(pick(256))};
    std::uint64_t wm[2], lo[2], hi[2];
    for (int axis = 0; axis < 2; ++axis) {
      wm[axis] = pick(4);
      lo[axis] = pick(1024);
      hi[axis] = pick(1024);
      // Only REGION_CLAMP treats the pair as a range. REGION_REPEAT uses the two values as a mask
      // and as fixed bits, so their order has no meaning there.
      if (wm[axis] == 2 && lo[axis] > hi[axis] && !minAboveMaxAllowed) std::swap(lo[axis], hi[axis]);
    }
    p.context.clamp = clampReg(wm[0], wm[1], lo[0], hi[0], lo[1], hi[1]);
    p.linearFilter = static_cast<std::uint8_t>(pick(2));
    return p;
  }
};

TEST_F(SamplingDiff, FetchedTexelsEqualTheReferenceDecoder) {
  std::mt19937_64 rng(31);
  for (int state = 0; state < 400; ++state) {
    // True for state 0 as well, so the first state already samples random memory.
    if (state % 40 == 0) fillRandom(rng);
    const GsPrimitive p = randomState(rng, false);
    const RasterJob j = job(p);
    // Holds the address of the primitive, which therefore has to stay alive and unchanged while
    // this state is compared.
    const GsReferenceSampler reference{backend.get(), &p};
    for (int n = 0; n < 300; ++n) {
      // Coordinates around the texture, far outside it and at the int limits.
      std::int32_t u, v;
      switch (n % 4) {
        case 0:
          u = static_cast<std::int32_t>(rng() % 3000) - 1000;
          v = static_cast<std::int32_t>(rng() % 3000) - 1000;
          break;
        case 1:
          u = static_cast<std::int32_t>(rng());
          v = static_cast<std::int32_t>(rng());
          break;
        case 2:
          // The lowest int has no positive counterpart, so wrapping that negates it or subtracts
          // from it would overflow.
          u = std::numeric_limits<std::int32_t>::min();
          v = static_cast<std::int32_t>(rng() % 64);
          break;
        default:
          // Runs from -1 to the width itself, one texel past either edge: for a width of 16, from
          // -1 to 16.
          u = static_cast<std::int32_t>(rng() % (p.texWidth + 2)) - 1;
          v = static_cast<std::int32_t>(rng() % (p.texHeight + 2)) - 1;
          break;
      }
      // The job gets coordinates wrapped by its own wrapU and wrapV, while the reference gets the
      // raw ones, so this compares wrapping and decoding together.
      ASSERT_EQ(j.fetchTexel(j.wrapU(u), j.wrapV(v)), referenceTexel(reference, u, v))
          << "state " << state << " psm " << unsigned{p.context.tex0.psm} << " cpsm "
          << unsigned{p.context.tex0.cpsm} << " csm " << unsigned{p.context.tex0.csm} << " csa "
          << unsigned{p.context.tex0.csa} << " clamp " << std::hex << p.context.clamp << std::dec << " at " << u
          << ", " << v;
    }
  }
}

TEST_F(SamplingDiff, EightLanesEqualTheOnePixelStage) {
  std::mt19937_64 rng(3121);
  // A decoded copy large enough for every wrapped coordinate (MIN | MAX of
  // 10-bit fields, and textures up to 1024), and a decoded palette.
  constexpr std::uint32_t kCopySide = 1024;
  // Random and unrelated to local memory: both roads read the same copy, so only their agreement
  // matters, not what the texture holds.
  std::vector<std::uint32_t> copy(kCopySide * kCopySide);
  for (std::uint32_t& c : copy) c = static_cast<std::uint32_t>(rng());
  std::uint32_t palette[256];
  for (std::uint32_t& c : palette) c = static_cast<std::uint32_t>(rng());
  // Values where float-to-int conversion is delicate: NaN, infinities, 2^31 just outside the int
  // range, and 2147483520, the largest float below it. 16777217 is not representable and rounds to
  // 2^24, from where floats lie 2 apart. The halves land on zero or a whole texel after the
  // half-texel shift, and 1e-40 is a denormal.
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            1e30f,
                            -1e30f,
                            2147483648.0f,
                            -2147483648.0f,
                            2147483520.0f,
                            16777217.0f,
                            -0.5f,
                            0.5f,
                            0.0f,
                            -0.0f,
                            1e-40f};
  std::uint64_t lanes = 0;
  for (int state = 0; state < 600; ++state) {
    if (state % 100 == 0) fillRandom(rng);
    const GsPrimitive p = randomState(rng, true);
    RasterJob j = job(p);
    // Chooses where texels come from, after setup because these are fields of the job. The palette
    // matters only when the state drew an indexed format.
    switch (rng() % 3) {
      case 0:
        j.decodedCopy = copy.data();
        j.decodedStride = kCopySide;
        break;
      case 1: j.decodedPalette = palette; break;
      default: break;  // local memory and the back end's CLUT cache
    }
    const float scale = static_cast<float>(1u << (rng() % 12));
    for (int g = 0; g < 800; ++g) {
      GsSpan8 group{};
      const std::int32_t count = static_cast<std::int32_t>(rng() % 8) + 1;
      for (int i = 0; i < 8; ++i) {
        const std::uint64_t r = rng();
        const auto coordinate = [&](std::uint64_t bits) {
          if ((bits & 31) == 0) return specials[(bits >> 5) % std::size(specials)];
          // One coordinate in 32 is a special value. For the others U spans about -1.3 to 0.7
          // times the scale; V is taken from the upper 36 bits of the word, which leaves its
          // number non-negative, and spans -0.3 to 0.7 times the scale.
          return (static_cast<float>(static_cast<std::int32_t>(bits >> 8) % 100000) / 100000.0f - 0.3f) * scale;
        };
        group.u[i] = coordinate(r);
        group.v[i] = coordinate(r >> 28);
        setLaneColour(group, i, rng());
      }
      // The span overwrites colours in place, so it works on a copy and the group keeps the inputs
      // for the one-pixel stage.
      GsSpan8 lanesOut = group;
      j.textureSpan8(lanesOut, count);
      // Lanes from count upwards are left out: a partial group promises nothing about them here.
      for (int i = 0; i < count; ++i) {
        const std::uint32_t colour = laneColour(group, i);
        const std::uint32_t want = j.texturePixel(group.u[i], group.v[i], colour);
        const std::uint32_t got = laneColour(lanesOut, i);
        ASSERT_EQ(got, want) << "state " << state << " lane " << i << " psm " << unsigned{j.texturePsm}
                             << " linear " << unsigned{j.linear} << " clamp " << std::hex << p.context.clamp
                             << std::dec << " at " << group.u[i] << ", " << group.v[i];
      }
      std::int32_t wu[8], wv[8], su[8], sv[8];
      for (int i = 0; i < 8; ++i) {
        // U covers the whole int range and V -2048 to 2047. The second pair of arrays keeps the
        // raw values, since the wrap replaces the first pair.
        wu[i] = su[i] = static_cast<std::int32_t>(rng());
        wv[i] = sv[i] = static_cast<std::int32_t>(rng() % 4096) - 2048;
      }
      wrapTexelCoords8(j, wu, wv);
      for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(static_cast<std::uint32_t>(wu[i]), j.wrapU(su[i]));
        ASSERT_EQ(static_cast<std::uint32_t>(wv[i]), j.wrapV(sv[i]));
      }
      lanes += static_cast<std::uint64_t>(count);
    }
  }
  // Guards against the loops quietly covering too little: 600 states of 800 groups with 4.5 lanes
  // on average make about 2,160,000.
  EXPECT_GT(lanes, 2'000'000u);
}

// Groups as the band road builds them: one V for all lanes and U stepping
// across them, around and beyond the texture's edges, on the PSMCT32
// arrangement's bilinear road and the others.
TEST_F(SamplingDiff, EightLanesEqualTheOnePixelStageAlongRows) {
  std::mt19937_64 rng(3131);
  // Includes negative steps, which walk right to left, steps that skip texels, and 1/3 and 0.71,
  // which have no exact float value.
  const float steps[] = {0.25f, 0.71f, 1.0f, 1.5f, 3.0f, -0.5f, -1.0f, 1.0f / 3.0f};
  std::uint64_t lanes = 0;
  for (int state = 0; state < 400; ++state) {
    if (state % 100 == 0) fillRandom(rng);
    GsPrimitive p = randomState(rng, true);
    // Three states in four are forced to a 32-bit arrangement, the even ones to CT32 and the
    // others to CT24; the fourth keeps its random format. This must precede job(), which reads the
    // format.
    if (state % 4 != 3) p.context.tex0.psm = (state & 1) ? GsPsm::CT24 : GsPsm::CT32;
    if (state % 8 != 7) p.linearFilter = 1;
    const RasterJob j = job(p);
    for (int g = 0; g < 300; ++g) {
      const float step = steps[rng() % std::size(steps)];
      // Quarter-texel starts from 10 texels before the texture to 9.75 past its width: for a width
      // of 16, from -10 to 25.75.
      const float u0 = static_cast<float>(static_cast<std::int32_t>(rng() % (4 * p.texWidth + 80)) - 40) / 4.0f;
      const float v = static_cast<float>(static_cast<std::int32_t>(rng() % (4 * p.texHeight + 80)) - 40) / 4.0f;
      GsSpan8 group{};
      for (int i = 0; i < 8; ++i) {
        group.u[i] = u0 + step * static_cast<float>(i);
        group.v[i] = v;
        setLaneColour(group, i, rng());
      }
      GsSpan8 lanesOut = group;
      j.textureSpan8(lanesOut, 8);
      for (int i = 0; i < 8; ++i) {
        const std::uint32_t colour = laneColour(group, i);
        const std::uint32_t got = laneColour(lanesOut, i);
        ASSERT_EQ(got, j.texturePixel(group.u[i], group.v[i], colour))
            << "state " << state << " lane " << i << " psm " << unsigned{j.texturePsm} << " linear "
            << unsigned{j.linear} << " clamp " << std::hex << p.context.clamp << std::dec << " at " << group.u[i]
            << ", " << group.v[i];
      }
      lanes += 8;
    }
  }
  EXPECT_EQ(lanes, 400u * 300u * 8u);
}

TEST_F(SamplingDiff, TheLinearRowSampleEqualsTheBilinearSample) {
  std::mt19937_64 rng(4121);
  fillRandom(rng);
  for (int state = 0; state < 200; ++state) {
    GsPrimitive p = randomState(rng, true);
    p.context.tex0.psm = GsPsm::CT32;
    p.linearFilter = 1;
    // Clearing both bits turns REGION_REPEAT into REPEAT, here for U and in the next line for V,
    // so the row sample is compared under the other three modes.
    if ((p.context.clamp & 3) == 3) p.context.clamp &= ~std::uint64_t{3};
    if (((p.context.clamp >> 2) & 3) == 3) p.context.clamp &= ~std::uint64_t{0xC};
    const RasterJob j = job(p);
    for (int n = 0; n < 200; ++n) {
      // Whole and half texels too, where one weight or both are 0.
      const float u = static_cast<float>(static_cast<std::int32_t>(rng() % 4000) - 1000) / ((n & 1) ? 2.0f : 7.0f);
      const float v = static_cast<float>(static_cast<std::int32_t>(rng() % 4000) - 1000) / ((n & 2) ? 2.0f : 5.0f);
      // The row road splits the work: linearRows settles the V part and sampleLinearRow blends
      // along U from it. The split must not change one bit of the result.
      ASSERT_EQ(j.sampleLinearRow(u, j.linearRows(v)), j.sampleBilinear(u, v)) << u << ", " << v;
    }
  }
}

TEST_F(Sampling, DecodedCopiesAndPalettesAreReadInsteadOfMemory) {
  GsPrimitive p = textured(GsPsm::CT32, 6, 6);
  p.context.clamp = clampReg(2, 2, 16, 23, 32, 39);  // REGION_CLAMP to an 8 x 8 window
  p.context.tex0.tcc = 1;
  RasterJob j = job(p);
  // A copy of the window, its texel (16, 32) first.
  std::uint32_t copy[8 * 10];
  // Each texel's alpha is its own index, so a wrong address shows as a wrong number. The index
  // stays below 80 and fits the byte.
  for (std::uint32_t i = 0; i < 80; ++i) copy[i] = 0x01000000u * i;
  j.decodedCopy = copy;
  // Wider than the 8-texel window, so that addressing by window width instead of stride would
  // miss.
  j.decodedStride = 10;
  j.decodedOriginU = 16;
  j.decodedOriginV = 32;
  // The origin is subtracted after wrapping: (17, 34) - (16, 32) = (1, 2), which is entry 21.
  EXPECT_EQ(j.sampleNearest(17, 34), copy[1 + 2 * 10]);
  EXPECT_EQ(j.sampleNearest(0, 100), copy[0 + 7 * 10]);  // clamped to (16, 39)
  GsSpan8 group{};
  for (int i = 0; i < 8; ++i) {
    // Truncates to columns 16 to 23, and V to row 33, the second row of the copy: entries 10 to
    // 17.
    group.u[i] = 16.5f + static_cast<float>(i);
    group.v[i] = 33.0f;
    group.r[i] = group.g[i] = group.b[i] = group.a[i] = 0x80;
  }
  j.textureSpan8(group, 8);  // MODULATE with 0x80: the texel's alpha
  for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(group.a[i], (copy[i + 10] >> 24) & 0xFF) << i;

  // An indexed texture with a decoded palette never reads the CLUT.
  GsPrimitive q = textured(GsPsm::T8, 4, 4);
  texel(GsPsm::T8, 2, 3, 0xC5);
  RasterJob k = job(q);
  std::uint32_t palette[256];
  for (std::uint32_t i = 0; i < 256; ++i) palette[i] = i * 0x01010101u;
  k.decodedPalette = palette;
  EXPECT_EQ(k.fetchTexel(2, 3), 0xC5C5C5C5u);
  k.decodedPalette = nullptr;
  // The earlier fetch used the decoded palette, so the cache has not yet decoded this CLUT and
  // will see these writes. A 32-bit entry is split, its low half at the index and its high half
  // 256 entries further on.
  backend->clutEntries()[0xC5] = 0x1234;
  backend->clutEntries()[0xC5 + 256] = 0x5678;
  // Without it, the back end's cache decodes the CLUT (CT32 here).
  EXPECT_EQ(k.fetchTexel(2, 3), 0x56781234u);
}

TEST_F(Sampling, TheClutCacheDecodesOncePerGeneration) {
  GsPrimitive p = textured(GsPsm::T4, 4, 4);
  texel(GsPsm::T4, 1, 1, 0x9);
  // Only the low half of the entry is written; the expected colour has its high half at 0.
  backend->clutEntries()[9] = 0x1111;
  RasterJob j = job(p);
  EXPECT_EQ(j.fetchTexel(1, 1), 0x00001111u);
  backend->clutEntries()[9] = 0x2222;  // no load: the cache still holds the decoded colour
  EXPECT_EQ(j.fetchTexel(1, 1), 0x00001111u);
  // A real load moves the CLUT generation on; the next job decodes anew.
  GsTex0State t;
  t.psm = GsPsm::T4;
  t.cbp = 0x3800;
  t.cld = 1;
  backend->writePixelRaw(GsPsm::CT32, 0x3800, 1, 1, 1, 0x00443322);  // CSM1 entry 9 at (1, 1)
  backend->loadClut(t, {});
  j = job(p);
  EXPECT_EQ(j.fetchTexel(1, 1), 0x00443322u);
  // Other TEXA settings are another key: decoded anew as well (CT32 ignores TEXA).
  p.texa = {0x10, 1, 0x20};
  j = job(p);
  EXPECT_EQ(j.fetchTexel(1, 1), 0x00443322u);
}

TEST_F(Sampling, RasterThreadsNeverReachTheClutCache) {
  GsPrimitive p = textured(GsPsm::T8, 4, 4);
  const RasterJob j = job(p);
  EXPECT_FALSE(gsOnRasterThread());
  // In debug builds the block runs in a child process that has to die with this message, as the
  // job has neither a decoded copy nor a palette. With NDEBUG it simply runs in the test's own
  // process, so the thread mark has to be taken back at its end or later tests would count as
  // raster threads.
  EXPECT_DEBUG_DEATH(
      {
        gsSetRasterThread(true);
        (void)j.fetchTexel(0, 0);
        gsSetRasterThread(false);
      },
      "decoded copy or palette");
}

}  // namespace
