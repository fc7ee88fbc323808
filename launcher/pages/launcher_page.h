#pragma once

#include <imgui.h>

#include <memory>

#include "launcher/window/app.h"

// The Launcher page: the main screen once the game is installed (Play,
// Settings, Achievements, Quit, the bottom bar and its sheets). Its decisions
// are launcher/pages/launcher_model.h; this draws them. Window thread only.
namespace zant::launcher {

std::unique_ptr<Page> makeLauncherPage(LauncherContext& context);

namespace look {
// The two link icons' outlines in the unit square: the project mark (one
// contour) and the donation mark (four contours).
struct IconOutline {
  const ImVec2* points;
  const int* counts;
  int contours;
};
IconOutline projectIconOutline();
IconOutline donationIconOutline();
}  // namespace look

}  // namespace zant::launcher
