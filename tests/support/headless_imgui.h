#pragma once

// A Dear ImGui context without a window or renderer: a display size, the
// default font (and the UI font when asked), the atlas built, and frames
// whose foreground draw list the tests read back as vertices.

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "shell/ui_font.h"

namespace zant::test {

struct Bounds {
  float x0 = 1e30f, y0 = 1e30f, x1 = -1e30f, y1 = -1e30f;
  int count = 0;
  float width() const { return x1 - x0; }
  float height() const { return y1 - y0; }
};

// One at a time: each becomes ImGui's current context.
class HeadlessImGui {
 public:
  explicit HeadlessImGui(ImVec2 display, bool withUiFont = false) {
    context_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = display;
    io.DeltaTime = 1.0f / 60.0f;
    io.Fonts->AddFontDefault();
    if (withUiFont) zant::overlay::loadUiFont();
    build();
    frame([] {});  // so ImGui's current font is set
  }
  ~HeadlessImGui() {
    zant::overlay::forgetUiFont();
    ImGui::DestroyContext(context_);
  }
  HeadlessImGui(const HeadlessImGui&) = delete;
  HeadlessImGui& operator=(const HeadlessImGui&) = delete;

  void build() {
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  }

  // One frame; afterwards `vertices` holds the foreground draw list's.
  void frame(const std::function<void()>& draw) {
    ImGui::NewFrame();
    draw();
    ImGui::Render();
    const ImDrawList* list = ImGui::GetForegroundDrawList();
    vertices.assign(list->VtxBuffer.begin(), list->VtxBuffer.end());
  }

  // The box of the vertices of one colour (all four channels), optionally
  // only those whose x lies in [xMin, xMax] and y in [yMin, yMax].
  Bounds boundsOf(ImU32 colour, float xMin = -1e30f, float xMax = 1e30f, float yMin = -1e30f,
                  float yMax = 1e30f) const {
    Bounds b;
    for (const ImDrawVert& v : vertices) {
      if (v.col != colour || v.pos.x < xMin || v.pos.x > xMax || v.pos.y < yMin || v.pos.y > yMax) continue;
      b.x0 = std::min(b.x0, v.pos.x);
      b.y0 = std::min(b.y0, v.pos.y);
      b.x1 = std::max(b.x1, v.pos.x);
      b.y1 = std::max(b.y1, v.pos.y);
      ++b.count;
    }
    return b;
  }
  int countOf(ImU32 colour) const { return boundsOf(colour).count; }

  std::vector<ImDrawVert> vertices;

 private:
  ImGuiContext* context_ = nullptr;
};

}  // namespace zant::test
