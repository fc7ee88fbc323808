#pragma once

// A Dear ImGui context without a window or renderer (for tests and
// benchmarks of views): no layout file, a display of the given size, one
// frame step of 1/60 s and the default font's atlas built, so frames can be
// begun and rendered into draw lists nobody shows.

#include <imgui.h>

namespace zant::test {

class HeadlessImGuiContext {
 public:
  explicit HeadlessImGuiContext(ImVec2 display = ImVec2(1280.0f, 4096.0f)) {
    context_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = display;
    io.DeltaTime = 1.0f / 60.0f;
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  }
  ~HeadlessImGuiContext() { ImGui::DestroyContext(context_); }
  HeadlessImGuiContext(const HeadlessImGuiContext&) = delete;
  HeadlessImGuiContext& operator=(const HeadlessImGuiContext&) = delete;

 private:
  ImGuiContext* context_ = nullptr;
};

}  // namespace zant::test
