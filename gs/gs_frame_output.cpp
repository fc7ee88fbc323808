// Displayed frame output of the software back end: the pages of the displayed
// buffers are copied, under the runtime back end's lock, into a page copy that
// belongs to the calling thread, and a second back end of that thread reads
// and merges the two read-out circuits from the copy without the lock. The
// picture is always 640 x 512 RGBA.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "gs/gs_cpu_backend.h"
#include "gs/gs_gpu_bridge.h"
#include "gs/gs_raster_pool.h"
#include "gs/gs_settings.h"
#include "runtime/settings.h"
#include "gs/gs_view_adjust.h"

namespace {

// outputFrame is the way in. With a GPU bridge it first tries outputScaledFrame; otherwise, or
// when that returns false, it lists the displayed buffers, has copyDisplayPages take their pages
// under the lock, and lets the thread's second back end run mergeCircuits on the copy. That merge
// reads each circuit through readBufferRgba, and sets displayFallback when buffer 0 is empty,
// which makes outputFrame copy the drawing contexts' frames and merge once more. Without a bridge,
// outputScaledFrame may finally replace the merged picture with one from the shadow memory.
constexpr std::uint32_t kPictureWidth = 640, kPictureHeight = 512;
// The row stride of a merged picture, 2560 bytes, whatever width the circuits have; a narrower
// picture leaves the rest of each row unused.
constexpr std::size_t kRowBytes = kPictureWidth * 4;
constexpr std::size_t kPictureBytes = kRowBytes * kPictureHeight;

// count must stay below 64, or the mask's shift is undefined. Example: bitsOf(0x1400, 9, 6) shifts
// 5120 down to 10 and masks with 63, giving 10.
std::uint32_t bitsOf(std::uint64_t v, unsigned first, unsigned count) {
  return static_cast<std::uint32_t>((v >> first) & ((std::uint64_t{1} << count) - 1));
}

// One read-out circuit as DISPFBn and DISPLAYn give it.
struct Circuit {
  GsFrameReg buffer;  // fbp in pages
  // Where reading starts inside the buffer, in pixels; not a position on the screen.
  std::uint32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool active = false;

