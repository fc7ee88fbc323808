// The "VU1" and "GS" worker threads, their record queues, the GIF packet
// hand-off, the EE-side waits and the SIGNAL/FINISH scanners.

#include "gs/gs_worker.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include "gs/gs_front_end.h"
#include "gs/gs_settings.h"
#include "platform/host_thread.h"
#include "platform/signal_stack.h"
#include "runtime/ps2_memory.h"
#include "vu/vif_services.h"

namespace {

// Tested before a payload is added, so the total can pass the limit by the payloads let in.
constexpr uint64_t kQueueLimit = 0x2000000;  // 32 MiB of payload
constexpr unsigned kImrWord = 17;            // in the GS privileged block
// Bits 8 and 9, the masks for SIGNAL and FINISH.
constexpr uint64_t kSignalFinishMasks = 0x300;

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// What both workers have: the queue with its lock and counters, and the
// thread.
struct Worker {
  // Guards the queue, the three counters and stopRequested.
  std::mutex mutex;
  std::condition_variable workAvailable;
  // Shared by different waiters (room in the queue, consumed records, and on the GS side snapshots
  // and sync marks), so it is signalled with notify_all.
  std::condition_variable progress;
  WorkerQueue queue;
  // Falls only after a batch has run, so it includes the payloads being worked on.
  uint64_t queuedBytes = 0;
  // Counts records and is never reset, which lets a waiter use its current value as a target for
  // consumed.
  uint64_t produced = 0;
  uint64_t consumed = 0;
  bool stopRequested = false;
  std::atomic<bool> isRunning{false};
  std::atomic<std::thread::id> threadId{};
  std::thread thread;

  bool onThread() const {
    return isRunning.load(std::memory_order_acquire) && threadId.load() == std::this_thread::get_id();
  }
  // Not the negation of onThread: both are false while no worker is running.
  bool otherThread() const {
    return isRunning.load(std::memory_order_acquire) && threadId.load() != std::this_thread::get_id();
  }

  // Appends under the lock (held by the caller) and tells the thread.
  void appended(bool wasEmpty) {
    ++produced;
    // The thread sleeps only on an empty queue and takes everything at once, so records added to a
    // non-empty queue need no further wake-up.
    if (wasEmpty) workAvailable.notify_one();
  }

  // Waits until what was produced when called has been consumed.
  bool waitConsumed() {
    std::unique_lock<std::mutex> lock(mutex);
    if (produced == consumed) return false;
    // Fixed at entry so that records added later do not prolong the wait: with 10 produced and 7
    // consumed it ends at 10, even if produced has reached 50 by then.
    const uint64_t target = produced;
    progress.wait(lock, [&] { return consumed >= target; });
    return true;
  }

  template <typename Body>
  void launch(Body body) {
    // Held until the id and the running flag are stored. serve takes the same lock first, so
    // onThread already answers correctly when the first batch runs.
    std::lock_guard<std::mutex> lock(mutex);
    stopRequested = false;
    thread = std::thread([body] {
      ::platform::prepareThreadForSignals();
      body();
    });
    threadId.store(thread.get_id());
    isRunning.store(true, std::memory_order_release);
  }

  void halt() {
    // Makes halting a worker that never started, or was already halted, a no-op.
    if (!thread.joinable()) return;
    isRunning.store(false, std::memory_order_release);
    {
      // Without the lock the flag could change between the thread's test and its sleep, and the
      // wake-up would be lost.
      std::lock_guard<std::mutex> lock(mutex);
      stopRequested = true;
    }
    workAvailable.notify_all();
    thread.join();
    threadId.store(std::thread::id{});
  }

