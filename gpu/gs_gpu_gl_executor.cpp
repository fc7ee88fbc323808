/*
 * Carries out surface, draw, readback and present requests as OpenGL calls on a second, shared GL
 * context. Surface ids map to textures, and framebuffers are made on first use for each colour and
 * depth pair, so replacing or deleting a texture must also drop the framebuffers that hold it. A
 * batch uploads its vertices first, draws then index into that upload, and a flush ends it. Masks,
 * scissor and bindings persist in the context between calls, so methods set the state they depend
 * on before they clear, blit or draw. Finished frames go into two alternating textures and are
 * handed over with a fence.
 */
#include "gpu/gs_gpu_gl_executor.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "gpu/gs_gpu_context.h"
#include "gpu/gs_gpu_present.h"
#include "gpu/gs_gpu_programs.h"

namespace GSGpu::gl {

namespace {

// Side of the square staging textures, in pixels. Taller transfers are cut into strips of this
// many rows, but widths are not split, so callers must keep a transfer's width within it.
constexpr int kStagingSize = 1024;

// Indices into a draw program's locations, in the block's order.
enum Uniform {
  // Each position must match the same index in kDrawUniformNames, because start() fills locations
  // by looping over both. Inserting or moving an entry means changing that table and the loop's
  // bound of 32 as well.
  kToClip, kFogColour, kTa0, kRegion, kWrap, kTexSize, kTexOrigin, kTexExtent, kSurfaceTexel, kBlendSource,
  kBlendDest, kAref, kFix, kTextureMode, kLinear, kTfx, kTcc, kTexAlphaFixed, kShuffle, kAem, kFog, kAlphaTest,
  kAtst, kOutput, kBlendAlpha, kPabe, kFba, kAlphaSplit, kDate, kFrameBlend, kTextureUnit, kFrameUnit,
};

// Returns 0 on failure after printing the driver's log, cut to fit the 2048-byte buffer; nothing
// is left for the caller to free in that case.
GLuint compile(const char* program, GLenum type, const std::string& source) {
  GLuint shader = glCreateShader(type);
  const char* text = source.c_str();
  glShaderSource(shader, 1, &text, nullptr);
  glCompileShader(shader);
  GLint ok = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    char log[2048] = {};
    glGetShaderInfoLog(shader, sizeof log, nullptr, log);
    std::fprintf(stderr, "[gs-gpu] %s %s shader: %s\n", program, type == GL_VERTEX_SHADER ? "vertex" : "fragment",
                 log);
    glDeleteShader(shader);
    return 0;
  }
  return shader;
}

GLuint link(const char* name, const std::string& vertex, const std::string& fragment) {
  // Both stages are compiled before either result is checked, so one run reports the errors of
  // both.
  GLuint vs = compile(name, GL_VERTEX_SHADER, vertex);
  GLuint fs = compile(name, GL_FRAGMENT_SHADER, fragment);
  if (!vs || !fs) {
    if (vs) glDeleteShader(vs);
    if (fs) glDeleteShader(fs);
    return 0;
  }
  GLuint program = glCreateProgram();
  glAttachShader(program, vs);
  glAttachShader(program, fs);
  glLinkProgram(program);
  // Deleting an attached shader merely marks it; GL frees it once the program goes too, so no
  // shader handle needs to be kept.
  glDeleteShader(vs);
  glDeleteShader(fs);
  GLint ok = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (!ok) {
    char log[2048] = {};
    glGetProgramInfoLog(program, sizeof log, nullptr, log);
    std::fprintf(stderr, "[gs-gpu] %s program: %s\n", name, log);
    glDeleteProgram(program);
    return 0;
  }
  return program;
}

// kFactorSrc1Colour reads the fragment shader's second colour output, so it needs dual-source
// blending. Codes without a case fall through to GL_ONE.
GLenum factor(uint8_t code) {
  switch (code) {
    case kFactorZero: return GL_ZERO;
    case kFactorSrc1Colour: return GL_SRC1_COLOR;
    case kFactorDstColour: return GL_DST_COLOR;
    case kFactorDstAlpha: return GL_DST_ALPHA;
    default: return GL_ONE;
  }
}

// Allocates storage for the texture bound on the active unit, so the caller binds first. Sizes are
// raised to at least 1. With null pixels the contents are undefined until something clears or
// writes them.
void plainTexture(GLenum internal, int w, int h, GLenum format, GLenum type, const void* pixels, GLint filter) {
  glTexImage2D(GL_TEXTURE_2D, 0, GLint(internal), std::max(w, 1), std::max(h, 1), 0, format, type, pixels);
  // Level 0 is the sole level, and saying so keeps the texture complete without mipmaps.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

}  // namespace

GlExecutor::GlExecutor() = default;
GlExecutor::~GlExecutor() = default;

// Must succeed before the other methods are used, since they rely on the programs, buffers and
// staging objects made here. Returns false without a context, when a program fails to build, or
// when the setup leaves a GL error behind.
bool GlExecutor::start() {
  zant::platform::SharedGlContext* context = secondGlContext();
  if (context) context->makeCurrent();
  if (!context || !epoxy_gl_version()) return false;
  // Set as soon as the context is current, so stop() releases it even when a later step here
  // fails.
  current_ = true;
  // Older errors are not ours.
  while (glGetError() != GL_NO_ERROR) {
  }

  draw_.name = link("draw", buildDrawVertexSource(false), buildDrawFragmentSource(false, false));
  frameBlend_.name = link("draw, blended by the frame's alpha", buildDrawVertexSource(false),
                          buildDrawFragmentSource(true, false));
  fill_ = link("fill", buildFillVertexSource(false), buildFillFragmentSource(false));
  if (!draw_.name || !frameBlend_.name || !fill_) return false;
  // A uniform the linker dropped gets location -1, which glUniform calls silently ignore, so
  // draw() can set values without asking which variant uses them.
  for (Program* p : {&draw_, &frameBlend_})
    for (int i = 0; i < 32; ++i) p->locations[i] = glGetUniformLocation(p->name, kDrawUniformNames[i]);
  fillRect_ = glGetUniformLocation(fill_, "uRect");
  fillSize_ = glGetUniformLocation(fill_, "uSize");
  fillSource_ = glGetUniformLocation(fill_, "uSource");
  fillDepth_ = glGetUniformLocation(fill_, "uDepth");

  glGenVertexArrays(1, &vertexArray_);
  glGenBuffers(1, &vertexBuffer_);
  glBindVertexArray(vertexArray_);
  glBindBuffer(GL_ARRAY_BUFFER, vertexBuffer_);
  glEnableVertexAttribArray(0);
  // The offsets mirror Vertex: three floats at 0, three floats at 12, four bytes at 24 and one
  // float at 28. The bytes are normalised, so 255 reaches the shader as 1.0. A change to Vertex
  // must be matched here.
  glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, sizeof(Vertex), reinterpret_cast<const void*>(0));
  glEnableVertexAttribArray(1);
  glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, sizeof(Vertex), reinterpret_cast<const void*>(12));
  glEnableVertexAttribArray(2);
  glVertexAttribPointer(2, 4, GL_UNSIGNED_BYTE, GL_TRUE, sizeof(Vertex), reinterpret_cast<const void*>(24));
  glEnableVertexAttribArray(3);
  glVertexAttribPointer(3, 1, GL_FLOAT, GL_FALSE, sizeof(Vertex), reinterpret_cast<const void*>(28));

  glGenSamplers(1, &nearest_);
  glGenSamplers(1, &linear_);
  // A bound sampler object overrides the texture's own filter, so one surface can be read nearest
  // in one draw and linear in the next without changing the texture.
  for (GLuint s : {nearest_, linear_}) {
    const GLint filter = s == linear_ ? GL_LINEAR : GL_NEAREST;
    glSamplerParameteri(s, GL_TEXTURE_MIN_FILTER, filter);
    glSamplerParameteri(s, GL_TEXTURE_MAG_FILTER, filter);
    glSamplerParameteri(s, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glSamplerParameteri(s, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  }
  glGenTextures(1, &stagingColour_);
  glBindTexture(GL_TEXTURE_2D, stagingColour_);
  plainTexture(GL_RGBA8, kStagingSize, kStagingSize, GL_RGBA, GL_UNSIGNED_BYTE, nullptr, GL_NEAREST);
  glGenTextures(1, &stagingDepth_);
  glBindTexture(GL_TEXTURE_2D, stagingDepth_);
  plainTexture(GL_R32F, kStagingSize, kStagingSize, GL_RED, GL_FLOAT, nullptr, GL_NEAREST);
  glGenFramebuffers(1, &stagingFramebuffer_);
  glBindFramebuffer(GL_FRAMEBUFFER, stagingFramebuffer_);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, stagingColour_, 0);

  // Rows are packed without padding in both directions, which the offset arithmetic of the strip
  // transfers depends on.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glDisable(GL_CULL_FACE);
  glDisable(GL_DITHER);
  glDepthRange(0.0, 1.0);
  return glGetError() == GL_NO_ERROR;
}

