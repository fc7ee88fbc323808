// sysmem, heaplib, stdio, sysclib and vblank called at their ordinals: the
// allocator's answers, the printed lines, the string and memory functions
// against the host's own on the same bytes, the number readers and the
// vertical-blank deadlines.

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "iop/iop_libraries.h"
#include "tests/support/iop_host_double.h"
#include "tests/support/iop_service_doubles.h"

namespace zant::test {
namespace {

using namespace zant::iop::detail;
using namespace zant::iop::detail::iop_reg;

// Builds the libraries directly over one guest memory and one recording host, with no emulator
// core. Tests call an ordinal with register arguments and then check the result register, guest
// memory and the logged lines. The real kernel is there because the vertical-blank waits act on
// its running thread.
class LibrariesTest : public ::testing::Test {
 protected:
  // Three scratch areas 4,096 bytes apart, so the longest text used here, 3,000 characters, stays
  // within its own area.
  static constexpr uint32_t kA = 0x4000;
  static constexpr uint32_t kB = 0x5000;
  static constexpr uint32_t kC = 0x6000;

  // Without a state of its own the call runs on temporary registers. The vertical-blank test
  // passes a thread's state, since the kernel recognises the running thread by it.
  uint32_t call(IopImportHandler& library, uint16_t ordinal, std::initializer_list<uint32_t> args = {},
                uint64_t now = 0, IopCpuState* on = nullptr) {
    IopCpuState local;
    return caller(library, ordinal, on ? *on : local, args, now);
  }
  // Writes the terminator as well. Tests that need unterminated bytes use writeBlock directly.
  void put(uint32_t address, const std::string& text) {
    memory.writeBlock(address, text.c_str(), static_cast<uint32_t>(text.size() + 1));
  }
  // Returns raw bytes with zeros included, so expected values need an explicit length wherever
  // they contain a zero.
  std::string bytes(uint32_t address, uint32_t n) const {
    std::string out(n, '\0');
    memory.readBlock(address, out.data(), n);
    return out;
  }