  Circuit(bool enabled, std::uint64_t dispfb, std::uint64_t display) {
    buffer.fbp = bitsOf(dispfb, 0, 9);
    buffer.fbw = bitsOf(dispfb, 9, 6);
    buffer.psm = static_cast<std::uint8_t>(bitsOf(dispfb, 15, 5));
    x = bitsOf(dispfb, 32, 11);
    y = bitsOf(dispfb, 43, 11);
    // DISPLAY counts the width in magnified units less one: dw 2559 with magh 3 gives 2560 / 4 =
    // 640 pixels, and dh 447 gives 448 rows.
    const std::uint32_t magh = bitsOf(display, 23, 4), dw = bitsOf(display, 32, 12), dh = bitsOf(display, 44, 11);
    width = (dw + 1) / (magh + 1);
    height = dh + 1;
    // One small dimension replaces both. An all-zero DISPLAY would give 1 x 1 and so becomes 640 x
    // 448.
    if (width < 64 || height < 64) {
      width = 640;
      height = 448;
    }
    // The picture and the row buffers are sized for 640 x 512, so nothing larger may leave this
    // constructor.
    width = std::min(width, kPictureWidth);
    height = std::min(height, kPictureHeight);
    // Tested on the raw register fields, since width and height are never 0 by now. An enabled
    // circuit with these four at zero counts as off, even if its base or format is set.
    active = enabled && (buffer.fbw != 0 || dw != 0 || dh != 0 || magh != 0);
  }
};

// Rows are counted from the buffer's first row, because copyDisplayPages starts at the base page:
// the offset y has to be added to the height for the last shown row to be in the copy.
void addDisplaySource(std::vector<GsDisplaySource>& sources, bool enabled, std::uint64_t dispfb,
                      std::uint64_t display) {
  if (!enabled) return;
  const Circuit c(true, dispfb, display);
  // c.height is already the fallback 448 when the geometry fell back.
  sources.push_back({c.buffer.fbp, c.buffer.fbw, c.buffer.psm, std::min(c.height + c.y, 2048u), true});
}

// The variable is read once, at the first call; later changes to the environment have no effect.
bool bobEnabled() {
  static const bool enabled = [] {
    const char* v = std::getenv("ZANT_GS_BOB");
    return v != nullptr && v[0] != '0';
  }();
  return enabled;
}

// Alpha is ignored, so an opaque black picture counts as empty. The picture must use the kRowBytes
// stride and hold at least height rows.
bool anyColour(const std::vector<std::uint8_t>& picture, std::uint32_t width, std::uint32_t height) {
  for (std::uint32_t r = 0; r < height; ++r) {
    const std::uint8_t* p = picture.data() + r * kRowBytes;
    for (std::uint32_t c = 0; c < width; ++c, p += 4)
      if (p[0] | p[1] | p[2]) return true;
  }
  return false;
}

// Compares base, width and format only; two circuits that read the same buffer from different
// offsets still match.
bool sameBuffer(const GsFrameReg& a, const GsFrameReg& b) { return a.fbp == b.fbp && a.fbw == b.fbw && a.psm == b.psm; }

// Row k becomes row min((k with bit 0 cleared) + field, height - 1).
void bob(std::vector<std::uint8_t>& picture, std::uint32_t height, std::uint32_t field) {
  // A row can be its own source (row 0 in field 0), and memcpy must not be given overlapping
  // ranges, hence the copy.
  const std::vector<std::uint8_t> old = picture;
  for (std::uint32_t k = 0; k < height; ++k) {
    // In field 1 rows 0 and 1 both show row 1, in field 0 both show row 0. With 5 rows, row 4 in
    // field 1 would ask for row 5 and is held at 4. A height of 0 would wrap here; the callers
    // require more than 1.
    const std::uint32_t from = std::min((k & ~1u) + field, height - 1);
    std::memcpy(picture.data() + k * kRowBytes, old.data() + from * kRowBytes, kRowBytes);
  }
}

// A picture of fieldRows rows becomes fullHeight rows: field 1 starts with
// its first line, field 0 one line lower; lines between field lines are
// their average.
void expandField(std::vector<std::uint8_t>& picture, std::uint32_t fieldRows, std::uint32_t fullHeight,
                 std::uint32_t field) {
  // The expansion writes rows it still has to read: in field 1, output row 1 is an average, yet
  // output row 2 needs the old row 1.
  const std::vector<std::uint8_t> old = picture;
  // Signed, so that it compares with the signed row numbers below; row() repeats the last field
  // line for anything past it.
  const std::int64_t lastRow = std::int64_t{fieldRows} - 1;
  auto row = [&](std::int64_t r) { return old.data() + std::min(r, lastRow) * kRowBytes; };
  for (std::uint32_t f = 0; f < std::min(fullHeight, kPictureHeight); ++f) {
    std::uint8_t* out = picture.data() + f * kRowBytes;
    const std::int64_t q = std::int64_t{f} - (1 - std::int64_t{field});
    if (q < 0) {
      std::memcpy(out, row(0), kRowBytes);
    } else if ((q & 1) == 0) {
      std::memcpy(out, row(q / 2), kRowBytes);
    } else {
      const std::uint8_t* a = row((q - 1) / 2);
      const std::uint8_t* b = row((q - 1) / 2 + 1);
      // The added 1 rounds halves up: 10 and 11 give 11. Two alphas of 255 stay 255.
      for (std::size_t i = 0; i < kRowBytes; ++i) out[i] = static_cast<std::uint8_t>((a[i] + b[i] + 1) / 2);
    }
  }
}

// under + (top - under) x a / 255 per colour channel, truncated toward zero,
// alpha 255: |d| x a <= 65025, for which (n x 0x8081) >> 23 is n / 255
// exactly. For one pixel (a 32-bit value) or four (a vector of them).
using Pixels4 = std::uint32_t __attribute__((vector_size(16)));

// The vector form works because GCC-style vectors apply the operators, comparisons and ?: lane by
// lane; the same text serves single pixels.
template <typename P>
inline P blendPixels(P under, P top, P a) {
  // Makes a zero of type P, be it a scalar or a vector.
  P result = under & 0u;
  result |= 0xFF000000u;
  for (int shift = 0; shift < 24; shift += 8) {
    const P u = (under >> shift) & 0xFFu, t = (top >> shift) & 0xFFu;
    // The lanes are unsigned, so the distance is taken without its sign and added or subtracted
    // afterwards. Example: u 100, t 200, a 128 gives 12800 / 255 = 50, result 150; swapped, 200
    // goes down to 150. The largest product, 65025 x 0x8081, still fits in 32 bits.
    const P q = ((t >= u ? t - u : u - t) * a * 0x8081u) >> 23;
    result |= (t >= u ? u + q : u - q) << shift;
  }
  return result;
}

void opaque(std::vector<std::uint8_t>& picture, std::uint32_t width, std::uint32_t height) {
  for (std::uint32_t r = 0; r < height; ++r)
    for (std::uint32_t c = 0; c < width; ++c) picture[r * kRowBytes + c * 4 + 3] = 255;
}

}  // namespace

// On success the picture has the full 640 x 512 size, with only the top left width x height pixels
// read and the rest zero. Without memory the picture is left as it was; an unsupported format
// clears it.
bool GSCpuBackend::readBufferRgba(const GsFrameReg& buffer, std::uint32_t width, std::uint32_t height,
                                  std::vector<std::uint8_t>& picture, bool withAlpha, bool baseInPages,
                                  std::uint32_t x0, std::uint32_t y0) {
  if (!localMemory) return false;
  const std::uint8_t psm = buffer.psm;
  const bool wide = psm == GsPsm::CT32 || psm == GsPsm::CT24;
  const bool half = psm == GsPsm::CT16 || psm == GsPsm::CT16S;
  if (!wide && !half) {
    picture.clear();
    return false;
  }
  picture.assign(kPictureBytes, 0);
  // Frame and display registers give the base in pages of 32 blocks, so page 70 becomes block
  // 2240; the feedback source's base is used as it stands.
  const std::uint32_t base = baseInPages ? buffer.fbp * 32 : buffer.fbp;
  // A width of 0 is read as 10 units of 64 pixels, that is 640; copyDisplayPages makes the same
  // choice, so the pages match.
  const std::uint32_t bufferWidth = buffer.fbw == 0 ? 10 : buffer.fbw;
  const GsRowReader read = gsRowReader(psm);
  // Must come before the reads: values holds one row of 640 pixels, and the picture 512 rows.
  width = std::min(width, kPictureWidth);
  height = std::min(height, kPictureHeight);
  // Only zero or not matters here. Zero keeps the alpha from memory, which needs both withAlpha
  // and a format that stores one, so CT24 gets 255 in either case. The 16-bit branch sets its own
  // alpha.
  const std::uint8_t fixedAlpha = withAlpha && psm != GsPsm::CT24 ? 0 : 255;
  std::uint32_t values[kPictureWidth];
  for (std::uint32_t r = 0; r < height; ++r) {
    read(localMemory, base, bufferWidth, x0, y0 + r, width, values);
    std::uint8_t* out = picture.data() + r * kRowBytes;
    if (wide) {
      for (std::uint32_t c = 0; c < width; ++c) {
        const std::uint32_t v = values[c] | (fixedAlpha ? 0xFF000000u : 0u);
        std::memcpy(out + 4 * c, &v, 4);
      }
    } else {
      for (std::uint32_t c = 0; c < width; ++c, out += 4) {
        const std::uint32_t v = values[c];
        for (int k = 0; k < 3; ++k) {
          const std::uint32_t c5 = (v >> (5 * k)) & 31;
          // Repeats the top bits at the bottom so that the full range is reached: 31 becomes 248 |
          // 7 = 255, and 16 becomes 128 | 4 = 132.
          out[k] = static_cast<std::uint8_t>(c5 << 3 | c5 >> 2);
        }
        // A set A bit becomes 0x80, which mergeCircuits doubles and limits to 255, so such a pixel
        // covers fully; a clear bit makes it fully transparent there.
        out[3] = !withAlpha ? 255 : (v & 0x8000) ? 0x80 : 0;
      }
    }
  }
  return true;
}

