#pragma once

// What the memory map and the DMA controller use of the "VU1" and "GS"
// worker threads: routing of VIF1 work and PATH3 packets to the VU1 worker,
// the waits that keep the EE's view in step with the workers, and the two
// SIGNAL/FINISH scanners.

#include <atomic>
#include <cstdint>
#include <vector>

// The places where the EE waits for the workers.
enum class EeWaitSite : uint8_t {
  Elsewhere = 0,
  InterruptSent = 1,
  InterruptDue = 2,
  Vblank = 3,
  Idle = 4,
  CsrRead = 5,
  SyncPath = 6,
  Vif1Register = 7,
  Vu1Memory = 8,
};

// Resumable scan state over a growing GIF buffer.
struct GifSignalScan {
  uint32_t position = 0;  // in quadwords
  bool found = false;
};

// Walks the GIF tags from the state's position and sets found at an A+D write
// to SIGNAL (0x60) or FINISH (0x61). Unless final, it stops before a PACKED
// tag whose data is not all present yet.
void scanGifForSignal(GifSignalScan& state, const uint8_t* data, uint32_t size, bool final);

// Fast over-approximation: any 64-bit word from the second one on equals 0x60
// or 0x61.
bool gifHasSignalOrFinish(const uint8_t* data, uint32_t size);

// ZANT_GS_LAG, read once (0 when unset): non-zero switches lag mode on.
uint32_t gsLagFrames();

class GsFrontEnd;
class PS2Memory;

// The display registers and frame number posted at a vertical blank in lag
// mode.
struct DisplaySnapshot {
  uint64_t frame = 0;
  uint64_t pmode = 0;
  uint64_t smode2 = 0;
  uint64_t dispfb1 = 0;
  uint64_t display1 = 0;
  uint64_t dispfb2 = 0;
  uint64_t display2 = 0;
  uint64_t bgcolor = 0;
};
static_assert(sizeof(DisplaySnapshot) == 64);

// The pixel probe of ZANT_GS_PROBE; the scheduler arms it once at its start
// frame by storing the count into the remaining count.
struct GsProbeSettings {
  bool enabled = false;
  int32_t x = 0;
  int32_t y = 0;
  uint64_t startFrame = 0;
  int32_t count = 0;
  std::atomic<int32_t> remaining{0};
  std::atomic<bool> armed{false};
};

// The frame number of the calling thread: 0 unless a worker thread took it
// from a display snapshot in lag mode.
uint64_t& workerFrameNumber();

// The "VU1" thread is wanted: ZANT_VU_THREAD set, not empty and not starting
// with "0", or, with it unset or empty, more than 5 hardware threads.
bool vu1ThreadWanted();
// The "GS" thread is wanted: ZANT_GS_THREAD unset or not starting with "0".
bool gsThreadWanted();

// What the VU1 road hangs on the VU1 worker, so that a run on the worker
// thread honours and reports what the EE side would see on its own thread.
// A VIF1 record carries a word taken on the thread that queues it
// (`vif1RecordTag`, called outside the worker's lock); the worker hands it to
// `beginVif1Record` just before it runs the record. After every wait of
// another thread for the worker, waited or not, `afterWait` runs on that
// thread. Unset entries do nothing, and a record's word is then 0.
struct Vu1WorkerHooks {
  uint64_t (*vif1RecordTag)() = nullptr;
  void (*beginVif1Record)(uint64_t tag) = nullptr;
  void (*afterWait)() = nullptr;
};
// Replaces the hooks (set them while the worker is idle).
void setVu1WorkerHooks(const Vu1WorkerHooks& hooks);

class Vu1Worker {
 public:
  enum RecordKind : int32_t { Vif1Data = 0, Path3Packet = 1, SnapshotRecord = 2, SyncMarkRecord = 3 };

  // Starts thread "VU1", which runs queued VIF1 data and PATH3 packets over
  // the memory map (nothing when it runs already).
  void start(PS2Memory& memory);
  // Marks the thread not running, asks it to stop and joins it; it drains
  // its queue first.
  void stop();
  bool running() const;
  // Waits until the records queued so far are processed; false when the
  // thread does not run, the caller is it, or nothing was pending.
  bool waitIdle();

  static Vu1Worker& instance();

  // The worker runs on its own thread and the caller is that thread.
  bool onWorkerThread() const;
  // The worker runs on its own thread and the caller is another one.
  bool isOtherThread() const;

  // Copies the bytes into the worker's queue and wakes it.
  void push(int32_t kind, const uint8_t* data, uint32_t size);
  // Moves an owned buffer into the worker's queue; the vector is left empty.
  void pushBuffer(int32_t kind, std::vector<uint8_t>& buffer);
  // A PATH3 packet; waits for the GS when the packet writes SIGNAL or FINISH.
  void pushPath3(const uint8_t* data, uint32_t size);
  // Waits until the worker has no work left; true when it waited.
  bool waitIdleCounted(EeWaitSite site);
};

class GsWorker {
 public:
  static GsWorker& instance();

  // After a packet that writes SIGNAL or FINISH was queued for the GS:
  // returns once the GS side has handled the event as far as the EE must see.
  void awaitSignalFinish();
  // Before a CSR access: waits for the GS as the lag setting asks.
  bool waitForLag(EeWaitSite site);

  // Binds the front end and the GS privileged block (either may be null) and
  // clears the last snapshot, the last sync mark and the mark counter.
  void prepare(GsFrontEnd* frontEnd, uint64_t* privileged);
  GsFrontEnd* frontEnd() const;
  // The delayed-finish hook run by awaitSignalFinish in place of a wait.
  void setFinishHook(void (*hook)());
  // Starts thread "GS" (nothing when it runs already).
  void start();
  // Marks the thread not running, asks it to stop and joins it.
  void stop();
  bool running() const;
  bool onWorkerThread() const;

  // The GIF packet hand-off (the batcher's sink): queued for the GS thread,
  // or parsed at once on the calling thread when there is none or the
  // caller is it. The bytes are not used after the call.
  void submitPacket(const uint8_t* data, uint32_t size);
  // Waits until the VU1 and GS workers have processed what is queued; false
  // on either worker thread and when nothing was pending.
  bool waitIdle(EeWaitSite site);
  // Lag mode with SIGNAL and FINISH both masked in IMR.
  bool signalFinishMasked() const;
  void postDisplaySnapshot(const DisplaySnapshot& snapshot);
  void postSyncMark(uint64_t mark);
  // In lag mode: the last snapshot the GS applied, true when its frame is
  // not 0; without lag false.
  bool displaySnapshot(DisplaySnapshot& out) const;
  // The vertical blank's lag wait: under the worker's mutex until the last
  // snapshot the GS thread applied has a frame number of at least `frame`;
  // a wait that happened is counted at "vblank".
  void waitForAppliedSnapshot(uint64_t frame);
  uint64_t lastSyncMark() const;
  // The number of the latest sync mark.
  uint64_t syncMarkCounter() const;
};
