/*
 * Builds the one shader program that draws textured quads, and creates, fills, draws and reads
 * back RGBA textures with it. The program, its uniform locations and the vertex array live in the
 * shared window state, so createDrawProgram must have succeeded before drawTexture is of use. The
 * texture calls check for a window first, then bind what they need and reset the binding to 0
 * instead of restoring the earlier one. Blending and the viewport are not set here; drawing takes
 * them as it finds them.
 */
#include "platform/gl_texture.h"

#include <cstring>
#include <string>

#include "platform/window_internal.h"

namespace zant::platform {
namespace detail {

namespace {

// One quad from four vertex numbers: the corners come from the number's bits.
constexpr const char* kVertexShader = R"(#version 330 core
uniform vec2 uScreen;
uniform vec4 uDest;
uniform vec4 uSource;
out vec2 vUv;
void main() {
  vec2 corner = vec2(float(gl_VertexID & 1), float((gl_VertexID >> 1) & 1));
  vec2 p = uDest.xy + corner * uDest.zw;
  vUv = uSource.xy + corner * uSource.zw;
  gl_Position = vec4(p.x / uScreen.x * 2.0 - 1.0, 1.0 - p.y / uScreen.y * 2.0, 0.0, 1.0);
}
)";

constexpr const char* kFragmentShader = R"(#version 330 core
uniform sampler2D uTexture;
in vec2 vUv;
out vec4 oColor;
void main() { oColor = texture(uTexture, vUv); }
)";

// Returns 0 on failure, with the shader already deleted and the driver's log in `reason` when the
// caller passed one.
GLuint compile(GLenum kind, const char* text, std::string* reason) {
  GLuint shader = glCreateShader(kind);
  glShaderSource(shader, 1, &text, nullptr);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok) return shader;
  char log[512] = {};
  glGetShaderInfoLog(shader, sizeof log - 1, nullptr, log);
  if (reason) *reason = std::string("the drawing shader does not compile: ") + log;
  glDeleteShader(shader);
  return 0;
}

}  // namespace

// The shared record is written only after the link succeeds, so a failure leaves it as it was and
// each early return deletes the objects made so far.
bool createDrawProgram(std::string* reason) {
  DrawProgram& d = state().draw;
  GLuint vs = compile(GL_VERTEX_SHADER, kVertexShader, reason);
  if (!vs) return false;
  GLuint fs = compile(GL_FRAGMENT_SHADER, kFragmentShader, reason);
  if (!fs) {
    glDeleteShader(vs);
    return false;
  }
  GLuint program = glCreateProgram();
  glAttachShader(program, vs);
  glAttachShader(program, fs);
  glLinkProgram(program);
  // An attached shader is only marked for deletion here; it goes away together with the program.
  glDeleteShader(vs);
  glDeleteShader(fs);
  GLint ok = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (!ok) {
    if (reason) *reason = "the drawing program does not link";
    glDeleteProgram(program);
    return false;
  }
  d.program = program;
  d.screen = glGetUniformLocation(program, "uScreen");
  d.dest = glGetUniformLocation(program, "uDest");
  d.source = glGetUniformLocation(program, "uSource");
  d.sampler = glGetUniformLocation(program, "uTexture");
  // The core profile refuses to draw without a bound vertex array, even though this one has no
  // attributes.
  glGenVertexArrays(1, &d.vertexArray);
  return true;
}

void destroyDrawProgram() {
  DrawProgram& d = state().draw;
  if (d.vertexArray) glDeleteVertexArrays(1, &d.vertexArray);
  if (d.program) glDeleteProgram(d.program);
  // Clearing the record makes a second call do nothing.
  d = DrawProgram{};
}

}  // namespace detail

using detail::state;

namespace {

bool drawable(const Texture& t) { return state().window && t.id != 0 && t.width > 0 && t.height > 0; }

// Leaves the texture bound, and loadTexture counts on that for its upload.
void setParameters(GLuint id) {
  glBindTexture(GL_TEXTURE_2D, id);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // Only level 0 is ever uploaded, so the chain ends there.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
}

}  // namespace

Texture loadTexture(int width, int height, const uint8_t* rgba) {
  if (!state().window || width <= 0 || height <= 0) return {};
  Texture t;
  glGenTextures(1, &t.id);
  setParameters(t.id);
  // Pixel store settings belong to the context and other code may have changed them, so they are
  // set before each transfer; rows are then read with no padding.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  glBindTexture(GL_TEXTURE_2D, 0);
  t.width = width;
  t.height = height;
  return t;
}

Texture loadTextureFilled(int width, int height, Color color) {
  if (!state().window || width <= 0 || height <= 0) return {};
  // Widened before multiplying: 30000 x 30000 x 4 is 3.6 billion bytes, too much for an int.
  std::vector<uint8_t> pixels(size_t(width) * size_t(height) * 4);
  for (size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = color.r;
    pixels[i + 1] = color.g;
    pixels[i + 2] = color.b;
    pixels[i + 3] = color.a;
  }
  return loadTexture(width, height, pixels.data());
}

