/*
 * Carries recorded batches from the thread that fills them to a worker thread that replays them on
 * an Executor. The append calls build st.batch without a lock, submitBatch() moves it into a
 * bounded queue, and threadMain() takes batches out in order, lets execute() check and run each
 * command, and returns the emptied batch as a spare. Reads travel as commands too, so an answer
 * reflects what was recorded before it, and the requester waits on a shared state. The surface
 * table and the executor belong to the worker until it has been joined.
 */
#include "gpu/gs_gpu_renderer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "gpu/gs_gpu_context.h"
#include "gpu/gs_gpu_present.h"
#include "gpu/video.h"

namespace GSGpu {

namespace {

// The environment is looked up once, so setting the variable later changes nothing.
bool statsEnabled() {
  static const bool enabled = std::getenv("ZANT_GS_STATS") != nullptr;
  return enabled;
}

// start() asks this first and returns null on false, before a thread is made.
bool deviceThere() {
  if (zant::video::graphicsApi() != uint8_t(zant::video::GraphicsApi::OpenGL))
    return zant::video::activeBackend() != nullptr;
  return secondGlContext() != nullptr;
}

// clear() keeps the vectors' capacity, so a reused batch can be filled without allocating again.
void emptyBatch(Batch& batch) {
  batch.commands.clear();  // releases the read states too
  batch.vertices.clear();
  batch.draws.clear();
  batch.bytes.clear();
}

// These are the commands somebody may be waiting on. A new command with a read state has to be
// listed here, or its requester would block for good after a failed start.
bool isRead(uint8_t op) {
  return op == uint8_t(Op::ReadRegion) || op == uint8_t(Op::ReadBack) || op == uint8_t(Op::PresentCopy);
}

}  // namespace

// The fields are set under the lock and the wake-up comes after its release, so a woken waiter
// doesn't run straight into a held mutex.
void Reading::State::finish(std::vector<uint8_t> answer, int32_t answerWidth, int32_t answerHeight, bool answerOk) {
  {
    std::lock_guard<std::mutex> hold(lock);
    bytes = std::move(answer);
    ok = answerOk;
    width = answerWidth;
    height = answerHeight;
    done = true;
  }
  answered.notify_all();
}

// The predicate covers an answer that arrived before the call as well as spurious wake-ups.
void Reading::State::wait() {
  std::unique_lock<std::mutex> hold(lock);
  answered.wait(hold, [this] { return done; });
}

std::unique_ptr<Renderer> Renderer::start() {
  if (!deviceThere()) return nullptr;
  return startWith(makeExecutorForApi);
}

// Returns before the worker has tried its executor, so a start that fails there shows up as failed
// reads, not as a null renderer. The thread holds a plain pointer to the renderer, which is why
// the destructor has to join it.
std::unique_ptr<Renderer> Renderer::startWith(ExecutorFactory makeExecutor) {
  std::unique_ptr<Renderer> renderer(new Renderer(std::move(makeExecutor)));
  RendererState* st = renderer->state_.get();
  Renderer* self = renderer.get();
  st->worker = std::thread([self] { self->threadMain(); });  // raises std::system_error when it cannot
  return renderer;
}

Renderer::Renderer(ExecutorFactory makeExecutor) : state_(std::make_unique<RendererState>()) {
  state_->makeExecutor = std::move(makeExecutor);
}

Renderer::~Renderer() { shutDown(); }

// The reference lasts only until the next append, which may move the vector's storage.
Command& Renderer::appendCommand(Op op) {
  RendererState& st = *state_;
  st.drawOpen = false;
  Command& command = st.batch.commands.emplace_back();
  command.op = uint8_t(op);
  return command;
}

// A Draw names its vertices by position and count in this array, so they must go into the same
// batch as the command.
void Renderer::appendVertices(const Vertex* vertices, size_t count) {
  std::vector<Vertex>& to = state_->batch.vertices;
  to.insert(to.end(), vertices, vertices + count);
}

// Copies the pixels, so the caller's buffer is free again on return. A negative size counts as 0
// bytes, while 64 by 32 takes 8192.
void Renderer::uploadSurface(uint32_t id, int32_t width, int32_t height, const uint8_t* rgba) {
  std::vector<uint8_t>& bytes = state_->batch.bytes;
  const size_t length = size_t(std::max(width, 0)) * size_t(std::max(height, 0)) * 4;
  Command& command = appendCommand(Op::UploadTexture);
  command.surface = id;
  command.width = width;
  command.height = height;
  command.offset = bytes.size();
  command.length = length;
  bytes.insert(bytes.end(), rgba, rgba + length);
}

// Blocks while the queue is full, which holds the producer to the worker's pace; after stop the
// limit no longer applies. Nothing is queued for a batch without commands.
void Renderer::submitBatch() {
  RendererState& st = *state_;
  if (st.batch.commands.empty()) return;
  st.drawOpen = false;
  Batch next;
  {
    std::unique_lock<std::mutex> hold(st.lock);
    st.spaceReady.wait(hold, [&st] { return st.queue.size() < kMaxQueuedBatches || st.stop; });
    st.queue.push_back(std::move(st.batch));
    if (!st.spares.empty()) {
      next = std::move(st.spares.back());
      st.spares.pop_back();
    }
  }
  emptyBatch(next);
  st.batch = std::move(next);
  st.workReady.notify_one();
}

// Submits at once, since a command left in an unsent batch would keep the requester waiting. After
// shutdown the returned state is already finished, with ok false.
std::shared_ptr<Reading::State> Renderer::request(Op op, uint32_t surface, int32_t x, int32_t y, int32_t width,
                                                  int32_t height) {
  auto reading = std::make_shared<Reading::State>();
  RendererState& st = *state_;
  {
    // The worker leaves once its queue is empty after stop: answer at once.
    std::lock_guard<std::mutex> hold(st.lock);
    if (st.stop) {
      reading->finish({}, 0, 0, false);
      return reading;
    }
  }
  Command& command = appendCommand(op);
  command.surface = surface;
  command.x = x;
  command.y = y;
  command.width = width;
  command.height = height;
  // Shared ownership lets the requester drop its handle before the worker answers.
  command.reading = reading;
  submitBatch();
  return reading;
}

// The rectangle is in unscaled pixels but the answer has the surface's scale: 64 by 32 at scale 2
// comes back as 128 by 64.
std::shared_ptr<Reading::State> Renderer::requestRegionRead(uint32_t surface, int32_t x, int32_t y, int32_t width,
                                                            int32_t height) {
  return request(Op::ReadRegion, surface, x, y, width, height);
}

// Answers in unscaled pixels, for colour or depth targets, and fails unless the whole rectangle
// lies inside the surface.
std::shared_ptr<Reading::State> Renderer::requestReadBack(uint32_t surface, int32_t x, int32_t y, int32_t width,
                                                          int32_t height) {
  return request(Op::ReadBack, surface, x, y, width, height);
}

// The answer holds only the scaled size; the picture itself goes to the executor's presentCopy().
std::shared_ptr<Reading::State> Renderer::requestPresentCopy(uint32_t surface, int32_t x, int32_t y, int32_t width,
                                                             int32_t height) {
  return request(Op::PresentCopy, surface, x, y, width, height);
}

// The executor is made, started and stopped on this thread, as an OpenGL context is current on one
// thread at a time.
void Renderer::threadMain() {
  RendererState& st = *state_;
  st.executor = st.makeExecutor ? st.makeExecutor() : nullptr;
  if (!st.executor || !st.executor->start()) {
    // The loop still runs after a failure, so the queue keeps draining and requesters get an
    // answer.
    st.startFailed = true;
    std::fputs("[gs-gpu] the renderer could not start: nothing will be drawn by it\n", stderr);
  }
  for (;;) {
    Batch batch;
    {
      std::unique_lock<std::mutex> hold(st.lock);
      st.workReady.wait(hold, [&st] { return !st.queue.empty() || st.stop; });
      // Tested after the wait, so batches queued before stop are still replayed.
      if (st.queue.empty()) break;
      batch = std::move(st.queue.front());
      st.queue.pop_front();
    }
    // Announced before the replay, so the producer can queue another batch while this one is
    // drawn.
    st.spaceReady.notify_all();

    if (st.startFailed) {
      for (const Command& command : batch.commands)
        if (isRead(command.op)) answerRead(command);
    } else {
      ++st.batches;
      st.executor->beginBatch(batch.vertices.data(), batch.vertices.size());
      execute(batch);
      st.executor->endBatch();
      if (statsEnabled() && st.batches % 2000 == 0)
        std::fprintf(stderr, "[gs-gpu] %llu batches, %llu draws, %llu passes, %zu surfaces\n",
                     static_cast<unsigned long long>(st.batches), static_cast<unsigned long long>(st.draws),
                     static_cast<unsigned long long>(st.passes), st.surfaces.size());
    }

    emptyBatch(batch);
    std::lock_guard<std::mutex> hold(st.lock);
    if (st.spares.size() < kMaxSpareBatches) st.spares.push_back(std::move(batch));
  }
  if (st.executor) st.executor->stop();
}

// A command that names an unknown surface or reaches past its payload is skipped and the rest of
// the batch goes on.
void Renderer::execute(Batch& batch) {
  RendererState& st = *state_;
  Executor& ex = *st.executor;
  for (const Command& c : batch.commands) {
    switch (Op(c.op)) {
      case Op::DefineSurface: {
        const SurfaceDesc desc{c.kind, c.width, c.height, c.scaleX, c.scaleY};
        st.surfaces[c.surface] = desc;
        ex.defineSurface(c.surface, desc);
        break;
      }
      case Op::ResizeSurface: {
        auto it = st.surfaces.find(c.surface);
        if (it == st.surfaces.end() || (it->second.width == c.width && it->second.height == c.height)) break;
        // Copied before the entry changes, because the executor is given both the old and the new
        // description.
        const SurfaceDesc before = it->second;
        it->second.width = c.width;
        it->second.height = c.height;
        ex.resizeSurface(c.surface, before, it->second);
        break;
      }
      case Op::DestroySurface: {
        auto it = st.surfaces.find(c.surface);
        if (it == st.surfaces.end()) break;
        ex.destroySurface(c.surface);
        st.surfaces.erase(it);
        break;
      }
      case Op::UploadTexture: {
        auto it = st.surfaces.find(c.surface);
        if (it == st.surfaces.end() || it->second.kind != kTexture) break;
        if (c.offset + c.length > batch.bytes.size()) break;
        // Compared before the new size is stored, or it would always be true.
        const bool sameSize = it->second.width == c.width && it->second.height == c.height;
        it->second.width = c.width;
        it->second.height = c.height;
        ex.uploadSurface(c.surface, c.width, c.height, sameSize, batch.bytes.data() + c.offset);
        break;
      }
      case Op::WriteColorRows:
      case Op::WriteDepthRows: {
        const bool depth = c.op == uint8_t(Op::WriteDepthRows);
        auto it = st.surfaces.find(c.surface);
        if (it == st.surfaces.end() || it->second.kind != (depth ? kDepthTarget : kColourTarget)) break;
        if (c.width < 1 || c.width > 1024 || c.height < 1) break;
        // The product is taken in 64 bits: 1024 by 1048576 pixels is 2^32 bytes, which would wrap
        // to 0 in 32.
        if (c.offset + uint64_t(c.width) * uint64_t(c.height) * 4 > batch.bytes.size()) break;
        ex.writeSurfaceRows(c.surface, it->second, depth, c.x, c.y, c.width, c.height, batch.bytes.data() + c.offset);
        break;
      }
      case Op::Draw: {
        if (c.drawIndex >= batch.draws.size()) break;
        // The offset is checked first, so the subtraction cannot wrap, as offset + length could.
        if (c.offset > batch.vertices.size() || c.length > batch.vertices.size() - c.offset) break;
        const DrawReplay replay = replayDraw(batch.draws[c.drawIndex], c.offset, c.length, c, st.surfaces,
                                             st.scratchWidth, st.scratchHeight);
        if (!replay.drawn) break;
        st.scratchWidth = replay.scratchWidth;
        st.scratchHeight = replay.scratchHeight;
        // The copies come from the draw's own target, so they have to be taken before the draw
        // changes it.
        for (int i = 0; i < replay.copyCount; ++i) {
          const ScratchCopy& k = replay.copies[i];
          ex.copyToScratch(replay.call.target, st.scratchWidth, st.scratchHeight, k.x0, k.y0, k.x1, k.y1);
        }
        ++st.draws;
        st.passes += uint64_t(replay.call.passCount);
        ex.draw(replay.call);
        break;
      }
      case Op::ReadRegion:
      case Op::ReadBack:
      case Op::PresentCopy:
        answerRead(c);
        break;
      default:
        break;
    }
  }
}

// For the three read commands each path below finishes the state exactly once; a path that
// returned without doing so would leave the requester blocked.
void Renderer::answerRead(const Command& c) {
  if (!c.reading) return;
  RendererState& st = *state_;
  Reading::State& reading = *c.reading;
  const bool running = !st.startFailed && st.executor;
  auto it = st.surfaces.find(c.surface);
  const SurfaceDesc* desc = it == st.surfaces.end() ? nullptr : &it->second;

  switch (Op(c.op)) {
    case Op::ReadRegion: {
      if (!running || !desc || desc->kind != kColourTarget) {
        reading.finish({}, 0, 0, false);
        return;
      }
      const bool empty = c.width < 1 || c.height < 1;
      const int32_t w = empty ? 0 : c.width * desc->scaleX;
      const int32_t h = empty ? 0 : c.height * desc->scaleY;
      std::vector<uint8_t> buffer(size_t(w) * size_t(h) * 4, 0);
      const int32_t ox = c.x * desc->scaleX, oy = c.y * desc->scaleY;
      // Cuts the read at the surface's edge. At scale 2 a 640-wide surface has 1280 columns, so x
      // 600 and width 64 give ox 1200, w 128 and cw 80. The other 48 pixels of each row stay zero.
      const int32_t cw = std::min(w, desc->width * desc->scaleX - ox);
      const int32_t ch = std::min(h, desc->height * desc->scaleY - oy);
      bool ok = false;
      // A negative origin is not cut but fails, with a zeroed buffer of the full size.
      if (ox >= 0 && oy >= 0 && cw >= 1 && ch >= 1) {
        st.executor->readPixels(c.surface, ox, oy, cw, ch, buffer.data(), w);
        ok = true;
      }
      reading.finish(std::move(buffer), w, h, ok);
      return;
    }
    case Op::ReadBack: {
      // The sums are made in 64 bits so that a large x or y cannot overflow past the test.
      const bool fits = desc && desc->kind != kTexture && c.width > 0 && c.height > 0 && c.x >= 0 && c.y >= 0 &&
                        c.width <= 1024 && int64_t(c.x) + c.width <= desc->width &&
                        int64_t(c.y) + c.height <= desc->height;
      if (!running || !fits) {
        reading.finish({}, c.width, c.height, false);
        return;
      }
      std::vector<uint8_t> buffer(size_t(c.width) * size_t(c.height) * 4, 0);
      if (desc->kind == kDepthTarget) {
        std::vector<uint32_t> values(size_t(c.width) * size_t(c.height), 0);
        st.executor->readDepth(c.surface, *desc, c.x, c.y, c.width, c.height, values.data());
        // The depth values keep the machine's byte order.
        std::memcpy(buffer.data(), values.data(), buffer.size());
      } else if (desc->scaleX == 1 && desc->scaleY == 1) {
        st.executor->readPixels(c.surface, c.x, c.y, c.width, c.height, buffer.data(), c.width);
      } else {
        st.executor->readScaledRows(c.surface, *desc, c.x, c.y, c.width, c.height, buffer.data());
      }
      reading.finish(std::move(buffer), c.width, c.height, true);
      return;
    }
    case Op::PresentCopy: {
      if (!running || !desc || desc->kind != kColourTarget || c.width < 1 || c.height < 1) {
        reading.finish({}, 0, 0, false);
        return;
      }
      const int32_t w = c.width * desc->scaleX, h = c.height * desc->scaleY;
      const int32_t ox = c.x * desc->scaleX, oy = c.y * desc->scaleY;
      // Unlike a region read, a rectangle outside the surface still succeeds: the copied part
      // shrinks to 0 while the presented size stays w by h.
      int32_t cw = 0, ch = 0;
      if (ox >= 0 && oy >= 0) {
        cw = std::max(0, std::min(w, desc->width * desc->scaleX - ox));
        ch = std::max(0, std::min(h, desc->height * desc->scaleY - oy));
      }
      st.executor->presentCopy(c.surface, ox, oy, cw, ch, w, h);
      reading.finish({}, w, h, true);
      return;
    }
    default:
      return;
  }
}

void Renderer::shutDown() {
  RendererState& st = *state_;
  {
    std::lock_guard<std::mutex> hold(st.lock);
    // Set under the lock, so a worker between testing its condition and going to sleep cannot miss
    // it.
    st.stop = true;
  }
  st.workReady.notify_all();
  st.spaceReady.notify_all();  // a producer waiting for room no longer waits
  // The join waits for the batches still queued. A second call finds nothing to join, so the
  // destructor can follow destroyRenderer().
  if (st.worker.joinable()) st.worker.join();  // from the worker itself: std::system_error
}

// The worker is joined first because the clean-up below touches its surface table and executor
// without a lock.
void destroyRenderer(std::unique_ptr<Renderer>& renderer) {
  if (!renderer) return;
  renderer->shutDown();
  RendererState& st = *renderer->state_;
  st.surfaces.clear();
  st.executor.reset();
  st.spares.clear();
  st.queue.clear();
  emptyBatch(st.batch);
  renderer.reset();
}

}  // namespace GSGpu