  // The thread's loop: takes the whole queue at a time and hands each batch
  // to `run`, which returns the payload bytes it consumed.
  template <typename Run>
  void serve(Run run) {
    WorkerQueue local;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      workAvailable.wait(lock, [&] { return !queue.empty() || stopRequested; });
      // Leaves only with nothing queued, so records already there are still run after a stop
      // request.
      if (queue.empty()) break;
      // local was cleared, so producers get an empty queue whose storage can be reused.
      std::swap(local, queue);
      // The batch runs unlocked: producers can go on appending, and the callbacks may take this
      // mutex themselves.
      lock.unlock();
      const uint64_t bytes = run(local);
      for (std::vector<uint8_t>& buffer : local.buffers) PacketPool::instance().recycle(buffer);
      lock.lock();
      // Counted after the batch has run, so waitConsumed means the work is done and not merely
      // taken.
      consumed += local.recordCount;
      // run must count exactly the payloads whose size was added when pushed; otherwise the total
      // drifts and pushes block for good or wrap it below zero.
      queuedBytes -= bytes;
      local.clear();
      progress.notify_all();
    }
  }

  ~Worker() { halt(); }
};

struct Vu1State : Worker {
  PS2Memory* memory = nullptr;
};

struct GsState : Worker {
  std::atomic<GsFrontEnd*> frontEnd{nullptr};
  std::atomic<uint64_t*> privileged{nullptr};
  std::atomic<void (*)()> finishHook{nullptr};
  // This and lastSyncMark are guarded by the mutex and show how far the stream has got.
  DisplaySnapshot lastSnapshot;
  uint64_t lastSyncMark = 0;
  // The last mark handed out, while lastSyncMark is the last one reached; waitForLag waits for the
  // second to catch up with the first.
  std::atomic<uint64_t> syncMarkCounter{0};
};

Vu1State& vu1() {
  static Vu1State state;
  return state;
}

GsState& gs() {
  static GsState state;
  return state;
}

// The VU1 road's hooks (see Vu1WorkerHooks).
constinit std::atomic<uint64_t (*)()> gVif1RecordTag{nullptr};
constinit std::atomic<void (*)(uint64_t)> gBeginVif1Record{nullptr};
constinit std::atomic<void (*)()> gAfterWait{nullptr};

// Sampled on the pushing thread and handed to gBeginVif1Record on the worker just before that
// record is processed. Other kinds, or no hook, give 0.
uint64_t vif1RecordTag(int32_t kind) {
  if (kind != Vu1Worker::Vif1Data) return 0;
  uint64_t (*const sample)() = gVif1RecordTag.load(std::memory_order_acquire);
  return sample != nullptr ? sample() : 0;
}

// `set` tells a missing or empty variable from a real setting, so callers can apply their own
// default. Only the first character counts: "0" and "01" are off, "off" is on.
bool envOn(const char* name, bool& set) {
  const char* v = std::getenv(name);
  set = v && *v;
  return set && v[0] != '0';
}

}  // namespace

// ---------------------------------------------------------------------------
// Settings and scanners

uint32_t gsLagFrames() {
  // Read once, so later changes to the environment have no effect. The whole text must be a
  // decimal number that fits: "2" gives 2, while "2x" and "-1" give 0.
  static const uint32_t frames = [] {
    const char* v = std::getenv("ZANT_GS_LAG");
    if (!v || !*v) return 0u;
    const std::string_view text(v);
    uint32_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    return ec == std::errc() && end == text.data() + text.size() ? n : 0u;
  }();
  return frames;
}

bool vu1ThreadWanted() {
  bool set;
  const bool on = envOn("ZANT_VU_THREAD", set);
  if (set) return on;
  // An unknown processor count is reported as 0 and so leaves the thread off.
  return std::thread::hardware_concurrency() > 5;
}

bool gsThreadWanted() {
  bool set;
  const bool on = envOn("ZANT_GS_THREAD", set);
  return !set || on;
}

