// The movie decoder bridge and the program-stream demultiplexer: movies
// made by ffmpeg and hand-built packets, taken from guest memory.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "stubs/mpeg_arena.h"
#include "stubs/mpeg_demux.h"
#include "stubs/mpeg_state.h"
#include "tests/support/movie_fixtures.h"
#include "tests/support/stub_kit.h"

namespace zant::test {
namespace {

using namespace zant::mpeg;
using Bytes = std::vector<uint8_t>;

// Streams are placed at kRing and taken for kHandle, so expected payload addresses are kRing plus
// the offset in the stream. Elementary video skips the ring and goes to feedMpegVideo directly. In
// both roads the results are read from the handle's state under mpegLock.
constexpr uint32_t kHandle = 0x00400000;
constexpr uint32_t kRing = 0x00800000;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Splits a 33-bit stamp into 3, 15 and 15 bits over five bytes, with a set marker bit closing each
// group. The marker argument fills the first byte's high nibble. Stamp 9000 with marker 0x20
// becomes 21 00 01 46 51.
void appendStamp(Bytes& out, uint8_t marker, uint64_t stamp) {
  out.push_back(static_cast<uint8_t>(marker | ((stamp >> 29) & 0x0E) | 1));
  out.push_back(static_cast<uint8_t>(stamp >> 22));
  out.push_back(static_cast<uint8_t>(((stamp >> 14) & 0xFE) | 1));
  out.push_back(static_cast<uint8_t>(stamp >> 7));
  out.push_back(static_cast<uint8_t>(((stamp << 1) & 0xFE) | 1));
}

// A PES packet with an MPEG-2 header (PTS, and DTS when given); length 0
// when `unbounded`.
Bytes pes(uint8_t id, const Bytes& payload, int64_t pts = -1, int64_t dts = -1, bool unbounded = false) {
  Bytes header = {0x81, 0x00, 0x00};
  if (pts >= 0) {
    // The flag byte says which stamps follow: 0x80 for pts alone, 0xC0 for both. A dts without a
    // pts is ignored.
    header[1] = dts >= 0 ? 0xC0 : 0x80;
    appendStamp(header, dts >= 0 ? 0x30 : 0x20, static_cast<uint64_t>(pts));
    if (dts >= 0) appendStamp(header, 0x10, static_cast<uint64_t>(dts));
  }
  // The third byte counts the stamp bytes after it: 0, 5 or 10. The payload then starts at packet
  // offset 9, 14 or 19.
  header[2] = static_cast<uint8_t>(header.size() - 3);
  // The length counts what follows the length field and has 16 bits, so header and payload
  // together must stay below 65536 or the casts cut it.
  const size_t length = unbounded ? 0 : header.size() + payload.size();
  Bytes out;
  out.reserve(6 + header.size() + payload.size());
  for (uint8_t v : {uint8_t{0}, uint8_t{0}, uint8_t{1}, id, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)})
    out.push_back(v);
  for (uint8_t v : header) out.push_back(v);
  for (uint8_t v : payload) out.push_back(v);
  return out;
}

// A pack header: MPEG-2 with `stuffing` bytes, or MPEG-1 (12 bytes).
Bytes pack(bool mpeg2, uint8_t stuffing = 0) {
  // The byte after the start code tells the forms apart: its top bits are 0010 for MPEG-1 and 01
  // for MPEG-2.
  if (!mpeg2) return {0, 0, 1, 0xBA, 0x21, 0x00, 0x01, 0x00, 0x01, 0x80, 0x00, 0x01};
  // The stuffing count sits in the last byte's low three bits, so it can be at most 7. Three
  // stuffing bytes make a header of 14 + 3 = 17 bytes.
  Bytes out = {0, 0, 1, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x01, 0x89, 0xC3, static_cast<uint8_t>(0xF8 | stuffing)};
  out.insert(out.end(), stuffing, 0xFF);
  return out;
}

// The left side is taken by value, so the caller's bytes stay as they were and the result is the
// grown copy.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The filler runs from 0x40 to 0x7C and so cannot form a start code inside a payload. The first
// two bytes are the ones that decide a sound packet's sub-stream type.
Bytes payloadOf(size_t size, uint8_t first, uint8_t second) {
  Bytes p(size);
  for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(0x40 + i % 61);
  if (size > 0) p[0] = first;
  if (size > 1) p[1] = second;
  return p;
}

// Reads a 32.32 fixed-point number: 0x280000000 is 2.5.
double fixed(uint64_t v) { return static_cast<double>(v) / 4294967296.0; }

// The decoder state is process-wide, so it is reset on both sides of a test. Tests that run
// several cases also call resetMpegState between them and must then register their callbacks
// again.
class MpegStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { resetStubCounters(); }
  void TearDown() override { resetStubCounters(); }

  // The bytes into guest memory at the ring and taken in chunks of `chunk`.
  void takeAll(const Bytes& stream, uint32_t chunk, uint32_t ring = kRing) {
    // The whole stream is in guest memory before the first take. It then goes in by chunks, each
    // with its own ring address: 10 bytes in chunks of 4 are taken as 4, 4 and 2. Each take must
    // accept its full count. The lock is taken here, so callers must have released it.
    memory.put(ring, stream.data(), stream.size());
    std::lock_guard<std::mutex> lock(mpegLock());
    MpegHandleState& s = mpegHandleState(kHandle);
    for (uint32_t at = 0; at < stream.size(); at += chunk) {
      const uint32_t count = std::min<uint32_t>(chunk, static_cast<uint32_t>(stream.size()) - at);
      EXPECT_EQ(takeRingBytes(kHandle, s, memory.rdram(), ring + at, count, events), count);
    }
  }
  // Hands out a reference without locking; callers hold mpegLock while they use it.
  MpegHandleState& state() { return mpegHandleState(kHandle); }
  void registerCallback(uint32_t type, uint32_t function, bool stream = true) {
    mpegStream().callbacks[kHandle].push_back(MpegRegisteredCallback{type, 0, function, 0x1234, 1, stream});
  }

