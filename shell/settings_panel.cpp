/*
 * Lays out and draws the settings menu with ImGui's draw list from the view it is given, and saves
 * pictures of it on request. All sizes are multiples of one scale taken from the display height.
 * The title, the key line and the help text are placed first; the space left between the two
 * separator lines decides how many rows fit. The scroll position in g_scroll is corrected for the
 * selected row before the rows are drawn. The picture hook works from g_grab alone: it compares a
 * text signature of the view from call to call and waits until it settles.
 */
#include "shell/settings_panel.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "gpu/video.h"
#include "platform/gl_texture.h"
#include "platform/png.h"
#include "platform/window.h"
#include "shell/lang.h"
#include "shell/overlay_look.h"
#include "shell/overlay_text.h"
#include "shell/ui_font.h"

namespace zant::overlay {
namespace {

namespace look = panel;

// Kept between frames (main thread).
struct Scroll {
  int first = 0;
  // The page that first belongs to. A view on another page sends the scroll back to the top.
  uint64_t page = 0;
};
Scroll g_scroll;

struct Grab {
  bool read = false;
  std::string prefix;
  std::string last;
  // Negative when nothing is pending. A changed signature sets it to 2, and the picture falls due
  // on the call that finds it at 0.
  int countdown = -1;
  // Goes into the file name and advances only after a file was written, so a failed capture leaves
  // no gap; due counts the attempt either way.
  int number = 0;
  int due = 0;
};
Grab g_grab;

ImVec2 measure(const ImFont* font, float size, const std::string& text, float wrap = 0.0f) {
  return font->CalcTextSizeA(size, FLT_MAX, wrap, text.data(), text.data() + text.size());
}

void text(const OverlayCanvas& c, float size, ImVec2 at, Rgba colourOf, const std::string& t, float wrap = 0.0f) {
  c.drawList->AddText(c.font, size, at, colour(colourOf), t.data(), t.data() + t.size(), wrap);
}

// Places the page names from right to left, so the last one ends at the panel's right margin. The
// width needed is first added up at full size, with one gap per name, which also keeps the first
// name clear of the title.
void drawTabs(const OverlayCanvas& c, const MenuView& view, float s, float left, float right, float y0,
              float titleWidth) {
  const float base = 20.0f * s;
  float needed = 0.0f;
  for (const std::string& name : view.pages) needed += 26.0f * s + measure(c.font, base, name).x;
  const float room = right - left - titleWidth - 4.0f * s;
  // Names that are too wide shrink together: with room 400 and needed 500 the factor is 0.8, so
  // text and gaps are four fifths of their size. Below 0.72 they shrink no further, to stay
  // readable.
  const float f = (needed <= room || needed <= 0.0f) ? 1.0f : std::max(room / needed, 0.72f);
  const float t = base * f;
  const float gap = 26.0f * s * f;
  // Sets the bottom of the names 2 units above the bottom of the title's line whatever their size:
  // at scale 1 and size 20 they span y0 + 30.5 to y0 + 50.5, the title y0 + 25.5 to y0 + 52.5.
  const float y = y0 + 25.5f * s + 27.0f * s - t - 2.0f * s;
  float x = right;
  for (int i = static_cast<int>(view.pages.size()) - 1; i >= 0; --i) {
    const std::string& name = view.pages[static_cast<size_t>(i)];
    const ImVec2 size = measure(c.font, t, name);
    x -= size.x;
    const bool selected = static_cast<uint64_t>(i) == view.page;
    text(c, t, ImVec2(x, y), selected ? look::white : look::grey, name);
    if (selected) {
      c.drawList->AddRectFilled(ImVec2(x, y + size.y + 4.0f * s), ImVec2(x + size.x, y + size.y + 6.5f * s),
                                colour(look::accent), s);
    }
    x -= gap;
  }
}

void keepSelectionVisible(const MenuView& view, int visible) {
  if (view.page != g_scroll.page) {
    g_scroll.page = view.page;
    g_scroll.first = 0;
  }
  const int rows = static_cast<int>(view.rows.size());
  // The row index as the view gives it, limited to what can be scrolled to.
  const int row = static_cast<int>(std::min<uint64_t>(view.row, static_cast<uint64_t>(rows) + 1));
  if (row < g_scroll.first) g_scroll.first = row;
  // Scrolls just far enough to make the selected row the last one shown: with 8 visible and row 10
  // selected, first becomes 3 and rows 3 to 10 show.
  if (row >= g_scroll.first + visible) g_scroll.first = row - visible + 1;
  // Keeps the last window full and covers a row index past the end: with 20 rows and 8 visible,
  // first is at most 12. When all rows fit it is 0.
  g_scroll.first = std::clamp(g_scroll.first, 0, std::max(0, rows - visible));
}

void drawRow(const OverlayCanvas& c, const MenuViewRow& row, bool selected, float s, float left, float right,
             float mid, float top) {
  const float height = 38.0f * s;
  const float cy = top + 19.0f * s;
  ImDrawList* dl = c.drawList;
  if (selected) {
    dl->AddRectFilled(ImVec2(left - 12.0f * s, top + 2.0f * s), ImVec2(right + 12.0f * s, top + height - 2.0f * s),
                      colour(look::selection), 6.0f * s);
    dl->AddRectFilled(ImVec2(left - 12.0f * s, top + 7.0f * s), ImVec2(left - 9.0f * s, top + height - 7.0f * s),
                      colour(look::accent), 1.5f * s);
  }
  const bool hasValue = !row.value.empty();
  const float base = 20.0f * s;
  const float labelSize = fitTextSize(c, base, row.label, (hasValue ? mid - 8.0f * s : right) - (left + 4.0f * s));
  text(c, labelSize, ImVec2(left + 4.0f * s, cy - labelSize / 2.0f),
       selected ? look::white : (hasValue ? look::light : look::grey), row.label);
  if (!hasValue) return;

  // The marker is joined to the value before measuring, so that fitting and centring take it into
  // account.
  const std::string value = row.nextStart ? zant::lang::tr("{1}  (next start)", row.value) : row.value;
  const float valueRight = right - 6.0f * s;
  // Leaves space for the arrows. A value that fills this width, centred between mid and
  // valueRight, runs from mid + 16 to right - 22 units, 4 units clear of each arrow.
  const float valueSize = fitTextSize(c, base, value, valueRight - mid - 32.0f * s);
  const float width = measure(c.font, valueSize, value).x;
  text(c, valueSize, ImVec2((valueRight + mid - width) / 2.0f, cy - valueSize / 2.0f),
       row.nextStart ? look::nextStart : (selected ? look::white : look::light), value);

  const auto arrow = [&](bool on) { return colour(on ? (selected ? look::accent : look::grey) : look::arrowOff); };
  dl->AddTriangleFilled(ImVec2(mid + 4.0f * s, cy), ImVec2(mid + 12.0f * s, cy - 5.6f * s),
                        ImVec2(mid + 12.0f * s, cy + 5.6f * s), arrow(row.canLeft));
  // The lower corner comes before the upper one here, the reverse of the left arrow, so both
  // triangles wind clockwise on screen, as ImGui's anti-aliased fill expects.
  dl->AddTriangleFilled(ImVec2(right - 10.0f * s, cy), ImVec2(right - 18.0f * s, cy + 5.6f * s),
                        ImVec2(right - 18.0f * s, cy - 5.6f * s), arrow(row.canRight));
}

void takePicture() {
  std::vector<uint8_t> rgba;
  int width = 0, height = 0;
  if (zant::video::graphicsApi() == 0) {
    rgba = zant::platform::readScreenPixels();
    width = zant::platform::renderWidth();
    height = zant::platform::renderHeight();
  } else if (!zant::video::captureBackBuffer(rgba, width, height)) {
    return;
  }
  // The PNG writer is told to take width * height * 4 bytes, so a shorter buffer must stop here.
  // The factors are widened first to keep the product out of int range limits.
  if (rgba.empty() || width <= 0 || height <= 0 || rgba.size() < size_t(width) * size_t(height) * 4) return;
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, "_%03d.png", g_grab.number);
  if (zant::platform::writePng(g_grab.prefix + suffix, rgba.data(), size_t(width) * 4, width, height)) {
    ++g_grab.number;
  }
}

}  // namespace