void updateTexture(const Texture& texture, const uint8_t* rgba) {
  if (!drawable(texture) || !rgba) return;
  glBindTexture(GL_TEXTURE_2D, texture.id);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  // Overwrites the existing storage, so `rgba` must hold width x height x 4 bytes by the record's
  // size.
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, texture.width, texture.height, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  glBindTexture(GL_TEXTURE_2D, 0);
}

void unloadTexture(Texture& texture) {
  if (state().window && texture.id != 0) glDeleteTextures(1, &texture.id);
  // The record is cleared even when there was no window to delete from, so its old name cannot be
  // used again.
  texture = Texture{};
}

void setTextureFilter(const Texture& texture, TextureFilter filter) {
  if (!drawable(texture)) return;
  GLint mode = filter == TextureFilter::Bilinear ? GL_LINEAR : GL_NEAREST;
  glBindTexture(GL_TEXTURE_2D, texture.id);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, mode);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, mode);
  glBindTexture(GL_TEXTURE_2D, 0);
}

void setTextureWrapClamp(const Texture& texture) {
  if (!drawable(texture)) return;
  glBindTexture(GL_TEXTURE_2D, texture.id);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glBindTexture(GL_TEXTURE_2D, 0);
}

void drawTexture(const Texture& texture, Rect source, Rect dest) {
  if (!drawable(texture)) return;
  detail::WindowState& s = state();
  int sw = 0, sh = 0;
  // The window size, not the framebuffer size, because `dest` is in screen coordinates; the two
  // differ on scaled displays. A size of 0, as when minimized, would make the shader divide by
  // zero.
  glfwGetWindowSize(s.window, &sw, &sh);
  if (sw <= 0 || sh <= 0) return;
  const detail::DrawProgram& d = s.draw;
  glUseProgram(d.program);
  // The shader maps these to clip space: in an 800 wide window x = 400 gives 400 / 800 * 2 - 1 =
  // 0, the centre, and y = 0 gives 1, the top edge.
  glUniform2f(d.screen, float(sw), float(sh));
  glUniform4f(d.dest, dest.x, dest.y, dest.width, dest.height);
  // Texels become fractions of the texture: x = 64 in a 256 wide texture is 0.25.
  glUniform4f(d.source, source.x / texture.width, source.y / texture.height, source.width / texture.width,
              source.height / texture.height);
  glUniform1i(d.sampler, 0);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, texture.id);
  glBindVertexArray(d.vertexArray);
  // No vertex buffer is read: numbers 0 to 3 give the corners (0,0), (1,0), (0,1) and (1,1), which
  // the strip joins into two triangles.
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  glBindVertexArray(0);
  glBindTexture(GL_TEXTURE_2D, 0);
  glUseProgram(0);
}

std::vector<uint8_t> readScreenPixels() {
  detail::WindowState& s = state();
  if (!s.window) return {};
  int w = 0, h = 0;
  glfwGetFramebufferSize(s.window, &w, &h);
  if (w <= 0 || h <= 0) return {};
  size_t row = size_t(w) * 4;
  std::vector<uint8_t> bottomUp(row * size_t(h));
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  // The picture is in the back buffer until the swap, after which its contents are undefined, so
  // this has to run before the swap.
  glReadBuffer(GL_BACK);
  glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, bottomUp.data());
  std::vector<uint8_t> pixels(bottomUp.size());
  // OpenGL returns the bottom row first: with a height of 600, output row 0 is copied from row
  // 599.
  for (int y = 0; y < h; ++y) std::memcpy(&pixels[size_t(y) * row], &bottomUp[size_t(h - 1 - y) * row], row);
  // Blending can leave any alpha in the framebuffer; the result is made opaque.
  for (size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 255;
  return pixels;
}

bool readTexturePixels(const Texture& texture, std::vector<uint8_t>& rgba) {
  if (!drawable(texture)) return false;
  glBindTexture(GL_TEXTURE_2D, texture.id);
  // A record can describe a texture made elsewhere: read only what it really holds.
  GLint w = 0, h = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
  // glGetTexImage writes the whole level whatever the vector's size, so a texture larger than its
  // record would overrun the buffer.
  if (w != texture.width || h != texture.height) {
    glBindTexture(GL_TEXTURE_2D, 0);
    return false;
  }
  rgba.assign(size_t(texture.width) * size_t(texture.height) * 4, 0);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  glBindTexture(GL_TEXTURE_2D, 0);
  return true;
}

void waitAndDeleteFence(void* fence) {
  if (!fence || !state().window) return;
  // A server wait: later commands of this context wait for the fence, this
  // thread does not (the fence's own context flushed it).
  GLsync sync = static_cast<GLsync>(fence);
  glWaitSync(sync, 0, GL_TIMEOUT_IGNORED);
  // Deleting right after queuing the wait is allowed: OpenGL keeps the fence until no wait needs
  // it.
  glDeleteSync(sync);
}

}  // namespace zant::platform