// Walks from GIF tag to GIF tag and looks only at A+D writes of packed data. The position counts
// quadwords from the start of `data`, so a repeated call must pass the same data, possibly longer.
// With `final` false, an incomplete packed block that has A+D is left for the next call.
void scanGifForSignal(GifSignalScan& state, const uint8_t* data, uint32_t size, bool final) {
  const uint32_t total = size / 16;
  uint64_t pos = state.position;
  while (pos < total && !state.found) {
    const uint8_t* tag = data + 16 * pos;
    const uint64_t lo = load64(tag), hi = load64(tag + 8);
    const uint64_t nloop = lo & 0x7FFF;
    const uint32_t flg = static_cast<uint32_t>(lo >> 58) & 3;
    uint32_t nreg = static_cast<uint32_t>(lo >> 60);
    // A register count of 0 stands for 16.
    if (nreg == 0) nreg = 16;
    if (flg == 1) {
      // REGLIST packs two registers to a quadword: 3 loops of 5 registers are 15 values, so 8
      // quadwords plus the tag make 9.
      pos += (nloop * nreg + 1) / 2 + 1;
      continue;
    }
    if (flg >= 2) {
      pos += nloop + 1;
      continue;
    }
    bool hasAd = false;
    for (uint32_t r = 0; r < nreg; ++r) hasAd |= ((hi >> (4 * r)) & 0xF) == 0xE;
    const uint64_t quads = nloop * nreg;
    if (!hasAd) {
      pos += quads + 1;
      continue;
    }
    // The position stays on the tag, so the block is scanned from its start when more data has
    // come.
    if (!final && pos + 1 + quads > total) break;
    uint64_t q = pos + 1;
    for (uint64_t i = 0; i < quads && q < total; ++i, ++q) {
      if (((hi >> (4 * (i % nreg))) & 0xF) != 0xE) continue;
      // An A+D quadword holds the data in its low half and the register address in byte 8.
      const uint8_t reg = data[16 * q + 8];
      if (reg == 0x60 || reg == 0x61) {
        state.found = true;
        break;
      }
    }
    pos = state.found ? q : pos + 1 + quads;
  }
  // May lie past the data: image data of 20 quadwords tagged at 4 gives 25 even if only 10 are
  // there, and the next call goes on from 25.
  state.position = static_cast<uint32_t>(pos < 0xFFFFFFFFull ? pos : 0xFFFFFFFFull);
}

bool gifHasSignalOrFinish(const uint8_t* data, uint32_t size) {
  // A coarse test that follows no tags: each 64-bit word from byte 8 on is compared whole, so
  // plain data with the value 0x60 or 0x61 also answers true.
  for (uint32_t off = 8; off + 8 <= size; off += 8) {
    const uint64_t w = load64(data + off);
    if (w == 0x60 || w == 0x61) return true;
  }
  return false;
}


// ---------------------------------------------------------------------------
// Queue

void WorkerQueue::append(int32_t kind, uint64_t tag, const uint8_t* payload, uint32_t size) {
  const size_t at = bytes.size();
  // Records stay on 16-byte steps: a 20-byte payload is padded to 32 and takes 48 with its header.
  const size_t padded = (size_t(size) + 15) & ~size_t(15);
  bytes.resize(at + 16 + padded);
  // Taken after the resize, which may move the storage.
  uint8_t* p = bytes.data() + at;
  std::memcpy(p, &size, 4);
  std::memcpy(p + 4, &kind, 4);
  std::memcpy(p + 8, &tag, 8);
  // Sync marks come with a null payload and size 0, and memcpy must not be given a null pointer.
  if (size) std::memcpy(p + 16, payload, size);
  if (padded > size) std::memset(p + 16 + size, 0, padded - size);
  ++recordCount;
}

// Takes the contents by swapping, without a copy, and leaves the caller's vector empty. The
// header's tag field holds the buffer's index; the real tag goes into bufferTags at that index.
void WorkerQueue::appendBuffer(int32_t kind, std::vector<uint8_t>& buffer, uint64_t tag) {
  const uint64_t index = buffers.size();
  // Must be read before the swap empties the buffer.
  const uint32_t size = static_cast<uint32_t>(buffer.size());
  buffers.emplace_back();
  buffers.back().swap(buffer);
  bufferTags.push_back(tag);
  const int32_t marked = kind | kOutOfLine;
  const size_t at = bytes.size();
  bytes.resize(at + 16);
  std::memcpy(bytes.data() + at, &size, 4);
  std::memcpy(bytes.data() + at + 4, &marked, 4);
  std::memcpy(bytes.data() + at + 8, &index, 8);
  ++recordCount;
}