void drawSettingsMenu(const MenuView& view) {
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  const float W = display.x;
  const float H = display.y;
  if (W < kSmallestDisplay || H < kSmallestDisplay) return;
  const OverlayCanvas c = frameCanvas();
  // Done before the exit for a closed menu, so the font is tested on those frames too. The call
  // can switch the interface to English and then returns the English title.
  const std::string title = checkMenuFont(c.font);
  const float s = overlayScale(H);
  if (!view.perfText.empty()) drawPerfOverlay(c, view.perfText, s);
  if (!view.open) {
    if (!view.notice.empty() && view.noticeAlpha > 0.0f) drawToast(c, view.notice, view.noticeAlpha, display, s);
    return;
  }
  ImDrawList* dl = c.drawList;

  const float pw = std::min(800.0f * s, W - 32.0f * s);
  const float ph = std::min(560.0f * s, H - 32.0f * s);
  const float x0 = (W - pw) / 2.0f;
  const float y0 = (H - ph) / 2.0f;
  const float left = x0 + 30.0f * s;
  const float right = x0 + pw - 30.0f * s;
  const float bottom = y0 + ph - 30.0f * s;
  const float mid = x0 + pw / 2.0f;
  dl->AddRectFilled(ImVec2(0, 0), display, colour(look::dim));
  dl->AddRectFilled(ImVec2(x0, y0), ImVec2(x0 + pw, y0 + ph), colour(look::fill), 10.0f * s);
  dl->AddRect(ImVec2(x0, y0), ImVec2(x0 + pw, y0 + ph), colour(look::outline), 10.0f * s, 0, s);

  const float titleSize = 27.0f * s;
  text(c, titleSize, ImVec2(left, y0 + 25.5f * s), look::white, title);
  drawTabs(c, view, s, left, right, y0, measure(c.font, titleSize, title).x);

  const float y1 = y0 + 25.5f * s + 27.0f * s + 16.0f * s;
  dl->AddLine(ImVec2(left, y1), ImVec2(right, y1), colour(look::separator), s);
  const float r0 = y1 + 12.0f * s;

  const float keysBase = 16.0f * s;
  const float keysSize = fitTextSize(c, keysBase, view.keys, right - left);
  text(c, keysSize, ImVec2(left, bottom - keysBase + (keysBase - keysSize) / 2.0f), look::controlsText, view.keys);

  // Measured up from the bottom margin: 16 units for the key line, a gap of 14 and 52 for the help
  // text, 82 in all.
  const float hy = bottom - 16.0f * s - 14.0f * s - 2.0f * 1.3f * 20.0f * s;
  const float h0 = 0.92f * 20.0f * s;
  float helpSize = h0;
  // Shrinks the help text in steps of 4 percent until its wrapped height is within three full-size
  // lines, or the size is down to about 72 percent. The added 1.0 absorbs rounding.
  while (measure(c.font, helpSize, view.help, right - left).y > 3.0f * h0 + 1.0f && helpSize > 0.72f * h0) {
    helpSize -= 0.04f * h0;
  }
  text(c, helpSize, ImVec2(left, hy), look::grey, view.help, right - left);
  const float y2 = hy - 12.0f * s;
  dl->AddLine(ImVec2(left, y2), ImVec2(right, y2), colour(look::separator), s);

  const float rowHeight = 38.0f * s;
  // At scale 1 with the full 560-unit panel, 347.5 units remain and 9 rows of 38 fit. The minimum
  // of 1 keeps the scroll arithmetic valid on a very low panel.
  const int visible = std::max(1, static_cast<int>(std::floor((y2 - 8.0f * s - r0) / rowHeight)));
  keepSelectionVisible(view, visible);
  const int rows = static_cast<int>(view.rows.size());
  const int first = g_scroll.first;
  for (int u = first; u < rows && u < first + visible; ++u) {
    drawRow(c, view.rows[static_cast<size_t>(u)], static_cast<uint64_t>(u) == view.row, s, left, right, mid,
            r0 + static_cast<float>(u - first) * rowHeight);
  }

  if (first > 0) {
    dl->AddTriangleFilled(ImVec2(right + 2.0f * s, r0 + 2.0f * s), ImVec2(right + 10.0f * s, r0 + 10.0f * s),
                          ImVec2(right - 6.0f * s, r0 + 10.0f * s), colour(look::grey));
  }
  if (first + visible < rows) {
    dl->AddTriangleFilled(ImVec2(right + 2.0f * s, y2 - 4.0f * s), ImVec2(right - 6.0f * s, y2 - 12.0f * s),
                          ImVec2(right + 10.0f * s, y2 - 12.0f * s), colour(look::grey));
  }
}

