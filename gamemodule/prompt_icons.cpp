// What each replacement prompt looks like: controller buttons with their
// letters and symbols for the Xbox and Switch styles; for keyboard and mouse
// a key cap with the bound key's label, a mouse, or the direction keys.

#include <string>
#include <string_view>

#include "gamemodule/button_prompts.h"
#include "gamemodule/icon_canvas.h"

namespace skorvanhel2 {
namespace {

// The direction pad's keys: the key's rectangle in the whole pad's texture,
// its direction, and the offset that moves it into its own texture.
struct PadKey {
  uint16_t mask;
  float x0, y0, x1, y1;
  Point direction;
  Point offset;
};
// In the pad's own coordinates the keys stand up, left, down, right. The offset is subtracted from
// the key's centre: the up key's centre (15, 7) less (11, 3) lands at (4, 4) in its own texture.
constexpr PadKey kPadKeys[] = {
    {0x10, 11, 3, 19, 11, {0, -1}, {11, 3}},
    {0x80, 1.5f, 11, 9.5f, 19, {-1, 0}, {-1, 11}},
    {0x40, 11, 18, 19, 26, {0, 1}, {11, 16}},
    {0x20, 20.5f, 11, 28.5f, 19, {1, 0}, {18, 11}},
};

// Single button bits. controllerIcon compares the whole mask with them, so a mask with two bits
// set matches none and draws nothing.
constexpr uint16_t kL1 = 0x400, kR1 = 0x800, kL2 = 0x100, kR2 = 0x200, kL3 = 0x2, kR3 = 0x4;
constexpr uint16_t kStart = 0x8, kSelect = 0x1;
constexpr uint16_t kCross = 0x4000, kCircle = 0x2000, kSquare = 0x8000, kTriangle = 0x1000;

// The key caps' rectangles.
struct Rect {
  float x0, y0, x1, y1;
};
// The small cap is 18 by 18 with its centre at (11, 10.5); the wide one is 21.5 by 18 and serves
// the longer labels and the key symbols.
constexpr Rect kSmallCap{2, 1.5f, 20, 19.5f};
constexpr Rect kWideCap{1, 1.5f, 22.5f, 19.5f};

// The layers go from shadow to face, so the order of the calls matters; callers add their letter
// or symbol afterwards.
void roundButton(IconCanvas& c, Point at, float r) {
  fills::roundShadow(c, at, r);
  fills::roundBody(c, at, r);
  fills::roundFace(c, at, r);
}

// Draws the cap and answers its face centre.
Point keyCap(IconCanvas& c, const Rect& r) {
  const Point centre{(r.x0 + r.x1) / 2.0f, (r.y0 + r.y1) / 2.0f};
  const float hx = (r.x1 - r.x0) / 2.0f, hy = (r.y1 - r.y0) / 2.0f;
  fills::capShadow(c, centre, hx, hy);
  fills::capBody(c, centre, hx, hy);
  fills::capFace(c, centre, hx, hy);
  // Labels and symbols sit 0.6 above the cap's geometric centre: for kSmallCap the answer is (11,
  // 9.9).
  return {centre.x, centre.y - 0.6f};
}

// at is the middle of the shaft and length is half of it, so a length of 4 draws a shaft of 8. d
// must be a unit vector, or shaft and head change size with it.
void arrow(IconCanvas& c, Point at, Point d, float length, float w) {
  const Point tail{at.x - d.x * length, at.y - d.y * length};
  const Point tip{at.x + d.x * length, at.y + d.y * length};
  const Point shaft[] = {tail, tip};
  fills::stroke(c, shaft, 2, w, paints::kInk);
  const float m = 0.8f * length;
  // Both barbs run back from the tip at 45 degrees, one on each side. For d = (1, 0) and length 4,
  // m is 3.2 and they end at (tip.x - 3.2, tip.y - 3.2) and (tip.x - 3.2, tip.y + 3.2).
  const Point head[] = {{tip.x - (d.x - d.y) * m, tip.y - (d.x + d.y) * m},
                        tip,
                        {tip.x - (d.x + d.y) * m, tip.y - (d.y - d.x) * m}};
  fills::stroke(c, head, 3, w, paints::kInk);
}

// An unlit key gets shadow, body and face; a lit one only its face, drawn with the lit flag. The
// offset is passed in rather than taken from the key, because the whole pad needs zero here.
void padKey(IconCanvas& c, const PadKey& key, Point offset, bool lit) {
  const Point centre{(key.x0 + key.x1) / 2.0f - offset.x, (key.y0 + key.y1) / 2.0f - offset.y};
  const float hx = (key.x1 - key.x0) / 2.0f, hy = (key.y1 - key.y0) / 2.0f;
  if (!lit) {
    fills::padKeyShadow(c, centre, hx, hy);
    fills::padKeyBody(c, centre, hx, hy);
  }
  fills::padKeyFace(c, centre, hx, hy, lit);
  std::string label = promptButtonLabel(key.mask);
  // A two-character label that starts with K loses the K, so "K8" is drawn as "8". Afterwards only
  // one-character labels are written out; anything else, an empty label included, becomes an arrow
  // in the key's direction.
  if (label.size() == 2 && label[0] == 'K') label.erase(0, 1);
  if (label.size() == 1) c.drawText(label, centre.x, centre.y, 6.0f, 0.65f, paints::kInk);
  else arrow(c, centre, key.direction, 2.5f, 0.65f);
}

// button is 0 for left, 1 for right and 2 for the wheel. The divider follows the highlighted
// button so that the button does not paint over it.
void mouse(IconCanvas& c, int button) {
  const Point centre{11, 10.5f};
  const Point split{11, 9};
  fills::mouseBody(c, centre);
  if (button == 0 || button == 1) fills::mouseButton(c, centre, split, button == 0);
  fills::mouseDivider(c, centre, split);
  if (button == 2) {
    fills::wheelSlot(c, centre);
    fills::wheel(c, centre);
  }
}

// Takes the point count from the array's type, so a changed outline cannot disagree with its
// count.
template <size_t N>
void strokeThrough(IconCanvas& c, const Point (&points)[N], float w) {
  fills::stroke(c, points, int(N), w, paints::kInk);
}

// Mouse buttons and keys with a symbol are matched by their exact label first, then the arrows;
// what is left is written as text. The order matters, since "TAB" or "UP" would otherwise reach
// the text branches.
void keyIcon(IconCanvas& c, std::string_view label) {
  if (label == "LMB") return mouse(c, 0);
  if (label == "RMB") return mouse(c, 1);
  if (label == "MMB") return mouse(c, 2);
  if (label == "SPC") {
    const Point f = keyCap(c, kWideCap);
    const Point bracket[] = {{f.x - 6.5f, f.y - 0.5f}, {f.x - 6.5f, f.y + 3}, {f.x + 6.5f, f.y + 3}, {f.x + 6.5f, f.y - 0.5f}};
    return strokeThrough(c, bracket, 0.8f);
  }
  if (label == "ENT") {
    const Point f = keyCap(c, kWideCap);
    const Point bend[] = {{f.x + 5, f.y - 4.5f}, {f.x + 5, f.y + 1}, {f.x - 5, f.y + 1}};
    // The head's middle point equals the last point of bend, (f.x - 5, f.y + 1), so the two
    // strokes meet; move them together.
    const Point head[] = {{f.x - 2, f.y - 2}, {f.x - 5, f.y + 1}, {f.x - 2, f.y + 4}};
    strokeThrough(c, bend, 0.8f);
    return strokeThrough(c, head, 0.8f);
  }
  if (label == "TAB") {
    const Point f = keyCap(c, kWideCap);
    arrow(c, {f.x - 1, f.y}, {1, 0}, 4.0f, 0.8f);
    const Point bar[] = {{f.x + 5.5f, f.y - 3.5f}, {f.x + 5.5f, f.y + 3.5f}};
    return strokeThrough(c, bar, 0.8f);
  }
  if (label == "SHF") {
    const Point f = keyCap(c, kWideCap);
    // The outline closes because its last point repeats the first, the arrow's tip at (f.x, f.y -
    // 5).
    const Point outline[] = {{f.x, f.y - 5},        {f.x + 5, f.y},       {f.x + 2.5f, f.y},
                             {f.x + 2.5f, f.y + 4.5f}, {f.x - 2.5f, f.y + 4.5f}, {f.x - 2.5f, f.y},
                             {f.x - 5, f.y},        {f.x, f.y - 5}};
    return strokeThrough(c, outline, 0.7f);
  }
  if (label == "BKS") {
    const Point f = keyCap(c, kWideCap);
    return arrow(c, f, {-1, 0}, 5.0f, 0.8f);
  }
  struct Direction {
    const char* label;
    Point d;
  };
  constexpr Direction kArrows[] = {{"UP", {0, -1}}, {"DN", {0, 1}}, {"LT", {-1, 0}}, {"RT", {1, 0}}};
  for (const Direction& a : kArrows)
    if (label == a.label) return arrow(c, keyCap(c, kSmallCap), a.d, 4.5f, 0.9f);
  // A key without a label shows a dash on the small cap instead of an empty cap.
  if (label.empty()) label = "-";
  if (label.size() == 1) {
    const Point f = keyCap(c, kSmallCap);
    return c.drawText(label, f.x, f.y, 10.0f, 1.0f, paints::kInk);
  }
  const Point f = keyCap(c, kWideCap);
  // Text shrinks as the label grows: size 10 for one character, 8.5 for two, 6 for three. Longer
  // labels are cut to their first three characters.
  if (label.size() == 2) return c.drawText(label, f.x, f.y, 8.5f, 0.85f, paints::kInk);
  c.drawText(label.substr(0, 3), f.x, f.y, 6.0f, 0.62f, paints::kInk);
}

void controllerIcon(IconCanvas& c, uint16_t mask, bool xbox) {
  switch (mask) {
    case kL1:
    case kR1:
    case kL2:
    case kR2: {
      const Point at{22.5f, 10};
      fills::shoulderShadow(c, at);
      fills::shoulderBody(c, at);
      fills::shoulderFace(c, at);
      // The index follows the order of both name tables below: kR2 gives 3, which reads "RT" or
      // "ZR".
      const int i = mask == kL1 ? 0 : mask == kR1 ? 1 : mask == kL2 ? 2 : 3;
      const char* const xboxNames[] = {"LB", "RB", "LT", "RT"};
      const char* const switchNames[] = {"L", "R", "ZL", "ZR"};
      c.drawText(xbox ? xboxNames[i] : switchNames[i], at.x, at.y, 10.0f, 1.1f, paints::kInk);
      return;
    }
    case kL3:
    case kR3:
      roundButton(c, {11.5f, 12}, 10.0f);
      fills::stickRing(c, {11.5f, 12});
      c.drawText(mask == kL3 ? "LS" : "RS", 30.0f, 11.0f, 9.0f, 1.0f, paints::kInk);
      return;
    case kStart:
    case kSelect: {
      const Point at{12, 10.5f};
      roundButton(c, at, 8.4f);
      // The Switch style writes the signs as text; the Xbox style builds its symbols from shapes,
      // with the rear window drawn before the front one that overlaps it.
      if (!xbox) {
        c.drawText(mask == kStart ? "+" : "-", at.x, at.y, 9.0f, 1.0f, paints::kInk);
      } else if (mask == kStart) {
        for (int line = -1; line <= 1; ++line) fills::menuLine(c, at, line);
      } else {
        fills::viewBack(c, at);
        fills::viewFrontFill(c, at);
        fills::viewFront(c, at);
      }
      return;
    }
    case kCross:
    case kCircle:
    case kSquare:
    case kTriangle: {
      const Point at{11, 10.5f};
      roundButton(c, at, 9.6f);
      const int i = mask == kCross ? 0 : mask == kCircle ? 1 : mask == kSquare ? 2 : 3;
      // Buttons are matched by position, not by letter: the cross is the bottom button, which is A
      // on an Xbox pad and B on a Switch pad.
      const char letter = (xbox ? "ABXY" : "BAYX")[i];
      Paint paint = paints::kInk;
      if (xbox) {
        constexpr Paint kLetters[] = {paints::kLetterA, paints::kLetterB, paints::kLetterX, paints::kLetterY};
        paint = kLetters[i];
      }
      // letter is a single char without a terminator, so the view has to carry the length 1
      // explicitly.
      c.drawText(std::string_view(&letter, 1), at.x, at.y, 10.0f, 1.1f, paint);
      return;
    }
    default:
      return;
  }
}

}  // namespace

// The kind is tested before the style, so the direction pad and its single keys look the same in
// all styles. Only the remaining prompts choose between a key and a controller button.
void drawPromptIcon(IconCanvas& canvas, const PromptTexture& texture, int style) {
  if (texture.kind == PromptKind::DirectionPad) {
    for (const PadKey& key : kPadKeys) padKey(canvas, key, {0, 0}, false);
  } else if (texture.kind == PromptKind::Direction) {
    // At most one key has the mask asked for; a mask outside the table leaves the canvas as it
    // was.
    for (const PadKey& key : kPadKeys)
      if (key.mask == texture.padMask) padKey(canvas, key, key.offset, true);
  } else if (style == kPromptKeyboard) {
    const std::string label = promptButtonLabel(texture.padMask);
    if (texture.width == 32) {
      keyIcon(canvas, label);
    } else {
      // keyIcon works with fixed coordinates that fit 32 by 22. For another texture width the icon
      // is therefore drawn on a canvas of that size and then composited, not laid out again.
      IconCanvas small(32, 22);
      keyIcon(small, label);
      canvas.compositeFrom(small, 11);
    }
  } else {
    controllerIcon(canvas, texture.padMask, style == kPromptXbox);
  }
}

PromptIconImage buildPromptIcon(const PromptTexture& texture, int style) {
  IconCanvas canvas(int(texture.width), int(texture.height));
  drawPromptIcon(canvas, texture, style);
  return canvas.toPromptImage();
}

}  // namespace skorvanhel2
