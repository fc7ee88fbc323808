// The DMA library stubs over the memory map's DMA controller: channel
// lookup, the register writes of a send in their order (through a recorder
// in front of the memory map), transfers reaching the VIF1 and GIF peers,
// the interrupt entries, the one busy poll, the environment and the trace.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "runtime/ps2_runtime.h"
#include "stubs/dma_stubs.h"
#include "tests/support/dma_peers.h"
#include "tests/support/guest_doubles.h"
#include "tests/support/stub_kit.h"

namespace zant::test {
namespace {

using namespace ps2_stubs;
using Write = DmaRegisterWrite;

// Calls the DMA stubs as a guest would and checks them through separate logs: register writes from
// dmaRegisterWrites(), payloads in the peers' events, and interrupts noted by a scheduler double.
// The fixture connects the recording batcher and the double to the runtime, and its helpers lay
// out tags in guest memory and join received bytes. Because the logs accumulate, a test that loops
// over rows clears the log it compares before each send.
constexpr uint32_t kVif0 = 0x10008000, kVif1 = 0x10009000, kGif = 0x1000A000, kSif0 = 0x1000C000;

class DmaStubTest : public StubRuntimeTest {
 protected:
  void SetUp() override {
    StubRuntimeTest::SetUp();
    recordSink(batcher);
    runtime->memory.gifBatcher = &batcher;
    // The raw pointer is taken before the move, since the runtime owns the double afterwards. The
    // tests only read and clear it.
    auto owned = std::make_unique<SchedulerDouble>();
    scheduler = owned.get();
    runtime->setScheduler(std::move(owned));
  }

  uint32_t stored(uint32_t address) {
    uint32_t v = 0;
    runtime->memory.storedIORegister(address, v);
    return v;
  }
  void put64(uint32_t offset, uint64_t v) { std::memcpy(rdram + offset, &v, 8); }
  // Builds a 16-byte DMA tag: the quadword count in the low bits, the id from bit 28, the address
  // in the upper word, then two free words. Id 3, count 2 and address 0x3000 give
  // 0x0000300030000002. The count is not masked, so it must fit 16 bits.
  void putTag(uint32_t offset, uint32_t id, uint32_t qwc, uint32_t addr = 0, uint32_t w2 = 0, uint32_t w3 = 0) {
    put64(offset, qwc | (uint64_t(id) << 28) | (uint64_t(addr) << 32));
    std::memcpy(rdram + offset + 8, &w2, 4);
    std::memcpy(rdram + offset + 12, &w3, 4);
  }
  // Joins the payloads of one event kind in order, so a comparison does not depend on how a
  // transfer was split into events.
  std::vector<uint8_t> received(PeerEvent::Kind kind) {
    std::vector<uint8_t> out;
    for (const PeerEvent& e : peers.only(kind)) out.insert(out.end(), e.bytes.begin(), e.bytes.end());
    return out;
  }

