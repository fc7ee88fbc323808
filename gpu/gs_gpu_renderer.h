#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "gpu/gs_gpu_executor.h"
#include "gpu/gs_gpu_records.h"

// The GPU renderer: the GS side fills the current batch and hands it over;
// a worker thread of the renderer's own replays each batch through the
// executor of the window's graphics interface. The renderer's lock guards only
// the queue, the spares and the stop flag; the executor, the surface map and
// the counters belong to the worker.
namespace GSGpu {

using SurfaceMap = std::unordered_map<uint32_t, SurfaceDesc>;
using ExecutorFactory = std::function<std::unique_ptr<Executor>()>;

inline constexpr size_t kMaxQueuedBatches = 6;
inline constexpr size_t kMaxSpareBatches = 4;

// One copy of the target into the scratch image (scaled pixels).
struct ScratchCopy {
  int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// What one Draw command turns into: the executor's copies and draw.
struct DrawReplay {
  bool drawn = false;  // false: nothing is copied or drawn
  DrawCall call;
  int32_t scratchWidth = 0;  // the scratch size after the copies
  int32_t scratchHeight = 0;
  int copyCount = 0;
  ScratchCopy copies[2];
};

struct RendererState {
  Batch batch;
  bool drawOpen = false;
  uint32_t nextSurfaceId = 1;

  std::mutex lock;
  std::condition_variable workReady;
  std::condition_variable spaceReady;
  std::deque<Batch> queue;
  std::vector<Batch> spares;
  bool stop = false;
  std::thread worker;

  // The worker's.
  ExecutorFactory makeExecutor;
  std::unique_ptr<Executor> executor;
  SurfaceMap surfaces;
  bool startFailed = false;
  int32_t scratchWidth = 0;
  int32_t scratchHeight = 0;
  uint64_t draws = 0;
  uint64_t passes = 0;
  uint64_t batches = 0;
};

class Renderer {
 public:
  // Null when the window's graphics interface has no device for it (with
  // OpenGL: no second context).
  static std::unique_ptr<Renderer> start();
  // The same with the given executor maker, called on the worker.
  static std::unique_ptr<Renderer> startWith(ExecutorFactory makeExecutor);
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // GS side. The command stays valid until the next append.
  Command& appendCommand(Op op);
  void appendVertices(const Vertex* vertices, size_t count);
  void uploadSurface(uint32_t id, int32_t width, int32_t height, const uint8_t* rgba);
  void submitBatch();

  // Each appends its request, submits the batch and returns the state to
  // wait on.
  std::shared_ptr<Reading::State> requestRegionRead(uint32_t surface, int32_t x, int32_t y, int32_t width,
                                                    int32_t height);
  std::shared_ptr<Reading::State> requestReadBack(uint32_t surface, int32_t x, int32_t y, int32_t width,
                                                  int32_t height);
  std::shared_ptr<Reading::State> requestPresentCopy(uint32_t surface, int32_t x, int32_t y, int32_t width,
                                                     int32_t height);

  RendererState& state() { return *state_; }

  // The executor's draw for one Draw command: a pure function of the record,
  // the command, the surface map and the scratch size.
  static DrawReplay replayDraw(const DrawRecord& record, uint64_t firstVertex, uint64_t vertexCount,
                               const Command& command, const SurfaceMap& surfaces, int32_t scratchWidth,
                               int32_t scratchHeight);

 private:
  friend void destroyRenderer(std::unique_ptr<Renderer>& renderer);
  explicit Renderer(ExecutorFactory makeExecutor);
  std::shared_ptr<Reading::State> request(Op op, uint32_t surface, int32_t x, int32_t y, int32_t width,
                                          int32_t height);
  void threadMain();
  void execute(Batch& batch);
  void answerRead(const Command& command);
  void shutDown();
  std::unique_ptr<RendererState> state_;
};

// Lets the worker finish every queued batch, ends it and frees the renderer.
void destroyRenderer(std::unique_ptr<Renderer>& renderer);

// The executor for the window's graphics interface.
std::unique_ptr<Executor> makeExecutorForApi();

}  // namespace GSGpu
