// The Runtime Debugger's builders: which rows and texts each tab shows for
// the cases that decide them.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ee/ps2_sif_rpc.h"
#include "runtime/ps2_memory.h"
#include "shell/debug_views_ee.h"
#include "shell/debug_views_io.h"
#include "shell/debug_views_iop.h"

namespace zant::debugger {
namespace {

// The registers are pc, pc + 1, pc + 2 and pc + 3, so a builder that mixes them up gives a wrong
// number. Fields not set here are zero.
EeThreadRow threadRow(int32_t id, uint8_t status, uint32_t pc) {
  EeThreadRow row{};
  row.id = id;
  row.status = status;
  row.pc = pc;
  row.ra = pc + 1;
  row.sp = pc + 2;
  row.gp = pc + 3;
  return row;
}

// In the order pc, ra, sp, gp. No thread row below uses these values, so the result tells which
// source was taken.
constexpr MirrorWords kMirror{0x00100000, 0x00100004, 0x01FFFFF0, 0x00300000};
constexpr uint8_t kRun = 0, kWait = 2, kDormant = 5;

// The order of choice: inside a guest call, or with no rows, the mirror words are shown. Otherwise
// it is the row of the running thread, then the first row that isn't dormant, then simply the
// first row. In the fourth case thread 7 has no row and thread 1 is dormant, so thread 3 is shown.
TEST(CpuTab, ChoosesTheThreadRowOrTheMirrorWords) {
  struct Case {
    const char* what;
    std::vector<EeThreadRow> rows;
    int32_t running;
    bool inGuest;
    int32_t shownId;  // 0: the mirror words
  } cases[] = {
      {"empty table", {}, 1, false, 0},
      {"the running row", {threadRow(1, kWait, 0x1000), threadRow(2, kRun, 0x2000)}, 2, false, 2},
      {"inside a guest call", {threadRow(1, kRun, 0x1000)}, 1, true, 0},
      {"first row not dormant", {threadRow(1, kDormant, 0x1000), threadRow(3, kWait, 0x3000)}, 7, false, 3},
      {"every row dormant", {threadRow(4, kDormant, 0x4000), threadRow(5, kDormant, 0x5000)}, 9, false, 4},
  };
  for (const Case& c : cases) {
    EeSchedulerSnapshot snapshot;
    snapshot.threads = c.rows;
    snapshot.currentThreadId = c.running;
    const CpuHead head = buildCpuHead(snapshot, c.inGuest, kMirror, false);
    if (c.shownId == 0) {
      EXPECT_EQ(head.row, nullptr) << c.what;
      EXPECT_EQ(head.threadText, "") << c.what;
      EXPECT_EQ(head.clipboardText, "pc=0x00100000 ra=0x00100004 sp=0x01FFFFF0 gp=0x00300000") << c.what;
    } else {
      ASSERT_NE(head.row, nullptr) << c.what;
      EXPECT_EQ(head.row->id, c.shownId) << c.what;
      // Matches how the rows above were built: thread 3 has pc 0x3000, and its gp is 0x3003.
      const uint32_t pc = static_cast<uint32_t>(c.shownId) * 0x1000;
      EXPECT_EQ(head.pc, pc) << c.what;
      EXPECT_EQ(head.gp, pc + 3) << c.what;
    }
    EXPECT_EQ(head.executorLine, c.inGuest ? "EE executor: guest" : "EE executor: scheduler") << c.what;
  }

  EeSchedulerSnapshot snapshot;
  snapshot.threads = {threadRow(6, kWait, 0x6000)};
  // Wait kind 2 is SEMA. It appears after the status in the head text, and the last argument of
  // buildCpuHead turns the runtime line into the stop message.
  snapshot.threads[0].waitKind = 2;
  snapshot.currentThreadId = 6;
  const CpuHead head = buildCpuHead(snapshot, false, kMirror, true);
  EXPECT_EQ(head.threadText, "(thread 6: WAIT/SEMA)");
  EXPECT_EQ(head.runtimeLine, "Runtime: stop requested");
  EXPECT_TRUE(threadRows(EeSchedulerSnapshot{}).empty());
}

// The two low words have a column each, while the upper two share one with the higher word first:
// word 3, an underscore, word 2.
TEST(CpuTab, RegisterRowsShowTheLanesInTheirOrder) {
  ContextWords words;
  words.gpr[31][0] = 0x11111111;
  words.gpr[31][1] = 0x22222222;
  words.gpr[31][2] = 0x33333333;
  words.gpr[31][3] = 0x44444444;
  // Each value equals its register's index, so 0xC can only have come from cop0[12]. The line
  // doesn't follow index order, which makes a mix-up easy to miss otherwise.
  words.cop0[12] = 0xC;
  words.cop0[13] = 0xD;
  words.cop0[14] = 0xE;
  words.cop0[9] = 0x9;
  words.cop0[11] = 0xB;
  words.cop0[8] = 0x8;
  const TextRows rows = gprRows(words);
  ASSERT_EQ(rows.size(), 32u);
  EXPECT_EQ(rows[31], (std::vector<std::string>{"r31", "0x11111111", "0x22222222", "0x44444444_33333333"}));
  EXPECT_EQ(cop0Line(words), "Status=0x0000000C Cause=0x0000000D EPC=0x0000000E Count=0x00000009 "
                             "Compare=0x0000000B BadVAddr=0x00000008");
}

// Both name functions are asked for their last named value and the one after it, where they must
// answer "?" and not read past their names.
TEST(ThreadsTab, NamesUnknownStatesAndFormatsEveryColumn) {
  EXPECT_STREQ(threadStatusName(5), "DORMANT");
  EXPECT_STREQ(threadStatusName(6), "?");
  EXPECT_STREQ(threadWaitName(6), "MPEG");
  EXPECT_STREQ(threadWaitName(7), "?");
  EeSchedulerSnapshot snapshot;
  EeThreadRow t = threadRow(2, 1, 0x00200000);
  t.waitKind = 1;
  t.entry = 0x00200000;
  t.stack = 0x01F00000;
  t.stackSize = 0x4000;
  t.creationGp = 0x00300000;
  t.initialPriority = 64;
  t.currentPriority = 32;
  t.wakeupCount = 2;
  t.suspendCount = 1;
  t.invocationDepth = 3;
  snapshot.threads = {t};
  const TextRows rows = threadRows(snapshot);
  ASSERT_EQ(rows.size(), 1u);
  // Ties the row to the header list: a column added to one without the other fails here.
  EXPECT_EQ(rows[0].size(), std::size(kThreadColumns));
  EXPECT_EQ(rows[0][1], "READY");
  // The stack cell joins a hexadecimal base and a decimal size, 0x4000 being 16384. The priority
  // cell puts the current value before the initial one.
  EXPECT_EQ(rows[0][9], "0x01F00000/16384");
  EXPECT_EQ(rows[0][11], "32/64");
  EXPECT_EQ(rows[0][14], "3");
}

// A failed ASSERT in SetUp keeps the test body from running, so the tests can use the memory
// pointers without checking them.
class HexDump : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(memory.initialize()); }
  PS2Memory memory;
};