  DmaPeers& peers = dmaPeers();
  GifBatcher batcher;
  // Not owned; valid only while the runtime keeps this scheduler.
  SchedulerDouble* scheduler = nullptr;
};

TEST_F(DmaStubTest, DesignatorsResolveToChannelBases) {
  // The three records cover a channel address in the first word, one in the second word, and
  // neither.
  const uint32_t vif1Record[] = {kVif1, 0};
  const uint32_t gifRecord[] = {0, kGif};
  const uint32_t noRecord[] = {0x1234, 0x5678};
  std::memcpy(rdram + 0x2000, vif1Record, 8);
  std::memcpy(rdram + 0x2010, gifRecord, 8);
  std::memcpy(rdram + 0x2020, noRecord, 8);
  // 10 is one past the last channel index, so it is read as the address of a record. The base of
  // channel 9 is planted there, at an unaligned address, and must be found.
  std::memcpy(rdram + 10, &kDmaChannelBases[9], 4);
  struct Row {
    uint32_t designator;
    uint32_t base;
  };
  // A designator may be an index, a register address or a record address. Register addresses lose
  // their low byte, so 0x1000C8FC gives 0x1000C800, while 0x1000E000 belongs to no channel and
  // gives 0.
  const Row rows[] = {
      {kVif1, kVif1},        {1, kVif1},       {0x10009010, kVif1}, {0x100090F0, kVif1}, {0x80002000, kVif1},
      {0x00002010, kGif},    {0, kVif0},       {9, 0x1000D400},     {10, 0x1000D400},    {0x00002020, 0},
      {0x1000E000, 0},       {0x1000C8FC, 0x1000C800},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.designator);
    EXPECT_EQ(resolveDmaChannel(rdram, r.designator), r.base);
    EXPECT_TRUE(v0IsWhole(call(dmaGetChannel, {r.designator}), static_cast<int32_t>(r.base)));
  }
  // Without guest memory a record cannot be read and gives 0, but an index still resolves because
  // it needs no memory.
  EXPECT_EQ(resolveDmaChannel(nullptr, 0x80002000), 0u);
  EXPECT_EQ(resolveDmaChannel(nullptr, 2), kGif);
}

TEST_F(DmaStubTest, NormalSendWritesQwcMadrTadrThenChcr) {
  struct Row {
    uint32_t size;
    uint32_t qwc;
  };
  // Sizes up to 0xFFFF are taken as quadword counts. Larger ones are taken as bytes and rounded up
  // to quadwords: 0x10001 becomes 0x1001, and 0x200000 would be 0x20000, so it is held at 0xFFFF.
  const Row rows[] = {{0, 0}, {0x100, 0x100}, {0xFFFF, 0xFFFF}, {0x10000, 0x1000}, {0x10001, 0x1001}, {0x200000, 0xFFFF}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.size);
    dmaRegisterWrites().clear();
    EXPECT_TRUE(v0IsWhole(call(dmaSendImmediate, {5, 0x80012340, r.size}), 0));
    // CHCR must come last because its start bit, 0x100, sets the transfer going with whatever the
    // other registers hold. 0x181 is that bit with the tag interrupt bit 0x80 and the from-memory
    // direction bit 1.
    const std::vector<Write> expected = {
        {kSif0 + 0x20, r.qwc}, {kSif0 + 0x10, 0x12340}, {kSif0 + 0x30, 0x12340}, {kSif0, 0x181}};
    EXPECT_EQ(dmaRegisterWrites(), expected);
  }
  // TTE carries over into the new CHCR; a chain send clears MADR and QWC.
  runtime->memory.storeIORegister(kSif0, 0x40);
  dmaRegisterWrites().clear();
  call(sceDmaSend, {kSif0, 0x00100000});
  // 0x1C5 is the normal 0x181 plus 4 for chain mode and the 0x40 stored just above.
  const std::vector<Write> chain = {{kSif0 + 0x20, 0}, {kSif0 + 0x10, 0}, {kSif0 + 0x30, 0x100000}, {kSif0, 0x1C5}};
  EXPECT_EQ(dmaRegisterWrites(), chain);
}

TEST_F(DmaStubTest, AddressFormsForMadrAndTadr) {
  struct Row {
    uint32_t guest;
    uint32_t form;
  };
  // Addresses are cut to 29 bits, except those that fall in the 16 KB scratchpad at 0x70000000.
  // 0xF0003FF0 is its last quadword and keeps the 0x7 prefix; 0xF0004000 is just past it and
  // becomes 0x10004000.
  const Row rows[] = {
      {0x80012340, 0x00012340}, {0xA0012340, 0x00012340}, {0x30000010, 0x10000010}, {0x00012340, 0x00012340},
      {0xF0000100, 0x70000100}, {0x70000100, 0x70000100}, {0xF0003FF0, 0x70003FF0}, {0xF0004000, 0x10004000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.guest);
    EXPECT_EQ(dmaAddressForm(r.guest), r.form);
    dmaRegisterWrites().clear();
    call(dmaSendImmediate, {kSif0, r.guest, 16});
    // A fatal check, because the next two lines index into the log.
    ASSERT_EQ(dmaRegisterWrites().size(), 4u);
    EXPECT_EQ(dmaRegisterWrites()[1].second, r.form);
    EXPECT_EQ(dmaRegisterWrites()[2].second, r.form);
  }
}

