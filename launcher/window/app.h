#pragma once

#include <filesystem>
#include <memory>

#include "launcher/pages/language_chooser.h"
#include "launcher/window/look.h"

// The launcher window's life (launcherApp in launcher/verbs.h): the window,
// the context both pages share, one page at a time, and the backdrop job.
namespace zant::launcher {

// A page of the launcher window; deleted through this base.
class Page {
 public:
  virtual ~Page() = default;
  // One frame: -1 stay, 0 play the game, 1 quit, 2 switch to the other page.
  virtual int frame() = 0;
};

// Lives on the loop's stack for the whole window; pages keep a pointer to it.
struct LauncherContext {
  std::filesystem::path base;
  look::Fonts fonts{};
  ArtTexture art;
  double artTime = -10.0;
  bool artPending = false;
  LanguageChooser chooser;  // prepared once by the loop, drawn by the pages
};

using PageMaker = std::unique_ptr<Page> (*)(LauncherContext&);

namespace testing {
// The Setup and Launcher page makers the loop uses instead of the program's
// own pages (makeSetupPage, makeLauncherPage); null puts the own one back.
void setPageMakers(PageMaker setup, PageMaker launcher);
}  // namespace testing

}  // namespace zant::launcher
