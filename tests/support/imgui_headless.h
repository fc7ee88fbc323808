#pragma once

// Frames of a headless Dear ImGui context for tests of what a view draws:
// each is begun, drawn inside one window and rendered. The window is tall
// enough that no table of a view is clipped away. After each frame the
// tables drawn in it can be looked up by identifier with their column count
// and labels.

#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <string>
#include <vector>

#include "tests/support/imgui_context.h"

namespace zant::test {

class HeadlessImGui : public HeadlessImGuiContext {
 public:
  static constexpr const char* kWindow = "Runtime Debugger";

  // One frame with `draw` inside the window; the view must leave every
  // stack it pushes as it found it.
  template <typename Draw>
  void frame(Draw&& draw) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
    ImGui::SetNextWindowSize(ImVec2(1200.0f, 4000.0f));
    ImGui::Begin(kWindow);
    ImGuiContext& g = *ImGui::GetCurrentContext();
    const int colours = g.ColorStack.Size, vars = g.StyleVarStack.Size, ids = g.CurrentWindow->IDStack.Size;
    draw();
    EXPECT_EQ(g.CurrentWindow, ImGui::FindWindowByName(kWindow)) << "a child or window left open";
    EXPECT_EQ(g.CurrentTable, nullptr) << "a table left open";
    EXPECT_EQ(g.ColorStack.Size, colours);
    EXPECT_EQ(g.StyleVarStack.Size, vars);
    EXPECT_EQ(g.CurrentWindow->IDStack.Size, ids);
    ImGui::End();
    ImGui::Render();
  }

  // Two frames: in the first the item of `label` (an identifier in the
  // window, outside any table) is activated as by a click, which takes effect
  // in the second.
  template <typename Draw>
  void press(const char* label, Draw&& draw) {
    frame([&] {
      draw();
      ImGui::ActivateItem(ImGui::GetID(label));
    });
    frame(draw);
  }

  // Whether the window's draw list holds a vertex of this colour (text in a
  // colour of its own).
  bool drewColour(const ImVec4& colour) const {
    ImGuiWindow* window = ImGui::FindWindowByName(kWindow);
    if (!window) return false;
    const ImU32 wanted = ImGui::ColorConvertFloat4ToU32(colour);
    for (const ImDrawVert& v : window->DrawList->VtxBuffer)
      if (v.col == wanted) return true;
    return false;
  }

  // A table drawn in the last frame, or null.
  ImGuiTable* table(const char* id) const {
    ImGuiWindow* window = ImGui::FindWindowByName(kWindow);
    if (!window) return nullptr;
    ImGuiTable* t = ImGui::TableFindByID(window->GetID(id));
    return t && t->LastFrameActive == ImGui::GetFrameCount() ? t : nullptr;
  }
  std::vector<std::string> columns(const char* id) const {
    std::vector<std::string> labels;
    if (ImGuiTable* t = table(id))
      for (int c = 0; c < t->ColumnsCount; ++c) labels.push_back(ImGui::TableGetColumnName(t, c));
    return labels;
  }

};

}  // namespace zant::test
