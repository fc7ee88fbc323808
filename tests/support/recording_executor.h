/*
 * Turns the calls a worker makes on its executor into text lines in a log that the test holds too,
 * so the test can check their order and arguments without a GPU. One mutex guards the log, and one
 * condition variable serves both directions: the test waits for batches to be entered, and a held
 * batch waits for the test. To stop the worker at a known point, set holdBatches before the batch
 * begins, call waitForBatches, look at the log, then call release.
 */
#pragma once

// A GPU executor that draws nothing and records every call as a line of
// text (and the draws whole), for tests of the GPU renderer's worker. Its
// start can fail, its first batch can be held at a gate, and its reads fill
// what they are asked for with a marker byte.

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gpu/gs_gpu_executor.h"

namespace zant::test {

// Shared between the test and the executor the worker owns.
struct ExecutorLog {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> calls;
  std::vector<GSGpu::DrawCall> draws;
  bool startAnswer = true;
  bool holdBatches = false;  // beginBatch waits while set
  // Counted before the hold, so waitForBatches(1) returns while the first batch is still held at
  // the gate.
  int batchesEntered = 0;

  // Returns a copy, so the caller can walk the lines while the worker goes on appending.
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> hold(lock);
    return calls;
  }
  // The gate stays open afterwards: later batches pass straight through until holdBatches is set
  // again.
  void release() {
    {
      std::lock_guard<std::mutex> hold(lock);
      holdBatches = false;
    }
    changed.notify_all();
  }
  // `count` is the total since the log was made, not a number of further batches. There is no time
  // limit, so it blocks for as long as the batches fail to come.
  void waitForBatches(int count) {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return batchesEntered >= count; });
  }
};

// Kind 1 at 640 by 448 gives "1:640x448@" followed by the two scales.
inline std::string describe(const GSGpu::SurfaceDesc& d) {
  return std::to_string(d.kind) + ":" + std::to_string(d.width) + "x" + std::to_string(d.height) + "@" +
         std::to_string(d.scaleX) + "x" + std::to_string(d.scaleY);
}

class RecordingExecutor : public GSGpu::Executor {
 public:
  static constexpr uint8_t kMarker = 0xA5;
  explicit RecordingExecutor(std::shared_ptr<ExecutorLog> log) : log_(std::move(log)) {}

  bool start() override {
    // note takes the same non-recursive mutex, so it has to finish before the lock below. A start
    // that answers false still leaves its line.
    note("start");
    std::lock_guard<std::mutex> hold(log_->lock);
    return log_->startAnswer;
  }
  void stop() override { note("stop"); }
  void beginBatch(const GSGpu::Vertex*, size_t count) override {
    note("beginBatch " + std::to_string(count));
    std::unique_lock<std::mutex> hold(log_->lock);
    ++log_->batchesEntered;
    log_->changed.notify_all();
    // Waiting gives up the mutex, which lets the test take snapshots and call release meanwhile.
    log_->changed.wait(hold, [&] { return !log_->holdBatches; });
  }
  void endBatch() override { note("endBatch"); }
  void defineSurface(uint32_t id, const GSGpu::SurfaceDesc& d) override {
    note("define " + std::to_string(id) + " " + describe(d));
  }
  void resizeSurface(uint32_t id, const GSGpu::SurfaceDesc& a, const GSGpu::SurfaceDesc& b) override {
    note("resize " + std::to_string(id) + " " + describe(a) + " " + describe(b));
  }
  void destroySurface(uint32_t id) override { note("destroy " + std::to_string(id)); }
  void uploadSurface(uint32_t id, int32_t w, int32_t h, bool same, const uint8_t* rgba) override {
    // Reads rgba[0] whatever the size, so the pointer must lead to at least one byte.
    note("upload " + std::to_string(id) + " " + std::to_string(w) + "x" + std::to_string(h) +
         (same ? " same" : " new") + " first " + std::to_string(rgba[0]));
  }
  void writeSurfaceRows(uint32_t id, const GSGpu::SurfaceDesc& d, bool depth, int32_t x, int32_t y, int32_t w,
                        int32_t h, const uint8_t* rows) override {
    note(std::string(depth ? "depthRows " : "colourRows ") + std::to_string(id) + " " + describe(d) + " " +
         std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(w) + "x" + std::to_string(h));
  }
  void copyToScratch(uint32_t id, int32_t sw, int32_t sh, int32_t x0, int32_t y0, int32_t x1, int32_t y1) override {
    note("scratch " + std::to_string(id) + " " + std::to_string(sw) + "x" + std::to_string(sh) + " " +
         std::to_string(x0) + "," + std::to_string(y0) + "-" + std::to_string(x1) + "," + std::to_string(y1));
  }
  void draw(const GSGpu::DrawCall& call) override {
    note("draw " + std::to_string(call.target) + " " + std::to_string(call.firstVertex) + "+" +
         std::to_string(call.vertexCount) + " passes " + std::to_string(call.passCount));
    // A second, separate lock: a reader can briefly see the draw's line before its entry in draws.
    std::lock_guard<std::mutex> hold(log_->lock);
    log_->draws.push_back(call);
  }
  void readPixels(uint32_t id, int32_t x, int32_t y, int32_t w, int32_t h, uint8_t* dst, int32_t rowLength) override {
    note("readPixels " + std::to_string(id) + " " + std::to_string(x) + "," + std::to_string(y) + " " +
         std::to_string(w) + "x" + std::to_string(h) + " row " + std::to_string(rowLength));
    // rowLength is in pixels of 4 bytes. With w 2, h 2 and rowLength 4, bytes 0-7 and 16-23 are
    // filled and the gap 8-15 is left alone.
    for (int32_t r = 0; r < h; ++r) std::memset(dst + size_t(r) * size_t(rowLength) * 4, kMarker, size_t(w) * 4);
  }
  void readScaledRows(uint32_t id, const GSGpu::SurfaceDesc& d, int32_t x, int32_t y, int32_t w, int32_t h,
                      uint8_t* dst) override {
    note("readScaledRows " + std::to_string(id) + " " + std::to_string(x) + "," + std::to_string(y) + " " +
         std::to_string(w) + "x" + std::to_string(h));
    std::memset(dst, kMarker, size_t(w) * size_t(h) * 4);
  }
  void readDepth(uint32_t id, const GSGpu::SurfaceDesc& d, int32_t x, int32_t y, int32_t w, int32_t h,
                 uint32_t* dst) override {
    note("readDepth " + std::to_string(id) + " " + std::to_string(x) + "," + std::to_string(y) + " " +
         std::to_string(w) + "x" + std::to_string(h));
    // Each depth value reads back as 0xA5A5A5A5.
    std::memset(dst, kMarker, size_t(w) * size_t(h) * 4);
  }
  void presentCopy(uint32_t id, int32_t x, int32_t y, int32_t cw, int32_t ch, int32_t pw, int32_t ph) override {
    note("present " + std::to_string(id) + " " + std::to_string(x) + "," + std::to_string(y) + " " +
         std::to_string(cw) + "x" + std::to_string(ch) + " into " + std::to_string(pw) + "x" + std::to_string(ph));
  }

 private:
  // Call it without holding the log's mutex, or it deadlocks.
  void note(std::string line) {
    {
      std::lock_guard<std::mutex> hold(log_->lock);
      log_->calls.push_back(std::move(line));
    }
    log_->changed.notify_all();
  }
  // Shared ownership keeps the log readable after the executor is destroyed.
  std::shared_ptr<ExecutorLog> log_;
};

}  // namespace zant::test