TEST_F(DmaStubTest, ChainOfCntRefEndReachesVif1AndGif) {
  for (uint32_t base : {kVif1, kGif}) {
    SCOPED_TRACE(base);
    peers.events.clear();
    scheduler->interrupts.clear();
    // CNT with one quadword, REF of two quadwords elsewhere, END with one.
    putTag(0x1000, 1, 1, 0, 0x11, 0x22);
    put64(0x1010, 0xAAAAAAAAAAAAAAAAull);
    put64(0x1018, 0xBBBBBBBBBBBBBBBBull);
    putTag(0x1020, 3, 2, 0x3000);
    for (uint32_t i = 0; i < 4; ++i) put64(0x3000 + 8 * i, 0xC000000000000000ull + i);
    putTag(0x1030, 7, 1);
    put64(0x1040, 0xDDDDDDDDDDDDDDDDull);
    put64(0x1048, 0xEEEEEEEEEEEEEEEEull);
    OutputCapture out;
    EXPECT_TRUE(v0IsWhole(call(sceDmaSend, {base, 0x80001000}), 0));

    // Only the data quadwords are expected, 64 bytes in all. The tags stay out, including the 0x11
    // and 0x22 in the first one, because tag transfer (0x40) is not set in CHCR.
    std::vector<uint8_t> expected(rdram + 0x1010, rdram + 0x1020);
    expected.insert(expected.end(), rdram + 0x3000, rdram + 0x3020);
    expected.insert(expected.end(), rdram + 0x1040, rdram + 0x1050);
    EXPECT_EQ(received(base == kVif1 ? PeerEvent::Vif1 : PeerEvent::GifAdd), expected);
    // One entry for the whole chain, not one per tag; the second number is the channel index.
    EXPECT_EQ(scheduler->interrupts, (std::vector<std::pair<uint32_t, uint32_t>>{{1, base == kVif1 ? 1u : 2u}}));
    const std::string ch = base == kVif1 ? "10009000" : "1000a000";
    const std::string send = "[sceDmaSend] ch=0x" + ch + " madr=0x0 qwc=0x0 tadr=0x1000 chcr=0x185\n";
    // The second trace line decodes the first tag of the chain, which is why 0x11 and 0x22 show up
    // here though they are not sent.
    const std::string head =
        "[sceDmaSend:head] ch=0x" + ch + " tagQwc=0x1 id=0x1 irq=0x0 addr=0x0 w2=0x11 w3=0x22\n";
    EXPECT_EQ(out.out(), send + head);
    EXPECT_EQ(out.log(), (std::vector<std::string>{send, head}));
  }
}

TEST_F(DmaStubTest, InterruptEntriesOfASend) {
  struct Row {
    const char* name;
    uint32_t channel;
    uint32_t size;
    std::vector<std::pair<uint32_t, uint32_t>> raised;
  };
  rdram[0x5000] = 0;
  // A send that moves data raises one entry, not its own end plus the fallback. Sends of size 0
  // show the fallback alone, which channels 1 and 2 have and channel 5 lacks.
  const Row rows[] = {
      {"vif0 transfer raises its own end", 0, 1, {{1, 0}}},
      {"gif without a transfer: the fallback entry", 2, 0, {{1, 2}}},
      {"vif1 without a transfer", 1, 0, {{1, 1}}},
      {"sif0 has no fallback", 5, 0, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    scheduler->interrupts.clear();
    call(dmaSendImmediate, {r.channel, 0x5000, r.size});
    EXPECT_EQ(scheduler->interrupts, r.raised);
    EXPECT_EQ(ps2_runtime::pendingDmaInterrupts.load(), 0u);
  }
  // Entries queued before the send are delivered with it, in list order.
  runtime->memory.queueDmaInterrupt(7);
  runtime->memory.queueDmaInterrupt(3);
  scheduler->interrupts.clear();
  // An empty send on channel 5 raises nothing itself, so the list shows just the queued entries. 7
  // before 3 proves they are not sorted by channel.
  call(dmaSendImmediate, {5, 0x5000, 0});
  EXPECT_EQ(scheduler->interrupts, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 7}, {1, 3}}));
}