void GlExecutor::stop() {
  if (zant::platform::SharedGlContext* context = secondGlContext(); context && current_) context->release();
  current_ = false;
}

// Replaces the whole vertex store, and firstVertex in the following draws counts from its start.
// The attribute pointers name the buffer rather than its storage, so they stay valid. An empty
// batch keeps the previous contents.
void GlExecutor::beginBatch(const Vertex* vertices, size_t count) {
  if (count == 0) return;
  glBindVertexArray(vertexArray_);
  glBindBuffer(GL_ARRAY_BUFFER, vertexBuffer_);
  glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(count * sizeof(Vertex)), vertices, GL_STREAM_DRAW);
}

void GlExecutor::endBatch() { glFlush(); }

// Returns 0 for an unknown id, which callers use as the sign to skip their work.
uint32_t GlExecutor::texture(uint32_t id) const {
  auto it = surfaces_.find(id);
  return it == surfaces_.end() ? 0 : it->second;
}

// Leaves the framebuffer bound for both reading and drawing, whether found or newly made. Id 0
// means no attachment on that side.
uint32_t GlExecutor::framebuffer(uint32_t colour, uint32_t depth) {
  // Colour sits in the high half and depth in the low half: colour 5 with depth 7 gives
  // 0x0000000500000007.
  const uint64_t key = (uint64_t(colour) << 32) | depth;
  auto it = framebuffers_.find(key);
  if (it != framebuffers_.end()) {
    glBindFramebuffer(GL_FRAMEBUFFER, it->second);
    return it->second;
  }
  GLuint fb = 0;
  glGenFramebuffers(1, &fb);
  glBindFramebuffer(GL_FRAMEBUFFER, fb);
  if (colour) {
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture(colour), 0);
    glDrawBuffer(GL_COLOR_ATTACHMENT0);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
  } else {
    // With no colour attachment, the draw and read buffers are switched off so that a depth-only
    // framebuffer does not refer to a missing image.
    glDrawBuffer(GL_NONE);
    glReadBuffer(GL_NONE);
  }
  if (depth) glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, texture(depth), 0);
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
    std::fprintf(stderr, "[gs-gpu] frame buffer of surfaces %u and %u is not complete\n", colour, depth);
  // An incomplete framebuffer is cached as well, so its message is printed once per pair until the
  // entry is dropped.
  framebuffers_[key] = fb;
  return fb;
}