// Tries the feedback source, then the circuit's own buffer, then the drawing contexts' frames.
// False means that the circuit's buffer could not be read; finding no coloured frame is no failure
// and returns the empty buffer's picture.
bool GSCpuBackend::readCircuitBuffer(const DisplayParams& params, const GsFrameReg& buffer, std::uint32_t x0,
                                     std::uint32_t y0, std::uint32_t width, std::uint32_t height, bool tryFeedback,
                                     bool withAlpha, GsFrameReg& chosenBuffer, std::vector<std::uint8_t>& picture,
                                     bool& usedFeedback) {
  chosenBuffer = buffer;
  picture.clear();
  usedFeedback = false;
  // The feedback source stands in only for a circuit that shows its target, and is read from its
  // own origin, not from x0, y0. If its format can't be read, the condition fails and the
  // circuit's buffer is read below.
  if (tryFeedback && params.feedbackActive && buffer.fbp == params.feedbackTarget &&
      (params.feedbackSource.fbw != 0 || params.feedbackSource.fbp != params.feedbackTarget) &&
      readBufferRgba(params.feedbackSource, width, height, picture, withAlpha, false, 0, 0)) {
    chosenBuffer = params.feedbackSource;
    usedFeedback = true;
  }
  if (!usedFeedback && !readBufferRgba(buffer, width, height, picture, withAlpha, true, x0, y0)) return false;
  if (usedFeedback || buffer.fbp != 0 || anyColour(picture, width, height)) return true;
  // An empty buffer 0: show what a drawing context draws into instead.
  displayFallback = true;
  // A separate picture keeps the first one intact until a frame with colour is found. The
  // displayFallback flag makes outputFrame run the merge again with these frames' pages copied.
  std::vector<std::uint8_t> other;
  for (const GsFrameReg& frame : params.frames) {
    // This buffer has just been found empty.
    if (sameBuffer(frame, chosenBuffer)) continue;
    if (readBufferRgba(frame, width, height, other, withAlpha, true, 0, 0) && anyColour(other, width, height)) {
      chosenBuffer = frame;
      picture.swap(other);
      break;
    }
  }
  return true;
}

