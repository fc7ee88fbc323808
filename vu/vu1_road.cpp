// The VIF1-VU1-GIF road: the memory map's VU1 callbacks, the vector units'
// host bindings and the VU1 worker's hooks for the D/T stops.

#include "vu/vu1_road.h"

#include <atomic>
#include <cstdint>
#include <utility>

#include "gs/gs_front_end.h"
#include "gs/gs_worker_services.h"
#include "runtime/ps2_memory.h"
#include "runtime/r5900_context.h"
#include "runtime/runtime_log.h"
#include "shell/vu1_debug.h"
#include "vu/vu_calls.h"
#include "vu/vu_core.h"
#include "vu/vu_host.h"

namespace ps2_runtime {
constinit std::atomic<VuMicroprogramStart> vu1MicroprogramStart{&vuInterpretStart};
constinit std::atomic<VuMicroprogramExecute> vu1MicroprogramExecute{&vuInterpretExecute};
}  // namespace ps2_runtime

namespace {

// COP2 control registers of the EE context.
constexpr uint32_t kFbrstDe1 = 0x400;
constexpr uint32_t kFbrstTe1 = 0x800;
constexpr uint32_t kVpuStatD1 = 0x200;
constexpr uint32_t kVpuStatT1 = 0x400;

// A VIF1 record's word: bit 0 D-bit stops enabled, bit 1 T-bit stops.
constexpr uint64_t kRecordD = 1;
constexpr uint64_t kRecordT = 2;

// The worker's last stop result: bits 0 and 1 as above, with bit 2 telling
// that it has not been handed to the EE yet.
constexpr uint32_t kStopsPending = 4;

struct Road {
  PS2Memory* memory = nullptr;
  VuCore* vu1 = nullptr;
  GsFrontEnd* gs = nullptr;
  Vu1RoadContext eeContext;
  Vu1RoadTick tick;
  // The stop enables of the VIF1 record the worker is running (touched only
  // on the worker thread).
  VuStopBits recordEnables;
  std::atomic<uint32_t> workerStops{0};
};

// Never destroyed: the worker thread may still run when the process ends.
Road& road() {
  static Road* const r = new Road;
  return *r;
}

R5900Context* eeContextOf(const Road& r) { return r.eeContext ? r.eeContext() : nullptr; }

VuStopBits enablesOf(const R5900Context* ctx) {
  if (ctx == nullptr) return VuStopBits{};
  return VuStopBits{(ctx->vu0_fbrst & kFbrstDe1) != 0, (ctx->vu0_fbrst & kFbrstTe1) != 0};
}

void storeVpuStat(R5900Context* ctx, VuStopBits stops) {
  if (ctx == nullptr) return;
  ctx->vu0_vpu_stat =
      (ctx->vu0_vpu_stat & ~(kVpuStatD1 | kVpuStatT1)) | (stops.d ? kVpuStatD1 : 0u) | (stops.t ? kVpuStatT1 : 0u);
}

bool onWorker() { return Vu1Worker::instance().onWorkerThread(); }

// The enables a call runs with: those carried by the worker's record, or the
// EE's own on its thread.
VuStopBits callEnables(const Road& r) { return onWorker() ? r.recordEnables : enablesOf(eeContextOf(r)); }

// After a call that ran VU1: the EE sees the stop result at once on its own
// thread; from the worker it is kept for the EE's next wait.
void reportStops(Road& r, VuStopBits stops) {
  if (onWorker()) {
    r.workerStops.store(kStopsPending | (stops.d ? uint32_t(kRecordD) : 0u) | (stops.t ? uint32_t(kRecordT) : 0u),
                        std::memory_order_release);
  } else {
    storeVpuStat(eeContextOf(r), stops);
  }
}

bool ready(const Road& r) {
  return r.memory != nullptr && r.vu1 != nullptr && r.memory->vu1Code != nullptr && r.memory->vu1Data != nullptr;
}

bool skipped(const Road& r) { return r.gs != nullptr && zant::debug::skipVu1Run(*r.gs); }

uint64_t tickOf(const Road& r) { return r.tick ? r.tick() : 0; }

VuRunTarget targetOf(const Road& r) {
  PS2Memory& m = *r.memory;
  return VuRunTarget{m.vu1Code, PS2Memory::kVu1Size, m.vu1Data, PS2Memory::kVu1Size, r.gs, &m};
}

// --- The memory map's callbacks ---

// Both finish what is open before the trace names the new call.
void startVu1(uint32_t startAddress, uint32_t top, uint32_t itop) {
  Road& r = road();
  if (!ready(r) || skipped(r)) return;
  const VuRunTarget target = targetOf(r);
  vu1FinishMicroprogram(*r.vu1, target);
  const VuStopBits enables = callEnables(r);
  const bool traced = zant::debug::traceVu1Kick(tickOf(r), "MSCAL", startAddress, top, itop, r.memory->vu1Data,
                                                r.memory->vu1Code);
  const VuStopBits stops = vu1StartMicroprogram(*r.vu1, target, startAddress, top, itop, enables,
                                                ps2_runtime::vu1MicroprogramStart.load(std::memory_order_relaxed));
  if (traced) zant::debug::traceVu1Done(*r.vu1);
  reportStops(r, stops);
}

void continueVu1(uint32_t top, uint32_t itop) {
  Road& r = road();
  if (!ready(r) || skipped(r)) return;
  const VuRunTarget target = targetOf(r);
  vu1FinishMicroprogram(*r.vu1, target);
  const VuStopBits enables = callEnables(r);
  const bool traced =
      zant::debug::traceVu1Kick(tickOf(r), "MSCNT", r.vu1->pc, top, itop, r.memory->vu1Data, r.memory->vu1Code);
  const VuStopBits stops = vu1ContinueMicroprogram(
      *r.vu1, target, top, itop, enables, ps2_runtime::vu1MicroprogramExecute.load(std::memory_order_relaxed));
  if (traced) zant::debug::traceVu1Done(*r.vu1);
  reportStops(r, stops);
}

void finishVu1() {
  Road& r = road();
  if (!ready(r) || !r.vu1->runOpen) return;
  reportStops(r, vu1FinishMicroprogram(*r.vu1, targetOf(r)));
}

// --- The vector units' host ---

void submitPath1(PS2Memory* owner, const uint8_t* packet, uint32_t size) {
  if (owner != nullptr) owner->submitGif(1, packet, size, true, false);
}

void parseAtOnce(GsFrontEnd* gs, const uint8_t* packet, uint32_t size) {
  if (gs != nullptr) gs->processGifPacket(packet, size);
}

void appendLog(const char* text) {
  if (text != nullptr) appendRuntimeLog(text);
}

VuOwnerUnit ownerUnit(PS2Memory* owner, uint8_t unitIndex) {
  if (owner == nullptr) return VuOwnerUnit{};
  if (unitIndex == 1) return VuOwnerUnit{owner->vu1Code, &owner->vu1MicrocodeWrites};
  return VuOwnerUnit{owner->vu0Code, &owner->vu0MicrocodeWrites};
}

// --- The worker's hooks ---

uint64_t recordEnables() {
  const VuStopBits e = enablesOf(eeContextOf(road()));
  return (e.d ? kRecordD : 0) | (e.t ? kRecordT : 0);
}

void beginRecord(uint64_t tag) { road().recordEnables = VuStopBits{(tag & kRecordD) != 0, (tag & kRecordT) != 0}; }

void afterWait() {
  Road& r = road();
  const uint32_t stops = r.workerStops.exchange(0, std::memory_order_acq_rel);
  if ((stops & kStopsPending) == 0) return;
  storeVpuStat(eeContextOf(r), VuStopBits{(stops & kRecordD) != 0, (stops & kRecordT) != 0});
}

VuHostBindings roadHost() {
  VuHostBindings host;
  host.submitPath1 = submitPath1;
  host.processGifPacket = parseAtOnce;
  host.appendLog = appendLog;
  host.ownerUnit = ownerUnit;
  return host;
}

}  // namespace

