// Sound offers, stream callbacks and the no-data callback of the movie
// library, run as guest invocations by the real scheduler on hand-written
// guest functions.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "stubs/mpeg_arena.h"
#include "stubs/mpeg_demux.h"
#include "stubs/mpeg_state.h"
#include "tests/support/scheduler_fixture.h"
#include "tests/support/movie_fixtures.h"
#include "tests/support/stub_kit.h"

namespace zant::test {
namespace {

using namespace zant::mpeg;

// These guest addresses name one movie handle, one ring and a row of code slots above kProgramBase
// that the cases fill with host functions. kNodataResume lies eight bytes into the no-data
// callback and is its second entry. kMissing is passed to no define call, so a callback registered
// there is absent from the function table.
constexpr uint32_t kHandle = 0x00400000;
constexpr uint32_t kRing = 0x00800000;
constexpr uint32_t kThread = kProgramBase;
constexpr uint32_t kSoundCallback = kProgramBase + 0x100;
constexpr uint32_t kStreamCallback = kProgramBase + 0x200;
constexpr uint32_t kNodataCallback = kProgramBase + 0x300;
constexpr uint32_t kNodataResume = kProgramBase + 0x308;
constexpr uint32_t kMissing = kProgramBase + 0x400;

// What a callback saw: its arguments, the 32-byte block and the bytes after it.
struct Call {
  uint32_t a0, a1, a2, a3;
  uint32_t words[4];
  int64_t pts, dts;
  std::vector<uint8_t> data;  // the size word's bytes at the data address
  uint64_t frame;
  GuestInvocationKind kind;
};
// The guest functions are plain function pointers without captures, so they report to the test
// bodies through these globals. SetUp clears the calls, answers, thread entries and events;
// threadRuns sets the semaphore.
std::vector<Call> gCalls;
std::vector<uint32_t> gAnswers;  // the sound callback's v0, in order
int gThreadEntries = 0;
int32_t gSemaphore = 0;
MpegEvents gEvents;

// Copies the registers and the argument block while the callback runs, because the guest memory
// behind a1 may be reused once it ends. The block holds four words, then pts at byte 16 and dts at
// byte 24. The current thread must have an invocation, or back() has nothing to read.
Call recordCall(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  EeScheduler& s = schedulerOf(rt);
  Call call{};
  call.a0 = c->r[4].u32[0];
  call.a1 = c->r[5].u32[0];
  call.a2 = c->r[6].u32[0];
  call.a3 = c->r[7].u32[0];
  std::memcpy(call.words, rdram + call.a1, 16);
  std::memcpy(&call.pts, rdram + call.a1 + 16, 8);
  std::memcpy(&call.dts, rdram + call.a1 + 24, 8);
  // The size word is clamped to 64 KiB so that a wrong one cannot start a huge copy. A size of 0
  // gives an empty vector.
  call.data.assign(rdram + call.words[2], rdram + call.words[2] + std::min<uint32_t>(call.words[3], 0x10000));
  call.frame = s.frameCount();
  call.kind = s.currentThread()->invocations.back().kind;
  return call;
}

// Answers with gAnswers in call order and with 1, an acceptance, once they run out. With {0, 1, 1}
// the first call refuses and the next two accept. The call is pushed first, so n is its own index.
// Setting pc to 0 ends the guest function.
void soundCallback(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  gCalls.push_back(recordCall(rdram, c, rt));
  const size_t n = gCalls.size() - 1;
  ee_context::setResult(*c, n < gAnswers.size() ? static_cast<int32_t>(gAnswers[n]) : 1);
  c->pc = 0;
}

void streamCallback(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  gCalls.push_back(recordCall(rdram, c, rt));
  c->pc = 0;
}

// Runs the movie library's callbacks under the scheduler fixture. Cases put sound blocks or events
// into the shared stream state, start a guest thread that triggers the callbacks, run the loop and
// then compare gCalls with what they queued.
class MpegCallbackTest : public SchedulerTest {
 protected:
  void SetUp() override {
    ::setenv("ZANT_MPEG_TRACE", "1", 1);  // read once, at the first trace
    SchedulerTest::SetUp();
    resetStubCounters();
    gCalls.clear();
    gAnswers.clear();
    gThreadEntries = 0;
    gEvents.clear();
    sched->options().turbo = true;
    define(kSoundCallback, soundCallback);
    define(kStreamCallback, streamCallback);
  }
  void TearDown() override {
    // The hook is process-wide, so one left installed would also run for later tests.
    setMpegNodataCompletion(nullptr);
    resetStubCounters();
    SchedulerTest::TearDown();
  }