FrameImage GSCpuBackend::mergeCircuits(const DisplayParams& params) {
  FrameImage result;
  const Circuit c1((params.pmode & 1) != 0, params.dispfb1, params.display1);
  const Circuit c2((params.pmode & 2) != 0, params.dispfb2, params.display2);
  // An image without pixels; outputFrame then leaves it as it is.
  if (!c1.active && !c2.active) return result;
  const bool interlaced = (params.smode2 & 1) != 0, frameMode = (params.smode2 & 2) != 0;
  // Field mode and line doubling exclude each other: the first reads half the rows and expands
  // them, the second reads all rows and repeats every other one.
  const bool fieldMode = interlaced && frameMode;
  const bool lineDoubling = interlaced && !frameMode && bobEnabled();
  const std::uint32_t field = static_cast<std::uint32_t>(params.vblankCount & 1);
  // The height after expansion, taken from the taller active circuit before its rows are halved.
  const std::uint32_t fullHeight = std::max(c1.active ? c1.height : 0u, c2.active ? c2.height : 0u);
  auto rows = [&](const Circuit& c) { return fieldMode ? (c.height + 1) / 2 : c.height; };

  if (c1.active && c2.active) {
    const std::uint32_t w1 = c1.width, h1 = rows(c1), w2 = c2.width, h2 = rows(c2);
    std::vector<std::uint8_t> one;
    // If either circuit can't be read, control drops to the single-circuit road below.
    if (readBufferRgba(c1.buffer, w1, h1, one, true, true, c1.x, c1.y)) {
      std::uint32_t shownBase = c1.buffer.fbp;
      // The same fallback as in readCircuitBuffer, done here because circuit 1 needs shownBase and
      // takes no feedback source.
      if (c1.buffer.fbp == 0 && !anyColour(one, w1, h1)) {
        displayFallback = true;
        std::vector<std::uint8_t> other;
        for (const GsFrameReg& frame : params.frames) {
          if (sameBuffer(frame, c1.buffer)) continue;
          if (readBufferRgba(frame, w1, h1, other, true, true, 0, 0) && anyColour(other, w1, h1)) {
            one.swap(other);
            shownBase = frame.fbp;
            break;
          }
        }
      }
      GsFrameReg chosen;
      std::vector<std::uint8_t> two;
      bool feedback = false;
      // The feedback source is not tried while both circuits are shown.
      if (readCircuitBuffer(params, c2.buffer, c2.x, c2.y, w2, h2, false, true, chosen, two, feedback)) {
        const std::uint32_t width = std::max(w1, w2), height = std::max(h1, h2);
        const std::uint32_t alp = bitsOf(params.pmode, 8, 8);
        // Circuit 2 (SLBG 0) or the background colour under circuit 1; the
        // output's alpha ends as 255 wherever the picture is, so every pixel
        // is written opaque at once. Circuit 2's own picture is the output.
        const std::uint32_t background = static_cast<std::uint32_t>(params.bgcolor & 0xFFFFFF) | 0xFF000000u;
        const bool circuitTwoUnder = (params.pmode & 0x80) == 0;
        std::vector<std::uint8_t> out;
        if (circuitTwoUnder)
          out.swap(two);
        else
          out.assign(kPictureBytes, 0);
        // Prepares what lies under circuit 1. With w1 640 and w2 512, a row of circuit 2 keeps its
        // pixels 0 to 511 and gets the background in 512 to 639; rows below circuit 2 are
        // background throughout.
        for (std::uint32_t r = 0; r < height; ++r) {
          std::uint8_t* o = &out[r * kRowBytes];
          const std::uint32_t fromTwo = circuitTwoUnder && r < h2 ? w2 : 0;
          for (std::uint32_t c = 0; c < fromTwo; ++c) o[c * 4 + 3] = 255;
          for (std::uint32_t c = fromTwo; c < width; ++c) std::memcpy(o + c * 4, &background, 4);
        }
        // Blend with the one alpha from PMODE instead of each pixel's own.
        const bool fixedAlpha = (params.pmode & 0x20) != 0;
        // out + (in - out) x a / 255 lies between out and in, so it needs no
        // clamping.
        for (std::uint32_t r = 0; r < h1; ++r) {
          const std::uint8_t* in = &one[r * kRowBytes];
          std::uint8_t* o = &out[r * kRowBytes];
          std::uint32_t c = 0;
          // Four pixels at a time; the loop after it takes the rest. A width of 638 is 2552 bytes:
          // 159 steps cover 2544, leaving two pixels.
          for (; c + 16 <= w1 * 4; c += 16) {
            Pixels4 top, under;
            std::memcpy(&top, in + c, 16);
            std::memcpy(&under, o + c, 16);
            // Alpha 0x80 stands for full cover: 0x40 becomes 128, 0x80 becomes 256 and is limited
            // to 255 on the next line.
            Pixels4 a = (top >> 24) * 2u;
            a = a > 255u ? (a & 0u) | 255u : a;
            if (fixedAlpha) a = (a & 0u) | alp;
            const Pixels4 blended = blendPixels(under, top, a);
            std::memcpy(o + c, &blended, 16);
          }
          for (; c < w1 * 4; c += 4) {
            std::uint32_t top, under;
            std::memcpy(&top, in + c, 4);
            std::memcpy(&under, o + c, 4);
            const std::uint32_t a = fixedAlpha ? alp : std::min(2 * (top >> 24), 255u);
            const std::uint32_t blended = blendPixels(under, top, a);
            std::memcpy(o + c, &blended, 4);
          }
        }
        // More than one row is required because bob computes height - 1 and pairs rows.
        if (lineDoubling && width != 0 && height > 1) bob(out, height, field);
        if (fieldMode) expandField(out, height, fullHeight, field);
        result.rgba = std::move(out);
        result.width = width;
        result.height = fieldMode ? fullHeight : height;
        // displayBase is what the register names; shownBase is the buffer whose pixels were used,
        // which differs after a fallback.
        result.displayBase = c1.buffer.fbp;
        result.shownBase = shownBase;
        return result;
      }
    }
  }

  // One circuit: circuit 1 when active, else circuit 2.
  const Circuit& c = c1.active ? c1 : c2;
  const std::uint32_t height = rows(c);
  GsFrameReg chosen;
  bool feedback = false;
  std::vector<std::uint8_t> picture;
  // Alpha is not read: with a single circuit nothing is blended.
  if (!readCircuitBuffer(params, c.buffer, c.x, c.y, c.width, height, true, false, chosen, picture, feedback))
    return result;
  if (lineDoubling && c.width != 0 && height > 1) bob(picture, height, field);
  // Covers the area outside the circuit too, which readBufferRgba left with alpha 0. Done before
  // expandField, whose averages keep 255.
  opaque(picture, kPictureWidth, kPictureHeight);
  if (fieldMode) expandField(picture, height, fullHeight, field);
  result.rgba = std::move(picture);
  result.width = c.width;
  result.height = fieldMode ? fullHeight : height;
  result.displayBase = c.buffer.fbp;
  result.shownBase = chosen.fbp;
  result.fromFeedback = feedback;
  return result;
}

