#pragma once

// Colours and the scale rule of everything the overlay draws over the game
// (the settings panel, the achievement card, the read-out and the toast).
// Each drawing reaches its colours here by name; nothing else types them in.

#include <algorithm>
#include <cstdint>

#include <imgui.h>

namespace zant::overlay {

struct Rgba {
  uint8_t r, g, b, a;
};

// The colour with its alpha replaced by the integer part of alpha x fraction
// (fractions outside 0..1 are limited to it).
inline ImU32 colour(Rgba c, float fraction = 1.0f) {
  const float f = std::clamp(fraction, 0.0f, 1.0f);
  const auto a = static_cast<unsigned>(static_cast<float>(c.a) * f);
  return IM_COL32(c.r, c.g, c.b, a);
}

// The overlay's unit: the display height over 720, limited to 0.6..4.
inline float overlayScale(float displayHeight) { return std::clamp(displayHeight / 720.0f, 0.6f, 4.0f); }

// Nothing is drawn on a display smaller than this in either direction.
inline constexpr float kSmallestDisplay = 64.0f;

// The settings panel.
namespace panel {
inline constexpr Rgba dim{0, 0, 0, 120};
inline constexpr Rgba fill{17, 17, 21, 240};
inline constexpr Rgba outline{255, 255, 255, 34};
inline constexpr Rgba separator{255, 255, 255, 26};
inline constexpr Rgba white{255, 255, 255, 255};
inline constexpr Rgba grey{150, 150, 162, 255};
inline constexpr Rgba light{226, 226, 232, 255};
inline constexpr Rgba accent{222, 176, 92, 255};
inline constexpr Rgba selection{222, 176, 92, 44};
inline constexpr Rgba controlsText{128, 128, 140, 255};
inline constexpr Rgba nextStart{236, 190, 110, 255};
inline constexpr Rgba arrowOff{96, 96, 108, 96};
}  // namespace panel

// The achievement card; alphas are full and scaled by the card's opacity.
namespace card {
inline constexpr Rgba shadow{0, 0, 0, 22};
inline constexpr Rgba fill{16, 16, 21, 255};
inline constexpr Rgba outline{255, 255, 255, 30};
inline constexpr Rgba accent{222, 176, 92, 255};
inline constexpr Rgba casualAccent{168, 168, 180, 255};
inline constexpr Rgba iconFill{255, 255, 255, 14};
inline constexpr Rgba iconOutline{255, 255, 255, 24};
inline constexpr Rgba title{244, 244, 248, 255};
inline constexpr Rgba quiet{172, 172, 184, 255};  // the points and the description
}  // namespace card

// The performance read-out and the toast.
namespace readout {
inline constexpr Rgba box{0, 0, 0, 120};
inline constexpr Rgba text{236, 236, 240, 220};
}  // namespace readout
namespace toast {
inline constexpr Rgba box{0, 0, 0, 150};
inline constexpr Rgba text{240, 240, 244, 235};
}  // namespace toast

}  // namespace zant::overlay
