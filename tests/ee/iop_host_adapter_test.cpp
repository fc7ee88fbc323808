// The runtime's IOP host adapter over a 32 MiB RDRAM with its scratchpad:
// guest ranges, address translation, the RPC scratch rings, host files,
// memory-card requests, the log and the override lock across threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ee/ps2_sif_rpc.h"
#include "ee/ps2_syscalls.h"
#include "iop/iop_subsystem.h"
#include "runtime/guest_diagnostics.h"
#include "runtime/host_paths.h"
#include "runtime/ps2_runtime.h"
#include "tests/support/iop_double.h"
#include "tests/support/memory_card_double.h"
#include "tests/support/temp_dir.h"

namespace zant::test {
namespace {

// Builds a new runtime for each test, calls its IOP host adapter directly and compares the answers
// with raw guest memory, captured stderr or a test double. SetUp brings up guest memory first,
// then keeps plain pointers into the runtime for the tests. The write watch, the RPC counters and
// the host folders live outside the fixture, so the tests that change them put them back
// themselves.
class IopHostAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime = std::make_unique<PS2Runtime>();
    // A fatal failure here or below makes gtest skip the test body, so no test runs with a null
    // `rdram` or `host`.
    ASSERT_TRUE(runtime->memory.initialize());
    rdram = runtime->memory.rdram;
    host = runtime->iopHost.get();
    ASSERT_NE(host, nullptr);
  }

  // Declared ahead of `runtime`, so it exists before SetUp makes the runtime and is destroyed
  // after it.
  ScriptedIopFactory factory;
  std::unique_ptr<PS2Runtime> runtime;
  // Borrowed from `runtime`, as is `host`: both are valid only while it lives.
  uint8_t* rdram = nullptr;
  PS2IopHostAdapter* host = nullptr;
};