void WorkerQueue::clear() {
  bytes.clear();
  buffers.clear();
  bufferTags.clear();
  recordCount = 0;
}

// ---------------------------------------------------------------------------
// VU1 worker

void setVu1WorkerHooks(const Vu1WorkerHooks& hooks) {
  gVif1RecordTag.store(hooks.vif1RecordTag, std::memory_order_release);
  gBeginVif1Record.store(hooks.beginVif1Record, std::memory_order_release);
  gAfterWait.store(hooks.afterWait, std::memory_order_release);
}

Vu1Worker& Vu1Worker::instance() {
  static Vu1Worker worker;
  return worker;
}

bool Vu1Worker::onWorkerThread() const { return vu1().onThread(); }
bool Vu1Worker::isOtherThread() const { return vu1().otherThread(); }
bool Vu1Worker::running() const { return vu1().isRunning.load(std::memory_order_acquire); }

// Copies the payload, so the caller may reuse its data at once. Only the two data kinds wait for
// room and are counted; other records go in even when the queue is full.
void Vu1Worker::push(int32_t kind, const uint8_t* data, uint32_t size) {
  const uint64_t tag = vif1RecordTag(kind);
  Vu1State& w = vu1();
  std::unique_lock<std::mutex> lock(w.mutex);
  const bool counted = kind == Vif1Data || kind == Path3Packet;
  if (counted) {
    w.progress.wait(lock, [&] { return w.queuedBytes < kQueueLimit; });
    w.queuedBytes += size;
  }
  const bool wasEmpty = w.queue.empty();
  w.queue.append(kind, tag, data, size);
  w.appended(wasEmpty);
}

// Counts every kind it is given, so use it only for kinds whose size the worker's loop adds up:
// Vif1Data and Path3Packet.
void Vu1Worker::pushBuffer(int32_t kind, std::vector<uint8_t>& buffer) {
  const uint64_t tag = vif1RecordTag(kind);
  Vu1State& w = vu1();
  std::unique_lock<std::mutex> lock(w.mutex);
  w.progress.wait(lock, [&] { return w.queuedBytes < kQueueLimit; });
  w.queuedBytes += buffer.size();
  const bool wasEmpty = w.queue.empty();
  w.queue.appendBuffer(kind, buffer, tag);
  w.appended(wasEmpty);
}

void Vu1Worker::pushPath3(const uint8_t* data, uint32_t size) {
  if (!data || size == 0) return;
  push(Path3Packet, data, size);
  GifSignalScan scan;
  // The packet is complete, hence `final`. If it writes SIGNAL or FINISH, the caller is held until
  // that has been dealt with.
  scanGifForSignal(scan, data, size, true);
  if (scan.found) GsWorker::instance().awaitSignalFinish();
}

bool Vu1Worker::waitIdle() {
  Vu1State& w = vu1();
  // Also keeps the VU1 thread from waiting for itself, which would never end.
  if (!w.otherThread()) return false;
  const bool waited = w.waitConsumed();
  // Runs even when nothing was pending; the result still tells only whether there was a wait.
  if (void (*const after)() = gAfterWait.load(std::memory_order_acquire)) after();
  return waited;
}

bool Vu1Worker::waitIdleCounted(EeWaitSite site) {
  if (!gsStatsEnabled()) return waitIdle();
  const int64_t start = gsStatsNow();
  const bool waited = waitIdle();
  if (waited) countEeWait(site, start);
  return waited;
}

