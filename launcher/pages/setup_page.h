#pragma once
// The Setup page: the install wizard the launcher window shows while the game
// is not installed. What it decides lives in SetupModel
// (launcher/pages/setup_model.h); this draws what the model says.

#include <memory>

#include "launcher/window/app.h"

namespace zant::launcher {

std::unique_ptr<Page> makeSetupPage(LauncherContext& context);

}  // namespace zant::launcher