TEST_F(DmaStubTest, EachSendMakesOneBusyPoll) {
  struct Step {
    Stub stub;
    std::vector<uint32_t> args;
    int32_t v0;
  };
  // The rows share state, so their order matters. A send leaves one busy answer, which the next
  // polling sync uses up; a sync with mode 0 also uses it up but returns 0. Index 5 and kSif0
  // share one count, since it belongs to the channel and not to the designator.
  const Step steps[] = {
      {dmaSendImmediate, {kVif0, 0x5000, 1}, 0},
      {dmaSync, {kVif0, 1}, 1},
      {dmaSync, {kVif0, 1}, 0},
      {dmaSendImmediate, {kVif0, 0x5000, 1}, 0},
      {dmaSync, {kVif0, 0}, 0},
      {dmaSync, {kVif0, 1}, 0},
      {sceDmaSend, {kSif0, 0x5000}, 0},
      {sceDmaSend, {kSif0, 0x5000}, 0},  // set to 1, not added
      {dmaSync, {6 - 1, 2}, 1},
      {dmaSync, {kSif0, 2}, 0},
      {dmaSync, {0x1000E000, 1}, -1},
  };
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    R5900Context c = stubContext({});
    for (size_t k = 0; k < s.args.size(); ++k) c.r[4 + k].u64[0] = s.args[k];
    {
      OutputCapture quiet;
      s.stub(rdram, &c, runtime.get());
    }
    EXPECT_TRUE(v0IsWhole(c, s.v0)) << v0(c);
  }
  EXPECT_EQ(dmaPendingSyncs(kVif0), 0u);
  // Without a runtime nothing is sent or waited for.
  EXPECT_EQ(v0(call(dmaSync, {kVif0, 1}, nullptr)), -1);
  EXPECT_EQ(v0(call(sceDmaSend, {kVif0, 0x5000}, nullptr)), -1);
  EXPECT_EQ(v0(call(dmaSendImmediate, {0x1000E000, 0x5000, 1})), -1);
  // None of the refused calls may leave a busy answer behind.
  EXPECT_EQ(dmaPendingSyncs(kVif0), 0u);
}

TEST_F(DmaStubTest, NoTraceAfterTheSixtyFourthSend) {
  OutputCapture out;
  // The size doubles as a serial number: the 64th send prints qwc=0x3f, and the 65th would print
  // qwc=0x40.
  for (uint32_t i = 0; i < kDmaSendTraceLimit + 3; ++i) call(dmaSendImmediate, {kSif0, 0x5000, i});
  const std::string& text = out.out();
  size_t lines = 0;
  for (size_t at = text.find("[sceDmaSend]"); at != std::string::npos; at = text.find("[sceDmaSend]", at + 1)) ++lines;
  EXPECT_EQ(lines, kDmaSendTraceLimit);
  EXPECT_NE(text.find("qwc=0x3f tadr"), std::string::npos);
  EXPECT_EQ(text.find("qwc=0x40 tadr"), std::string::npos);
  EXPECT_EQ(out.log().size(), kDmaSendTraceLimit);
}