  StubMemory memory;
  // Collects across takeAll calls and is not cleared by resetMpegState.
  MpegEvents events;
};

// --- Pictures and their rate ------------------------------------------------------

struct RateCase {
  std::string rate;
  // The expected blanks per picture are 60000/1001 divided by the rate: 25 pictures a second give
  // 59.94 / 25 = 2.3976. Rate 60 would give 0.999 but is expected as exactly 1.
  double vblanks;
};

TEST_F(MpegStreamTest, MoviesOfEveryPictureRateGiveAllTheirPicturesAtTheirSizeAndRate) {
  const RateCase cases[] = {{"24000/1001", 2.5}, {"24", 2.4975}, {"25", 2.3976}, {"30000/1001", 2.0},
                            {"30", 1.998},       {"50", 1.1988}, {"60000/1001", 1.0}, {"60", 1.0}};
  // The sixteen runs walk this list twice. Program streams have the even places, so they see
  // chunks of 1, 4096, 1000 and 333 bytes, and elementary streams see 65536, 7, 65536 and 2048.
  const uint32_t chunks[] = {1, 65536, 4096, 7, 1000, 65536, 333, 2048};
  int n = 0;
  for (const RateCase& c : cases) {
    for (const char* format : {"vob", "mpeg2video"}) {
      SCOPED_TRACE(c.rate + " " + format);
      MovieSpec spec;
      spec.rate = c.rate;
      spec.format = format;
      spec.frames = 10;
      const Bytes movie = bytesOf(makeMovie(spec));
      ASSERT_FALSE(movie.empty());
      resetMpegState();
      const uint32_t chunk = chunks[n++ % 8];
      // Program streams go through the demultiplexer, where takeAll and endMpegStream run without
      // the lock held here. The other branch calls the decoder directly and must hold it.
      if (std::string(format) == "vob") {
        takeAll(movie, chunk);
        endMpegStream(nullptr);
      } else {
        std::lock_guard<std::mutex> lock(mpegLock());
        for (size_t at = 0; at < movie.size(); at += chunk)
          feedMpegVideo(state(), movie.data() + at, std::min<size_t>(chunk, movie.size() - at), -1, -1);
        // The decoder holds pictures back for reordering, so the last ones appear after the drain.
        drainMpegDecoder(state());
      }
      // The branch's own guard has ended by now; with it still alive this second lock on the same
      // mutex would hang.
      std::lock_guard<std::mutex> lock(mpegLock());
      ASSERT_EQ(state().pictures.size(), 10u);
      for (const MpegPicture& p : state().pictures) {
        EXPECT_EQ(p.width, 320);
        EXPECT_EQ(p.height, 224);
        EXPECT_EQ(p.rgba.size(), 320u * 224u * 4u);
      }
      EXPECT_NEAR(fixed(state().vblanksPerPicture), c.vblanks, 1e-4);
    }
  }
}

// MPEG-1 has no sequence extension, so size and rate must come from the sequence header alone.
// Code 3 is 25 pictures a second, which again gives 2.3976 blanks.
TEST_F(MpegStreamTest, MpegOneVideoWithoutASequenceExtensionPlaysAsElementaryAndProgramStream) {
  for (const char* format : {"mpeg1video", "mpeg"}) {
    SCOPED_TRACE(format);
    MovieSpec spec;
    spec.codec = "mpeg1video";
    spec.format = format;
    spec.rate = "25";
    spec.frames = 8;
    const Bytes movie = bytesOf(makeMovie(spec));
    ASSERT_FALSE(movie.empty());
    resetMpegState();
    if (std::string(format) == "mpeg") {
      // The top two bits of the byte after the pack start code are 01 in MPEG-2, so 00 shows that
      // ffmpeg wrote the older form.
      EXPECT_EQ(movie[4] & 0xC0, 0x00);  // MPEG-1 pack header
      takeAll(movie, 4096);
      endMpegStream(nullptr);
    } else {
      std::lock_guard<std::mutex> lock(mpegLock());
      feedMpegVideo(state(), movie.data(), movie.size(), -1, -1);
      drainMpegDecoder(state());
    }
    std::lock_guard<std::mutex> lock(mpegLock());
    EXPECT_EQ(state().pictures.size(), 8u);
    EXPECT_EQ(state().frameRateCode, 3);
    EXPECT_NEAR(fixed(state().vblanksPerPicture), 2.3976, 1e-4);
  }
}

TEST_F(MpegStreamTest, SolidColoursComeOutWithinAFewUnitsOfTheSource) {
  struct Colour {
    const char* source;
    int r, g, b;
  };
  for (const Colour& c : {Colour{"color=c=0x3366cc", 0x33, 0x66, 0xCC}, Colour{"color=c=0xe0c020", 0xE0, 0xC0, 0x20},
                          Colour{"color=c=0x808080", 0x80, 0x80, 0x80}}) {
    SCOPED_TRACE(c.source);
    MovieSpec spec;
    spec.source = c.source;
    spec.frames = 3;
    const Bytes movie = bytesOf(makeMovie(spec));
    resetMpegState();
    takeAll(movie, 65536);
    endMpegStream(nullptr);
    std::lock_guard<std::mutex> lock(mpegLock());
    ASSERT_EQ(state().pictures.size(), 3u);
    const MpegPicture& p = state().pictures.back();
    // Looks at the first pixel, the centre one at row 112, column 160, and the last one, four
    // bytes from the end. The tolerance of 6 allows for rounding and loss on the way through YUV
    // and the encoder.
    for (size_t at : {size_t{0}, size_t{(112u * 320u + 160u) * 4u}, p.rgba.size() - 4}) {
      EXPECT_NEAR(p.rgba[at + 0], c.r, 6);
      EXPECT_NEAR(p.rgba[at + 1], c.g, 6);
      EXPECT_NEAR(p.rgba[at + 2], c.b, 6);
      EXPECT_EQ(p.rgba[at + 3], 255);
    }
  }
}