void GSCpuBackend::copyDisplayPages(const std::vector<GsDisplaySource>& sources, std::vector<std::uint8_t>& pageCopy) {
  std::unique_lock<std::mutex> lock(mutex);
  // Queued raster work on the buffers' pages lands first: the first three
  // waits release the lock (the GS thread may go on drawing meanwhile and the
  // copy starts over), the fourth holds it.
  for (int attempt = 0;; ++attempt) {
    // Checked in every round, since the memory may have gone while the lock was released. The
    // empty copy tells outputFrame to give up.
    if (!localMemory) {
      pageCopy.clear();
      return;
    }
    if (!rasterPool || !rasterPool->hasWork()) break;
    std::uint64_t newest = 0;
    for (const GsDisplaySource& s : sources) {
      const GsSwizzle d = GsSwizzle::make(s.format, s.baseInPages ? s.base * 32 : s.base, s.width == 0 ? 10 : s.width);
      if (!d.table || s.rows == 0) continue;
      GsPageSet pages;
      markPages(pages, d, 0, 0, static_cast<std::int32_t>((s.width == 0 ? 10 : s.width) * 64) - 1,
                static_cast<std::int32_t>(s.rows) - 1);
      newest = std::max(newest, rasterPool->pendingSequence(pages, false, "present"));
    }
    // The pool has work, but none of it touches the displayed pages.
    if (newest == 0) break;
    // Waiting with the lock held keeps new drawing out, so a busy GS thread can't delay the
    // picture without end.
    if (attempt >= 3) {
      rasterPool->waitFor(newest, "present");
      break;
    }
    GsRasterPool* pool = rasterPool.get();
    lock.unlock();
    pool->waitFor(newest, "present");
    lock.lock();
  }
  // Only a change of size clears the copy. Pages not listed in sources keep their earlier
  // contents, and the buffer stays at the same address between frames.
  if (pageCopy.size() != localMemorySize) pageCopy.assign(localMemorySize, 0);
  for (const GsDisplaySource& s : sources) {
    // A width of 0 reads as 640 pixels, as the merge reads it.
    const GsSwizzle d = GsSwizzle::make(s.format, s.baseInPages ? s.base * 32 : s.base, s.width == 0 ? 10 : s.width);
    if (!d.table || s.rows == 0) continue;
    // Rounds up to whole page rows: with pages 32 rows high, 448 rows need 14 and 449 need 15.
    const std::uint32_t pageRows = (s.rows - 1) / (1u << d.pageHeightLog2) + 1;
    // A base that is not on a page boundary reaches one page further. The limit keeps a large
    // buffer from copying a page twice.
    const std::uint32_t count =
        std::min<std::uint32_t>(pageRows * std::max<std::uint32_t>(d.widthInPages, 1) + d.spansTwoPages, kGsPageCount);
    for (std::uint32_t i = 0; i < count; ++i) {
      // Buffers that run past the end of local memory continue at page 0.
      const std::size_t at = std::size_t{(d.basePage + i) % kGsPageCount} * kGsPageBytes;
      std::memcpy(pageCopy.data() + at, localMemory + at, kGsPageBytes);
    }
  }
}

namespace {

// display.fields (ZANT_GS_FIELDS) exactly "double": an interlaced field
// buffer is shown at the vertical scale of the others; else ("whole") it is
// recorded for drawing at twice the vertical scale.
bool fieldsDoubled() {
  static const bool doubled = [] {
    const char* text = zant::settings::lookup("ZANT_GS_FIELDS", "display.fields");
    return text != nullptr && std::strcmp(text, "double") == 0;
  }();
  return doubled;
}

// ZANT_GPU_COMPARE: every Nth GPU frame (N below 1 counts as 1) the GPU's
// colour surfaces are compared with local memory; 0 when unset.
std::uint64_t gpuCompareEvery() {
  static const std::uint64_t every = [] {
    const char* text = std::getenv("ZANT_GPU_COMPARE");
    if (!text) return std::uint64_t{0};
    const long long n = std::strtoll(text, nullptr, 10);
    return n < 1 ? std::uint64_t{1} : static_cast<std::uint64_t>(n);
  }();
  return every;
}

// Where the comparison pictures go; the current directory when unset.
const char* gpuCompareDir() {
  static const char* dir = [] {
    const char* text = std::getenv("ZANT_GPU_COMPARE_DIR");
    return text ? text : ".";
  }();
  return dir;
}

// Plain integers shared by the whole process; compareGpuSurfaces changes them while
// outputScaledFrame holds the back end's lock.
constinit std::uint64_t gGpuCompareFrames = 0;
constinit std::uint64_t gGpuComparisons = 0;

// The P6 format takes three bytes per pixel without row padding, so rgb must hold width x height x
// 3 bytes. False means that the file could not be opened.
bool writeP6(const std::string& path, std::int32_t width, std::int32_t height, const std::vector<std::uint8_t>& rgb) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::fprintf(f, "P6\n%d %d\n255\n", width, height);
  std::fwrite(rgb.data(), 1, rgb.size(), f);
  std::fclose(f);
  return true;
}

// When on, outputScaledFrame brings the pixels back into the image instead of leaving the picture
// on the GPU.
bool gpuReadBackWanted() {
  static const bool wanted = [] {
    const char* v = std::getenv("ZANT_GPU_READBACK");
    return v != nullptr && v[0] != '0';
  }();
  return wanted;
}

}  // namespace

