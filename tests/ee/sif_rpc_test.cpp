// SIF remote procedure calls over the scripted IOP: binding, the register and
// stack argument forms, replies, calls nobody answers, clamped copies, the
// history ring, the trace of unanswered calls, end functions run at once or
// after the SIF delay, EE-side servers (called by the game and by the IOP
// side), server queues, and the host adapter's guest-memory override.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ee/ps2_sif_commands.h"
#include "ee/ps2_sif_rpc.h"
#include "ee/ps2_syscalls.h"
#include "tests/support/scheduler_fixture.h"
#include "tests/support/iop_double.h"

namespace zant::test {
namespace {

using namespace ps2_syscalls;

// Client records stand 0x40 bytes apart because a bind writes 40 bytes of each, so a write to one
// cannot reach the next.
constexpr uint32_t kClient = 0x200000;
constexpr uint32_t kClient2 = 0x200040;
constexpr uint32_t kSend = 0x210000;
constexpr uint32_t kReceive = 0x211000;
constexpr uint32_t kReply = 0x212000;
// Descriptors stand 0x80 bytes apart; a registration writes 68 bytes (0x44) of one, the last word
// being its queue at +0x40.
constexpr uint32_t kDescriptor = 0x220000;
constexpr uint32_t kDescriptor2 = 0x220080;
constexpr uint32_t kDescriptor3 = 0x220100;
constexpr uint32_t kServerBuffer = 0x221000;
// Queue records are linked through their word at +0x14 and hold the first descriptor of their
// chain at +8, so 0x40 bytes each keep them apart.
constexpr uint32_t kQueue = 0x230000;
constexpr uint32_t kQueue2 = 0x230040;
constexpr uint32_t kQueue3 = 0x230080;

constexpr uint32_t kIopSid = 0x80000001;     // a built-in service answers
constexpr uint32_t kEeSid = 0x80000100;      // the game registers a server
constexpr uint32_t kNobodySid = 0x80000777;  // known to the IOP, answered by nobody
// SetUp tells the scripted IOP nothing about this SID, so a first bind to it leaves the client
// unbound until a test calls knowSid.
constexpr uint32_t kUnknownSid = 0x80000999;

// Guest code of the tests.
constexpr uint32_t kCaller = kProgramBase;
// Callers continue at this address after the call. Each address is tied by define() in SetUp to a
// host function that plays the guest code there.
constexpr uint32_t kAfter = kProgramBase + 0x40;
constexpr uint32_t kEnd = kProgramBase + 0x80;
constexpr uint32_t kServer = kProgramBase + 0xC0;

// What the guest code of a test does and saw.
struct Script {
  // These defaults describe a synchronous call (mode 0) with no data and no end function; a test
  // overwrites just the fields it needs before runLoop().
  uint32_t client = kClient, rpc = 0, mode = 0, send = 0, sendSize = 0, receive = 0, receiveSize = 0;
  uint32_t endFunction = 0, endParameter = 0;
  uint32_t serverReply = 0;  // v0 of the EE server
  bool callerStops = true;  // the caller stops the run loop when the call has returned
  std::vector<std::string> events;
  // The starting value 99 differs from the results the tests expect, so a check for 0 fails if the
  // code after the call did not run. The -1 of the busy fields below serves the same end.
  int32_t v0After = 99;
  int32_t busyAfter = -1, busyAtEnd = -1;
  uint64_t cyclesAfter = 0, cyclesAtEnd = 0;
  uint32_t endA0 = 0, endPc = 0;
  uint32_t serverArgs[4] = {};
  // A copy of the send bytes taken while the server function ran, because the buffer in guest
  // memory may be changed by the time the test looks.
  std::vector<uint8_t> serverSaw;
};
// The guest functions are plain function pointers and cannot capture a fixture, so they share this
// global. SetUp replaces it with a fresh Script, which keeps one test's events out of the next.
Script g;

// Asks whether the client still has a call in progress: 1 while busy, 0 when done. It uses a
// context of its own, so a guest function can ask from the middle of its work without losing its
// own a0 or v0.
int32_t busy(uint8_t* rdram, PS2Runtime* rt, uint32_t client) {
  R5900Context c;
  ee_context::setGpr32(c, 4, client);
  sifCheckStatRpc(rdram, &c, rt);
  return c.r[2].s32[0];
}

// Makes the call described by g as guest code would, in register form: eight arguments in
// registers 4 to 11 (a0 to a3, t0 to t3) and the ninth, the end parameter, at the stack pointer.
void callerFn(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  ee_context::setGpr32(*c, 4, g.client);
  ee_context::setGpr32(*c, 5, g.rpc);
  ee_context::setGpr32(*c, 6, g.mode);
  ee_context::setGpr32(*c, 7, g.send);
  ee_context::setGpr32(*c, 8, g.sendSize);
  ee_context::setGpr32(*c, 9, g.receive);
  ee_context::setGpr32(*c, 10, g.receiveSize);
  ee_context::setGpr32(*c, 11, g.endFunction);
  std::memcpy(rdram + c->r[29].u32[0], &g.endParameter, 4);
  // The continuation is set before the call because SifCallRpc may send the thread elsewhere
  // first, to an end function or a server. Setting pc afterwards would overwrite that detour.
  c->pc = kAfter;
  SifCallRpc(rdram, c, rt);
}

// Runs when the call has returned to the guest, so its place in g.events shows whether the end
// function or the server ran before or after the return.
void afterFn(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  g.events.push_back("after");
  g.v0After = c->r[2].s32[0];
  g.busyAfter = busy(rdram, rt, g.client);
  g.cyclesAfter = schedulerOf(rt).cycles();
  // A test that waits for a delayed end function clears callerStops, since stopping the loop here
  // would end the run before that function is due.
  if (g.callerStops) schedulerOf(rt).requestShutdown();
  c->pc = 0;
}

// Records its argument, the pc it was entered at and the busy state, then returns through ra. The
// pc matters when the address given to the call is not the one that runs.
void endFn(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  g.events.push_back("end");
  g.endA0 = c->r[4].u32[0];
  g.endPc = c->pc;
  g.busyAtEnd = busy(rdram, rt, g.client);
  g.cyclesAtEnd = schedulerOf(rt).cycles();
  c->pc = c->r[31].u32[0];
}

// Plays the game's server: a0 is the function number, a1 the buffer with the send data, a2 its
// size. The v0 it leaves is the address of the reply, where 0 makes the server's own buffer the
// reply.
void serverFn(uint8_t* rdram, R5900Context* c, PS2Runtime*) {
  g.events.push_back("server");
  for (int i = 0; i < 4; ++i) g.serverArgs[i] = c->r[4 + i].u32[0];
  g.serverSaw.assign(rdram + c->r[5].u32[0], rdram + c->r[5].u32[0] + c->r[6].u32[0]);
  ee_context::setResult(*c, static_cast<int32_t>(g.serverReply));
  c->pc = c->r[31].u32[0];
}

// Fixture whose guest thread 1 can be used in two ways: host code calls the stubs directly on its
// context through the helpers below, or runLoop() executes callerFn so that calls may block or
// invoke guest functions.
class SifRpc : public SchedulerTest {
 public:
  void SetUp() override {
    SchedulerTest::SetUp();
    iop = ScriptedIopFactory::latest();
    ASSERT_NE(iop, nullptr);
    // One SID is answered and another is merely known. Both get a descriptor at bind, but calls to
    // the second come back unanswered.
    iop->answerSid(kIopSid);
    iop->knowSid(kNobodySid);
    // The tables, the history and the set of traced calls are shared by the whole process, so they
    // are cleared before anything in the test adds to them.
    resetSifRpcState();
    g = Script{};
    define(kCaller, &callerFn);
    define(kAfter, &afterFn);
    define(kEnd, &endFn);
    define(kServer, &serverFn);
    startAt(kCaller);
    R5900Context& c = bindThread1();
    testing::internal::CaptureStdout();
    // This first init leaves history entry 1, which tests that look at sequence numbers count on.
    // Its announcement on stdout is captured and dropped.
    SifInitRpc(rdram, &c, runtime.get());
    testing::internal::GetCapturedStdout();
  }
  // Clears the RPC state again so that clients and servers registered by this test do not stay
  // behind for whatever runs next in the process.
  void TearDown() override {
    SchedulerTest::TearDown();
    resetSifRpcState();
  }

