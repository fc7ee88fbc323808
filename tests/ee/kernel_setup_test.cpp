// The set-up calls, the GS output mode and mask and the OSD configuration,
// through the dispatcher.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "ee/ps2_syscalls.h"
#include "runtime/host_paths.h"
#include "tests/support/scheduler_fixture.h"

namespace zant::test {
namespace {

using ps2_syscalls::dispatchSyscall;

class SetupCalls : public SchedulerTest {
 public:
  // The base fixture comes first, since define and startAt work on what it builds. The OSD
  // configuration is cleared here and again in TearDown, so no test inherits one set by another.
  void SetUp() override {
    SchedulerTest::SetUp();
    define(kProgramBase, [](uint8_t*, R5900Context* c, PS2Runtime*) { c->pc = 0; });
    startAt(kProgramBase);
    ps2_syscalls::clearOsdConfiguration();
  }
  void TearDown() override {
    ps2_syscalls::clearOsdConfiguration();
    SchedulerTest::TearDown();
  }
  // a0 is set in full 64 bits because call 113 takes a mask of that width. The returned reference
  // is to the bound thread's context, so results must be read before the next call overwrites
  // them.
  R5900Context& call(int32_t number, uint64_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0) {
    R5900Context& c = bindThread1();
    c.r[4].u64[0] = a0;
    ee_context::setGpr32(c, 5, a1);
    ee_context::setGpr32(c, 6, a2);
    ee_context::setGpr32(c, 7, a3);
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(dispatchSyscall(static_cast<uint32_t>(number), rdram, &c, runtime.get())) << number;
    // Only the output of the latest call is kept.
    lastOut = ::testing::internal::GetCapturedStdout();
    return c;
  }
  int32_t v0(int32_t number, uint64_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0) {
    return call(number, a0, a1, a2, a3).r[2].s32[0];
  }
  // Returned by reference, so tests can set a GS register as well as read it.
  uint64_t& gs(uint32_t word) { return runtime->memory.gsPrivileged[word]; }
  std::string lastOut;
};

TEST_F(SetupCalls, GsOutputModeAndInterruptMask) {
  struct Case {
    uint64_t pmodeBefore;
    uint64_t pmodeAfter;
  };
  // Bit 0 of PMODE is switched on only if both low bits are clear: 0 becomes 1 and 0x10 becomes
  // 0x11, but 2 is left as it is.
  for (const Case& c : {Case{0, 1}, Case{2, 2}, Case{0x10, 0x11}}) {
    gs(PS2Memory::kPmode) = c.pmodeBefore;
    EXPECT_EQ(v0(2, 1, 2, 1), 0);
    // Interlace and frame mode each add one bit, giving 3 when both are 1 and 0 when both are 0.
    // The video mode does not appear in this register.
    EXPECT_EQ(gs(PS2Memory::kSmode2), 3u);
    EXPECT_EQ(gs(PS2Memory::kPmode), c.pmodeAfter);
  }
  EXPECT_EQ(lastOut, "PS2 GsSetCrt: interlaced=1, videoMode=2, frameMode=1\n");
  EXPECT_EQ(v0(2, 0, 3, 0), 0);
  EXPECT_EQ(gs(PS2Memory::kSmode2), 0u);

  EXPECT_EQ(gs(PS2Memory::kImr), 0x7F00u);
  R5900Context& put = call(113, 0xFF00);
  // The call returns the mask that was in force before it, with the upper 32 bits repeated in v1,
  // and then stores the new one.
  EXPECT_EQ(put.r[2].u64[0], 0x7F00u);
  EXPECT_EQ(put.r[3].u64[0], 0u);
  EXPECT_EQ(gs(PS2Memory::kImr), 0xFF00u);
  R5900Context& get = call(-112);
  EXPECT_EQ(get.r[2].u64[0], 0xFF00u);
  EXPECT_EQ(get.r[2].u64[1], 0u);
  R5900Context& wide = call(-113, 0x123456789ABCDEF0ull);
  EXPECT_EQ(wide.r[2].u64[0], 0xFF00u);
  // The high half of 0x123456789ABCDEF0 is returned in v1.
  EXPECT_EQ(call(112).r[3].u64[0], 0x12345678u);
  // Searching at position 0 only makes this a prefix test, which leaves the pc value at the end
  // open.
  EXPECT_EQ(lastOut.rfind("PS2 GsGetIMR: Returning IMR=0x123456789abcdef0 pc=0x", 0), 0u) << lastOut;
}

TEST_F(SetupCalls, InterruptMaskWaitsForALaggingGsOnlyWhenALagIsSet) {
  // Counts the waits for the GS and checks that each one is reported from the site Elsewhere.
  auto lagWaits = [] {
    int n = 0;
    for (const PeerEvent& e : dmaPeers().events)
      if (e.kind == PeerEvent::WaitForLag) {
        EXPECT_EQ(e.arg, static_cast<int32_t>(EeWaitSite::Elsewhere));
        ++n;
      }
    return n;
  };
  dmaPeers().events.clear();
  dmaPeers().lagFrames = 0;
  call(113, 0x1100);
  EXPECT_EQ(lagWaits(), 0);
  dmaPeers().lagFrames = 2;
  R5900Context& put = call(113, 0x2200);
  // Put back to 0 before the checks, because dmaPeers is shared and a lag left set would reach
  // later calls.
  dmaPeers().lagFrames = 0;
  EXPECT_EQ(lagWaits(), 1) << "the mask changes only after the GS has caught up";
  EXPECT_EQ(put.r[2].u64[0], 0x1100u);
  EXPECT_EQ(gs(PS2Memory::kImr), 0x2200u);
}

TEST_F(SetupCalls, OsdDefaultsFollowTheHostTimeZone) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the text that getenv returned. Afterwards the old pointer
  // only tells whether the variable was set at all.
  const std::string saved = old ? old : "";
  struct Case {
    const char* tz;
    uint32_t word;
  };
  // POSIX zones count westward, so UTC-1 lies one hour east. The offset in minutes sits in bits 21
  // to 31: 60 << 21 is 0x07800000, and -300 cut to 11 bits is 0x6D4, giving 0xDA800000. The rest,
  // 0x00012011, is the same for each zone.
  for (const Case& c : {Case{"UTC-1", 0x07812011u}, Case{"UTC+5", 0xDA812011u}, Case{"UTC0", 0x00012011u}}) {
    setenv("TZ", c.tz, 1);
    tzset();
    // Must come after tzset, so that the next read builds its defaults from the new zone and not
    // from a word already stored.
    ps2_syscalls::clearOsdConfiguration();
    poke32(0x1000, 0xEEEEEEEE);
    EXPECT_EQ(v0(75, 0x1000), 0);
    EXPECT_EQ(peek32(0x1000), c.word) << c.tz;
  }
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST_F(SetupCalls, OsdWordAndBlock) {
  // Bits 13 to 15 held 3 and become 1, and the low bits holding 6 are dropped, while bit 16 is
  // kept.
  EXPECT_EQ(ps2_syscalls::normalizeOsdConfigWord(0x00016006), 0x00012000u);
  poke32(0x1000, 0x00016006);
  EXPECT_EQ(v0(74, 0x1000), 0);
  EXPECT_EQ(v0(75, 0x1004), 0);
  EXPECT_EQ(peek32(0x1004), 0x00012000u) << "the set call loads no defaults first";

  poke32(0x2000, 0xEEEEEEEE);
  EXPECT_EQ(v0(111, 0x2000, 2), 0);
  EXPECT_EQ(peek32(0x2000), 0xEEEE0000u) << "two bytes only";
  poke32(0x2000, 0xEEEEEEEE);
  poke32(0x2004, 0xEEEEEEEE);
  EXPECT_EQ(v0(111, 0x2000, 8), 0);
  // Eight bytes were asked for but the block has only four, so the next word keeps its 0xEE
  // filling.
  EXPECT_EQ(peek32(0x2000), 0x01010000u);
  EXPECT_EQ(peek32(0x2004), 0xEEEEEEEEu);

  const uint8_t bytes[4] = {0x12, 0xFF, 0x05, 0x1F};
  std::memcpy(rdram + 0x3000, bytes, 4);
  EXPECT_EQ(v0(110, 0x3000, 4), 0);
  EXPECT_EQ(v0(75, 0x1008), 0);
  const uint32_t word = peek32(0x1008);
  EXPECT_EQ((word >> 13) & 7, 1u);
  EXPECT_EQ((word >> 16) & 0x1F, 0x1Fu);
  EXPECT_EQ(v0(111, 0x2000, 4), 0);
  // Read back in memory order the bytes are 12 30 01 1F: the second and third were normalized from
  // FF and 05, the outer two kept.
  EXPECT_EQ(peek32(0x2000), 0x1F013012u) << "the block as the guest reads it back";

  // An address whose word would leave RDRAM is refused.
  EXPECT_EQ(v0(75, 0x1FFFFFE), -1);
  EXPECT_EQ(v0(74, 0x1FFFFFE), -1);
}

TEST_F(SetupCalls, MainThreadStackAndArgumentBlock) {
  const std::filesystem::path savedElf = runtime->hostPaths().elfPath;
  // The path is swapped only for this one call and restored before the first check.
  runtime->hostPaths().elfPath = "/games/skv2/slus_209.99";
  R5900Context& c = call(60, 0, 0xFFFFFFFFu, 0x10000, 0x100000);
  runtime->hostPaths().elfPath = savedElf;
  // A stack address of 0xFFFFFFFF asks for the top of RDRAM: 0x2000000 - 0x10000 = 0x1FF0000.
  EXPECT_EQ(c.r[2].s64[0], 0x1FF0000);
  const EeThread& t = *sched->findThread(1);
  EXPECT_EQ(t.stack, 0x1FF0000u);
  EXPECT_EQ(t.stackSize, 0x10000);
  EXPECT_EQ(peek32(0x100000), 1u);
  EXPECT_EQ(peek32(0x100004), 0x100044u);
  // The argument is built from the file name alone: the directory is dropped, the letters become
  // capitals, and the drive prefix and version suffix are added.
  EXPECT_STREQ(reinterpret_cast<const char*>(rdram + 0x100044), "cdrom0:\\SLUS_209.99;1");

  struct Case {
    uint32_t gp, stack, size;
    uint32_t sp;  // caller's
    int32_t expected;
    uint32_t recordedStack;
  };
  // The result is the stack top rounded down to 16 bytes: 0x100000 + 0x8001 = 0x108001 gives
  // 0x108000. With stack 0 the caller's sp is rounded instead. A size of 0 or of all RDRAM with
  // 0xFFFFFFFF gives 0x2000000. The recorded stack is not rounded, as 0x00200008 shows.
  const Case cases[] = {
      {0x00400000, 0x00100000, 0x8001, 0, 0x108000, 0x00100000},
      {0, 0, 0x1000, 0x1234567, 0x1234560, 0},
      {0, 0xFFFFFFFFu, 0, 0, 0x2000000, 0x2000000},
      {0, 0xFFFFFFFFu, 0x2000000, 0, 0x2000000, 0x2000000},
      {0, 0x00200008, 0, 0, 0x200000, 0x00200008},
  };
  for (const Case& k : cases) {
    R5900Context& ctx = bindThread1();
    ee_context::setGpr32(ctx, 28, 0x00ABCDE0);
    ee_context::setGpr32(ctx, 29, k.sp);
    ee_context::setGpr32(ctx, 4, k.gp);
    ee_context::setGpr32(ctx, 5, k.stack);
    ee_context::setGpr32(ctx, 6, k.size);
    ee_context::setGpr32(ctx, 7, 0);
    ASSERT_TRUE(dispatchSyscall(60, rdram, &ctx, runtime.get()));
    EXPECT_EQ(ctx.r[2].s64[0], k.expected) << std::hex << k.stack << " " << k.size;
    // A gp argument of 0 keeps the caller's gp, and the thread record must agree with the
    // register.
    EXPECT_EQ(ctx.r[28].u32[0], k.gp ? k.gp : 0x00ABCDE0u);
    EXPECT_EQ(ctx.r[29].u32[0], k.sp) << "sp itself is not changed";
    EXPECT_EQ(sched->findThread(1)->stack, k.recordedStack);
    EXPECT_EQ(sched->findThread(1)->gp, k.gp ? k.gp : 0x00ABCDE0u);
  }
}

TEST_F(SetupCalls, HeapCopyTlbAndWordSearch) {
  // The start is rounded up to 16 bytes, and a second argument of 0 sets the limit to 0x1F00000.
  EXPECT_EQ(v0(61, 0x100001, 0), 0x100010);
  EXPECT_TRUE(runtime->heapConfigured);
  EXPECT_EQ(runtime->heapStart, 0x100010u);
  EXPECT_EQ(runtime->heapLimit, 0x1F00000u);
  EXPECT_EQ(v0(62), static_cast<int32_t>(runtime->heapEnd));

  // Copies: overlapping ranges copy as through a buffer; ranges leaving RDRAM
  // copy nothing.
  for (uint32_t i = 0; i < 16; ++i) rdram[0x5000 + i] = static_cast<uint8_t>(i);
  // Source and destination share four bytes. A plain forward byte copy would give 0 1 2 3 0 1 2 3
  // instead of 0 to 7.
  EXPECT_EQ(v0(90, 0x5004, 0x5000, 8), 0);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(rdram[0x5004 + i], i);
  // Four of the eight bytes would fit, but the copy is dropped whole and still answers 0.
  EXPECT_EQ(v0(90, 0x1FFFFFC, 0x5000, 8), 0);
  EXPECT_EQ(peek32(0x1FFFFFC), 0u);
  EXPECT_EQ(v0(90, 0x80006000, 0x5000, 4), 0);
  EXPECT_EQ(peek32(0x6000), peek32(0x5000));

  // All 48 entries start valid, and the registers set below are non-zero, so each reset is
  // visible. Random ends at 47, the last index, while wired keeps its 4.
  runtime->memory.tlb.assign(48, TlbEntry{0x1234, 5, 0x6000, true});
  R5900Context& t = bindThread1();
  t.cop0_index = 9;
  t.cop0_entryhi = 3;
  t.cop0_wired = 4;
  ASSERT_TRUE(dispatchSyscall(130, rdram, &t, runtime.get()));
  EXPECT_EQ(t.cop0_random, 47u);
  EXPECT_EQ(t.cop0_index, 0u);
  EXPECT_EQ(t.cop0_entryhi, 0u);
  EXPECT_EQ(t.cop0_wired, 4u);
  for (const TlbEntry& e : runtime->memory.tlb) EXPECT_FALSE(e.valid);

  poke32(0x1000, 0x00100000);
  poke32(0x1004, 0);
  poke32(0x1008, 0x80100000);
  poke32(0x100C, 0x00100000);
  poke32(0x1010, 0x00100000);
  EXPECT_EQ(v0(131, 0x1001, 0x1010, 0x00100000), 0x1008) << "0x1000 is skipped; the KSEG0 word matches";
  // The end address is exclusive: the matching word at 0x1008 is left out, and 0 means nothing was
  // found.
  EXPECT_EQ(v0(131, 0x1001, 0x1008, 0x00100000), 0);
  EXPECT_EQ(v0(131, 0x1000, 0x1000, 0x00100000), 0);
  // The mirror bits are ignored in the value sought as well, so 0xA0100000 matches the stored
  // 0x80100000.
  EXPECT_EQ(v0(131, 0x1004, 0x1014, 0xA0100000u), 0x1008);
  EXPECT_EQ(v0(127), 0x2000000);
}

}  // namespace
}  // namespace zant::test
