// The pad library: sockets, the reading and the guest record, the override,
// the menu's hold; the scripted pad on the real scheduler and the trace in
// child processes with their variables set.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/host_control.h"
#include "stubs/graphics_stubs.h"
#include "stubs/pad_stubs.h"
#include "tests/support/scheduler_fixture.h"
#include "tests/support/host_pad_double.h"
#include "tests/support/stub_kit.h"
#include "tests/support/subprocess.h"

namespace zant::test {
namespace {

using namespace ps2_stubs;
using Record = std::array<uint8_t, 18>;

// The fixed guest addresses lie a page apart, so the pad buffer, the socket's parameters and the
// record being read never overlap.
constexpr uint32_t kBuffer = 0x40000;  // 64-byte aligned pad buffer
constexpr uint32_t kParams = 0x41000;
constexpr uint32_t kRecordAt = 0x42000;

// Masks have a set bit for a pressed button, while the record has a cleared one. The low half of a
// mask belongs to record byte 0 and the high half to byte 1, so Cross, 0x4000, turns byte 1 from
// 0xFF into 0xBF.
constexpr uint16_t kCross = 0x4000, kL2 = 0x0100, kCircle = 0x2000, kSquare = 0x8000, kStart = 0x0008;

// Two button bytes with every bit set (nothing pressed), four stick bytes at the centre, 0x80,
// then twelve pressure bytes at zero.
const Record kNeutral = {0xFF, 0xFF, 0x80, 0x80, 0x80, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Sockets, the override and the menu's hold outlive a test, so the fixture resets them on both
// sides of each one.
class PadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // padEnd has to come first: padInit closes the sockets but leaves the ports as they were, as
    // SocketsOpenCloseAndRefuse checks.
    call(padEnd, {});
    call(padInit, {});
    clearPadOverride();
    zant::host::menuPadHold = 0;
  }
  void TearDown() override {
    call(padEnd, {});
    clearPadOverride();
    zant::host::menuPadHold = 0;
  }
  // Runs one stub on a fresh context, so no register value carries over from one call to the next,
  // and returns what it left in v0.
  int32_t call(void (*stub)(uint8_t*, R5900Context*, PS2Runtime*), std::initializer_list<uint32_t> args,
               PS2Runtime* rt = nullptr) {
    R5900Context ctx = stubContext(args);
    stub(mem.rdram(), &ctx, rt);
    return v0(ctx);
  }
  int32_t socket(uint32_t port, uint32_t slot = 0, uint32_t buffer = kBuffer) {
    // The parameter record holds the port in its second word and the slot in its third; the stub
    // gets its address in a0 and the pad buffer in a1.
    const uint32_t words[3] = {0, port, slot};
    mem.put(kParams, words, sizeof words);
    return call(padCreateSocket, {kParams, buffer});
  }
  // Reads through the socket; the record, or empty when the read failed.
  std::vector<uint8_t> read(int32_t s, uint32_t at = kRecordAt, PS2Runtime* rt = nullptr) {
    // The fill shows whether a failed read touched the record. It is skipped when the record would
    // pass the 32 MB of RDRAM: 0x1FFFFF0 + 18 is 0x2000002, two bytes too far.
    if (at + 18 <= 0x2000000) std::memset(mem.rdram() + at, 0xAA, 18);
    if (call(scePad2Read, {uint32_t(s), at}, rt) != 18) return {};
    // A read that reports success beyond RDRAM gives one byte, which matches neither an empty
    // result nor a real record, so the comparison fails without reading out of bounds.
    if (at + 18 > 0x2000000) return {0};
    return std::vector<uint8_t>(mem.rdram() + at, mem.rdram() + at + 18);
  }
  static std::vector<uint8_t> neutral() { return {kNeutral.begin(), kNeutral.end()}; }