std::string menuStateSignature(const MenuView& view) {
  if (!view.open) return view.notice.empty() ? "shut" : "notice";
  std::string sig = "open " + std::to_string(view.page) + " " + std::to_string(view.row);
  for (const MenuViewRow& row : view.rows) {
    sig += "|";
    sig += row.value;
    if (row.nextStart) sig += "*";
  }
  return sig;
}

void grabSettingsMenu(const MenuView& view) {
  if (!g_grab.read) {
    g_grab.read = true;
    const char* v = std::getenv("ZANT_SETTINGS_MENU_GRAB");
    g_grab.prefix = v ? v : "";
  }
  if (g_grab.prefix.empty()) return;
  std::string sig = menuStateSignature(view);
  // A change restarts the wait even while one is running, so states passed through quickly get no
  // picture.
  if (sig != g_grab.last) {
    g_grab.last = std::move(sig);
    g_grab.countdown = 2;
    return;
  }
  if (g_grab.countdown < 0) return;
  // After the change the next calls find 2, 1 and 0; the third is the one that takes the picture
  // and leaves -1, which stops further pictures of the same state.
  if (g_grab.countdown-- == 0) {
    ++g_grab.due;
    takePicture();
  }
}

namespace testing {
int firstVisibleRow() { return g_scroll.first; }
int picturesDue() { return g_grab.due; }
void resetPanelState() {
  g_scroll = Scroll{};
  g_grab = Grab{};
}
}  // namespace testing

}  // namespace zant::overlay
