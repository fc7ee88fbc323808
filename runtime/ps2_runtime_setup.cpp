// The runtime object's life: construction, host hooks, initialisation (memory,
// core wiring, window, graphics interface, renderer, audio, frame rate), the
// core wiring that connects the GS and VU1 side to memory, the GIF sink and
// the VIF1-VU1-GIF road, and destruction.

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
#include "gs/gs_probe.h"
#include "gs/gs_settings.h"
#include "gs/gs_worker_services.h"
#include "platform/audio_device.h"
#include "platform/window.h"
#include "runtime/guest_diagnostics.h"
#include "runtime/ps2_runtime.h"
#include "runtime/runtime_log.h"
#include "runtime/settings.h"
#include "runtime/startup_rules.h"
#include "shell/crash.h"
#include "vu/vu1_road.h"
#include "vu/vu_switches.h"

namespace {

void keepMemoryLine(const std::string& text) { appendRuntimeLog(text); }

// The GIF sink: every flushed packet goes to the GS worker, which queues it
// for its thread or parses it at once on the calling thread.
void sinkGifPacket(const uint8_t* data, uint32_t size) { GsWorker::instance().submitPacket(data, size); }

}  // namespace

// ---------------------------------------------------------------------------
// Construction

PS2Runtime::PS2Runtime() {
  zant::debug::loadDiagnosticSwitches();
  gsBackend = std::make_unique<GSCpuBackend>();
  gs.backend = gsBackend.get();
  // Nothing is recorded until the debug panel or a tool asks for it.
  gs.setHistoryFrozen(true);
  rom0Files.addRomver();
  mainContext.reset();
  for (float& lane : mainContext.vu0_r.f) lane = 1.0f;

  // What the vector units reach outside themselves (VU0 runs before the core
  // wiring binds the VU1 road).
  bindVu1RoadHost();
  installVuSeams(vuRuntimeSeams());
  reportVuProfilesBeforeExit();
  ps2_runtime::memoryLogStore.store(&keepMemoryLine);

  iopHost = std::make_unique<PS2IopHostAdapter>(this);
  iop = IopSubsystem::create(*iopHost);
  // The EE scheduler of this runtime; its charges run the IOP's clock when
  // there is an IOP.
  auto scheduler = std::make_unique<EeScheduler>(this);
  scheduler->setProbeSettings(&gsProbeSettings());
  scheduler->setCrashFunction(&zant::crash::crashOnPurpose);
  if (iop) {
    iopClock_ = std::make_unique<zant::iop::IopClock>(*iop);
    scheduler->setIopClock(&zant::iop::IopClock::chargeHook, iopClock_.get(), iopClock_->batch(),
                           &zant::iop::IopClock::runHook);
  }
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

    if (isGpuRendererSelected()) GSGpu::ensureSecondGlContext();

    const bool audioWasReady = zant::platform::audioDeviceReady();
    zant::platform::openAudioDevice();
    const bool audioReady = zant::platform::audioDeviceReady();
    {
      std::lock_guard<std::mutex> lock(soundSamples.mutex);
      soundSamples.audioDeviceReady = audioReady;
    }
    openedAudioDevice_ = !audioWasReady && audioReady;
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
  // VIF1's MSCAL/MSCALF, MSCNT and the finish of an open microprogram run
  // VU1 over this memory with the stop enables of the guest context in use.
  bindVu1Road(
      memory, vu1, &gs,
      [this]() -> R5900Context* {
        R5900Context* ctx = scheduler_ ? scheduler_->currentContext() : nullptr;
        return ctx != nullptr ? ctx : &mainContext;
      },
      [this]() -> uint64_t { return scheduler_ ? scheduler_->frameCount() : 0; });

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
    // Nothing of the road points at this memory map or VU1 any more.
    unbindVu1Road(memory);
    // The GS thread draws what is queued before it ends; then nothing keeps a
    // pointer to this object's front end or privileged registers.
    GsWorker& gsWorker = GsWorker::instance();
    gsWorker.stop();
    gsWorker.prepare(nullptr, nullptr);
    if (gsPublishedLocalMemory() == memory.gsMemory) gsPublishLocalMemory(nullptr);

    iop.reset();
    iopHost.reset();

    HostAudio::stop();
    // The host sounds go before the device that plays them.
    soundSamples.stopAll();
    if (openedAudioDevice_ && zant::platform::audioDeviceReady()) {
      zant::platform::closeAudioDevice();
      std::lock_guard<std::mutex> lock(soundSamples.mutex);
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