// Expects the mutex to be held. Only pages for which the surface is marked current are compared,
// since elsewhere a difference would mean nothing.
void GSCpuBackend::compareGpuSurfaces() {
  const std::uint64_t every = gpuCompareEvery();
  if (every == 0 || !gpuBridge || !localMemory) return;
  // With N = 10 the 10th, 20th and so on call compares; the others only count.
  if (++gGpuCompareFrames % every != 0) return;
  // Local memory must contain the queued drawing before it can serve as the reference.
  flushRasterPool("compare");
  ++gGpuComparisons;
  GsGpuBridge& bridge = *gpuBridge;
  for (auto& [key, surface] : bridge.surfaceMap()) {
    const GsSwizzle& l = surface.layout;
    // Only 32-bit colour surfaces at scale 1 x 1 map pixel for pixel onto local memory. The key
    // holds the vertical scale in its upper half and the horizontal one in its lower half.
    if (surface.id == 0 || surface.depthClass >= 0 || surface.scaleKey != (std::uint64_t{1} << 32 | 1) ||
        l.bitsPerPixel != 32)
      continue;
    const std::uint32_t pw = 1u << l.pageWidthLog2, ph = 1u << l.pageHeightLog2;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pages;  // page row, page column
    for (std::uint32_t row = 0; row <= static_cast<std::uint32_t>(surface.height - 1) / ph; ++row)
      for (std::uint32_t col = 0; col <= static_cast<std::uint32_t>(surface.width - 1) / pw; ++col)
        if (pageCurrent((l.basePage + row * l.widthInPages + col) % kGsPageCount, key)) pages.push_back({row, col});
    if (pages.empty()) continue;
    std::shared_ptr<GSGpu::Reading::State> answer =
        bridge.gpu().requestRegionRead(surface.id, 0, 0, surface.width, surface.height);
    answer->wait();
    if (!answer->ok || answer->width != surface.width || answer->height != surface.height) continue;
    std::uint64_t pixels = 0, colourSum = 0, alphaSum = 0, colourWrong = 0, alphaWrong = 0;
    int colourMax = 0;
    for (const auto& [row, col] : pages)
      for (std::uint32_t y = row * ph; y < row * ph + ph && y < static_cast<std::uint32_t>(surface.height); ++y)
        for (std::uint32_t x = col * pw; x < col * pw + pw; ++x) {
          std::uint32_t word;
          // The mask wraps the offset at the end of local memory and keeps it on a word boundary.
          std::memcpy(&word, localMemory + ((l.unitAt(x, y) * 4) & (kGsLocalMemorySize - 4)), 4);
          const std::uint8_t* card = answer->bytes.data() + (std::size_t(y) * surface.width + x) * 4;
          int colour = 0;
          for (int i = 0; i < 3; ++i) colour = std::max(colour, std::abs(int(card[i]) - int((word >> (8 * i)) & 0xFF)));
          const int alpha = std::abs(int(card[3]) - int(word >> 24));
          ++pixels;
          colourSum += static_cast<std::uint64_t>(colour);
          alphaSum += static_cast<std::uint64_t>(alpha);
          // Differences up to 16 of 255 are tolerated as rounding; a pixel counts once, by its
          // worst colour channel.
          colourWrong += colour > 16;
          alphaWrong += alpha > 16;
          colourMax = std::max(colourMax, colour);
        }
    const double share = 100.0 * static_cast<double>(colourWrong) / static_cast<double>(pixels);
    std::fprintf(stderr,
                 "[gpu-compare] %llu fbp=%u fbw=%u pages=%zu: colour mean %.2f max %d wrong %.3f%%; alpha mean %.2f "
                 "wrong %.3f%%\n",
                 static_cast<unsigned long long>(gGpuComparisons), l.basePage, l.widthInPages, pages.size(),
                 static_cast<double>(colourSum) / static_cast<double>(pixels), colourMax, share,
                 static_cast<double>(alphaSum) / static_cast<double>(pixels),
                 100.0 * static_cast<double>(alphaWrong) / static_cast<double>(pixels));
    // New pictures are written only when the share has grown by more than 0.05 percentage points:
    // after 1.00%, 1.04% writes nothing and 1.10% does.
    if (share <= surface.worstWrongShare + 0.05) continue;
    surface.worstWrongShare = share;
    std::vector<std::uint8_t> card, vram;
    card.reserve(std::size_t(surface.width) * surface.height * 3);
    vram.reserve(card.capacity());
    for (std::int32_t y = 0; y < surface.height; ++y)
      for (std::int32_t x = 0; x < surface.width; ++x) {
        const std::uint8_t* c = answer->bytes.data() + (std::size_t(y) * surface.width + x) * 4;
        card.insert(card.end(), c, c + 3);
        std::uint32_t word;
        std::memcpy(&word, localMemory + ((l.unitAt(std::uint32_t(x), std::uint32_t(y)) * 4) & (kGsLocalMemorySize - 4)),
                    4);
        vram.push_back(static_cast<std::uint8_t>(word));
        vram.push_back(static_cast<std::uint8_t>(word >> 8));
        vram.push_back(static_cast<std::uint8_t>(word >> 16));
      }
    // The name has no frame number, so a worse result replaces the earlier pair for the same base
    // and width.
    const std::string stem = std::string(gpuCompareDir()) + "/gpucmp_" + std::to_string(l.basePage) + "_" +
                             std::to_string(l.widthInPages) + "_";
    writeP6(stem + "card.ppm", surface.width, surface.height, card);
    writeP6(stem + "vram.ppm", surface.width, surface.height, vram);
  }
}

