// The runtime object's life: construction, host hooks, initialisation (memory,
// core wiring, window, graphics interface, renderer, audio, frame rate), the
// core wiring that connects the GS and VU1 side to memory, the GIF sink, the
// VU1 start and continue callbacks, and destruction.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "gpu/display_settings.h"
#include "gpu/gs_gpu_context.h"
#include "gpu/video.h"
#include "ee/ee_scheduler.h"
#include "gs/gs_cpu_backend.h"
#include "gs/gs_worker_services.h"
#include "platform/audio_device.h"
#include "platform/window.h"
#include "runtime/guest_diagnostics.h"
#include "runtime/ps2_runtime.h"
#include "runtime/runtime_log.h"
#include "runtime/settings.h"
#include "runtime/startup_rules.h"
#include "shell/vu1_debug.h"
#include "vu/vu_host.h"

namespace {

// What the vector units reach outside themselves.
void submitPath1(PS2Memory* owner, const uint8_t* packet, uint32_t size) {
  if (owner) owner->submitGif(1, packet, size, true, false);
}
void parseGifPacket(GsFrontEnd* gs, const uint8_t* packet, uint32_t size) {
  if (gs) gs->processGifPacket(packet, size);
}
void keepLogLine(const char* text) {
  if (text) appendRuntimeLog(text);
}
void keepMemoryLine(const std::string& text) { appendRuntimeLog(text); }

// The GIF sink: every flushed packet goes to the GS worker, which queues it
// for its thread or parses it at once on the calling thread.
void sinkGifPacket(const uint8_t* data, uint32_t size) { GsWorker::instance().submitPacket(data, size); }

// PS2_VU_CAPTURE_DIR, read once per process; empty = no captures.
const std::string& vuCaptureFolder() {
  static const std::string folder = [] {
    const char* value = std::getenv("PS2_VU_CAPTURE_DIR");
    return std::string(value ? value : "");
  }();
  return folder;
}

// No result, no branch and no end outstanding: a capture taken now shows the
// unit as the call finds it.
bool vuQuiet(const VuCore& core) {
  return !core.hasPendingWork() && !core.endPending && !core.stopAfterDelaySlot && !core.branchPending;
}

// The scheduler's IOP clock: EE cycles go onto the IOP's pending-cycle
// counter, which the IOP side works off against its batch threshold.
void advanceIopClock(void* iop, uint64_t eeCycles) {
  const IopSubsystem::CycleCounters counters = static_cast<IopSubsystem*>(iop)->cycleCounters();
  if (counters.pending) *counters.pending += eeCycles;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

PS2Runtime::PS2Runtime() {
  zant::debug::loadDiagnosticSwitches();
  gsBackend = std::make_unique<GSCpuBackend>();
  gs.backend = gsBackend.get();
  rom0Files.addRomver();
  mainContext.reset();
  for (float& lane : mainContext.vu0_r.f) lane = 1.0f;

  VuHostBindings bindings;
  bindings.submitPath1 = &submitPath1;
  bindings.processGifPacket = &parseGifPacket;
  bindings.appendLog = &keepLogLine;
  bindVuHost(bindings);
  ps2_runtime::memoryLogStore.store(&keepMemoryLine);

  iopHost = std::make_unique<PS2IopHostAdapter>(this);
  iop = IopSubsystem::create(*iopHost);
  // The EE scheduler of this runtime; it advances the IOP by adding EE cycles
  // to the IOP's own counters when there is an IOP.
  auto scheduler = std::make_unique<EeScheduler>(this);
  if (iop) scheduler->setIopClock(&advanceIopClock, iop.get());
  setScheduler(std::move(scheduler));
}

// ---------------------------------------------------------------------------
// Host hooks

void PS2Runtime::setHostHooks(HostHook initialized, HostHook frame, HostHook shutdown, void* user) {
  // The new hooks have not been initialised: the old shutdown hook ends the
  // old set, and nothing is active until initialize runs again.
  if (hooksActive) {
    hooksActive = false;
    if (onShutdown) onShutdown(this, hookUser);
  }
  onInitialized = initialized;
  onFrame = frame;
  onShutdown = shutdown;
  hookUser = user;
}

// ---------------------------------------------------------------------------
// Initialisation

bool PS2Runtime::initialize(const char* windowTitle) {
  try {
    if (!memory.initialize()) {
      std::fputs("Failed to initialize PS2 memory\n", stderr);
      return false;
    }
    if (!syncCoreSubsystems()) {
      std::fputs("Failed to bind runtime core subsystems\n", stderr);
      return false;
    }

    // The main window: no key closes it (Escape is an ordinary key).
    const DisplaySettings& display = DisplaySettings::instance();
    if (!zant::platform::windowReady()) {
      std::string reason;
      if (!zant::platform::openWindow(display.width, display.height, windowTitle ? windowTitle : "",
                                      ps2_runtime::mainWindowFlags(), &reason))
        throw std::runtime_error("the main window could not open: " + reason);
      openedWindow_ = true;
    }
    setWindowMode(display.fullscreen);

    if (zant::settings::flag("ZANT_VSYNC", "display.vsync", false)) zant::video::setVsync(true);
    zant::video::start();

    // Compared exactly: "GPU" is not "gpu".
    const char* renderer = zant::settings::lookup("ZANT_GS_RENDERER", "display.renderer");
    if (renderer && (std::strcmp(renderer, "gpu") == 0 || std::strcmp(renderer, "hybrid") == 0))
      GSGpu::ensureSecondGlContext();

    const bool audioWasReady = zant::platform::audioDeviceReady();
    zant::platform::openAudioDevice();
    soundSamples.audioDeviceReady = zant::platform::audioDeviceReady();
    openedAudioDevice_ = !audioWasReady && soundSamples.audioDeviceReady;
    HostAudio::start();
    if (std::optional<float> volume = ps2_runtime::configuredVolume()) HostAudio::setVolume(*volume);

    zant::platform::setTargetFps(60);

    if (onInitialized) {
      onInitialized(this, hookUser);
      hooksActive = true;
    }
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to initialize PS2 runtime: %s\n", e.what());
  } catch (...) {
    std::fputs("Failed to initialize PS2 runtime: unknown exception\n", stderr);
  }
  return false;
}

// ---------------------------------------------------------------------------
// Core wiring

bool PS2Runtime::syncCoreSubsystems() {
  uint8_t* rdram = memory.rdram;
  uint8_t* gsMemory = memory.gsMemory;
  if (rdram == nullptr || gsMemory == nullptr) return false;
  if (rdram == boundRdram && gsMemory == boundGsMemory) return true;

  gs.bindMemory(gsMemory, PS2Memory::kGsMemorySize, memory.gsPrivileged);
  if (gs.backend == nullptr) {
    gsBackend = std::make_unique<GSCpuBackend>();
    gs.backend = gsBackend.get();
  }
  gs.backend->attachMemory(gsMemory, PS2Memory::kGsMemorySize);
  gs.reset();
  gsPublishLocalMemory(gsMemory);

  // The workers are process-wide and started once; a worker whose thread is
  // off keeps its front end and the work runs on the thread that submits it.
  GsWorker& gsWorker = GsWorker::instance();
  if (!gsWorker.running()) {
    gsWorker.prepare(&gs, memory.gsPrivileged);
    if (ps2_runtime::gsWorkerEnabled()) gsWorker.start();
  }
  Vu1Worker& vu1Worker = Vu1Worker::instance();
  if (!vu1Worker.running() && ps2_runtime::vu1WorkerEnabled()) vu1Worker.start(memory);

  gifBatcher.sink = &sinkGifPacket;
  memory.gifBatcher = &gifBatcher;
  memory.vu1StartCallback = [this](uint32_t startAddress, uint32_t top, uint32_t itop) {
    runVu1(true, startAddress, top, itop);
  };
  memory.vu1ContinueCallback = [this](uint32_t top, uint32_t itop) { runVu1(false, 0, top, itop); };

  if (iop) iop->reset();
  vu0.reset();
  vu1.reset();

  // The process-wide scheduler; a GS finish delay reaches it as an event.
  if (eeScheduler_) {
    EeScheduler::setProcessScheduler(eeScheduler_);
    if (eeScheduler_->gsFinishDelayCycles() != 0) gsWorker.setFinishHook(&postGsFinishEvent);
  }

  boundRdram = rdram;
  boundGsMemory = gsMemory;
  return true;
}

// ---------------------------------------------------------------------------
// VU1 callbacks

void PS2Runtime::runVu1(bool start, uint32_t startAddress, uint32_t top, uint32_t itop) {
  if (zant::debug::skipVu1Run(gs)) return;

  // On the VU1 worker no guest context is touched and the stop bits are off.
  const bool onWorker = Vu1Worker::instance().onWorkerThread();
  R5900Context* ctx = nullptr;
  if (onWorker) {
    vu1.dBitEnabled = false;
    vu1.tBitEnabled = false;
  } else {
    if (GuestScheduler* s = scheduler_.get()) ctx = s->currentContext();
    if (ctx == nullptr) ctx = &mainContext;
    vu1.dBitEnabled = (ctx->vu0_fbrst & 0x400u) != 0;
    vu1.tBitEnabled = (ctx->vu0_fbrst & 0x800u) != 0;
  }

  const uint64_t tick = scheduler_ ? scheduler_->frameCount() : 0;
  const bool traced = zant::debug::traceVu1Kick(tick, start ? "MSCAL" : "MSCNT", start ? startAddress : vu1.pc, top,
                                                itop, memory.vu1Data, memory.vu1Code);

  if (start) {
    if (VuMicroprogramStart run = ps2_runtime::vu1MicroprogramStart.load(std::memory_order_relaxed))
      run(vu1, memory.vu1Code, PS2Memory::kVu1Size, memory.vu1Data, PS2Memory::kVu1Size, &gs, &memory,
          startAddress, top, itop, kVu1CallBudget);
  } else {
    vu1.top = top;
    vu1.itop = itop;
    vu1.stoppedByD = false;
    vu1.stoppedByT = false;
    const std::string& folder = vuCaptureFolder();
    if (!folder.empty() && vuQuiet(vu1)) {
      if (VuCaptureWrite write = ps2_runtime::vuCaptureWrite.load(std::memory_order_relaxed))
        write(folder.c_str(), true, memory.vu1Code, PS2Memory::kVu1Size, memory.vu1MicrocodeWrites.load(),
              memory.vu1Data, PS2Memory::kVu1Size, vu1.registerBlock());
    }
    if (VuMicroprogramExecute run = ps2_runtime::vu1MicroprogramExecute.load(std::memory_order_relaxed))
      run(vu1, memory.vu1Code, PS2Memory::kVu1Size, memory.vu1Data, PS2Memory::kVu1Size, &gs, &memory,
          kVu1CallBudget);
  }

  if (traced) zant::debug::traceVu1Done(vu1);

  if (!onWorker) {
    uint32_t stat = ctx->vu0_vpu_stat & ~0x600u;
    if (vu1.stoppedByD) stat |= 0x200u;
    if (vu1.stoppedByT) stat |= 0x400u;
    ctx->vu0_vpu_stat = stat;
  }
}

// ---------------------------------------------------------------------------
// Statistics

IopSubsystem::Stats PS2Runtime::iopStats() { return iop ? iop->stats() : IopSubsystem::Stats{}; }

// ---------------------------------------------------------------------------
// Destruction

PS2Runtime::~PS2Runtime() {
  try {
    stopRequested.store(true, std::memory_order_relaxed);
    if (scheduler_) scheduler_->requestShutdown();
    if (eeScheduler_ && EeScheduler::processScheduler() == eeScheduler_) EeScheduler::setProcessScheduler(nullptr);

    Vu1Worker::instance().stop();
    // The GS thread draws what is queued before it ends; then nothing keeps a
    // pointer to this object's front end or privileged registers.
    GsWorker& gsWorker = GsWorker::instance();
    gsWorker.stop();
    gsWorker.prepare(nullptr, nullptr);
    if (gsPublishedLocalMemory() == memory.gsMemory) gsPublishLocalMemory(nullptr);

    iop.reset();
    iopHost.reset();

    HostAudio::stop();
    if (openedAudioDevice_ && zant::platform::audioDeviceReady()) {
      zant::platform::closeAudioDevice();
      soundSamples.audioDeviceReady = false;
    }
    openedAudioDevice_ = false;

    if (hooksActive && onShutdown) onShutdown(this, hookUser);
    hooksActive = false;

    if (openedWindow_ && zant::platform::windowReady()) zant::platform::closeWindow();
    openedWindow_ = false;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[~PS2Runtime] cleanup exception: %s\n", e.what());
  } catch (...) {
    std::fputs("[~PS2Runtime] cleanup exception: unknown\n", stderr);
  }
}