// Checks both halves of the key, because a surface may be cached alone and also paired with
// several partners. Erasing returns the next iterator, so the loop advances by hand only when it
// keeps an entry.
void GlExecutor::dropFramebuffers(uint32_t id) {
  for (auto it = framebuffers_.begin(); it != framebuffers_.end();) {
    if (uint32_t(it->first >> 32) == id || uint32_t(it->first) == id) {
      GLuint fb = it->second;
      glDeleteFramebuffers(1, &fb);
      it = framebuffers_.erase(it);
    } else {
      ++it;
    }
  }
}

uint32_t GlExecutor::makeSurfaceTexture(const SurfaceDesc& d) {
  GLuint name = 0;
  glGenTextures(1, &name);
  glBindTexture(GL_TEXTURE_2D, name);
  // Descriptors hold unscaled sizes and the texture holds scaled ones: 640 by 448 at a scale of 2
  // is allocated as 1280 by 896.
  const int w = d.width * d.scaleX, h = d.height * d.scaleY;
  if (d.kind == kDepthTarget)
    plainTexture(GL_DEPTH_COMPONENT32F, w, h, GL_DEPTH_COMPONENT, GL_FLOAT, nullptr, GL_NEAREST);
  else
    plainTexture(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE, nullptr, GL_NEAREST);
  return name;
}

