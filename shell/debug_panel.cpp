#include "shell/debug_panel.h"

#include <algorithm>
#include <cstdlib>

#include <imgui.h>

#include "gpu/imgui_overlay.h"
#include "platform/imgui_glue.h"
#include "platform/input.h"
#include "platform/window.h"
#include "shell/achievement_popups.h"
#include "shell/input.h"
#include "shell/menu.h"
#include "shell/overlay_look.h"
#include "shell/settings_panel.h"
#include "shell/ui_font.h"

namespace {

constexpr int kKeyF1 = 290;

zant::overlay::testing::HostCounts g_counts;  // main thread

// The eleven tabs in order; only the selected one's view runs (the views of
// the runtime's state draw nothing without a runtime).
void drawTabs(DebugPanel& panel, PS2Runtime* runtime) {
  if (!ImGui::BeginTabBar("debug-tabs")) return;
  const auto tab = [](const char* name, auto&& view) {
    if (ImGui::BeginTabItem(name)) {
      view();
      ImGui::EndTabItem();
    }
  };
  const auto withRuntime = [runtime](auto&& view) {
    return [runtime, view] {
      if (runtime) view(*runtime);
    };
  };
  tab("CPU", withRuntime([&panel](PS2Runtime& r) { DebugPanel::drawCpuTab(r, panel.showRegisters); }));
  tab("Threads", withRuntime([](PS2Runtime& r) { DebugPanel::drawThreadsTab(r); }));
  tab("Kernel", withRuntime([](PS2Runtime& r) { DebugPanel::drawKernelTab(r); }));
  tab("IOP/SIF", withRuntime([](PS2Runtime& r) { DebugPanel::drawIopSifTab(r); }));
  tab("RPC History", withRuntime([](PS2Runtime& r) { DebugPanel::drawRpcHistoryTab(r); }));
  tab("PAD", [] { DebugPanel::drawPadTab(); });
  tab("File/CD", withRuntime([](PS2Runtime& r) { DebugPanel::drawFileCdTab(r); }));
  tab("GS", withRuntime([](PS2Runtime& r) { DebugPanel::drawGsTab(r); }));
  tab("DMA/IO", withRuntime([](PS2Runtime& r) { DebugPanel::drawDmaIoTab(r); }));
  tab("Logs", [] { DebugPanel::drawLogsTab(); });
  tab("Memory", withRuntime([&panel](PS2Runtime& r) { DebugPanel::drawMemoryTab(panel, r); }));
  ImGui::EndTabBar();
}

void drawWindow(DebugPanel& panel, PS2Runtime* runtime) {
  // The size holds only the first time the window is ever shown; later sizes
  // come from the player or the layout file.
  ImGui::SetNextWindowSize(ImVec2(780, 620), ImGuiCond_FirstUseEver);
  if (ImGui::Begin("Runtime Debugger", &panel.open, ImGuiWindowFlags_MenuBar)) {
    if (ImGui::BeginMenuBar()) {
      ImGui::MenuItem("Registers", nullptr, &panel.showRegisters);
      ImGui::EndMenuBar();
    }
    drawTabs(panel, runtime);
  }
  ImGui::End();
}

}  // namespace

void DebugPanel::init(DebugPanel* state) {
  if (!state || state->initialised) return;
  if (!zant::platform::gui::beginInit()) return;
  zant::overlay::loadUiFont();
  zant::platform::gui::endInit();
  state->initialised = true;
  const char* v = std::getenv("ZANT_DEBUG_PANEL");
  if (v && v[0] == '0') {
    state->open = false;
    ImGui::GetIO().IniFilename = nullptr;  // no layout file read or written
  } else {
    // The glue sets up without one: the window keeps its place and size in
    // the working directory's layout file (read at the first frame).
    ImGui::GetIO().IniFilename = "imgui.ini";
  }
}

void DebugPanel::draw(DebugPanel* state, PS2Runtime* runtime) {
  if (!state || !state->initialised) return;
  state->memoryBytes = std::clamp<uint32_t>(state->memoryBytes, 16, 4096);
  if (zant::platform::keyPressed(kKeyF1)) state->open = !state->open;

  // Asked every frame: the call tells the menu the overlay is there.
  const MenuView& view = Menu::instance().view();
  const bool menuShown = view.open || view.noticeAlpha > 0.0f || !view.perfText.empty();
  zant::input::setOverlayWantsMouse(state->open || view.open);
  const bool popup = zant::achievements::popupPending();
  if (!state->open && !menuShown && !popup) return;

  if (zant::overlay::rebakeUiFont(zant::overlay::overlayScale(static_cast<float>(zant::platform::screenHeight())))) {
    zant::platform::gui::rebuildAtlas();
  }
  zant::video::imguiOverlayNewFrame();
  ++g_counts.framesBegun;
  if (menuShown) zant::overlay::drawSettingsMenu(view);
  if (popup) zant::achievements::drawPopups();
  if (state->open) drawWindow(*state, runtime);
  zant::video::imguiOverlayRender();
  ++g_counts.grabCalls;
  zant::overlay::grabSettingsMenu(view);
}

void DebugPanel::shutdown(DebugPanel* state) {
  if (!state || !state->initialised) return;
  zant::video::imguiOverlayShutdown();
  zant::overlay::forgetUiFont();
  zant::platform::gui::shutdown();
  state->initialised = false;
}

namespace zant::overlay::testing {
const HostCounts& hostCounts() { return g_counts; }
}  // namespace zant::overlay::testing