TEST_F(IopHostAdapterTest, GuestRangesAreUsableOnlyAsOneBlock) {
  enum Op { kRead, kWrite, kZero };
  struct Case {
    const char* name;
    Op op;
    uint32_t address;
    uint64_t length;
    bool ok;
  };
  // RDRAM ends at 0x02000000 and the scratchpad at 0x70004000. So 0x01FFFFF8 + 16 = 0x02000008 is
  // 8 bytes too long, and 0x70003FF0 + 32 = 0x70004010 is 16 too long.
  const Case cases[] = {
      {"16 bytes whose last wraps to the start of RDRAM", kRead, 0x01FFFFF8, 16, false},
      {"the last 16 bytes of RDRAM", kRead, 0x01FFFFF0, 16, true},
      {"the same through the KSEG0 mirror", kWrite, 0x81FFFFF0, 16, true},
      {"the last 16 bytes of the scratchpad", kZero, 0x70003FF0, 16, true},
      {"32 bytes from there leave the scratchpad", kZero, 0x70003FF0, 32, false},
      {"a write leaving the scratchpad", kWrite, 0x70003FF0, 32, false},
      {"a range passing 0xFFFFFFFF", kRead, 0xFFFFFFF8, 16, false},
      {"no bytes at a mapped address", kWrite, 0x00100000, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Guest bytes start as 0x3C, host bytes as 0xA5 and zeroing leaves 0x00, so the value found
    // tells which way the data went.
    std::vector<uint8_t> bytes(c.length, 0xA5), before(32), after(32);
    uint8_t* target = ps2_syscalls::guestPointer(rdram, c.address);
    // The fill stops at the region's end: at 0x01FFFFF8 only 8 bytes are left. It comes before the
    // `before` snapshot so that it does not count as a change.
    std::memset(target, 0x3C, std::min<uint32_t>(16, ps2_syscalls::bytesToRegionEnd(c.address)));
    std::memcpy(before.data(), rdram, 32);
    bool ok = false;
    switch (c.op) {
      case kRead:
        ok = host->readGuest(c.address, bytes.data(), c.length);
        break;
      case kWrite:
        ok = host->writeGuest(c.address, bytes.data(), c.length);
        break;
      case kZero:
        ok = host->zeroGuest(c.address, c.length);
        break;
    }
    EXPECT_EQ(ok, c.ok);
    // The first 32 bytes of RDRAM are where an access wrapping past the end would land.
    std::memcpy(after.data(), rdram, 32);
    if (!c.ok) {
      EXPECT_EQ(before, after) << "a refused range touches nothing";
      EXPECT_EQ(target[0], 0x3C);
    } else if (c.length) {
      const uint8_t expected = c.op == kRead ? 0x3C : c.op == kWrite ? 0xA5 : 0x00;
      // Every accepted range that isn't empty is 16 bytes long, so index 15 is its last byte and
      // shows that the copy went to the end.
      EXPECT_EQ(c.op == kRead ? bytes[15] : target[15], expected);
    }
  }
  uint8_t byte = 0;
  // A null buffer is refused only when there are bytes to move; with length 0 it succeeds.
  EXPECT_FALSE(host->readGuest(0x1000, nullptr, 4)) << "no destination";
  EXPECT_FALSE(host->writeGuest(0x1000, nullptr, 4)) << "no source";
  EXPECT_TRUE(host->readGuest(0x1000, nullptr, 0));
  EXPECT_TRUE(host->readGuest(0x1000, &byte, 1));
}

TEST_F(IopHostAdapterTest, TranslatesGuestAddressesIntoRdram) {
  struct Case {
    uint32_t address;
    uint32_t offset;
    bool ok;
  };
  // Mirrors lose their segment bits, and addresses past 32 MiB wrap: 0x02000010 gives 0x10. The
  // scratchpad is refused. 0x50000000 and 0xC0001000 succeed with offset 0, so a true result does
  // not mean that the low bits were kept.
  const Case cases[] = {
      {0x80123456, 0x00123456, true}, {0xA1000004, 0x01000004, true}, {0x20000040, 0x00000040, true},
      {0x70000010, 0, false},         {0xF0000010, 0, false},         {0x50000000, 0, true},
      {0xC0001000, 0, true},          {0x02000010, 0x00000010, true}, {0x01FFFFFF, 0x01FFFFFF, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // A start value that no case expects, so a refusal must also write 0.
    uint32_t offset = 0xDEAD;
    EXPECT_EQ(host->translateGuestAddress(c.address, offset), c.ok);
    EXPECT_EQ(offset, c.offset);
  }
}

TEST_F(IopHostAdapterTest, ReportsItsWritesToTheWriteWatch) {
  zant::debug::configureWriteWatch("100000:16");
  const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  testing::internal::CaptureStderr();
  // Bytes 0x100004 to 0x10000B through the KSEG0 mirror: the watch has to match the translated
  // address, not the one passed in.
  EXPECT_TRUE(host->writeGuest(0x80100004, bytes, sizeof bytes));
  EXPECT_TRUE(host->zeroGuest(0x00100008, 4));
  EXPECT_TRUE(host->writeGuest(0x00200000, bytes, sizeof bytes));  // outside the watch
  const std::string out = testing::internal::GetCapturedStderr();
  // Ended before the checks, so that later tests do not run with the watch still set.
  zant::debug::configureWriteWatch(nullptr);
  EXPECT_NE(out.find("IopHost::writeGuest"), std::string::npos) << out;
  EXPECT_NE(out.find("IopHost::zeroGuest"), std::string::npos) << out;
  EXPECT_EQ(out.find("0x00200000"), std::string::npos) << out;
}

TEST_F(IopHostAdapterTest, ScratchRingsWrapAndAreZeroed) {
  // Both rings must start at their first block for the fixed addresses below to hold; the reset at
  // the end does the same for later tests.
  ps2_syscalls::resetSifRpcState();
  // Non-zero filler over both rings, 0x10000 bytes each, so that a zero found later was written by
  // the allocator.
  std::memset(rdram + 0x1F00000, 0xEE, 0x20000);
  std::vector<uint32_t> packets;
  // A ring holds 1,024 blocks of 64 bytes, which is 0x10000 bytes; one call more shows the wrap.
  for (int i = 0; i < 1025; ++i) packets.push_back(host->allocRpcScratch(1));
  EXPECT_EQ(packets[0], 0x1F00000u);
  EXPECT_EQ(packets[1], 0x1F00040u);
  EXPECT_EQ(packets[1023], 0x1F00000u + 64 * 1023);
  EXPECT_EQ(packets[1024], 0x1F00000u) << "the 1,025th block is the first again";
  EXPECT_EQ(rdram[0x1F00000 + 64 * 1023 + 63], 0);
  const uint32_t descriptor = host->allocRpcScratch(2);
  EXPECT_EQ(descriptor, 0x1F10000u);
  for (uint32_t i = 0; i < 128; ++i) ASSERT_EQ(rdram[descriptor + i], 0) << i;
  EXPECT_EQ(rdram[descriptor + 128], 0xEE) << "only the block is zeroed";
  // Descriptors are 128 bytes and both callers draw on one counter: 0x1F10000 + 0x80 is the next
  // free slot.
  EXPECT_EQ(ps2_syscalls::takeMadeDescriptorSlot(), 0x1F10080u) << "SifBindRpc's counter moved on";
  ps2_syscalls::resetSifRpcState();
}

TEST_F(IopHostAdapterTest, HostFilesHaveTheirOwnIds) {
  TempDir dir;
  writeFile(dir.file("data.bin"), "0123456789");
  // Opening one file twice gives two ids, and closing one leaves the other usable. An id of 0
  // means that the open failed.
  const uint64_t a = host->openHostFile(dir.file("data.bin"));
  const uint64_t b = host->openHostFile(dir.file("data.bin"));
  EXPECT_NE(a, 0u);
  EXPECT_NE(b, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(host->openHostFile(dir.file("missing.bin")), 0u);
  EXPECT_EQ(host->openHostFile(""), 0u);

  host->closeHostFile(a);
  uint64_t size = 0, got = 99;
  EXPECT_FALSE(host->hostFileSize(a, size));
  ASSERT_TRUE(host->hostFileSize(b, size));
  EXPECT_EQ(size, 10u);
  char buffer[16] = {};
  struct Read {
    uint64_t offset, length, got;
    bool ok;
    const char* text;
  };
  // The file has 10 bytes: 8 from offset 8 yield 2, and a read at or past the end succeeds with 0
  // bytes.
  const Read reads[] = {
      {2, 4, 4, true, "2345"}, {8, 8, 2, true, "89"}, {10, 4, 0, true, ""}, {40, 4, 0, true, ""},
      {0, 0, 0, true, ""},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(r.offset);
    std::memset(buffer, 0, sizeof buffer);
    EXPECT_EQ(host->readHostFile(b, r.offset, buffer, r.length, got), r.ok);
    EXPECT_EQ(got, r.got);
    EXPECT_EQ(std::string(buffer), r.text);
  }
  EXPECT_FALSE(host->readHostFile(a, 0, buffer, 4, got)) << "a closed id";
  EXPECT_FALSE(host->readHostFile(b, 0, nullptr, 4, got));
  // 2^63 is negative once taken as a signed 64-bit offset.
  EXPECT_FALSE(host->readHostFile(b, 1ull << 63, buffer, 4, got)) << "a negative offset";
  host->closeHostFile(12345);  // unknown ids are ignored
}

TEST_F(IopHostAdapterTest, HostPathsFollowTheProcessWideFolders) {
  HostPaths& paths = HostPaths::instance();
  // A copy, not a reference: the last line assigns it back. The checks in between are EXPECTs,
  // which do not return early, so that line is reached.
  const HostPaths saved = paths;
  paths.cdRoot = "/disc";
  paths.cdImage = "/images/game.iso";
  paths.hostRoot = "/host";
  paths.mcRoot = "/cards";
  paths.elfDirectory = "/game";
  EXPECT_EQ(host->hostPath(1), "/disc");
  EXPECT_EQ(host->hostPath(2), "/images/game.iso");
  EXPECT_EQ(host->hostPath(3), "/host");
  EXPECT_EQ(host->hostPath(4), "/cards");
  EXPECT_EQ(host->hostPath(9), "/game");
  EXPECT_EQ(host->resolveGuestPath("host0:sub/file.txt"), "/host/sub/file.txt");
  // A path that climbs out of the host folder resolves to an empty string.
  EXPECT_EQ(host->resolveGuestPath("host0:../../etc/passwd"), "");
  paths = saved;
}

TEST_F(IopHostAdapterTest, MemoryCardRequestsReachTheLayer) {
  // The host is never handed this object, so it has to stay alive while the requests run.
  RecordingMemoryCardLayer layer;
  layer.result = 7;
  EXPECT_EQ(host->memoryCardOperation({15, {1, 2, 3, 4, 5}}), -1);
  EXPECT_EQ(host->memoryCardOperation({-1, {}}), -1);
  EXPECT_TRUE(layer.calls.empty()) << "an unknown operation calls nothing";
  EXPECT_EQ(host->memoryCardOperation({5, {0, 1, 0x80000000u, 0x100, 0xFFFFFFFFu}}), 7);
  ASSERT_EQ(layer.calls.size(), 1u);
  EXPECT_EQ(layer.calls[0].operation, 5);
  EXPECT_TRUE(layer.calls[0].withRdram);
  EXPECT_EQ(layer.calls[0].registers[1], 1u);
  // Arguments with the top bit set must arrive with the same 32 bits; the casts compare them
  // unsigned.
  EXPECT_EQ(static_cast<uint32_t>(layer.calls[0].registers[2]), 0x80000000u);
  EXPECT_EQ(static_cast<uint32_t>(layer.calls[0].registers[4]), 0xFFFFFFFFu);
}

TEST_F(IopHostAdapterTest, EeSideAnswers) {
  // Starts non-zero to show that a refused call clears it.
  int32_t result = 5;
  EXPECT_FALSE(host->callEeFunction(0x100000, 1, 2, 3, 4, 5, result));
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(host->isGuestFunction(0x100002)) << "unaligned";
  uint32_t physical = 9;
  EXPECT_TRUE(host->translateIopAddress(0x80012345, physical));
  EXPECT_EQ(physical, 0x00012345u);
  // The first address past the IOP's 2 MiB of RAM; the two-byte zeroing at 0x1FFFFF below fails
  // because its second byte lands there.
  EXPECT_FALSE(host->translateIopAddress(0x00200000, physical));
  EXPECT_EQ(physical, 0u);
  const uint8_t bytes[4] = {9, 8, 7, 6};
  ScriptedIop* iop = ScriptedIopFactory::latest();
  ASSERT_NE(iop, nullptr);
  EXPECT_TRUE(host->writeIopMemory(0x80001000, bytes, 4));
  EXPECT_EQ(iop->ram[0x1002], 7);
  // Clears 0x1001 and 0x1002 only, so the 6 written at 0x1003 must survive.
  EXPECT_TRUE(host->zeroIopMemory(0x1001, 2));
  EXPECT_EQ(iop->ram[0x1001], 0);
  EXPECT_EQ(iop->ram[0x1003], 6);
  EXPECT_FALSE(host->zeroIopMemory(0x1FFFFF, 2));
}

TEST_F(IopHostAdapterTest, LogLinesCarryTheirLevelsTag) {
  struct Case {
    int32_t level;
    const char* line;
  };
  // Only levels 2 and 3 have a tag of their own; the others tried get the plain prefix.
  const Case cases[] = {{2, "[zantIOP:warning] disc slow\n"}, {3, "[zantIOP:error] disc slow\n"},
                        {7, "[zantIOP] disc slow\n"},         {1, "[zantIOP] disc slow\n"}};
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    host->log(c.level, "disc slow");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
  }
}

TEST_F(IopHostAdapterTest, ASecondThreadsOverrideWaitsForTheFirstsEnd) {
  std::vector<uint8_t> first(64, 1), second(64, 2);
  PS2IopHostAdapter::GuestMemoryOverride outer;
  PS2IopHostAdapter::beginGuestMemoryOverride(*host, outer, nullptr, first.data());
  std::atomic<bool> entered{false};
  uint8_t* seen = nullptr;
  std::thread other([&] {
    PS2IopHostAdapter::GuestMemoryOverride guard;
    PS2IopHostAdapter::beginGuestMemoryOverride(*host, guard, nullptr, second.data());
    entered = true;
    // A plain pointer is enough, since the main thread reads it only after join().
    seen = host->currentRdram();
    PS2IopHostAdapter::endGuestMemoryOverride(guard);
  });
  // Gives the other thread time to reach the lock. On a slow machine it may not have got there
  // yet, and the check then passes without proving the wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(entered.load()) << "the second override waits";
  EXPECT_EQ(host->currentRdram(), first.data());
  // Must come before join(): the other thread waits for this override to end, so joining first
  // would hang.
  PS2IopHostAdapter::endGuestMemoryOverride(outer);
  other.join();
  EXPECT_TRUE(entered.load());
  EXPECT_EQ(seen, second.data());
  // With both overrides ended, the host is back on the runtime's own RDRAM.
  EXPECT_EQ(host->currentRdram(), rdram);
}

}  // namespace
}  // namespace zant::test