void GlExecutor::clearSurface(uint32_t id, const SurfaceDesc& d) {
  // Plain textures are not cleared, so their contents are undefined until uploadSurface fills
  // them.
  if (d.kind == kTexture) return;
  const bool depth = d.kind == kDepthTarget;
  framebuffer(depth ? 0 : id, depth ? id : 0);
  // glClear obeys the scissor and the write masks, so values left by an earlier draw would
  // otherwise leave parts of the surface untouched.
  glDisable(GL_SCISSOR_TEST);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glDepthMask(GL_TRUE);
  if (depth) {
    // Zero is the farthest value here, since draw() compares with GL_GEQUAL or GL_GREATER and
    // larger depths win.
    glClearDepth(0.0);
    glClear(GL_DEPTH_BUFFER_BIT);
  } else {
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
  }
}

void GlExecutor::defineSurface(uint32_t id, const SurfaceDesc& desc) {
  // Redefining a live id frees its old texture and cached framebuffers first; otherwise the map
  // would lose the texture and the framebuffers would still point at it.
  if (surfaces_.count(id)) destroySurface(id);
  surfaces_[id] = makeSurfaceTexture(desc);
  kinds_[id] = desc.kind;
  clearSurface(id, desc);
}

// Swaps in a new texture and copies the overlapping area for colour and depth targets. Plain
// textures get new storage without their old contents.
void GlExecutor::resizeSurface(uint32_t id, const SurfaceDesc& before, const SurfaceDesc& after) {
  auto it = surfaces_.find(id);
  if (it == surfaces_.end()) return;
  const bool depth = before.kind == kDepthTarget;
  const uint64_t oldKey = depth ? uint64_t(id) : (uint64_t(id) << 32);
  GLuint oldFb = 0;
  if (before.kind != kTexture) {
    framebuffer(depth ? 0 : id, depth ? id : 0);  // made when missing
    oldFb = framebuffers_[oldKey];
    // Taking the old framebuffer out of the cache saves it from dropFramebuffers() below, and lets
    // clearSurface() make a new one under the same key for the new texture.
    framebuffers_.erase(oldKey);
  }
  dropFramebuffers(id);
  GLuint oldTexture = it->second;
  it->second = makeSurfaceTexture(after);
  clearSurface(id, after);
  if (oldFb) {
    const GLuint newFb = framebuffers_[oldKey];
    glBindFramebuffer(GL_READ_FRAMEBUFFER, oldFb);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, newFb);
    // Covers the overlap in scaled pixels, using the old scale for both sides, so the scale must
    // not change across a resize. Growing 640 by 448 to 640 by 512 at scale 2 copies 1280 by 896
    // and leaves the last 128 rows cleared.
    const int w = std::min(before.width, after.width) * before.scaleX;
    const int h = std::min(before.height, after.height) * before.scaleY;
    glBlitFramebuffer(0, 0, w, h, 0, 0, w, h, depth ? GL_DEPTH_BUFFER_BIT : GL_COLOR_BUFFER_BIT, GL_NEAREST);
    glDeleteFramebuffers(1, &oldFb);
  }
  // Deleted last because the blit above still reads from it through the old framebuffer.
  glDeleteTextures(1, &oldTexture);
}