// False means that the caller's picture is untouched, which outputFrame relies on when it already
// has a merged one. Takes the mutex itself, so it must not be held on entry.
bool GSCpuBackend::outputScaledFrame(const DisplayParams& params, FrameImage& picture) {
  // 1. One buffer shown: one circuit active, or both on the same buffer.
  const Circuit c1((params.pmode & 1) != 0, params.dispfb1, params.display1);
  const Circuit c2((params.pmode & 2) != 0, params.dispfb2, params.display2);
  if (!c1.active && !c2.active) return false;
  if (c1.active && c2.active && !sameBuffer(c1.buffer, c2.buffer)) return false;
  const Circuit& c = c1.active ? c1 : c2;
  std::uint32_t w = c.width, h = c.height;
  // 2. The field buffer recorded; the scales.
  const bool fieldMode = (params.smode2 & 1) != 0 && (params.smode2 & 2) != 0;
  std::uint32_t hScale = 1, vScale = 1;
  bool bridge = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (fieldMode && !fieldsDoubled() && localMemory && localMemory == gsPublishedLocalMemory()) {
      displayedFrameBase = static_cast<std::int32_t>(c.buffer.fbp);
      displayedFrameWidth = static_cast<std::int32_t>(c.buffer.fbw);
    } else {
      // No buffer base is negative, so the test below can't match and the vertical scale stays
      // that of the others.
      displayedFrameBase = -1;
    }
    hScale = static_cast<std::uint32_t>(std::max(resolutionScaleRead(), 1));
    const bool field = static_cast<std::int64_t>(c.buffer.fbp) == displayedFrameBase &&
                       static_cast<std::int64_t>(c.buffer.fbw) == displayedFrameWidth;
    // Makes up for the halved rows: at scale 2 a 448-line field buffer has 224 rows, and 224 x 4
    // gives the same 896 lines as 448 x 2.
    vScale = field ? 2 * hScale : hScale;
    bridge = gpuBridge != nullptr;
  }
  if (fieldMode) h = (h + 1) / 2;
  // 3. Nothing scaled and no GPU renderer: the software road.
  if (hScale == 1 && vScale == 1 && !isGpuRendererSelected()) return false;
  const GsSwizzle layout = GsSwizzle::make(c.buffer.psm, c.buffer.fbp * 32, c.buffer.fbw ? c.buffer.fbw : 1);
  if (!layout.table || layout.spansTwoPages || w == 0 || h == 0) return false;
  const std::int32_t x0 = static_cast<std::int32_t>(c.x), y0 = static_cast<std::int32_t>(c.y);
  const std::int32_t x1 = x0 + static_cast<std::int32_t>(w) - 1, y1 = y0 + static_cast<std::int32_t>(h) - 1;
  const GsShadowScale scale{hScale, vScale};
  std::unique_lock<std::mutex> lock(mutex);
  // Queued drawing on the rectangle's pages lands first: three waits without
  // the lock, the fourth with it.
  auto settle = [&]() {
    // The pool is tested again in each round because the lock was released in between.
    for (int attempt = 0; rasterPool; ++attempt) {
      const std::uint64_t pending = pendingSequenceForRect(*this, layout, x0, y0, x1, y1, false, "present");
      if (pending == 0) return;
      if (attempt >= 3) {
        rasterPool->waitFor(pending, "present");
        return;
      }
      GsRasterPool* pool = rasterPool.get();
      lock.unlock();
      pool->waitFor(pending, "present");
      lock.lock();
    }
  };
  if (bridge && gpuBridge) {
    // 4. The GPU road: the colour surface of the buffer at these scales.
    if (layout.bitsPerPixel != 32) return false;
    const std::uint64_t scaleKey = std::uint64_t{vScale} << 32 | hScale;
    const std::uint64_t key = GsGpuBridge::surfaceKey(layout, scaleKey, -1);
    const GsGpuSurface* surface = gpuBridge->surfaceOf(key);
    if (!surface || surface->id == 0) return false;
    // Stale pages need local memory brought up to date first and then uploaded; in the other order
    // the surface would receive old texels.
    if (anyPageStale(layout, key, x0, y0, x1, y1)) {
      settle();
      // settle may have released the lock, so the bridge seen before may be gone.
      if (!gpuBridge) return false;
      bringPagesBack(layout, x0, y0, x1, y1, kReadBackDisplay, key, false);
      gpuBridge->uploadPages(*this, layout, scaleKey, -1, x0, y0, x1, y1, false);
      // Looked up again rather than trusting a pointer from before the upload.
      surface = gpuBridge->surfaceOf(key);
      if (!surface) return false;
    }
    compareGpuSurfaces();
    const bool readBack = gpuReadBackWanted();
    std::shared_ptr<GSGpu::Reading::State> answer =
        readBack ? gpuBridge->gpu().requestRegionRead(surface->id, x0, y0, static_cast<std::int32_t>(w),
                                                      static_cast<std::int32_t>(h))
                 : gpuBridge->gpu().requestPresentCopy(surface->id, x0, y0, static_cast<std::int32_t>(w),
                                                       static_cast<std::int32_t>(h));
    // The request is queued under the lock, but the wait is not, so drawing can go on meanwhile.
    lock.unlock();
    answer->wait();
    const std::int32_t wantW = static_cast<std::int32_t>(hScale * w), wantH = static_cast<std::int32_t>(vScale * h);
    // The request was in unscaled pixels and the answer is at scale: 640 x 224 at scales 2 and 4
    // must come back as 1280 x 896.
    if (!answer->ok || answer->width != wantW || answer->height != wantH) return false;
    if (readBack) {
      picture.rgba = std::move(answer->bytes);
      for (std::size_t i = 3; i < picture.rgba.size(); i += 4) picture.rgba[i] = 0xFF;
    } else {
      // The picture stays on the GPU, published as the presented frame.
      picture.rgba.assign(4, 0xFF);
    }
    // These give the scaled size even when the pixels stayed on the GPU; rgba then holds a single
    // opaque pixel, so its length can't be derived from them.
    picture.width = static_cast<std::uint32_t>(wantW);
    picture.height = static_cast<std::uint32_t>(wantH);
    return true;
  }
  // 5. The shadow road.
  if (!(hScale > 1 || vScale >= 2) || (layout.bitsPerPixel != 16 && layout.bitsPerPixel != 32)) return false;
  if (shadowMemory.empty()) return false;
  settle();
  // Tested again, as settle may have let go of the lock.
  if (shadowMemory.empty() || !localMemory) return false;
  if (shadowPagesStale(layout, scale, x0, y0, x1, y1))
    copyPagesToShadow(layout, c.buffer.psm, scale, x0, y0, x1, y1);
  const GsSwizzle shadow = shadowLayoutOf(layout, scale);
  const std::uint32_t outW = hScale * w, outH = vScale * h;
  // Rows are at least 640 pixels apart, like those of the merged picture: 512 pixels at scale 1
  // still use a stride of 640, while 1024 use 1024.
  const std::size_t rowPixels = std::max<std::uint32_t>(outW, kPictureWidth);
  std::vector<std::uint8_t> out(rowPixels * outH * 4, 0);
  // Works as a wrap-around mask only while the shadow's size is a power of two.
  const std::uint32_t mask = static_cast<std::uint32_t>(shadowMemory.size() - 1);
  const bool sixteen = layout.bitsPerPixel == 16;
  for (std::uint32_t r = 0; r < outH; ++r) {
    std::uint8_t* to = out.data() + r * rowPixels * 4;
    for (std::uint32_t col = 0; col < outW; ++col, to += 4) {
      // The circuit's offset is in unscaled pixels and is scaled here; col and r already count
      // scaled ones.
      const std::uint32_t unit = shadow.unitAt(hScale * c.x + col, vScale * c.y + r);
      if (sixteen) {
        std::uint16_t v;
        std::memcpy(&v, shadowMemory.data() + ((unit * 2) & (mask & ~1u)), 2);
        to[0] = static_cast<std::uint8_t>((v & 0x1F) << 3);
        to[1] = static_cast<std::uint8_t>(((v >> 5) & 0x1F) << 3);
        to[2] = static_cast<std::uint8_t>(((v >> 10) & 0x1F) << 3);
      } else {
        std::memcpy(to, shadowMemory.data() + ((unit * 4) & (mask & ~3u)), 3);
      }
      to[3] = 0xFF;
    }
  }
  picture.rgba = std::move(out);
  picture.width = outW;
  picture.height = outH;
  return true;
}