// --- Pictures narrower than the scaler's block ------------------------------------

// Whether the scaler wrote into the decoder's slack after the picture: its
// first pixel's alpha, and whether the slack's last pixel is still as made.
struct Slack {
  bool used;
  bool lastUntouched;
};
// The scratch buffer must be the picture plus kMpegScalerSlack bytes. With another size it returns
// early, as the reads behind the picture could leave the buffer.
Slack slackOf(const MpegDecoder& d, size_t pictureBytes) {
  EXPECT_EQ(d.scaled.size(), pictureBytes + kMpegScalerSlack);
  if (d.scaled.size() != pictureBytes + kMpegScalerSlack) return {false, false};
  const uint8_t* tail = d.scaled.data() + pictureBytes;
  // The scaler writes opaque pixels, so alpha 255 in the first slack pixel means that it went past
  // the picture. A last slack pixel still at zero means that it stopped before the end.
  return {tail[3] == 255,
          std::all_of(tail + kMpegScalerSlack - 4, tail + kMpegScalerSlack, [](uint8_t b) { return b == 0; })};
}

TEST(MpegScaler, EverySizeIsScaledInsideItsDestinationWithThePixelsOfAnExactStride) {
  struct Format {
    AVPixelFormat format;
    const char* name;
  };
  // All widths from 1 to 64 with heights from 1 to 32 make 2048 sizes. With the four larger ones,
  // each of the three chroma formats converts 2052 frames.
  std::vector<std::pair<int, int>> sizes;
  for (int w = 1; w <= 64; ++w)
    for (int h = 1; h <= 32; ++h) sizes.emplace_back(w, h);
  for (auto wh : {std::pair{320, 224}, std::pair{640, 448}, std::pair{720, 480}, std::pair{344, 21}})
    sizes.push_back(wh);
  // A fixed seed makes the noise the same in each run, so a failing size can be reproduced.
  uint32_t seed = 1;
  int slackUsed = 0;
  for (const Format& fmt : {Format{AV_PIX_FMT_YUV420P, "4:2:0"}, Format{AV_PIX_FMT_YUV422P, "4:2:2"},
                            Format{AV_PIX_FMT_YUV444P, "4:4:4"}}) {
    for (const auto& [w, h] : sizes) {
      SCOPED_TRACE(std::string(fmt.name) + " " + std::to_string(w) + "x" + std::to_string(h));
      AVFrame* frame = av_frame_alloc();
      frame->width = w;
      frame->height = h;
      frame->format = fmt.format;
      // The buffer's layout follows from width, height and format, so these are set first.
      ASSERT_GE(av_frame_get_buffer(frame, 0), 0);
      // 4:2:0 has half as many chroma rows, rounded up: 21 luma rows need 11.
      const int chromaRows = fmt.format == AV_PIX_FMT_YUV420P ? (h + 1) / 2 : h;
      // The noise covers each full line, padding included, so the frame holds no uninitialised
      // bytes when both conversions read it.
      for (int p = 0; p < 3; ++p)
        for (int i = 0; i < frame->linesize[p] * (p ? chromaRows : h); ++i)
          frame->data[p][i] = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);

      // The old road's destination: the picture at its own stride, with the
      // room after it that it lacked.
      const size_t bytes = size_t(w) * size_t(h) * 4;
      // The 4096 spare bytes take what the scaler writes beyond the last row; without them the
      // reference itself would overrun.
      std::vector<uint8_t> reference(bytes + 4096);
      SwsContext* peer =
          sws_getContext(w, h, fmt.format, w, h, AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr);
      uint8_t* planes[4] = {reference.data(), nullptr, nullptr, nullptr};
      int strides[4] = {w * 4, 0, 0, 0};
      // sws_scale returns the number of rows written, so anything but h means an incomplete
      // reference.
      ASSERT_EQ(sws_scale(peer, frame->data, frame->linesize, 0, h, planes, strides), h);
      sws_freeContext(peer);

      MpegDecoder d;
      std::deque<MpegPicture> pictures;
      ASSERT_TRUE(convertMpegFrame(d, frame, pictures));
      av_frame_free(&frame);
      ASSERT_EQ(pictures.size(), 1u);
      const MpegPicture& p = pictures.front();
      EXPECT_EQ(p.width, w);
      EXPECT_EQ(p.height, h);
      ASSERT_EQ(p.rgba.size(), bytes);
      // The range ends with the picture, so what lies in the reference's spare bytes does not
      // count.
      EXPECT_TRUE(std::equal(p.rgba.begin(), p.rgba.end(), reference.begin()));
      const Slack slack = slackOf(d, bytes);
      EXPECT_TRUE(slack.lastUntouched);
      slackUsed += slack.used;
    }
  }
  EXPECT_GT(slackUsed, 1000);  // the blocks past the picture the slack is there for
}

