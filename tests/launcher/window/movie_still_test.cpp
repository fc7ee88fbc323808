// The backdrop's still: program streams made by ffmpeg at test time (one long
// letterboxed movie inside a movie pack, short ones for the failures), the
// elementary stream walk on hand-built bytes, the letterbox rule and the
// conversion on hand-made planes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "launcher/window/movie_still.h"
#include "tests/support/movie_fixtures.h"
#include "tests/support/temp_dir.h"

namespace zl = zant::launcher;
using zant::Picture;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint64_t kSkip = 0xEDB800;
constexpr const char* kBars =
    "noise=alls=12:allf=t,drawbox=x=0:y=0:w=640:h=64:color=black:t=fill,"
    "drawbox=x=0:y=384:w=640:h=64:color=black:t=fill";

// A 640 x 448 MPEG-2 program stream with black bars of 64 rows above and
// below, no B pictures and closed groups of 12, long enough to hold a group
// start after 15,579,136 bytes plus 12 MiB of pictures.
zant::test::MovieSpec longMovie() {
  zant::test::MovieSpec spec;
  spec.width = 640;
  spec.height = 448;
  spec.frames = 330;
  spec.extra = {"-q:v", "2", "-bf", "0", "-g", "12", "-sc_threshold", "1000000000", "-flags", "+cgop", "-vf", kBars};
  return spec;
}

// The conversion written out for the test: BT.601 limited range, integers.
void expectConverted(const std::string& yuv, int w, int h, int firstRow, const Picture& got) {
  ASSERT_EQ(yuv.size(), size_t(w) * h * 3 / 2);
  const auto* y = reinterpret_cast<const uint8_t*>(yuv.data());
  const uint8_t* cb = y + w * h;
  const uint8_t* cr = cb + (w / 2) * (h / 2);
  auto clamp = [](int v) { return v < 0 ? 0 : v > 255 ? 255 : v; };
  int wrong = 0;
  for (int row = 0; row < got.height && wrong < 5; ++row) {
    const int sy = firstRow + row;
    for (int x = 0; x < w && wrong < 5; ++x) {
      const int c = 298 * (y[sy * w + x] - 16);
      const int d = cb[(sy / 2) * (w / 2) + x / 2] - 128, e = cr[(sy / 2) * (w / 2) + x / 2] - 128;
      const int want[4] = {clamp((c + 409 * e + 128) >> 8), clamp((c - 100 * d - 208 * e + 128) >> 8),
                           clamp((c + 516 * d + 128) >> 8), 255};
      const uint8_t* px = &got.pixels[(size_t(row) * w + x) * 4];
      for (int k = 0; k < 4; ++k)
        if (px[k] != want[k]) {
          ADD_FAILURE() << "row " << row << " column " << x << " channel " << k << ": " << int(px[k]) << " not "
                        << want[k];
          ++wrong;
          break;
        }
    }
  }
}

class MovieStill : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new zant::test::TempDir();
    const std::string movie = zant::test::makeMovie(longMovie());
    ASSERT_GT(movie.size(), kSkip + (12u << 20)) << "the movie must reach past the second read";
    moviePath = dir->file("opening.vob");
    zant::test::writeFile(moviePath, movie);
    // Behind a small entry, so that the movie starts at an offset.
    const zant::test::MoviePack pack = zant::test::makeMoviePack({{{1}, std::string(5000, 'x')},
                                                                  {zant::test::kOpeningMovieKey, movie}});
    packPath = dir->file("K_MOVIE.BIN");
    zant::test::writeFile(packPath, pack.bytes);
    movieOffset = pack.offsets[1];
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }

  static zant::test::TempDir* dir;
  static std::string moviePath, packPath;
  static uint32_t movieOffset;
};
zant::test::TempDir* MovieStill::dir = nullptr;
std::string MovieStill::moviePath, MovieStill::packPath;
uint32_t MovieStill::movieOffset = 0;