// The count is rounded up to whole rows of 16 bytes, with at least one row and at most 4096 bytes.
// So 0 bytes still give one row, 17 give two, and 5000 are cut to 4096, which is 256 rows.
TEST_F(HexDump, RowCountFollowsTheClampedByteCount) {
  const struct {
    uint32_t bytes;
    size_t rows;
  } cases[] = {{0, 1}, {5, 1}, {16, 1}, {17, 2}, {4096, 256}, {5000, 256}};
  for (const auto& c : cases)
    EXPECT_EQ(hexDumpRows(memory.rdram, 0x00100000, c.bytes).size(), c.rows) << c.bytes << " bytes";
}

TEST_F(HexDump, RowsStartOnSixteenByteBoundariesAndShowPrintableBytes) {
  // Probes both ends of the printable range, 0x20 to 0x7E: the tilde and the space appear as
  // themselves, 0x7F and 0x1F as dots. The copy below leaves out the terminating zero.
  const char text[] = "AB~\x7f\x1f z";
  std::memcpy(memory.rdram + 0x00100000, text, sizeof text - 1);
  // The start is rounded down to 0x00100000, but the count isn't raised to make up for it: 32
  // bytes stay two rows, not three.
  const std::vector<std::string> rows = hexDumpRows(memory.rdram, 0x00100008, 32);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], "00100000: 41 42 7E 7F 1F 20 7A 00 00 00 00 00 00 00 00 00  |AB~.. z.........|");
  EXPECT_EQ(rows[1].substr(0, 10), "00100010: ");
}