TEST_F(MpegStreamTest, MoviesNarrowerThanABlockDecodeInsideTheirBuffers) {
  MovieSpec spec;
  spec.width = 2;
  spec.height = 22;
  spec.frames = 4;
  spec.format = "mpeg2video";
  const Bytes narrow = bytesOf(makeMovie(spec));
  ASSERT_FALSE(narrow.empty());
  // The same pictures under a hand-made sequence header of width 1.
  Bytes single = narrow;
  int headers = 0;
  // Finds each sequence header by its bytes 00 00 01 B3. The bound keeps the highest index used, i
  // + 6, inside the data.
  for (size_t i = 0; i + 7 < single.size(); ++i) {
    if (single[i] || single[i + 1] || single[i + 2] != 1 || single[i + 3] != 0xB3) continue;
    // Width and height are 12 bits each, packed in three bytes: 00 20 16 is 0x002 by 0x016, or 2
    // by 22. The checks make sure that the patch below hits those digits.
    ASSERT_EQ(single[i + 4], 0x00);
    ASSERT_EQ(single[i + 5], 0x20);  // width 2, height 22
    ASSERT_EQ(single[i + 6], 0x16);
    // 00 10 16 reads as 1 by 22. Both widths fill a single 16-pixel macroblock, so the coded
    // pictures still fit the changed header.
    single[i + 5] = 0x10;
    ++headers;
  }
  ASSERT_GT(headers, 0);
  spec.format = "vob";
  const Bytes narrowPacks = bytesOf(makeMovie(spec));
  struct Case {
    const char* name;
    // A reference to one of the locals above, which outlive the loop.
    const Bytes& movie;
    bool packs;
    int width;
  };
  for (const Case& c :
       {Case{"2x22", narrow, false, 2}, Case{"2x22 in packs", narrowPacks, true, 2}, Case{"1x22", single, false, 1}}) {
    SCOPED_TRACE(c.name);
    resetMpegState();
    if (c.packs) {
      // takeAll locks by itself, so it has to run before the guard for the drain is made.
      takeAll(c.movie, 2048);
      std::lock_guard<std::mutex> lock(mpegLock());
      drainMpegDecoder(state());
    } else {
      std::lock_guard<std::mutex> lock(mpegLock());
      feedMpegVideo(state(), c.movie.data(), c.movie.size(), -1, -1);
      drainMpegDecoder(state());
    }
    std::lock_guard<std::mutex> lock(mpegLock());
    ASSERT_EQ(state().pictures.size(), 4u);
    // 176 bytes at width 2 and 88 at width 1, without the slack.
    const size_t bytes = size_t(c.width) * 22 * 4;
    for (const MpegPicture& p : state().pictures) {
      EXPECT_EQ(p.width, c.width);
      EXPECT_EQ(p.height, 22);
      EXPECT_EQ(p.rgba.size(), bytes);
      EXPECT_EQ(p.rgba[bytes - 1], 255);
    }
    // The decoder stays in the state after a drain, so its scratch buffer can still be looked at.
    ASSERT_TRUE(state().decoder);
    const Slack slack = slackOf(*state().decoder, bytes);
    EXPECT_TRUE(slack.used);  // the scaler wrote past the picture's last row
    EXPECT_TRUE(slack.lastUntouched);
  }
}

TEST(MpegPictureRate, TheTableWithExtensionsAndUnknownCodes) {
  struct Case {
    uint32_t code, n, d;
    uint64_t expected;
  };
  const Case cases[] = {
      {4, 0, 0, 0x200000000ull}, {1, 0, 0, 0x280000000ull}, {8, 0, 0, 0x100000000ull},
      {4, 1, 0, 0x100000000ull},  // doubled by the extension
      {7, 0, 1, 0x200000000ull}, {0, 0, 0, 0}, {9, 0, 0, 0}, {15, 0, 0, 0},
  };
  // The extension scales the rate by (n + 1) / (d + 1), so the blanks go the other way. Code 4
  // gives 2; n = 1 doubles the rate and leaves 1. Code 7 gives 1; d = 1 halves the rate and makes
  // 2. Codes outside 1 to 8 give 0.
  for (const Case& c : cases) EXPECT_EQ(vblanksPerPicture(c.code, c.n, c.d), c.expected) << c.code;
  // These two have no short binary fraction, so they are compared as decimals.
  EXPECT_NEAR(fixed(vblanksPerPicture(2, 0, 0)), 2.4975, 1e-5);
  EXPECT_NEAR(fixed(vblanksPerPicture(6, 0, 0)), 1.1988, 1e-5);
}

TEST_F(MpegStreamTest, ASequenceExtensionWithNOneOnCodeFourGivesOneVblank) {
  MovieSpec spec;
  spec.format = "mpeg2video";
  spec.frames = 2;
  Bytes movie = bytesOf(makeMovie(spec));
  // Rewrite the rate to code 4 and the extension's n to 1.
  for (size_t i = 0; i + 10 < movie.size(); ++i) {
    if (movie[i] || movie[i + 1] || movie[i + 2] != 1) continue;
    // The low nibble is the rate code; the high one, the aspect ratio, is kept.
    if (movie[i + 3] == 0xB3) movie[i + 7] = static_cast<uint8_t>((movie[i + 7] & 0xF0) | 4);
    // Start code B5 covers several extensions, and a high nibble of 1 marks the sequence
    // extension. In its sixth byte the top bit is kept, the next two hold n and the low five hold
    // d, so 0x20 means n = 1 and d = 0.
    if (movie[i + 3] == 0xB5 && (movie[i + 4] & 0xF0) == 0x10) movie[i + 9] = static_cast<uint8_t>((movie[i + 9] & 0x80) | 0x20);
  }
  std::lock_guard<std::mutex> lock(mpegLock());
  // The rate is known as soon as the headers have been fed, so no drain is needed.
  feedMpegVideo(state(), movie.data(), movie.size(), -1, -1);
  EXPECT_EQ(state().frameRateCode, 4);
  EXPECT_EQ(state().vblanksPerPicture, 0x100000000ull);
}

// --- The wait for a sequence header -------------------------------------------------

