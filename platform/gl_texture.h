#pragma once

#include <cstdint>
#include <vector>

#include "platform/window.h"

// Textures and drawing in the main window's OpenGL context (platform/window.h):
// RGBA8 textures, drawn at once as a source rectangle in texels into a
// destination rectangle in screen coordinates (origin top left), blended by
// their alpha. Main thread only; nothing happens without a window.
namespace zant::platform {

enum class TextureFormat : int { Rgba8 = 7 };
enum class TextureFilter { Point, Bilinear };

// A texture record: the OpenGL name, its size in texels and its levels. A
// record may also describe a texture made elsewhere in a context that shares
// objects with the main one.
struct Texture {
  unsigned id = 0;
  int width = 0;
  int height = 0;
  int mipmaps = 1;
  TextureFormat format = TextureFormat::Rgba8;
};

struct Rect {
  float x = 0.0f, y = 0.0f, width = 0.0f, height = 0.0f;
};

// A width x height texture from packed RGBA rows (top row first), or filled
// with one colour. Point filtering and clamped edges until changed. An id of 0
// when no window is open or the size is not positive.
Texture loadTexture(int width, int height, const uint8_t* rgba);
Texture loadTextureFilled(int width, int height, Color color);
// Replaces the whole texture with packed RGBA rows of its size.
void updateTexture(const Texture& texture, const uint8_t* rgba);
// Deletes it and clears the record.
void unloadTexture(Texture& texture);
void setTextureFilter(const Texture& texture, TextureFilter filter);
void setTextureWrapClamp(const Texture& texture);
// White tint, no rotation.
void drawTexture(const Texture& texture, Rect source, Rect dest);

// The drawn picture so far (render width x height), RGBA with alpha 255, top
// row first. Empty without a window.
std::vector<uint8_t> readScreenPixels();
// The texture's level 0 as packed RGBA rows, top row first. False without a
// window, for an empty record, or when the texture's real size is not the
// record's.
bool readTexturePixels(const Texture& texture, std::vector<uint8_t>& rgba);

// Makes the main context's later commands wait, without a time limit, for an
// OpenGL fence object (a flushed GLsync made in a context that shares objects
// with the main one) and deletes it; nothing for null or without a window.
void waitAndDeleteFence(void* fence);

}  // namespace zant::platform
