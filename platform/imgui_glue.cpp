#include "platform/imgui_glue.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <algorithm>
#include <cstring>

#include "platform/input.h"
#include "platform/window.h"

namespace zant::platform::gui {
namespace {

// Counts the bakes of the atlas a renderer of its own may have copied; kept
// across contexts.
uint32_t atlasBakes = 0;

struct GlueState {
  bool platformJoined = false;
  bool rendererJoined = false;
  double lastClock = -1.0;
  bool navHeld[ImGuiNavInput_COUNT] = {};
  bool mouseMasked[5] = {};
  uint32_t padMasked[kMaxGamepads] = {};
};

GlueState glue;

// Dear ImGui's navigation inputs from the mapped pads (the back end's own
// reading takes raw joystick 1 with fixed button numbers).
void feedPads() {
  ImGuiIO& io = ImGui::GetIO();
  std::memset(io.NavInputs, 0, sizeof io.NavInputs);
  bool any = false;
  for (int pad = 0; pad < kMaxGamepads; ++pad) {
    // A button held through clearInputKeys counts again once released.
    glue.padMasked[pad] &= gamepadAvailable(pad) ? gamepadButtons(pad) : 0u;
    if (!gamepadAvailable(pad)) continue;
    any = true;
    if (!(io.ConfigFlags & ImGuiConfigFlags_NavEnableGamepad)) continue;
    auto button = [&](ImGuiNavInput_ nav, int b) {
      if (gamepadButtonDown(pad, b) && !(glue.padMasked[pad] & (1u << b))) io.NavInputs[nav] = 1.0f;
    };
    button(ImGuiNavInput_Activate, kGamepadButtonRightFaceDown);
    button(ImGuiNavInput_Cancel, kGamepadButtonRightFaceRight);
    button(ImGuiNavInput_Menu, kGamepadButtonRightFaceLeft);
    button(ImGuiNavInput_Input, kGamepadButtonRightFaceUp);
    button(ImGuiNavInput_DpadLeft, kGamepadButtonLeftFaceLeft);
    button(ImGuiNavInput_DpadRight, kGamepadButtonLeftFaceRight);
    button(ImGuiNavInput_DpadUp, kGamepadButtonLeftFaceUp);
    button(ImGuiNavInput_DpadDown, kGamepadButtonLeftFaceDown);
    button(ImGuiNavInput_FocusPrev, kGamepadButtonLeftTrigger1);
    button(ImGuiNavInput_FocusNext, kGamepadButtonRightTrigger1);
    button(ImGuiNavInput_TweakSlow, kGamepadButtonLeftTrigger1);
    button(ImGuiNavInput_TweakFast, kGamepadButtonRightTrigger1);
    // Mapped sticks: up and left are negative.
    auto analog = [&](ImGuiNavInput_ nav, int axis, float sign) {
      float v = (sign * gamepadAxis(pad, axis) - 0.3f) / 0.6f;
      v = std::clamp(v, 0.0f, 1.0f);
      io.NavInputs[nav] = std::max(io.NavInputs[nav], v);
    };
    analog(ImGuiNavInput_LStickLeft, 0, -1.0f);
    analog(ImGuiNavInput_LStickRight, 0, 1.0f);
    analog(ImGuiNavInput_LStickUp, 1, -1.0f);
    analog(ImGuiNavInput_LStickDown, 1, 1.0f);
  }
  for (int n = 0; n < ImGuiNavInput_COUNT; ++n)
    if (glue.navHeld[n]) io.NavInputs[n] = 1.0f;
  // 1.86 maps Enter to its text-input navigation input only; the windows of
  // this program activate the focused item with Enter as with Space.
  if ((io.ConfigFlags & ImGuiConfigFlags_NavEnableKeyboard) &&
      (io.KeysDown[GLFW_KEY_ENTER] || io.KeysDown[GLFW_KEY_KP_ENTER]))
    io.NavInputs[ImGuiNavInput_Activate] = 1.0f;
  if (any)
    io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
  else
    io.BackendFlags &= ~ImGuiBackendFlags_HasGamepad;
}

void startFrame(float step) {
  if (!ready()) return;
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  // The back end reads the mouse buttons every frame: a masked one stays up.
  ImGuiIO& io = ImGui::GetIO();
  for (int b = 0; b < 5; ++b) {
    if (!glue.mouseMasked[b]) continue;
    if (mouseButtonDown(b))
      io.MouseDown[b] = false;
    else
      glue.mouseMasked[b] = false;
  }
  ImGui::GetIO().DeltaTime = step > 0.0f ? step : 1.0f / 60.0f;
  feedPads();
  ImGui::NewFrame();
}

}  // namespace

bool beginInit() {
  GLFWwindow* window = static_cast<GLFWwindow*>(nativeWindow());
  if (!window || glue.platformJoined) return false;
  if (!ImGui::GetCurrentContext()) {
    ImGui::CreateContext();
    ImGui::StyleColorsDark();
    // No window of this program keeps Dear ImGui's settings file.
    ImGui::GetIO().IniFilename = nullptr;
  }
  if (!ImGui_ImplGlfw_InitForOpenGL(window, true)) return false;
  glue.platformJoined = true;
  glue.lastClock = -1.0;
  ImFontConfig config;
  config.SizePixels = 13.0f * std::clamp(windowContentScale(), 1.0f, 4.0f);
  ImGui::GetIO().Fonts->AddFontDefault(&config);
  return true;
}

bool endInit() {
  if (!glue.platformJoined || glue.rendererJoined) return false;
  if (!ImGui_ImplOpenGL3_Init("#version 330 core")) return false;
  glue.rendererJoined = true;
  return true;
}

bool ready() { return glue.platformJoined && glue.rendererJoined && ImGui::GetCurrentContext(); }

void begin() {
  const double now = clockSeconds();
  const float step = glue.lastClock < 0.0 ? 0.0f : float(now - glue.lastClock);
  glue.lastClock = now;
  startFrame(step);
}

void beginDelta(float seconds) {
  glue.lastClock = clockSeconds();
  startFrame(seconds);
}

void end() {
  if (!ready()) return;
  ImGui::Render();
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
}

void holdKey(int key, bool down) {
  if (!ImGui::GetCurrentContext() || key < 0 || key >= int(IM_ARRAYSIZE(ImGui::GetIO().KeysDown))) return;
  ImGui::GetIO().KeysDown[key] = down;
}

void holdNavInput(int input, bool down) {
  if (input >= 0 && input < ImGuiNavInput_COUNT) glue.navHeld[input] = down;
}

void clearInputKeys() {
  if (!ImGui::GetCurrentContext()) return;
  ImGui::GetIO().ClearInputKeys();
  for (int b = 0; b < 5; ++b) glue.mouseMasked[b] = mouseButtonDown(b);
  for (int pad = 0; pad < kMaxGamepads; ++pad) glue.padMasked[pad] = gamepadAvailable(pad) ? gamepadButtons(pad) : 0u;
}

void rebuildAtlas() {
  if (!ImGui::GetCurrentContext()) return;
  ImGuiIO& io = ImGui::GetIO();
  // Before the first frame the renderer has no texture yet and bakes the
  // atlas itself when it makes its objects.
  const bool uploaded = glue.rendererJoined && io.Fonts->TexID != ImTextureID{};
  if (uploaded) ImGui_ImplOpenGL3_DestroyFontsTexture();
  io.Fonts->ClearTexData();
  io.Fonts->Build();
  ++atlasBakes;
  if (uploaded) ImGui_ImplOpenGL3_CreateFontsTexture();
}

void shutdown() {
  if (!ImGui::GetCurrentContext()) return;
  if (glue.rendererJoined) ImGui_ImplOpenGL3_Shutdown();
  if (glue.platformJoined) ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glue = GlueState{};
  ++atlasBakes;
}

uint32_t atlasVersion() { return atlasBakes; }

}  // namespace zant::platform::gui