TEST_F(MpegStreamTest, VideoFromTheMiddleOfAGopAndBogusHeadersWaitForAUsableSequenceHeader) {
  MovieSpec spec;
  spec.format = "mpeg2video";
  spec.frames = 12;
  // Twelve pictures in groups of six make two groups. Without B pictures the second group does not
  // lean on the first.
  spec.extra = {"-g", "6", "-bf", "0"};
  const Bytes movie = bytesOf(makeMovie(spec));
  // From the first picture on: the first GOP has lost its sequence header.
  size_t firstPicture = 0, second = 0;
  // The search starts behind the first start code, so the B3 it stops at belongs to the second
  // group. Start code 00 marks a picture.
  for (size_t i = 4; i + 4 < movie.size(); ++i) {
    if (movie[i] || movie[i + 1] || movie[i + 2] != 1) continue;
    if (movie[i + 3] == 0x00 && !firstPicture) firstPicture = i;
    if (movie[i + 3] == 0xB3) {
      second = i;
      break;
    }
  }
  ASSERT_GT(firstPicture, 0u);
  ASSERT_GT(second, firstPicture);
  std::lock_guard<std::mutex> lock(mpegLock());
  MpegHandleState& s = state();
  // Sequence headers with width 0 and with frame-rate code 0 do not end the wait.
  Bytes bogus = {0, 0, 1, 0xB3, 0x00, 0x00, 0xE0, 0x14, 0, 0, 0, 0, 0, 0, 1, 0xB3, 0x14, 0x00, 0xE0, 0x10};
  // The first header's size bytes 00 00 E0 mean width 0. The second has a good size, 14 00 E0 for
  // 320 by 224, but its last byte ends in rate code 0.
  feedMpegVideo(s, bogus.data(), bogus.size(), -1, -1);
  feedMpegVideo(s, movie.data() + firstPicture, second - firstPicture, -1, -1);
  EXPECT_TRUE(s.waitingForSequenceHeader);
  EXPECT_TRUE(s.pictures.empty());
  // The decoder is created when a usable header arrives, so pictures fed before that reach no
  // decoder at all.
  EXPECT_EQ(s.decoder, nullptr);
  feedMpegVideo(s, movie.data() + second, movie.size() - second, -1, -1);
  EXPECT_FALSE(s.waitingForSequenceHeader);
  drainMpegDecoder(s);
  EXPECT_EQ(s.pictures.size(), 6u);  // the second GOP only
}

TEST_F(MpegStreamTest, ACorruptedStreamPrintsAtMostThirtyTwoRefusalLines) {
  MovieSpec spec;
  spec.format = "mpeg2video";
  spec.frames = 40;
  // A group size of 1 repeats the sequence header for each picture, so each one can be made to
  // fail.
  spec.extra = {"-g", "1"};
  Bytes movie = bytesOf(makeMovie(spec));
  // Every sequence header and extension claims 16383 x 16383 pictures,
  // which the decoder refuses at each picture.
  for (size_t i = 0; i + 10 < movie.size(); ++i) {
    if (movie[i] || movie[i + 1] || movie[i + 2] != 1) continue;
    // Three bytes of FF set both 12-bit sizes to 4095.
    if (movie[i + 3] == 0xB3) movie[i + 4] = movie[i + 5] = movie[i + 6] = 0xFF;
    if (movie[i + 3] == 0xB5 && (movie[i + 4] & 0xF0) == 0x10) {
      // The extension holds two more high bits for each size. The width's pair straddles these two
      // bytes and the height's follows, so 0x01 and 0xE0 set all four: 12 + 2 bits of ones are
      // 16383.
      movie[i + 5] |= 0x01;
      movie[i + 6] |= 0xE0;
    }
  }
  OutputCapture capture;
  {
    std::lock_guard<std::mutex> lock(mpegLock());
    for (int round = 0; round < 3; ++round) {
      // The state starts afresh in each round, yet the limit holds over all three: 3 rounds of 40
      // pictures are refused and 32 lines come out.
      freshMpegState(state());
      feedMpegVideo(state(), movie.data(), movie.size(), -1, -1);
      drainMpegDecoder(state());
    }
  }
  const std::string& err = capture.err();
  size_t rejected = 0, receive = 0, pos = 0;
  while ((pos = err.find("[MPEG] decoder rejected packet, dropping: ", pos)) != std::string::npos) ++rejected, ++pos;
  pos = 0;
  while ((pos = err.find("[MPEG] decoder receive failed, dropping: ", pos)) != std::string::npos) ++receive, ++pos;
  // 120 refused pictures, 32 lines.
  EXPECT_EQ(rejected, 32u) << err;
  // Receive errors have their own wording and are counted apart from refused packets.
  EXPECT_LE(receive, 32u);
}

// --- Packets ---------------------------------------------------------------------

TEST(MpegPesHeader, TimeStampsInBothHeaderForms) {
  // The first value has all 33 bits set, so a lost bit anywhere shows. The second mixes ones and
  // zeros over all groups, which catches swapped or shifted ones.
  const uint64_t big = 0x1FFFFFFFFull, mid = 0x123456789ull;
  struct Case {
    const char* name;
    Bytes packet;
    size_t offset;
    int64_t pts, dts;
  };
  Bytes m1pts = {0, 0, 1, 0xE0, 0, 0, 0xFF, 0xFF, 0x60, 0x10};  // stuffing, buffer size
  // Behind 6 bytes of packet start, 2 of stuffing and 2 of buffer size, the five stamp bytes end
  // at 15, the expected payload offset.
  appendStamp(m1pts, 0x20, big);
  m1pts.push_back(0xAA);
  Bytes m1both = {0, 0, 1, 0xE0, 0, 0};
  appendStamp(m1both, 0x30, mid);
  appendStamp(m1both, 0x10, 5);
  m1both.push_back(0xAA);
  const Case cases[] = {
      {"mpeg2 none", pes(0xE0, {0xAA}), 9, -1, -1},
      {"mpeg2 pts", pes(0xE0, {0xAA}, static_cast<int64_t>(big)), 14, static_cast<int64_t>(big), -1},
      {"mpeg2 both", pes(0xE0, {0xAA}, static_cast<int64_t>(mid), 77), 19, static_cast<int64_t>(mid), 77},
      {"mpeg1 pts", m1pts, 15, static_cast<int64_t>(big), -1},
      {"mpeg1 both", m1both, 16, static_cast<int64_t>(mid), 5},
      {"mpeg1 none", {0, 0, 1, 0xE0, 0, 0, 0xFF, 0x0F, 0xAA}, 8, -1, -1},
      {"mpeg1 cut pts", {0, 0, 1, 0xE0, 0, 0, 0x21, 0x00}, 6, -1, -1},
      {"too short", {0, 0, 1, 0xE0, 0, 0}, 6, -1, -1},
  };
  // A header that is cut short yields offset 6 and no stamps rather than a read past the end, as
  // the last two cases show.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PesHeader h = parsePesHeader(c.packet.data(), c.packet.size());
    EXPECT_EQ(h.payloadOffset, c.offset);
    EXPECT_EQ(h.pts, c.pts);
    EXPECT_EQ(h.dts, c.dts);
  }
}

