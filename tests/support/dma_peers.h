#pragma once

// Recording doubles of what the memory map and the DMA controller hand data
// to: the two VIF processors, the GIF batcher, the VU1 and GS workers and
// their scanners. Every call is recorded in order in one event list; the
// settings say how the workers answer (separate thread, lag).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gs/gs_worker_services.h"
#include "vu/gif_batcher_services.h"
#include "vu/vif_services.h"

namespace zant::test {

struct PeerEvent {
  enum Kind {
    Vif0,
    Vif1,
    GifAdd,
    GifFlush,
    GifSink,
    DirectSink,
    Vu1Push,
    Vu1PushBuffer,
    Vu1PushPath3,
    AwaitSignalFinish,
    WaitForLag,
    WaitIdleCounted,
    WaitIdle,              // arg = site
    PostDisplaySnapshot,   // arg = frame
    WaitAppliedSnapshot,   // arg = frame
  };
  Kind kind;
  int32_t arg = 0;    // GIF path, worker record kind or wait site
  bool flag = false;  // fromDirectHl of an add
  std::vector<uint8_t> bytes;
};

const char* peerEventName(PeerEvent::Kind kind);

struct DmaPeers {
  std::vector<PeerEvent> events;

  // How the workers answer.
  bool separateWorker = false;  // Vu1Worker::isOtherThread
  bool onWorkerThread = false;  // Vu1Worker::onWorkerThread
  uint32_t lagFrames = 0;       // gsLagFrames

  // Counting mode (benchmarks): nothing is recorded, bytes and calls counted.
  bool countOnly = false;
  uint64_t bytesSeen = 0;
  uint64_t calls = 0;

  // How the GS worker answers the scheduler.
  bool waitIdleWaits = false;       // GsWorker::waitIdle's answer
  bool finishMasked = false;        // GsWorker::signalFinishMasked
  bool onGsThread = false;          // GsWorker::onWorkerThread
  // Runs inside GsWorker::waitIdle after it was recorded, when set.
  std::function<void(EeWaitSite)> onWaitIdle;
  DisplaySnapshot lastSnapshot;
  bool haveSnapshot = false;

  // Runs inside Vif1::process after it was recorded, when set.
  std::function<void(PS2Memory&, const uint8_t*, uint32_t)> onVif1;

  void reset();
  std::vector<PeerEvent> only(PeerEvent::Kind kind) const;
  size_t count(PeerEvent::Kind kind) const;
  // The kinds in order, as "Vif1 GifAdd GifFlush ...", leaving out the waits
  // the memory map makes at VU1 memory and VIF1 registers.
  std::string sequence() const;
};

DmaPeers& dmaPeers();

// One event in the list (or only counted, in counting mode).
void recordPeerEvent(PeerEvent::Kind kind, int32_t arg, const uint8_t* data, uint32_t size, bool flag = false);

// Makes the batcher's sink record GifSink events.
void recordSink(GifBatcher& batcher);

}  // namespace zant::test
