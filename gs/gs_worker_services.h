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

// The display registers and frame number the scheduler posts at each
// vertical-blank start while a GS lag is set.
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

class Vu1Worker {
 public:
  enum RecordKind : int32_t { Vif1Data = 0, Path3Packet = 1 };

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

  // What the scheduler uses.
  // On the GS or the VU1 worker's thread false at once; otherwise waits until
  // the VU1 worker has drained its queue and the GS thread has consumed every
  // queued record. True when there was anything to wait for.
  bool waitIdle(EeWaitSite site);
  // A GS lag is set and IMR masks both SIGNAL and FINISH.
  bool signalFinishMasked() const;
  // The caller is the GS worker's own thread.
  bool onWorkerThread() const;
  // Hands the snapshot to the GS thread (through the VU1 worker's queue when
  // that thread runs, else the GS queue, else stores it at once).
  void postDisplaySnapshot(const DisplaySnapshot& snapshot);
  // The last snapshot the GS thread applied; false when there is none.
  bool displaySnapshot(DisplaySnapshot& out);
  // Waits under the worker's mutex until the last applied snapshot has a
  // frame number of at least `frame`, counting the wait in the GS statistics
  // when they are on.
  void waitForAppliedSnapshot(uint64_t frame);
};