void GlExecutor::destroySurface(uint32_t id) {
  auto it = surfaces_.find(id);
  if (it == surfaces_.end()) return;
  // Framebuffers go first: a texture still attached to an unbound framebuffer would keep its
  // storage alive after deletion.
  dropFramebuffers(id);
  GLuint name = it->second;
  glDeleteTextures(1, &name);
  surfaces_.erase(it);
  kinds_.erase(id);
}

void GlExecutor::uploadSurface(uint32_t id, int32_t width, int32_t height, bool sameSize, const uint8_t* rgba) {
  const GLuint name = texture(id);
  if (!name) return;
  glBindTexture(GL_TEXTURE_2D, name);
  // sameSize promises that the storage already has these dimensions. Otherwise the storage is
  // respecified under the same texture name, so the id's map entry stays valid.
  if (sameSize)
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  else
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, std::max(width, 1), std::max(height, 1), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 rgba);
}

// Writes through a shader draw rather than a direct upload, so unscaled rows are stretched over
// the scaled target. Position and size are in unscaled pixels, and rows hold four bytes per pixel,
// tightly packed.
void GlExecutor::writeSurfaceRows(uint32_t id, const SurfaceDesc& d, bool depth, int32_t x, int32_t y,
                                  int32_t width, int32_t height, const uint8_t* rows) {
  if (!texture(id)) return;
  framebuffer(depth ? 0 : id, depth ? id : 0);
  glViewport(0, 0, d.width * d.scaleX, d.height * d.scaleY);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  if (depth) {
    glEnable(GL_DEPTH_TEST);
    // The depth test must stay enabled, because GL writes no depth while it is off; GL_ALWAYS
    // makes each fragment pass.
    glDepthFunc(GL_ALWAYS);
    glDepthMask(GL_TRUE);
  } else {
    glDisable(GL_DEPTH_TEST);
  }
  glUseProgram(fill_);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, depth ? stagingDepth_ : stagingColour_);
  glBindSampler(0, nearest_);
  glUniform1i(fillSource_, 0);
  glUniform1i(fillDepth_, depth ? 1 : 0);
  glBindVertexArray(vertexArray_);
  const float W = float(std::max(d.width, 1)), H = float(std::max(d.height, 1));
  // A height of 2500 goes out as strips of 1024, 1024 and 452 rows, each reusing the same staging
  // texture.
  for (int32_t off = 0; off < height; off += kStagingSize) {
    const int32_t n = std::min(kStagingSize, height - off);
    const uint8_t* from = rows + size_t(off) * size_t(width) * 4;
    if (depth) {
      std::vector<float> values(size_t(width) * size_t(n));
      // Depth rows carry the raw bits of 32-bit floats. Copying them bytewise avoids a numeric
      // conversion and any alignment demand on the source.
      for (size_t i = 0; i < values.size(); ++i) std::memcpy(&values[i], from + i * 4, 4);
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, n, GL_RED, GL_FLOAT, values.data());
    } else {
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, n, GL_RGBA, GL_UNSIGNED_BYTE, from);
    }
    // Maps unscaled pixels to clip space, so the scale drops out. With W at 640, x at 320 and a
    // width of 320, the strip spans 0 to 1 horizontally.
    glUniform4f(fillRect_, 2.f * float(x) / W - 1.f, 2.f * float(y + off) / H - 1.f, 2.f * float(x + width) / W - 1.f,
                2.f * float(y + off + n) / H - 1.f);
    glUniform2f(fillSize_, float(width), float(n));
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  }
}