void Vu1Worker::start(PS2Memory& memory) {
  Vu1State& w = vu1();
  if (w.thread.joinable()) return;
  // Set before launch, because the first batch may use it at once.
  w.memory = &memory;
  w.launch([&w] {
    setCurrentThreadName("VU1");
    w.serve([&w](const WorkerQueue& batch) {
      // Without lag each batch starts at frame 0; with lag the number from the last snapshot
      // record carries over between batches.
      if (gsLagFrames() == 0) workerFrameNumber() = 0;
      uint64_t bytes = 0;
      batch.forEach([&](int32_t kind, uint64_t tag, const uint8_t* payload, uint32_t size) {
        switch (kind) {
          case Vif1Data:
            bytes += size;
            if (void (*const begin)(uint64_t) = gBeginVif1Record.load(std::memory_order_acquire)) begin(tag);
            Vif1::process(*w.memory, payload, size);
            break;
          case Path3Packet:
            bytes += size;
            w.memory->submitGif(3, payload, size, true, false);
            break;
          case SnapshotRecord: {
            DisplaySnapshot snapshot;
            if (size >= sizeof snapshot) {
              std::memcpy(&snapshot, payload, sizeof snapshot);
              // Records queued behind the snapshot are processed under its frame number.
              workerFrameNumber() = snapshot.frame;
              // On this thread isOtherThread is false, so the call passes the snapshot on to the
              // GS side instead of queueing it here again.
              GsWorker::instance().postDisplaySnapshot(snapshot);
            }
            break;
          }
          case SyncMarkRecord: GsWorker::instance().postSyncMark(tag); break;
          default: break;
        }
      });
      return bytes;
    });
  });
}

void Vu1Worker::stop() { vu1().halt(); }

// ---------------------------------------------------------------------------
// GS worker

GsWorker& GsWorker::instance() {
  static GsWorker worker;
  return worker;
}

// Resets the counter and the reached mark together: a counter left at 5 against a reached mark of
// 0 would make waitForLag wait for a mark nobody posts.
void GsWorker::prepare(GsFrontEnd* frontEnd, uint64_t* privileged) {
  GsState& w = gs();
  w.frontEnd.store(frontEnd);
  w.privileged.store(privileged);
  std::lock_guard<std::mutex> lock(w.mutex);
  w.lastSnapshot = DisplaySnapshot{};
  w.lastSyncMark = 0;
  w.syncMarkCounter.store(0);
}

GsFrontEnd* GsWorker::frontEnd() const { return gs().frontEnd.load(); }
void GsWorker::setFinishHook(void (*hook)()) { gs().finishHook.store(hook); }
bool GsWorker::running() const { return gs().isRunning.load(std::memory_order_acquire); }
bool GsWorker::onWorkerThread() const { return gs().onThread(); }
uint64_t GsWorker::syncMarkCounter() const { return gs().syncMarkCounter.load(); }

void GsWorker::start() {
  GsState& w = gs();
  if (w.thread.joinable()) return;
  w.launch([&w] {
    setCurrentThreadName("GS");
    const bool stats = gsStatsEnabled();
    GsWorkerStats report;
    w.serve([&](const WorkerQueue& batch) {
      if (gsLagFrames() == 0) workerFrameNumber() = 0;
      const int64_t batchStart = stats ? gsStatsNow() : 0;
      uint64_t bytes = 0;
      batch.forEach([&](int32_t kind, uint64_t tag, const uint8_t* payload, uint32_t size) {
        switch (kind) {
          case 0:
            bytes += size;
            if (GsFrontEnd* fe = w.frontEnd.load()) fe->processGifPacket(payload, size);
            break;
          case 1: {
            DisplaySnapshot snapshot;
            if (size < sizeof snapshot) break;
            std::memcpy(&snapshot, payload, sizeof snapshot);
            {
              // serve has released this mutex for the batch, so taking it here does not deadlock.
              std::lock_guard<std::mutex> lock(w.mutex);
              w.lastSnapshot = snapshot;
            }
            workerFrameNumber() = snapshot.frame;
            // Signalled in mid-batch so that waitForAppliedSnapshot need not wait for the rest of
            // the batch.
            w.progress.notify_all();
            break;
          }
          case 2: {
            {
              std::lock_guard<std::mutex> lock(w.mutex);
              w.lastSyncMark = tag;
            }
            w.progress.notify_all();
            break;
          }
          default: break;
        }
      });
      if (stats) {
        const std::string text = report.afterBatch(batchStart, gsStatsNow(), batch.recordCount);
        if (!text.empty()) std::fputs(text.c_str(), stderr);
      }
      return bytes;
    });
  });
}