// Just the RDRAM pointer is passed, yet the scratchpad byte is found, so the dump reaches the
// scratchpad by another way, and release() must end that. An address with no memory behind it
// gives a row of text instead of a read.
TEST_F(HexDump, ScratchpadRowsOrInvalidWithoutIt) {
  memory.scratchpad[0] = 0x5A;
  EXPECT_EQ(hexDumpRows(memory.rdram, 0x70000000, 16)[0].substr(0, 13), "70000000: 5A ");
  EXPECT_EQ(hexDumpRows(memory.rdram, 0x13000000, 16)[0], "13000000: <invalid>");
  EXPECT_EQ(hexDumpRows(nullptr, 0x00100000, 16)[0], "00100000: <invalid>");
  memory.release();
  // A pointer that isn't null, so the missing scratchpad alone explains the invalid row.
  uint8_t rdram[64] = {};
  EXPECT_EQ(hexDumpRows(rdram, 0x70000000, 16)[0], "70000000: <invalid>");
}

TEST(DmaIoTab, ReadingTwiceGivesTheSameValueAndLeavesTheStartBit) {
  PS2Memory memory;
  ASSERT_TRUE(memory.initialize());
  // The value shown and the value stored differ on purpose: the row has 0x45, which is 0x145
  // without the start bit 0x100, while the stored word must still be 0x145 after two readings.
  // Drawing the tab may not disturb a running transfer.
  memory.storeIORegister(0x10009000, 0x00000145);  // VIF1_CHCR with STR
  memory.storeIORegister(0x10009010, 0x00123450);
  const TextRows first = ioRegisterRows(memory);
  const TextRows second = ioRegisterRows(memory);
  // The register list is fixed, and the indices below depend on its order: rows 11 and 12 are the
  // two registers stored above.
  ASSERT_EQ(first.size(), 21u);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first[11], (std::vector<std::string>{"VIF1_CHCR", "0x10009000", "0x00000045"}));
  EXPECT_EQ(first[12][2], "0x00123450");
  uint32_t stored = 0;
  ASSERT_TRUE(memory.storedIORegister(0x10009000, stored));
  EXPECT_EQ(stored, 0x145u);
  EXPECT_EQ(first.front()[0], "D_STAT");
  EXPECT_EQ(first.back()[0], "IPU_TO_CHCR");
}

// --- IOP/SIF and RPC History ---

IopSubsystem::Stats services() {
  IopSubsystem::Stats stats;
  // Three services for three cases: active with a SID and two metrics, inactive with a SID, and
  // active with no SID and three metrics. The last field of a metric selects hexadecimal.
  IopSubsystem::ServiceStats card{"mcserv", 0, {0x80000400}, true, {{"calls", 5, false}, {"last", 0x2A, true}}};
  IopSubsystem::ServiceStats sound{"libsd", 0, {0x80000701}, false, {}};
  IopSubsystem::ServiceStats counters{"counters", 0, {}, true, {{"a", 1, false}, {"b", 2, false}, {"c", 3, false}}};
  stats.services = {card, sound, counters};
  return stats;
}

// The fourth cell tells whether the guest has registered a server for the service's SID, and is
// "-" where there is no SID. Two metrics are written out, three shrink to their count, and none
// gives "-". A name is looked up among active services, so libsd's SID finds nothing.
TEST(IopSifTab, ServiceRowsNamesAndMetrics) {
  const IopSubsystem::Stats stats = services();
  ps2_syscalls::SifRpcView rpc;
  rpc.servers = {{0x80000400, 0}};
  const TextRows rows = hleServiceRows(stats, rpc);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"mcserv", "yes", "0x80000400", "yes", "calls=5, last=0x2a"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"libsd", "no", "0x80000701", "no", "-"}));
  EXPECT_EQ(rows[2], (std::vector<std::string>{"counters", "yes", "-", "-", "3"}));
  EXPECT_EQ(serviceNameOfSid(stats, 0x80000400), "mcserv");
  EXPECT_EQ(serviceNameOfSid(stats, 0x80000701), "") << "inactive service";
  EXPECT_EQ(serviceNameOfSid(stats, 0x12345678), "") << "no service";
}