  StubMemory mem;
};

TEST_F(PadTest, SocketsOpenCloseAndRefuse) {
  // 0x12345 is 5 bytes past a multiple of 64, so the buffer is refused, and the next line checks
  // that no socket was left open.
  EXPECT_EQ(call(padCreateSocket, {0, 0x12345}), -1);
  EXPECT_EQ(call(padSocketIsOpen, {0}), 0);
  EXPECT_EQ(socket(2), -1);
  EXPECT_EQ(socket(0, 1), -1);
  EXPECT_EQ(call(padCreateSocket, {0, kBuffer}), 0);  // no record: port 0
  // Socket 0 is already open, so these fill numbers 1 to 15, odd ones on port 1. All sixteen are
  // then taken and the next request fails.
  for (int i = 1; i < 16; ++i) EXPECT_EQ(socket(i % 2), i);
  EXPECT_EQ(socket(0), -1);
  EXPECT_EQ(call(padSocketIsOpen, {15}), 1);
  EXPECT_EQ(call(padSocketIsOpen, {16}), 0);
  EXPECT_EQ(call(padDeleteSocket, {16}), -1);
  EXPECT_EQ(call(padDeleteSocket, {3}), 1);
  EXPECT_EQ(call(padDeleteSocket, {3}), -1);
  EXPECT_EQ(socket(1), 3);  // the lowest closed one
  // Port 1 was closed by deleting socket 3 and opened again by its replacement, so this snapshot
  // shows the state set by the latest open.
  const PadSnapshot snap = snapshotPadState();
  EXPECT_EQ(snap.ports[1].open, 1);
  EXPECT_EQ(snap.ports[1].pressureMask, 0xFFFF);
  EXPECT_EQ(snap.ports[1].dmaAddress, kBuffer);
  EXPECT_EQ(call(padInit, {}), 1);
  EXPECT_EQ(call(padSocketIsOpen, {0}), 0);
  EXPECT_EQ(snapshotPadState().ports[0].open, 1);  // init leaves the ports alone
}

TEST_F(PadTest, DeletingOneOfTwoSocketsClosesThePort) {
  HostPadDouble host;
  // Both sockets are on port 0. The port does not count its sockets: deleting one closes it for
  // the other too.
  const int32_t a = socket(0), b = socket(0);
  EXPECT_EQ(read(b), neutral());
  EXPECT_EQ(call(padDeleteSocket, {uint32_t(a)}), 1);
  EXPECT_EQ(read(b), std::vector<uint8_t>{});
  // The 0xAA fill is still there, so the failed read wrote nothing.
  EXPECT_EQ(mem.rdram()[kRecordAt], 0xAA);
  // A new socket on port 0 opens the port again, which also brings b back to life.
  socket(0);
  EXPECT_EQ(read(b), neutral());
  // A record that does not fit before the end of RDRAM, or a closed socket.
  EXPECT_EQ(read(b, 0x1FFFFF0), std::vector<uint8_t>{});
  // 15 is a valid socket number that was not opened here; 99 is outside the table of sixteen.
  EXPECT_EQ(read(15), std::vector<uint8_t>{});
  EXPECT_EQ(read(99), std::vector<uint8_t>{});
}

TEST_F(PadTest, ButtonsSticksAndPressure) {
  HostPadDouble host;
  const int32_t s = socket(0);
  struct Row {
    uint16_t pressed;
    // Only the bytes that differ from the neutral record are listed; the comparison still covers
    // all 18, so a stray change elsewhere fails the row.
    std::vector<std::pair<int, uint8_t>> bytes;  // offset, value
  };
  // Each button clears its bit, and one with pressure also sets its own pressure byte to 0xFF.
  // Cross with Square is 0xC000, so byte 1 becomes 0x3F and bytes 12 and 13 are both full.
  const Row rows[] = {
      {0, {}},
      {kCross, {{1, 0xBF}, {12, 0xFF}}},
      {kL2, {{1, 0xFE}, {16, 0xFF}}},
      {0x0020 /* right */, {{0, 0xDF}, {6, 0xFF}}},
      {0x0800 /* R1 */, {{1, 0xF7}, {15, 0xFF}}},
      {0x0001 /* select, no pressure */, {{0, 0xFE}}},
      {kCross | kSquare, {{1, 0x3F}, {12, 0xFF}, {13, 0xFF}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.pressed);
    host.pressed = r.pressed;
    std::vector<uint8_t> want = neutral();
    for (auto [at, v] : r.bytes) want[size_t(at)] = v;
    EXPECT_EQ(read(s), want);
  }
  host.pressed = 0;
  host.leftX = 0;
  host.leftY = 255;
  host.rightX = 1;
  host.rightY = 2;
  const std::vector<uint8_t> got = read(s);
  ASSERT_EQ(got.size(), 18u);
  // The record stores the right stick before the left, X before Y, so bytes 2 to 5 are 1, 2, 0,
  // 255.
  EXPECT_EQ(std::vector<uint8_t>(got.begin() + 2, got.begin() + 6), (std::vector<uint8_t>{1, 2, 0, 255}));
  const PadSnapshot snap = snapshotPadState();
  EXPECT_EQ(snap.ports[0].reading[1], 0x79);
  EXPECT_EQ(snap.ports[0].hostUsed, 1);
  EXPECT_EQ(snap.ports[0].readAddress, kRecordAt);
  EXPECT_EQ(snap.ports[0].leftY, 255);
}

TEST_F(PadTest, TheOverrideWinsAndBothPortsReadAlike) {
  HostPadDouble host;
  host.pressed = kCircle;
  const int32_t p0 = socket(0), p1 = socket(1);
  EXPECT_EQ(read(p0), read(p1));
  // The override takes its buttons in the record's form, cleared when pressed, and its sticks left
  // first. The record swaps the sticks, hence 30, 40, 10, 20 below.
  setPadOverride(uint16_t(~kCross), 10, 20, 30, 40);
  // The count is taken before the reads to prove that an active override keeps the host pad from
  // being polled at all.
  const int polls = host.polls;
  const std::vector<uint8_t> a = read(p0), b = read(p1);
  EXPECT_EQ(a, b);
  ASSERT_EQ(a.size(), 18u);
  EXPECT_EQ(a[1], 0xBF);
  EXPECT_EQ(std::vector<uint8_t>(a.begin() + 2, a.begin() + 6), (std::vector<uint8_t>{30, 40, 10, 20}));
  EXPECT_EQ(host.polls, polls);
  PadSnapshot snap = snapshotPadState();
  EXPECT_EQ(snap.overrideActive, 1);
  EXPECT_EQ(snap.ports[1].overrideUsed, 1);
  EXPECT_EQ(snap.ports[1].hostUsed, 0);
  clearPadOverride();
  // Clearing also puts the stored values back to neutral, not just the active flag.
  snap = snapshotPadState();
  EXPECT_EQ(snap.overrideButtons, 0xFFFF);
  EXPECT_EQ(snap.overrideLeftX, 0x80);
  EXPECT_EQ(read(p0)[1], 0xDF);  // the host's Circle again
}

TEST_F(PadTest, TheMenuHoldEndsOnceEveryButtonIsUp) {
  HostPadDouble host;
  const int32_t s = socket(0);
  host.pressed = kCross;
  zant::host::menuPadHold = 1;  // the menu is open
  EXPECT_EQ(read(s), neutral());
  zant::host::menuPadHold = 2;  // it closed with Cross still held
  EXPECT_EQ(read(s), neutral());
  EXPECT_EQ(zant::host::menuPadHold.load(), 2);
  host.pressed = 0;
  // The read that first finds all buttons up is itself neutral and drops the hold from 2 to 0;
  // only a later press reaches the guest.
  EXPECT_EQ(read(s), neutral());
  EXPECT_EQ(zant::host::menuPadHold.load(), 0);
  host.pressed = kCircle;
  EXPECT_EQ(read(s)[1], 0xDF);
  // Hold 1 is never released by the pad.
  zant::host::menuPadHold = 1;
  host.pressed = 0;
  read(s);
  EXPECT_EQ(zant::host::menuPadHold.load(), 1);
}

TEST(PadScriptParse, ItemsNamesAndTimes) {
  // Four of the nine items are dropped: the one with a leading space, the unknown foo, up without
  // a time, and Cross with a capital.
  const std::vector<PadScriptEvent> events = parsePadScript("start@2,cross@2.5,lup@3, cross@1,foo@1,up,rdown@0.5,Cross@1,l2@-1");
  ASSERT_EQ(events.size(), 5u);
  // Times are seconds, turned into frames at slightly under sixty a second: 2 gives 119, 2.5 gives
  // 149 and 0.5 gives 29.
  EXPECT_EQ(events[0].frame, 119u);
  EXPECT_EQ(events[0].mask, kStart);
  EXPECT_FALSE(events[0].announced);
  EXPECT_EQ(events[1].frame, 149u);
  EXPECT_EQ(events[2].frame, 179u);
  EXPECT_EQ(events[2].kind, 2);
  EXPECT_EQ(events[2].value, 0);
  // Stick events start out as announced, unlike buttons, which fits the child's trace having no
  // line for lup.
  EXPECT_TRUE(events[2].announced);
  EXPECT_EQ(events[3].name, "rdown");
  EXPECT_EQ(events[3].frame, 29u);
  EXPECT_EQ(events[3].value, 255);
  EXPECT_EQ(events[4].name, "l2");
  EXPECT_EQ(events[4].frame, UINT64_MAX);  // a negative time never fires
  EXPECT_TRUE(parsePadScript("").empty());
}

// --- Children: run with their variables set by the tests below ------------

// Reads both ports at each vertical blank up to 200 and prints the frames at
// which each input showed.
struct ScriptSeen {
  std::set<uint64_t> start, cross, square, lup, port1Pressed, port1Square;
};
// These are globals because padLoop is a plain function and cannot reach the fixture's members.
ScriptSeen gScript;
int32_t gSocket0 = 0, gSocket1 = 0;
constexpr uint32_t kLoop = 0x100500;

void padLoop(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  const uint64_t t = rt->eeScheduler()->frameCount();
  // Set before this frame's reads, so Square shows from frame 140 itself.
  if (t == 140) setPadOverride(uint16_t(~kSquare), 0x80, 0x80, 0x80, 0x80);
  for (int port = 0; port < 2; ++port) {
    // A separate context keeps the read's arguments and result out of the loop's own registers.
    // Both ports share one record address, so each record is decoded before the next read.
    R5900Context r = stubContext({uint32_t(port == 0 ? gSocket0 : gSocket1), kRecordAt});
    scePad2Read(rdram, &r, rt);
    const uint8_t* rec = rdram + kRecordAt;
    const uint16_t word = uint16_t(rec[0] | (rec[1] << 8));
    if (port == 1) {
      // Port 1 may show Square, from the override, and nothing else: with Square masked out an
      // idle word is 0x7FFF, and the left stick's Y must be centred.
      if ((word & ~kSquare & 0xFFFF) != 0xFFFF - kSquare || rec[5] != 0x80) gScript.port1Pressed.insert(t);
      if (!(word & kSquare)) gScript.port1Square.insert(t);
      continue;
    }
    if (!(word & kStart)) gScript.start.insert(t);
    if (!(word & kCross)) gScript.cross.insert(t);
    if (!(word & kSquare)) gScript.square.insert(t);
    if (rec[5] == 0) gScript.lup.insert(t);
  }
  // The reads come before this check, so frame 200 is still recorded.
  if (t >= 200) {
    rt->requestStop();
    c->pc = 0;
    return;
  }
  // The loop goes on at kLoop + 4, the second entry given to define, after waiting for the
  // vertical blank.
  c->pc = kLoop + 4;
  sceGsSyncV(rdram, c, rt);
}

std::string span(const std::set<uint64_t>& frames) {
  if (frames.empty()) return "none";
  // The set is sorted and has no duplicates, so a run without holes has as many members as its
  // inclusive length: 119 to 127 is 9 frames.
  const bool contiguous = *frames.rbegin() - *frames.begin() + 1 == frames.size();
  return std::to_string(*frames.begin()) + "-" + std::to_string(*frames.rbegin()) + (contiguous ? "" : "(gaps)");
}

class PadScriptChild : public SchedulerTest {};

// The DISABLED_ prefix keeps this out of a normal run; the parent test starts it by name with its
// variables set.
TEST_F(PadScriptChild, DISABLED_Run) {
  HostPadDouble host;
  // Circle stays held on the host, so any leak past the script would show up in port 1's record
  // and in the poll count.
  host.pressed = kCircle;
  R5900Context c = stubContext({0, kBuffer});
  padCreateSocket(rdram, &c, runtime.get());
  gSocket0 = v0(c);
  // Writes port 1 and slot 0 as little-endian words. Socket 0 above passed a zero address instead,
  // which means port 0.
  std::memcpy(rdram + kParams + 4, "\x01\0\0\0\0\0\0\0", 8);
  c = stubContext({kParams, kBuffer});
  padCreateSocket(rdram, &c, runtime.get());
  gSocket1 = v0(c);
  define(kLoop, padLoop, {kLoop + 4});
  startAt(kLoop);
  runLoop();
  std::printf("start=%s cross=%s square=%s lup=%s port1=%s port1square=%s polls=%d\n", span(gScript.start).c_str(),
              span(gScript.cross).c_str(), span(gScript.square).c_str(), span(gScript.lup).c_str(),
              span(gScript.port1Pressed).c_str(), span(gScript.port1Square).c_str(), host.polls);
}

TEST(PadScript, EventsPressOnTheirVerticalBlanks) {
  // The child is this same test binary. The last script item has a leading space and is dropped;
  // if it counted, Cross would also show about a second in and its span would report gaps.
  const auto r = runProcess("/proc/self/exe",
                            {"test", "--gtest_also_run_disabled_tests", "--gtest_filter=PadScriptChild.DISABLED_Run"},
                            {{"ZANT_PAD_SCRIPT", "start@2,cross@2.5,lup@3, cross@1"}, {"ZANT_PAD_TRACE", "1"}});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // The override from 140 on adds Square under the script, on both ports;
  // the script's events reach port 0 only, and the host pad is never read.
  EXPECT_NE(r.out.find("start=119-127 cross=149-157 square=140-200 lup=179-187 port1=none port1square=140-200 polls=0\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("[pad-script] t=1.99s start\n[pad-script] t=2.49s cross\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("lup"), std::string::npos);
  // The trailing bracket and space keep this from matching the [pad-script] lines.
  EXPECT_EQ(r.err.find("[pad] "), std::string::npos);
}

// Reads port 0 with the host pad changing as given by the environment's
// pattern: neutral, neutral, Cross, Cross, neutral.
TEST_F(PadTest, DISABLED_HostReadsChild) {
  HostPadDouble host;
  host.device = 1;
  const int32_t s = socket(0);
  const uint16_t sequence[] = {0, 0, kCross, kCross, 0};
  for (uint16_t pressed : sequence) {
    host.pressed = pressed;
    const std::vector<uint8_t> got = read(s);
    // Prints record byte 1, where Cross is, so five reads give ffffbfbfff; a failed read would
    // print 00.
    std::printf("%02x", got.size() == 18 ? got[1] : 0);
  }
  std::printf(" polls=%d\n", host.polls);
}

TEST(PadHostReads, TraceAndScriptSwitches) {
  struct Row {
    std::vector<EnvChange> env;
    std::string out;
    std::string err;
  };
  // The trace prints a line only when the reading changes, so the five reads give three lines:
  // neutral, Cross, neutral. Buttons appear here with pressed bits set.
  const std::string first = "[pad] device 1 pressed 0000 left 128,128 right 128,128\n";
  const std::string cross = "[pad] device 1 pressed 4000 left 128,128 right 128,128\n";
  // nullopt removes the script variable, so a value in the outer environment cannot switch the
  // host pad off.
  const Row rows[] = {
      {{{"ZANT_PAD_TRACE", "1"}, {"ZANT_PAD_SCRIPT", std::nullopt}}, "ffffbfbfff polls=5\n", first + cross + first},
      {{{"ZANT_PAD_TRACE", "0"}, {"ZANT_PAD_SCRIPT", std::nullopt}}, "ffffbfbfff polls=5\n", ""},
      {{{"ZANT_PAD_TRACE", ""}, {"ZANT_PAD_SCRIPT", std::nullopt}}, "ffffbfbfff polls=5\n", ""},
      // A script with no valid item still turns the host pad off.
      {{{"ZANT_PAD_TRACE", "1"}, {"ZANT_PAD_SCRIPT", "x@1,,cross"}}, "ffffffffff polls=0\n", ""},
  };
  for (const Row& r : rows) {
    const auto p = runProcess("/proc/self/exe",
                              {"test", "--gtest_also_run_disabled_tests", "--gtest_filter=PadTest.DISABLED_HostReadsChild"},
                              r.env);
    ASSERT_EQ(p.exitCode, 0) << p.out << p.err;
    EXPECT_NE(p.out.find(r.out), std::string::npos) << p.out;
    const size_t at = p.err.find("[pad]");
    // Everything from the first [pad] on must match exactly; other output before it is ignored.
    EXPECT_EQ(at == std::string::npos ? std::string() : p.err.substr(at), r.err) << p.err;
  }
}

}  // namespace
}  // namespace zant::test