void GsWorker::stop() { gs().halt(); }

void GsWorker::submitPacket(const uint8_t* data, uint32_t size) {
  GsState& w = gs();
  GsFrontEnd* fe = w.frontEnd.load();
  if (!data || size == 0 || !fe) return;
  // True on the GS thread itself and when no worker is running; the packet is then processed
  // before returning.
  if (!w.otherThread()) {
    fe->processGifPacket(data, size);
    return;
  }
  {
    std::unique_lock<std::mutex> lock(w.mutex);
    w.progress.wait(lock, [&] { return w.queuedBytes < kQueueLimit; });
    w.queuedBytes += size;
    const bool wasEmpty = w.queue.empty();
    w.queue.append(0, 0, data, size);
    w.appended(wasEmpty);
  }
  // The VU1 thread must not stop here. PATH3 data was already scanned by pushPath3, which waits on
  // the thread that pushed it.
  if (Vu1Worker::instance().onWorkerThread()) return;
  GifSignalScan scan;
  scanGifForSignal(scan, data, size, true);
  if (scan.found) awaitSignalFinish();
}

bool GsWorker::signalFinishMasked() const {
  if (gsLagFrames() == 0) return false;
  uint64_t* block = gs().privileged.load();
  if (!block) return false;
  const uint64_t imr = std::atomic_ref<uint64_t>(block[kImrWord]).load(std::memory_order_relaxed);
  // Both bits must be set: 0x100 alone still counts as unmasked.
  return (imr & kSignalFinishMasks) == kSignalFinishMasks;
}

// With lag, a mark is first queued behind the packet; if both interrupts are masked, nobody needs
// the result and there is no wait. Otherwise a finish hook, when set, takes the place of the full
// wait.
void GsWorker::awaitSignalFinish() {
  GsState& w = gs();
  if (gsLagFrames() != 0) {
    // fetch_add returns the old value, so a counter at 4 becomes 5 and mark 5 is posted.
    postSyncMark(w.syncMarkCounter.fetch_add(1) + 1);
    if (signalFinishMasked()) return;
  }
  if (void (*hook)() = w.finishHook.load()) {
    hook();
    return;
  }
  waitIdle(EeWaitSite::InterruptSent);
}

bool GsWorker::waitIdle(EeWaitSite site) {
  GsState& w = gs();
  // Either worker would be waiting for its own progress.
  if (w.onThread() || Vu1Worker::instance().onWorkerThread()) return false;
  const bool stats = gsStatsEnabled();
  const int64_t start = stats ? gsStatsNow() : 0;
  // VU1 goes first because its records can queue GS packets; draining the GS first would miss
  // those.
  bool waited = Vu1Worker::instance().waitIdle();
  const int64_t gsStart = stats ? gsStatsNow() : 0;
  if (stats) countEeWaitForVu1(gsStart - start);
  if (w.isRunning.load(std::memory_order_acquire) && w.waitConsumed()) {
    waited = true;
    if (stats) countEeWaitForGs(gsStart);
  }
  if (stats && waited) countEeWait(site, start);
  return waited;
}

