/*
 * Checks the transfer side of GSCpuBackend: uploads into local memory, read-backs out of it, moves
 * within it, and the records and stamps that uploads leave behind. Most upload tests start from a
 * noise-filled memory, open a transfer with startTransfer, pass the bytes through upload in one or
 * several pieces, and compare the whole memory with what a second back end makes of the same data
 * through writePixelRaw. Derived fixtures reuse that setup for overlapping moves, skipped repeat
 * uploads and block hashes. The last tests run a child process, because the trace and statistics
 * settings are read once per process.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gs/gs_cpu_backend.h"
#include "tests/gs/gif_harness.h"
#include "tests/support/subprocess.h"

namespace {

struct NamedFormat {
  const char* name;
  std::uint8_t psm;
};
// The list covers the packed depths of 4, 8, 16, 24 and 32 bits, and formats such as T8H and T4HL
// that own just part of a 32-bit word. Tests looping over it therefore meet pixels smaller than a
// byte, pixels cut by a quadword, and writes that must merge with their neighbours.
constexpr NamedFormat kTransferFormats[] = {
    {"CT32", GsPsm::CT32}, {"CT24", GsPsm::CT24}, {"CT16", GsPsm::CT16}, {"CT16S", GsPsm::CT16S}, {"T8", GsPsm::T8},
    {"T4", GsPsm::T4},     {"T8H", GsPsm::T8H},   {"T4HL", GsPsm::T4HL}, {"T4HH", GsPsm::T4HH},   {"Z32", GsPsm::Z32},
    {"Z24", GsPsm::Z24},   {"Z16", GsPsm::Z16},   {"Z16S", GsPsm::Z16S},
};

// Filled by position, so the member order matters. The base counts blocks of 256 bytes and the
// width counts units of 64 pixels, while x, y, w and h are in pixels: base 128 with pixel (0, 0)
// in CT32 is byte 32768.
struct Rect {
  std::uint32_t base, width;  // DBP, DBW
  std::uint16_t x, y, w, h;
};

// Repeatable filler: the same seed gives the same bytes on each run, so tests can call it again
// instead of keeping a copy.
std::vector<std::uint8_t> noise(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t s = seed * 2654435761u + 1;
  for (auto& b : v) {
    s = s * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of a generator modulo 2^32 repeat after short
    // periods.
    b = static_cast<std::uint8_t>(s >> 24);
  }
  return v;
}

// A transfer in the given direction whose source and destination are both
// the rectangle.
TransferSetup onRect(std::uint32_t direction, std::uint8_t psm, const Rect& r) {
  // Source and destination get the same values, so one setup serves uploads and read-backs alike
  // and the direction alone tells them apart. The order field keeps its default.
  TransferSetup s;
  s.sourceBase = s.destBase = r.base;
  s.sourceWidth = s.destWidth = static_cast<std::uint8_t>(r.width);
  s.sourceFormat = s.destFormat = psm;
  s.sourceX = s.destX = r.x;
  s.sourceY = s.destY = r.y;
  s.width = r.w;
  s.height = r.h;
  s.direction = direction;
  return s;
}
TransferSetup toLocal(std::uint8_t psm, const Rect& r) { return onRect(0, psm, r); }
TransferSetup toHost(std::uint8_t psm, const Rect& r) { return onRect(1, psm, r); }

// Rounds up to whole bytes: three 4-bit pixels are 12 bits, (12 + 7) / 8 = 2 bytes. The 64-bit
// factor keeps the product from overflowing.
std::uint64_t packedSize(std::uint8_t psm, std::uint32_t pixels) {
  return (std::uint64_t{gsTransferBitDepth(psm)} * pixels + 7) / 8;
}

// Pixel i of packed transfer bytes.
std::uint32_t pixelOf(const std::vector<std::uint8_t>& bytes, std::uint32_t depth, std::uint32_t i) {
  // Starts at zero because the copy below fills just the low depth / 8 bytes; for a 16- or 24-bit
  // pixel the rest must read as zero.
  std::uint32_t v = 0;
  // Even pixels sit in the low nibble and odd ones in the high nibble: in the byte 0x21 pixel 0 is
  // 1 and pixel 1 is 2.
  if (depth == 4) return (bytes[i / 2] >> ((i & 1) * 4)) & 0xF;
  std::memcpy(&v, bytes.data() + std::size_t{i} * (depth / 8), depth / 8);
  return v;
}

// Transfer data with the unused high nibble of an odd 4-bit count zero, as a
// read-back returns it.
std::vector<std::uint8_t> transferData(std::uint8_t psm, std::uint32_t pixels, std::uint32_t seed) {
  std::vector<std::uint8_t> data = noise(packedSize(psm, pixels), seed);
  // For 91 pixels of 4 bits there are 46 bytes, and the last holds pixel 90 in its low nibble
  // alone. Without the mask a round trip would differ in a nibble that no pixel carries.
  if (gsTransferBitDepth(psm) == 4 && (pixels & 1)) data.back() &= 0x0F;
  return data;
}

// Tests return to the starting memory with "vram = background". Both vectors have the same size,
// so the bytes are copied into the existing storage and the pointer given to attachMemory stays
// good. The back end is not told of such a change, so its stamps and upload records carry on from
// before.
class Transfers : public ::testing::Test {
 protected:
  // The memory is filled before it is attached: the first assignment to the empty vector allocates
  // its storage, and a pointer taken earlier would not point at it.
  void SetUp() override {
    background = noise(kGsLocalMemorySize, 7);
    vram = background;
    backend->attachMemory(vram.data(), kGsLocalMemorySize);
  }

  // What writePixelRaw makes of the background, pixel by pixel.
  std::vector<std::uint8_t> writtenPixelByPixel(std::uint8_t psm, const Rect& r,
                                                const std::vector<std::uint8_t>& data) {
    // The reference works on its own copy of the background with its own back end, so neither the
    // memory nor the transfer state under test is touched. Pixel i goes to column i % w and row i
    // / w of the rectangle, the order in which transfer data arrive.
    std::vector<std::uint8_t> expected = background;
    auto reference = std::make_unique<GSCpuBackend>();
    reference->attachMemory(expected.data(), kGsLocalMemorySize);
    const std::uint32_t depth = gsTransferBitDepth(psm);
    for (std::uint32_t i = 0; i < std::uint32_t{r.w} * r.h; ++i)
      reference->writePixelRaw(psm, r.base, r.width, r.x + i % r.w, r.y + i / r.w, pixelOf(data, depth, i));
    return expected;
  }

  std::vector<std::uint8_t> readAll() {
    std::vector<std::uint8_t> out;
    // 1000 is no multiple of 3, so a longer 24-bit read-back is cut inside a pixel: the first
    // chunk ends after 333 pixels and one byte.
    std::uint8_t chunk[1000];
    while (const std::uint32_t n = backend->readBack(chunk, sizeof chunk)) out.insert(out.end(), chunk, chunk + n);
    return out;
  }

  // A piece size of 0 means the whole data in one upload, which is what the tests of repeated
  // uploads rely on. The last piece may be shorter than the others, and empty data lead to no
  // upload call.
  void send(const TransferSetup& setup, const std::vector<std::uint8_t>& data, std::size_t piece = 0) {
    backend->startTransfer(setup);
    if (piece == 0) piece = data.size();
    for (std::size_t at = 0; at < data.size(); at += piece)
      backend->upload(data.data() + at, static_cast<std::uint32_t>(std::min(piece, data.size() - at)));
  }

  // Declared ahead of the back end, which is therefore destroyed first, while the memory it was
  // attached to still exists.
  std::vector<std::uint8_t> background;
  std::vector<std::uint8_t> vram;
  std::unique_ptr<GSCpuBackend> backend = std::make_unique<GSCpuBackend>();
};

// The first rectangle has 13 x 7 = 91 pixels, so 4-bit data end on half a byte. The third starts
// 57 blocks before the end of the 16384 blocks, and its 50 rows run on past that end.
const Rect kRects[] = {
    {0, 1, 3, 5, 13, 7},         // odd width and count, offsets
    {37, 2, 1, 2, 70, 9},        // a base inside a page
    {16327, 2, 60, 20, 67, 50},  // the last pages, wrapping to the start of memory
};

TEST_F(Transfers, RoundTripEveryFormatAndRectangle) {
  for (const NamedFormat& f : kTransferFormats) {
    for (const Rect& r : kRects) {
      SCOPED_TRACE(std::string(f.name) + " base " + std::to_string(r.base));
      // Each case starts from the background again, since the expected memory is built from it and
      // not from what the previous case left.
      vram = background;
      const std::uint32_t pixels = std::uint32_t{r.w} * r.h;
      const std::vector<std::uint8_t> data = transferData(f.psm, pixels, f.psm + r.base);
      send(toLocal(f.psm, r), data);
      // The state repeats the direction of the open transfer, 0 for an upload, 1 for a read-back
      // and 2 for a move, and becomes 3 once an upload or move has finished.
      EXPECT_EQ(backend->transferStatus().state, 3u);
      // Compared inside EXPECT_TRUE, so that a mismatch does not make the test print two memories
      // of 4 MB.
      EXPECT_TRUE(vram == writtenPixelByPixel(f.psm, r, data));

      backend->startTransfer(toHost(f.psm, r));
      const TransferStatus packed = backend->transferStatus();
      EXPECT_EQ(packed.state, 1u);
      // A read-back counts its pixels as done as soon as it has started, before a byte is fetched.
      // What remains is told by bytesLeftToRead, and the state stays 1 even after the last byte
      // has gone out.
      EXPECT_EQ(packed.done, pixels);
      EXPECT_EQ(packed.bytesLeftToRead, data.size());
      EXPECT_TRUE(readAll() == data);
      EXPECT_EQ(backend->transferStatus().state, 1u);
      EXPECT_EQ(backend->transferStatus().bytesLeftToRead, 0u);
    }
  }
}

// Each partial format is read back through the full-word format of the same layout. The kept mask
// holds the bits outside the format: T4HL owns bits 24 to 27, so 0xF0FFFFFF must survive the
// upload.
TEST_F(Transfers, PartialWordFormatsKeepTheBitsTheyDoNotOwn) {
  const struct {
    std::uint8_t psm, wordPsm;
    std::uint32_t kept;
  } cases[] = {
      {GsPsm::CT24, GsPsm::CT32, 0xFF000000u}, {GsPsm::Z24, GsPsm::Z32, 0xFF000000u},
      {GsPsm::T8H, GsPsm::CT32, 0x00FFFFFFu},  {GsPsm::T4HL, GsPsm::CT32, 0xF0FFFFFFu},
      {GsPsm::T4HH, GsPsm::CT32, 0x0FFFFFFFu},
  };
  const Rect r = kRects[1];
  for (const auto& c : cases) {
    vram = background;
    send(toLocal(c.psm, r), noise(packedSize(c.psm, r.w * r.h), 3));
    // A second back end over the untouched background gives the old words through the same
    // addressing, so old and new values are compared pixel for pixel.
    auto before = std::make_unique<GSCpuBackend>();
    before->attachMemory(background.data(), kGsLocalMemorySize);
    std::uint32_t changed = 0;
    for (std::uint32_t y = r.y; y < r.y + r.h; ++y) {
      for (std::uint32_t x = r.x; x < r.x + r.w; ++x) {
        const std::uint32_t now = backend->readPixelRaw(c.wordPsm, r.base, r.width, x, y);
        const std::uint32_t old = before->readPixelRaw(c.wordPsm, r.base, r.width, x, y);
        EXPECT_EQ(now & c.kept, old & c.kept) << int{c.psm} << " at " << x << "," << y;
        changed += (now & ~c.kept) != (old & ~c.kept);
      }
    }
    // Guards against an upload that keeps the foreign bits simply by writing nothing. Noise
    // matches an old nibble about once in 16, so of the 630 pixels some 590 should change, well
    // above the limit of 315.
    EXPECT_GT(changed, r.w * r.h / 2u) << int{c.psm};
  }
}

TEST_F(Transfers, AnOddFourBitCountPacksTheLastPixelLow) {
  // Pixels 1, 2 and 3 pack into 0x21 and 0x03. The fourth pixel, 0xF, lies next to the third in
  // local memory and would turn the last byte into 0xF3 if it leaked in.
  const Rect r{0, 2, 0, 0, 3, 1};
  backend->writePixelRaw(GsPsm::T4, 0, 2, 0, 0, 0x1);
  backend->writePixelRaw(GsPsm::T4, 0, 2, 1, 0, 0x2);
  backend->writePixelRaw(GsPsm::T4, 0, 2, 2, 0, 0x3);
  backend->writePixelRaw(GsPsm::T4, 0, 2, 3, 0, 0xF);  // outside the transfer
  backend->startTransfer(toHost(GsPsm::T4, r));
  EXPECT_EQ(readAll(), (std::vector<std::uint8_t>{0x21, 0x03}));
}

TEST_F(Transfers, PiecesGiveTheSameMemoryAsOneRun) {
  // 21 x 11 = 231 pixels, an odd count, so 4-bit data end on half a byte here too.
  const Rect r{37, 2, 5, 3, 21, 11};
  for (const NamedFormat& f : kTransferFormats) {
    SCOPED_TRACE(f.name);
    const std::uint32_t pixels = std::uint32_t{r.w} * r.h;
    // Whole quadwords, as IMAGE data come; the bytes past the transfer must
    // not be written.
    std::vector<std::uint8_t> data = transferData(f.psm, pixels, 11);
    // Rounds up to whole quadwords and adds one more, so there is always padding: 693 bytes of
    // CT24 become 704 and then 720. The filler 0xEE would show up in the comparison if it were
    // written.
    data.resize((data.size() + 15) / 16 * 16 + 16, 0xEE);
    // The expected memory is built from the transfer's own bytes, without the padding.
    const std::vector<std::uint8_t> expected = writtenPixelByPixel(
        f.psm, r, std::vector<std::uint8_t>(data.begin(), data.begin() + packedSize(f.psm, pixels)));
    vram = background;
    send(toLocal(f.psm, r), data);
    EXPECT_TRUE(vram == expected) << "in one run";
    // Tries each quadword boundary. For 24-bit formats most cuts fall inside a pixel, whose bytes
    // must be carried over to the second upload; the last cuts fall behind the final pixel, so the
    // second upload meets a transfer that is already finished.
    for (std::size_t cut = 16; cut < data.size(); cut += 16) {
      vram = background;
      backend->startTransfer(toLocal(f.psm, r));
      backend->upload(data.data(), static_cast<std::uint32_t>(cut));
      backend->upload(data.data() + cut, static_cast<std::uint32_t>(data.size() - cut));
      EXPECT_TRUE(vram == expected) << "cut at " << cut;
      EXPECT_EQ(backend->transferStatus().state, 3u);
    }
    vram = background;
    // Eight bytes hold two 24-bit pixels and two bytes of a third, so a pixel is often completed
    // by the next piece.
    send(toLocal(f.psm, r), data, 8);  // HWREG writes
    EXPECT_TRUE(vram == expected) << "in HWREG pieces";
    vram = background;
    send(toLocal(f.psm, r), data, 48);  // IMAGE runs of three quadwords
    EXPECT_TRUE(vram == expected) << "in runs of 48 bytes";
  }
}

// The status counts whole pixels: the bytes of a pixel that is still incomplete do not show in
// done or in the position.
TEST_F(Transfers, PiecesReportTheirProgress) {
  const Rect r{0, 1, 4, 6, 10, 4};
  backend->startTransfer(toLocal(GsPsm::CT24, r));
  const std::vector<std::uint8_t> data = noise(120, 1);
  backend->upload(data.data(), 16);  // five pixels and one byte of the sixth
  TransferStatus s = backend->transferStatus();
  EXPECT_EQ(s.state, 0u);
  EXPECT_EQ(s.done, 5u);
  EXPECT_EQ(s.pixels, 40u);
  // The position is that of the next pixel to write: x = 4 + 5 = 9, still in row 6.
  EXPECT_EQ(s.destX, 9u);
  EXPECT_EQ(s.destY, 6u);
  backend->upload(data.data() + 16, 16);  // the sixth completed, then up to 10 and a byte
  s = backend->transferStatus();
  // The 32 bytes sent so far hold ten whole pixels with two bytes over. Ten pixels fill the first
  // row, so x returns to 4 and y moves on to 7.
  EXPECT_EQ(s.done, 10u);
  EXPECT_EQ(s.destX, 4u);
  EXPECT_EQ(s.destY, 7u);
}

TEST_F(Transfers, ANewTransferDropsTheBytesOfAPixelInPieces) {
  const Rect r{0, 1, 0, 0, 8, 2};
  const std::vector<std::uint8_t> data = noise(48, 5);
  backend->startTransfer(toLocal(GsPsm::CT24, r));
  // Sixteen bytes are five pixels and one byte. If that byte survived the next startTransfer, each
  // pixel of the new upload would be shifted by one byte. Starting at offset 8 makes the leftover
  // differ in origin from the data that follow.
  backend->upload(data.data() + 8, 16);  // ends one byte into a pixel
  vram = background;
  send(toLocal(GsPsm::CT24, r), data);
  EXPECT_TRUE(vram == writtenPixelByPixel(GsPsm::CT24, r, data));
}

// Each case opens its transfer and then makes one upload that must leave the memory, the status
// and the change stamp as they were. The stamp matters as well as the bytes, because a moved stamp
// would tell readers of the tracker that something had changed.
TEST_F(Transfers, UploadsWithoutAnOpenTransferDataOrRectangleAreDropped) {
  const Rect r{0, 1, 0, 0, 8, 8};
  const std::vector<std::uint8_t> data = noise(256, 9);
  struct Case {
    const char* name;
    TransferSetup setup;
    const std::uint8_t* data;
    std::uint32_t length;
  };
  TransferSetup noWidth = toLocal(GsPsm::CT32, r);
  noWidth.width = 0;
  TransferSetup noHeight = toLocal(GsPsm::CT32, r);
  noHeight.height = 0;
  TransferSetup localToHost = toHost(GsPsm::CT32, r);
  TransferSetup none = toLocal(GsPsm::CT32, r);
  // Direction 3 opens nothing, so this setup leaves the back end without a transfer to take data.
  none.direction = 3;
  const Case cases[] = {
      {"no data", toLocal(GsPsm::CT32, r), nullptr, 256},
      {"no length", toLocal(GsPsm::CT32, r), data.data(), 0},
      {"no width", noWidth, data.data(), 256},
      {"no height", noHeight, data.data(), 256},
      {"a format without a transfer depth", toLocal(0x09, r), data.data(), 256},
      {"local to host open", localToHost, data.data(), 256},
      {"no transfer", none, data.data(), 256},
  };
  for (const Case& c : cases) {
    backend->startTransfer(c.setup);
    // Taken after startTransfer, which sets the status itself, so that the comparison shows the
    // effect of the upload alone.
    const TransferStatus before = backend->transferStatus();
    const std::uint64_t stamp = backend->changeTracking().changeStamp;
    backend->upload(c.data, c.length);
    const TransferStatus after = backend->transferStatus();
    EXPECT_TRUE(vram == background) << c.name;
    EXPECT_EQ(after.state, before.state) << c.name;
    EXPECT_EQ(after.done, before.done) << c.name;
    EXPECT_EQ(after.pixels, before.pixels) << c.name;
    EXPECT_EQ(backend->changeTracking().changeStamp, stamp) << c.name;
  }
  // A finished transfer takes no more data.
  send(toLocal(GsPsm::CT32, r), data);
  std::vector<std::uint8_t> done = vram;
  // Different content from the first upload, so a write into the finished transfer would be
  // visible.
  const std::vector<std::uint8_t> other = noise(256, 10);
  backend->upload(other.data(), 256);
  EXPECT_TRUE(vram == done);
  // Nor does a back end without memory.
  backend->attachMemory(nullptr, 0);
  backend->startTransfer(toLocal(GsPsm::CT32, r));
  backend->upload(other.data(), 256);
  // Without memory the transfer still opens, and it stays open with no pixel done, as the bytes
  // are not consumed.
  EXPECT_EQ(backend->transferStatus().state, 0u);
  EXPECT_EQ(backend->transferStatus().done, 0u);
}

// Writing in bands of 16 rows must give the same memory as one call over the full range. A call is
// given the complete data and a range of pixel numbers, and returns the number of the pixel after
// the last one written.
TEST_F(Transfers, BandByBandWritesGiveTheSameBytes) {
  for (const NamedFormat& f : kTransferFormats) {
    // With 75 pixels a row, 4-bit rows start alternately on a low and a high nibble: row 1 begins
    // with pixel 75, the high nibble of byte 37.
    const Rect r{64, 2, 7, 21, 75, 53};  // whole 4-bit blocks in some bands, rows of odd length
    const std::uint32_t depth = gsTransferBitDepth(f.psm);
    const std::vector<std::uint8_t> data = transferData(f.psm, r.w * r.h, 4);
    const GsSwizzle dest = GsSwizzle::make(f.psm, r.base, r.width);
    std::vector<std::uint8_t> once = background, bands = background;
    EXPECT_EQ(GSCpuBackend::writeTransferPixels(once.data(), dest, f.psm, depth, r.x, r.y, r.w, 0, r.w * r.h,
                                                data.data(), data.size(), 0),
              std::uint32_t{r.w} * r.h);
    // Bands are aligned to multiples of 16 in the buffer, not to the top of the rectangle. With y
    // = 21 the first band starts at 16 but is clipped to rows 21 to 31, pixels 0 to 824; the next
    // covers rows 32 to 47, pixels 825 to 2024.
    for (std::uint32_t r0 = r.y & ~15u; r0 < r.y + r.h; r0 += 16) {
      const std::uint32_t first = std::max<std::uint32_t>(r0, r.y),
                          last = std::min<std::uint32_t>(r0 + 15, r.y + r.h - 1);
      const std::uint32_t end =
          GSCpuBackend::writeTransferPixels(bands.data(), dest, f.psm, depth, r.x, r.y, r.w, (first - r.y) * r.w,
                                            (last - r.y + 1) * r.w, data.data(), data.size(), 0);
      EXPECT_EQ(end, (last - r.y + 1) * r.w);
    }
    EXPECT_TRUE(once == bands) << f.name;
    EXPECT_TRUE(once == writtenPixelByPixel(f.psm, r, data)) << f.name;
  }
}

TEST_F(Transfers, PixelWritesStopWhereTheBytesRunOut) {
  const GsSwizzle dest = GsSwizzle::make(GsPsm::CT24, 0, 1);
  const std::vector<std::uint8_t> data = noise(10, 2);  // three pixels and a byte
  // The last argument is the number of the pixel at which the data begin. Ten bytes hold three
  // whole 24-bit pixels, so writing from pixel 4 stops at 7 although the range runs to 20.
  EXPECT_EQ(GSCpuBackend::writeTransferPixels(vram.data(), dest, GsPsm::CT24, 24, 0, 0, 8, 4, 20, data.data(),
                                              data.size(), 4),
            7u);
  // A format without a transfer depth writes nothing, even though a depth of 32 is passed along
  // with it.
  EXPECT_EQ(GSCpuBackend::writeTransferPixels(vram.data(), dest, 0x09, 32, 0, 0, 8, 0, 20, data.data(), data.size(), 0),
            0u);
}

// ---------------------------------------------------------------------------
// Whole blocks against the pixel-by-pixel road

// Rectangles with whole blocks of every format and ragged edges around them,
// and ones whose pixels share units, where the row order decides.
std::vector<Rect> oddRectangles() {
  std::vector<Rect> rects = {
      {0, 16, 0, 0, 1024, 64},     // whole blocks only
      {0, 2, 1, 3, 126, 45},       // every edge ragged
      {37, 3, 31, 15, 97, 33},     // a base inside a page, odd offsets and width
      {16300, 4, 5, 40, 200, 40},  // past the end of memory
      {64, 2, 4, 0, 200, 160},     // wider than its buffer: its left edge meets blocks of earlier rows
      {0, 1, 0, 0, 64, 300},       // T8 and T4 buffers 0 pages wide: page rows meet
      {8, 8, 0, 0, 512, 70},       // 8 pages across, 3 down: all 512 pages but once
      {512, 5, 7, 0, 300, 1},      // one row
      {96, 2, 63, 0, 1, 70},       // one column
  };
  // A fixed seed, so the same eight extra rectangles come up on each call and a failure can be
  // repeated.
  std::uint32_t s = 12345;
  auto next = [&](std::uint32_t n) {
    s = s * 1664525u + 1013904223u;
    // The lowest eight bits are dropped for their short periods. The limit n must not be 0.
    return (s >> 8) % n;
  };
  for (int i = 0; i < 8; ++i) {
    const std::uint32_t base = next(16384), width = 1 + next(12);
    const std::uint16_t x = static_cast<std::uint16_t>(next(200)), y = static_cast<std::uint16_t>(next(200));
    // Values inside braces are evaluated from left to right, so the width draws from the generator
    // before the height. Plain function arguments would leave that order to the compiler and could
    // change the rectangles.
    rects.push_back({base, width, x, y, static_cast<std::uint16_t>(1 + next(260)),
                     static_cast<std::uint16_t>(1 + next(90))});
  }
  return rects;
}

// The generated rectangles have no names, so the failure text spells out the numbers needed to
// build the same case by hand.
std::string describe(const NamedFormat& f, const Rect& r) {
  return std::string(f.name) + " dbp " + std::to_string(r.base) + " dbw " + std::to_string(r.width) + " at " +
         std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.w) + "x" + std::to_string(r.h);
}

// Three roads must end in the memory that single pixel writes give: one call over all pixels,
// consecutive calls cut at random places, and uploads in pieces. Where a rectangle overlaps itself
// the later pixel has to win, so agreement also checks the order of writing.
TEST_F(Transfers, BlockWritesAgreeWithPixelWritesOnOddRectanglesAndCuts) {
  std::uint32_t s = 99;
  auto next = [&](std::uint32_t n) {
    s = s * 1664525u + 1013904223u;
    return (s >> 8) % n;
  };
  for (const NamedFormat& f : kTransferFormats) {
    const std::uint32_t depth = gsTransferBitDepth(f.psm);
    for (const Rect& r : oddRectangles()) {
      SCOPED_TRACE(describe(f, r));
      const std::uint32_t pixels = std::uint32_t{r.w} * r.h;
      const std::vector<std::uint8_t> data = transferData(f.psm, pixels, f.psm * 7 + r.base);
      const std::vector<std::uint8_t> expected = writtenPixelByPixel(f.psm, r, data);
      const GsSwizzle dest = GsSwizzle::make(f.psm, r.base, r.width);

      vram = background;
      EXPECT_EQ(GSCpuBackend::writeTransferPixels(vram.data(), dest, f.psm, depth, r.x, r.y, r.w, 0, pixels,
                                                  data.data(), data.size(), 0),
                pixels);
      EXPECT_TRUE(vram == expected) << "at once";

      // Cut anywhere, mid-row included, in order.
      vram = background;
      for (std::uint32_t first = 0; first < pixels;) {
        // Each cut takes at least one pixel, so the loop advances, and the added 40 keeps the
        // limit above zero for small rectangles. For 70 pixels the limit is 70 / 3 + 40 = 63,
        // giving cuts of 1 to 63 pixels.
        const std::uint32_t end = std::min(pixels, first + 1 + next(pixels / 3 + 40));
        EXPECT_EQ(GSCpuBackend::writeTransferPixels(vram.data(), dest, f.psm, depth, r.x, r.y, r.w, first, end,
                                                    data.data(), data.size(), 0),
                  end);
        first = end;
      }
      EXPECT_TRUE(vram == expected) << "in cuts";

      // Through uploads, in IMAGE runs of a few quadwords.
      vram = background;
      // Pieces of 16 to 640 bytes. A rectangle with fewer bytes than its piece goes up in a single
      // upload.
      send(toLocal(f.psm, r), data, 16 * (1 + next(40)));
      EXPECT_EQ(backend->transferStatus().state, 3u);
      EXPECT_TRUE(vram == expected) << "in pieces";
    }
  }
}

TEST_F(Transfers, BlockReadsAgreeWithPixelReadsOnOddRectangles) {
  std::vector<Rect> rects = oddRectangles();
  // From x = 65500, 36 columns reach 65535 and 24 lie beyond it; from y = 65530, six rows lie
  // before the limit and four beyond. The read-back has to treat them as readPixelRaw does.
  rects.push_back({0, 2, 65500, 65530, 60, 10});  // both coordinates wrap at 16 bits
  for (const NamedFormat& f : kTransferFormats) {
    const std::uint32_t depth = gsTransferBitDepth(f.psm);
    for (const Rect& r : rects) {
      SCOPED_TRACE(describe(f, r));
      const std::uint32_t pixels = std::uint32_t{r.w} * r.h;
      std::vector<std::uint8_t> expected(packedSize(f.psm, pixels), 0);
      for (std::uint32_t i = 0; i < pixels; ++i) {
        const std::uint32_t v = backend->readPixelRaw(f.psm, r.base, r.width, r.x + i % r.w, r.y + i / r.w);
        // Packs by hand in transfer order, low nibble first. The bytes start at zero, so each
        // nibble can be added with an OR.
        if (depth == 4) expected[i / 2] = static_cast<std::uint8_t>(expected[i / 2] | (v & 0xF) << ((i & 1) * 4));
        else std::memcpy(expected.data() + std::size_t{i} * (depth / 8), &v, depth / 8);
      }
      backend->startTransfer(toHost(f.psm, r));
      EXPECT_TRUE(readAll() == expected);
    }
  }
}

TEST_F(Transfers, GifPacketsDeliverTheSameMemoryInRunsAndInHwregWrites) {
  // Through the front end: the transfer registers, then the data as one
  // IMAGE tag, as an IMAGE tag cut at the packet's end and continued in the
  // next packet, or as HWREG writes.
  auto fe = std::make_unique<GsFrontEnd>();
  std::uint64_t privileged[GsPriv::WORDS] = {};
  fe->backend = backend.get();
  fe->bindMemory(vram.data(), kGsLocalMemorySize, privileged);
  // 35 pixels give 18 bytes of T4, 105 of CT24 and 140 of CT32, none of them a whole number of
  // quadwords, so each format ends in padding.
  const Rect r{37, 2, 5, 3, 7, 5};
  for (const std::uint8_t psm : {GsPsm::CT24, GsPsm::CT32, GsPsm::T4}) {
    const std::uint32_t pixels = std::uint32_t{r.w} * r.h;
    std::vector<std::uint8_t> data = transferData(psm, pixels, 12);
    // Built before the data are padded to quadwords, so the expected memory holds the transfer's
    // own pixels alone.
    const std::vector<std::uint8_t> expected = writtenPixelByPixel(psm, r, data);
    data.resize((data.size() + 15) / 16 * 16, 0);
    gstest::Packet registers;
    // The destination fields sit in the upper halves: base at bit 32, width at bit 48 and format
    // at bit 56 of register 0x50, x and y at bits 32 and 48 of 0x51. Register 0x53 starts the
    // transfer, so it has to come after the three that describe it.
    registers.adWrites({{0x50, (std::uint64_t{psm} << 56) | (std::uint64_t{r.width} << 48) | std::uint64_t{r.base} << 32},
                        {0x51, (std::uint64_t{r.y} << 48) | (std::uint64_t{r.x} << 32)},
                        {0x52, (std::uint64_t{r.h} << 32) | r.w},
                        {0x53, 0}});
    const std::uint32_t qwords = static_cast<std::uint32_t>(data.size() / 16);
    for (std::uint32_t cut = 1; cut <= qwords; ++cut) {
      vram = background;
      gstest::Packet first = registers;
      // The tag announces the full number of quadwords even when the packet carries fewer, which
      // is how the packet comes to end in the middle of the IMAGE data.
      first.tag(qwords, gstest::IMAGE, {});
      first.raw(std::vector<std::uint8_t>(data.begin(), data.begin() + cut * 16));
      fe->processGifPacket(first.data(), first.size());
      // The GIF carries on with the rest of the IMAGE data in the next packet
      // as a tag of its own.
      if (cut < qwords) {
        gstest::Packet rest;
        rest.image(std::vector<std::uint8_t>(data.begin() + cut * 16, data.end()));
        fe->processGifPacket(rest.data(), rest.size());
      }
      EXPECT_TRUE(vram == expected) << int{psm} << " cut after " << cut << " quadwords";
    }
    vram = background;
    gstest::Packet hwreg = registers;
    // One PACKED loop for each eight bytes, with the register descriptor 0xE (A+D), so that each
    // loop can name register 0x54 as the target of its data.
    hwreg.tag(static_cast<std::uint32_t>(data.size() / 8), gstest::PACKED, {0xE});
    for (std::size_t at = 0; at < data.size(); at += 8) {
      std::uint64_t value;
      std::memcpy(&value, data.data() + at, 8);
      hwreg.ad(0x54, value);
    }
    fe->processGifPacket(hwreg.data(), hwreg.size());
    EXPECT_TRUE(vram == expected) << int{psm} << " in HWREG writes";
    EXPECT_EQ(backend->transferStatus().state, 3u);
  }
}

// ---------------------------------------------------------------------------
// Local to local

class LocalCopies : public Transfers {
 protected:
  // Rows of a CT32 buffer, each pixel 1000 * row + column.
  void fillGrid(std::uint32_t w, std::uint32_t h) {
    // A value names the place it came from: 3002 is row 3, column 2. After a move this shows which
    // source pixel arrived.
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) backend->writePixelRaw(GsPsm::CT32, 0, 1, x, y, 1000 * y + x);
  }
  // Source and destination lie in the same buffer, with bases and formats left at their defaults,
  // so the rectangles can overlap. Order 1 goes bottom-up and order 2 right to left; order 0 does
  // neither. Direction 2 needs no upload: startTransfer does the copying itself.
  void move(std::uint8_t order, std::uint16_t sx, std::uint16_t sy, std::uint16_t dx, std::uint16_t dy, std::uint16_t w,
            std::uint16_t h) {
    TransferSetup s;
    s.sourceWidth = s.destWidth = 1;
    s.sourceX = sx;
    s.sourceY = sy;
    s.destX = dx;
    s.destY = dy;
    s.width = w;
    s.height = h;
    s.order = order;
    s.direction = 2;
    backend->startTransfer(s);
  }
  std::uint32_t at(std::uint32_t x, std::uint32_t y) { return backend->readPixelRaw(GsPsm::CT32, 0, 1, x, y); }
};

TEST_F(LocalCopies, TheOrderDecidesOverlappingCopies) {
  // One row down: bottom-up copies the rows; top-down repeats the first.
  fillGrid(4, 5);
  // Bottom-up, row 3 is copied to row 4 before row 2 overwrites row 3, so each row arrives intact:
  // pixel (2, 4) becomes 3002.
  move(1, 0, 0, 0, 1, 4, 4);
  for (std::uint32_t y = 1; y < 5; ++y) EXPECT_EQ(at(2, y), 1000 * (y - 1) + 2) << y;
  fillGrid(4, 5);
  // Top-down, row 1 is overwritten with row 0 before it is read as a source, and so on downwards,
  // so column 2 reads 2 in each copied row. The grid is filled afresh first because the previous
  // move changed it.
  move(0, 0, 0, 0, 1, 4, 4);
  for (std::uint32_t y = 1; y < 5; ++y) EXPECT_EQ(at(2, y), 2u) << y;
  // One column right: right-to-left copies the columns; left-to-right
  // repeats the first.
  fillGrid(6, 2);
  // Right to left, column 4 moves to column 5 before column 3 replaces it: pixel (5, 1) becomes
  // 1004. In the other direction column 0 spreads over the row and each copied pixel reads 1000.
  move(2, 0, 0, 1, 0, 5, 2);
  for (std::uint32_t x = 1; x < 6; ++x) EXPECT_EQ(at(x, 1), 1000 + x - 1) << x;
  fillGrid(6, 2);
  move(0, 0, 0, 1, 0, 5, 2);
  for (std::uint32_t x = 1; x < 6; ++x) EXPECT_EQ(at(x, 1), 1000u) << x;
  const TransferStatus s = backend->transferStatus();
  EXPECT_EQ(s.state, 3u);
  EXPECT_EQ(s.done, 10u);
}

TEST_F(LocalCopies, ValuesPassUnconvertedAndEveryPageIsStamped) {
  backend->writePixelRaw(GsPsm::CT32, 0, 1, 0, 0, 0x12345678);
  backend->writePixelRaw(GsPsm::CT32, 0, 1, 1, 0, 0xCAFEBABE);
  TransferSetup s;
  s.sourceFormat = GsPsm::CT32;
  s.sourceWidth = 1;
  s.destBase = 0x800;
  s.destWidth = 1;
  s.destFormat = GsPsm::CT16;
  s.width = 2;
  s.height = 1;
  s.direction = 2;
  const std::uint64_t before = backend->changeTracking().changeStamp;
  backend->startTransfer(s);
  // The low 16 bits of the stored word pass as they are: 0x12345678 becomes 0x5678. A conversion
  // from 32-bit to 16-bit colour would have picked bits out of each channel instead.
  EXPECT_EQ(backend->readPixelRaw(GsPsm::CT16, 0x800, 1, 0, 0), 0x5678u);
  EXPECT_EQ(backend->readPixelRaw(GsPsm::CT16, 0x800, 1, 1, 0), 0xBABEu);
  const GsChangeTracker& t = backend->changeTracking();
  EXPECT_EQ(t.changeStamp, before + 1);
  // A step of 73 samples eight of the 512 pages, the first and the last (7 x 73 = 511) included.
  // The move wrote two pixels, yet pages far from them carry its stamp as well.
  for (std::uint32_t page = 0; page < kGsPageCount; page += 73) {
    EXPECT_EQ(t.pageWriteStamp[page], before + 1);
    EXPECT_EQ(t.pageContentStamp[page], before + 1);
  }
  // Without memory a move stays open and stamps nothing.
  backend->attachMemory(nullptr, 0);
  // Read after the memory is detached, so that anything attachMemory does to the stamp is not
  // counted against the move.
  const std::uint64_t detached = backend->changeTracking().changeStamp;
  backend->startTransfer(s);
  EXPECT_EQ(backend->transferStatus().state, 2u);
  EXPECT_EQ(backend->changeTracking().changeStamp, detached);
}

TEST_F(LocalCopies, MovesAndReadsFirstBringGpuPagesBack) {
  const std::uint64_t flushes = backend->activity().fullFlushes;
  move(0, 0, 0, 0, 1, 4, 4);
  backend->startTransfer(toHost(GsPsm::CT32, kRects[0]));
  backend->startTransfer(toLocal(GsPsm::CT32, kRects[0]));
  // The move and the read-back flush once each, and starting the upload adds none, which makes two
  // for the three transfers.
  EXPECT_EQ(backend->activity().fullFlushes, flushes + 2);
}

// ---------------------------------------------------------------------------
// Read-back

TEST_F(Transfers, ReadBackHandsOutTheBytesInOrderThenNothing) {
  // 15 pixels of 16 bits are 30 bytes, so chunks of four come out as seven full ones and a last
  // one of two.
  const Rect r{0, 1, 0, 0, 5, 3};
  const std::vector<std::uint8_t> data = transferData(GsPsm::CT16, 15, 8);
  send(toLocal(GsPsm::CT16, r), data);
  backend->startTransfer(toHost(GsPsm::CT16, r));
  std::uint8_t byte = 0;
  // A null buffer or a length of 0 returns nothing and must consume nothing either: the loop below
  // still expects the data from their first byte.
  EXPECT_EQ(backend->readBack(nullptr, 4), 0u);
  EXPECT_EQ(backend->readBack(&byte, 0), 0u);
  std::vector<std::uint8_t> got;
  std::uint8_t chunk[4];
  for (std::uint32_t n; (n = backend->readBack(chunk, 4)) != 0;) {
    EXPECT_LE(n, 4u);
    got.insert(got.end(), chunk, chunk + n);
    EXPECT_EQ(backend->transferStatus().bytesLeftToRead, data.size() - got.size());
  }
  EXPECT_EQ(got, data);
  EXPECT_EQ(backend->readBack(chunk, 4), 0u);
  // A format without a transfer depth reads as four zero bytes a pixel.
  backend->startTransfer(toHost(0x09, r));
  // 15 pixels at four bytes each make the 60 zero bytes.
  EXPECT_EQ(readAll(), std::vector<std::uint8_t>(60, 0));
}

// ---------------------------------------------------------------------------
// Whole uploads found already in local memory

class Deduplication : public Transfers {
 protected:
  const Rect r{128, 2, 0, 0, 32, 16};
  std::vector<std::uint8_t> texture = noise(32 * 16 * 4, 21);
  const std::vector<std::uint8_t>* uploaded = nullptr;

  // Sends the texture, then spoils a byte of it behind the back end's back:
  // the spoilt byte shows whether the next identical upload writes.
  void sendAndSpoil() {
    send(toLocal(GsPsm::CT32, r), texture);
    // Flips the first byte of pixel (0, 0), at block 128 times 256 bytes. Because the vector is
    // changed directly no stamp moves, and the back end still takes the texture to be in place.
    vram[128 * 256] ^= 0xFF;
  }
  // The spoilt byte has its proper value again only if the upload really wrote; a skipped upload
  // leaves it wrong.
  bool lastUploadWrote() { return vram[128 * 256] == expected()[128 * 256]; }
  const std::vector<std::uint8_t>& expected() {
    // Built on first use and kept, since it takes a copy of the full memory. A test that changes
    // the texture must clear expectedBytes, or it compares with the old content.
    if (expectedBytes.empty()) expectedBytes = writtenPixelByPixel(GsPsm::CT32, r, texture);
    return expectedBytes;
  }
  std::vector<std::uint8_t> expectedBytes;
};

TEST_F(Deduplication, TheSameTextureTwiceWritesOnceAndFinishesAtOnce) {
  sendAndSpoil();
  const std::uint64_t stamp = backend->changeTracking().changeStamp;
  send(toLocal(GsPsm::CT32, r), texture);
  EXPECT_FALSE(lastUploadWrote());
  EXPECT_EQ(backend->changeTracking().changeStamp, stamp);
  const TransferStatus s = backend->transferStatus();
  EXPECT_EQ(s.state, 3u);
  // A skipped upload reports 0 in pixels but the full 32 x 16 in done, and its state is finished
  // although no byte was written.
  EXPECT_EQ(s.pixels, 0u);
  EXPECT_EQ(s.done, 32u * 16u);
  // Other content at the same place is written.
  texture[5] ^= 1;
  expectedBytes.clear();
  send(toLocal(GsPsm::CT32, r), texture);
  EXPECT_TRUE(vram == expected());
}

TEST_F(Deduplication, AChangeInBetweenMakesItWriteAgain) {
  struct Case {
    const char* name;
    // A plain function pointer suffices because the lambdas capture nothing; the back end comes in
    // as the argument.
    void (*change)(GSCpuBackend&);
  };
  // The changes range from one pixel in the texture's last corner, (31, 15), to a reset. The move
  // touches blocks 0x3000 and 0x3100, far from block 128, but counts as a change here because a
  // move stamps pages all over memory.
  const Case cases[] = {
      {"a pixel written", [](GSCpuBackend& b) { b.writePixel(GsPsm::CT32, 128, 2, 31, 15, 1); }},
      {"a move elsewhere",
       [](GSCpuBackend& b) {
         TransferSetup s;
         s.sourceBase = 0x3000;
         s.destBase = 0x3100;
         s.sourceWidth = s.destWidth = 1;
         s.width = s.height = 1;
         s.direction = 2;
         b.startTransfer(s);
       }},
      {"an upload into one of its blocks",
       [](GSCpuBackend& b) {
         const std::uint8_t pixel[4] = {};
         b.startTransfer(toLocal(GsPsm::CT32, Rect{128, 2, 9, 9, 1, 1}));
         b.upload(pixel, 4);
       }},
      {"a reset", [](GSCpuBackend& b) { b.reset(); }},
  };
  for (const Case& c : cases) {
    sendAndSpoil();
    c.change(*backend);
    // Sets the byte to the complement of its proper value, so it is wrong whatever the change did
    // to memory, and a correct byte afterwards can come from the upload alone.
    vram[128 * 256] = static_cast<std::uint8_t>(~expected()[128 * 256]);
    send(toLocal(GsPsm::CT32, r), texture);
    EXPECT_TRUE(lastUploadWrote()) << c.name;
  }
  // An upload elsewhere changes nothing here.
  sendAndSpoil();
  // Uploads stamp just what they cover, so one at block 0x2000 leaves the texture's record valid
  // and the repeat is skipped.
  send(toLocal(GsPsm::CT32, Rect{0x2000, 1, 0, 0, 8, 8}), noise(256, 1));
  send(toLocal(GsPsm::CT32, r), texture);
  EXPECT_FALSE(lastUploadWrote());
}

TEST_F(Deduplication, TransfersInPiecesNeverDeduplicate) {
  for (int round = 0; round < 2; ++round) {
    // The 2048 bytes arrive as two uploads of 1024. Such transfers leave no record, so even the
    // third identical one writes again.
    send(toLocal(GsPsm::CT32, r), texture, 1024);
    vram[128 * 256] ^= 0xFF;
  }
  send(toLocal(GsPsm::CT32, r), texture, 1024);
  EXPECT_TRUE(lastUploadWrote());
  EXPECT_TRUE(backend->uploadRecords().empty());
}

TEST_F(Deduplication, RecordsAndTheBytesKept) {
  send(toLocal(GsPsm::CT32, Rect{64, 1, 0, 0, 8, 8}), noise(256, 1));      // small, at the origin: kept
  send(toLocal(GsPsm::CT32, Rect{96, 1, 8, 0, 8, 8}), noise(256, 2));      // not at the origin
  send(toLocal(GsPsm::T8, Rect{160, 2, 0, 0, 16, 16}), noise(256, 3));     // 8 bits
  send(toLocal(GsPsm::CT32, Rect{192, 2, 0, 0, 16, 32}), noise(2048, 4));  // too big to keep
  // Each of the four whole uploads has a record, but the by-origin map holds three: the one at x =
  // 8 does not start at (0, 0).
  EXPECT_EQ(backend->uploadRecords().size(), 4u);
  const GsUploadMap& origin = backend->originUploadRecords();
  ASSERT_EQ(origin.size(), 3u);
  // The key is the base from bit 32, the width from bit 8 and the format in the low byte. The
  // position is not part of it, as this map holds uploads at (0, 0).
  const auto kept = origin.find(std::uint64_t{64} << 32 | 1 << 8 | GsPsm::CT32);
  ASSERT_NE(kept, origin.end());
  EXPECT_EQ(kept->second.bytes, noise(256, 1));
  EXPECT_EQ(kept->second.byteCount, 256u);
  EXPECT_EQ(kept->second.geometry, std::uint64_t{8} << 16 | 8);
  EXPECT_EQ(kept->second.stamp, kept->second.uploadStamp);
  // The T8 upload is 256 bytes long, like the first one, but is entered without its bytes; so is
  // the CT32 upload of 2048 bytes. Anyone reading this map must expect an entry whose bytes are
  // empty.
  EXPECT_TRUE(origin.at(std::uint64_t{160} << 32 | 2 << 8 | GsPsm::T8).bytes.empty());
  EXPECT_TRUE(origin.at(std::uint64_t{192} << 32 | 2 << 8 | GsPsm::CT32).bytes.empty());
  backend->reset();
  EXPECT_TRUE(backend->uploadRecords().empty());
  EXPECT_TRUE(backend->originUploadRecords().empty());
}

TEST_F(Deduplication, TheHistoryIsEmptiedPastItsLimit) {
  const std::vector<std::uint8_t> pixel(4, 1);
  // 64 columns by 128 rows give 8192 different places, so each upload makes a record of its own
  // instead of renewing an earlier one.
  for (std::uint16_t i = 0; i < 8192; ++i)
    send(toLocal(GsPsm::CT32, Rect{0, 1, static_cast<std::uint16_t>(i % 64), static_cast<std::uint16_t>(i / 64), 1, 1}),
         pixel);
  EXPECT_EQ(backend->uploadRecords().size(), 8192u);
  // Row 200 lies outside the 128 rows used so far, so this is record number 8193. It clears the
  // map and is not left in it either.
  send(toLocal(GsPsm::CT32, Rect{0, 1, 5, 200, 1, 1}), pixel);
  EXPECT_TRUE(backend->uploadRecords().empty());
}

// ---------------------------------------------------------------------------
// What uploads leave in the change stamps

class UploadStamps : public Transfers {
 protected:
  GsChangeTracker& t() { return backend->changeTracking(); }
  // Goes through the swizzle, because neighbouring pixel blocks do not lie in neighbouring memory
  // blocks.
  std::uint32_t blockAt(std::uint8_t psm, const Rect& r, std::uint32_t x, std::uint32_t y) {
    return GsChangeTracker::blockOf(GsSwizzle::make(psm, r.base, r.width).byteAddress(x, y));
  }
};

TEST_F(UploadStamps, BlockHashesFollowContentAndPosition) {
  // CT32 blocks are 8 x 8 pixels. The second rectangle is 64 pixels right and 8 down, whole blocks
  // both ways, so each of its blocks covers the same part of the upload as in the first.
  const Rect a{0, 2, 0, 0, 16, 16}, b{0, 2, 64, 8, 16, 16};
  const std::vector<std::uint8_t> data = noise(1024, 1);
  send(toLocal(GsPsm::CT32, a), data);
  const std::uint64_t first[2] = {t().blockContentHash[blockAt(GsPsm::CT32, a, 0, 0)],
                                  t().blockContentHash[blockAt(GsPsm::CT32, a, 8, 8)]};
  EXPECT_NE(first[0], 0u);
  EXPECT_NE(first[0], first[1]);  // the position in the upload counts
  // The same upload a whole number of blocks away: the same hashes.
  send(toLocal(GsPsm::CT32, b), data);
  EXPECT_EQ(t().blockContentHash[blockAt(GsPsm::CT32, b, 64, 8)], first[0]);
  EXPECT_EQ(t().blockContentHash[blockAt(GsPsm::CT32, b, 72, 16)], first[1]);
  // Other content: other hashes.
  send(toLocal(GsPsm::CT32, b), noise(1024, 2));
  EXPECT_NE(t().blockContentHash[blockAt(GsPsm::CT32, b, 64, 8)], first[0]);
  // Again the first content at the first place: its hashes again.
  send(toLocal(GsPsm::CT32, a), noise(1024, 3));
  send(toLocal(GsPsm::CT32, a), data);
  // The hash depends on the upload and the block's place in it, not on what was there before, so
  // returning content is recognised even after something else was written in between.
  EXPECT_EQ(t().blockContentHash[blockAt(GsPsm::CT32, a, 0, 0)], first[0]);
}

TEST_F(UploadStamps, PartlyCoveredBlocksCombineWithAKnownHashOnly) {
  const Rect block{0, 1, 0, 0, 8, 8}, corner{0, 1, 2, 2, 4, 4};
  const std::uint32_t b = blockAt(GsPsm::CT32, block, 0, 0);
  // No hash known before: the covered part alone is not known content.
  send(toLocal(GsPsm::CT32, corner), noise(64, 1));
  // Zero stands for "content not known". The upload covers 16 of the block's 64 pixels, and the
  // others could hold anything.
  EXPECT_EQ(t().blockContentHash[b], 0u);
  // A known hash is combined with the upload's.
  const std::vector<std::uint8_t> full = noise(256, 2), part = noise(64, 3);
  send(toLocal(GsPsm::CT32, block), full);
  const std::uint64_t old = t().blockContentHash[b];
  ASSERT_NE(old, 0u);
  send(toLocal(GsPsm::CT32, corner), part);
  // Rebuilds the expected hash by hand, with products wrapping at 64 bits. First comes a hash of
  // the whole upload from its size, format and bytes, with the lowest bit set so that it cannot be
  // 0. It is then mixed with the old block hash and with the position: the block starts 2 pixels
  // before the upload, -2 or 0xFFFFFFFE in each half, and the last covered pixel is 2 + 4 - 1 = 5.
  const std::uint64_t g = kGsHashGolden;
  const std::uint64_t h =
      ((std::uint64_t{4} << 32 | std::uint64_t{GsPsm::CT32} << 8 | 32) ^ (hashBytes(part.data(), part.size()) | 1)) * g;
  const std::uint64_t blockHash = (h ^ (h >> 32)) | 1;
  const std::uint64_t p = std::uint64_t{0xFFFFFFFEu} << 32 | 0xFFFFFFFEu;  // (0 - 2, 0 - 2)
  const std::uint64_t e = std::uint64_t{5} << 32 | 5;                      // (5 - 0, 5 - 0)
  const std::uint64_t q = (e ^ p) * g, rr = (old ^ blockHash) * g;
  const std::uint64_t tt = (((rr ^ q) >> 32) ^ rr ^ q) * g;
  EXPECT_EQ(t().blockContentHash[b], tt ^ (tt >> 32));
  // A block rewritten by a draw-like change has no known hash any more.
  backend->writePixel(GsPsm::CT32, 0, 1, 7, 7, 0);
  send(toLocal(GsPsm::CT32, corner), part);
  EXPECT_EQ(t().blockContentHash[b], 0u);
  // Nor has a block whose last upload came in pieces and left no hash:
  // a partial upload over it must not make one up.
  send(toLocal(GsPsm::CT32, Rect{0, 1, 0, 0, 7, 8}), noise(7 * 8 * 4, 4), 64);
  // The 7 x 8 upload leaves one column of the block uncovered and arrives in four pieces, 64 + 64
  // + 64 + 32 bytes. The zero here is the precondition for the check that follows.
  ASSERT_EQ(t().blockContentHash[b], 0u);
  send(toLocal(GsPsm::CT32, corner), part);
  EXPECT_EQ(t().blockContentHash[b], 0u);
}

TEST_F(UploadStamps, PiecesSetHashesWhenTheTransferFinishes) {
  const Rect r{0, 1, 0, 0, 16, 16};
  const std::vector<std::uint8_t> data = noise(1024, 6);
  const std::uint32_t top = blockAt(GsPsm::CT32, r, 0, 0), bottom = blockAt(GsPsm::CT32, r, 8, 8);
  backend->startTransfer(toLocal(GsPsm::CT32, r));
  // 512 bytes are 128 pixels, the upper eight rows. The top blocks are fully written and stamped
  // by now, but their hashes wait for the end of the transfer.
  backend->upload(data.data(), 512);
  EXPECT_EQ(t().blockContentHash[top], 0u);
  EXPECT_GT(t().blockUploadStamp[top], 0u);
  backend->upload(data.data() + 512, 512);
  EXPECT_NE(t().blockContentHash[top], 0u);
  EXPECT_NE(t().blockContentHash[bottom], 0u);
  EXPECT_NE(t().blockContentHash[top], t().blockContentHash[bottom]);
  // The same pieces again: the same hashes; the same bytes in one run hash
  // otherwise.
  const std::uint64_t inPieces = t().blockContentHash[top];
  send(toLocal(GsPsm::CT32, r), data, 512);
  // Equal pieces give equal hashes, so a repeated upload is recognised provided it is cut in the
  // same way. The same bytes sent whole count as other content: that can cost a needless rebuild
  // but cannot confuse two contents.
  EXPECT_EQ(t().blockContentHash[top], inPieces);
  send(toLocal(GsPsm::CT32, r), data);
  EXPECT_NE(t().blockContentHash[top], inPieces);
}

TEST_F(UploadStamps, UploadsStampOnlyWhatIsTheirs) {
  // A page has 32 blocks, so base 96 is page 3, and 128 pixels of CT32 reach across pages 3 and 4.
  const Rect r{96, 2, 0, 0, 128, 8};  // base page 3, two pages wide, both pages
  const std::uint64_t render = t().pageRenderStamp[3], content = t().pageContentStamp[4];
  // Set by hand, as if a texture had been read from the page, to see the upload clear it. The
  // generation is noted afterwards and must then rise by one.
  t().pageTextureFlag[3] = 1;
  const std::uint64_t generation = t().textureFlagGeneration;
  send(toLocal(GsPsm::CT32, r), noise(128 * 8 * 4, 1));
  const std::uint64_t stamp = t().changeStamp;
  EXPECT_EQ(t().lastUploadStamp, stamp);
  for (std::uint32_t page : {3u, 4u}) {
    EXPECT_EQ(t().pageWriteStamp[page], stamp);
    EXPECT_EQ(t().pageUploadStamp[page], stamp);
    EXPECT_EQ(t().pageUploadLayout[page], 6u << 24 | 1u << 16 | 2u << 8 | 32u);
  }
  // Uploads move the write and upload stamps but leave the render and content stamps alone, so a
  // reader can tell uploaded pages from those changed by other means.
  EXPECT_EQ(t().pageRenderStamp[3], render);
  EXPECT_EQ(t().pageContentStamp[4], content);
  EXPECT_EQ(t().pageTextureFlag[3], 0u);
  EXPECT_EQ(t().textureFlagGeneration, generation + 1);
  EXPECT_LT(t().pageWriteStamp[5], stamp);
  // Pixel (127, 7) is the last of the rectangle, so the block stamps reach its far corner.
  EXPECT_EQ(t().blockUploadStamp[blockAt(GsPsm::CT32, r, 127, 7)], stamp);
}

TEST_F(UploadStamps, OtherMemoryWaitsForItsWritesAtOnce) {
  // This back end's memory is not the runtime's: it also waits "direct".
  const Rect r{0, 1, 0, 0, 8, 8};
  const std::uint64_t waits = backend->activity().poolWaits;
  send(toLocal(GsPsm::CT32, r), noise(256, 1));
  // An upload into memory that is not published waits twice. Once the same memory is published the
  // next upload waits once, which gives the three in the last check.
  EXPECT_EQ(backend->activity().poolWaits, waits + 2);
  gsPublishLocalMemory(vram.data());
  send(toLocal(GsPsm::CT32, r), noise(256, 2));
  // Withdrawn before the check and before the fixture frees its vector, so later tests do not find
  // a pointer to memory that is gone.
  gsPublishLocalMemory(nullptr);
  EXPECT_EQ(backend->activity().poolWaits, waits + 3);
}

// ---------------------------------------------------------------------------
// The upload trace and statistics, read once per process

std::string childErr(const std::string& mode, const std::vector<zant::test::EnvChange>& env) {
  // The program path is passed twice, as the file to run and as the first argument, with the mode
  // after it. What the child writes to its error stream is the result, and it is also shown if the
  // exit code is not 0.
  const zant::test::ProcessResult r = zant::test::runProcess(ZANT_SETTINGS_CHILD, {ZANT_SETTINGS_CHILD, mode}, env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.err;
}

TEST(UploadTrace, PrintsTheFirstPiecesOfItsWindow) {
  // The byte counts are those of the piece, not of the transfer: 32 x 2 pixels of 4 bits need 32
  // bytes but show 16, and three 24-bit pixels need 9 but arrive in a quadword of 16.
  const std::string all =
      "[upload] #0 dbp=0 dbw=1 psm=00 at (0,0) 8x8, 256 bytes in this piece\n"
      "[upload] #1 dbp=64 dbw=1 psm=14 at (3,4) 32x2, 16 bytes in this piece\n"
      "[upload] #2 dbp=300 dbw=1 psm=01 at (1,2) 3x1, 16 bytes in this piece\n";
  EXPECT_EQ(childErr("trace", {{"ZANT_GS_UPLOAD_TRACE", "0"}, {"ZANT_GS_STATS", std::nullopt}}), all);
  // With "1:1" the window holds piece #1 alone, and it keeps its number from the full sequence.
  EXPECT_EQ(childErr("trace", {{"ZANT_GS_UPLOAD_TRACE", "1:1"}, {"ZANT_GS_STATS", std::nullopt}}),
            "[upload] #1 dbp=64 dbw=1 psm=14 at (3,4) 32x2, 16 bytes in this piece\n");
  EXPECT_EQ(childErr("trace", {{"ZANT_GS_UPLOAD_TRACE", std::nullopt}, {"ZANT_GS_STATS", std::nullopt}}), "");
}

TEST(UploadStatistics, OneLineEvery20000WholeUploads) {
  // The figures fit together at 64 KB an upload: 20000 make 1250 MB, and the 19936 found in place
  // make 1246 MB. The 64 that remain were written, which is the 4 MB under 32-bit.
  const std::string line =
      "[gs-upload] 20000 uploads (1250 MB), 19936 already in VRAM (1246 MB), 1 arrived in pieces; written by "
      "depth: 4-bit 0 MB, 8-bit 0 MB, 16-bit 0 MB, 24-bit 0 MB, 32-bit 4 MB\n";
  EXPECT_EQ(childErr("stats", {{"ZANT_GS_STATS", "1"}, {"ZANT_GS_UPLOAD_TRACE", std::nullopt}}), line);
  // The value "0" turns the statistics off; that the variable is set is not enough.
  EXPECT_EQ(childErr("stats", {{"ZANT_GS_STATS", "0"}, {"ZANT_GS_UPLOAD_TRACE", std::nullopt}}), "");
}

}  // namespace
