// Each Runtime Debugger tab drawn in a headless Dear ImGui frame: over fake
// inputs and over a fresh runtime, with the tables it must draw, and its
// buttons and check boxes pressed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gs/gs_front_end.h"
#include "runtime/ps2_runtime.h"
#include "shell/debug_panel.h"
#include "shell/debug_views_ee.h"
#include "shell/debug_views_gs.h"
#include "shell/debug_views_io.h"
#include "shell/debug_views_iop.h"
#include "shell/debug_views_log.h"
#include "tests/support/imgui_headless.h"
#include "tests/support/temp_dir.h"

namespace zant::debugger {
namespace {

// What a drawn table must look like: its ImGui id, its column count and the labels at both ends. A
// column added, dropped or moved at an end shows up without listing the labels between.
struct TableShape {
  const char* id;
  int columns;
  const char* first;
  const char* last;
};

const std::vector<TableShape> kCpuTables = {{"gpr", 4, "Reg", "Hi64[2:3]"}};
const std::vector<TableShape> kThreadsTables = {{"threads", 15, "ID", "Inv"}};
const std::vector<TableShape> kKernelTables = {{"semas", 7, "ID", "Deleted"}, {"evf", 6, "ID", "Deleted"}};
const std::vector<TableShape> kIoTables = {{"ioregs", 3, "Name", "Value"}};
const std::vector<TableShape> kIopTables = {{"iop_modules", 5, "ID", "Path"},
                                            {"iop_hle_services", 5, "Service", "Metrics"},
                                            {"rpc_servers", 10, "SID", "rpc#"},
                                            {"rpc_clients", 9, "client*", "server*"}};
const std::vector<TableShape> kRpcTables = {{"iop_rpc_tracer", 9, "Seq", "Recv[0..15]"},
                                            {"rpc_history", 20, "Seq", "Flags"}};
const std::vector<TableShape> kPadTables = {{"pad_ports", 15, "Port", "Mask"}};
const std::vector<TableShape> kFileTables = {{"fileio_fds", 3, "FD", "Path"},
                                             {"cd_files", 6, "Key", "Host path"},
                                             {"mc_ports", 4, "Port", "Host root"},
                                             {"mc_open_files", 3, "FD", "Host path"}};
const std::vector<TableShape> kGsTables = {{"gspriv", 4, "Reg", "Split"}, {"gs_history", 16, "Seq", "Present"}};
const std::vector<TableShape> kLogTables = {{"runtime_logs", 2, "Seq", "Text"}};
// The Memory tab has no table to look for, so expectTables loops over nothing and the case just
// has to draw.
const std::vector<TableShape> kNoTables = {};

// At namespace scope because the sink is a lambda without captures. SetUp empties it, so a test
// can't pass on text copied by the one before.
std::string clipboard;

class TabDrawing : public ::testing::Test {
 protected:
  void SetUp() override {
    clipboard.clear();
    setClipboardSink([](const char* text) { clipboard = text; });
    ASSERT_TRUE(runtime_.memory.initialize());
  }
  void TearDown() override { setClipboardSink(nullptr); }

  // Looks at what the last frame drew, so call it right after ui_.frame. The size check is an
  // ASSERT because front() and back() need at least one label; it leaves this function, not the
  // calling test.
  void expectTables(const std::vector<TableShape>& shapes, const char* tab) {
    for (const TableShape& s : shapes) {
      const std::vector<std::string> labels = ui_.columns(s.id);
      ASSERT_EQ(static_cast<int>(labels.size()), s.columns) << tab << " " << s.id;
      EXPECT_EQ(labels.front(), s.first) << tab << " " << s.id;
      EXPECT_EQ(labels.back(), s.last) << tab << " " << s.id;
    }
  }

