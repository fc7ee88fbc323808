#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "launcher/window/app.h"
#include "launcher/window/kit.h"

struct GameInfo;

// What the launcher window's tests share: a made-up game record, install
// bases with and without the game, and a gallery page that draws every piece
// of the kit at known places (the screenshot tests and the frame benchmark).
namespace zant::test {

// The calling thread's CPU time in seconds (the frame benchmarks' clock: the
// pacing wait and the GL driver's own threads are not in it).
double threadCpuSeconds();

// The record launcherApp and the kit read (prefix SKORVANHEL2, title
// "TESTING" "2"); made the driver's record by useTestGame.
GameInfo& testGame();
void useTestGame();

// Makes `base` hold an installed game (a system file and the boot file whose
// digest the record expects), or removes it.
void installGame(const std::filesystem::path& base);
void uninstallGame(const std::filesystem::path& base);

// Every piece of the kit, drawn each frame at design positions.
class GalleryPage : public zant::launcher::Page, public zant::launcher::look::Kit {
 public:
  explicit GalleryPage(zant::launcher::LauncherContext& context);
  ~GalleryPage() override;
  int frame() override;

  // Frames to draw before answering `answer` (-1: stay for ever).
  int framesLeft = -1;
  int answer = 1;

  // Points whose colour the drawing fixes, in framebuffer pixels at this
  // frame's scale.
  ImVec2 glowPoint() const;  // the backdrop above the sheet, in the accent's glow
  ImVec2 primaryFillPoint() const;
  ImVec2 accentBarPoint() const;
  ImVec2 sheetPoint() const;

 private:
  zant::launcher::LauncherContext* context_;
  zant::launcher::ArtTexture icon_;
};

// RGBA pixels of a PNG file (empty when it cannot be read).
struct Png {
  int width = 0, height = 0;
  std::vector<unsigned char> rgba;
  std::vector<int> at(int x, int y) const;
};
Png readPng(const std::string& path);

}  // namespace zant::test
