/*
 * Turns environment variables and display settings into cached answers for the GS code. The three
 * on/off switches sit in function-local statics, computed at the first call and fixed until the
 * process ends. The renderer choice and resolution scale sit in atomics instead, where a negative
 * value means not read yet, so the test reset can make the next call look them up again.
 */
#include "gs/gs_settings.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/settings.h"

bool gsStatsEnabled() {
  static const bool enabled = [] {
    const char* v = std::getenv("ZANT_GS_STATS");
    return v != nullptr && v[0] != '\0' && v[0] != '0';
  }();
  return enabled;
}

bool gsReferenceRasteriserForced() {
  static const bool forced = [] {
    const char* v = std::getenv("ZANT_GS_REFERENCE");
    // An empty value counts as set here, unlike in gsStatsEnabled.
    return v != nullptr && v[0] != '0';
  }();
  return forced;
}

namespace {
// -1 until first read; reset by tests that change the settings.
constinit std::atomic<int> rendererSelected{-1};
constinit std::atomic<int> resolutionScale{-1};

// 0 software, 1 "hybrid", 2 "gpu".
int rendererChoice() {
  int v = rendererSelected.load(std::memory_order_relaxed);
  if (v < 0) {
    const char* text = zant::settings::lookup("ZANT_GS_RENDERER", "display.renderer");
    v = text == nullptr ? 0 : std::strcmp(text, "gpu") == 0 ? 2 : std::strcmp(text, "hybrid") == 0 ? 1 : 0;
    // Relaxed order is enough: threads racing on the first read each do the lookup themselves, and
    // no other data is published through this value.
    rendererSelected.store(v, std::memory_order_relaxed);
  }
  return v;
}

}  // namespace

bool isGpuRendererSelected() { return rendererChoice() != 0; }

bool isGpuRendererAlone() { return rendererChoice() == 2; }

std::uint32_t gsResolutionScaleFromText(const char* text) {
  if (text == nullptr) return 1;
  int width = 0, height = 0;
  long scale = 0;
  if (std::sscanf(text, "%d%*[xX*]%d", &width, &height) == 2 && width > 0 && height > 0) {
    // Rounds up per axis: "2560x1080" gives max(4, 3) = 4.
    scale = std::max((width + 639) / 640, (height + 359) / 360);
  } else {
    // The leading decimal number; digits past what a scale can be only make
    // it larger.
    const char* p = text;
    while (*p >= '0' && *p <= '9' && scale <= 8) scale = scale * 10 + (*p++ - '0');
  }
  return static_cast<std::uint32_t>(std::clamp<long>(scale, 1, 8));
}

std::uint32_t gsResolutionScaleSetting() {
  int v = resolutionScale.load(std::memory_order_relaxed);
  if (v < 0) {
    v = static_cast<int>(gsResolutionScaleFromText(zant::settings::lookup("ZANT_GS_SCALE", "display.resolution")));
    resolutionScale.store(v, std::memory_order_relaxed);
  }
  return static_cast<std::uint32_t>(v);
}

// The switches held in function-local statics keep their first value.
void gs_settings::testing::reset() {
  rendererSelected.store(-1, std::memory_order_relaxed);
  resolutionScale.store(-1, std::memory_order_relaxed);
}

bool gsBlockCopiesEnabled() {
  static const bool enabled = [] {
    const char* v = std::getenv("ZANT_GS_BLOCK_COPIES");
    return v == nullptr || v[0] != '0';
  }();
  return enabled;
}