// Each header arrives without its last byte first and must wait in pending as a whole. The rest
// then comes at the ring address that follows, and the sound packet behind it shows that the
// parser skipped the right length.
TEST_F(MpegStreamTest, PackHeadersOfBothFormsAreSkippedByTheirLengthAndWaitWhenCutShort) {
  struct Case {
    bool mpeg2;
    uint8_t stuffing;
    size_t length;
  };
  for (const Case& c : {Case{false, 0, 12}, Case{true, 0, 14}, Case{true, 3, 17}}) {
    SCOPED_TRACE(c.length);
    resetMpegState();
    // Registered before any bytes are taken, because sound without a matching callback is dropped
    // on arrival.
    registerCallback(2, 0x100000);
    const Bytes header = pack(c.mpeg2, c.stuffing);
    ASSERT_EQ(header.size(), c.length);
    const Bytes sound = pes(0xBD, payloadOf(100, 0xA0, 0x07), 9000);
    const Bytes stream = header + sound;
    // All but the header's last byte: nothing is dropped.
    takeAll(Bytes(stream.begin(), stream.begin() + static_cast<long>(c.length) - 1), 4096);
    {
      std::lock_guard<std::mutex> lock(mpegLock());
      EXPECT_EQ(state().pending.size(), c.length - 1);
    }
    takeAll(Bytes(stream.begin() + static_cast<long>(c.length) - 1, stream.end()), 4096, kRing + static_cast<uint32_t>(c.length) - 1);
    std::lock_guard<std::mutex> lock(mpegLock());
    ASSERT_EQ(state().soundBlocks.size(), 1u);
    EXPECT_EQ(state().soundBlocks[0].payload, payloadOf(100, 0xA0, 0x07));
    EXPECT_EQ(state().soundBlocks[0].pts, 9000);
  }
}

// The cut at 1500 bytes falls inside the payload of a 3019-byte packet. Until the rest comes
// nothing is queued; when the stream ends instead, the part that did arrive becomes a shorter
// block.
TEST_F(MpegStreamTest, APacketSplitAcrossTwoCallsIsTakenWholeAndWithFinalItsFirstPartAlone) {
  registerCallback(2, 0x100000);
  const Bytes payload = payloadOf(3000, 0xA0, 0x01);
  const Bytes stream = pack(true) + pes(0xBD, payload, 1000, 900);
  const uint32_t cut = 1500;
  takeAll(Bytes(stream.begin(), stream.begin() + cut), 65536);
  {
    std::lock_guard<std::mutex> lock(mpegLock());
    EXPECT_TRUE(state().soundBlocks.empty());
  }
  takeAll(Bytes(stream.begin() + cut, stream.end()), 65536, kRing + cut);
  {
    std::lock_guard<std::mutex> lock(mpegLock());
    ASSERT_EQ(state().soundBlocks.size(), 1u);
    EXPECT_EQ(state().soundBlocks[0].payload, payload);
    EXPECT_EQ(state().soundBlocks[0].dts, 900);
  }
  // The first part alone at the end of the stream.
  resetMpegState();
  // The reset has cleared the registration along with the state.
  registerCallback(2, 0x100000);
  takeAll(Bytes(stream.begin(), stream.begin() + cut), 65536);
  endMpegStream(nullptr);
  std::lock_guard<std::mutex> lock(mpegLock());
  ASSERT_EQ(state().soundBlocks.size(), 1u);
  // Of the 1500 bytes, 14 are pack header, 9 are fixed packet header and 10 are stamps, which
  // leaves 1467 of payload.
  const size_t kept = cut - 14 - 9 - 10;
  EXPECT_EQ(state().soundBlocks[0].payload, Bytes(payload.begin(), payload.begin() + static_cast<long>(kept)));
  EXPECT_TRUE(state().streamEnded);
  EXPECT_TRUE(state().pending.empty());
}

// The video itself is full of start codes for pictures and slices, which must not end a packet.
// Those of the next pack or packet do, so a packet is complete when its successor has begun.
TEST_F(MpegStreamTest, VideoPacketsWithoutALengthEndAtTheNextPackOrPacketStartCode) {
  MovieSpec spec;
  spec.format = "mpeg2video";
  spec.frames = 6;
  const Bytes video = bytesOf(makeMovie(spec));
  registerCallback(0, 0x100000);
  Bytes stream;
  std::vector<size_t> payloadStarts;
  for (size_t at = 0; at < video.size(); at += 2000) {
    const Bytes part(video.begin() + static_cast<long>(at), video.begin() + static_cast<long>(std::min(at + 2000, video.size())));
    stream = stream + pack(true);
    // With no stamps the payload begins 9 bytes into the packet, counted from the end of the pack
    // header just added.
    payloadStarts.push_back(stream.size() + 9);
    stream = stream + pes(0xE0, part, -1, -1, true);
  }
  // Chunks of 4096 bytes do not line up with the packets of about 2000, so packets and start codes
  // get split between takes.
  takeAll(stream, 4096);
  endMpegStream(nullptr);
  std::lock_guard<std::mutex> lock(mpegLock());
  EXPECT_EQ(state().pictures.size(), 6u);
  // One event per packet, each with its payload's ring address and size.
  ASSERT_EQ(events.size(), payloadStarts.size() - 1);  // the last one ended with the stream, unreported
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].address, kRing + payloadStarts[i]);
    EXPECT_EQ(events[i].size, std::min<size_t>(2000, video.size() - i * 2000));
  }
}