void bindVu1RoadHost() { bindVuHost(roadHost()); }

void bindVu1Road(PS2Memory& memory, VuCore& vu1, GsFrontEnd* gs, Vu1RoadContext eeContext, Vu1RoadTick tick) {
  // Nothing of an earlier binding may be in use on the worker meanwhile.
  Vu1Worker::instance().waitIdle();
  Road& r = road();
  r.memory = &memory;
  r.vu1 = &vu1;
  r.gs = gs;
  r.eeContext = std::move(eeContext);
  r.tick = std::move(tick);
  r.recordEnables = VuStopBits{};
  r.workerStops.store(0, std::memory_order_relaxed);

  memory.vu1StartCallback = startVu1;
  memory.vu1ContinueCallback = continueVu1;
  memory.vu1FinishCallback = finishVu1;

  bindVuHost(roadHost());

  Vu1WorkerHooks hooks;
  hooks.vif1RecordTag = recordEnables;
  hooks.beginVif1Record = beginRecord;
  hooks.afterWait = afterWait;
  setVu1WorkerHooks(hooks);
}

void unbindVu1Road(PS2Memory& memory) {
  Vu1Worker::instance().waitIdle();
  memory.vu1StartCallback = nullptr;
  memory.vu1ContinueCallback = nullptr;
  memory.vu1FinishCallback = nullptr;
  Road& r = road();
  // A road bound to another memory map since stays as it is.
  if (r.memory != &memory) return;
  setVu1WorkerHooks(Vu1WorkerHooks{});
  bindVuHost(VuHostBindings{});
  r.memory = nullptr;
  r.vu1 = nullptr;
  r.gs = nullptr;
  r.eeContext = nullptr;
  r.tick = nullptr;
  r.recordEnables = VuStopBits{};
  r.workerStops.store(0, std::memory_order_relaxed);
}
