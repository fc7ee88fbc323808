#pragma once

// The button prompts' small rasteriser: shapes given as signed distances,
// filled with flat paints over a float canvas with one pixel of linear
// anti-aliasing, a stroke font of block letters, and the reduction of a
// finished canvas to the game's texture form (4 bits a pixel, a 16-entry
// palette) by median cut. Canvases are built and thrown away by the one
// thread that draws an icon; nothing here is shared.

#include <cstdint>
#include <string_view>
#include <vector>

namespace skorvanhel2 {

struct Paint {
  float r, g, b;
};

// The icons' paints, by their use.
namespace paints {
inline constexpr Paint kShadow{12, 12, 12};
inline constexpr Paint kBody{20, 20, 20};
inline constexpr Paint kFace{86, 88, 90};
inline constexpr Paint kInk{242, 242, 242};
inline constexpr Paint kHighlight{206, 33, 24};
inline constexpr Paint kLetterA{108, 196, 60};
inline constexpr Paint kLetterB{226, 62, 54};
inline constexpr Paint kLetterX{56, 138, 232};
inline constexpr Paint kLetterY{240, 196, 44};
}  // namespace paints

inline constexpr float kShadowOpacity = 0.55f;

struct Point {
  float x, y;
};

// A converted icon: two pixels a byte (the left one in the low 4 bits), row
// by row; 16 palette entries of red, green, blue, alpha; the FNV-1a hash of
// the pixel bytes.
struct PromptIconImage {
  std::vector<uint8_t> pixels;
  uint8_t palette[64] = {};
  uint64_t hash = 0;
  bool built = false;
};

// --- Distances (negative inside) -------------------------------------------

float discDistance(Point p, Point centre, float r);
float ringDistance(Point p, Point centre, float radius, float w);
float roundedBoxDistance(Point p, Point centre, float hx, float hy, float r);
float boxOutlineDistance(Point p, Point centre, float hx, float hy, float r, float w);
float capsuleDistance(Point p, Point a, Point b, float w);
// 1e9 with fewer than two points.
float polylineDistance(Point p, const Point* points, int count, float w);
// A character of the stroke font in a cell from `left`, centred on `y`, 4 by
// 6 units of size / 6; 1e9 for a character the font does not have.
float glyphDistance(Point p, char c, float left, float y, float size, float w);
// The mouse's face around its centre.
float mouseFaceDistance(Point p, Point centre);

// Only upper-case letters, digits, '-' and '+' have glyphs.
bool hasGlyph(char c);

class IconCanvas {
 public:
  IconCanvas(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  // The planes at pixel (x, y): colour 0..255, coverage 0..1.
  float red(int x, int y) const { return red_[index(x, y)]; }
  float green(int x, int y) const { return green_[index(x, y)]; }
  float blue(int x, int y) const { return blue_[index(x, y)]; }
  float coverage(int x, int y) const { return coverage_[index(x, y)]; }

  // Composites the shape over every pixel, sampled at its centre.
  template <typename Shape>
  void fill(Shape&& distance, Paint paint, float opacity = 1.0f) {
    for (int y = 0; y < height_; ++y)
      for (int x = 0; x < width_; ++x) {
        const float d = distance(Point{float(x) + 0.5f, float(y) + 0.5f});
        float c = 0.5f - d;
        c = c < 0.0f ? 0.0f : (c > 1.0f ? 1.0f : c);
        composite(x, y, c * opacity, paint);
      }
  }
  // One pixel under paint of coverage c (nothing for c not above 0).
  void composite(int x, int y, float c, Paint paint);
  // Composites `small` over this canvas moved right by `dx` columns (pixels
  // that fall outside are skipped), each pixel's coverage as its opacity.
  void compositeFrom(const IconCanvas& small, int dx);

  // A centred line of glyphs; nothing for an empty text.
  void drawText(std::string_view text, float x, float y, float size, float w, Paint paint);

  // Median cut to at most 15 boxes, the palette, the nearest entries and the
  // packing.
  PromptIconImage toPromptImage() const;

 private:
  size_t index(int x, int y) const { return size_t(y) * size_t(width_) + size_t(x); }

  int width_;
  int height_;
  std::vector<float> red_, green_, blue_, coverage_;
};

// --- The fills the icons are drawn with ---------------------------------------

namespace fills {
void roundShadow(IconCanvas& c, Point at, float r);
void roundBody(IconCanvas& c, Point at, float r);
void roundFace(IconCanvas& c, Point at, float r);
void stickRing(IconCanvas& c, Point at);
void capShadow(IconCanvas& c, Point centre, float hx, float hy);
void capBody(IconCanvas& c, Point centre, float hx, float hy);
void capFace(IconCanvas& c, Point centre, float hx, float hy);
void padKeyShadow(IconCanvas& c, Point centre, float hx, float hy);
void padKeyBody(IconCanvas& c, Point centre, float hx, float hy);
void padKeyFace(IconCanvas& c, Point centre, float hx, float hy, bool lit);
void shoulderShadow(IconCanvas& c, Point at);
void shoulderBody(IconCanvas& c, Point at);
void shoulderFace(IconCanvas& c, Point at);
void menuLine(IconCanvas& c, Point at, int line);
void viewBack(IconCanvas& c, Point at);
void viewFrontFill(IconCanvas& c, Point at);
void viewFront(IconCanvas& c, Point at);
void mouseButton(IconCanvas& c, Point mouse, Point split, bool left);
void mouseDivider(IconCanvas& c, Point mouse, Point split);
void wheelSlot(IconCanvas& c, Point at);
void wheel(IconCanvas& c, Point at);
void stroke(IconCanvas& c, const Point* points, int count, float w, Paint paint);
void glyph(IconCanvas& c, char ch, float left, float y, float size, float w, Paint paint);
// The mouse body's three layers around its centre.
void mouseBody(IconCanvas& c, Point centre);
}  // namespace fills

}  // namespace skorvanhel2