TEST_F(MovieStill, TheDeepPictureIsCutToItsContentAndConvertedExactly) {
  Picture still;
  ASSERT_TRUE(zl::decodeMovieStill(packPath, movieOffset, kSkip, 10, &still));
  EXPECT_EQ(still.width, 640);
  EXPECT_EQ(still.height, 316) << "rows 66 to 381";
  ASSERT_TRUE(still.usable());
  EXPECT_EQ(zl::testing::lastStillTrace().pictures, 11) << "decoding stops at the wanted picture";
  EXPECT_FALSE(zl::testing::lastStillTrace().endSent);

  // The same picture from ffmpeg: the tenth after the first group that
  // starts in a packet at or past the skip (groups begin with an I picture;
  // without B pictures display order is decode order).
  const std::vector<zant::test::ProbedFrame> frames = zant::test::probeFrames(moviePath);
  int first = -1;
  for (size_t i = 0; i < frames.size() && first < 0; ++i)
    if (frames[i].type == 'I' && frames[i].position >= int64_t(kSkip)) first = int(i);
  ASSERT_GE(first, 0);
  ASSERT_LT(size_t(first + 10), frames.size());
  expectConverted(zant::test::decodedPicture(moviePath, first + 10), 640, 448, 66, still);
}

TEST_F(MovieStill, FailuresLeaveThePictureAlone) {
  zant::test::TempDir tmp;
  // Picture 10 black from edge to edge, the rest as usual.
  zant::test::MovieSpec black;
  black.frames = 14;
  black.extra = {"-bf", "0", "-vf", "drawbox=x=0:y=0:w=iw:h=ih:color=black:t=fill:enable='eq(n,10)'"};
  const std::string blackPath = tmp.file("black.vob");
  zant::test::writeFile(blackPath, zant::test::makeMovie(black));
  zant::test::MovieSpec shortSpec;
  shortSpec.frames = 8;
  const std::string shortPath = tmp.file("short.vob");
  zant::test::writeFile(shortPath, zant::test::makeMovie(shortSpec));

  struct Case {
    const char* name;
    std::string path;
    int32_t index;
    bool ok;
    int pictures;  // delivered by the decoder
    bool endSent;
  };
  const Case cases[] = {
      {"the picture before the black one", blackPath, 9, true, 10, false},
      {"a black picture is not passed for a later one", blackPath, 10, false, 11, false},
      // The parser keeps the last of the 8 back: it is not drained.
      {"fewer pictures than wanted", shortPath, 10, false, 7, true},
      {"no such file", tmp.file("missing.vob"), 0, false, 0, false},
  };
  for (const Case& c : cases) {
    Picture out;
    out.width = 3;
    if (c.ok) {
      EXPECT_TRUE(zl::decodeMovieStill(c.path, 0, 0, c.index, &out)) << c.name;
      EXPECT_EQ(out.width, 320) << c.name;
    } else {
      EXPECT_FALSE(zl::decodeMovieStill(c.path, 0, 0, c.index, &out)) << c.name;
      EXPECT_EQ(out.width, 3) << c.name << ": left as it was";
      EXPECT_TRUE(out.pixels.empty()) << c.name;
    }
    EXPECT_EQ(zl::testing::lastStillTrace().pictures, c.pictures) << c.name;
    EXPECT_EQ(zl::testing::lastStillTrace().endSent, c.endSent) << c.name;
  }
}