TEST_F(MpegStreamTest, SoundGoesToTheCallbackOfItsSubStreamTypeOrIsDropped) {
  struct Case {
    std::vector<uint32_t> registered;
    uint8_t first, second;
    uint32_t chosen;  // 0: dropped
  };
  // With FF A1 the choice is type 3, then 2, then 1, as the registrations are taken away. A0 picks
  // type 2 even though 3 was registered first, so the order of registration does not decide. A
  // type 0 callback does not receive sound.
  const Case cases[] = {
      {{1, 2, 3}, 0xFF, 0xA1, 3}, {{1, 2}, 0xFF, 0xA1, 2}, {{1}, 0xFF, 0xA1, 1},
      {{3, 1, 2}, 0xA0, 0x07, 2},  // ffmpeg's own LPCM
      {{3, 1}, 0xFF, 0xA0, 3},     {{0}, 0xFF, 0xA0, 0}, {{}, 0xFF, 0xA0, 0},
  };
  for (const Case& c : cases) {
    resetMpegState();
    for (uint32_t type : c.registered) registerCallback(type, 0x100000 + type * 0x10);
    mpegStream().callbacks[kHandle].push_back(MpegRegisteredCallback{c.chosen, 0, 0x200000, 0, 9, false});
    takeAll(pack(true) + pes(0xBD, payloadOf(40, c.first, c.second)), 4096);
    std::lock_guard<std::mutex> lock(mpegLock());
    // Asks for the choice directly with the same payload, so a failure shows whether the choice or
    // the queueing went wrong.
    const auto found = findSoundCallback(kHandle, soundSubstreamType(payloadOf(40, c.first, c.second).data(), 40));
    EXPECT_EQ(found.has_value(), c.chosen != 0);
    if (found) {
      EXPECT_EQ(found->type, c.chosen);
    }
    EXPECT_EQ(state().soundBlocks.size(), c.chosen != 0 ? 1u : 0u);
  }
}

TEST_F(MpegStreamTest, FfmpegsProgramStreamSoundIsQueuedForATypeTwoCallback) {
  MovieSpec spec;
  spec.sound = true;
  spec.frames = 10;
  const Bytes movie = bytesOf(makeMovie(spec));
  registerCallback(2, 0x100000);
  takeAll(movie, 65536);
  std::lock_guard<std::mutex> lock(mpegLock());
  ASSERT_GT(state().soundBlocks.size(), 2u);
  uint64_t total = 0;
  for (const MpegSoundBlock& b : state().soundBlocks) {
    EXPECT_EQ(b.payload[0], 0xA0);
    total += b.payload.size();
  }
  // The running byte total must equal the sum over the blocks, since the cap on the queue is
  // judged by it.
  EXPECT_EQ(total, state().queuedSoundBytes);
  EXPECT_FALSE(state().pictures.empty());
}

// The blocks carry their index as pts, so the stamps show which one was removed. With the first on
// offer, block 1 goes and the queue reads 0, 2, 3 and on to 1000. Once the offer is over, block 0
// goes and the front is 2.
TEST_F(MpegStreamTest, TheSoundCapPushesOutTheOldestBlockNotOnOffer) {
  registerCallback(2, 0x100000);
  // Near the top of what the 16-bit packet length can hold, so that few packets fill the queue.
  const size_t m = 60000;
  const size_t fit = kSoundQueueLimit / m;  // blocks that fit under the cap
  Bytes stream = pack(true);
  for (size_t i = 0; i < fit; ++i) stream = stream + pes(0xBD, payloadOf(m, 0xA0, static_cast<uint8_t>(i)), static_cast<int64_t>(i));
  takeAll(stream, 65536);
  {
    std::lock_guard<std::mutex> lock(mpegLock());
    ASSERT_EQ(state().soundBlocks.size(), fit);
    // Any value other than 0 marks the front block as on offer. It must stay until the guest has
    // answered, because the answer applies to the front.
    state().offerOut = 5;  // the first block is on offer
  }
  takeAll(pes(0xBD, payloadOf(m, 0xA0, 0xEE), 1000), 65536, kRing + 0x1000000);
  {
    std::lock_guard<std::mutex> lock(mpegLock());
    ASSERT_EQ(state().soundBlocks.size(), fit);
    EXPECT_EQ(state().soundBlocks[0].pts, 0);  // on offer: kept
    EXPECT_EQ(state().soundBlocks[1].pts, 2);  // block 1 went
    EXPECT_EQ(state().soundBlocks.back().pts, 1000);
    EXPECT_LE(state().queuedSoundBytes, kSoundQueueLimit);
    state().offerOut = 0;
  }
  takeAll(pes(0xBD, payloadOf(m, 0xA0, 0xEF), 1001), 65536, kRing + 0x1100000);
  std::lock_guard<std::mutex> lock(mpegLock());
  EXPECT_EQ(state().soundBlocks[0].pts, 2);  // now the oldest went
  // One block went for each that came, so the total is back at its full level.
  EXPECT_EQ(state().queuedSoundBytes, fit * m);
}

// --- The stream's end ---------------------------------------------------------------

