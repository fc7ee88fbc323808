#pragma once

// A recording double of how the runtime object starts, binds and stops the
// "GS" and "VU1" workers, hangs the VU1 road's hooks on the VU1 worker and
// hands them GIF packets. What the memory map asks of the workers is in
// tests/support/dma_peers.h.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gs/gs_worker_services.h"

class GsFrontEnd;
class PS2Memory;

namespace zant::test {

struct WorkerControl {
  // "gs.prepare", "gs.start", "gs.stop", "vu1.start", "vu1.stop", "gs.submit"
  // in call order.
  std::vector<std::string> calls;
  GsFrontEnd* frontEnd = nullptr;
  uint64_t* privileged = nullptr;
  PS2Memory* vu1Memory = nullptr;
  void (*finishHook)() = nullptr;
  // What setVu1WorkerHooks installed last, and the waits until the VU1
  // worker is idle (the worker never has anything pending).
  Vu1WorkerHooks vu1Hooks;
  size_t vu1IdleWaits = 0;
  bool gsRunning = false;
  bool vu1Running = false;
  std::vector<std::vector<uint8_t>> submitted;
  // The next start of that worker throws what a refused thread creation
  // throws (std::system_error, resource unavailable).
  bool failGsStart = false;
  bool failVu1Start = false;
  // Runs for each submitted packet after it was recorded, when set.
  std::function<void(const uint8_t* data, uint32_t size)> onSubmit;

  void reset() { *this = WorkerControl{}; }
  size_t count(const std::string& call) const;
};

WorkerControl& workerControl();

}  // namespace zant::test
