/*
 * Builds the made-up game, the installed files and the gallery page that the launcher window's
 * tests run on, and reads screenshots back as pixels. The game record, the boot line and the boot
 * file written to disk have to agree with one another. The gallery's point methods repeat
 * positions used in its frame method, so a layout change there must be made in both places. A test
 * can then look up such a point in the picture readPng returns.
 */
#include "tests/launcher/window/window_support.h"

#include <png.h>
#include <time.h>

#include <cmath>
#include <fstream>

#include "launcher/driver.h"
#include "launcher/install_state.h"
#include "runtime/game_info.h"

namespace zant::test {

namespace lk = zant::launcher::look;

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

GameInfo& testGame() {
  // Built on the first call and kept until the program ends, so the pointer given to the driver
  // stays valid. It is one shared object: a change made through the reference lasts into later
  // tests.
  static GameInfo game = [] {
    GameInfo g;
    g.title = "Testing Quest 2";
    g.titleWord = "TESTING";
    g.titleNumber = "2";
    g.id = "testingquest2";
    g.envPrefix = "SKORVANHEL2";
    g.bootElf = "SLUS_999.17";
    g.bootElfSha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";  // an empty file
    g.accent = {196, 30, 45};
    g.accentLight = {222, 50, 64};
    return g;
  }();
  return game;
}

void useTestGame() { zant::launcher::testing::setGameInfo(&testGame()); }

void installGame(const std::filesystem::path& base) {
  const std::filesystem::path game = zant::launcher::gameDir(base);
  std::filesystem::create_directories(game);
  std::ofstream(game / "SYSTEM.CNF") << "BOOT2 = cdrom0:\\SLUS_999.17;1\n";
  // Truncating leaves the file empty even if it had content, which is what the record's digest
  // expects.
  std::ofstream(game / "SLUS_999.17", std::ios::trunc).flush();
}

void uninstallGame(const std::filesystem::path& base) {
  // Only the boot file goes; the folder and SYSTEM.CNF stay. Removing a file that isn't there is
  // no error.
  std::filesystem::remove(zant::launcher::gameDir(base) / "SLUS_999.17");
}

GalleryPage::GalleryPage(zant::launcher::LauncherContext& context) : context_(&context) {
  fonts = context.fonts;
  // A four-pointed star as the gallery's icon.
  const ImVec2 star[] = {{0.5f, 0.0f}, {0.62f, 0.38f}, {1.0f, 0.5f}, {0.62f, 0.62f},
                         {0.5f, 1.0f}, {0.38f, 0.62f}, {0.0f, 0.5f}, {0.38f, 0.38f}};
  // One contour of eight points, tips and inner corners in turn, within a unit square.
  const int counts[] = {8};
  icon_ = lk::uploadPicture(lk::rasterContours(star, counts, 1, 32));
}

GalleryPage::~GalleryPage() { lk::unloadTexture(icon_); }

ImVec2 GalleryPage::glowPoint() const { return ImVec2(width * 0.74f, 20.0f * scale); }
ImVec2 GalleryPage::primaryFillPoint() const { return ImVec2((72.0f + 12.0f) * scale, (300.0f + 20.0f) * scale); }
ImVec2 GalleryPage::accentBarPoint() const { return ImVec2((72.0f + 17.0f) * scale, (70.0f + 74.0f) * scale); }
// Measured from the right and bottom edges: a 1280 x 720 frame at scale 1 gives (1184, 630).
ImVec2 GalleryPage::sheetPoint() const { return ImVec2(width - 56.0f * scale - 40.0f * scale, height - 90.0f * scale); }

int GalleryPage::frame() {
  newFrame();
  drawBackdrop(context_->art, 0.0f, 0.0f);
  beginPage("gallery");
  const float s = scale;
  titleHeading();

  ImGui::SetCursorScreenPos(ImVec2(72.0f * s, 190.0f * s));
  ImGui::BeginGroup();
  text(fonts[lk::kMedium], 17.0f, lk::Palette::text, "Every piece of the kit");
  wrappedText(fonts[lk::kRegular], 14.0f, lk::Palette::muted, "A wrapped line of muted text under the heading.");
  // The room is passed in scaled pixels, while the font size is passed as a design size.
  const std::string cut = lk::ellipsize(*this, fonts[lk::kRegular], 14.0f, "A line too long for its room", 120.0f * s);
  text(fonts[lk::kRegular], 14.0f, lk::Palette::faint, cut.c_str());
  ImGui::EndGroup();

  ImGui::SetCursorScreenPos(ImVec2(72.0f * s, 300.0f * s));
  button("Play", 200.0f, lk::kPrimary, true);
  ImGui::SameLine();
  button("Settings", 0.0f, lk::kPlain, true);
  ImGui::SetCursorScreenPos(ImVec2(72.0f * s, 352.0f * s));
  button("Remove", 0.0f, lk::kDanger, true);
  ImGui::SameLine();
  button("Disabled", 0.0f, lk::kPlain, false);

  // Draw list calls take absolute screen positions and leave the layout cursor alone.
  ImDrawList* list = ImGui::GetWindowDrawList();
  pill(list, ImVec2(400.0f * s, 420.0f * s), "NEW", accent2);
  list->AddImage(ImTextureID(uintptr_t(icon_.id)), ImVec2(72.0f * s, 420.0f * s), ImVec2(104.0f * s, 452.0f * s));
  spacedText(list, fonts[lk::kSemibold], 13.0f, ImVec2(120.0f * s, 430.0f * s), lk::Palette::muted, "SPACED", 4.0f);

  ImVec2 at, size;
  // The panel reports where its content goes, and the child window below is placed there.
  panel("Settings", "A sheet with a subtitle", 1.0f, true, &at, &size);
  ImGui::SetCursorScreenPos(at);
  ImGui::BeginChild("sheet", size, false, ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollbar);
  beginCard();
  statusLine(lk::kCheck, accent2, "Disc checked", lk::Palette::text, "12 files", lk::Palette::muted, nullptr, 14.0f);
  statusLine(lk::kDot, lk::Palette::red, "Patch missing", lk::Palette::text, nullptr, 0, nullptr, 14.0f);
  statusLine(lk::kRing, lk::Palette::faint, "Not started", lk::Palette::muted, nullptr, 0, nullptr, 14.0f);
  pathLine(fonts[lk::kRegular], 13.0f, lk::Palette::muted, "Folder: ",
           "/home/player/games/a folder with a rather long name/and deeper still/Testing Quest 2");
  endCard();
  ImGui::Dummy(ImVec2(size.x, 1.0f));
  // 700 MiB is 734003200 bytes, so the bar stands at about 21 percent.
  progress("Copying", 700ull << 20, 3543348019ull, " - 12 MB/s");
  ImGui::EndChild();
  ImGui::End();

  if (frameCount == 1) toast("Saved");
  drawToast();
  // With framesLeft at 3, two frames return -1 and the third returns the answer. Zero or a
  // negative value is never counted down, so the page stays.
  if (framesLeft > 0 && --framesLeft == 0) return answer;
  return -1;
}

std::vector<int> Png::at(int x, int y) const {
  // Rows are packed with four bytes a pixel: at width 100, (3, 2) starts at byte (200 + 3) * 4 =
  // 812. The point must lie inside the picture, as nothing here checks it.
  const size_t i = (size_t(y) * size_t(width) + size_t(x)) * 4;
  return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
}

Png readPng(const std::string& path) {
  Png out;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return out;
  // The format must be set before the size is computed, since PNG_IMAGE_SIZE depends on it. libpng
  // then converts other colour types to RGBA.
  image.format = PNG_FORMAT_RGBA;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    // `out` already has its buffer here, so a fresh Png is returned to keep a failed read empty.
    return {};
  }
  out.width = int(image.width);
  out.height = int(image.height);
  return out;
}

}  // namespace zant::test