  // Writes straight into the stream's callback list for kHandle. It takes mpegLock itself, and a
  // std::mutex cannot be locked twice by one thread, so callers must not hold it.
  void registerCallback(uint32_t type, uint32_t function, uint32_t data) {
    std::lock_guard<std::mutex> lock(mpegLock());
    mpegStream().callbacks[kHandle].push_back(MpegRegisteredCallback{type, 0, function, data, 1, true});
  }
  // Builds blocks stamped 3000, 6000, 9000 and so on, with dts one less than pts. Byte i is size +
  // i modulo 256, except byte 0, which is 0xA0; a size must therefore be at least 1. Takes
  // mpegLock itself.
  void queueSound(std::initializer_list<uint32_t> sizes) {
    std::lock_guard<std::mutex> lock(mpegLock());
    MpegHandleState& s = mpegHandleState(kHandle);
    int64_t pts = 3000;
    for (uint32_t size : sizes) {
      MpegSoundBlock b;
      b.payload.resize(size);
      for (uint32_t i = 0; i < size; ++i) b.payload[i] = static_cast<uint8_t>(size + i);
      b.payload[0] = 0xA0;
      b.pts = pts;
      b.dts = pts - 1;
      pts += 3000;
      // The byte total is kept in step with the queue by hand, as the blocks bypass the
      // demultiplexer.
      s.queuedSoundBytes += size;
      s.soundBlocks.push_back(std::move(b));
    }
  }
  size_t soundBlocksLeft() {
    std::lock_guard<std::mutex> lock(mpegLock());
    return mpegHandleState(kHandle).soundBlocks.size();
  }
  // Thread 1 runs `body` once and then waits for ever.
  void threadRuns(GuestFunction body) {
    // The semaphore starts at count 0 and nothing here signals it, so a body that waits on it
    // stays blocked. It has to exist before runLoop, since the body reads gSemaphore when it runs.
    define(kThread, body);
    startAt(kThread);
    gSemaphore = createSemaphore(*sched, 0, 1);
  }
  // A host call of offerAudio at an emulated cycle (a wake function).
  void offerAt(uint64_t cycle, uint32_t key) {
    // The offer works on a copy of thread 1's context, so register changes do not reach the
    // waiting thread. Offers pending together need different keys, because a second one under the
    // same key replaces the first function.
    sched->wakeFunctions[key] = [this] {
      R5900Context c = sched->findThread(1)->context;
      offerAudio(rdram, &c, runtime.get(), kHandle);
    };
    sched->scheduleEvent(cycle, 0, SchedulerEvent{SchedulerEventKind::WakeFunction, {}, key, 0});
  }
};

// The counter limits the offer to the first entry. The pc is set back to kThread before the wait,
// so a later resumption enters here again and goes straight to waiting.
void offerThenWait(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  if (gThreadEntries++ == 0) offerAudio(rdram, c, rt, kHandle);
  c->pc = kThread;
  kernelWaitSemaphore(rt, rdram, c, gSemaphore);
}

// One offerAudio call leads to three callbacks, since each acceptance brings the next block. The
// loop stops half a blank period in, which is why all three calls carry frame 0.
TEST_F(MpegCallbackTest, AnAcceptedOfferRemovesItsBlockAndTheNextIsOfferedAtOnce) {
  registerCallback(2, kSoundCallback, 0x55);
  queueSound({100, 37, 4000});
  threadRuns(offerThenWait);
  stopAtCycle(ee::kVblankPeriodCycles / 2);
  runLoop();
  ASSERT_EQ(gCalls.size(), 3u);
  const uint32_t sizes[] = {100, 37, 4000};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Call& c = gCalls[i];
    EXPECT_EQ(c.a0, kHandle);
    EXPECT_EQ(c.a2, 0x55u);
    EXPECT_EQ(c.a3, 0u);
    EXPECT_EQ(c.words[0], 2u);  // the callback's type
    EXPECT_EQ(c.words[1], 0u);
    // The payload copy follows directly after the 32-byte argument block.
    EXPECT_EQ(c.words[2], c.a1 + 32);
    EXPECT_EQ(c.words[3], sizes[i]);
    EXPECT_EQ(c.pts, 3000 * static_cast<int64_t>(i + 1));
    EXPECT_EQ(c.dts, c.pts - 1);
    ASSERT_EQ(c.data.size(), sizes[i]);
    EXPECT_EQ(c.data[0], 0xA0);
    EXPECT_EQ(c.data[1], static_cast<uint8_t>(sizes[i] + 1));
    EXPECT_EQ(c.frame, 0u);
    EXPECT_EQ(c.kind, GuestInvocationKind::ServiceCallback);
  }
  std::lock_guard<std::mutex> lock(mpegLock());
  EXPECT_TRUE(mpegHandleState(kHandle).soundBlocks.empty());
  EXPECT_EQ(mpegHandleState(kHandle).queuedSoundBytes, 0u);
  // Zero means that no offer is still waiting for its answer.
  EXPECT_EQ(mpegHandleState(kHandle).offerOut, 0u);
}

// The thread's own offer is refused in frame 0. The event at cycle 1000000 falls in the same blank
// period and leaves just a trace line. The event one period later offers the first block again,
// its acceptance brings the second, and the frames read 0, 1, 1.
TEST_F(MpegCallbackTest, ARefusalStopsOffersUntilTheNextVerticalBlank) {
  registerCallback(2, kSoundCallback, 0);
  queueSound({64, 64});
  gAnswers = {0, 1, 1};
  threadRuns(offerThenWait);
  offerAt(1000000, 1);                              // the same vertical blank: refused
  offerAt(ee::kVblankPeriodCycles + 1000000, 2);    // the next one: offered again
  stopAtCycle(2 * ee::kVblankPeriodCycles);
  OutputCapture capture;
  runLoop();
  ASSERT_EQ(gCalls.size(), 3u);
  EXPECT_EQ(gCalls[0].frame, 0u);
  EXPECT_EQ(gCalls[1].frame, 1u);
  EXPECT_EQ(gCalls[2].frame, 1u);
  EXPECT_EQ(gCalls[1].pts, 3000);  // the refused block again
  EXPECT_EQ(soundBlocksLeft(), 0u);
  const std::string& err = capture.err();
  // The last acceptance empties the queue and offers nothing more.
  EXPECT_EQ(err, "[MPEG:trace] offerAudio mpeg=0x400000: refused this vertical blank\n");
}

// The loop is not run here; the offers are made directly on thread 1's context, and each one meets
// a different reason to do nothing.
TEST_F(MpegCallbackTest, TheRefusalsAndAMissingCallbackSayWhy) {
  threadRuns(offerThenWait);
  R5900Context c = bindThread1();
  OutputCapture capture;
  offerAudio(rdram, &c, runtime.get(), kHandle);  // no state
  {
    std::lock_guard<std::mutex> lock(mpegLock());
    // Looking the handle up is enough to create its state, which changes the next message from no
    // playback to no sound kept.
    mpegHandleState(kHandle);
  }
  offerAudio(rdram, &c, runtime.get(), kHandle);  // nothing queued
  registerCallback(2, kMissing, 0);                // not in the function table
  queueSound({10, 20});
  offerAudio(rdram, &c, runtime.get(), kHandle);
  // One call drops both blocks, 10 and 20 bytes, rather than leaving them to block the queue.
  EXPECT_EQ(soundBlocksLeft(), 0u);
  {
    std::lock_guard<std::mutex> lock(mpegLock());
    EXPECT_EQ(mpegHandleState(kHandle).queuedSoundBytes, 0u);
  }
  EXPECT_EQ(capture.err(),
            "[MPEG:trace] offerAudio mpeg=0x400000: no playback for this mpeg\n"
            "[MPEG:trace] offerAudio mpeg=0x400000: no sound kept\n"
            "[MPEG:trace] offerAudio mpeg=0x400000: no callback for the sound's type: sound dropped\n");
  EXPECT_EQ(sched->pendingInvocationCount(), 0u);
}

// Without runLoop the first offer's callback stays pending, so the second call finds it unanswered
// and queues nothing more.
TEST_F(MpegCallbackTest, AnOfferOutHoldsBackTheNextOffer) {
  registerCallback(2, kSoundCallback, 0);
  queueSound({16, 16});
  threadRuns(offerThenWait);
  R5900Context c = bindThread1();
  OutputCapture capture;
  offerAudio(rdram, &c, runtime.get(), kHandle);
  offerAudio(rdram, &c, runtime.get(), kHandle);
  EXPECT_EQ(sched->pendingInvocationCount(), 1u);
  EXPECT_EQ(capture.err(), "[MPEG:trace] offerAudio mpeg=0x400000: an offer is out\n");
}

void dispatchThenWait(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  if (gThreadEntries++ == 0) dispatchStreamCallbacks(rdram, c, rt, gEvents);
  c->pc = kThread;
  kernelWaitSemaphore(rt, rdram, c, gSemaphore);
}

// The payloads stay in the ring and the callbacks get their addresses there, unlike sound, which
// is copied behind its block. The sound callback records into gCalls too, so a wrong call to it
// would break the count against gEvents.
TEST_F(MpegCallbackTest, StreamCallbacksGetTheVideoPayloadsRingAddressSizeAndStamps) {
  registerCallback(0, kStreamCallback, 0x77);
  registerCallback(2, kSoundCallback, 0);  // sound: not a video callback
  MovieSpec spec;
  spec.frames = 3;
  const std::string movie = makeMovie(spec);
  std::memcpy(rdram + kRing, movie.data(), movie.size());
  {
    std::lock_guard<std::mutex> lock(mpegLock());
    MpegHandleState& s = mpegHandleState(kHandle);
    EXPECT_EQ(takeRingBytes(kHandle, s, rdram, kRing, static_cast<uint32_t>(movie.size()), gEvents), movie.size());
  }
  ASSERT_GT(gEvents.size(), 2u);
  threadRuns(dispatchThenWait);
  stopAtCycle(ee::kVblankPeriodCycles / 2);
  runLoop();
  ASSERT_EQ(gCalls.size(), gEvents.size());
  for (size_t i = 0; i < gCalls.size(); ++i) {
    SCOPED_TRACE(i);
    const Call& c = gCalls[i];
    EXPECT_EQ(c.a0, kHandle);
    EXPECT_EQ(c.a2, 0x77u);
    EXPECT_EQ(c.words[0], 0u);
    EXPECT_EQ(c.words[2], gEvents[i].address);
    EXPECT_EQ(c.words[3], gEvents[i].size);
    EXPECT_EQ(c.pts, gEvents[i].pts);
    EXPECT_EQ(c.dts, gEvents[i].dts);
    EXPECT_EQ(c.kind, GuestInvocationKind::ServiceCallback);
  }
  // The first payload is the movie's first sequence header, read in the ring.
  EXPECT_EQ(gCalls[0].data[3], 0xB3);
  // A stamp of -1 stands for none, so this shows that the first packet's pts arrived.
  EXPECT_GE(gCalls[0].pts, 0);
  // Every data block went back to the arena.
  EXPECT_EQ(mpegArenaAlloc(runtime.get(), 32), mpegArenaStart());
}

// The no-data callback dispatches the stream callbacks nested under it,
// then returns; the movie library's hook runs after it.
void nodataCallback(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  // The pc tells the two entries apart. It is moved to kNodataResume before the dispatch because
  // the dispatch does not return; left at the start, each resumption would dispatch again.
  if (c->pc == kNodataCallback) {
    Call call = recordCall(rdram, c, rt);
    gCalls.push_back(call);
    c->pc = kNodataResume;
    dispatchStreamCallbacks(rdram, c, rt, gEvents);  // nested: does not return
    ADD_FAILURE() << "nested callbacks returned";
  }
  gCalls.push_back(Call{});  // resumed after the nested callbacks
  c->pc = 0;
}

int gHookCalls = 0;
uint32_t gHookPc = 0;
void nodataHook(uint8_t*, R5900Context* c, PS2Runtime*) {
  ++gHookCalls;
  gHookPc = c->pc;
}

void askForNodata(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  if (gThreadEntries++ == 0) {
    // The resume address must be set before the call, which leaves this function for good. The
    // thread continues at kThread + 4, where the counter is already 1 and the function just waits.
    c->pc = kThread + 4;
    invokeNodataCallback(rdram, c, rt, kHandle, MpegRegisteredCallback{0, 0, kNodataCallback, 0x99, 3, false});
    ADD_FAILURE() << "the no-data callback returned to its caller";
  }
  c->pc = kThread + 4;
  kernelWaitSemaphore(rt, rdram, c, gSemaphore);
}

TEST_F(MpegCallbackTest, TheNoDataCallbackRunsAtOnceWithStreamCallbacksNestedUnderIt) {
  define(kNodataCallback, nodataCallback, {kNodataResume});
  define(kThread + 4, askForNodata);
  setMpegNodataCompletion(nodataHook);
  // SetUp does not reset the hook's counter, so it is cleared here.
  gHookCalls = 0;
  MpegStreamCallbackEvent e;
  e.handle = kHandle;
  e.address = kRing;
  e.size = 4;
  e.pts = 90;
  e.callbacks = {MpegRegisteredCallback{0, 0, kStreamCallback, 0x11, 4, true}};
  // Two events with one callback each give calls 1 and 2, between the no-data call at 0 and its
  // resumption at 3.
  gEvents = {e, e};
  threadRuns(askForNodata);
  stopAtCycle(ee::kVblankPeriodCycles / 2);
  runLoop();
  // The no-data call, two stream callbacks inside it, the no-data resumption.
  ASSERT_EQ(gCalls.size(), 4u);
  const Call& nodata = gCalls[0];
  EXPECT_EQ(nodata.kind, GuestInvocationKind::LibraryCallback);
  EXPECT_EQ(nodata.a0, kHandle);
  EXPECT_EQ(nodata.a2, 0x99u);
  // The block's first word is 1 for a no-data call although the registration's type is 0.
  EXPECT_EQ(nodata.words[0], 1u);
  EXPECT_EQ(nodata.words[1] | nodata.words[2] | nodata.words[3], 0u);
  EXPECT_EQ(nodata.pts, 0);
  for (size_t i : {size_t{1}, size_t{2}}) {
    // Nested calls take the LibraryCallback kind, while the same dispatch from a plain thread
    // gives ServiceCallback.
    EXPECT_EQ(gCalls[i].kind, GuestInvocationKind::LibraryCallback);
    EXPECT_EQ(gCalls[i].a2, 0x11u);
    EXPECT_EQ(gCalls[i].words[2], kRing);
    EXPECT_EQ(gCalls[i].pts, 90);
  }
  EXPECT_EQ(gHookCalls, 1);
  EXPECT_EQ(gHookPc, kThread + 4);  // on the thread's own context
}

// --- The stream's end wakes the picture waiters ------------------------------------

void waitForPicture(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  EeScheduler& s = schedulerOf(rt);
  s.bindGuestContext(c, rdram);
  // The first entry blocks under the handle as key. The entry after the wake skips the wait and
  // reaches requestStop, which is what ends runLoop, as this case sets no stop cycle.
  if (gThreadEntries++ == 0) {
    c->pc = kThread;
    s.blockWithCompletion(SchedulerRequestKind::Keyed, 1, kHandle,
                          [](R5900Context& resumed) { gCalls.push_back(Call{}); });
  }
  rt->requestStop();
}

TEST_F(MpegCallbackTest, EndingTheStreamWakesTheThreadsWaitingForPictures) {
  {
    std::lock_guard<std::mutex> lock(mpegLock());
    mpegHandleState(kHandle).started = true;
  }
  threadRuns(waitForPicture);
  // The wake function ends the stream at cycle 100000, after the thread has gone to wait. No
  // picture is ever queued, so the wake can come just from the end.
  sched->wakeFunctions[7] = [this] { endMpegStream(runtime.get()); };
  sched->scheduleEvent(100000, 0, SchedulerEvent{SchedulerEventKind::WakeFunction, {}, 7, 0});
  runLoop();
  EXPECT_EQ(gCalls.size(), 1u);  // the wait's completion ran
  std::lock_guard<std::mutex> lock(mpegLock());
  EXPECT_TRUE(mpegHandleState(kHandle).streamEnded);
  EXPECT_TRUE(mpegStream().stopped);
}

}  // namespace
}  // namespace zant::test
