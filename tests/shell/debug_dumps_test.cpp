// The GS debug dump and the runtime log dump against checked-in files, byte
// for byte, and the dump-file names with their shared counter.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "shell/debug_views_gs.h"
#include "shell/debug_views_log.h"
#include "tests/shell/golden.h"
#include "tests/support/temp_dir.h"

namespace zant::debugger {
namespace {

using zant::test::expectGolden;
using zant::test::readFile;

// At namespace scope, so that the sink's lambda can write to it without a capture.
std::string clipboard;

// Runs each test in a fresh working directory, with the clipboard recorded.
class Dumps : public ::testing::Test {
 protected:
  void SetUp() override {
    // The string outlives each test, and one test expects it to be empty after a dump that failed.
    clipboard.clear();
    setClipboardSink([](const char* text) { clipboard = text; });
  }
  void TearDown() override { setClipboardSink(nullptr); }

  // The order of these three members matters. The directory must exist before inDir_ is built on
  // its path, and cwd_ reads the current path after that. They are destroyed in reverse, so inDir_
  // goes before the directory does.
  zant::test::TempDir dir_;
  zant::test::WorkingDirectory inDir_{dir_.path()};
  std::string cwd_ = std::filesystem::current_path().string();
};

// --- GS ---

GsDrawRecord record(uint64_t sequence, uint32_t frame, uint8_t kind) {
  GsDrawRecord r;
  r.sequence = sequence;
  r.frameChanges = frame;
  // Kept apart from frameChanges by 1000, so that a dump or filter that used the wrong one of the
  // two would show: the latest frame must come out as 7, not 1007.
  r.frame = 1000 + frame;
  r.kind = kind;
  r.frameReg = {0x50, 10, 0x02, 0};
  r.zbuf = {0x8C, 0x31, 1};
  r.test = 0x0005'300Dull;  // ATE 1, ATST 6, AREF 0x00, AFAIL 3, ZTE 1, ZTST 2
  r.alpha = 0x0000'0080'0000'0044ull;
  return r;
}

// One record of each kind, plus a register without a name and a kind that does not exist.
// Sequences run from 10 to 16; the first two records belong to frame 6 and the others to frame 7,
// so the filter on the current frame has something to leave out. The tests pick records by index,
// so new ones belong at the end, and the checked-in files change with them.
std::vector<GsDrawRecord> sampleHistory() {
  std::vector<GsDrawRecord> h;
  GsDrawRecord gif = record(10, 6, GsDrawRecord::Gif);
  gif.packetBytes = 96;
  gif.nloop = 4;
  gif.flg = 0;
  gif.nreg = 2;
  h.push_back(gif);
  GsDrawRecord prim = record(11, 6, GsDrawRecord::Reg);
  prim.reg = 0x00;
  prim.value = 3;
  h.push_back(prim);
  GsDrawRecord unnamed = record(12, 7, GsDrawRecord::Reg);
  unnamed.reg = 0x0A;
  unnamed.value = 0x123456789ABCDEF0ull;
  h.push_back(unnamed);
  GsDrawRecord draw = record(13, 7, GsDrawRecord::Draw);
  draw.prim.type = 4;
  draw.prim.ctxt = 1;
  draw.tex0.tbp0 = 0x2A00;
  draw.tex0.psm = 0x13;
  // Sizes are powers of two: 8 and 7 show as 256x128.
  draw.tex0.tw = 8;
  draw.tex0.th = 7;
  draw.tex0.cbp = 0x3F00;
  draw.tex0.cpsm = 0x00;
  draw.xMin = 0.5f;
  // Exactly halfway between two values with one decimal; the table cell shows 639.2.
  draw.xMax = 639.25f;
  draw.yMin = -2.0f;
  draw.yMax = 447.0f;
  draw.zMin = 0;
  draw.zMax = 16777215.0;
  draw.alphaMin = 0;
  draw.alphaMax = 128;
  h.push_back(draw);
  GsDrawRecord xfer = record(14, 7, GsDrawRecord::Xfer);
  xfer.transferState = 0;
  xfer.trxreg = {64, 32};
  xfer.transferPixels = 2048;
  xfer.bitbltbuf.sbp = 0;
  xfer.bitbltbuf.dbp = 0x3000;
  h.push_back(xfer);
  GsDrawRecord present = record(15, 7, GsDrawRecord::Present);
  present.width = 640;
  present.height = 448;
  present.displayBase = 0;
  present.shownBase = 0x46;
  present.fromFeedback = 1;
  h.push_back(present);
  // Kind 9 and primitive type 7 have no name, so that their cells must show "?" and not read past
  // a table of names.
  GsDrawRecord odd = record(16, 7, 9);
  odd.prim.type = 7;
  h.push_back(odd);
  return h;
}

// Values differ between neighbouring fields where it helps, so that a swapped pair shows in the
// checked-in file. The second context gets only its frame register and leaves the others at their
// defaults. Many initializers go by position, so a field added in the middle of one of those
// structs moves the values after it.
GsDebugSnapshot sampleSnapshot() {
  GsDebugSnapshot s;
  s.contexts[0].frame = {0x00, 10, 0x00, 0xFF000000u};
  s.contexts[0].zbuf = {0x8C, 0x31, 0};
  s.contexts[0].scissor = {0, 639, 0, 447};
  s.contexts[0].tex0 = {0x2A00, 4, 0x14, 8, 7, 1, 0, 0x3F00, 0x02, 0, 3, 1};
  s.contexts[0].xyoffset = {0x6C00, 0x7900};
  s.contexts[0].test = 0x0005'300Dull;
  s.contexts[0].alpha = 0x44;
  s.contexts[0].tex1 = 0x60;
  s.contexts[0].clamp = 0x1;
  s.contexts[0].fba = 0;
  s.contexts[1].frame = {0x46, 10, 0x02, 0};
  s.activePrim = {6, 0, 1, 0, 1, 0, 1, 0, 0};
  s.texa = {0x00, 1, 0x80};
  s.texclut = {4, 2, 0x10};
  s.bitbltbuf = {0, 0, 0, 0x3000, 4, 0x14};
  s.trxpos = {0, 0, 16, 8, 0};
  s.trxreg = {64, 32};
  s.transferState = 0;
  s.destX = 16;
  s.destY = 9;
  s.transferPixels = 2048;
  s.transferDone = 64;
  s.feedbackBlend = {{0x2300, 10, 0x00, 0}, 0x46, 1};
  s.pictureWidth = 640;
  s.pictureHeight = 448;
  s.pictureDisplayBase = 0x46;
  s.pictureShownBase = 0x46;
  s.pictureFromFeedback = 0;
  s.pictureValid = 1;
  s.bytesLeftToRead = 0;
  return s;
}

// Filled by position, in the order of the rows that gsPrivilegedRows gives: the eleventh value is
// SIGLBLID, row 10. Its two halves differ, so that the split into lo and hi can be checked.
GsPrivileged samplePrivileged() {
  return {0x0000000000000066ull, 0x3, 0x1400, 0x001BF27F00000000ull, 0x1400, 0x001DF9FF0182227Cull, 0x000000,
          0x551B400C, 0x7F00, 0, 0xFFFFFFFF00000001ull};
}

TEST_F(Dumps, GsDumpOfAnEmptyHistory) {
  const std::vector<GsDrawRecord> none;
  DumpOutcome outcome;
  std::filesystem::path written;
  runDump(outcome, "gs_history", gsLatestFrame(none), [&](const std::filesystem::path& path, std::string& error) {
    // The dump makes up the path itself, so the callback keeps it for the checks below.
    written = path;
    return dumpGsDebugText(path, samplePrivileged(), sampleSnapshot(), none, false, false, gsLatestFrame(none), error);
  });
  ASSERT_EQ(outcome.lastError, "");
  EXPECT_EQ(outcome.lastPath, written.string());
  EXPECT_EQ(clipboard, written.string());
  EXPECT_EQ(written.parent_path(), std::filesystem::path(cwd_) / "ps2_debug_dumps");
  // Compares 28 characters, up to the first two of the counter's four digits. The last digits
  // depend on how many dumps this process has made before.
  EXPECT_EQ(written.filename().string().substr(0, 28), "gs_history_frame_00000000_00");
  expectGolden(written, "gs_empty.txt");
}

TEST_F(Dumps, GsDumpFiltersLikeTheTable) {
  const std::vector<GsDrawRecord> history = sampleHistory();
  const uint32_t latest = gsLatestFrame(history);
  ASSERT_EQ(latest, 7u);
  // The filters of the table and of the dump must agree. Each case first checks the order the
  // table shows, newest first, and then the file written with the same two flags. Without the
  // frame filter the two records of frame 6 come last; the filter on draws keeps sequence 13
  // alone.
  const struct {
    bool currentFrameOnly, drawsOnly;
    const char* golden;
    std::vector<uint64_t> tableSequences;
  } cases[] = {
      {false, false, "gs_all.txt", {16, 15, 14, 13, 12, 11, 10}},
      {true, false, "gs_current_frame.txt", {16, 15, 14, 13, 12}},
      {false, true, "gs_draws.txt", {13}},
  };
  for (const auto& c : cases) {
    std::vector<uint64_t> shown;
    // The order comes as indices into the history, so they are turned into sequence numbers to
    // compare.
    for (uint32_t i : gsHistoryOrder(history, c.currentFrameOnly, c.drawsOnly, latest)) shown.push_back(history[i].sequence);
    EXPECT_EQ(shown, c.tableSequences) << c.golden;
    const std::filesystem::path path = dir_.path() / c.golden;
    std::string error;
    ASSERT_TRUE(dumpGsDebugText(path, samplePrivileged(), sampleSnapshot(), history, c.currentFrameOnly, c.drawsOnly,
                                latest, error))
        << error;
    expectGolden(path, c.golden);
  }
}

TEST_F(Dumps, GsTableCellsOfEachKind) {
  const std::vector<GsDrawRecord> h = sampleHistory();
  EXPECT_EQ(gsHistoryCells(h[1])[14], "PRIM(0x00)=0x0000000000000003");
  EXPECT_EQ(gsHistoryCells(h[2])[14], "?(0x0A)=0x123456789ABCDEF0");
  // Cells are picked by column number, so a new column in the middle moves the ones checked here.
  const auto draw = gsHistoryCells(h[3]);
  EXPECT_EQ(draw[4], "TRI_STRIP");
  EXPECT_EQ(draw[10], "tbp=10752 psm=0x13 256x128 cbp=16128 cpsm=0x00");
  // Coordinates show one decimal: 639.25 becomes 639.2.
  EXPECT_EQ(draw[11], "0.5..639.2 / -2.0..447.0");
  EXPECT_EQ(draw[12], "0..16777215");
  EXPECT_EQ(draw[13], "0..128");
  EXPECT_EQ(draw[8], "ATE=1 ATST=6 AREF=00 AFAIL=3 ZTE=1 ZTST=2");
  EXPECT_EQ(gsHistoryCells(h[0])[14], "PACKED nloop=4 nreg=2 size=96");
  // The bases show in decimal: 0x3000 is 12288. In the next row the source 0x46 is 70.
  EXPECT_EQ(gsHistoryCells(h[4])[14], "TRXDIR=0 64x32 pix=2048 sbp=0 dbp=12288");
  EXPECT_EQ(gsHistoryCells(h[5])[15], "640x448 display=0 source=70 pref=1");
  // A cell that does not apply to the record's kind shows a dash.
  EXPECT_EQ(gsHistoryCells(h[5])[11], "-");
  const auto odd = gsHistoryCells(h[6]);
  EXPECT_EQ(odd[3], "?");
  EXPECT_EQ(odd[4], "?");
  EXPECT_EQ(odd[14], "-");
  EXPECT_STREQ(gsRegisterName(0x62), "LABEL");
  EXPECT_STREQ(gsRegisterName(0x0A), "?");
  const std::vector<std::string> state = gsDrawStateLines(sampleSnapshot());
  EXPECT_EQ(state[1], "TEXA ta0=0x00 aem=1 ta1=0x80 | TEXCLUT cbw=4 cou=2 cov=16");
  // The whole 64-bit value in decimal, then its halves: 0xFFFFFFFF00000001 splits into lo 1 and hi
  // 0xFFFFFFFF.
  EXPECT_EQ(gsPrivilegedRows(samplePrivileged())[10],
            (std::vector<std::string>{"SIGLBLID", "0xFFFFFFFF00000001", "18446744069414584321",
                                      "lo=0x00000001 hi=0xFFFFFFFF"}));
}

// --- Runtime log ---

std::vector<LogLine> sampleLines() {
  // Upper and lower case are mixed, so that a match that minds the case would miss some lines.
  // Some lines end in a line feed and some do not, which the dump and the copied text have to even
  // out.
  return {{1, "VIF1 kick\n"}, {2, "gs draw"}, {3, "Vu0 run\n"}, {4, "dma vif0 chain"},
          {5, "GS flush\n"},  {6, "other line"}, {7, "vU1 xgkick"}};
}

ImGuiTextFilter filterOf(const char* text) {
  ImGuiTextFilter filter;
  std::strncpy(filter.InputBuf, text, sizeof filter.InputBuf - 1);
  // Splits the text into the terms that the filter matches, so it has to come after the copy.
  filter.Build();
  return filter;
}

TEST_F(Dumps, LogDumpFilters) {
  // A term with a minus drops the lines that hold it, here 1 and 4. Terms between commas are
  // alternatives, and the blank after the comma in "GS, VU" is not part of the term, so the last
  // two filters show the same lines.
  const struct {
    const char* filter;
    const char* golden;
    std::vector<uint64_t> visible;
  } cases[] = {
      {"", "log_unfiltered.txt", {1, 2, 3, 4, 5, 6, 7}},
      {"-vif", "log_without_vif.txt", {2, 3, 5, 6, 7}},
      {"gs,vu", "log_gs_or_vu.txt", {2, 3, 5, 7}},
      {"GS, VU", "log_gs_or_vu_upper.txt", {2, 3, 5, 7}},
  };
  const std::vector<LogLine> lines = sampleLines();
  for (const auto& c : cases) {
    const ImGuiTextFilter filter = filterOf(c.filter);
    std::vector<uint64_t> visible;
    for (uint32_t i : visibleLogLines(lines, filter)) visible.push_back(lines[i].sequence);
    EXPECT_EQ(visible, c.visible) << c.filter;
    const std::filesystem::path path = dir_.path() / c.golden;
    std::string error;
    ASSERT_TRUE(dumpRuntimeLogText(path, lines, filter, error)) << error;
    expectGolden(path, c.golden);
  }
}

// The folded matching against the filter's own, over random lines and terms.
TEST(LogFilter, FoldedMatchingAgreesWithTheTextFilter) {
  // A fixed seed gives the same lines and terms on each run, so a failure can be repeated.
  std::mt19937 random(65);
  // Lines hold no blank or comma: the filter's own search of an empty
  // exclusion term ("-" alone) compares the character after the term, which
  // can be one of those.
  const std::string termLetters = "aAbBvViIfF-, ", lineLetters = "aAbBvViIfF-\n";
  // Makes a text of 0 to most characters. The alphabets are small on purpose: with so few letters,
  // short terms turn up in the lines often enough to test matches as well as misses.
  const auto text = [&](const std::string& alphabet, size_t most) {
    std::string t(random() % (most + 1), ' ');
    for (char& c : t) c = alphabet[random() % alphabet.size()];
    return t;
  };
  // 2000 filters with 20 lines each give 40,000 comparisons.
  for (int round = 0; round < 2000; ++round) {
    const ImGuiTextFilter filter = filterOf(text(termLetters, 12).c_str());
    FoldedFilter folded(filter);
    EXPECT_EQ(folded.active(), filter.IsActive()) << filter.InputBuf;
    for (int line = 0; line < 20; ++line) {
      const std::string l = text(lineLetters, 24);
      // The expected side spells out that an inactive filter lets each line through.
      ASSERT_EQ(folded.pass(l), !filter.IsActive() || filter.PassFilter(l.data(), l.data() + l.size()))
          << "filter \"" << filter.InputBuf << "\" line \"" << l << "\"";
    }
  }
}

TEST_F(Dumps, CopyVisibleFollowsTheTableOrderAndAddsOneLineFeed) {
  const std::vector<LogLine> lines = sampleLines();
  const std::vector<uint32_t> visible = visibleLogLines(lines, filterOf("gs,vu"));
  EXPECT_EQ(copyVisibleText(lines, visible, false), "2\tgs draw\n3\tVu0 run\n5\tGS flush\n7\tvU1 xgkick\n");
  EXPECT_EQ(copyVisibleText(lines, visible, true), "7\tvU1 xgkick\n5\tGS flush\n3\tVu0 run\n2\tgs draw\n");
  EXPECT_EQ(logEntriesLine(7, true), "Entries: 7 / 4096 (paused)");
  EXPECT_EQ(logEntriesLine(0, false), "Entries: 0 / 4096");
}

TEST_F(Dumps, NamesCountAcrossKindsAndAFolderThatCannotBeMadeFails) {
  std::filesystem::path first, second;
  std::string error;
  ASSERT_TRUE(debugDumpPath("gs_history", 42, first, error)) << error;
  ASSERT_TRUE(debugDumpPath("runtime_log", 0, second, error)) << error;
  // The counter holds the number last given out, which is the second file's; the first has the one
  // before, although its kind is different.
  const unsigned n = debugDumpCounter();
  // The frame is written in hex with eight digits, so 42 shows as 0000002A, while the counter is
  // decimal.
  EXPECT_EQ(first.filename().string(), "gs_history_frame_0000002A_" + format("%04u", n - 1) + ".txt");
  EXPECT_EQ(second.filename().string(), "runtime_log_frame_00000000_" + format("%04u", n) + ".txt");

  std::filesystem::remove_all(dir_.path() / "ps2_debug_dumps");
  // A plain file under the folder's name keeps the folder from being made.
  zant::test::writeFile((dir_.path() / "ps2_debug_dumps").string(), "a file");
  // Starts with an earlier path, to show that a failed dump clears it and does not leave a stale
  // one on display.
  DumpOutcome outcome{"an earlier path", ""};
  bool wrote = false;
  // The assignment also serves as the return value. It must never run: without a folder there is
  // no path to write to.
  runDump(outcome, "runtime_log", 0, [&](const std::filesystem::path&, std::string&) { return wrote = true; });
  EXPECT_FALSE(wrote);
  EXPECT_EQ(clipboard, "") << "nothing copied";
  EXPECT_EQ(outcome.lastPath, "");
  EXPECT_NE(outcome.lastError, "");
  EXPECT_EQ(debugDumpCounter(), n) << "a failed dump takes no number";

  // A file that cannot be opened.
  std::string openError;
  // The dump function does not make the folder itself, so the missing one is enough to fail.
  EXPECT_FALSE(dumpRuntimeLogText(dir_.path() / "missing" / "x.txt", {}, ImGuiTextFilter(), openError));
  EXPECT_EQ(openError, "failed to open dump path");
  std::filesystem::create_directories(dir_.path() / "locked");
  // Read and execute without write: the folder can be entered, but no file can be made in it.
  std::filesystem::permissions(dir_.path() / "locked", std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::owner_exec);
  // Root may write whatever the permission bits say, so the check is skipped where the folder is
  // still writable.
  if (::access((dir_.path() / "locked").c_str(), W_OK) != 0) {  // not as root
    EXPECT_FALSE(dumpGsDebugText(dir_.path() / "locked" / "g.txt", {}, {}, {}, false, false, 0, openError));
    // The two dumps word this failure differently, so each text is checked on its own.
    EXPECT_EQ(openError, "failed to open output file");
  }
}

}  // namespace
}  // namespace zant::debugger
