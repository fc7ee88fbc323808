// SIF commands delivered as guest invocations, SIF registers, SIF DMA in both
// directions, the IOP heap requests, the send command's extra copy and the
// guest entries of the SIF library.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "ee/ps2_sif_commands.h"
#include "ee/ps2_syscalls.h"
#include "tests/ee/sif_fixture.h"

namespace zant::test {
namespace {

using namespace ps2_stubs;

// Guest code addresses that the tests bind host functions to with define. kNoCode is the
// exception: it is registered as a command handler but no test here gives it a function, which is
// what makes its dispatch fail.
constexpr uint32_t kHandler = kProgramBase + 0x100;
constexpr uint32_t kSender = kProgramBase + 0x200;
constexpr uint32_t kDmacHandler = kProgramBase + 0x300;
constexpr uint32_t kNoCode = kProgramBase + 0x7F0;

// What the command handler saw.
struct HandlerRun {
  uint32_t a0, a1, a2, a3, sp, ra;
  // A copy of the bytes, because the guest block they came from is given back once the handler has
  // returned.
  std::vector<uint8_t> packet;
};
// Filled by commandHandler and read by sender and the test body. It outlives a single test, so a
// test that runs the loop has to clear it first; sender expects it to be empty before its
// delivery.
std::vector<HandlerRun> gRuns;
// Set by the test before the loop starts. The handler gets the packet address in a0 and the
// registered argument in a1 but no length, so sender and commandHandler agree on the size through
// this variable.
uint32_t gPacketSize = 0;
// One entry for each handler run, taken by sender after it resumes.
std::vector<bool> gBlockFreeAfterwards;

// Looks for a heap block that starts exactly at the address. A freed block that was joined to a
// free one before it no longer has an entry of its own, so finding none counts as free. An address
// that was not allocated at all therefore answers true as well.
bool blockIsFree(PS2Runtime* rt, uint32_t address) {
  for (const GuestHeapBlock& b : rt->heapBlocks)
    if (b.start == address) return b.free;
  return true;  // merged into a free neighbour
}

// Stands in for recompiled guest code: it takes down the argument registers, sp and ra, copies the
// packet and returns by setting pc to ra. An invocation starts with ra 0, so that return leaves pc
// at 0.
void commandHandler(uint8_t* rdram, R5900Context* c, PS2Runtime*) {
  HandlerRun run{c->r[4].u32[0], c->r[5].u32[0], c->r[6].u32[0], c->r[7].u32[0], c->r[29].u32[0], c->r[31].u32[0], {}};
  // Uses a0 directly as an offset into RDRAM, with no masking, so the block address has to be a
  // plain physical one.
  run.packet.assign(rdram + run.a0, rdram + run.a0 + gPacketSize);
  gRuns.push_back(run);
  c->pc = c->r[31].u32[0];
}

// Thread 1: the IOP delivers a command through the host adapter, then the
// thread gives way; when it resumes the handler has run.
void sender(uint8_t*, R5900Context* c, PS2Runtime* rt) {
  // The function serves two addresses. Entered at kSender it delivers the packet, and setting pc
  // to kSender + 4 before returning makes the scheduler come back to the second half below.
  if (c->pc == kSender) {
    std::vector<uint8_t> packet(gPacketSize);
    for (uint32_t i = 0; i < gPacketSize; ++i) packet[i] = static_cast<uint8_t>(0xA0 + i);
    EXPECT_TRUE(rt->iopHost->sendSifCommand(0x80000010u, packet.data(), gPacketSize));
    EXPECT_TRUE(gRuns.empty()) << "the handler runs later, not inside the delivery";
    c->pc = kSender + 4;
    return;
  }
  // The check has to wait for this resume: the block is released by the invocation's completion,
  // which comes after commandHandler returns, so looking from inside the handler would find it
  // still in use.
  for (const HandlerRun& r : gRuns) gBlockFreeAfterwards.push_back(blockIsFree(rt, r.a0));
  // Ends runLoop in the test body; without it the loop would have no reason to return once the
  // thread is done.
  rt->requestStop();
  c->pc = 0;
}

// Calls the dispatcher directly and does not run the loop, so accepted commands stay in the
// scheduler's queue, where the test can inspect them and finish them by hand.
TEST_F(SifTest, CommandPacketsOfSixteenToOneHundredTwelveBytesRunTheHandlerLaterOnAHeapCopy) {
  define(kHandler, commandHandler);
  // One byte more than the largest accepted size, so that even the refused request for 113 bytes
  // points at that many real bytes.
  std::vector<uint8_t> packet(113, 0x5A);
  EXPECT_EQ(call(addSifCommandHandler, 0x80000010u, kHandler, 0x1111), 0);
  // Same command number with another argument. The lookup below and the a1 value of the queued
  // invocation both have to show 0x2222, not 0x1111.
  EXPECT_EQ(call(addSifCommandHandler, 0x80000010u, kHandler, 0x2222), 0);
  SifCommandHandler h;
  ASSERT_TRUE(sifCommandHandler(0x80000010u, h));
  EXPECT_EQ(h.argument, 0x2222u) << "the second registration replaces the first";

  // Refused: sizes out of range, no handler, handler 0, a handler without code.
  EXPECT_FALSE(dispatchSifCommand(rdram, runtime.get(), 0x80000010u, packet.data(), 15));
  EXPECT_FALSE(dispatchSifCommand(rdram, runtime.get(), 0x80000010u, packet.data(), 113));
  EXPECT_FALSE(dispatchSifCommand(rdram, runtime.get(), 0x80000010u, nullptr, 16));
  EXPECT_FALSE(dispatchSifCommand(nullptr, runtime.get(), 0x80000010u, packet.data(), 16));
  EXPECT_FALSE(dispatchSifCommand(rdram, nullptr, 0x80000010u, packet.data(), 16));
  EXPECT_FALSE(dispatchSifCommand(rdram, runtime.get(), 0x80000011u, packet.data(), 16));
  // Handler 0 can be registered, but the dispatcher treats the entry as if there were no handler.
  call(addSifCommandHandler, 0x80000012u, 0, 1);
  EXPECT_FALSE(dispatchSifCommand(rdram, runtime.get(), 0x80000012u, packet.data(), 16));
  call(addSifCommandHandler, 0x80000013u, kNoCode, 1);
  EXPECT_FALSE(dispatchSifCommand(rdram, runtime.get(), 0x80000013u, packet.data(), 16));
  // A refusal has to come before queueing, so after this whole series the queue is still empty.
  EXPECT_EQ(sched->pendingInvocationCount(), 0u);

  // Accepted at both ends of the size range: the invocation as queued.
  for (uint32_t size : {16u, 112u}) {
    SCOPED_TRACE(size);
    ASSERT_TRUE(dispatchSifCommand(rdram, runtime.get(), 0x80000010u, packet.data(), size));
    ASSERT_EQ(sched->pendingInvocationCount(), 1u);
    // A reference into the scheduler's own queue. The completion below must be called before the
    // queue is cleared, since clearing destroys the invocation it belongs to.
    const GuestInvocation& inv = sched->pendingInvocations().front();
    EXPECT_EQ(inv.kind, GuestInvocationKind::SifCommandHandler);
    EXPECT_EQ(inv.key, 0x80000010u);
    EXPECT_EQ(inv.context.pc, kHandler);
    const uint32_t block = inv.context.r[4].u32[0];
    EXPECT_EQ(block % 16, 0u);
    // The packet was copied into the guest heap, so the guest reads its own aligned block and not
    // the caller's host buffer.
    EXPECT_EQ(std::memcmp(rdram + block, packet.data(), size), 0);
    EXPECT_EQ(inv.context.r[5].u32[0], 0x2222u);
    // ORing the four registers gives 0 just when a2, a3, sp and ra are all 0. The stack pointer is
    // still unset at this stage; the next test shows that it is non-zero by the time the handler
    // runs.
    EXPECT_EQ(inv.context.r[6].u64[0] | inv.context.r[7].u64[0] | inv.context.r[29].u64[0] | inv.context.r[31].u64[0],
              0u);
    // Its completion gives the block back.
    R5900Context finished = inv.context, resumed;
    // Called by hand because no loop runs here to do it. It takes the context the handler ended
    // with and the one to be resumed; the test looks at its effect on the heap.
    inv.completion(finished, resumed);
    EXPECT_TRUE(blockIsFree(runtime.get(), block));
    // The accessor is const, so the cast is needed to empty the queue. If the 16-byte invocation
    // stayed, the 112-byte round would count two and look at the wrong one in front.
    const_cast<std::deque<GuestInvocation>&>(sched->pendingInvocations()).clear();
  }

  // Removed: refused again.
  EXPECT_EQ(call(removeSifCommandHandler, 0x80000010u), 0);
  EXPECT_FALSE(sifCommandHandler(0x80000010u, h));
  EXPECT_FALSE(dispatchSifCommand(rdram, runtime.get(), 0x80000010u, packet.data(), 16));
}

// Takes the whole path on the scheduler: sender delivers, the command waits as an invocation,
// commandHandler runs on the heap copy, the completion frees the block, and sender resumes to
// record that and stop the loop.
TEST_F(SifTest, ADeliveredCommandRunsAsAGuestInvocationOnTheScheduler) {
  gRuns.clear();
  gBlockFreeAfterwards.clear();
  // The globals must be ready before runLoop, since sender builds its packet from this size and
  // the handler copies as many bytes back.
  gPacketSize = 16;
  define(kHandler, commandHandler);
  // The resume address is registered along with the entry, so that both lead to sender.
  define(kSender, sender, {kSender + 4});
  call(addSifCommandHandler, 0x80000010u, kHandler, 0xCAFE);
  sched->findThread(1)->context.pc = kSender;
  runLoop();
  ASSERT_EQ(gRuns.size(), 1u);
  const HandlerRun& r = gRuns[0];
  EXPECT_EQ(r.a0 % 16, 0u);
  EXPECT_EQ(r.a1, 0xCAFEu);
  // An ra of 0 means there is no guest caller to go back to; the handler's return hands control to
  // the scheduler.
  EXPECT_EQ(r.a2 | r.a3 | r.ra, 0u);
  EXPECT_NE(r.sp, 0u) << "runs on an invocation stack of its own";
  std::vector<uint8_t> expected(16);
  for (uint32_t i = 0; i < 16; ++i) expected[i] = static_cast<uint8_t>(0xA0 + i);
  EXPECT_EQ(r.packet, expected);
  EXPECT_EQ(gBlockFreeAfterwards, std::vector<bool>{true}) << "the packet block is freed after the handler";
}

TEST_F(SifTest, RegistersStartAtTheirResetValuesAndAnswerThePreviousValueOnWrite) {
  // Makes the syscall and reads v0 as 64 bits, so a result that was not sign-extended would show.
  // Negative numbers go through the cast, for example -121 becomes 0xFFFFFF87, and have to reach
  // the same service as 121. The upper half of the 128-bit register must come back as 0.
  auto sys = [&](int32_t number, uint32_t a0, uint32_t a1 = 0) {
    R5900Context& c = prepare(a0, a1);
    EXPECT_TRUE(ps2_syscalls::dispatchSyscall(static_cast<uint32_t>(number), rdram, &c, runtime.get()));
    EXPECT_EQ(c.r[2].u64[1], 0u);
    return c.r[2].s64[0];
  };
  EXPECT_EQ(sys(122, 4), 0x20000);
  for (uint32_t reg : {0u, 5u, 0x80000000u, 0x80000001u, 0x80000002u, 0x80000003u}) EXPECT_EQ(sys(122, reg), 0) << reg;
  // The next calls form a chain on register 5, each write answering what the one before stored: 0,
  // then 0x1234, then 0xFFFFFFFF read as -1, and the final read finds 7.
  EXPECT_EQ(sys(121, 5, 0x1234), 0);
  EXPECT_EQ(sys(-121, 5, 0xFFFFFFFFu), 0x1234);
  EXPECT_EQ(sys(121, 5, 7), -1) << "sign-extended";
  EXPECT_EQ(sys(-122, 5), 7);
  EXPECT_EQ(sys(121, 4, 9), 0x20000);
  // Registers 4 and 5 hold 9 and 7 at this point, so the two reads that follow prove that the
  // reset puts both starting values back.
  EXPECT_EQ(call(resetSifCommands), 0);
  EXPECT_EQ(sys(122, 4), 0x20000);
  EXPECT_EQ(sys(122, 5), 0);
  EXPECT_EQ(call(initSifCommands), 0);
}

// --- SIF DMA, EE to IOP ------------------------------------------------------------

class SifDma : public SifTest {
 public:
  // Installs a handler for DMAC cause 5 so that raising the cause leaves something to count. The
  // base SetUp goes first because define and prepare need its runtime. The loop is not run in
  // these tests, so the invocations pile up in the queue and the counts add up within a test.
  void SetUp() override {
    SifTest::SetUp();
    define(kDmacHandler, [](uint8_t*, R5900Context* c, PS2Runtime*) { c->pc = c->r[31].u32[0]; });
    R5900Context& c = prepare(5, kDmacHandler, 0, 0x55);
    ASSERT_TRUE(ps2_syscalls::dispatchSyscall(18, rdram, &c, runtime.get()));  // DMAC cause 5
  }
  // Writes one 16-byte transfer record: source, destination, size and attribute words. Arrays are
  // built by placing records 0x10 apart.
  void record(uint32_t at, uint32_t source, uint32_t destination, uint32_t size, uint32_t attr = 0) {
    poke32(at, source);
    poke32(at + 4, destination);
    poke32(at + 8, size);
    poke32(at + 12, attr);
  }
  int32_t dma(uint32_t array, uint32_t count) {
    R5900Context& c = prepare(array, count);
    EXPECT_TRUE(ps2_syscalls::dispatchSyscall(119, rdram, &c, runtime.get()));
    return c.r[2].s32[0];
  }
  // Matches both the kind and the handler address, so pending invocations of another origin are
  // left out of the count.
  size_t dmacInvocations() {
    size_t n = 0;
    for (const GuestInvocation& inv : sched->pendingInvocations())
      n += inv.kind == GuestInvocationKind::InterruptHandler && inv.context.pc == kDmacHandler;
    return n;
  }
};

TEST_F(SifDma, TransfersCopyIntoIopMemoryRaiseCauseFiveAndAnswerSuccessiveIds) {
  // Values start at 1, so a byte that was not copied, still 0 in IOP memory, cannot pass for a
  // copied one.
  for (uint32_t i = 0; i < 0x40; ++i) rdram[0x200000 + i] = static_cast<uint8_t>(i + 1);
  for (uint32_t i = 0; i < 0x10; ++i) runtime->memory.scratchpad[0x100 + i] = static_cast<uint8_t>(0x80 + i);
  // The source carries bit 31 and names the same RDRAM as 0x200000. The last record does likewise
  // on the IOP side, where 0xA0004000 lands at 0x4000.
  record(0x100000, 0x80200000u, 0x00001000, 0x40);
  record(0x100010, 0x200000, 0x2000, 0);           // skipped
  record(0x100020, 0x200000, 0x3000, 0xFFFFFFF0u);  // negative: skipped
  record(0x100030, 0x70000100u, 0xA0004000u, 0x10);
  std::vector<uint64_t> sequences;
  // Notes the adapter's current sequence number at the moment of each access; afterwards it is 0
  // again, so it has to be sampled inside the callback.
  iop->onEeAccessSeen = [&](const IopEeAccess&) { sequences.push_back(runtime->iopHost->currentSequence()); };

  const int32_t id = dma(0x100000, 4);
  ASSERT_GT(id, 0);
  EXPECT_EQ(std::memcmp(iop->ram.data() + 0x1000, rdram + 0x200000, 0x40), 0);
  EXPECT_EQ(std::memcmp(iop->ram.data() + 0x4000, runtime->memory.scratchpad + 0x100, 0x10), 0);
  EXPECT_EQ(iop->ram[0x2000] | iop->ram[0x3000], 0);
  // Two copied records with a note before (phase 0) and after (phase 1) make four. The skipped
  // records produce none, and the addresses are reported as the guest wrote them, with their high
  // bits.
  ASSERT_EQ(iop->eeAccesses.size(), 4u);
  const uint32_t expected[4][5] = {{0, 0, 0x80200000u, 0x1000, 0x40},
                                   {0, 1, 0x80200000u, 0x1000, 0x40},
                                   {0, 0, 0x70000100u, 0xA0004000u, 0x10},
                                   {0, 1, 0x70000100u, 0xA0004000u, 0x10}};
  for (size_t i = 0; i < 4; ++i) {
    const IopEeAccess& a = iop->eeAccesses[i];
    EXPECT_EQ((std::vector<uint32_t>{a.direction, a.phase, a.source, a.destination, a.size}),
              std::vector<uint32_t>(expected[i], expected[i] + 5))
        << i;
    EXPECT_NE(sequences[i], 0u) << "told inside the adapter's override";
  }
  EXPECT_EQ(runtime->iopHost->currentSequence(), 0u) << "the override ends with the call";
  // One interrupt for the whole array, not one for each record.
  EXPECT_EQ(dmacInvocations(), 1u);

  // A single record of size 0: nothing copied, the interrupt and the next id.
  record(0x100040, 0x200000, 0x5000, 0);
  EXPECT_EQ(dma(0x100040, 1), id + 1);
  EXPECT_EQ(iop->eeAccesses.size(), 4u);
  EXPECT_EQ(dmacInvocations(), 2u);
}

// Goes through transfers that must answer 0, with no copy, no note to the IOP side and no
// interrupt.
TEST_F(SifDma, RefusedTransfersAnswerZeroCopyNothingAndRaiseNothing) {
  struct Case {
    const char* what;
    uint32_t array, count;
    uint32_t source, destination, size;
  };
  // The range cases run over by a few bytes: 0x70003FF8 + 0x10 ends 8 past the 16 KiB scratchpad,
  // 0x1FFFF8 + 0x10 ends 8 past 2 MiB of IOP memory, and a 16-byte record at 0x1FFFFF8 ends 8 past
  // 32 MiB of RDRAM. The oversized case is one byte above 0x2000000.
  const Case cases[] = {
      {"array 0", 0, 1, 0x200000, 0x1000, 0x10},
      {"count 0", 0x100000, 0, 0x200000, 0x1000, 0x10},
      {"count 33", 0x100000, 33, 0x200000, 0x1000, 0x10},
      {"oversized", 0x100000, 1, 0x200000, 0x1000, 0x2000001},
      {"source not mapped", 0x100000, 1, 0x40000000u, 0x1000, 0x10},
      {"source in the scratchpad's bit-31 mirror", 0x100000, 1, 0xF0000000u, 0x1000, 0x10},
      {"source past the scratchpad", 0x100000, 1, 0x70003FF8u, 0x1000, 0x10},
      {"destination past IOP memory", 0x100000, 1, 0x200000, 0x1FFFF8, 0x10},
      {"record past the end of RDRAM", 0x1FFFFF8, 1, 0x200000, 0x1000, 0x10},
  };
  for (uint32_t i = 0; i < 0x10; ++i) rdram[0x200000 + i] = 0xEE;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The record goes to 0x100000 even in the cases that pass another array address; those are
    // refused for the address itself.
    record(0x100000, c.source, c.destination, c.size);
    EXPECT_EQ(dma(c.array, c.count), 0);
    EXPECT_TRUE(iop->eeAccesses.empty());
    EXPECT_EQ(dmacInvocations(), 0u);
  }
  // A good record ahead of a bad one is not copied either: every record is
  // checked before the first copy.
  record(0x100000, 0x200000, 0x1000, 0x10);
  record(0x100010, 0x200000, 0x1FFFF8, 0x10);
  EXPECT_EQ(dma(0x100000, 2), 0);
  // The source bytes are 0xEE, so a copy of the first record would show here.
  EXPECT_EQ(iop->ram[0x1000], 0);
  // Without an IOP side only empty transfers go through.
  R5900Context& ctx = prepare(0x100000, 1);
  // A null runtime is how this test leaves out the IOP side. The same prepared context serves both
  // calls; only the record in memory changes from 0x10 bytes to 0.
  ps2_syscalls::startSifDma(rdram, &ctx, nullptr);
  EXPECT_EQ(ctx.r[2].s32[0], 0);
  record(0x100000, 0x200000, 0x1000, 0);
  ps2_syscalls::startSifDma(rdram, &ctx, nullptr);
  EXPECT_GT(ctx.r[2].s32[0], 0);
}

// --- IOP to EE ----------------------------------------------------------------------

TEST_F(SifTest, GetOtherDataCopiesIopMemoryIntoTheGuestAndFillsTheRecord) {
  for (uint32_t i = 0; i < 0x30; ++i) iop->ram[0x8000 + i] = static_cast<uint8_t>(0x30 + i);
  std::vector<uint64_t> sequences;
  iop->onEeAccessSeen = [&](const IopEeAccess&) { sequences.push_back(runtime->iopHost->currentSequence()); };
  // The arguments are the record, the IOP source, the guest destination and the size. The copy
  // reads IOP address 0x8000, while the record keeps the source as passed, 0x80008000, at offsets
  // 16, 20 and 24 together with destination and size.
  EXPECT_EQ(call(sceSifGetOtherData, 0x180000, 0x80008000u, 0x00300000, 0x30), 0);
  EXPECT_EQ(std::memcmp(rdram + 0x300000, iop->ram.data() + 0x8000, 0x30), 0);
  EXPECT_EQ(peek32(0x180010), 0x80008000u);
  EXPECT_EQ(peek32(0x180014), 0x00300000u);
  EXPECT_EQ(peek32(0x180018), 0x30u);
  ASSERT_EQ(iop->eeAccesses.size(), 2u);
  // Direction 1 is IOP to EE; the DMA transfers above report 0.
  EXPECT_EQ(iop->eeAccesses[0].direction, 1u);
  EXPECT_EQ(iop->eeAccesses[0].phase, 0u);
  EXPECT_EQ(iop->eeAccesses[1].phase, 1u);
  EXPECT_EQ(iop->eeAccesses[1].size, 0x30u);
  EXPECT_NE(sequences[0], 0u);
  EXPECT_NE(sequences[1], 0u);

  // Into the scratchpad.
  EXPECT_EQ(call(sceSifGetOtherData, 0x180000, 0x8000, 0x70000200u, 0x10), 0);
  EXPECT_EQ(std::memcmp(runtime->memory.scratchpad + 0x200, iop->ram.data() + 0x8000, 0x10), 0);

  // Nothing to copy: 0 without a word written or a note.
  iop->eeAccesses.clear();
  // The last two sizes are negative as signed numbers and are treated like 0.
  for (uint32_t size : {0u, 0x80000000u, 0xFFFFFFFFu}) EXPECT_EQ(call(sceSifGetOtherData, 0x180000, 0x8000, 0x300000, size), 0);
  EXPECT_TRUE(iop->eeAccesses.empty());

  // Refusals: -1, the guest untouched; the note before the copy is given.
  struct Case {
    const char* what;
    uint32_t source, destination, size;
  };
  const Case cases[] = {
      {"source past IOP memory", 0x1FFFF0, 0x300000, 0x20},
      {"destination not mapped", 0x8000, 0x40000000u, 0x10},
      {"destination in the scratchpad's bit-31 mirror", 0x8000, 0xF0000000u, 0x10},
      {"destination past the end of the address space", 0x8000, 0xFFFFFFF8u, 0x10},
  };
  // The successful copy above filled this area, so it is cleared to make the final check for an
  // untouched destination mean something.
  std::memset(rdram + 0x300000, 0, 0x100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    iop->eeAccesses.clear();
    poke32(0x180010, 0);
    EXPECT_EQ(call(sceSifGetOtherData, 0x180000, c.source, c.destination, c.size), -1);
    EXPECT_EQ(peek32(0x180010), 0u);
    // A single phase 0 note shows that the ranges are checked after the IOP side has been told and
    // before the copy, so no phase 1 note follows.
    ASSERT_EQ(iop->eeAccesses.size(), 1u);
    EXPECT_EQ(iop->eeAccesses[0].phase, 0u);
  }
  EXPECT_EQ(rdram[0x300000], 0);
}

TEST_F(SifTest, GetOtherDataRefusesOversizedTransfersWithAtMostThirtyTwoMessages) {
  testing::internal::CaptureStderr();
  // Two calls more than may print: all 34 must be refused, yet 32 lines appear.
  for (int i = 0; i < 34; ++i) EXPECT_EQ(call(sceSifGetOtherData, 0x180000, 0, 0x300000, 0x2000001), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string line = "sceSifGetOtherData rejected oversized transfer size=0x2000001\n";
  size_t count = 0;
  for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++count;
  EXPECT_EQ(count, 32u);
  EXPECT_TRUE(iop->eeAccesses.empty());
  // 0x2000000 is not too large.
  EXPECT_EQ(call(sceSifGetOtherData, 0x180000, 0, 0x300000, 0x2000000), -1) << "but larger than IOP memory";
  // The one note proves that 0x2000000 passed the size check, since oversized requests were
  // refused above without a note; the refusal then comes from the range check.
  EXPECT_EQ(iop->eeAccesses.size(), 1u);
}

// --- IOP heap and small stubs --------------------------------------------------------

TEST_F(SifTest, IopHeapRequestsGoToTheIopSide) {
  const int32_t a = call(sceSifAllocIopHeap, 0x100);
  ASSERT_GT(a, 0);
  EXPECT_EQ(a % 64, 0);
  // The 0xFFFF in a0 and the 0x12345 in a2 are there to show up a stub that takes its size from
  // the wrong argument.
  const int32_t b = call(sceSifAllocSysMemory, 0xFFFF, 0x200, 0x12345);
  ASSERT_GT(b, 0);
  EXPECT_EQ(b % 64, 0);
  EXPECT_GE(b, a + 0x100) << "the size is a1";
  EXPECT_EQ(call(sceSifFreeIopHeap, static_cast<uint32_t>(a)), 0);
  // The block is already free, so a second release fails, just as an address that was not handed
  // out does.
  EXPECT_EQ(call(sceSifFreeIopHeap, static_cast<uint32_t>(a)), -1);
  EXPECT_EQ(call(sceSifFreeIopHeap, 0x1234), -1);
  EXPECT_EQ(call(resetIopSide), 1);
  EXPECT_EQ(iop->resets, 1);
}

// Uses a bare runtime instead of the fixture and passes a null RDRAM pointer, so these stubs must
// manage without touching guest memory.
TEST(SifWithoutIop, HeapRequestsAnswerZeroAndFreesFail) {
  PS2Runtime runtime;
  ASSERT_EQ(runtime.iop, nullptr);
  R5900Context c;
  auto run = [&](GuestFunction f, uint32_t a0, uint32_t a1 = 0) {
    ee_context::setGpr32(c, 4, a0);
    ee_context::setGpr32(c, 5, a1);
    f(nullptr, &c, &runtime);
    return c.r[2].s32[0];
  };
  EXPECT_EQ(run(ps2_stubs::sceSifAllocIopHeap, 0x100), 0);
  EXPECT_EQ(run(ps2_stubs::sceSifAllocSysMemory, 0, 0x100), 0);
  EXPECT_EQ(run(ps2_stubs::sceSifFreeIopHeap, 0x90000), -1);
  EXPECT_EQ(run(ps2_stubs::resetIopSide, 0), 1);
  EXPECT_EQ(run(ps2_stubs::resetIopSide, 0), 1);
}

TEST_F(SifTest, SendCommandCopiesOnlyTheExtraBlockAndLogsItsFirstFiveCalls) {
  for (uint32_t i = 0; i < 0x20; ++i) rdram[0x210000 + i] = static_cast<uint8_t>(0x40 + i);
  R5900Context& c = bindThread1();
  const uint32_t sp = 0x1F0000;
  ee_context::setGpr32(c, 29, sp);
  // The fifth and sixth arguments are read from the stack, at sp + 16 and sp + 20: the destination
  // and the size of the extra block. Its source is the fourth register argument.
  poke32(sp + 16, 0x220000);
  poke32(sp + 20, 0x20);
  testing::internal::CaptureStdout();
  EXPECT_EQ(call(sceSifSendCmd, 0x80000002u, 0x230000, 0x40, 0x210000), 1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[sceSifSendCmd] cid=0x80000002 packet=0x230000 psize=0x40 extra=0x220000\n");
  EXPECT_EQ(std::memcmp(rdram + 0x220000, rdram + 0x210000, 0x20), 0);
  // The byte just past the 0x20 copied ones stays 0.
  EXPECT_EQ(rdram[0x220020], 0);
  EXPECT_TRUE(iop->eeAccesses.empty()) << "the packet goes nowhere";

  // Any of source, destination or size 0: no copy.
  std::memset(rdram + 0x220000, 0, 0x20);
  testing::internal::CaptureStdout();
  EXPECT_EQ(call(sceSifSendCmd, 1, 2, 3, 0), 1);
  poke32(sp + 20, 0);
  EXPECT_EQ(call(sceSifSendCmd, 1, 2, 3, 0x210000), 1);
  poke32(sp + 20, 0x20);
  poke32(sp + 16, 0);
  EXPECT_EQ(call(sceSifSendCmd, 1, 2, 3, 0x210000), 1);
  EXPECT_EQ(rdram[0x220000], 0);
  // With these, seven calls have been made. The first five print a line each and one of those was
  // captured earlier, so four remain for this capture.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call(sceSifSendCmd, 9, 9, 9, 0), 1);
  out = testing::internal::GetCapturedStdout();
  size_t lines = 0;
  for (char ch : out) lines += ch == '\n';
  EXPECT_EQ(lines, 4u) << out;
}

TEST(SifRanges, MappedGuestRanges) {
  PS2Runtime runtime;
  ASSERT_TRUE(runtime.memory.initialize());
  const uint8_t* rdram = runtime.memory.rdram;
  struct Case {
    uint32_t address, size;
    bool mapped;
  };
  // Size 0 counts as mapped anywhere. Otherwise a range has to lie wholly inside one window: 0 to
  // 0x3FFFFFFF, the 0x4000 bytes from 0x70000000, or 0x80000000 to 0xBFFFFFFF. The range
  // 0xFFFFFFF1 + 0x10 would wrap to 1 in 32 bits and must not be taken for a low address.
  const Case cases[] = {
      {0x00000000u, 0, true},          {0xFFFFFFFFu, 0, true},          {0x00000000u, 0x40000000u, true},
      {0x3FFFFFFFu, 1, true},          {0x3FFFFFFFu, 2, false},         {0x01FFFFF0u, 0x20, true},
      {0x70000000u, 0x4000, true},     {0x70003FFFu, 2, false},         {0x6FFFFFFFu, 2, false},
      {0x80000000u, 0x40000000u, true}, {0xBFFFFFFFu, 1, true},         {0xBFFFFFFFu, 2, false},
      {0xF0000000u, 1, false},         {0x40000000u, 1, false},         {0xFFFFFFF0u, 0x10, false},
      {0xFFFFFFF1u, 0x10, false},      {0x7FFFFFFFu, 2, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ps2_stubs::guestRangeMapped(rdram, c.address, c.size), c.mapped) << std::hex << c.address << " " << c.size;
  EXPECT_FALSE(ps2_stubs::guestRangeMapped(nullptr, 0x1000, 4));
}

// --- Guest entries -------------------------------------------------------------------

TEST_F(SifTest, GuestEntriesReturnToTheCallerAndRunTheirOperation) {
  const auto entries = sifGuestEntries();
  EXPECT_EQ(entries.size(), 30u);
  std::vector<uint32_t> addresses;
  for (const SifGuestEntry& e : entries) addresses.push_back(e.address);
  std::sort(addresses.begin(), addresses.end());
  // After sorting, equal addresses would be neighbours, so finding no adjacent pair proves that no
  // two entries share an address.
  EXPECT_EQ(std::adjacent_find(addresses.begin(), addresses.end()), addresses.end());

  ASSERT_TRUE(bindSifGuestEntries());
  for (const SifGuestEntry& e : entries) registered.push_back(e.address);  // emptied again at the end
  struct Case {
    uint32_t address;
    uint32_t a0, a1;
    int32_t v0;
  };
  // The expected values tell the operations apart: the first returns a0 sign-extended (0xFFFFFFFE
  // gives -2), the second returns a1, and 0x3AC1F0 with 4 reads the SIF register that starts at
  // 0x20000.
  const Case cases[] = {{0x3B3E90, 0xFFFFFFFEu, 5, -2}, {0x3B3F80, 5, 77, 77}, {0x380660, 5, 5, 1},
                        {0x3AC180, 5, 5, -1},           {0x3AC1F0, 4, 0, 0x20000}, {0x3B2F28, 0x4321, 0, -1},
                        {0x3AF168, 0x2000, 0, 0},       {0x3AF3A8, 0x2100, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    GuestFunction f = ps2_runtime::guestTableEntry(c.address);
    ASSERT_NE(f, nullptr);
    R5900Context& ctx = prepare(c.a0, c.a1);
    // A recognisable return address: an entry has to act as a complete guest function and leave pc
    // here.
    ee_context::setGpr32(ctx, 31, 0x00123458);
    ctx.pc = c.address;
    f(rdram, &ctx, runtime.get());
    EXPECT_EQ(ctx.pc, 0x00123458u);
    EXPECT_EQ(ctx.r[2].s64[0], c.v0);
  }
  // The interrupt-handler entry is reported as unimplemented.
  R5900Context& ctx = prepare();
  EXPECT_THROW(ps2_runtime::guestTableEntry(0x3AE410)(rdram, &ctx, runtime.get()), std::runtime_error);
}

}  // namespace
}  // namespace zant::test