// With lag, waits only for the newest mark, not for an empty queue: with 7 handed out and 5
// reached it returns once 7 is reached, whatever is queued behind it.
bool GsWorker::waitForLag(EeWaitSite site) {
  if (gsLagFrames() == 0) return waitIdle(site);
  GsState& w = gs();
  if (w.onThread() || Vu1Worker::instance().onWorkerThread()) return false;
  const uint64_t target = w.syncMarkCounter.load();
  const int64_t start = gsStatsEnabled() ? gsStatsNow() : 0;
  std::unique_lock<std::mutex> lock(w.mutex);
  if (w.lastSyncMark >= target) return false;
  w.progress.wait(lock, [&] { return w.lastSyncMark >= target; });
  lock.unlock();
  if (gsStatsEnabled()) countEeWait(site, start);
  return true;
}

// Goes through the VU1 queue if that worker runs, then the GS queue, and is applied directly when
// neither applies. Each hop keeps its order with the work queued earlier.
void GsWorker::postDisplaySnapshot(const DisplaySnapshot& snapshot) {
  if (Vu1Worker::instance().isOtherThread()) {
    // Keeps its place behind the VIF1 work queued before it; not counted as
    // data.
    Vu1State& v = vu1();
    std::lock_guard<std::mutex> lock(v.mutex);
    const bool wasEmpty = v.queue.empty();
    v.queue.append(Vu1Worker::SnapshotRecord, 0, reinterpret_cast<const uint8_t*>(&snapshot), sizeof snapshot);
    v.appended(wasEmpty);
    return;
  }
  GsState& w = gs();
  std::lock_guard<std::mutex> lock(w.mutex);
  if (w.otherThread()) {
    const bool wasEmpty = w.queue.empty();
    w.queue.append(1, 0, reinterpret_cast<const uint8_t*>(&snapshot), sizeof snapshot);
    w.appended(wasEmpty);
    return;
  }
  w.lastSnapshot = snapshot;
  w.progress.notify_all();
}

// Takes the same route as a snapshot, so a mark reached on the GS side means the work queued
// before it in both queues has run. The mark travels as the record's tag, with no payload.
void GsWorker::postSyncMark(uint64_t mark) {
  if (Vu1Worker::instance().isOtherThread()) {
    Vu1State& v = vu1();
    std::lock_guard<std::mutex> lock(v.mutex);
    const bool wasEmpty = v.queue.empty();
    v.queue.append(Vu1Worker::SyncMarkRecord, mark, nullptr, 0);
    v.appended(wasEmpty);
    return;
  }
  GsState& w = gs();
  std::lock_guard<std::mutex> lock(w.mutex);
  if (w.otherThread()) {
    const bool wasEmpty = w.queue.empty();
    w.queue.append(2, mark, nullptr, 0);
    w.appended(wasEmpty);
    return;
  }
  w.lastSyncMark = mark;
  w.progress.notify_all();
}

bool GsWorker::displaySnapshot(DisplaySnapshot& out) const {
  if (gsLagFrames() == 0) return false;
  GsState& w = gs();
  std::lock_guard<std::mutex> lock(w.mutex);
  out = w.lastSnapshot;
  // Frame 0 means that no snapshot has been applied yet; `out` is filled in even then.
  return out.frame != 0;
}

// The snapshot must have been posted already or be coming from another thread, since nothing else
// ends the wait. A later frame satisfies it too, and frame 0 returns at once.
void GsWorker::waitForAppliedSnapshot(uint64_t frame) {
  GsState& w = gs();
  const int64_t start = gsStatsEnabled() ? gsStatsNow() : 0;
  std::unique_lock<std::mutex> lock(w.mutex);
  if (w.lastSnapshot.frame >= frame) return;
  w.progress.wait(lock, [&] { return w.lastSnapshot.frame >= frame; });
  lock.unlock();
  if (gsStatsEnabled()) countEeWait(EeWaitSite::Vblank, start);
}

uint64_t GsWorker::lastSyncMark() const {
  GsState& w = gs();
  // The GS thread stores the mark in the middle of a batch, under this same lock.
  std::lock_guard<std::mutex> lock(w.mutex);
  return w.lastSyncMark;
}