TEST_F(MpegStreamTest, AfterTheStreamEndedBytesOfItsGenerationAreTakenAndDiscarded) {
  MovieSpec spec;
  spec.frames = 4;
  const Bytes movie = bytesOf(makeMovie(spec));
  const size_t half = movie.size() / 2;
  takeAll(Bytes(movie.begin(), movie.begin() + static_cast<long>(half)), 65536);
  endMpegStream(nullptr);
  size_t pictures = 0;
  {
    std::lock_guard<std::mutex> lock(mpegLock());
    EXPECT_TRUE(mpegStream().stopped);
    EXPECT_TRUE(state().streamEnded);
    // Remembered because half a movie gives no fixed number of pictures.
    pictures = state().pictures.size();
  }
  takeAll(Bytes(movie.begin() + static_cast<long>(half), movie.end()), 4096, kRing + static_cast<uint32_t>(half));
  {
    std::lock_guard<std::mutex> lock(mpegLock());
    EXPECT_TRUE(state().pending.empty());
    EXPECT_EQ(state().pictures.size(), pictures);
    // A new generation starts the state afresh.
    ++mpegStream().generation;
  }
  takeAll(movie, 65536, kRing + 0x100000);
  endMpegStream(nullptr);
  std::lock_guard<std::mutex> lock(mpegLock());
  EXPECT_EQ(state().pictures.size(), 4u);
  // The state has taken over the stream's new generation, which began at 0.
  EXPECT_EQ(state().generation, 1u);
}

TEST_F(MpegStreamTest, AProgramEndCodeEndsTheStreamAndDrainsTheDecoder) {
  MovieSpec spec;
  spec.frames = 5;
  // The pack header behind the end code is taken but not kept, which is why pending ends up empty.
  const Bytes movie = bytesOf(makeMovie(spec)) + Bytes{0, 0, 1, 0xB9} + pack(true);
  // endMpegStream is not called here; the end code alone must finish the stream and bring out the
  // held pictures.
  takeAll(movie, 8192);
  std::lock_guard<std::mutex> lock(mpegLock());
  EXPECT_TRUE(state().streamEnded);
  EXPECT_EQ(state().pictures.size(), 5u);
  EXPECT_TRUE(state().pending.empty());
}

TEST(MpegPendingBytesTest, AddressesFollowTheBytesAcrossChunksAndDrops) {
  MpegPendingBytes b;
  const uint8_t data[300] = {};
  b.append(data, 100, 0x1000);
  // 0x1000 + 100 is 0x1064, so this chunk continues the first, while the next one jumps to 0x8000.
  b.append(data, 100, 0x1064);  // carries on
  b.append(data, 100, 0x8000);
  EXPECT_EQ(b.addressAt(0), 0x1000u);
  EXPECT_EQ(b.addressAt(150), 0x1096u);
  EXPECT_EQ(b.addressAt(200), 0x8000u);
  // One byte of the second chunk remains, at 0x1000 + 199 = 0x10C7, and the jump now comes right
  // after it.
  b.drop(199);
  EXPECT_EQ(b.size(), 101u);
  EXPECT_EQ(b.addressAt(0), 0x10C7u);
  EXPECT_EQ(b.addressAt(1), 0x8000u);
  // Dropping more than is held empties the buffer instead of failing.
  b.drop(1000);
  EXPECT_TRUE(b.empty());
  // The old addresses must be gone as well: byte 9 is at 0x20 + 9 = 0x29.
  b.append(data, 10, 0x20);
  EXPECT_EQ(b.addressAt(9), 0x29u);
}

// --- The guest arena ------------------------------------------------------------------

TEST_F(StubRuntimeTest, TheArenaHandsOutAlignedBlocksInsideTheCarvedStackSpace) {
  // The second top is not a multiple of 64. 0x1FFF010 - 0x20000 is 0x1FDF010, which rounds down to
  // an arena start of 0x1FDF000.
  for (uint32_t top : {0x2000000u, 0x1FFF010u}) {
    SCOPED_TRACE(top);
    zant::mpeg::resetMpegArena();
    runtime->stackTop = top;
    const uint32_t a = zant::mpeg::mpegArenaAlloc(runtime.get(), 40);
    const uint32_t b = zant::mpeg::mpegArenaAlloc(runtime.get(), 40);
    const uint32_t start = zant::mpeg::mpegArenaStart();
    EXPECT_EQ(start, (top - 0x20000u) & ~63u);
    EXPECT_EQ(a, start);
    // A 40-byte request takes a full 64-byte step, which keeps the next block aligned.
    EXPECT_EQ(b, a + 64);
    EXPECT_EQ(a % 64, 0u);
    // The first allocation lowers stackTop to make room, so the local top is needed for the old
    // limit.
    EXPECT_GE(a, runtime->stackTop);  // inside what the carve took
    EXPECT_LE(b + 40, top);
    // Too big for the arena: the guest heap.
    const uint32_t big = zant::mpeg::mpegArenaAlloc(runtime.get(), 0x20001);
    ASSERT_NE(big, 0u);
    EXPECT_TRUE(big + 0x20001 <= start || big >= top);
    zant::mpeg::mpegArenaFree(runtime.get(), big);
    // Getting the same address again shows that mpegArenaFree passed the block on to the guest
    // heap.
    EXPECT_EQ(runtime->guestMalloc(0x20001, 16), big);  // the heap got it back
    // A freed arena block is found again first.
    zant::mpeg::mpegArenaFree(runtime.get(), a);
    EXPECT_EQ(zant::mpeg::mpegArenaAlloc(runtime.get(), 64), a);
    // 65 bytes no longer fit a 64-byte slot, so the block goes behind b.
    EXPECT_EQ(zant::mpeg::mpegArenaAlloc(runtime.get(), 65), b + 64);
    // Returns the block taken from the heap just above, so the next round can have the space
    // again.
    runtime->guestFree(big);
  }
}

}  // namespace
}  // namespace zant::test
