#pragma once

// The window and platform as the settings menu sees them, scripted by the
// test: the F2 press of this frame, the focus, the pad script switch and the
// window's mode, with every mode and size the menu asked for recorded.
// Installed while the object lives.

#include <utility>
#include <vector>

#include "platform/input.h"
#include "shell/menu.h"

namespace zant::test {

class MenuHostDouble {
 public:
  MenuHostDouble() {
    current_ = this;
    menuHost() = MenuHost{
        [] { return current_->padScript; },
        [](int key) { return key == zant::platform::kKeyF2 && current_->f2; },
        [] { return current_->focused; },
        [](int mode) { current_->windowModes.push_back(mode); },
        [](int width, int height) { current_->windowSizes.emplace_back(width, height); },
        [] { return current_->fullscreen; },
        [] { return current_->borderless; },
    };
  }
  ~MenuHostDouble() {
    menuHost() = defaultMenuHost();
    current_ = nullptr;
  }
  MenuHostDouble(const MenuHostDouble&) = delete;
  MenuHostDouble& operator=(const MenuHostDouble&) = delete;

  bool padScript = false;
  bool f2 = false;  // F2 pressed this frame
  bool focused = true;
  bool fullscreen = false;
  bool borderless = false;
  std::vector<int> windowModes;
  std::vector<std::pair<int, int>> windowSizes;

 private:
  inline static MenuHostDouble* current_ = nullptr;
};

}  // namespace zant::test