  // The order matters: inDir_ is built from dir_, and members are destroyed in reverse, so inDir_
  // goes before the folder does. The dumps use a relative path and land in this folder.
  zant::test::TempDir dir_;
  zant::test::WorkingDirectory inDir_{dir_.path()};
  zant::test::HeadlessImGui ui_;
  PS2Runtime runtime_;
  DebugPanel panel_;
};

EeSchedulerSnapshot fakeScheduler() {
  EeSchedulerSnapshot s;
  s.currentThreadId = 1;
  // The remainders run one past the named values: id 6 gets status 6 and id 7 gets wait kind 7,
  // which have no name and show as "?". Forty rows repeat the mix several times.
  for (int32_t id = 1; id <= 40; ++id) {
    EeThreadRow row{};
    row.id = id;
    row.status = static_cast<uint8_t>(id % 7);
    row.waitKind = static_cast<uint8_t>(id % 8);
    s.threads.push_back(row);
  }
  s.semaphores = {{1, 0, 1, 2}, {2, 3, 5, 0}};
  s.eventFlags = {{1, 0x3, 0x1, 0, 1}};
  return s;
}

TEST_F(TabDrawing, EachTabOverItsFakeInputs) {
  const EeSchedulerSnapshot scheduler = fakeScheduler();
  ContextWords context;
  context.gpr[4][0] = 0x1234;
  IopSubsystem::Stats stats;
  // One active service with a SID and a metric beside an inactive one with neither, so both the
  // filled and the empty cells are drawn.
  stats.services = {{"mcserv", 0, {0x80000400}, true, {{"calls", 3, false}}}, {"empty", 0, {}, false, {}}};
  stats.moduleMessages = {"module fell back"};
  ps2_syscalls::SifModuleRegistrySnapshot modules;
  modules.entries = {{1, "cdrom0:\\A.IRX", "a.irx", 1, true}};
  // The SID is the one mcserv lists above, so a name can be found for server and client. The
  // record addresses 0x1000 and 0x2000 are read from the runtime's guest memory, passed to the
  // view below.
  ps2_syscalls::SifRpcView rpc;
  rpc.servers = {{0x80000400, 0x1000}};
  rpc.clients = {{0x2000, {true, 1, 0x80000400}}};
  // Sequence 2 is the one CallRpc among binds, which gives the tracer table a row, as it lists
  // calls. Flags 0x41 read as "nowait,unhandled".
  for (uint64_t seq = 1; seq <= 3; ++seq) {
    rpc.history[seq].sequence = seq;
    rpc.history[seq].operation = seq == 2 ? "CallRpc" : "BindRpc";
    rpc.history[seq].flags = 0x41;
    rpc.history[seq].sendCaptured = 4;
  }
  rpc.historySequence = 3;
  ps2_stubs::PadSnapshot pad;
  HostPaths paths;
  zant::disc::CdvdSnapshot cd;
  cd.registered.push_back({"A", "/a", 2048, 0x100, 1});
  ps2_stubs::MemoryCardSnapshot cards;
  cards.openFiles.push_back({1, 0, "/mc0/x"});
  const std::vector<OpenFileRow> files = {{3, "host0", "host0:a", "/a"}};
  // Nothing has been pushed to this front end, so gs_history must be drawn with its headers even
  // when it has no rows.
  GsFrontEnd gs;
  const GsPrivileged regs{};

  // The closures hold references to the locals above and tables refers to the lists at the top, so
  // this array must not outlive the test body.
  const struct {
    const char* tab;
    std::function<void()> draw;
    const std::vector<TableShape>& tables;
  } tabs[] = {
      {"CPU", [&] { drawCpuView(buildCpuHead(scheduler, false, {}, false), context, true); }, kCpuTables},
      {"Threads", [&] { drawThreadsView(scheduler); }, kThreadsTables},
      {"Kernel", [&] { drawKernelView(scheduler); }, kKernelTables},
      {"IOP/SIF", [&] { drawIopSifView(stats, modules, rpc, runtime_.memory.rdram); }, kIopTables},
      {"RPC History", [&] { drawRpcHistoryView(stats, rpc); }, kRpcTables},
      {"PAD", [&] { drawPadView(pad); }, kPadTables},
      {"File/CD", [&] { drawFileCdView(paths, files, cd, cards); }, kFileTables},
      {"GS", [&] { drawGsView(gs, regs); }, kGsTables},
      {"DMA/IO", [&] { drawIoView(ioRegisterRows(runtime_.memory)); }, kIoTables},
      {"Logs", [&] { DebugPanel::drawLogsTab(); }, kLogTables},
      {"Memory", [&] { drawMemoryView(panel_, {}, runtime_.memory.rdram); }, kNoTables},
  };
  for (const auto& t : tabs) {
    ui_.frame(t.draw);
    expectTables(t.tables, t.tab);
  }
  // Without "Registers" the CPU tab draws no register table.
  ui_.frame([&] { drawCpuView(buildCpuHead(scheduler, false, {}, false), context, false); });
  EXPECT_EQ(ui_.table("gpr"), nullptr);
}

// The same tables, but here the DebugPanel functions gather the inputs themselves from a runtime
// that has run nothing. A table must not disappear because its source is empty.
TEST_F(TabDrawing, EachTabOverAFreshRuntime) {
  const struct {
    const char* tab;
    std::function<void()> draw;
    const std::vector<TableShape>& tables;
  } tabs[] = {
      {"CPU", [&] { DebugPanel::drawCpuTab(runtime_, true); }, kCpuTables},
      {"Threads", [&] { DebugPanel::drawThreadsTab(runtime_); }, kThreadsTables},
      {"Kernel", [&] { DebugPanel::drawKernelTab(runtime_); }, kKernelTables},
      {"IOP/SIF", [&] { DebugPanel::drawIopSifTab(runtime_); }, kIopTables},
      {"RPC History", [&] { DebugPanel::drawRpcHistoryTab(runtime_); }, kRpcTables},
      {"PAD", [&] { DebugPanel::drawPadTab(); }, kPadTables},
      {"File/CD", [&] { DebugPanel::drawFileCdTab(runtime_); }, kFileTables},
      {"GS", [&] { DebugPanel::drawGsTab(runtime_); }, kGsTables},
      {"DMA/IO", [&] { DebugPanel::drawDmaIoTab(runtime_); }, kIoTables},
      {"Logs", [&] { DebugPanel::drawLogsTab(); }, kLogTables},
      {"Memory", [&] { DebugPanel::drawMemoryTab(panel_, runtime_); }, kNoTables},
  };
  for (const auto& t : tabs) {
    ui_.frame(t.draw);
    ui_.frame(t.draw);  // a second frame over the state the first left
    expectTables(t.tables, t.tab);
  }
}

TEST_F(TabDrawing, CpuAndMemoryButtons) {
  // Four different values, so a swapped pair would show in the copied text. Small ones are padded
  // to eight digits: 0x1 becomes 0x00000001.
  runtime_.guestPc = 0x00123450;
  runtime_.guestRa = 0x1;
  runtime_.guestSp = 0x01FFFFF0;
  runtime_.guestGp = 0x2;
  ui_.press("Copy PC/RA/SP/GP", [&] { DebugPanel::drawCpuTab(runtime_, false); });
  EXPECT_EQ(clipboard, "pc=0x00123450 ra=0x00000001 sp=0x01FFFFF0 gp=0x00000002");
  const struct {
    const char* button;
    uint32_t address;
  } buttons[] = {{"PC", 0x00123450}, {"SP", 0x01FFFFF0}, {"GP", 0x2}};
  for (const auto& b : buttons) {
    ui_.press(b.button, [&] { DebugPanel::drawMemoryTab(panel_, runtime_); });
    EXPECT_EQ(panel_.memoryAddress, b.address) << b.button;
  }
  // Drawing the tab clamps the field itself and not just the dump: 5000 comes back as 4096.
  panel_.memoryBytes = 5000;
  ui_.frame([&] { DebugPanel::drawMemoryTab(panel_, runtime_); });
  EXPECT_EQ(panel_.memoryBytes, 4096u);
}

TEST_F(TabDrawing, GsTabPausesClearsAndDumps) {
  GsFrontEnd& gs = runtime_.gs;
  gs.setHistoryFrozen(false);
  {
    // Capturing and pushing are done under the GIF mutex. The block ends the lock before the tab
    // is drawn.
    std::lock_guard<std::recursive_mutex> lock(gs.gifMutex);
    for (int i = 0; i < 3; ++i) {
      GsDrawRecord r;
      gs.captureDrawRecord(r, GsDrawRecord::Draw);
      gs.pushDrawRecord(r);
    }
  }
  const auto draw = [&] { DebugPanel::drawGsTab(runtime_); };
  ui_.press("Pause capture", draw);
  EXPECT_TRUE(gs.historyFrozen());
  ui_.press("Dump GS TXT", draw);
  // This state outlives the frame and the test, which is why it is reset at the end.
  GsViewState& state = gsViewState();
  ASSERT_EQ(state.dump.lastError, "");
  EXPECT_EQ(clipboard, state.dump.lastPath);
  const std::string dump = zant::test::readFile(state.dump.lastPath);
  EXPECT_NE(dump.find("[GS history]"), std::string::npos);
  // 52 lines of head plus one line for each pushed record: 55 line ends. A new line in the head
  // changes the 52.
  EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 52 + 3) << "the head and three records";
  // Capture is still paused here: pausing kept the three records for the dump, and it doesn't stop
  // them from being cleared.
  ui_.press("Clear GS history", draw);
  std::vector<GsDrawRecord> history;
  gs.copyDrawHistory(history);
  EXPECT_TRUE(history.empty());
  ui_.press("Pause capture", draw);
  EXPECT_FALSE(gs.historyFrozen());