FrameImage GSCpuBackend::outputFrame(const DisplayParams& params) {
  struct ThreadFrameOutput {
    std::vector<std::uint8_t> pageCopy;
    std::unique_ptr<GSCpuBackend> backend;
  };
  // One page copy and one back end per thread, so the merge needs no lock.
  thread_local ThreadFrameOutput state;
  if (!state.backend) state.backend = std::make_unique<GSCpuBackend>();
  viewFrameTick.store(params.vblankCount, std::memory_order_relaxed);
  // With the GPU renderer the picture comes from its surface at scale.
  bool bridge = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    bridge = gpuBridge != nullptr;
  }
  if (bridge) {
    FrameImage scaled;
    if (outputScaledFrame(params, scaled)) {
      const bool one = (params.pmode & 1) != 0;
      // The 9-bit buffer base of circuit 1 if enabled, else of circuit 2.
      scaled.displayBase = scaled.shownBase =
          static_cast<std::uint32_t>((one ? params.dispfb1 : params.dispfb2) & 0x1FF);
      scaled.fromFeedback = false;
      return scaled;
    }
  }

  std::vector<GsDisplaySource> sources;
  addDisplaySource(sources, (params.pmode & 1) != 0, params.dispfb1, params.display1);
  addDisplaySource(sources, (params.pmode & 2) != 0, params.dispfb2, params.display2);
  // The feedback source has no display geometry of its own, so it is copied with as many rows as
  // the tallest circuit.
  std::uint32_t maxRows = 0;
  for (const GsDisplaySource& s : sources) maxRows = std::max(maxRows, s.rows);
  if (params.feedbackActive)
    sources.push_back(
        {params.feedbackSource.fbp, params.feedbackSource.fbw, params.feedbackSource.psm, maxRows, false});

  GSCpuBackend& out = *state.backend;
  auto mergeFromCopy = [&]() -> FrameImage {
    // What the GPU holds newer for these buffers comes back first.
    bringDisplayBack(sources);
    copyDisplayPages(sources, state.pageCopy);
    if (state.pageCopy.empty()) return FrameImage{};
    // Attached again only if the copy was reallocated or changed size.
    if (out.memory() != state.pageCopy.data() || out.memorySize() != state.pageCopy.size())
      out.attachMemory(state.pageCopy.data(), static_cast<std::uint32_t>(state.pageCopy.size()));
    // mergeCircuits only sets the flag, so it is cleared before each merge.
    out.displayFallback = false;
    return out.mergeCircuits(params);
  };
  FrameImage picture = mergeFromCopy();
  if (out.displayFallback) {
    // The buffers fallen back to may not be in the page copy.
    sources.clear();
    // The circuits' own pages need not be listed again: they are still in the page copy from the
    // first round.
    for (const GsFrameReg& frame : params.frames)
      sources.push_back({frame.fbp, frame.fbw, frame.psm, std::max(maxRows, 512u), true});
    picture = mergeFromCopy();
  }
  // At a resolution scale the shadow's picture replaces the 1:1 one.
  if (!bridge && !out.displayFallback && !picture.rgba.empty() && picture.width != 0 && picture.height != 0 &&
      !picture.fromFeedback)
    outputScaledFrame(params, picture);
  // The result of outputScaledFrame can be ignored above, since a refusal leaves the merged
  // picture in place.
  return picture;
}