  // A guest operation called by host code on thread 1, with sp at 0x1FFF000.
  R5900Context& regs(std::initializer_list<uint32_t> args) {
    R5900Context& c = bindThread1();
    // Arguments go to consecutive registers from a0, so eight values fill registers 4 to 11.
    // Registers past the list are not set here.
    int n = 4;
    for (uint32_t a : args) ee_context::setGpr32(c, n++, a);
    ee_context::setGpr32(c, 29, kSp);
    return c;
  }
  // Returns v0, which is 0 even when nobody knows the SID; -1 means the record itself was refused.
  // Whether the client is bound shows in its word at +0x24.
  int32_t bind(uint32_t client, uint32_t sid, uint32_t mode = 0) {
    R5900Context& c = regs({client, sid, mode});
    SifBindRpc(rdram, &c, runtime.get());
    return c.r[2].s32[0];
  }
  int32_t registerServer(uint32_t descriptor, uint32_t sid, uint32_t function, uint32_t buffer,
                         uint32_t replyFunction = 0, uint32_t replyBuffer = 0, uint32_t queue = 0) {
    R5900Context& c = regs({descriptor, sid, function, buffer});
    // Four arguments travel in registers, and the rest start at sp+16, after the 16 bytes the
    // calling convention reserves for those four.
    poke32(kSp + 16, replyFunction);
    poke32(kSp + 20, replyBuffer);
    poke32(kSp + 24, queue);
    // The registration line is kept in lastStdout, so a test can check it without it mixing with
    // the output of the test run.
    testing::internal::CaptureStdout();
    SifRegisterRpc(rdram, &c, runtime.get());
    lastStdout = testing::internal::GetCapturedStdout();
    return c.r[2].s32[0];
  }
  // A call in register form from host code; it must not block or invoke.
  int32_t call(uint32_t client, uint32_t rpc, uint32_t mode, uint32_t send, uint32_t sendSize, uint32_t receive,
               uint32_t receiveSize, uint32_t endFunction = 0, uint32_t endParameter = 0) {
    R5900Context& c = regs({client, rpc, mode, send, sendSize, receive, receiveSize, endFunction});
    // With eight arguments in registers, the ninth lies at sp+0, unlike the sp+16 start of a
    // registration's stack arguments.
    poke32(kSp, endParameter);
    SifCallRpc(rdram, &c, runtime.get());
    return c.r[2].s32[0];
  }
  // Runs a guest operation that needs register arguments only and returns v0, as the queue
  // functions do.
  int32_t op(void (*fn)(uint8_t*, R5900Context*, PS2Runtime*), std::initializer_list<uint32_t> args) {
    R5900Context& c = regs(args);
    fn(rdram, &c, runtime.get());
    return c.r[2].s32[0];
  }
  // An entry's slot is its sequence modulo the ring size, and historySequence is the number of the
  // newest entry. The first entry is number 1, so it lies in slot 1 rather than slot 0.
  RpcHistoryEntry lastEntry() {
    const SifRpcView v = sifRpcView();
    return v.history[v.historySequence % kRpcHistorySlots];
  }
  // Writes a rising byte pattern that wraps after 255, so a copy shifted by a few bytes does not
  // compare equal.
  void fill(uint32_t address, uint32_t size, uint8_t first) {
    for (uint32_t i = 0; i < size; ++i) rdram[address + i] = static_cast<uint8_t>(first + i);
  }