  ImportCaller caller;
  // This reference and the next point into caller, which must stay declared above them.
  RecordingExecutor& executor = caller.executor;
  const bool& answered = caller.answered;
  RecordingIopHost host;
  // The libraries and the kernel are built with this memory, and vblank with the kernel, so the
  // order of these members matters.
  IopMemory memory;
  IopSysmemLibrary sysmem{host, memory};
  IopHeaplibLibrary heaplib{memory};
  IopStdioLibrary stdio{host, memory};
  IopSysclibLibrary sysclib{memory};
  NativeIopKernel kernel{memory};
  IopVblankLibrary vblank{kernel};
};

TEST_F(LibrariesTest, Sysmem) {
  // Mode 2 asks for a fixed address. The same request fails the second time because the block is
  // now taken; mode 0 further down lets the allocator choose.
  EXPECT_EQ(call(sysmem, 4, {2, 64, 0x100000}), 0x100000u);
  EXPECT_EQ(call(sysmem, 4, {2, 64, 0x100000}), 0u);
  const uint32_t block = call(sysmem, 4, {0, 100});
  ASSERT_NE(block, 0u);
  EXPECT_EQ(block % 16, 0u);
  // An address inside a block resolves to the block's start, and ordinal 10 gives its size.
  EXPECT_EQ(call(sysmem, 9, {block + 50}), block);
  EXPECT_EQ(call(sysmem, 10, {block + 50}), memory.findBlock(block).size);
  // The segment bit of the argument is ignored in the search but put back into the returned
  // address. The size has no such bit.
  EXPECT_EQ(call(sysmem, 9, {0x80000000u | (block + 50)}), 0x80000000u | block);
  EXPECT_EQ(call(sysmem, 10, {0x80000000u | (block + 50)}), memory.findBlock(block).size);
  // For an address in no allocated block, ordinal 9 answers 0 and ordinal 10 answers all ones.
  EXPECT_EQ(call(sysmem, 9, {0x1000}), 0u);
  EXPECT_EQ(call(sysmem, 10, {0x1000}), 0xFFFFFFFFu);
  EXPECT_EQ(call(sysmem, 5, {block}), 0u);
  // Freeing the same block twice reports an error and is not silently accepted.
  EXPECT_EQ(call(sysmem, 5, {block}), 0xFFFFFFFFu);
  EXPECT_EQ(call(sysmem, 6), 0x200000u);
  EXPECT_EQ(call(sysmem, 7), memory.freeSpace());
  EXPECT_EQ(call(sysmem, 8), memory.freeSpace());
  EXPECT_EQ(call(sysmem, 15), 0u);

  // The text is logged as it stands, with %d not replaced, and the result is its length of 5.
  put(kA, "n=%d\n");
  EXPECT_EQ(call(sysmem, 14, {kA}), 5u);
  // The zeros behind the 600 letters would end the text at 600, so the answer 512 comes from the
  // length limit.
  memory.zeroBlock(kB, 700);
  memory.writeBlock(kB, std::string(600, 'k').data(), 600);
  EXPECT_EQ(call(sysmem, 14, {kB}), 512u);
  EXPECT_EQ(host.textsAt(1), (std::vector<std::string>{"[IOP Kprintf] n=%d\n", "[IOP Kprintf] " + std::string(512, 'k')}));
  for (uint16_t ordinal : {3, 11, 12, 13, 16}) {
    call(sysmem, ordinal);
    EXPECT_FALSE(answered) << ordinal;
  }
}

TEST_F(LibrariesTest, Heaplib) {
  const uint32_t heap = call(heaplib, 4);
  ASSERT_NE(heap, 0u);
  // The heap handle is itself an allocated block of 16 bytes, which is why deleting the heap below
  // removes it from the allocator.
  EXPECT_EQ(memory.findBlock(heap).size, 16u);
  const uint32_t block = call(heaplib, 6, {heap, 40});
  ASSERT_NE(block, 0u);
  // A request for 40 bytes is rounded up to whole 16-byte granules, which gives 48.
  EXPECT_EQ(call(heaplib, 15, {block}), 48u);
  EXPECT_EQ(call(heaplib, 7, {heap, block}), 0u);
  EXPECT_EQ(call(heaplib, 7, {heap, block}), 0xFFFFFFFFu);
  // The answer is the free space of the whole IOP memory, not a share set aside for this heap.
  EXPECT_EQ(call(heaplib, 8), memory.freeSpace());
  EXPECT_EQ(call(heaplib, 11), 0u);
  EXPECT_EQ(call(heaplib, 5, {heap}), 0u);
  EXPECT_FALSE(memory.findBlock(heap).found);
  // A zero handle is accepted and answered with 0.
  EXPECT_EQ(call(heaplib, 5, {0}), 0u);
  for (uint16_t ordinal : {3, 9, 10, 12, 13, 14, 16}) {
    call(heaplib, ordinal);
    EXPECT_FALSE(answered) << ordinal;
  }
}

TEST_F(LibrariesTest, StdioPrefixesAndResults) {
  put(kA, "abc");
  put(kB, "%s %d");
  struct Case {
    uint16_t ordinal;
    std::vector<uint32_t> args;
    uint32_t result;
    const char* line;  // null: nothing logged
  };
  // Formats are logged unexpanded. Ordinal 7 counts a newline, so "abc" gives 4, and ordinals 6
  // and 11 keep the low byte: 0x141 becomes 0x41 and 0x1FF becomes 0xFF. Ordinals 9 and 14 take
  // the text from the second argument, ordinal 12 from the first.
  const Case cases[] = {
      {4, {kB}, 5, "[IOP printf] %s %d"},
      {6, {0x141}, 0x41, "[IOP putchar] A"},
      {7, {kA}, 4, "[IOP puts] abc"},
      {9, {1, kA}, 3, "[IOP fdprintf] abc"},
      {12, {kA}, 3, "[IOP fdputs] abc"},
      {14, {1, kB}, 5, "[IOP vfdprintf] %s %d"},
      {8, {kA}, 0, nullptr},
      {13, {kA}, 0, nullptr},
      {11, {0x1FF}, 0xFF, nullptr},
      {5, {}, 0xFFFFFFFF, nullptr},
      {10, {}, 0xFFFFFFFF, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ordinal);
    host.lines.clear();
    IopCpuState state;
    for (size_t i = 0; i < c.args.size(); ++i) state.gpr[kA0 + i] = c.args[i];
    // The arguments are in a vector, which call() cannot take as its initializer list, so the
    // registers are filled by hand.
    IopImportCall importCall{0, executor};
    ASSERT_TRUE(stdio.handleImport(c.ordinal, state, importCall));
    EXPECT_EQ(state.gpr[kV0], c.result);
    EXPECT_EQ(host.textsAt(1), c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
  }
  memory.writeBlock(kC, std::string(3000, 'x').data(), 3000);
  // writeBlock stored the letters without a terminator. With it the text is 3,000 long, and the
  // result shows the limit of 2,048.
  memory.write8(kC + 3000, 0);
  EXPECT_EQ(call(stdio, 4, {kC}), 2048u);
  for (uint16_t ordinal : {3, 15}) {
    call(stdio, ordinal);
    EXPECT_FALSE(answered);
  }
}

TEST_F(LibrariesTest, SysclibStrings) {
  put(kA, "abc");
  put(kB, "abd");
  EXPECT_EQ(static_cast<int32_t>(call(sysclib, 22, {kA, kB})), -1);
  EXPECT_EQ(call(sysclib, 22, {kA, kA}), 0u);
  put(kC, "ab\xF0");
  // As unsigned bytes the difference is 240 - 99 = 141. Signed bytes would make it negative and
  // reverse the order.
  EXPECT_EQ(static_cast<int32_t>(call(sysclib, 22, {kC, kA})), 0xF0 - 'c');  // unsigned bytes
  // With two characters the comparison stops before the c and d that differ, and with none the
  // strings count as equal.
  EXPECT_EQ(call(sysclib, 29, {kA, kB, 2}), 0u);
  EXPECT_EQ(call(sysclib, 29, {kA, kB, 0}), 0u);
  EXPECT_EQ(static_cast<int32_t>(call(sysclib, 29, {kA, kB, 3})), -1);

  // The filler shows how far the copy writes: two letters, zeros up to the count of 5, and two
  // bytes left alone.
  memory.writeBlock(kC, "\x11\x11\x11\x11\x11\x11\x11", 7);
  put(kB, "xy");
  EXPECT_EQ(call(sysclib, 30, {kC, kB, 5}), kC);
  EXPECT_EQ(bytes(kC, 7), std::string("xy\0\0\0\x11\x11", 7));

  put(kA, "hello, world");
  EXPECT_EQ(call(sysclib, 21, {kA, 'o'}), kA + 4);
  EXPECT_EQ(call(sysclib, 25, {kA, 0}), kA + 12);  // the terminator
  EXPECT_EQ(call(sysclib, 21, {kA, 'z'}), 0u);
  EXPECT_EQ(call(sysclib, 26, {kA, 'o'}), kA + 8);
  // The character is cut to its low byte, so 0x100 searches for zero and finds the terminator.
  EXPECT_EQ(call(sysclib, 32, {kA, 0x100}), kA + 12);
  EXPECT_EQ(call(sysclib, 27, {kA}), 12u);
  put(kB, " ,");
  EXPECT_EQ(call(sysclib, 24, {kA, kB}), 5u);           // strcspn
  EXPECT_EQ(call(sysclib, 31, {kA, kB}), kA + 5);       // strpbrk
  put(kC, "leh");
  EXPECT_EQ(call(sysclib, 33, {kA, kC}), 4u);           // strspn
  put(kC, "");
  EXPECT_EQ(call(sysclib, 33, {kA, kC}), 0u);
  EXPECT_EQ(call(sysclib, 31, {kA, kC}), 0u);
  put(kC, "wor");
  // The longer needle then runs past the end of the text and must fail, while an empty one matches
  // at the start.
  EXPECT_EQ(call(sysclib, 34, {kA, kC}), kA + 7);
  put(kC, "worlds");
  EXPECT_EQ(call(sysclib, 34, {kA, kC}), 0u);
  put(kC, "");
  EXPECT_EQ(call(sysclib, 34, {kA, kC}), kA);

  put(kC, "ab");
  put(kB, "cdef");
  EXPECT_EQ(call(sysclib, 20, {kC, kB}), kC);
  EXPECT_EQ(bytes(kC, 7), std::string("abcdef\0", 7));
  // Appends two characters and then a terminator, which the count of 2 does not include.
  EXPECT_EQ(call(sysclib, 28, {kC, kB, 2}), kC);
  EXPECT_EQ(bytes(kC, 9), std::string("abcdefcd\0", 9));
  EXPECT_EQ(call(sysclib, 23, {kC, kB}), kC);
  EXPECT_EQ(bytes(kC, 5), std::string("cdef\0", 5));
  put(kB, "%d items");
  EXPECT_EQ(call(sysclib, 19, {kC, kB}), 8u);
  EXPECT_EQ(bytes(kC, 9), std::string("%d items\0", 9));
  EXPECT_EQ(call(sysclib, 42, {kC + 0x100, kB}), 8u);

  // A copy onto its own source ends: the length is taken before copying.
  memory.writeBlock(kC, std::string(10, 'q').data(), 10);
  memory.write8(kC + 10, 0);
  // The destination starts one byte above the source, so a loop that copies until it meets a zero
  // would overwrite the terminator before reading it. Eleven letters remain: the first one and the
  // ten copied.
  EXPECT_EQ(call(sysclib, 23, {kC + 1, kC}), kC + 1);
  EXPECT_EQ(bytes(kC, 12), std::string(11, 'q') + '\0');
}

TEST_F(LibrariesTest, SysclibMemoryAgainstTheHost) {
  std::vector<uint8_t> pattern(64);
  // 37 is odd, so the 64 bytes all differ. A byte copied to the wrong place shows, and the byte
  // search below has one possible answer.
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 37 + 5);
  auto reload = [&] { memory.writeBlock(kA, pattern.data(), 64); };
  auto guest = [&] {
    std::vector<uint8_t> out(64);
    memory.readBlock(kA, out.data(), 64);
    return out;
  };
  struct Case {
    const char* name;
    uint16_t ordinal;
    uint32_t dst, src, n;
    void (*host)(uint8_t*, uint32_t, uint32_t, uint32_t);
    bool returnsDestination;
  };
  const Case cases[] = {
      {"memcpy", 12, 0, 20, 16, [](uint8_t* b, uint32_t d, uint32_t s, uint32_t n) { std::memcpy(b + d, b + s, n); },
       true},
      {"memmove up", 13, 8, 0, 32, [](uint8_t* b, uint32_t d, uint32_t s, uint32_t n) { std::memmove(b + d, b + s, n); },
       true},
      {"memmove down", 13, 0, 8, 32,
       [](uint8_t* b, uint32_t d, uint32_t s, uint32_t n) { std::memmove(b + d, b + s, n); }, true},
      {"memset", 14, 3, 0x1AB, 20, [](uint8_t* b, uint32_t d, uint32_t s, uint32_t n) { std::memset(b + d, s & 0xFF, n); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reload();
    std::vector<uint8_t> want = pattern;
    c.host(want.data(), c.dst, c.src, c.n);
    // For memset the second argument is a value, not an address. 0x1AB must be cut to 0xAB.
    const uint32_t src = c.ordinal == 14 ? c.src : kA + c.src;
    EXPECT_EQ(call(sysclib, c.ordinal, {kA + c.dst, src, c.n}), kA + c.dst);
    // Comparing the whole 64 bytes also catches writes outside the destination.
    EXPECT_EQ(guest(), want);
  }
  // memcpy forwards over an overlap propagates the leading bytes.
  reload();
  call(sysclib, 12, {kA + 1, kA, 8});
  // Each byte read has just been written by the step before, so pattern[0] spreads over nine
  // bytes.
  EXPECT_EQ(bytes(kA, 9), std::string(9, static_cast<char>(pattern[0])));
  reload();
  // The two addresses differ in the segment bit but name the same memory, so the overlap must
  // behave as before. At a distance of 2 the first two bytes repeat.
  call(sysclib, 12, {0x80000000u | (kA + 2), kA, 8});  // the same through the cached segment
  std::string alternating;
  for (int i = 0; i < 5; ++i) alternating += {static_cast<char>(pattern[0]), static_cast<char>(pattern[1])};
  EXPECT_EQ(bytes(kA, 10), alternating);
  // bcopy takes (source, destination); bzero (address, count).
  reload();
  EXPECT_EQ(call(sysclib, 16, {kA, kA + 32, 4}), 0u);
  EXPECT_EQ(bytes(kA + 32, 4), bytes(kA, 4));
  EXPECT_EQ(call(sysclib, 17, {kA, 5}), 0u);
  // The sixth byte is checked too, to show that the clearing stops at the count.
  EXPECT_EQ(bytes(kA, 6), std::string(5, '\0') + static_cast<char>(pattern[5]));

  reload();
  // 54 bytes at offset 10 end exactly at the 64th byte, the last one that was written.
  for (uint32_t n : {0u, 3u, 54u}) {
    for (uint32_t offset : {0u, 10u}) {
      const int want = std::memcmp(pattern.data(), pattern.data() + offset, n);
      const int32_t got = static_cast<int32_t>(call(sysclib, 11, {kA, kA + offset, n}));
      // The host's memcmp promises a sign and not a size, so the sign is what gets compared.
      EXPECT_EQ(got < 0, want < 0);
      EXPECT_EQ(got == 0, want == 0);
    }
  }
  memory.writeBlock(kB, "\x01\x80", 2);
  memory.writeBlock(kC, "\x01\x10", 2);
  // The result is the difference of the first unequal bytes taken as unsigned: 0x80 - 0x10 = 0x70.
  EXPECT_EQ(static_cast<int32_t>(call(sysclib, 15, {kB, kC, 2})), 0x70);
  EXPECT_EQ(call(sysclib, 10, {kA, pattern[7], 64}), kA + 7);
  // A length of 7 ends just before index 7, where the byte is.
  EXPECT_EQ(call(sysclib, 10, {kA, pattern[7], 7}), 0u);
  EXPECT_EQ(call(sysclib, 10, {kA, pattern[0], 0}), 0u);

  // The count is in words: 3 fills 12 bytes, and the next call copies as many.
  EXPECT_EQ(call(sysclib, 41, {kB, 0xCAFEF00D, 3}), kB);
  EXPECT_EQ(call(sysclib, 40, {kC, kB, 3}), kC);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(memory.read32(kC + 4 * i), 0xCAFEF00Du);

  // A value of 0 is answered as 1, while other values such as 7 pass through.
  EXPECT_EQ(call(sysclib, 5, {0, 0}), 1u);
  EXPECT_EQ(call(sysclib, 5, {0, 7}), 7u);
  EXPECT_EQ(call(sysclib, 6, {0x161}), static_cast<uint32_t>('A'));
  EXPECT_EQ(call(sysclib, 7, {'Q'}), static_cast<uint32_t>('q'));
  // A byte outside ASCII comes back unchanged, whatever a host locale might make of it.
  EXPECT_EQ(call(sysclib, 7, {0xC4}), 0xC4u);
  for (uint16_t ordinal : {4, 8, 9, 18, 35, 37, 43}) EXPECT_EQ(call(sysclib, ordinal), 0u) << ordinal;
  for (uint16_t ordinal : {3, 39, 44}) {
    EXPECT_EQ(call(sysclib, ordinal), 0xDEADu);
    EXPECT_FALSE(answered);
  }
}

TEST_F(LibrariesTest, SysclibNumberReaders) {
  struct Case {
    const char* text;
    uint16_t ordinal;  // 36 signed, 38 unsigned
    uint32_t base;
    uint32_t value;
    uint32_t used;
  };
  // Values out of range are clamped, yet the digits are still consumed, so the end lies behind all
  // nine. "0xg" reads just the 0, "zz" is 35 x 36 + 35 = 1295, and unsigned "-1" wraps. With a bad
  // base or no digits the end stays at the start, even after a sign.
  const Case cases[] = {
      {"7FFFFFFFF", 36, 16, 0x7FFFFFFF, 9},
      {"7FFFFFFFF", 38, 16, 0xFFFFFFFF, 9},
      {"-2147483648", 36, 10, 0x80000000, 11},
      {"-2147483649", 36, 10, 0x80000000, 11},
      {"  +42xyz", 36, 10, 42, 5},
      {"0x1f", 36, 0, 31, 4},
      {"0x1f", 36, 16, 31, 4},
      {"0xg", 36, 0, 0, 1},
      {"017", 38, 0, 15, 3},
      {"-1", 38, 10, 0xFFFFFFFF, 2},
      {"zz", 36, 36, 1295, 2},
      {"12", 36, 1, 0, 0},
      {"", 36, 10, 0, 0},
      {"-", 36, 10, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    put(kA, c.text);
    // Cleared for each case so that an end address left by the previous one cannot pass.
    memory.write32(kB, 0);
    EXPECT_EQ(call(sysclib, c.ordinal, {kA, kB, c.base}), c.value);
    EXPECT_EQ(memory.read32(kB), kA + c.used);
  }
  put(kA, "99");
  memory.write32(kB, 0x1234);
  // With zero as the end address the number is still read, and the marker shows that no end was
  // stored in its place.
  EXPECT_EQ(call(sysclib, 36, {kA, 0, 10}), 99u);
  EXPECT_EQ(memory.read32(kB), 0x1234u);
}

TEST_F(LibrariesTest, VblankWaitsDelayTheRunningThread) {
  const uint32_t block[] = {0, 0, 0x4000, 0x400, 10};
  for (uint32_t i = 0; i < 5; ++i) memory.write32(0x1000 + 4 * i, block[i]);
  IopCpuState outside;
  IopImportCall importCall{0, executor};
  outside.gpr[kA0] = 0x1000;
  kernel.dispatchThreadImport(4, outside, importCall);
  // The first thread of a new kernel has id 1. Starting it makes it ready for the pick in the
  // loop.
  outside.gpr[kA0] = 1;
  kernel.dispatchThreadImport(6, outside, importCall);

  struct Case {
    uint16_t ordinal;
    uint64_t now, wake;
  };
  // A frame is 615,014 cycles, and the second deadline lies 38,438 into it. A wait made exactly on
  // a deadline goes to the next one, as 615,014 to 1,230,028 shows; one cycle before it, 653,451
  // waits a single cycle.
  const Case cases[] = {{4, 615014, 1230028}, {6, 10, 615014},   {5, 10, 38438},
                        {7, 38438, 653452},   {5, 615013, 653452}, {5, 615014 + 38437, 653452}};
  uint64_t cycle = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    // Picking at the last wake cycle makes the delayed thread runnable again. This is separate
    // from c.now, which is the time the library sees, so the cases need not run forward in time.
    IopCpuState* t = kernel.pickNextThread(cycle);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(call(vblank, c.ordinal, {}, c.now, t), 0u);
    EXPECT_TRUE(t->yieldRequested);
    kernel.endSlice(*t, 0x1FFFFF00);
    EXPECT_EQ(kernel.nextWakeCycle(), c.wake);
    cycle = c.wake;
  }
  // Outside a thread the waits return at once.
  EXPECT_EQ(call(vblank, 4, {}, 5), 0u);
  EXPECT_EQ(call(vblank, 8), 0u);
  EXPECT_EQ(call(vblank, 9), 0u);
  call(vblank, 10);
  EXPECT_FALSE(answered);
}

}  // namespace
}  // namespace zant::test