// Keeps a copy of part of a colour surface at the same coordinates, so that draw() can sample it
// while rendering to the original; sampling a texture that is also the render target is undefined
// in GL.
void GlExecutor::copyToScratch(uint32_t id, int32_t scratchWidth, int32_t scratchHeight, int32_t x0, int32_t y0,
                               int32_t x1, int32_t y1) {
  if (!scratch_.texture) {
    glGenTextures(1, &scratch_.texture);
    glGenFramebuffers(1, &scratch_.framebuffer);
  }
  // Each side grows separately and never shrinks: 640 by 448 followed by a request for 512 by 512
  // gives 640 by 512. Growing discards what the scratch held.
  if (scratchWidth > scratch_.width || scratchHeight > scratch_.height) {
    scratch_.width = std::max(scratch_.width, scratchWidth);
    scratch_.height = std::max(scratch_.height, scratchHeight);
    // Allocation happens on unit 1, leaving the texture bound on unit 0 alone.
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, scratch_.texture);
    plainTexture(GL_RGBA8, scratch_.width, scratch_.height, GL_RGBA, GL_UNSIGNED_BYTE, nullptr, GL_NEAREST);
    glActiveTexture(GL_TEXTURE0);
    glBindFramebuffer(GL_FRAMEBUFFER, scratch_.framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, scratch_.texture, 0);
  }
  if (x0 >= x1 || y0 >= y1 || !texture(id)) return;
  glDisable(GL_SCISSOR_TEST);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  const GLuint from = framebuffer(id, 0);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, from);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, scratch_.framebuffer);
  glBlitFramebuffer(x0, y0, x1, y1, x0, y0, x1, y1, GL_COLOR_BUFFER_BIT, GL_NEAREST);
}

// Sets the state shared by the whole call once, then draws the same vertices once per pass.
// Vertices must come from the current beginBatch(), and scratch contents from an earlier
// copyToScratch() when the call samples it.
void GlExecutor::draw(const DrawCall& call) {
  const DrawUniforms& u = call.uniforms;
  framebuffer(call.target, call.depth);
  glViewport(0, 0, call.targetDesc.scaleX * call.targetDesc.width, call.targetDesc.scaleY * call.targetDesc.height);
  glEnable(GL_SCISSOR_TEST);
  glScissor(call.scissorX, call.scissorY, call.scissorWidth, call.scissorHeight);
  Program& p = call.frameBlend ? frameBlend_ : draw_;
  const int32_t* at = p.locations;
  glUseProgram(p.name);
  glBindVertexArray(vertexArray_);
  glUniform4fv(at[kToClip], 1, u.uToClip);
  if (call.textured) {
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, call.sampleScratch ? scratch_.texture : texture(call.texture));
    glBindSampler(0, call.linear ? linear_ : nearest_);
    glUniform1i(at[kTextureUnit], 0);
    glUniform1i(at[kTextureMode], u.uTextureMode);
    glUniform1i(at[kLinear], u.uLinear);
    glUniform1i(at[kTfx], u.uTfx);
    glUniform1i(at[kTcc], u.uTcc);
    glUniform1i(at[kShuffle], u.uShuffle);
    glUniform2iv(at[kWrap], 1, u.uWrap);
    glUniform4iv(at[kRegion], 1, u.uRegion);
    glUniform2iv(at[kTexSize], 1, u.uTexSize);
    glUniform2iv(at[kTexOrigin], 1, u.uTexOrigin);
    glUniform2iv(at[kTexExtent], 1, u.uTexExtent);
    glUniform2fv(at[kSurfaceTexel], 1, u.uSurfaceTexel);
    glUniform1i(at[kTexAlphaFixed], u.uTexAlphaFixed);
    glUniform1f(at[kTa0], u.uTa0);
    glUniform1i(at[kAem], u.uAem);
  } else {
    // Mode 0 stands for an untextured draw. It must be written explicitly, since the program keeps
    // the value from its previous draw.
    glUniform1i(at[kTextureMode], 0);
  }
  glUniform1i(at[kFog], u.uFog);
  glUniform3fv(at[kFogColour], 1, u.uFogColour);
  glUniform1i(at[kAtst], u.uAtst);
  glUniform1f(at[kAref], u.uAref);
  glUniform1i(at[kBlendAlpha], u.uBlendAlpha);
  glUniform1f(at[kFix], u.uFix);
  glUniform1i(at[kPabe], u.uPabe);
  glUniform1i(at[kFba], u.uFba);
  if (call.frameCopy) {
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, scratch_.texture);
    glBindSampler(1, nearest_);
    glActiveTexture(GL_TEXTURE0);
    glUniform1i(at[kFrameUnit], 1);
    glUniform1i(at[kDate], u.uDate);
    if (call.frameBlend) glUniform1i(at[kFrameBlend], u.uFrameBlend);
  } else {
    // Cleared for the same reason: an earlier call's value would otherwise persist when no frame
    // copy is bound.
    glUniform1i(at[kDate], 0);
  }
  // Value 0 turns the test off, and with it depth writes, whatever a pass asks for. Value 2 is
  // greater-or-equal, 3 is greater, and other values let everything pass.
  if (call.depthTest == 0) {
    glDisable(GL_DEPTH_TEST);
  } else {
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(call.depthTest == 2 ? GL_GEQUAL : call.depthTest == 3 ? GL_GREATER : GL_ALWAYS);
  }
  static constexpr GLenum kEquations[] = {GL_FUNC_ADD, GL_FUNC_SUBTRACT, GL_FUNC_REVERSE_SUBTRACT};
  for (int i = 0; i < std::min(call.passCount, 4); ++i) {
    const DrawCallPass& pass = call.passes[i];
    glUniform1i(at[kAlphaTest], pass.uAlphaTest);
    if (pass.blend) {
      glEnable(GL_BLEND);
      // The pass's equation applies to colour, with out-of-range codes held to the last entry;
      // alpha is added in every pass.
      glBlendEquationSeparate(kEquations[std::min<int>(pass.equation, 2)], GL_FUNC_ADD);
      glBlendFuncSeparate(factor(pass.srcColour), factor(pass.dstColour), factor(pass.srcAlpha),
                          factor(pass.dstAlpha));
    } else {
      glDisable(GL_BLEND);
    }
    glUniform1i(at[kOutput], pass.uOutput);
    glUniform2fv(at[kBlendSource], 1, pass.uBlendSource);
    glUniform2fv(at[kBlendDest], 1, pass.uBlendDest);
    // Uniform values belong to a program, so the last one sent is remembered per program and
    // resent only on change. Setting this uniform elsewhere would make the remembered value stale.
    if (pass.uAlphaSplit != p.lastAlphaSplit) {
      glUniform1i(at[kAlphaSplit], pass.uAlphaSplit);
      p.lastAlphaSplit = pass.uAlphaSplit;
    }
    // Bits 0 to 3 are red, green, blue and alpha, so a mask of 7 writes colour and preserves
    // alpha.
    glColorMask((pass.colourMask & 1) != 0, (pass.colourMask & 2) != 0, (pass.colourMask & 4) != 0,
                (pass.colourMask & 8) != 0);
    glDepthMask(pass.depthWrite ? GL_TRUE : GL_FALSE);
    glDrawArrays(GL_TRIANGLES, GLint(call.firstVertex), GLsizei(call.vertexCount));
  }
}