TEST(IopSifTab, ServerAndClientRecordsReadFromGuestMemoryOrZero) {
  std::vector<uint8_t> rdram(PS2Memory::kRdramSize);
  // Writes a word straight into the guest image without a bounds check, so the addresses used must
  // lie inside rdram.
  const auto put = [&](uint32_t address, uint32_t value) { std::memcpy(rdram.data() + address, &value, 4); };
  put(0x1000 + 4, 0x00200000);   // function
  put(0x1000 + 36, 7);           // rpc number
  put(0x1000 + 40, 0x00400000);  // receive
  put(0x1000 + 44, 64);
  put(0x1000 + 64, 0x00500000);  // queue
  put(0x2000 + 16, 3);           // command
  put(0x2000 + 36, 0x1000);      // server record
  ps2_syscalls::SifRpcView rpc;
  // One server with a real record, one with record address 0 and one whose address is unmapped.
  // The last two still get a row, with the address as given and zeros for the fields. The rows are
  // ordered by SID, not as listed here.
  rpc.servers = {{0x80000400, 0x1000}, {0x80000001, 0}, {0x80000002, 0x03000000}};
  // Listed with the higher address first; the rows come out by client address, so 0x10 leads.
  rpc.clients = {{0x2000, {true, 9, 0x80000400}}, {0x10, {false, 0, 0x80000001}}};
  const IopSubsystem::Stats stats = services();
  const TextRows servers = serverRows(readServerRecords(rpc, rdram.data()), stats);
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[0], (std::vector<std::string>{"0x80000001", "", "0x00000000", "0x00000000", "0x00000000", "0",
                                                  "0x00000000", "0x00000000", "0x00000000/0", "0"}));
  EXPECT_EQ(servers[1][2], "0x03000000") << "an unmapped record";
  EXPECT_EQ(servers[1][3], "0x00000000");
  EXPECT_EQ(servers[2], (std::vector<std::string>{"0x80000400", "mcserv", "0x00001000", "0x00200000", "0x00000000",
                                                  "0", "0x00000000", "0x00500000", "0x00400000/64", "7"}));
  const TextRows clients = clientRows(readClientRecords(rpc, rdram.data()), stats);
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[0][0], "0x00000010");
  EXPECT_EQ(clients[1], (std::vector<std::string>{"0x00002000", "0x80000400", "mcserv", "1", "0x00000009",
                                                  "0x00000003", "0x00000000", "0x00000000", "0x00001000"}));
  // The two counts come from the tables filled above, the other numbers are the defaults of an
  // untouched view, where nextId starts at 1.
  EXPECT_EQ(sifStateLine(rpc),
            "initialized=0 servers=3 clients=2 nextId=1 packetIndex=0 serverIndex=0 activeQueue=0x00000000");
}

TEST(IopSifTab, ModulesSortedById) {
  ps2_syscalls::SifModuleRegistrySnapshot modules;
  // Given in the wrong order to prove the sorting. Of the two entries one is loaded, so the
  // summary says 2 tracked and loaded=1.
  modules.entries = {{3, "cdrom0:\\B.IRX", "b.irx", 1, false}, {1, "cdrom0:\\A.IRX", "a.irx", 2, true}};
  modules.nextId = 4;
  modules.moduleLogs = 6;
  EXPECT_EQ(moduleSummaryLine(modules), "Tracked modules: 2 loaded=1 nextId=4 moduleLogs=6");
  const TextRows rows = moduleRows(modules);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"1", "yes", "2", "a.irx", "cdrom0:\\A.IRX"}));
  EXPECT_EQ(rows[1][0], "3");
}

// Names are joined by commas without spaces. 0x20 has no name and adds nothing, not even a
// separator; taking it out of 0x1FF leaves eight bits for the eight names.
TEST(RpcHistoryTab, FlagNamesAndBytes) {
  const struct {
    uint32_t flags;
    const char* names;
  } cases[] = {{0x41, "nowait,unhandled"}, {0x20, ""}, {0, ""}, {0x1FF & ~0x20u,
      "nowait,hle,callback,bad-client,server,unhandled,fallback-copy,fallback-zero"}};
  for (const auto& c : cases) EXPECT_EQ(rpcFlagNames(c.flags), c.names) << c.flags;
  const uint8_t bytes[] = {0x00, 0xAB, 0x7F};
  EXPECT_EQ(hexByteText(bytes, 3), "00 AB 7F");
  EXPECT_EQ(hexByteText(bytes, 0), "");
}

