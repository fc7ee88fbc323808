/*
 * Draws small icons from signed distances and reduces them to 16-colour textures. A fill turns a
 * shape's distance at each pixel centre into coverage and composites it over what the canvas
 * already holds, so shapes must be painted from back to front: shadow, body, face, then ink. Text
 * takes the same path, each glyph being the union of its font strokes. When the drawing is done,
 * the conversion reads the four float planes, picks a palette and packs the pixels, leaving the
 * canvas unchanged.
 */
#include "gamemodule/icon_canvas.h"

#include <algorithm>
#include <cmath>

#include "platform/fnv1a.h"

namespace skorvanhel2 {
namespace {

// Stands for "no shape here": a fill clamps 0.5 - 1e9 to coverage 0, and taking the minimum with a
// real distance drops it.
constexpr float kFar = 1e9f;

// The stroke font: each stroke "x1y1x2y2" on a grid 4 wide and 6 high from
// the glyph's top left.
struct GlyphStrokes {
  char c;
  const char* strokes;
};
constexpr GlyphStrokes kFont[] = {
    {'A', "0620 2046 1333"},
    {'B', "0006 0030 3041 4142 4233 0333 3344 4445 4536 0636"},
    {'C', "4130 3010 1001 0105 0516 1636 3645"},
    {'D', "0006 0020 2042 4244 4426 0626"},
    {'E', "0006 0040 0333 0646"},
    {'F', "0006 0040 0333"},
    {'G', "4130 3010 1001 0105 0516 1636 3645 4543 4323"},
    {'H', "0006 4046 0343"},
    {'I', "2026 1030 1636"},
    {'J', "4045 4536 3616 1605"},
    {'K', "0006 0340 0346"},
    {'L', "0006 0646"},
    {'M', "0600 0023 2340 4046"},
    {'N', "0600 0046 4640"},
    {'O', "1030 3041 4145 4536 3616 1605 0501 0110"},
    {'P', "0006 0030 3041 4142 4233 0333"},
    {'Q', "1030 3041 4145 4536 3616 1605 0501 0110 2446"},
    {'R', "0006 0030 3041 4142 4233 0333 2346"},
    {'S', "4130 3010 1001 0102 0213 1333 3344 4445 4536 3616 1605"},
    {'T', "0040 2026"},
    {'U', "0005 0516 1636 3645 4540"},
    {'V', "0026 2640"},
    {'W', "0016 1623 2336 3640"},
    {'X', "0046 4006"},
    {'Y', "0023 4023 2326"},
    {'Z', "0040 4006 0646"},
    {'0', "1030 3041 4145 4536 3616 1605 0501 0110"},
    {'1', "1120 2026 1636"},
    {'2', "0110 1030 3041 4142 4206 0646"},
    {'3', "0110 1030 3041 4142 4233 1333 3344 4445 4536 3616 1605"},
    {'4', "3004 0444 3036"},
    {'5', "4000 0003 0333 3344 4445 4536 3616 1605"},
    {'6', "4130 3010 1001 0105 0516 1636 3645 4544 4433 3303"},
    {'7', "0040 4016"},
    {'8', "1030 3041 4142 4233 3313 1302 0201 0110 3344 4445 4536 3616 1605 0504 0413"},
    {'9', "4313 1302 0201 0110 1030 3041 4145 4536 3616 1605"},
    {'-', "0343"},
    {'+', "0343 2125"},
};
// 26 letters, 10 digits and two signs; adding or removing a glyph means changing this count too.
static_assert(sizeof kFont / sizeof kFont[0] == 38);

const char* strokesOf(char c) {
  for (const GlyphStrokes& g : kFont)
    if (g.c == c) return g.strokes;
  return nullptr;
}

float length(float x, float y) { return std::sqrt(x * x + y * y); }

struct Colour {
  float v[4];  // red, green, blue, alpha (0..255)
};

}  // namespace

float discDistance(Point p, Point centre, float r) { return length(p.x - centre.x, p.y - centre.y) - r; }

// The ring is centred on `radius` and reaches `w` to either side, so it is 2w thick.
float ringDistance(Point p, Point centre, float radius, float w) {
  return std::fabs(length(p.x - centre.x, p.y - centre.y) - radius) - w;
}

// `hx` and `hy` are half sizes that include the rounding; the box is shrunk by `r`, measured, and
// grown again. The first term measures points outside the shrunk box, the second those inside it.
// With hx 6.8, hy 9.2 and r 6 the centre has qx -0.8 and qy -3.2, giving -0.8 - 6 = -6.8, the
// depth to the nearer side. Keep `r` no larger than either half size, or the shape outgrows them.
float roundedBoxDistance(Point p, Point centre, float hx, float hy, float r) {
  const float qx = std::fabs(p.x - centre.x) - (hx - r);
  const float qy = std::fabs(p.y - centre.y) - (hy - r);
  return length(std::max(qx, 0.0f), std::max(qy, 0.0f)) + std::min(std::max(qx, qy), 0.0f) - r;
}

float boxOutlineDistance(Point p, Point centre, float hx, float hy, float r, float w) {
  return std::fabs(roundedBoxDistance(p, centre, hx, hy, r)) - w;
}

float capsuleDistance(Point p, Point a, Point b, float w) {
  const float bx = b.x - a.x, by = b.y - a.y;
  const float px = p.x - a.x, py = p.y - a.y;
  // Position of the nearest point along the segment, clamped to its ends, which makes them round.
  // The lower bound on the divisor keeps two equal points from dividing by zero: t is then 0 and
  // the shape a disc of radius `w`.
  const float t = std::clamp((px * bx + py * by) / std::max(bx * bx + by * by, 0.000001f), 0.0f, 1.0f);
  return length(px - t * bx, py - t * by) - w;
}

float polylineDistance(Point p, const Point* points, int count, float w) {
  if (count < 2) return kFar;
  float d = kFar;
  for (int i = 0; i + 1 < count; ++i) d = std::min(d, capsuleDistance(p, points[i], points[i + 1], w));
  return d;
}

float glyphDistance(Point p, char c, float left, float y, float size, float w) {
  const char* s = strokesOf(c);
  if (s == nullptr) return kFar;
  // The grid is 6 units high, so size 12 makes a unit 2 pixels and starts the glyph 6 above `y`.
  // The stroke width `w` comes on top of this cell.
  const float u = size / 6.0f, top = y - size / 2.0f;
  float d = kFar;
  // Skips four digits and the space after them; the last stroke has no space, so the step lands on
  // the terminator. A font string with an incomplete stroke would be read past its end.
  for (; s[0] != '\0'; s += s[4] == ' ' ? 5 : 4) {
    const Point a{left + float(s[0] - '0') * u, top + float(s[1] - '0') * u};
    const Point b{left + float(s[2] - '0') * u, top + float(s[3] - '0') * u};
    d = std::min(d, capsuleDistance(p, a, b, w));
  }
  return d;
}

// Must keep the same numbers as the face layer in mouseBody, since the buttons and the divider are
// clipped to this shape.
float mouseFaceDistance(Point p, Point centre) { return roundedBoxDistance(p, centre, 5.3f, 7.7f, 4.5f); }

bool hasGlyph(char c) { return strokesOf(c) != nullptr; }

// Negative sizes become 0 and give an empty canvas. The planes are sized from width_ and height_,
// which therefore have to stay declared before them.
IconCanvas::IconCanvas(int width, int height)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      red_(size_t(width_) * size_t(height_)),
      green_(red_.size()),
      blue_(red_.size()),
      coverage_(red_.size()) {}

// "Over" compositing with colours kept unmultiplied by coverage, hence the division by the new
// coverage. Shadow 12 at 0.55 on an empty pixel stays 12; body 20 at 0.5 over it gives coverage
// 0.55 * 0.5 + 0.5 = 0.775 and colour (3.3 + 10) / 0.775, about 17.2.
void IconCanvas::composite(int x, int y, float c, Paint paint) {
  // Written as a negation so that a NaN is turned away too.
  if (!(c > 0.0f)) return;
  const size_t i = index(x, y);
  const float a = coverage_[i];
  const float after = a * (1.0f - c) + c;
  if (!(after > 0.0f)) return;
  red_[i] = (a * red_[i] * (1.0f - c) + c * paint.r) / after;
  green_[i] = (a * green_[i] * (1.0f - c) + c * paint.g) / after;
  blue_[i] = (a * blue_[i] * (1.0f - c) + c * paint.b) / after;
  coverage_[i] = after;
}

// Top rows are aligned; rows below this canvas's bottom edge are cut off.
void IconCanvas::compositeFrom(const IconCanvas& small, int dx) {
  for (int y = 0; y < small.height_ && y < height_; ++y)
    for (int x = 0; x < small.width_; ++x) {
      const int tx = x + dx;
      if (tx < 0 || tx >= width_) continue;
      const size_t i = small.index(x, y);
      composite(tx, y, small.coverage_[i], Paint{small.red_[i], small.green_[i], small.blue_[i]});
    }
}

void IconCanvas::drawText(std::string_view text, float x, float y, float size, float w, Paint paint) {
  // Without this, size() - 1 below would wrap round to a huge number.
  if (text.empty()) return;
  const float g = size * 0.6666667f;
  // Glyph width, half a stroke sticking out on either side and one pixel of gap, rounded so that
  // letters sit alike on the pixel grid. Size 9 with w 1 gives 6 + 2 + 1 = 9, and two letters
  // start 7.5 left of `x`.
  const float advance = std::round(2.0f * w + g + 1.0f);
  float left = x - (float(text.size() - 1) * advance + g) / 2.0f;
  for (char c : text) {
    fills::glyph(*this, c, left, y, size, w, paint);
    // A character without a glyph still takes up its place, so a space leaves a gap.
    left += advance;
  }
}

// Alpha is scaled to 0..255 to count as a fourth channel beside the colours. Pixels at or below
// kSeen stay out of the palette and take entry 0; both passes must use the same threshold.
PromptIconImage IconCanvas::toPromptImage() const {
  constexpr float kSeen = 0.02f;
  constexpr size_t kBoxes = 15;
  std::vector<Colour> colours;
  for (size_t i = 0; i < coverage_.size(); ++i)
    if (coverage_[i] > kSeen) colours.push_back({{red_[i], green_[i], blue_[i], coverage_[i] * 255.0f}});

  // Median cut. Colours equal on the sorted channel keep their order.
  std::vector<std::vector<Colour>> boxes(1, std::move(colours));
  while (boxes.size() < kBoxes) {
    float widest = -1.0f;
    size_t box = 0;
    int channel = 0;
    for (size_t b = 0; b < boxes.size(); ++b) {
      // A box of one colour cannot be split; skipping it also ensures that both halves below are
      // non-empty.
      if (boxes[b].size() < 2) continue;
      for (int ch = 0; ch < 4; ++ch) {
        float lo = boxes[b][0].v[ch], hi = lo;
        for (const Colour& c : boxes[b]) {
          lo = std::min(lo, c.v[ch]);
          hi = std::max(hi, c.v[ch]);
        }
        if (hi - lo > widest) {
          widest = hi - lo;
          box = b;
          channel = ch;
        }
      }
    }
    // Stops early when the remaining boxes are practically uniform; `widest` is still -1 when no
    // box has two colours.
    if (widest <= 0.5f) break;
    std::vector<Colour>& split = boxes[box];
    std::stable_sort(split.begin(), split.end(),
                     [channel](const Colour& a, const Colour& b) { return a.v[channel] < b.v[channel]; });
    // Splits by number of pixels, not by value, so equal colours can end up in both halves.
    const size_t half = split.size() / 2;
    std::vector<Colour> upper(split.begin() + std::ptrdiff_t(half), split.end());
    split.resize(half);
    // May reallocate `boxes` and leave `split` dangling, so the lower half is cut to size before
    // this.
    boxes.push_back(std::move(upper));
  }

  // Entry 0 is the transparent one; then the boxes' means.
  Colour palette[16] = {};
  palette[0] = {{12, 12, 12, 0}};
  // There are at most 15 boxes, so b + 1 stays within the palette. A canvas with nothing visible
  // has one empty box, whose entry becomes all zero.
  for (size_t b = 0; b < boxes.size(); ++b) {
    double sum[4] = {};
    for (const Colour& c : boxes[b])
      for (int ch = 0; ch < 4; ++ch) sum[ch] += c.v[ch];
    for (int ch = 0; ch < 4; ++ch)
      palette[b + 1].v[ch] = boxes[b].empty() ? 0.0f : float(sum[ch] / double(boxes[b].size()));
  }

  PromptIconImage image;
  for (int e = 0; e < 16; ++e)
    for (int ch = 0; ch < 4; ++ch)
      image.palette[e * 4 + ch] = uint8_t(std::clamp(palette[e].v[ch] + 0.5f, 0.0f, 255.0f));

  image.pixels.assign(coverage_.size() / 2, 0);
  for (size_t i = 0; i < coverage_.size(); ++i) {
    uint8_t entry = 0;
    if (coverage_[i] > kSeen) {
      const float c[4] = {red_[i], green_[i], blue_[i], coverage_[i] * 255.0f};
      float best = 0.0f;
      for (size_t e = 1; e <= boxes.size(); ++e) {
        const float dr = c[0] - palette[e].v[0], dg = c[1] - palette[e].v[1], db = c[2] - palette[e].v[2],
                    da = c[3] - palette[e].v[3];
        // Alpha counts double: an alpha difference of 10 costs 200, about as much as 14 in one
        // colour.
        const float d = dr * dr + dg * dg + db * db + 2.0f * da * da;
        // Entry 0 doubles as "none chosen yet", so the first box is taken whatever `best` holds;
        // ties keep the lower entry.
        if (entry == 0 || d < best) {
          best = d;
          entry = uint8_t(e);
        }
      }
    }
    // Pixels are paired across the whole canvas, not row by row, so an odd width would start rows
    // in mid-byte. With an odd total the last pixel has no byte and is dropped.
    if (i / 2 < image.pixels.size()) image.pixels[i / 2] |= uint8_t(i % 2 == 0 ? entry : entry << 4);
  }
  // The palette is not hashed: icons that differ only in colours get the same hash.
  image.hash = zant::fnv1a(image.pixels.data(), image.pixels.size());
  image.built = true;
  return image;
}

namespace fills {

// Drawn in the order shadow, body, face, the three round layers leave a shadow 1 pixel wide and a
// body rim of 1.5.
void roundShadow(IconCanvas& c, Point at, float r) {
  c.fill([&](Point p) { return discDistance(p, at, r + 1.0f); }, paints::kShadow, kShadowOpacity);
}
void roundBody(IconCanvas& c, Point at, float r) {
  c.fill([&](Point p) { return discDistance(p, at, r); }, paints::kBody);
}
void roundFace(IconCanvas& c, Point at, float r) {
  c.fill([&](Point p) { return discDistance(p, at, r - 1.5f); }, paints::kFace);
}
void stickRing(IconCanvas& c, Point at) {
  c.fill([&](Point p) { return ringDistance(p, at, 5.5f, 0.6f); }, paints::kBody);
}
void capShadow(IconCanvas& c, Point centre, float hx, float hy) {
  c.fill([&](Point p) { return roundedBoxDistance(p, centre, hx + 1.0f, hy + 1.0f, 3.5f); }, paints::kShadow,
         kShadowOpacity);
}
void capBody(IconCanvas& c, Point centre, float hx, float hy) {
  c.fill([&](Point p) { return roundedBoxDistance(p, centre, hx, hy, 3.0f); }, paints::kBody);
}
// Raised by 0.6, the face leaves a body rim of 1.4 at the top and sides but 2.6 at the bottom,
// which gives the key its depth.
void capFace(IconCanvas& c, Point centre, float hx, float hy) {
  const Point face{centre.x, centre.y - 0.6f};
  c.fill([&](Point p) { return roundedBoxDistance(p, face, hx - 1.4f, hy - 2.0f, 2.0f); }, paints::kFace);
}
void padKeyShadow(IconCanvas& c, Point centre, float hx, float hy) {
  const Point at{centre.x, centre.y + 0.4f};
  c.fill([&](Point p) { return roundedBoxDistance(p, at, hx + 2.0f, hy + 2.2f, 3.0f); }, paints::kShadow,
         kShadowOpacity);
}
void padKeyBody(IconCanvas& c, Point centre, float hx, float hy) {
  const Point at{centre.x, centre.y + 0.4f};
  c.fill([&](Point p) { return roundedBoxDistance(p, at, hx + 1.0f, hy + 1.3f, 2.4f); }, paints::kBody);
}
void padKeyFace(IconCanvas& c, Point centre, float hx, float hy, bool lit) {
  c.fill([&](Point p) { return roundedBoxDistance(p, centre, hx, hy, 1.6f); }, lit ? paints::kHighlight : paints::kFace);
}
void shoulderShadow(IconCanvas& c, Point at) {
  c.fill([&](Point p) { return roundedBoxDistance(p, at, 22.5f, 10.0f, 4.5f); }, paints::kShadow, kShadowOpacity);
}
void shoulderBody(IconCanvas& c, Point at) {
  c.fill([&](Point p) { return roundedBoxDistance(p, at, 21.5f, 9.0f, 4.0f); }, paints::kBody);
}
void shoulderFace(IconCanvas& c, Point at) {
  c.fill([&](Point p) { return roundedBoxDistance(p, at, 20.0f, 7.5f, 3.0f); }, paints::kFace);
}
void menuLine(IconCanvas& c, Point at, int line) {
  const Point centre{at.x, at.y + 3.0f * float(line)};
  c.fill([&](Point p) { return roundedBoxDistance(p, centre, 4.0f, 0.9f, 0.4f); }, paints::kInk);
}
void viewBack(IconCanvas& c, Point at) {
  const Point centre{at.x - 1.3f, at.y - 1.3f};
  c.fill([&](Point p) { return boxOutlineDistance(p, centre, 3.4f, 2.8f, 0.4f, 0.55f); }, paints::kInk);
}
// Goes between viewBack and viewFront: it hides the part of the back outline that the front window
// overlaps.
void viewFrontFill(IconCanvas& c, Point at) {
  const Point centre{at.x + 1.3f, at.y + 1.3f};
  c.fill([&](Point p) { return roundedBoxDistance(p, centre, 3.4f, 2.8f, 0.4f); }, paints::kFace);
}
void viewFront(IconCanvas& c, Point at) {
  const Point centre{at.x + 1.3f, at.y + 1.3f};
  c.fill([&](Point p) { return boxOutlineDistance(p, centre, 3.4f, 2.8f, 0.4f, 0.55f); }, paints::kInk);
}
void mouseButton(IconCanvas& c, Point mouse, Point split, bool left) {
  c.fill(
      [&](Point p) {
        // The maximum of distances is an intersection: inside the face, above the split and on the
        // chosen side of it.
        return std::max({mouseFaceDistance(p, mouse), p.y - split.y, left ? p.x - split.x : split.x - p.x});
      },
      paints::kInk);
}
void mouseDivider(IconCanvas& c, Point mouse, Point split) {
  c.fill(
      [&](Point p) {
        // The minimum joins a horizontal bar 1.2 thick at the split with a vertical one that
        // exists only above it; the maximum then clips both to the face.
        const float bars = std::min(std::fabs(p.y - split.y) - 0.6f, std::max(p.y - split.y, std::fabs(p.x - split.x) - 0.6f));
        return std::max(mouseFaceDistance(p, mouse), bars);
      },
      paints::kBody);
}
void wheelSlot(IconCanvas& c, Point at) {
  const Point centre{at.x, at.y - 5.6f};
  c.fill([&](Point p) { return roundedBoxDistance(p, centre, 2.6f, 3.8f, 2.6f); }, paints::kBody);
}
// Smaller than the slot by 1.2 all round; drawn after it, or the slot would cover it.
void wheel(IconCanvas& c, Point at) {
  const Point centre{at.x, at.y - 5.6f};
  c.fill([&](Point p) { return roundedBoxDistance(p, centre, 1.4f, 2.6f, 1.4f); }, paints::kInk);
}
void stroke(IconCanvas& c, const Point* points, int count, float w, Paint paint) {
  c.fill([&](Point p) { return polylineDistance(p, points, count, w); }, paint);
}
void glyph(IconCanvas& c, char ch, float left, float y, float size, float w, Paint paint) {
  if (!hasGlyph(ch)) return;  // draws nothing: no pixel would be covered
  c.fill([&](Point p) { return glyphDistance(p, ch, left, y, size, w); }, paint);
}
void mouseBody(IconCanvas& c, Point centre) {
  c.fill([&](Point p) { return roundedBoxDistance(p, centre, 7.8f, 10.2f, 7.0f); }, paints::kShadow, kShadowOpacity);
  c.fill([&](Point p) { return roundedBoxDistance(p, centre, 6.8f, 9.2f, 6.0f); }, paints::kBody);
  c.fill([&](Point p) { return roundedBoxDistance(p, centre, 5.3f, 7.7f, 4.5f); }, paints::kFace);
}

}  // namespace fills
}  // namespace skorvanhel2