void GlExecutor::readPixels(uint32_t id, int32_t x, int32_t y, int32_t width, int32_t height, uint8_t* destination,
                            int32_t rowLength) {
  if (!texture(id)) return;
  glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer(id, 0));
  // The row length counts pixels: 640 with a width of 100 puts row starts 2560 bytes apart. It
  // goes back to 0 afterwards because the other reads expect tight rows.
  glPixelStorei(GL_PACK_ROW_LENGTH, rowLength);
  glReadPixels(x, y, width, height, GL_RGBA, GL_UNSIGNED_BYTE, destination);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
}

// Shrinks scaled pixels back to unscaled size through the staging framebuffer, then reads them
// tightly packed. At a scale of 2, linear filtering averages each 2 by 2 block.
void GlExecutor::readScaledRows(uint32_t id, const SurfaceDesc& d, int32_t x, int32_t y, int32_t width,
                                int32_t height, uint8_t* destination) {
  if (!texture(id)) return;
  glDisable(GL_SCISSOR_TEST);
  const GLuint from = framebuffer(id, 0);
  for (int32_t off = 0; off < height; off += kStagingSize) {
    const int32_t n = std::min(kStagingSize, height - off);
    // Set again for each strip, since the read below points the read binding at the staging
    // framebuffer.
    glBindFramebuffer(GL_READ_FRAMEBUFFER, from);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, stagingFramebuffer_);
    glBlitFramebuffer(d.scaleX * x, d.scaleY * (y + off), d.scaleX * (x + width), d.scaleY * (y + off + n), 0, 0,
                      width, n, GL_COLOR_BUFFER_BIT, GL_LINEAR);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, stagingFramebuffer_);
    glReadPixels(0, 0, width, n, GL_RGBA, GL_UNSIGNED_BYTE, destination + size_t(off) * size_t(width) * 4);
  }
}