  // Leaves 0x1000 bytes up to the end of RDRAM for stack arguments and lies above the made
  // descriptors, whose 512 slots of 128 bytes end at 0x1F20000.
  static constexpr uint32_t kSp = 0x1FFF000;
  ScriptedIopFactory factory;
  ScriptedIop* iop = nullptr;
  std::string lastStdout;
};

// --- Init and bind -----------------------------------------------------------

TEST_F(SifRpc, InitClearsOnceAndEveryCallLeavesAnEntry) {
  SifRpcView v = sifRpcView();
  EXPECT_TRUE(v.initialised);
  EXPECT_EQ(v.historySequence, 1u);
  EXPECT_STREQ(v.history[1].operation, "InitRpc");
  EXPECT_STREQ(v.history[2].operation, "") << "cleared slots hold the empty text";

  // This client is the witness for the second init: were the tables cleared again, the count of
  // clients below would be 0.
  ASSERT_EQ(bind(kClient, kIopSid), 0);
  testing::internal::CaptureStdout();
  R5900Context& c = regs({});
  // Recognisable values for pc and ra show that the entry takes both from the calling context.
  c.pc = 0x1234;
  ee_context::setGpr32(c, 31, 0x5678);
  SifInitRpc(rdram, &c, runtime.get());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "only the first call announces itself";
  v = sifRpcView();
  EXPECT_EQ(v.clients.size(), 1u) << "a later init keeps the tables";
  const RpcHistoryEntry e = lastEntry();
  EXPECT_STREQ(e.operation, "InitRpc");
  EXPECT_EQ(e.pc, 0x1234u);
  EXPECT_EQ(e.ra, 0x5678u);
  EXPECT_EQ(e.thread, 1u);

  // The announcement belongs to the state, not to the process: after a reset the next init counts
  // as the first again.
  resetSifRpcState();
  testing::internal::CaptureStdout();
  SifInitRpc(rdram, &c, runtime.get());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[SifInitRpc] Initialized\n");
}

TEST_F(SifRpc, BindWritesTheClientAndMakesDescriptorsOnlyForKnownSids) {
  // The fill covers 48 bytes while the record has 40, so the word at +40 shows whether the bind
  // writes too far.
  std::memset(rdram + kClient, 0xAB, 48);
  ASSERT_EQ(bind(kClient, kUnknownSid, 5), 0);
  // The ten words in order: 0, the client counter (1 for the first bind), the semaphore (-1 for
  // none), the mode, then zeros up to the server address in the last word at +0x24.
  const uint32_t unbound[10] = {0, 1, 0xFFFFFFFFu, 5, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(rdram + kClient, unbound, 40), 0) << "nobody knows the SID: unbound";
  EXPECT_EQ(peek32(kClient + 40), 0xABABABABu) << "only 40 bytes are written";
  EXPECT_EQ(iop->hasServerQueries.back(), kUnknownSid);

  // Once the IOP side learns the SID, binding makes a descriptor in the next slot.
  iop->knowSid(kUnknownSid);
  // Filling the slot with 0xEE first proves that making a descriptor clears all 128 bytes of it,
  // apart from the SID in its first word.
  std::memset(rdram + 0x1F10000, 0xEE, 128);
  ASSERT_EQ(bind(kClient, kUnknownSid), 0);
  EXPECT_EQ(peek32(kClient + 4), 2u) << "the client counter moves on";
  EXPECT_EQ(peek32(kClient + 0x24), 0x1F10000u);
  EXPECT_EQ(peek32(0x1F10000), kUnknownSid);
  for (uint32_t o = 4; o < 128; o += 4) ASSERT_EQ(peek32(0x1F10000 + o), 0u) << o;
  EXPECT_EQ(findRpcServer(rdram, kUnknownSid), 0u) << "a made descriptor has no function";

  ASSERT_EQ(bind(kClient2, kNobodySid), 0);
  EXPECT_EQ(peek32(kClient2 + 0x24), 0x1F10080u);
  ASSERT_EQ(bind(kClient, kUnknownSid), 0);
  EXPECT_EQ(peek32(kClient + 0x24), 0x1F10000u) << "a known SID reuses its descriptor";
  // The two binds above took slots 0 and 1. Taking 510 more uses slots 2 to 511, so the next new
  // SID gets slot 0 again, at 0x1F10000.
  for (uint32_t i = 2; i < 512; ++i) takeMadeDescriptorSlot();
  iop->knowSid(0x1234);
  ASSERT_EQ(bind(kClient2, 0x1234), 0);
  EXPECT_EQ(peek32(kClient2 + 0x24), 0x1F10000u) << "the slots wrap after 512";

  // A record that does not resolve (unaligned, or past the end of RDRAM).
  EXPECT_EQ(bind(kClient + 2, kIopSid, 1), -1);
  RpcHistoryEntry e = lastEntry();
  EXPECT_STREQ(e.operation, "BindRpc");
  EXPECT_EQ(e.flags, kRpcRejected);
  EXPECT_EQ(e.result, -1);
  EXPECT_EQ(e.mode, 1u);
  EXPECT_EQ(bind(0x1FFFFFE0, kIopSid), -1);
  R5900Context c;
  ee_context::setGpr32(c, 4, kClient);
  // Without guest memory the call must still give a clean failure: -1 sign-extended over the lower
  // 64 bits and zero in the upper half of v0.
  SifBindRpc(nullptr, &c, nullptr);
  EXPECT_EQ(c.r[2].s64[0], -1);
  EXPECT_EQ(c.r[2].u64[1], 0u);
}

TEST_F(SifRpc, RegisterFillsTheDescriptorAndRebindsClients) {
  // The bind comes before the registration on purpose: neither side knows the SID yet, so the
  // client stays unbound until the registration finds it.
  ASSERT_EQ(bind(kClient, kEeSid), 0);
  EXPECT_EQ(peek32(kClient + 0x24), 0u);
  // Of these 72 bytes the registration may write 68; the word at +0x44 has to keep its fill.
  std::memset(rdram + kDescriptor, 0xCD, 0x48);
  ASSERT_EQ(registerServer(kDescriptor, kEeSid, kServer, kServerBuffer, 0x100400, 0x222000, kQueue), 0);
  EXPECT_EQ(lastStdout, "[SifRegisterRpc] sid=0x80000100 sd=0x220000\n");
  // Seventeen words: SID, function, buffer, then the reply function and reply buffer at +0x10 and
  // +0x14, and the queue at +0x40. What lies between is cleared.
  const uint32_t expected[17] = {kEeSid, kServer, kServerBuffer, 0, 0x100400, 0x222000, 0, 0, 0,
                                 0,      0,       0,             0, 0,        0,        0, kQueue};
  EXPECT_EQ(std::memcmp(rdram + kDescriptor, expected, 68), 0);
  EXPECT_EQ(peek32(kDescriptor + 0x44), 0xCDCDCDCDu);
  EXPECT_EQ(peek32(kClient + 0x24), kDescriptor) << "bound clients follow the new descriptor";
  EXPECT_EQ(peek32(kClient + 0x14), kServerBuffer);
  EXPECT_EQ(peek32(kClient + 0x18), 0x222000u);
  EXPECT_EQ(findRpcServer(rdram, kEeSid), kDescriptor);
  RpcHistoryEntry e = lastEntry();
  EXPECT_STREQ(e.operation, "RegisterRpc");
  // A registration uses the entry's call fields for its own values: send holds the server's
  // buffer, receive the reply buffer, resultPointer the queue and endFunction the reply function.
  EXPECT_EQ(e.server, kDescriptor);
  EXPECT_EQ(e.send, kServerBuffer);
  EXPECT_EQ(e.receive, 0x222000u);
  EXPECT_EQ(e.resultPointer, kQueue);
  EXPECT_EQ(e.endFunction, 0x100400u);

  ASSERT_EQ(bind(kClient2, kEeSid), 0);
  EXPECT_EQ(peek32(kClient2 + 0x14), kServerBuffer) << "a later bind copies the descriptor's buffers";
  // An unaligned descriptor is refused before anything is registered, yet it still leaves a
  // history entry marked as rejected.
  EXPECT_EQ(registerServer(kDescriptor + 2, kEeSid, kServer, kServerBuffer), -1);
  EXPECT_EQ(lastEntry().flags, kRpcRejected);
}

// --- Argument forms ----------------------------------------------------------

TEST_F(SifRpc, ArgumentFormsFollowTheDispositionOrTheirPlausibility) {
  // Guest code may pass the later arguments in registers or on the stack, and the call has to tell
  // which. The IOP side sees both readings and may decide; if it answers 0, the plausibility of
  // each reading does.
  ASSERT_EQ(bind(kClient, kIopSid), 0);
  // Plausible, but no function is there: the call does not leave for the run loop.
  constexpr uint32_t kPlausibleEnd = 0x300000;
  struct Case {
    const char* what;
    uint32_t disposition;
    uint32_t t2, t3;       // register receive size and end function
    uint32_t stackEnd;     // stack end function
    bool stackChosen;
  };
  // With disposition 0 the stack wins when the registers are implausible and the stack is not,
  // unless that would lose an end function which only the registers hold. A receive size of
  // 0x2000001 is implausible by one byte, as 0x2000000 is the largest accepted. Dispositions 1 and
  // 2 override plausibility, and 7 counts as registers.
  const Case cases[] = {
      {"plausible registers", 0, 0x10, 0, 0, false},
      {"implausible registers, plausible stack", 0, 0x2000001, 0, 0, true},
      {"a plausible register end function and none on the stack", 0, 0x2000001, kPlausibleEnd, 0, false},
      {"a plausible register end function and one on the stack", 0, 0x2000001, kPlausibleEnd, kPlausibleEnd,
       true},
      {"both implausible", 0, 0x2000001, 0, 0x1234, false},
      {"the IOP side chooses registers", 1, 0x2000001, 0, 0, false},
      {"the IOP side chooses the stack", 2, 0x10, 0, 0, true},
      {"any other answer is the register form", 7, 0x2000001, 0, 0, false},
  };
  // Stack form from sp+16: send size, receive address, receive size, end function, end parameter.
  // The values differ from those in the registers, so the request shows which form was taken.
  const uint32_t stack[5] = {0x20, kReceive + 0x100, 0x30, 0, 0x77};
  for (const Case& k : cases) {
    iop->disposition = k.disposition;
    R5900Context& c = regs({kClient, 3, 0, kSend, 0x40, kReceive, k.t2, k.t3});
    poke32(kSp, 0x66);
    std::memcpy(rdram + kSp + 16, stack, sizeof stack);
    // Replaces the fourth stack word, at sp+16+12, with the end function of the case; it has to
    // follow the copy of the whole array.
    poke32(kSp + 28, k.stackEnd);
    SifCallRpc(rdram, &c, runtime.get());
    ASSERT_EQ(c.r[2].s32[0], 0) << k.what;

    // The query carries both forms complete, with a verdict on each, whichever is chosen
    // afterwards.
    const RpcArgumentForms& f = iop->dispositionQueries.back();
    EXPECT_EQ(f.sid, kIopSid);
    EXPECT_EQ(f.rpcNumber, 3u);
    EXPECT_EQ(f.registerSendSize, 0x40u);
    EXPECT_EQ(f.registerReceiveAddress, kReceive);
    EXPECT_EQ(f.registerReceiveSize, k.t2);
    EXPECT_EQ(f.registerEndFunction, k.t3);
    EXPECT_EQ(f.registerEndParameter, 0x66u);
    EXPECT_EQ(f.registerPlausible, k.t2 <= 0x2000000 ? 1 : 0) << k.what;
    EXPECT_EQ(f.stackSendSize, 0x20u);
    EXPECT_EQ(f.stackReceiveAddress, kReceive + 0x100);
    EXPECT_EQ(f.stackReceiveSize, 0x30u);
    EXPECT_EQ(f.stackEndFunction, k.stackEnd);
    EXPECT_EQ(f.stackEndParameter, 0x77u);
    EXPECT_EQ(f.stackPlausible, k.stackEnd == 0x1234 ? 0 : 1) << k.what;

    const IopRpcRequest& r = iop->requests.back();
    EXPECT_EQ(r.sendSize, k.stackChosen ? 0x20u : 0x40u) << k.what;
    EXPECT_EQ(r.receiveAddress, k.stackChosen ? kReceive + 0x100 : kReceive) << k.what;
    EXPECT_EQ(r.receiveSize, k.stackChosen ? 0x30u : k.t2) << k.what;
    EXPECT_EQ(r.endFunction, k.stackChosen ? k.stackEnd : k.t3) << k.what;
    EXPECT_EQ(r.endParameter, k.stackChosen ? 0x77u : 0x66u) << k.what;
    // The client record must agree with the request, because completion later relies on the end
    // function and parameter kept there.
    EXPECT_EQ(peek32(kClient + 0x1C), r.endFunction) << "the client keeps the chosen end function";
    EXPECT_EQ(peek32(kClient + 0x20), r.endParameter);
  }
}

// --- Replies and calls nobody answers -----------------------------------------

TEST_F(SifRpc, TheIopSideAnswersUnderTheCallersGuestMemory) {
  ASSERT_EQ(bind(kClient, kIopSid, 0), 0);
  uint64_t sequenceSeen = 0;
  uint8_t* rdramSeen = nullptr;
  R5900Context* contextSeen = nullptr;
  // Function 1 answers with its data at another address, so the call has to copy it. Other
  // functions name the receive buffer as the reply, and function 2 writes its data there itself.
  iop->answerSid(kIopSid, [&](const IopRpcRequest& r) {
    sequenceSeen = runtime->iopHost->currentSequence();
    rdramSeen = runtime->iopHost->currentRdram();
    contextSeen = runtime->iopHost->currentContext();
    IopRpcResult result;
    result.handled = 1;
    result.replyAddress = r.rpcNumber == 1 ? kReply : r.receiveAddress;
    if (r.rpcNumber == 2) std::memset(rdram + r.receiveAddress, 0x5A, r.receiveSize);
    return result;
  });
  fill(kSend, 0x40, 0x10);
  fill(kReply, 0x40, 0x80);
  std::memset(rdram + kReceive, 0, 0x40);
  R5900Context& c = regs({kClient, 1, 0, kSend, 0x40, kReceive, 0x20, 0});
  SifCallRpc(rdram, &c, runtime.get());
  EXPECT_EQ(c.r[2].s32[0], 0);
  // Taken as a copy because a later call adds to the list of requests, and its sequence is
  // compared with this one at the end.
  const IopRpcRequest r = iop->requests.back();
  EXPECT_NE(r.overrideSequence, 0u);
  EXPECT_EQ(r.overrideSequence, sequenceSeen);
  EXPECT_EQ(rdramSeen, rdram);
  EXPECT_EQ(contextSeen, &c);
  EXPECT_EQ(runtime->iopHost->currentSequence(), 0u) << "the override ends with the call";
  EXPECT_EQ(r.client, kClient);
  EXPECT_EQ(r.server, 0x1F10000u) << "the descriptor made at bind";
  EXPECT_EQ(r.sid, kIopSid);
  EXPECT_EQ(r.rpcNumber, 1u);
  EXPECT_EQ(std::memcmp(rdram + kReceive, rdram + kReply, 0x20), 0) << "the reply is copied";
  // The reply holds 0x40 bytes, but the receive size of 0x20 limits the copy, so the next byte
  // stays 0.
  EXPECT_EQ(rdram[kReceive + 0x20], 0);
  RpcHistoryEntry e = lastEntry();
  EXPECT_EQ(e.flags, kRpcIopHandled);
  EXPECT_EQ(e.resultPointer, kReply);
  // The descriptor the call went to.
  EXPECT_EQ(peek32(0x1F10000 + 0x1C), kClient);
  // The descriptor mirrors the call: the client at +0x1C, function number at +0x24, send size at
  // +0x0C, receive address and size at +0x28 and +0x2C, and at +0x30 a 1 for this synchronous
  // call.
  EXPECT_EQ(peek32(0x1F10000 + 0x24), 1u);
  EXPECT_EQ(peek32(0x1F10000 + 0x0C), 0x40u);
  EXPECT_EQ(peek32(0x1F10000 + 0x28), kReceive);
  EXPECT_EQ(peek32(0x1F10000 + 0x2C), 0x20u);
  EXPECT_EQ(peek32(0x1F10000 + 0x30), 1u);

  // A reply the IOP side wrote in place is left as it is.
  ASSERT_EQ(call(kClient, 2, 1, kSend, 0x40, kReceive, 0x20), 0);
  EXPECT_EQ(rdram[kReceive], 0x5A);
  EXPECT_EQ(peek32(0x1F10000 + 0x30), 0u) << "asynchronous without an end function";
  EXPECT_GT(iop->requests.back().overrideSequence, r.overrideSequence);
}

TEST_F(SifRpc, NobodyAnsweringFillsFromSendOrZeroesAndIsTracedOncePerKind) {
  ASSERT_EQ(bind(kClient, kNobodySid), 0);
  fill(kSend, 0x20, 1);
  // The fill reaches past the receive size, so the checks can tell bytes that were filled or
  // zeroed from bytes that were left alone.
  std::memset(rdram + kReceive, 0xEE, 0x40);
  testing::internal::CaptureStderr();
  ASSERT_EQ(call(kClient, 7, 0, kSend, 0x20, kReceive, 0x30), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::memcmp(rdram + kReceive, rdram + kSend, 0x20), 0) << "min(send, receive) bytes of the send";
  EXPECT_EQ(rdram[kReceive + 0x20], 0xEE);
  EXPECT_EQ(lastEntry().flags, kRpcUnanswered | kRpcFilledFromSend);
  // The trace shows 16 send bytes at most, although 32 were sent.
  EXPECT_EQ(err,
            "[IOP/RPC trace:unhandled] sid=0x80000777 rpc=0x7 pc=0x100100 ra=0x0 send=0x210000/32 "
            "recv=0x211000/48 sendBytes=[01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10] loadedModules=[]\n");

  testing::internal::CaptureStderr();
  ASSERT_EQ(call(kClient, 7, 0, kSend, 0x20, kReceive, 0x30), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the same kind is traced once";

  // Without a send buffer the receive buffer is zeroed; a new kind is traced,
  // with the module names the registry gives.
  setLoadedModuleNameSource([](size_t limit) {
    // Eight names are on offer, cut to the limit the caller asks for; the trace line below stops
    // at the sixth, "e".
    std::vector<std::string> names{"rom0:sio2man", "cdrom0:/modules/a.irx", "b", "c", "d", "e", "f", "g"};
    names.resize(std::min(limit, names.size()));
    return names;
  });
  testing::internal::CaptureStderr();
  ASSERT_EQ(call(kClient, 7, 0, 0, 0, kReceive, 0x30), 0);
  err = testing::internal::GetCapturedStderr();
  // The source is shared by the process, so the registry's own function goes back in before the
  // loop below, whose assertion would leave the test on failure.
  setLoadedModuleNameSource(&ps2_syscalls::loadedSifModuleNames);
  for (uint32_t i = 0; i < 0x30; ++i) ASSERT_EQ(rdram[kReceive + i], 0) << i;
  EXPECT_EQ(rdram[kReceive + 0x30], 0xEE);
  EXPECT_EQ(lastEntry().flags, kRpcUnanswered | kRpcZeroed);
  EXPECT_NE(err.find("send=0x0/0 recv=0x211000/48 sendBytes=[] "
                     "loadedModules=[rom0:sio2man; cdrom0:/modules/a.irx; b; c; d; e]\n"),
            std::string::npos)
      << err;

  // A send buffer that is the receive buffer zeroes too.
  fill(kReceive, 0x10, 1);
  // Copying a buffer onto itself would hand the guest its own request as a reply, so this case
  // counts as having no send data.
  ASSERT_EQ(call(kClient, 7, 0, kReceive, 0x10, kReceive, 0x10), 0);
  EXPECT_EQ(rdram[kReceive + 5], 0);
  EXPECT_EQ(lastEntry().flags, kRpcUnanswered | kRpcZeroed);
  EXPECT_EQ(sifRpcView().tracedKeys, 3u);

  // At most 128 kinds are ever traced.
  testing::internal::CaptureStderr();
  // Each of the 200 function numbers is a new kind. Three kinds were traced above, which leaves
  // 128 - 3 = 125 lines.
  for (uint32_t rpc = 100; rpc < 300; ++rpc) ASSERT_EQ(call(kClient, rpc, 0, 0, 0, 0, 0), 0);
  err = testing::internal::GetCapturedStderr();
  size_t lines = 0;
  for (char ch : err) lines += ch == '\n';
  EXPECT_EQ(lines, 125u);
}

TEST_F(SifRpc, TraceKeyIsTheSeededFnvOfTheFourWords) {
  uint64_t k = 0x14650fb0739d0383ull;
  // Each 32-bit word is XORed in as a whole, not byte by byte, and then multiplied by the prime.
  // The order of the words therefore matters, as the swapped pair below shows.
  for (uint32_t v : {1u, 2u, 3u, 4u}) k = (k ^ v) * 0x100000001b3ull;
  EXPECT_EQ(rpcTraceKey(1, 2, 3, 4), k);
  EXPECT_NE(rpcTraceKey(1, 2, 3, 4), rpcTraceKey(1, 2, 4, 3));
}

TEST_F(SifRpc, RejectedCallsAndCallsWithoutARuntime) {
  R5900Context c;
  ee_context::setGpr32(c, 4, kClient + 1);
  // Mode 1 shows that a refused call still records that it was asynchronous: both flags appear in
  // the entry.
  ee_context::setGpr32(c, 6, 1);
  ee_context::setGpr32(c, 29, kSp);
  SifCallRpc(rdram, &c, runtime.get());
  EXPECT_EQ(c.r[2].s32[0], -1);
  EXPECT_EQ(lastEntry().flags, kRpcRejected | kRpcAsync);
  EXPECT_EQ(lastEntry().result, -1);
  EXPECT_TRUE(iop->requests.empty()) << "a rejected call never reaches the IOP side";
  // Counted before the call without a runtime, so that the comparison below proves no further
  // query reached the IOP side.
  const size_t queries = iop->dispositionQueries.size();

  // Without a runtime the IOP side is not asked and nobody answers.
  ASSERT_EQ(bind(kClient, kIopSid), 0);
  fill(kSend, 8, 0x40);
  R5900Context& d = regs({kClient, 1, 0, kSend, 8, kReceive, 8, 0});
  SifCallRpc(rdram, &d, nullptr);
  EXPECT_EQ(d.r[2].s32[0], 0);
  EXPECT_EQ(iop->dispositionQueries.size(), queries);
  EXPECT_TRUE(iop->requests.empty());
  // The call is filled from the send buffer like any unanswered one: byte 7 is 0x40 + 7 = 0x47.
  EXPECT_EQ(rdram[kReceive + 7], 0x47);
  EXPECT_EQ(lastEntry().flags & kRpcUnanswered, kRpcUnanswered);
}

// --- Clamped copies -------------------------------------------------------------

TEST_F(SifRpc, CopiesAreClampedWrapAndStopWhereMemoryEnds) {
  // Both areas are 16 bytes longer than 1 MiB, so the byte just past the limit can be checked in
  // the destination.
  std::memset(rdram + 0x300000, 0x11, 0x100010);
  std::memset(rdram + 0x500000, 0x00, 0x100010);
  testing::internal::CaptureStderr();
  // This copy uses the first of the eight messages. The nine in the loop below can therefore print
  // seven more, while the nine zeroings have their own eight.
  rpcCopyToRdram(rdram, 0x500000, 0x300000, 0x100001);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rdram[0x500000 + 0xFFFFF], 0x11);
  EXPECT_EQ(rdram[0x500000 + 0x100000], 0x00) << "1 MiB at most";
  EXPECT_EQ(err, "[SifCallRpc] clamping copy size from 1048577 to 1048576 bytes (dst=0x500000 src=0x300000)\n");

  testing::internal::CaptureStderr();
  for (int i = 0; i < 9; ++i) rpcCopyToRdram(rdram, 0x500000, 0x300000, 0x100001);
  for (int i = 0; i < 9; ++i) rpcZeroRdram(rdram, 0x500000, 0x200000);
  err = testing::internal::GetCapturedStderr();
  size_t copies = 0, zeros = 0;
  for (size_t p = 0; (p = err.find("clamping copy", p)) != std::string::npos; ++p) ++copies;
  for (size_t p = 0; (p = err.find("clamping zero", p)) != std::string::npos; ++p) ++zeros;
  EXPECT_EQ(copies, 7u) << "eight messages per process for copies";
  EXPECT_EQ(zeros, 8u);
  EXPECT_NE(err.find("[SifCallRpc] clamping zero size from 2097152 to 1048576 bytes (dst=0x500000)\n"),
            std::string::npos);
  EXPECT_EQ(rdram[0x500000 + 0xFFFFF], 0x00);
  EXPECT_EQ(rdram[0x500000 + 0x100000], 0x00);

  // A range across the end of RDRAM wraps to its start; KSEG addresses reach RDRAM.
  fill(0x400000, 16, 0xA0);
  std::memset(rdram, 0, 16);
  // The address means RDRAM offset 0x1FFFFF8, eight bytes before the end. Bytes 0xA0 to 0xA7 go
  // there, and 0xA8 to 0xAF continue at offset 0.
  rpcCopyToRdram(rdram, 0x81FFFFF8, 0x400000, 16);
  EXPECT_EQ(rdram[0x1FFFFFF], 0xA7);
  EXPECT_EQ(rdram[0], 0xA8);
  EXPECT_EQ(rdram[7], 0xAF);

  // The end of the scratchpad window ends the copy; unmapped addresses are not written.
  uint8_t* spr = runtime->memory.scratchpad;
  ASSERT_NE(spr, nullptr);
  std::memset(spr + 0x3FF0, 0, 16);
  // Eight bytes fit before the end of the 16 KiB scratchpad. Unlike in RDRAM the rest is dropped
  // rather than wrapped to the start of the window.
  rpcCopyToRdram(rdram, 0x70003FF8, 0x400000, 16);
  EXPECT_EQ(spr[0x3FFF], 0xA7);
  EXPECT_EQ(rdram[0x400008], 0xA8) << "the source is untouched";
  // Offset 0 still holds 0xA8 from the wrapped copy, so it would show an unmapped address being
  // folded into RDRAM.
  rpcZeroRdram(rdram, 0x40000000, 16);
  EXPECT_EQ(rdram[0], 0xA8) << "an address outside guest memory writes nothing";
  rpcZeroRdram(rdram, 0x400000, 0);
  EXPECT_EQ(rdram[0x400000], 0xA0);
  // Nothing is compared afterwards: the call passes if it returns without touching memory.
  rpcZeroRdram(nullptr, 0x400000, 4);
}

// --- The history ring ------------------------------------------------------------

TEST_F(SifRpc, HistoryEntriesAreExactAndTheRingWraps) {
  // Entries are compared below with memcmp over their whole size, so the layout is pinned at
  // compile time: two captures of 16 bytes at 92 and 108, and the result directly after them at
  // 124.
  static_assert(offsetof(RpcHistoryEntry, operation) == 8);
  static_assert(offsetof(RpcHistoryEntry, pc) == 16);
  static_assert(offsetof(RpcHistoryEntry, receiveCaptured) == 88);
  static_assert(offsetof(RpcHistoryEntry, sendBytes) == 92);
  static_assert(offsetof(RpcHistoryEntry, receiveBytes) == 108);
  static_assert(offsetof(RpcHistoryEntry, result) == 124);

  ASSERT_EQ(bind(kClient, kIopSid), 0);
  // The word at +8 of the client is the semaphore; setting it after the bind shows that the entry
  // reads it from the record at the call.
  poke32(kClient + 8, 9);  // the client's semaphore
  fill(kSend, 0x20, 0x30);
  fill(kReceive, 0x20, 0);
  iop->answerSid(kIopSid, [](const IopRpcRequest& r) {
    IopRpcResult result;
    result.handled = 1;
    result.replyAddress = r.receiveAddress;
    return result;
  });
  R5900Context& c = regs({kClient, 0x12, 0, kSend, 0x20, kReceive, 5, 0});
  c.pc = 0x100abc;
  ee_context::setGpr32(c, 31, 0x100def);
  poke32(kSp, 0x44);
  SifCallRpc(rdram, &c, runtime.get());

  RpcHistoryEntry expected;
  expected.sequence = sifRpcView().historySequence;
  // memcmp compares the pointer, not the text behind it, so the pointer is taken from the entry
  // itself and the text is checked on its own.
  expected.operation = lastEntry().operation;
  EXPECT_STREQ(expected.operation, "CallRpc");
  expected.pc = 0x100abc;
  expected.ra = 0x100def;
  expected.thread = 1;
  expected.sid = kIopSid;
  expected.rpcNumber = 0x12;
  expected.client = kClient;
  expected.server = 0x1F10000;
  expected.send = kSend;
  expected.sendSize = 0x20;
  expected.receive = kReceive;
  expected.receiveSize = 5;
  expected.resultPointer = kReceive;
  expected.endParameter = 0x44;
  expected.semaphore = 9;
  expected.flags = kRpcIopHandled;
  // Captures hold the smaller of the size and 16 bytes: 16 of the 0x20 sent, and 5 of the 5
  // received. Capture bytes beyond that keep their initial value.
  expected.sendCaptured = 16;
  expected.receiveCaptured = 5;
  for (int i = 0; i < 16; ++i) expected.sendBytes[i] = static_cast<uint8_t>(0x30 + i);
  for (int i = 0; i < 5; ++i) expected.receiveBytes[i] = static_cast<uint8_t>(i);
  const RpcHistoryEntry got = lastEntry();
  EXPECT_EQ(std::memcmp(&got, &expected, sizeof expected), 0);

  // Slot = sequence mod 256.
  for (int i = 0; i < 300; ++i) SifInitRpc(rdram, &c, runtime.get());
  const SifRpcView v = sifRpcView();
  EXPECT_EQ(v.historySequence, expected.sequence + 300);
  for (size_t slot = 0; slot < kRpcHistorySlots; ++slot) {
    ASSERT_EQ(v.history[slot].sequence % kRpcHistorySlots, slot);
    // If the newest entry is 303, the slots hold 48 to 303: slot 47 has 303 and slot 48 still has
    // 48. An older number would mean a skipped slot.
    ASSERT_GT(v.history[slot].sequence, v.historySequence - kRpcHistorySlots);
  }
}

// --- Completion through the run loop ------------------------------------------------

TEST_F(SifRpc, SynchronousCallRunsItsEndFunctionBeforeReturning) {
  // The run loop is needed because the end function is guest code: the thread goes from the call
  // to kEnd and from there, through ra, to kAfter. The client is busy inside the end function and
  // free once the call has returned.
  ASSERT_EQ(bind(kClient, kIopSid), 0);
  g.rpc = 4;
  g.endFunction = kEnd;
  g.endParameter = 0xBEEF;
  runLoop();
  EXPECT_EQ(g.events, (std::vector<std::string>{"end", "after"}));
  EXPECT_EQ(g.endA0, 0xBEEFu);
  EXPECT_EQ(g.busyAtEnd, 1);
  EXPECT_EQ(g.busyAfter, 0);
  EXPECT_EQ(g.v0After, 0);
  EXPECT_EQ(lastEntry().flags, kRpcIopHandled | kRpcEndFunctionRan);
}

TEST_F(SifRpc, AsynchronousCallWithADelayRunsTheEndFunctionLater) {
  sched->options().sifRpcDelaySet = true;
  // This option text leads to the delay of 29491 cycles that the checks below expect.
  sched->options().sifRpcDelayText = "100";
  ASSERT_EQ(bind(kClient, kIopSid), 0);
  g.mode = 1;
  g.endFunction = kEnd;
  g.endParameter = 0x21;
  g.callerStops = false;
  // Nothing in the guest code asks for a shutdown here, so a cycle limit far beyond the delay ends
  // the loop.
  stopAtCycle(200000);
  runLoop();
  EXPECT_EQ(g.events, (std::vector<std::string>{"after", "end"}));
  EXPECT_EQ(g.v0After, 0);
  EXPECT_EQ(g.busyAfter, 1) << "busy until the end function has run";
  EXPECT_EQ(g.busyAtEnd, 1);
  EXPECT_EQ(busy(rdram, runtime.get(), kClient), 0);
  // The delay counts from the call, while cyclesAfter is read a little later, in afterFn. The 64
  // cycles allow for that gap.
  EXPECT_GE(g.cyclesAtEnd - g.cyclesAfter, 29491u - 64);
  EXPECT_GE(g.cyclesAtEnd, 29491u);
  EXPECT_EQ(lastEntry().flags, kRpcAsync | kRpcIopHandled | kRpcEndFunctionRan);
}

TEST_F(SifRpc, SynchronousCallWaitsTheDelay) {
  sched->options().sifRpcDelaySet = true;
  sched->options().sifRpcDelayText = "100";
  ASSERT_EQ(bind(kClient, kIopSid), 0);
  // No end function is set, so the delay shows only in the clock at which the caller continues.
  runLoop();
  EXPECT_EQ(g.v0After, 0);
  EXPECT_GE(g.cyclesAfter, 29491u) << "the round trip takes the delay";
}

TEST_F(SifRpc, AsynchronousCallWithoutDelayOrWithoutEndFunctionReturnsAtOnce) {
  ASSERT_EQ(bind(kClient, kIopSid), 0);
  // With neither a delay nor an end function there is nothing left to wait for, so the client is
  // already free when the caller goes on.
  g.mode = 1;
  runLoop();
  EXPECT_EQ(g.events, (std::vector<std::string>{"after"}));
  EXPECT_EQ(g.busyAfter, 0);
  EXPECT_LT(g.cyclesAfter, 1000u);
}

TEST_F(SifRpc, EndFunctionsTheRulesMoveOrReplaceWithASignal) {
  ASSERT_EQ(bind(kClient, kIopSid), 0);
  // 0x10000 above a callable function: the lower address runs.
  g.endFunction = kEnd + 0x10000;
  g.endParameter = 3;
  runLoop();
  EXPECT_EQ(g.events, (std::vector<std::string>{"end", "after"}));
  EXPECT_EQ(g.endPc, kEnd);
  EXPECT_EQ(peek32(kClient + 0x1C), kEnd + 0x10000) << "the client keeps the given address";

  // Not callable at all: the semaphore (the end parameter, the client word
  // being -1) is signalled instead.
  const int32_t sem = zant::test::createSemaphore(*sched, 0, 4);
  // No function is defined at 0x300000 or at 0x10000 below it. The call can thus finish from host
  // code, without the run loop.
  R5900Context& c = regs({kClient, 1, 0, 0, 0, 0, 0, 0x00300000});
  poke32(kSp, static_cast<uint32_t>(sem));
  SifCallRpc(rdram, &c, runtime.get());
  EXPECT_EQ(c.r[2].s32[0], 0);
  EXPECT_EQ(sched->semaphores.at(sem).count, 1);
  EXPECT_EQ(lastEntry().flags & kRpcEndFunctionRan, 0u);
  EXPECT_EQ(lastEntry().semaphore, static_cast<uint32_t>(sem));
}

TEST_F(SifRpc, SignalFlagsOfTheIopAnswer) {
  ASSERT_EQ(bind(kClient, kIopSid), 0);
  const int32_t sem = zant::test::createSemaphore(*sched, 0, 8);
  poke32(kClient + 8, static_cast<uint32_t>(sem));
  iop->answerSid(kIopSid, [](const IopRpcRequest& r) {
    IopRpcResult result;
    result.handled = 1;
    result.replyAddress = r.receiveAddress;
    // signalWhenAsync adds a signal for asynchronous calls, and signal applies to both kinds. The
    // synchronous call takes the count from 0 to 1, the asynchronous one from 1 to 3.
    result.signalWhenAsync = 1;
    result.signal = 1;
    result.skipEeServer = 1;
    return result;
  });
  ASSERT_EQ(call(kClient, 1, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(sched->semaphores.at(sem).count, 1) << "synchronous: the plain signal only";
  ASSERT_EQ(call(kClient, 1, 1, 0, 0, 0, 0), 0);
  EXPECT_EQ(sched->semaphores.at(sem).count, 3) << "asynchronous: both";
}

// --- EE-side servers --------------------------------------------------------------

TEST_F(SifRpc, EeServerAnswersACallTheIopSideLeavesToIt) {
  // The server is registered before the bind, so the client gets the game's descriptor straight
  // away instead of a made one.
  ASSERT_EQ(registerServer(kDescriptor, kEeSid, kServer, kServerBuffer), 0);
  ASSERT_EQ(bind(kClient, kEeSid), 0);
  EXPECT_EQ(peek32(kClient + 0x24), kDescriptor);
  fill(kSend, 0x18, 0x61);
  fill(kReply, 0x10, 0xC0);
  g.rpc = 9;
  g.send = kSend;
  g.sendSize = 0x18;
  g.receive = kReceive;
  g.receiveSize = 0x10;
  // The server function returns this address in v0, and the receive buffer is then filled from it,
  // up to the receive size.
  g.serverReply = kReply;
  runLoop();
  EXPECT_EQ(g.events, (std::vector<std::string>{"server", "after"}));
  EXPECT_EQ(g.serverArgs[0], 9u);
  EXPECT_EQ(g.serverArgs[1], kServerBuffer);
  EXPECT_EQ(g.serverArgs[2], 0x18u);
  EXPECT_EQ(g.serverArgs[3], 0u);
  EXPECT_EQ(g.serverSaw, std::vector<uint8_t>(rdram + kSend, rdram + kSend + 0x18)) << "the send data";
  EXPECT_EQ(std::memcmp(rdram + kReceive, rdram + kReply, 0x10), 0);
  EXPECT_EQ(g.v0After, 0);
  EXPECT_EQ(lastEntry().flags, kRpcEeServerRan);
  EXPECT_EQ(lastEntry().resultPointer, kReply);
  // The IOP side is asked first even though it leaves the call to the game, and it is told which
  // function and buffer would serve it.
  const IopRpcRequest& r = iop->requests.back();
  EXPECT_EQ(r.serverFunction, kServer);
  EXPECT_EQ(r.serverBuffer, kServerBuffer);
}

TEST_F(SifRpc, EeServerWithoutReplyAddressRepliesFromItsBufferAndIsSkippedWhenTheIopTookOver) {
  ASSERT_EQ(registerServer(kDescriptor, kEeSid, kServer, kServerBuffer), 0);
  ASSERT_EQ(bind(kClient, kEeSid), 0);
  fill(kSend, 8, 0x31);
  g.send = kSend;
  g.sendSize = 8;
  g.receive = kReceive;
  g.receiveSize = 8;
  runLoop();
  // serverFn leaves the buffer alone, so it still holds the send data, and the client receives its
  // own eight bytes back.
  EXPECT_EQ(std::memcmp(rdram + kReceive, rdram + kSend, 8), 0) << "v0 0: the reply is the server's buffer";
  EXPECT_EQ(lastEntry().resultPointer, kServerBuffer);

  iop->answerSid(kEeSid, [](const IopRpcRequest& r) {
    IopRpcResult result;
    result.handled = 1;
    result.replyAddress = r.receiveAddress;
    // Without this flag the handled call could still go on to the registered server, whose event
    // would then show up below.
    result.skipEeServer = 1;
    return result;
  });
  g.events.clear();
  ASSERT_EQ(call(kClient, 1, 0, kSend, 8, kReceive, 8), 0);
  EXPECT_TRUE(g.events.empty()) << "an IRX server took the call over";
  EXPECT_EQ(lastEntry().flags, kRpcIopHandled);
}

TEST_F(SifRpc, TheIopSideCallsEeServersThroughTheAdapter) {
  ASSERT_EQ(registerServer(kDescriptor, kEeSid, kServer, kServerBuffer), 0);
  PS2IopHostAdapter& host = *runtime->iopHost;
  EXPECT_EQ(host.lookupEeRpcServer(kEeSid), kDescriptor);
  // The IOP side answers this SID itself, but the lookup finds only servers that the game has
  // registered.
  EXPECT_EQ(host.lookupEeRpcServer(kIopSid), 0u);

  const uint8_t send[6] = {1, 2, 3, 4, 5, 6};
  fill(kReply, 4, 0xD0);
  g.serverReply = kReply;
  std::vector<uint8_t> reply;
  int completions = 0;
  // Asks for function 5 with six bytes to send and four to receive. The call only queues the work
  // and returns; the completion gets the reply once the server function has run on the guest side.
  ASSERT_TRUE(host.callEeRpcServer(kEeSid, 5, send, 6, 4, [&](const uint8_t* bytes, uint32_t size) {
    ++completions;
    if (bytes) reply.assign(bytes, bytes + size);
    sched->requestShutdown();
  }));
  EXPECT_EQ(std::memcmp(rdram + kServerBuffer, send, 6), 0) << "the send bytes are in the buffer at once";
  ASSERT_EQ(sched->pendingInvocationCount(), 1u);
  // The invocation is queued under the SID of the server it calls.
  EXPECT_EQ(sched->pendingInvocations().front().key, kEeSid);
  // Replaces the usual caller, which would make an RPC of its own, with one that keeps the thread
  // alive.
  define(kCaller, [](uint8_t*, R5900Context* c, PS2Runtime* rt) {
    schedulerOf(rt).requestShutdown();
    c->pc = kCaller;  // stays until the invocation has run
  });
  runLoop();
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(reply, (std::vector<uint8_t>{0xD0, 0xD1, 0xD2, 0xD3}));
  EXPECT_EQ(g.serverArgs[0], 5u);
  EXPECT_EQ(g.serverArgs[1], kServerBuffer);
  EXPECT_EQ(g.serverArgs[2], 6u);

  // Refusals: no server, a function that is not callable, a send that runs past RDRAM.
  EXPECT_FALSE(host.callEeRpcServer(kIopSid, 0, nullptr, 0, 0, {}));
  ASSERT_EQ(registerServer(kDescriptor2, 0x42, 0x00300000, kServerBuffer), 0);
  EXPECT_FALSE(host.callEeRpcServer(0x42, 0, nullptr, 0, 0, {}));
  // A buffer at 0x1FFFFFC has four bytes left in RDRAM, so a send of six would end at 0x2000002
  // and is refused.
  ASSERT_EQ(registerServer(kDescriptor3, 0x43, kServer, 0x1FFFFFC), 0);
  EXPECT_FALSE(host.callEeRpcServer(0x43, 0, send, 6, 0, {}));
  // A send size without send bytes is refused as well, even though the server is valid.
  EXPECT_FALSE(host.callEeRpcServer(kEeSid, 0, nullptr, 6, 0, {}));
  // A refusal must leave nothing queued, or the server would run for a caller that was told the
  // call had failed.
  EXPECT_EQ(sched->pendingInvocationCount(), 0u);
}

// --- Queues ----------------------------------------------------------------------

TEST_F(SifRpc, QueuesAndServerChains) {
  // The first queue becomes the active one, and later queues are linked behind it through +0x14.
  // The second argument goes into the queue's first word.
  EXPECT_EQ(op(addRpcQueue, {kQueue, 7}), 0);
  EXPECT_EQ(op(addRpcQueue, {kQueue2, 8}), 0);
  EXPECT_EQ(op(addRpcQueue, {kQueue3, 9}), 0);
  EXPECT_EQ(op(addRpcQueue, {kQueue + 2, 9}), -1);
  EXPECT_EQ(sifRpcView().activeQueue, kQueue);
  EXPECT_EQ(peek32(kQueue), 7u);
  EXPECT_EQ(peek32(kQueue + 0x14), kQueue2);
  EXPECT_EQ(peek32(kQueue2 + 0x14), kQueue3);
  EXPECT_EQ(op(addRpcQueue, {kQueue3, 9}), 0);
  EXPECT_EQ(peek32(kQueue2 + 0x14), kQueue3) << "a queue already listed is not added twice";
  // The middle queue is added again with a new value: its first word changes, but its link must
  // survive, or the third queue would drop off the list.
  EXPECT_EQ(op(addRpcQueue, {kQueue2, 4}), 0);
  EXPECT_EQ(peek32(kQueue2), 4u);
  EXPECT_EQ(peek32(kQueue2 + 0x14), kQueue3) << "adding a listed queue again keeps the queues after it";

  // Descriptors chain into their queue; registering the head again changes nothing.
  ASSERT_EQ(registerServer(kDescriptor, 1, kServer, kServerBuffer, 0, 0, kQueue), 0);
  ASSERT_EQ(registerServer(kDescriptor2, 2, kServer, kServerBuffer, 0, 0, kQueue), 0);
  ASSERT_EQ(registerServer(kDescriptor3, 3, kServer, kServerBuffer, 0, 0, kQueue), 0);
  EXPECT_EQ(peek32(kQueue + 8), kDescriptor);
  EXPECT_EQ(peek32(kDescriptor + 0x38), kDescriptor2);
  EXPECT_EQ(peek32(kDescriptor2 + 0x38), kDescriptor3);
  // Registering the tail again must not link it to itself, which would make the chain endless; its
  // link stays 0.
  ASSERT_EQ(registerServer(kDescriptor3, 3, kServer, kServerBuffer, 0, 0, kQueue), 0);
  EXPECT_EQ(peek32(kDescriptor2 + 0x38), kDescriptor3);
  EXPECT_EQ(peek32(kDescriptor3 + 0x38), 0u);
  ASSERT_EQ(registerServer(kDescriptor, 1, kServer, kServerBuffer, 0, 0, kQueue), 0);
  EXPECT_EQ(peek32(kQueue + 8), kDescriptor) << "registering the head again leaves the chain unchanged";
  EXPECT_EQ(peek32(kDescriptor + 0x38), kDescriptor2);
  EXPECT_EQ(peek32(kDescriptor2 + 0x38), kDescriptor3);
  // Registered in another queue, a descriptor starts a chain of its own there.
  ASSERT_EQ(registerServer(kDescriptor3, 3, kServer, kServerBuffer, 0, 0, kQueue2), 0);
  EXPECT_EQ(peek32(kQueue2 + 8), kDescriptor3);
  EXPECT_EQ(peek32(kDescriptor3 + 0x40), kQueue2);
  // Puts the descriptor back at the end of the first queue, so that the removals below start from
  // a chain of three.
  ASSERT_EQ(registerServer(kDescriptor3, 3, kServer, kServerBuffer, 0, 0, kQueue), 0);

  // Removing from the middle joins the neighbours and returns the address of the removed
  // descriptor. Removing the head moves the queue's word at +8 on, and a descriptor that is no
  // longer there gives 0.
  EXPECT_EQ(op(removeRpcServer, {kDescriptor2, kQueue}), static_cast<int32_t>(kDescriptor2));
  EXPECT_EQ(peek32(kDescriptor + 0x38), kDescriptor3);
  EXPECT_EQ(op(removeRpcServer, {kDescriptor, kQueue}), static_cast<int32_t>(kDescriptor));
  EXPECT_EQ(peek32(kQueue + 8), kDescriptor3);
  EXPECT_EQ(op(removeRpcServer, {kDescriptor, kQueue}), 0);
  EXPECT_EQ(op(removeRpcServer, {0, kQueue}), 0);
  EXPECT_EQ(op(removeRpcServer, {kDescriptor3, kQueue + 1}), 0);
  // Removal affects the chain alone; the SID still leads to its descriptor.
  EXPECT_EQ(findRpcServer(rdram, 2), kDescriptor2) << "the server table keeps the SID";

  EXPECT_EQ(op(removeRpcQueue, {kQueue2}), static_cast<int32_t>(kQueue2));
  EXPECT_EQ(peek32(kQueue + 0x14), kQueue3);
  // Removing the active queue makes the next one in the list active, which is the third, as the
  // second is already gone.
  EXPECT_EQ(op(removeRpcQueue, {kQueue}), static_cast<int32_t>(kQueue));
  EXPECT_EQ(sifRpcView().activeQueue, kQueue3);
  EXPECT_EQ(op(removeRpcQueue, {kQueue}), 0);
  EXPECT_EQ(op(removeRpcQueue, {0}), 0);
  EXPECT_EQ(op(removeRpcQueue, {kQueue3}), static_cast<int32_t>(kQueue3));
  EXPECT_EQ(op(removeRpcQueue, {kQueue3}), 0) << "an empty list";
}

// --- The host adapter's guest-memory override ------------------------------------------

TEST_F(SifRpc, GuestMemoryOverridesNestSkipZeroAndReachTheServerTable) {
  PS2IopHostAdapter& host = *runtime->iopHost;
  EXPECT_EQ(host.currentRdram(), rdram);
  EXPECT_EQ(host.currentSequence(), 0u);

  std::vector<uint8_t> other(ps2_syscalls::kRdramBytes, 0);
  R5900Context a, b;
  // Placed so that the next override gets the largest sequence and the one after it would wrap to
  // 0. Since 0 stands for no override, the counter goes on to 1 instead.
  host.setLastSequence(UINT64_MAX - 1);
  PS2IopHostAdapter::GuestMemoryOverride outer, inner;
  PS2IopHostAdapter::beginGuestMemoryOverride(host, outer, &a, other.data());
  EXPECT_EQ(outer.sequence, UINT64_MAX);
  EXPECT_EQ(host.currentRdram(), other.data());
  EXPECT_EQ(host.currentContext(), &a);
  PS2IopHostAdapter::beginGuestMemoryOverride(host, inner, &b, rdram);
  EXPECT_EQ(inner.sequence, 1u) << "the counter skips 0";
  EXPECT_EQ(host.currentSequence(), 1u);
  EXPECT_EQ(host.currentContext(), &b);
  // Overrides end in the reverse order of their start, since each guard gives back the state it
  // found when it began.
  PS2IopHostAdapter::endGuestMemoryOverride(inner);
  EXPECT_EQ(host.currentSequence(), UINT64_MAX) << "the outer override is back";
  EXPECT_EQ(host.currentRdram(), other.data());
  EXPECT_EQ(host.currentContext(), &a);

  // Lookups read the server descriptor in the override's memory.
  ASSERT_EQ(registerServer(kDescriptor, kEeSid, kServer, kServerBuffer), 0);
  // The registration wrote its descriptor to the fixture's memory, while lookups now read the
  // override's memory, where the function word is zero. Knowing the SID is not enough.
  EXPECT_EQ(host.lookupEeRpcServer(kEeSid), 0u) << "no function word in the other memory";
  // The 68 bytes a registration writes are enough to make the server visible in the other memory.
  std::memcpy(other.data() + kDescriptor, rdram + kDescriptor, 68);
  EXPECT_EQ(host.lookupEeRpcServer(kEeSid), kDescriptor);
  PS2IopHostAdapter::endGuestMemoryOverride(outer);
  EXPECT_EQ(host.currentSequence(), 0u);
  EXPECT_EQ(host.currentContext(), nullptr);
  EXPECT_EQ(host.currentRdram(), rdram);
  PS2IopHostAdapter::endGuestMemoryOverride(outer);  // a spent guard does nothing
  EXPECT_EQ(host.currentRdram(), rdram);
}

}  // namespace
}  // namespace zant::test