// The history is shared by the whole program. Resetting it before each test makes sequences start
// at 1, which the expected numbers need, and resetting it afterwards leaves nothing for other
// tests.
class RpcRing : public ::testing::Test {
 protected:
  void SetUp() override { ps2_syscalls::resetSifRpcState(); }
  void TearDown() override { ps2_syscalls::resetSifRpcState(); }
  static void record(const char* op, uint32_t flags, uint32_t sid = 0x80000400) {
    ps2_syscalls::RpcHistoryEntry e;
    e.operation = op;
    e.flags = flags;
    e.sid = sid;
    ps2_syscalls::recordRpcHistory(e);
  }
};

// The number after nextSeq is historySequence, the last one given out: 0 before the first event,
// and 300 after 300 events in the next test.
TEST_F(RpcRing, NoEventRecorded) {
  const auto rpc = ps2_syscalls::sifRpcView();
  const auto entries = collectRpcHistory(rpc);
  EXPECT_EQ(rpcEventsLine(entries.size(), rpc.historySequence), "RPC events: 0 captured, nextSeq=0");
  EXPECT_TRUE(rpcTracerRows(entries, true, {}).empty());
  EXPECT_TRUE(rpcHistoryRows(entries, {}, {}).empty());
}

TEST_F(RpcRing, KeepsTheLastEventsOldestFirst) {
  // The ring holds 256 events, so the first 44 of 300 are overwritten and the oldest left is 300 -
  // 256 + 1 = 45.
  for (int i = 0; i < 300; ++i) record("CallRpc", 0);
  const auto rpc = ps2_syscalls::sifRpcView();
  const auto entries = collectRpcHistory(rpc);
  ASSERT_EQ(entries.size(), 256u);
  EXPECT_EQ(entries.front().sequence, 45u);
  EXPECT_EQ(entries.back().sequence, 300u);
  EXPECT_EQ(rpcEventsLine(entries.size(), rpc.historySequence), "RPC events: 256 captured, nextSeq=300");
  const TextRows rows = rpcHistoryRows(entries, {}, {});
  EXPECT_EQ(rows.front()[0], "45");
  EXPECT_EQ(rows.back()[0], "300");
}

// The events get sequences 1 to 6 in this order. "CallRpcX" is there to show that the operation
// must match as a whole: number 6 is unanswered, yet it is missing wherever the tables are
// narrowed to calls.
TEST_F(RpcRing, CheckBoxesNarrowTheirOwnTables) {
  record("InitRpc", 0);
  record("BindRpc", 0);
  record("CallRpc", ps2_syscalls::kRpcIopHandled);
  record("CallRpc", ps2_syscalls::kRpcUnanswered | ps2_syscalls::kRpcZeroed);
  record("RegisterRpc", 0);
  record("CallRpcX", ps2_syscalls::kRpcUnanswered);
  const auto entries = collectRpcHistory(ps2_syscalls::sifRpcView());
  const IopSubsystem::Stats stats = services();
  const auto seqs = [](const TextRows& rows) {
    std::vector<std::string> s;
    for (const auto& r : rows) s.push_back(r[0]);
    return s;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(seqs(rpcTracerRows(entries, true, stats)), (V{"4"})) << "only unhandled";
  EXPECT_EQ(seqs(rpcTracerRows(entries, false, stats)), (V{"3", "4"}));
  EXPECT_EQ(seqs(rpcHistoryRows(entries, {false, false, true}, stats)), (V{"1", "2", "3", "4", "5", "6"}));
  // Either of the first two boxes alone leaves the calls 3 and 4. With both on and the third off,
  // the same two remain.
  EXPECT_EQ(seqs(rpcHistoryRows(entries, {true, false, true}, stats)), (V{"3", "4"}));
  EXPECT_EQ(seqs(rpcHistoryRows(entries, {false, true, true}, stats)), (V{"3", "4"}));
  EXPECT_EQ(seqs(rpcHistoryRows(entries, {true, true, false}, stats)), (V{"3", "4"}));
  const TextRows tracer = rpcTracerRows(entries, true, stats);
  EXPECT_EQ(tracer[0][2], "mcserv");
  // Default filters keep the three earlier events, so index 3 is sequence 4. Column 19 is the last
  // one, the flags.
  EXPECT_EQ(rpcHistoryRows(entries, {}, stats)[3][19], "unhandled,fallback-zero");
}

// --- PAD and File/CD ---

TEST(PadTab, PressedNamesOfActiveLowWords) {
  // A cleared bit means pressed, and names follow the bits from the lowest up. 0xBFFF clears bit
  // 14, Cross; 0xFFEF clears bit 4, Up; 0xBFEF clears both and names Up first.
  const struct {
    uint16_t word;
    const char* names;
  } cases[] = {{0xFFFF, "none"}, {0xBFFF, "Cross"}, {0xFFEF, "Up"}, {0xBFEF, "Up, Cross"},
               {0x0000, "Select, L3, R3, Start, Up, Right, Down, Left, L2, R2, L1, R1, Triangle, Circle, Cross, Square"}};
  for (const auto& c : cases) EXPECT_EQ(padPressedNames(c.word), c.names) << std::hex << c.word;
}

TEST(PadTab, PortRowsNameTheSource) {
  ps2_stubs::PadSnapshot pad;
  // Port 0 has both sources marked, and the override wins. Port 1 has the host alone and reads
  // "backend"; a snapshot with neither reads "fallback".
  pad.ports[0].overrideUsed = 1;
  pad.ports[0].hostUsed = 1;
  pad.ports[0].buttons = 0xBFFF;
  pad.ports[0].analog = 1;
  pad.ports[1].hostUsed = 1;
  pad.ports[1].buttons = 0xFFFF;
  pad.ports[1].reading[0] = 0xAB;
  const TextRows rows = padPortRows(pad);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].size(), std::size(kPadPortColumns));
  EXPECT_EQ(rows[0][3], "analog");
  EXPECT_EQ(rows[0][9], "override");
  EXPECT_EQ(rows[0][11], "Cross");
  EXPECT_EQ(rows[1][3], "digital");
  EXPECT_EQ(rows[1][9], "backend");
  EXPECT_EQ(padPortRows(ps2_stubs::PadSnapshot{})[0][9], "fallback");
  EXPECT_EQ(padReadingBytes(pad, 1).substr(0, 6), "AB 00 ");
  // Three characters per byte, the trailing space included, so 96 characters are 32 bytes.
  EXPECT_EQ(padReadingBytes(pad, 1).size(), 96u);
  EXPECT_EQ(padOverrideLine(pad), "override buttons=0xFFFF lx=128 ly=128 rx=128 ry=128");
}