void GlExecutor::readDepth(uint32_t id, const SurfaceDesc& d, int32_t x, int32_t y, int32_t width, int32_t height,
                           uint32_t* destination) {
  if (!texture(id)) return;
  glDisable(GL_SCISSOR_TEST);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer(0, id));
  const int32_t w = width * d.scaleX, h = height * d.scaleY;
  depthRead_.resize(size_t(w) * size_t(h));
  glReadPixels(x * d.scaleX, y * d.scaleY, w, h, GL_DEPTH_COMPONENT, GL_FLOAT, depthRead_.data());
  for (int32_t r = 0; r < height; ++r)
    for (int32_t c = 0; c < width; ++c) {
      // Picks one texel near the middle of each scaled block instead of averaging, so the result
      // is a depth that was really stored. With scaleX at 4, column 3 reads texel 14.
      const size_t at = size_t(r * d.scaleY + d.scaleY / 2) * size_t(w) + size_t(c * d.scaleX + d.scaleX / 2);
      // Copies the float's bits into the integer unchanged, the same form writeSurfaceRows() takes
      // for depth.
      std::memcpy(&destination[size_t(r) * size_t(width) + size_t(c)], &depthRead_[at], 4);
    }
}

void GlExecutor::presentCopy(uint32_t id, int32_t x, int32_t y, int32_t copyWidth, int32_t copyHeight,
                             int32_t presentWidth, int32_t presentHeight) {
  // Alternating between two targets keeps this frame's rendering off the texture published last
  // time.
  Target& t = present_[nextPresent_];
  if (!t.texture) {
    glGenTextures(1, &t.texture);
    glGenFramebuffers(1, &t.framebuffer);
  }
  if (t.width != presentWidth || t.height != presentHeight) {
    t.width = presentWidth;
    t.height = presentHeight;
    glBindTexture(GL_TEXTURE_2D, t.texture);
    plainTexture(GL_RGBA8, presentWidth, presentHeight, GL_RGBA, GL_UNSIGNED_BYTE, nullptr, GL_LINEAR);
    glBindFramebuffer(GL_FRAMEBUFFER, t.framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, t.texture, 0);
  }
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, t.framebuffer);
  glDisable(GL_SCISSOR_TEST);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  // Opaque black remains wherever the copied area is smaller than the presented frame.
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  if (copyWidth > 0 && copyHeight > 0 && texture(id)) {
    const GLuint from = framebuffer(id, 0);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, from);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, t.framebuffer);
    glBlitFramebuffer(x, y, x + copyWidth, y + copyHeight, 0, 0, copyWidth, copyHeight, GL_COLOR_BUFFER_BIT,
                      GL_NEAREST);
    // Overwrites alpha alone with the clear value of 1, so whatever alpha the surface held cannot
    // make the presented frame transparent.
    glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_TRUE);
    glClear(GL_COLOR_BUFFER_BIT);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  }
  GLsync fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  // The fence has to reach the GPU queue before another context waits on it, or that wait might
  // never finish.
  glFlush();
  // The exchange passes ownership of the new fence on. A non-null old value means nobody took the
  // previous fence, so it is deleted here. This happens before publishing, so the frame's fence is
  // already in place when its texture is announced.
  if (void* old = pendingGlFence.exchange(fence)) glDeleteSync(static_cast<GLsync>(old));
  publishPresentedFrame(t.texture, presentWidth, presentHeight);
  nextPresent_ ^= 1;
}

}  // namespace GSGpu::gl