TEST_F(DmaStubTest, ResetAndEnvironmentProgramTheController) {
  call(dmaReset, {});
  // The controller is switched off first and enabled last, so the other registers are cleared
  // while it is idle.
  const std::vector<Write> reset = {{kDmaCtrl, 0}, {kDmaPcr, 0}, {kDmaSqwc, 0}, {kDmaRbor, 0},
                                    {kDmaRbsr, 0}, {kDmaStadr, 0}, {kDmaCtrl, 1}};
  EXPECT_EQ(dmaRegisterWrites(), reset);

  struct Row {
    uint8_t source, drain, mfifo, release;
    int32_t v0;
    uint32_t ctrl;  // D_CTRL after a good record
  };
  // Each row starts from the D_CTRL left by the row before, so reordering changes the results. A
  // release of n from 1 to 6 sets RELE and stores n - 1 in RCYC, so 6 gives 5 << 8. Release 0
  // keeps the old RCYC: 3 << 8 from the fourth row loses bit 8 and becomes 2 << 8 in the fifth.
  // The error code tells which field was out of range.
  const Row rows[] = {
      // STS from source, STD from drain, MFD from the MFIFO index; RELE and RCYC.
      {5, 1, 2, 6, 0, 0x1u | 0x2 | (3u << 2) | (1u << 4) | (1u << 6) | (5u << 8)},
      {8, 2, 1, 2, 0, 0x1u | 0x2 | (2u << 2) | (2u << 4) | (2u << 6) | (1u << 8)},
      // RELE off, RCYC kept, except bit 8: the guest-visible read of D_CTRL
      // clears it as it clears a channel's STR.
      {3, 6, 0, 0, 0, 0x1u | (3u << 4) | (3u << 6)},
      {3, 6, 0, 4, 0, 0x1u | 0x2 | (3u << 4) | (3u << 6) | (3u << 8)},
      {0, 0, 0, 0, 0, 0x1u | (2u << 8)},
      {0, 9, 9, 1, 0, 0x1u | 0x2},
      {10, 0, 0, 0, -1, 0},
      {0, 10, 0, 0, -2, 0},
      {0, 0, 10, 0, -3, 0},
      {0, 0, 0, 7, -4, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << int(r.source) << " " << int(r.drain) << " " << int(r.mfifo) << " "
                                    << int(r.release));
    // Four single-byte fields, then the little-endian words 1 to 4, whose distinct values show
    // which register each one reaches.
    const uint8_t record[20] = {r.source, r.drain, r.mfifo, r.release, 1, 0, 0, 0, 2, 0, 0, 0,
                                3, 0, 0, 0, 4, 0, 0, 0};
    std::memcpy(rdram + 0x6000, record, sizeof record);
    dmaRegisterWrites().clear();
    EXPECT_TRUE(v0IsWhole(call(dmaPutEnvironment, {0x80006000}), r.v0));
    // A refused record must be rejected before the first register write, not halfway through.
    if (r.v0 != 0) {
      EXPECT_TRUE(dmaRegisterWrites().empty());
      continue;
    }
    const std::vector<Write> expected = {{kDmaCtrl, r.ctrl}, {kDmaPcr, 1}, {kDmaSqwc, 2}, {kDmaRbor, 3}, {kDmaRbsr, 4}};
    EXPECT_EQ(dmaRegisterWrites(), expected);
  }
  EXPECT_EQ(v0(call(dmaPutEnvironment, {0x6000}, nullptr)), -1);
}

TEST_F(DmaStubTest, ReportedEntriesEndTheGameThread) {
  struct Row {
    Stub stub;
    const char* name;
  };
  const Row rows[] = {{sceDmaRecv, "sceDmaRecv"}, {sceDmaRecvN, "sceDmaRecvN"}, {sceDmaRecvI, "sceDmaRecvI"},
                      {sceDmaWatch, "sceDmaWatch"}, {sceDmaPause, "sceDmaPause"}};
  for (const Row& r : rows) {
    // Declared outside the try block so that the captured text can still be read after the throw.
    OutputCapture out;
    R5900Context c = stubContext({1, 2, 3, 4});
    try {
      r.stub(rdram, &c, runtime.get());
      // Without this a stub that returned normally would skip the catch block and its check.
      ADD_FAILURE() << r.name << " returned";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Unimplemented PS2 stub called: ") + r.name);
    }
    EXPECT_NE(out.err().find(std::string("name=") + r.name), std::string::npos);
  }
}

}  // namespace
}  // namespace zant::test