  // A dump folder that cannot be made.
  std::filesystem::remove_all("ps2_debug_dumps");
  // A plain file under the folder's name makes creating the folder fail. The folder from the first
  // dump had to be removed before the name could be used.
  zant::test::writeFile("ps2_debug_dumps", "a file");
  // A failed dump must not use up a number, so the counter is compared after the press.
  const unsigned counter = debugDumpCounter();
  // Checked before the press too; otherwise the colour found afterwards might have been there from
  // the start.
  EXPECT_FALSE(ui_.drewColour(kFailureColour));
  ui_.press("Dump GS TXT", draw);
  EXPECT_EQ(state.dump.lastPath, "");
  EXPECT_NE(state.dump.lastError, "");
  EXPECT_EQ(debugDumpCounter(), counter);
  EXPECT_TRUE(ui_.drewColour(kFailureColour)) << "Dump failed: in its colour";
  state.dump = {};
}

TEST_F(TabDrawing, LogsTabButtons) {
  {
    // The log belongs to the whole program and may hold lines from earlier tests, while the checks
    // below count on exactly two.
    std::lock_guard<std::mutex> lock(runtimeLogMutex());
    runtimeLog().clear();
  }
  // One line with a line end and one without: the copied text must end "second" with a line end
  // all the same.
  appendRuntimeLog("first\n");
  appendRuntimeLog("second");
  const auto draw = [] { DebugPanel::drawLogsTab(); };
  LogViewState& state = logViewState();
  state.latestFirst = true;
  ui_.press("Copy visible", draw);
  EXPECT_NE(clipboard.find("\tsecond\n"), std::string::npos);
  EXPECT_LT(clipboard.find("second"), clipboard.find("first")) << "newest first";
  state.latestFirst = false;
  state.wrap = true;
  ui_.press("Dump logs TXT", draw);
  ASSERT_EQ(state.dump.lastError, "");
  EXPECT_EQ(clipboard, state.dump.lastPath);
  EXPECT_NE(zant::test::readFile(state.dump.lastPath).find("entries=2\n"), std::string::npos);
  ui_.press("Pause capture", draw);
  EXPECT_TRUE(runtimeLogPaused());
  ui_.press("Pause capture", draw);
  EXPECT_FALSE(runtimeLogPaused());
  // Clearing has to empty both the shared log and the tab's own copy in state.lines, or the old
  // lines would stay on screen.
  ui_.press("Clear logs", draw);
  EXPECT_TRUE(copyRuntimeLogLines().empty());
  EXPECT_TRUE(state.lines.empty());
  state.wrap = false;
  state.dump = {};
}

}  // namespace
}  // namespace zant::debugger
