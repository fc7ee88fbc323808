#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

// The records the GS side fills and the GPU renderer's worker replays: the
// commands, vertices and draw records of a batch, a surface's description and
// the shared answer of a read request. A batch is touched by one thread at a
// time; only a read request's state is shared.
namespace GSGpu {

enum class Op : uint8_t {
  DefineSurface = 0,
  ResizeSurface = 1,
  DestroySurface = 2,
  UploadTexture = 3,
  WriteColorRows = 4,
  WriteDepthRows = 5,
  Draw = 6,
  ReadRegion = 7,
  ReadBack = 8,
  PresentCopy = 9,
};

// Kinds of a surface.
inline constexpr int kColourTarget = 0;
inline constexpr int kDepthTarget = 1;
inline constexpr int kTexture = 2;

struct SurfaceDesc {
  int32_t kind = kColourTarget;
  int32_t width = 0;  // GS pixels
  int32_t height = 0;
  int32_t scaleX = 1;
  int32_t scaleY = 1;
  bool operator==(const SurfaceDesc&) const = default;
};

namespace Reading {
// The answer to one read request, waited on by the requester.
struct State {
  std::mutex lock;
  std::condition_variable answered;
  bool done = false;
  bool ok = false;
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> bytes;  // RGBA8 rows, 32-bit depth values, or empty

  // Worker side: stores the answer and wakes every waiter.
  void finish(std::vector<uint8_t> answer, int32_t answerWidth, int32_t answerHeight, bool answerOk);
  // Requester side: blocks until the answer is there.
  void wait();
};
}  // namespace Reading

struct Command {
  uint8_t op = 0;
  uint8_t kind = 0;
  uint32_t surface = 0;
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t scaleX = 1;
  int32_t scaleY = 1;
  uint64_t offset = 0;  // payload offset, or the Draw's first vertex
  uint64_t length = 0;  // payload bytes, or the Draw's vertex count
  uint32_t drawIndex = 0;
  float bounds[4] = {1e9f, 1e9f, -1e9f, -1e9f};  // minU, minV, maxU, maxV
  std::shared_ptr<Reading::State> reading;
};

// One vertex as the executors bind it (stride 32).
struct Vertex {
  float x, y, z;  // unscaled target pixels; z in [0, 1)
  float s, t, q;  // texel coordinates times q
  uint8_t r, g, b, a;  // GS values, 0x80 = 1.0
  float fog;  // 0..255
};
static_assert(sizeof(Vertex) == 32);
static_assert(offsetof(Vertex, s) == 12 && offsetof(Vertex, r) == 24 && offsetof(Vertex, fog) == 28);

// The GS state of one draw. Records are compared byte for byte when draws
// merge, so the record has no padding and every field starts at 0.
struct DrawRecord {
  uint32_t target = 0;
  uint32_t depth = 0;
  uint32_t texture = 0;
  int16_t scissorX0 = 0, scissorY0 = 0, scissorX1 = 0, scissorY1 = 0;
  int16_t texWidth = 0, texHeight = 0;
  int16_t regionX = 0;
  uint16_t regionY = 0;
  int16_t regionWidth = 0, regionHeight = 0;
  int16_t minU = 0, maxU = 0, minV = 0, maxV = 0;
  uint8_t textureSource = 0;
  uint8_t linearFilter = 0;
  uint8_t tfx = 0, tcc = 0;
  uint8_t wms = 0, wmt = 0;
  uint8_t texture24 = 0;
  uint8_t ta0 = 0, aem = 0;
  uint8_t ate = 0, atst = 0, aref = 0, afail = 0;
  uint8_t ztst = 0;
  uint8_t zmsk = 0;
  uint8_t abe = 0, pabe = 0;
  uint8_t blendA = 0, blendB = 0, blendC = 0, blendD = 0, fix = 0;
  uint8_t fba = 0;
  uint8_t frame24 = 0;
  uint8_t fge = 0;
  uint8_t fogR = 0, fogG = 0, fogB = 0;
  uint8_t writeRgb = 0;
  uint8_t writeAlpha = 0;
  uint8_t date = 0, datm = 0;
  uint8_t alphaOver128 = 0;
  uint8_t shuffle = 0;
  uint8_t reserved[2] = {0, 0};  // keeps the tail free of padding
};
static_assert(sizeof(DrawRecord) == 76);
static_assert(std::has_unique_object_representations_v<DrawRecord>);

// Moved whole between the GS side and the worker.
struct Batch {
  std::vector<Command> commands;
  std::vector<Vertex> vertices;
  std::vector<DrawRecord> draws;
  std::vector<uint8_t> bytes;
};

}  // namespace GSGpu
