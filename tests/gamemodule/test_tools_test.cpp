/*
 * Drives the game module's debugging tools (RAM dumps, pokes, script and strip loggers, state
 * dumps, SDK call tracer) on a fake frame clock and compares their stderr text, files and guest
 * memory with exact expectations. Threaded tools run beside the test: it moves scheduler->frames,
 * the tool thread sees the new time and acts, and eventually() polls for the effect. The script
 * logger and the tracer have no thread; they replace entries in the guest function table and run
 * when call() looks an address up there. Tool state lives outside the fixture, so Tools resets it
 * before and after a test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gamemodule/game_attach.h"
#include "gamemodule/test_tools.h"
#include "stubs/library_entries.h"
#include "tests/support/game_module_rig.h"
#include "tests/support/scoped_env.h"
#include "tests/support/stub_kit.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using zant::test::ScopedEnv;

// Waits (up to 20 s) for `done`; false when it never came.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 20000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One more look after the last sleep, so a condition that came true during the final millisecond
  // still counts.
  return done();
}

// Splits captured output at newlines and keeps the lines that begin with prefix; the empty default
// keeps every line that has text. Blank lines are dropped because some tools print a newline ahead
// of their message: "\n[poke] x\n" gives one line. A last line without a newline is kept too.
std::vector<std::string> linesOf(const std::string& text, const std::string& prefix = "") {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.rfind(prefix, 0) == 0) out.push_back(line);
    at = end + 1;
  }
  return out;
}

// Stands in for a recompiled guest function: it puts 7 in v0 (r2) and leaves the other registers
// and pc alone. Tests can therefore call it in a loop with the same arguments and look for v0=7.
void recompiledNothing(uint8_t*, R5900Context* ctx, PS2Runtime*) { ctx->r[2].u64[0] = 7; }

// Base fixture for the tool tests. The scheduler double supplies the emulated time: writing its
// frames counter is how a test makes time pass, so nothing here waits for real seconds of play.
class Tools : public zant::test::GameModuleTest {
 public:
  void SetUp() override {
    GameModuleTest::SetUp();
    scheduler = &installScheduler();
    skorvanhel2::testing::resetTestTools();
  }
  // The order matters. Running tool threads work on the runtime and its memory, so they stop
  // first; then starts still waiting for a first frame are discarded, so the next test does not
  // inherit them; only after that may the base class take the rig down.
  void TearDown() override {
    skorvanhel2::testing::stopToolThreads();
    skorvanhel2::discardWaitingToolThreads();
    skorvanhel2::testing::resetTestTools();
    GameModuleTest::TearDown();
  }
  // Frames run at 59.94 per second. The product is cut to a whole number, which alone would fall
  // just short of s, so one frame is added: 5 s gives 299.7, cut to 299, plus 1 is 300 frames or
  // 5.005 s. Expected texts that print the time show this surplus.
  void setSeconds(double s) { scheduler->frames = static_cast<uint64_t>(s * 59.94) + 1; }
  // Waits for tool threads to end by themselves. It suits tools with a last moment, such as a dump
  // list or a poke; the state dump has to be stopped instead.
  bool toolsDone() {
    return eventually([] { return skorvanhel2::testing::toolThreadsRunning() == 0; });
  }
  zant::test::SchedulerDouble* scheduler = nullptr;
};

// --- RAM dumps and timed pokes ------------------------------------------------

TEST_F(Tools, MemoryToolThreadsStartAtTheFirstFrameOfALoadThatSucceeded) {
  put(skorvanhel2::kFrameFunction, &recompiledNothing);
  zant::test::OutputCapture out;
  {
    // A load that failed after its memory-tools step: nothing of it starts.
    ScopedEnv poke("SKORVANHEL2_POKE", "1000=5");
    skorvanhel2::startTestMemoryTools(*runtime);
  }
  ScopedEnv poke("SKORVANHEL2_POKE", "1000=6");
  // The poke queued by the failed load must not survive this call. The single log line expected
  // below goes from 0 to 6; a leftover start would add a second line or show 5 as the old value.
  skorvanhel2::applyOverrides(*runtime);
  // Real time for a thread started too early to show itself, as the absence of a write cannot be
  // polled for.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(skorvanhel2::testing::toolThreadsRunning(), 0);
  EXPECT_EQ(peek32(0x1000), 0u) << "no tool thread before the first vertical blank";
  ctx->pc = skorvanhel2::kFrameFunction;
  skorvanhel2::onFrame(rdram, ctx, runtime.get());
  ASSERT_TRUE(toolsDone());
  EXPECT_EQ(peek32(0x1000), 6u);
  EXPECT_EQ(linesOf(out.err(), "[poke]"), std::vector<std::string>{"[poke] 00001000: 00000000 -> 00000006 at 0 s"});
  // Starts queued for another runtime are dropped.
  skorvanhel2::startTestMemoryTools(*runtime);
  PS2Runtime other;
  skorvanhel2::startWaitingToolThreads(other);
  // Clears the 6 left by the first half, so a start that was kept by mistake would show as a
  // nonzero word. SKORVANHEL2_POKE is still set to 1000=6 here.
  poke32(0x1000, 0);
  skorvanhel2::startWaitingToolThreads(*runtime);
  EXPECT_EQ(skorvanhel2::testing::toolThreadsRunning(), 0);
  EXPECT_EQ(peek32(0x1000), 0u);
}

TEST_F(Tools, RamDumpsAreWrittenInTimeOrderAsWholeCopies) {
  zant::test::TempDir dir;
  fs::create_directories(dir.path() / "work");
  zant::test::WorkingDirectory cwd(dir.path());
  poke32(0x123450, 0xCAFEF00D);
  zant::test::OutputCapture out;
  // The times are given out of order on purpose: the 2.5 s dump must come first, and the file name
  // repeats the time as 2.5 or 10.
  skorvanhel2::startRamDumps(*runtime, "10,2.5");
  setSeconds(2.5);
  // The file has its whole size once the copy is taken.
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    // While the file is missing, file_size reports through ec and returns the largest value of its
    // type, which is not 33554432, so polling simply goes on. That size is 32 MiB, the whole of
    // main memory.
    return fs::file_size(dir.path() / "work/ram_2.5.bin", ec) == 33554432u;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(fs::exists(dir.path() / "work/ram_10.bin"));
  // The game writing while the dump thread runs.
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(rdram + 0x123450)).store(0x0BADBEEF);
  setSeconds(10);
  ASSERT_TRUE(toolsDone());
  EXPECT_EQ(out.err(), "[ramdump] work/ram_2.5.bin\n[ramdump] work/ram_10.bin\n");
  for (auto [name, word] : {std::pair{"work/ram_2.5.bin", 0xCAFEF00Du}, std::pair{"work/ram_10.bin", 0x0BADBEEFu}}) {
    EXPECT_EQ(fs::file_size(dir.path() / name), 33554432u) << name;
    std::ifstream in(dir.path() / name, std::ios::binary);
    // The file is a plain image of memory, so the offset in it equals the guest address. The word
    // differs between the two dumps because the store above falls between them, which shows that
    // the second is a fresh copy.
    in.seekg(0x123450);
    uint32_t got = 0;
    in.read(reinterpret_cast<char*>(&got), 4);
    EXPECT_EQ(got, word) << name;
  }
}

TEST_F(Tools, PokeEntriesAreReadDroppedAndRefused) {
  zant::test::OutputCapture out;
  // Six entries, four kept. A word at 1FFFFFD would reach past the end of memory at 2000000; it
  // goes without a message although it is also unaligned. 1FFFFFC is the last word that fits.
  // 100002 is in range but unaligned, so it is named in the output. Addresses and values are
  // hexadecimal, times are decimal seconds.
  const auto pokes = skorvanhel2::parsePokes("1FFFFFD=1,1FFFFFC=2,100002=3,1000=ab@5-20,2000,3000@1.5");
  EXPECT_EQ(out.err(), "[poke] 00100002: not a multiple of 4, left out\n");
  ASSERT_EQ(pokes.size(), 4u);
  EXPECT_EQ(pokes[0].address, 0x1FFFFFCu);
  EXPECT_EQ(pokes[0].value, 2u);
  EXPECT_EQ(pokes[1].address, 0x1000u);
  EXPECT_EQ(pokes[1].value, 0xABu);
  EXPECT_EQ(pokes[1].from, 5.0);
  EXPECT_EQ(pokes[1].until, 20.0);
  EXPECT_EQ(pokes[2].address, 0x2000u);
  EXPECT_EQ(pokes[2].value, 0u);
  EXPECT_EQ(pokes[2].from, 0.0);
  EXPECT_EQ(pokes[3].from, 1.5);
  EXPECT_EQ(pokes[3].until, 0.0);
  // A time that cannot be read counts as 0 instead of being dropped, and the list comes back
  // sorted.
  EXPECT_EQ(skorvanhel2::parseRamDumpTimes("10,x,2.5"), (std::vector<double>{0, 2.5, 10}));
}

TEST_F(Tools, AnAddressAloneIsWrittenWithZeroAtOnceAndHeldNot) {
  poke32(0x2000, 7);
  zant::test::OutputCapture out;
  skorvanhel2::startPokes(*runtime, "2000");
  // The thread ending with the clock unmoved is what shows that the word is not held: a held poke
  // would keep running until its end time.
  ASSERT_TRUE(toolsDone());
  EXPECT_EQ(peek32(0x2000), 0u);
  EXPECT_EQ(out.err(), "\n[poke] 00002000: 00000007 -> 00000000 at 0 s\n");
}

TEST_F(Tools, AHeldPokeUndoesTheGamesWritesUntilItsEnd) {
  poke32(0x1000, 0x11);
  zant::test::OutputCapture out;
  skorvanhel2::startPokes(*runtime, "1000=ab@5-20");
  scheduler->frames = 298;  // 4.97 s
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(peek32(0x1000), 0x11u) << "written before its time";
  setSeconds(5);
  // The poke thread and the test write this word at the same time, so the test goes through
  // atomic_ref; plain accesses would be a data race and the compiler could keep a stale value in
  // the polling loop.
  std::atomic_ref<uint32_t> word(*reinterpret_cast<uint32_t*>(rdram + 0x1000));
  ASSERT_TRUE(eventually([&] { return word.load() == 0xABu; }));
  for (uint32_t i = 0; i < 10; ++i) {  // the game writing the word
    word.store(0x100 + i);
    // The wait after each store lets the poke thread notice that value before the next one
    // replaces it. Without it two stores could be seen as one, and both the log lines and the
    // count of 10 would vary.
    ASSERT_TRUE(eventually([&] { return word.load() == 0xABu; })) << i;
  }
  setSeconds(20);
  ASSERT_TRUE(toolsDone());
  std::string expected = "\n[poke] 00001000: 00000011 -> 000000ab at 5 s\n";
  // Ten writes are undone but only the first eight get a line of their own, 00000100 to 00000107.
  // The closing line still counts all ten.
  for (uint32_t i = 0; i < 8; ++i) {
    char line[80];
    std::snprintf(line, sizeof line, "\n[poke] 00001000: the game wrote %08x, back to 000000ab\n", 0x100 + i);
    expected += line;
  }
  expected += "\n[poke] 00001000: held to 20 s, written back 10 times\n";
  EXPECT_EQ(out.err(), expected);
}

// --- Script call logger -------------------------------------------------------

uint32_t yieldedV0 = 0;
// Leaves with pc at 0x100400, not at the 0x1234 that call() puts in ra, as a function does that
// hands control back before it is finished. The logger is still expected to print this v0. The
// value comes from a global because a guest function is a plain function pointer and carries no
// state.
void yieldingFunction(uint8_t*, R5900Context* ctx, PS2Runtime*) {
  ctx->r[2].u64[0] = yieldedV0;  // as the function left it when it handed control back
  ctx->pc = 0x100400;
}

// Gives the logger a function list to read: a duplicate address, an entry_ name, an address
// outside the tested ranges and a line that does not parse. The list is found through the working
// directory, so cwd must be declared after dir, from which it is built; both exist before SetUp
// runs.
class ScriptLogger : public Tools {
 public:
  void SetUp() override {
    Tools::SetUp();
    yieldedV0 = 0;
    fs::create_directories(dir.path() / "config");
    std::ofstream(dir.path() / "config/functions.csv")
        << "first,200000\nentry_200008,200008\nsecond,200010\nsecond again,200010\nfar,300000\nbroken line\n";
    for (uint32_t pc : {0x200000u, 0x200008u, 0x200010u, 0x300000u}) put(pc, &yieldingFunction);
  }
  // Calls through the table, so it reaches the logger when one is installed and the bare function
  // otherwise. A handler shared by several addresses gets no address argument, so pc has to be set
  // first. a1 is a0 + 1 to let a log line show that the two are not swapped.
  void call(uint32_t pc, uint32_t a0) {
    ctx->pc = pc;
    ctx->r[4].u64[0] = a0;
    ctx->r[5].u64[0] = a0 + 1;
    ctx->r[31].u64[0] = 0x1234;
    ps2_runtime::guestTableEntry(pc)(rdram, ctx, runtime.get());
  }
  zant::test::TempDir dir;
  zant::test::WorkingDirectory cwd{dir.path()};
};

TEST_F(ScriptLogger, WatchesListedFunctionsInItsRangesOnce) {
  zant::test::OutputCapture out;
  skorvanhel2::installScriptLogger(*runtime, "200000-200fff,280000-28ffff");
  // The first range holds four listed rows: 200000, the skipped entry_200008, and 200010 twice.
  // The double row counts once, which leaves 2. The range text is echoed as it was given.
  EXPECT_EQ(out.err(), "[script] watching 2 functions (200000-200fff,280000-28ffff)\n");
  EXPECT_EQ(ps2_runtime::guestTableEntry(0x200000), &skorvanhel2::onScriptedCall);
  EXPECT_EQ(ps2_runtime::guestTableEntry(0x200010), &skorvanhel2::onScriptedCall);
  EXPECT_EQ(ps2_runtime::guestTableEntry(0x200008), &yieldingFunction) << "entry_ names are skipped";
  EXPECT_EQ(ps2_runtime::guestTableEntry(0x300000), &yieldingFunction);
  skorvanhel2::testing::resetTestTools();
  zant::test::OutputCapture none;
  // The unreadable part "zz" watches nothing and does not stop the install. The reset before it is
  // needed because the first install left its watches in shared state.
  skorvanhel2::installScriptLogger(*runtime, "280000-28ffff,zz");
  EXPECT_EQ(none.err(), "[script] watching 0 functions (280000-28ffff,zz)\n");
}

TEST_F(ScriptLogger, CallsAreLoggedSparselyWithV0AsTheFunctionHandsBack) {
  skorvanhel2::installScriptLogger(*runtime, "200010");
  scheduler->frames = 120;
  zant::test::OutputCapture out;
  // Forty calls give seven lines: calls 1 to 4, then the powers of two. v0 changes with the call
  // number, so call 8 must show ffffff08; a v0 read before the function ran would show the value
  // of call 7. 120 frames at 59.94 print as t=2.00s.
  for (uint32_t n = 1; n <= 40; ++n) {
    yieldedV0 = 0xFFFFFF00u + n;
    call(0x200010, n);
  }
  std::vector<std::string> expected;
  for (uint32_t n : {1u, 2u, 3u, 4u, 8u, 16u, 32u}) {
    char line[128];
    std::snprintf(line, sizeof line, "[script] t=2.00s 00200010(a0=%08x a1=%08x) from 00001234 -> v0=%08x (call %u)",
                  n, n + 1, 0xFFFFFF00u + n, n);
    expected.push_back(line);
  }
  EXPECT_EQ(linesOf(out.err()), expected);
}

TEST_F(ScriptLogger, AFullDetailBudgetLogsEveryCallFromItsStart) {
  ScopedEnv all("SKORVANHEL2_SCRIPT_ALL", "100");
  ScopedEnv from("SKORVANHEL2_SCRIPT_FROM", "30");
  // The end of a range belongs to it: 200010 is the last address and is still watched. The budget
  // of 100 lines is shared by the watched functions, not given to each, and call numbers run on
  // through both modes.
  skorvanhel2::installScriptLogger(*runtime, "200000-200010");
  zant::test::OutputCapture out;
  for (int i = 0; i < 20; ++i) call(0x200000, 0);  // before 30 s: sparse
  setSeconds(30);
  for (int i = 0; i < 80; ++i) {
    call(0x200000, 0);
    call(0x200010, 0);
  }
  const auto lines = linesOf(out.err());
  // 1, 2, 3, 4, 8, 16 before; 100 in full detail (calls 21..70 of the first
  // function, 1..50 of the second); then sparse again: call 64 of the second.
  ASSERT_EQ(lines.size(), 6u + 100u + 1u);
  EXPECT_NE(lines[6].find("00200000(a0=00000000 a1=00000001) from 00001234 -> v0=00000000 (call 21)"),
            std::string::npos);
  EXPECT_NE(lines[105].find("00200010(a0=00000000 a1=00000001) from 00001234 -> v0=00000000 (call 50)"),
            std::string::npos);
  EXPECT_NE(lines[106].find("00200010(a0=00000000 a1=00000001) from 00001234 -> v0=00000000 (call 64)"),
            std::string::npos);
}

// --- Strip draw logger --------------------------------------------------------

TEST_F(Tools, EachKindOfStripIsLoggedOnceWithItsElements) {
  // One strip element is four 64-bit words, 32 bytes: uv, xy, uv, xy, with the first coordinate in
  // the low 16 bits and the second in the next 16. Values are in sixteenths, so 0x6C00 prints as
  // 1728 and 0x10 as 1.
  const uint64_t element[4] = {(uint64_t{0x20} << 16) | 0x10, (uint64_t{0x7000} << 16) | 0x6C00,
                               (uint64_t{0x40} << 16) | 0x30, (uint64_t{0x7100} << 16) | 0x6D00};
  for (uint32_t i = 0; i < 70; ++i)
    for (uint32_t w = 0; w < 4; ++w) {
      // Bits from 40 up carry the element number and leave the coordinates unchanged. The last
      // element of the two-element strip therefore prints the same positions, but its first word
      // reads 10000200010 instead of 200010.
      const uint64_t v = element[w] + (uint64_t{i} << 40);
      std::memcpy(rdram + 0x300000 + i * 32 + w * 8, &v, 8);
    }
  // Packs tbp at bit 0, tbw at 14, psm at 20 and the two size exponents at 26 and 30. The
  // exponents 8 and 7 print as 256x128.
  const uint64_t tex0 = 0x1234 | (uint64_t{5} << 14) | (uint64_t{0x13} << 20) | (uint64_t{8} << 26) |
                        (uint64_t{7} << 30);
  scheduler->frames = 599;
  zant::test::OutputCapture out;
  // The same three strips come three times, as in three frames. Two lines result: one opaque, one
  // blended with two elements. The strip of 65 adds none.
  for (int frame = 0; frame < 3; ++frame) {
    skorvanhel2::logStrip(rdram, runtime.get(), false, 0x1A0000, 0x300000, 1, tex0, 0, 0x80808080);
    skorvanhel2::logStrip(rdram, runtime.get(), true, 0x1A0000, 0x300000, 2, tex0, 0x44, 0x80808080);
    skorvanhel2::logStrip(rdram, runtime.get(), true, 0x1A0000, 0x300000, 65, tex0, 0x44, 0x80808080);
  }
  const auto lines = linesOf(out.err());
  ASSERT_EQ(lines.size(), 2u) << out.err();
  EXPECT_EQ(lines[0],
            "[strips] t=9.99s opaque x1 from 001a0000 tex0=00000001e1315234 (tbp=0x1234 tbw=5 psm=0x13 256x128) "
            "alpha=0000000000000000 rgbaq=80808080 | first uv (1, 2)-(3, 4) xy (1728, 1792)-(1744, 1808) "
            "words 200010 70006c00 400030 71006d00");
  EXPECT_NE(lines[1].find("[strips] t=9.99s blended x2 "), std::string::npos);
  EXPECT_NE(lines[1].find(" | last uv (1, 2)-(3, 4) xy (1728, 1792)-(1744, 1808) words 10000200010 "),
            std::string::npos)
      << lines[1];
}

// --- Periodic state dump ------------------------------------------------------

TEST_F(Tools, TheStateDumpComesEveryFiveSecondsFromItsStartPlusOne) {
  ScopedEnv start("SKORVANHEL2_THREADDUMP", "10");
  zant::test::OutputCapture out;
  skorvanhel2::startStateDump(*runtime);
  skorvanhel2::startWaitingToolThreads(*runtime);
  // The first dump is due at 11 s, one second after the start value, so 10.9 s must still be
  // silent. After that dumps follow five seconds apart, and the loop checks a point 0.1 s before
  // each to catch an early one.
  setSeconds(10.9);
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(skorvanhel2::testing::stateDumpsPrinted(), 0);
  int before = skorvanhel2::testing::stateDumpsPrinted();
  for (double at : {11.0, 16.0, 21.0}) {
    setSeconds(at - 0.1);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(skorvanhel2::testing::stateDumpsPrinted(), before) << at;
    setSeconds(at);
    ASSERT_TRUE(eventually([&] { return skorvanhel2::testing::stateDumpsPrinted() == before + 1; })) << at;
    ++before;
  }
  // Stopped here and not left to TearDown, because the dump has no end time and would go on while
  // the captured text is compared.
  skorvanhel2::testing::stopToolThreads();
  EXPECT_EQ(linesOf(out.err(), "[dump]"),
            (std::vector<std::string>{"[dump] emu=11.01s", "[dump] emu=16.02s", "[dump] emu=21.00s"}));
}

TEST_F(Tools, PeeksPrintRowsOfEightAndSkipWhatIsNotMemory) {
  for (uint32_t i = 0; i < 20; ++i) poke32(0x1000 + i * 4, 0xA0 + i);
  std::memset(runtime->memory.scratchpad, 0x5A, 16);
  std::string text;
  // Addresses are hexadecimal, counts decimal: ":20" gives rows of 8, 8 and 4 words. Without a
  // count four words are printed. 80001000 reads the same memory as 1000 but is shown as written.
  // A count of 0 prints nothing, and 1FFFFFC:2 is refused whole because its second word lies past
  // the end.
  for (const auto& p : skorvanhel2::parsePeeks("1000,80001000:20,70000000:2,1002,10000000,1000:0,1FFFFFC:2"))
    text += skorvanhel2::peekLines(*runtime, p);
  EXPECT_EQ(text,
            "[peek] 00001000: 000000a0 000000a1 000000a2 000000a3\n"
            "[peek] 80001000: 000000a0 000000a1 000000a2 000000a3 000000a4 000000a5 000000a6 000000a7\n"
            "[peek] 80001020: 000000a8 000000a9 000000aa 000000ab 000000ac 000000ad 000000ae 000000af\n"
            "[peek] 80001040: 000000b0 000000b1 000000b2 000000b3\n"
            "[peek] 70000000: 5a5a5a5a 5a5a5a5a\n"
            "[peek] 00001002: not a multiple of 4; left out\n"
            "[peek] 10000000: 4 words not all in main memory or the scratchpad; left out\n"
            "[peek] 01fffffc: 2 words not all in main memory or the scratchpad; left out\n");
}

TEST_F(Tools, ADumpWithoutDrawEventsCountsZeroAndWritesNoGsLog) {
  zant::test::TempDir dir;
  fs::create_directories(dir.path() / "work");
  zant::test::WorkingDirectory cwd(dir.path());
  ScopedEnv gslog("SKORVANHEL2_GSLOG", "1");
  // The history must be recording and empty, or draws from earlier work would enter the counts.
  // With no draws the ranges must print as [0,0], not as the start values of a minimum and maximum
  // search.
  runtime->gs.setHistoryFrozen(false);
  runtime->gs.clearDrawHistory();
  uint64_t* regs = runtime->memory.gsPrivileged;
  regs[PS2Memory::kPmode] = 0x66, regs[PS2Memory::kSmode2] = 1, regs[PS2Memory::kDispfb1] = 0x1400;
  regs[PS2Memory::kDispfb2] = 0x2800, regs[PS2Memory::kDisplay2] = 0x1BF27F00000000;
  zant::test::OutputCapture out;
  skorvanhel2::printStateDump(*runtime, 12.5);
  const std::string err = out.err();
  EXPECT_EQ(linesOf(err, "[gs]"),
            (std::vector<std::string>{
                "[gs] pmode=0x66 smode2=0x1 dispfb1=0x1400 dispfb2=0x2800 display2=0x1bf27f00000000",
                "[gs] draws by prim type (0 pt,1 line,2 strip-line,3 tri,4 tri-strip,5 tri-fan,6 sprite):",
                "[gs] 0 draws in history (0 events: gif=0 reg=0 draw=0 xfer=0 present=0)",
                "[gs] reg writes:  (kick XYZ2/XYZF2=0, no-kick XYZ3/XYZF3=0)",
                "[gs] 3d draws: total=0 flat-at-max-z=0 tiny(<=32px)=0 overlapping-screen=0 out-of-range=0 "
                "x=[0,0] y=[0,0] z=[0,0]"}));
  EXPECT_EQ(linesOf(err, "[dump]"), std::vector<std::string>{"[dump] emu=12.50s"});
  EXPECT_EQ(linesOf(err, "[iop]"), std::vector<std::string>{"[iop] cycles=0 insns=0 modules=0 threads=0 rpcServers=0"});
  // The log is asked for through SKORVANHEL2_GSLOG, yet with no events no file is made.
  EXPECT_FALSE(fs::exists(dir.path() / "work/gslog.txt"));
}

TEST_F(Tools, ADumpDigestsTheCollectedDrawsAndLogsThem) {
  zant::test::TempDir dir;
  fs::create_directories(dir.path() / "work");
  zant::test::WorkingDirectory cwd(dir.path());
  ScopedEnv gslog("SKORVANHEL2_GSLOG", "1");
  runtime->gs.setHistoryFrozen(false);
  runtime->gs.clearDrawHistory();
  auto push = [&](GsDrawRecord r) {
    // Pushing a record needs gifMutex held, since other threads may read or write the history.
    std::lock_guard<std::recursive_mutex> lock(runtime->gs.gifMutex);
    runtime->gs.pushDrawRecord(r);
  };
  GsDrawRecord tag;
  tag.kind = GsDrawRecord::Gif, tag.sequence = 1, tag.flg = 0, tag.nreg = 1, tag.nloop = 3, tag.packetBytes = 64;
  push(tag);
  GsDrawRecord reg;
  reg.kind = GsDrawRecord::Reg, reg.sequence = 2, reg.reg = 0x05, reg.value = 0x123;
  push(reg);
  GsDrawRecord big;  // a triangle over the screen's left half
  big.kind = GsDrawRecord::Draw, big.sequence = 3, big.prim.type = 3, big.vertexCount = 3;
  // The box is 320 by 448, half of a 640 by 448 screen, hence "50% of screen". The digest prints
  // positions relative to the screen corner at (1728, 1824), so x becomes [0,320]; gslog.txt keeps
  // the raw coordinates.
  big.xMin = 1728, big.xMax = 2048, big.yMin = 1824, big.yMax = 2272, big.zMin = 1, big.zMax = 2;
  push(big);
  zant::test::OutputCapture out;
  skorvanhel2::printStateDump(*runtime, 1);
  const std::string err = out.err();
  EXPECT_NE(err.find("[gs] draws by prim type (0 pt,1 line,2 strip-line,3 tri,4 tri-strip,5 tri-fan,6 sprite): 3:x1(3 verts)\n"),
            std::string::npos) << err;
  EXPECT_NE(err.find("[gs] 1 draws in history (3 events: gif=1 reg=1 draw=1 xfer=0 present=0)\n"), std::string::npos);
  EXPECT_NE(err.find("[gs] reg writes: 0x05 x1  (kick XYZ2/XYZF2=1, no-kick XYZ3/XYZF3=0)\n"), std::string::npos);
  EXPECT_NE(err.find("[gs]   tag flg=0 nreg=1 nloop=3 x1\n"), std::string::npos);
  EXPECT_NE(err.find("[gs]   big 3d draw #3 50% of screen prim=3 "), std::string::npos) << err;
  EXPECT_NE(err.find("x=[0,320] y=[0,448] z=[1,2] a=[0,0]\n"), std::string::npos);
  EXPECT_NE(err.find("[gs] work/gslog.txt: 3 events\n"), std::string::npos);
  std::ifstream in(dir.path() / "work/gslog.txt");
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(log,
            "1 tag flg=0 nreg=1 nloop=3 bytes=64\n"
            "2 reg 05 = 0000000000000123\n"
            "3 draw prim=3 verts=3 fbp=0x0 tbp=0x0 x=[1728.0,2048.0] y=[1824.0,2272.0]\n");
}

// --- SDK call tracer ----------------------------------------------------------

class Tracer : public Tools {
 public:
  // Puts a harmless function at each traced address before installing, because the tracer wraps
  // what the table holds and calls it. Set SKORVANHEL2_TRACE first, as the tests here do.
  void installAll() {
    for (size_t i = 0; i < skorvanhel2::tracedFunctionCount(); ++i)
      put(skorvanhel2::tracedFunctionAddress(i), &recompiledNothing);
    skorvanhel2::installSdkTracer(*runtime);
  }
  void call(uint32_t pc) {
    ctx->pc = pc;
    ps2_runtime::guestTableEntry(pc)(rdram, ctx, runtime.get());
  }
  // Writes the low 64 bits of a DMA tag: quadword count from bit 0, id from bit 28, interrupt flag
  // at 31, address from bit 32. The parts are added without masks, so qwc must stay below 0x10000
  // and id below 8.
  void tag(uint32_t at, uint32_t id, uint32_t qwc, uint32_t addr, bool irq = false) {
    const uint64_t t = qwc | (uint64_t{id} << 28) | (uint64_t{irq} << 31) | (uint64_t{addr} << 32);
    std::memcpy(rdram + at, &t, 8);
  }
};

TEST_F(Tracer, EachFunctionPrintsItsFirstCallsAndTheResultLines) {
  ScopedEnv trace("SKORVANHEL2_TRACE", "1");
  {
    zant::test::OutputCapture out;
    installAll();
    EXPECT_EQ(out.err(), "[skorvanhel2] tracing 31 guest functions\n");
  }
  ctx->r[4].u64[0] = 1, ctx->r[5].u64[0] = 2, ctx->r[6].u64[0] = 3, ctx->r[7].u64[0] = 4;
  ctx->r[8].u64[0] = 5, ctx->r[9].u64[0] = 6, ctx->r[31].u64[0] = 0x1234;
  zant::test::OutputCapture out;
  // One call more than the cap of 4000 for this function, and 65 against a cap of 64 for the
  // other. AddDmacHandler prints no result line even within its cap.
  for (int i = 0; i < 4001; ++i) call(0x381810);
  for (int i = 0; i < 65; ++i) call(0x3ABAF0);
  const std::string err = out.err();
  EXPECT_EQ(zant::test::countOf(err, "[trace] sceGsSyncV a0=0x1 a1=0x2 a2=0x3 a3=0x4 t0=0x5 t1=0x6 ra=0x1234\n"), 4000u);
  EXPECT_EQ(zant::test::countOf(err, "[trace]   sceGsSyncV -> v0=7\n"), 4000u);
  EXPECT_EQ(zant::test::countOf(err, "[trace] AddDmacHandler a0=0x1"), 64u);
  EXPECT_EQ(zant::test::countOf(err, "AddDmacHandler -> "), 0u);
  EXPECT_TRUE(skorvanhel2::traceActive());
}

TEST_F(Tracer, CapsAreResetOnceAfterTheirTime) {
  ScopedEnv trace("SKORVANHEL2_TRACE", "1");
  ScopedEnv after("SKORVANHEL2_TRACE_AFTER", "0.3");
  installAll();
  zant::test::OutputCapture out;
  for (int i = 0; i < 70; ++i) call(0x3ABB40);
  // The reset runs on real time, not on emulated frames, so the test has to sleep past 0.3 s. The
  // first 70 calls give 64 lines, the next call prints the marker and 64 more follow; after the
  // second sleep the cap is still used up, giving 129 lines in total.
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  for (int i = 0; i < 70; ++i) call(0x3ABB40);
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  call(0x3ABB40);
  const std::string err = out.err();
  EXPECT_EQ(zant::test::countOf(err, "[trace] EnableDmac "), 128u);
  EXPECT_EQ(zant::test::countOf(err, "[trace] ---- trace caps reset ----\n"), 1u);
  const auto lines = linesOf(err);
  ASSERT_EQ(lines.size(), 129u);
  EXPECT_EQ(lines[64], "[trace] ---- trace caps reset ----");
}

TEST_F(Tracer, ALibraryStubBoundBeforeTheTracerIsTraced) {
  ScopedEnv trace("SKORVANHEL2_TRACE", "1");
  ASSERT_TRUE(ps2_stubs::bindConsoleLibraryEntries());
  // These entries were bound without put(), so their addresses are added to the fixture's stored
  // list by hand.
  for (const GuestEntry& e : ps2_stubs::consoleLibraryEntries()) stored.push_back(e.address);
  GuestFunction stub = ps2_runtime::guestTableEntry(0x381810);
  ASSERT_NE(stub, nullptr);
  skorvanhel2::installSdkTracer(*runtime);
  EXPECT_NE(ps2_runtime::guestTableEntry(0x381810), stub);
  zant::test::OutputCapture out;
  // The stub itself runs behind the wrapper: without an EE scheduler it
  // refuses the wait.
  bool refused = false;
  try {
    call(0x381810);
  } catch (const std::exception&) {
    refused = true;
  }
  const std::string err = out.err();
  EXPECT_TRUE(refused);
  // The call line is printed before the wrapped function runs, so it is there although the stub
  // threw. The exception leaves the wrapper before a result line can be printed.
  EXPECT_EQ(err, "[trace] sceGsSyncV a0=0x0 a1=0x0 a2=0x0 a3=0x0 t0=0x0 t1=0x0 ra=0x0\n");
}

TEST_F(Tracer, ChainsAreWalkedThroughCallsAndReturns) {
  struct Case {
    const char* name;
    std::function<void(Tracer&)> build;
    std::vector<std::string> expected;
  };
  // After CNT the walk goes on behind the tag and its data: 0x10100 + 0x10 + 2 * 0x10 = 0x10130.
  // CALL saves that same address as the return point and jumps to addr. Two return addresses fit;
  // a third call still jumps but saves nothing.
  const Case cases[] = {
      {"next cnt call ret end",
       [](Tracer& t) {
         t.tag(0x10000, 2, 0, 0x10100);      // NEXT
         t.tag(0x10100, 1, 2, 0);            // CNT: two quadwords, then 0x10130
         t.tag(0x10130, 5, 1, 0x10200);      // CALL, returning to 0x10150
         t.tag(0x10200, 6, 0, 0);            // RET
         t.tag(0x10150, 7, 0, 0);            // END
       },
       {"    tag@0x10000 NEXT qwc=0x0 addr=0x10100", "    tag@0x10100 CNT qwc=0x2 addr=0x0",
        "    tag@0x10130 CALL qwc=0x1 addr=0x10200", "    tag@0x10200 RET qwc=0x0 addr=0x0",
        "    tag@0x10150 END qwc=0x0 addr=0x0"}},
      {"three calls deep",
       [](Tracer& t) {
         t.tag(0x20000, 5, 0, 0x20100);  // returns to 0x20010
         t.tag(0x20100, 5, 0, 0x20200);  // returns to 0x20110
         t.tag(0x20200, 5, 0, 0x20300);  // no room: no return address
         t.tag(0x20300, 6, 0, 0);        // back to 0x20110
         t.tag(0x20110, 6, 0, 0);        // back to 0x20010
         t.tag(0x20010, 6, 0, 0);        // none left: the walk ends
       },
       {"    tag@0x20000 CALL qwc=0x0 addr=0x20100", "    tag@0x20100 CALL qwc=0x0 addr=0x20200",
        "    tag@0x20200 CALL qwc=0x0 addr=0x20300", "    tag@0x20300 RET qwc=0x0 addr=0x0",
        "    tag@0x20110 RET qwc=0x0 addr=0x0", "    tag@0x20010 RET qwc=0x0 addr=0x0"}},
      {"irq and refs",
       [](Tracer& t) {
         t.tag(0x30000, 3, 4, 0x90000);        // REF: the next tag
         t.tag(0x30010, 4, 1, 0x90000, true);  // REFS with IRQ: the end
         t.tag(0x30020, 7, 0, 0);
       },
       {"    tag@0x30000 REF qwc=0x4 addr=0x90000", "    tag@0x30010 REFS qwc=0x1 addr=0x90000 IRQ"}},
  };
  for (const Case& c : cases) {
    c.build(*this);
    zant::test::OutputCapture out;
    // The first letter of the case name picks the start address. The last one, 0x80030008, must be
    // walked from 0x30000: the top bit and the low four bits are dropped.
    skorvanhel2::dumpDmaChain(rdram, c.name[0] == 'n' ? 0x10000 : c.name[0] == 't' ? 0x20000 : 0x80030008);
    EXPECT_EQ(linesOf(out.err()), c.expected) << c.name;
  }
  // A chain that loops must not hang the walk; it ends after 48 tags.
  tag(0x40000, 2, 0, 0x40000);  // NEXT to itself
  zant::test::OutputCapture out;
  skorvanhel2::dumpDmaChain(rdram, 0x40000);
  EXPECT_EQ(linesOf(out.err()).size(), 48u);
}

}  // namespace