// An MPEG-2 pack header with `stuffing` bytes, then one E0 packet.
Bytes pack2(const Bytes& stuffing) {
  Bytes b = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0, 0, 3, uint8_t(0xF8 | stuffing.size())};
  b.insert(b.end(), stuffing.begin(), stuffing.end());
  return b;
}
// A packet of `code` with an MPEG-2 header carrying `headerData` bytes.
Bytes packet(uint8_t code, const Bytes& payload, int headerData = 0, int lengthExtra = 0) {
  const int length = 3 + headerData + int(payload.size()) + lengthExtra;
  Bytes b = {0, 0, 1, code, uint8_t(length >> 8), uint8_t(length), 0x81, 0x00, uint8_t(headerData)};
  b.insert(b.end(), size_t(headerData), 0xFF);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(VideoElementaryStream, KeepsOnlyTheFirstVideoStreamsMpeg2Payload) {
  const Bytes mpeg1Pack = {0, 0, 1, 0xBA, 0x21, 0, 1, 0, 1, 0x80, 0, 1};
  const Bytes mpeg1Packet = {0, 0, 1, 0xE0, 0, 5, 0x0F, 'n', 'o', 'p', 'e'};
  struct Case {
    const char* name;
    Bytes in;
    std::string want;
  };
  const Case cases[] = {
      {"two packets with header data", pack2({}) + packet(0xE0, {'a', 'b'}, 5) + packet(0xE0, {'c'}), "abc"},
      {"a pack's stuffing is stepped over", pack2({0, 0, 1, 0xE0, 0, 4, 0x80}) + packet(0xE0, {'k'}), "k"},
      {"an MPEG-1 pack is 12 bytes", mpeg1Pack + packet(0xE0, {'o', 'k'}), "ok"},
      {"sound, private data and padding pass", pack2({}) + packet(0xC0, {'s'}) + packet(0xBD, {'p'}) +
                                                   packet(0xBE, {'z'}) + packet(0xE1, {'2'}) + packet(0xE0, {'v'}),
       "v"},
      {"an MPEG-1 packet header passes", pack2({}) + mpeg1Packet + packet(0xE0, {'v'}), "v"},
      {"header data up to the packet's end", packet(0xE0, {}, 4) + packet(0xE0, {'v'}), "v"},
      {"header data past the packet's end", packet(0xE0, {}, 4, -2) + packet(0xE0, {'v'}), "v"},
      {"a packet cut by the end keeps what is there", Bytes{9, 9} + packet(0xE0, {'a', 'b', 'c'}, 0, 100), "abc"},
      {"a cut pack header ends the walk", packet(0xE0, {'a'}) + Bytes{0, 0, 1, 0xBA, 0x44, 0, 0, 0}, "a"},
      {"start codes below the pack header are stepped over", Bytes{0, 0, 1, 0xB3, 0, 0, 1, 0xB8} + packet(0xE0, {'q'}), "q"},
  };
  for (const Case& c : cases) {
    const Bytes got = zl::videoElementaryStream(c.in);
    EXPECT_EQ(std::string(got.begin(), got.end()), c.want) << c.name;
  }
}

TEST(MovieStillReads, ARangeOfTheFile) {
  zant::test::TempDir tmp;
  const std::string path = tmp.file("f.bin");
  zant::test::writeFile(path, "0123456789");
  struct Case {
    uint64_t offset, length;
    std::string want;
  };
  for (const Case& c : {Case{2, 3, "234"}, Case{7, 100, "789"}, Case{10, 5, ""}, Case{11, 5, ""}, Case{0, 0, ""}}) {
    const Bytes got = zl::readFileRange(path, c.offset, c.length);
    EXPECT_EQ(std::string(got.begin(), got.end()), c.want) << c.offset << "+" << c.length;
  }
  EXPECT_TRUE(zl::readFileRange(tmp.file("none"), 0, 4).empty());
  EXPECT_TRUE(zl::readFileRange(tmp.path(), 0, 4).empty()) << "a folder";
}

// A sequence header and nothing else, in one MPEG-2 packet.
TEST(MovieStillReads, AHeadWithoutAGroupStartStopsBeforeTheSecondRead) {
  zant::test::TempDir tmp;
  const Bytes sequence = {0, 0, 1, 0xB3, 0x14, 0x00, 0xF0, 0x13, 0xFF, 0xFF, 0xE0, 0x18};
  struct Case {
    const char* name;
    Bytes stream;
  };
  const Case cases[] = {
      {"a sequence header without a group", pack2({}) + packet(0xE0, sequence)},
      {"a group before the sequence header only", pack2({}) + packet(0xE0, Bytes{0, 0, 1, 0xB8, 0, 0, 0, 0} + sequence)},
      {"no sequence header", pack2({}) + packet(0xE0, {0, 0, 1, 0xB8, 0, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    const std::string path = tmp.file("head.vob");
    zant::test::writeFile(path, std::string(c.stream.begin(), c.stream.end()));
    Picture out;
    EXPECT_FALSE(zl::decodeMovieStill(path, 0, 0, 0, &out)) << c.name;
    EXPECT_EQ(zl::testing::lastStillTrace().reads, 1) << c.name;
  }
}

// A luma plane of `height` rows, 32 wide, black (16) but for rows [top,
// bottom) of bright samples; `lone` puts one sample of `loneValue` at the
// end of that row.
struct Planes {
  std::vector<uint8_t> y, c;
  zl::YuvPlanes p;
  Planes(int height, int top, int bottom, int lone, uint8_t loneValue)
      : y(size_t(32 * height), 16), c(size_t(16 * height), 128) {
    for (int r = top; r < bottom; ++r)
      for (int x = 0; x < 32; ++x) y[size_t(r * 32 + x)] = 200;
    if (lone >= 0) y[size_t(lone * 32 + 31)] = loneValue;
    p = {y.data(), c.data(), c.data(), 32, 16, 32, height};
  }
};

TEST(MovieStillCrop, KeptRowsFollowTheContent) {
  struct Case {
    const char* name;
    int height, top, bottom, lone;
    uint8_t loneValue;
    bool ok;
    int start, end;
  };
  const Case cases[] = {
      {"bars of 64 rows", 448, 64, 384, -1, 0, true, 66, 382},
      {"a band of exactly 16 rows is kept whole", 64, 20, 36, -1, 0, true, 20, 36},
      {"17 rows", 64, 20, 37, -1, 0, true, 21, 37},
      {"15 rows are too few", 64, 20, 35, -1, 0, false, 0, 0},
      {"all black", 64, 0, 0, -1, 0, false, 0, 0},
      {"one sample of 37 makes its row content", 64, 10, 20, 50, 37, true, 12, 49},
      {"a sample of 36 does not", 64, 10, 30, 50, 36, true, 12, 28},
      {"content to the edges", 32, 0, 32, -1, 0, true, 2, 30},
  };
  for (const Case& c : cases) {
    Planes planes(c.height, c.top, c.bottom, c.lone, c.loneValue);
    int start = -1, end = -1;
    EXPECT_EQ(zl::letterboxRows(planes.p, &start, &end), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(start, c.start) << c.name;
    EXPECT_EQ(end, c.end) << c.name;
  }
}

TEST(MovieStillCrop, ConversionRoundsDownAndClamps) {
  struct Case {
    uint8_t y, cb, cr;
    uint8_t r, g, b;
  };
  const Case cases[] = {
      {16, 128, 128, 0, 0, 0},       {235, 128, 128, 255, 255, 255}, {0, 128, 128, 0, 0, 0},
      {100, 150, 90, 37, 120, 142},  {81, 90, 240, 255, 0, 0},       {255, 255, 255, 255, 125, 255},
  };
  for (const Case& c : cases) {
    // 2 x 2 luma samples share one chroma sample; the second row's pixels
    // read the same chroma row.
    const uint8_t y[4] = {c.y, c.y, c.y, c.y}, cb[1] = {c.cb}, cr[1] = {c.cr};
    const zl::YuvPlanes p{y, cb, cr, 2, 1, 2, 2};
    Picture out;
    zl::convertRows(p, 1, 2, &out);
    ASSERT_EQ(out.pixels.size(), 8u);
    for (int px = 0; px < 2; ++px) {
      EXPECT_EQ(out.pixels[size_t(px * 4 + 0)], c.r) << int(c.y) << "," << int(c.cb) << "," << int(c.cr);
      EXPECT_EQ(out.pixels[size_t(px * 4 + 1)], c.g) << int(c.y) << "," << int(c.cb) << "," << int(c.cr);
      EXPECT_EQ(out.pixels[size_t(px * 4 + 2)], c.b) << int(c.y) << "," << int(c.cb) << "," << int(c.cr);
      EXPECT_EQ(out.pixels[size_t(px * 4 + 3)], 255);
    }
  }
}

}  // namespace