TEST(FileCdTab, FileRowsAndEmptyPaths) {
  zant::disc::CdvdSnapshot cd;
  // The third cell is the end sector, start plus count: 0x100 + 16 = 0x110. The second file has an
  // empty host path, which must show as "<empty>" and not as a blank cell.
  cd.registered.push_back({"DATA/A.BIN", "/disc/DATA/A.BIN", 32768, 0x100, 16});
  cd.registered.push_back({"B", "", 0, 0x200, 0});
  const TextRows rows = cdFileRows(cd);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"DATA/A.BIN", "0x00000100", "0x00000110", "16", "32768",
                                               "/disc/DATA/A.BIN"}));
  EXPECT_EQ(rows[1][5], "<empty>");
  EXPECT_EQ(pathText({}), "<empty>");
  EXPECT_EQ(fileDescriptorRows({}).size(), 0u);
  // Out of order on purpose: descriptor 3 has to come before 7. The fourth field, empty here, has
  // no cell of its own.
  const TextRows fds = fileDescriptorRows({{7, "host0", "host0:b", ""}, {3, "cdrom0", "cdrom0:\\A;1", ""}});
  EXPECT_EQ(fds[0], (std::vector<std::string>{"3", "cdrom0", "cdrom0:\\A;1"}));
  ps2_stubs::MemoryCardSnapshot cards;
  // Port 0 keeps its defaults and so shows "<empty>" for its host root. In port 1 the third cell
  // stays truly blank, since the placeholder is for host paths.
  cards.ports[1].port = 1;
  cards.ports[1].hostRoot = "/cards/mc1";
  cards.openFiles.push_back({2, 0, ""});
  EXPECT_EQ(cardPortRows(cards)[0][3], "<empty>");
  EXPECT_EQ(cardPortRows(cards)[1], (std::vector<std::string>{"1", "1", "", "/cards/mc1"}));
  EXPECT_EQ(cardFileRows(cards)[0], (std::vector<std::string>{"2", "0", "<empty>"}));
  EXPECT_EQ(cardStateLine(cards), "lastCmd=0x0 lastResult=0 nextFd=1 cvCursor=0 openFiles=1");
}

}  // namespace
}  // namespace zant::debugger
