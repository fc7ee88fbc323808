/*
 * Defines the worker classes' methods without any threads: each one works on a single shared
 * record that tests read and preset. Starts and stops only flip the running flags, and submitted
 * packets are stored instead of drawn. As the record lasts for the whole process, a test that
 * needs a clean one must reset it first.
 */
#include "tests/support/worker_control_double.h"

#include <system_error>

#include "gs/gs_worker_services.h"

namespace zant::test {

WorkerControl& workerControl() {
  static WorkerControl control;
  return control;
}

size_t WorkerControl::count(const std::string& call) const {
  size_t n = 0;
  for (const std::string& c : calls) n += c == call;
  return n;
}

}  // namespace zant::test

using zant::test::workerControl;

namespace {
[[noreturn]] void refuseThread() { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); }
}  // namespace

void Vu1Worker::start(PS2Memory& memory) {
  auto& w = workerControl();
  w.calls.push_back("vu1.start");
  // The flag is cleared before the throw, so just one start fails and a retry succeeds. The
  // refused call is still listed, but the memory and running flag stay as they were.
  if (w.failVu1Start) {
    w.failVu1Start = false;
    refuseThread();
  }
  w.vu1Memory = &memory;
  w.vu1Running = true;
}
void Vu1Worker::stop() {
  auto& w = workerControl();
  w.calls.push_back("vu1.stop");
  w.vu1Running = false;
}
bool Vu1Worker::running() const { return workerControl().vu1Running; }
bool Vu1Worker::waitIdle() {
  // Waits are counted here and not added to the call list.
  ++workerControl().vu1IdleWaits;
  return false;
}
void setVu1WorkerHooks(const Vu1WorkerHooks& hooks) { workerControl().vu1Hooks = hooks; }

void GsWorker::prepare(GsFrontEnd* frontEnd, uint64_t* privileged) {
  auto& w = workerControl();
  w.calls.push_back("gs.prepare");
  w.frontEnd = frontEnd;
  w.privileged = privileged;
}
void GsWorker::start() {
  auto& w = workerControl();
  w.calls.push_back("gs.start");
  if (w.failGsStart) {
    w.failGsStart = false;
    refuseThread();
  }
  w.gsRunning = true;
}
void GsWorker::stop() {
  auto& w = workerControl();
  w.calls.push_back("gs.stop");
  w.gsRunning = false;
}
bool GsWorker::running() const { return workerControl().gsRunning; }
void GsWorker::setFinishHook(void (*hook)()) {
  auto& w = workerControl();
  w.calls.push_back("gs.finishHook");
  w.finishHook = hook;
}
void GsWorker::submitPacket(const uint8_t* data, uint32_t size) {
  auto& w = workerControl();
  w.calls.push_back("gs.submit");
  // The bytes are copied, so they stay readable after the caller reuses its buffer.
  w.submitted.emplace_back(data, data + size);
  if (w.onSubmit) w.onSubmit(data, size);
}
