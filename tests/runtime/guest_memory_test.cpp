// Guest memory access from generated code: the special-address test, the
// direct RDRAM road with its wrap, the slow path with its address errors and
// own 16/64/128-bit paths, and the write watch.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/contract_fixture.h"

namespace zant::test {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// isSpecialAddress decides which road an access takes: false means the direct RDRAM road with a
// masked offset, true the slow path. The cases sit on both sides of each range's edges, such as
// 0x70003FFF and 0x70004000 for the scratchpad. KSEG0 and KSEG1 forms follow their physical
// address, so 0xB0000000 is special like 0x10000000, while 0x3FC00000 is not special although
// 0x1FC00000 is. From 0xC0000000 up the tested addresses are special, which leaves the fault to
// the slow path.
TEST(SpecialAddress, Table) {
  struct Case {
    uint32_t address;
    bool special;
  };
  const Case cases[] = {
      {0x00100000, false}, {0x20100000, false}, {0x80100000, false}, {0xA0100000, false}, {0x01FFFFFF, false},
      {0x70000000, true},  {0x70003FFF, true},  {0x70004000, false}, {0x6FFFFFFF, false}, {0xF0000000, true},
      {0x10000000, true},  {0x1000FFFF, true},  {0x10010000, false}, {0xB0000000, true},  {0x90001000, true},
      {0x12000000, true},  {0x12001FFF, true},  {0x12002000, false}, {0x1FC00000, true},  {0x1FFFFFFF, true},
      {0xBFC00000, true},  {0x9FC00000, true},  {0x1FBFFFFF, false}, {0x3FC00000, false}, {0xC0000000, true},
      {0xFFFFFFFF, true},  {0xBFFFFFFF, true},  {0x11004000, true},  {0x1100BFFF, true},  {0x11000000, false},
      {0x11000FFF, false}, {0x1100C000, false}, {0xB1004000, true},  {0x80000000, false}, {0xF0003FFF, true},
  };
  for (const Case& c : cases) EXPECT_EQ(ps2_runtime::isSpecialAddress(c.address), c.special) << std::hex << c.address;
  // Also requires the function to work in constant expressions, so that a test on a known address
  // can be settled while compiling.
  static_assert(ps2_runtime::isSpecialAddress(0x70000000) && !ps2_runtime::isSpecialAddress(0x100000));
}

using MemoryAccessTest = ContractTest;

// Addresses that are not special are masked with 0x1FFFFFF, so three forms of 0x100000 share one
// word and 0x3FC00000 lands at 0x1C00000. The 0x11000000 and 0x1100C000 cases reach RDRAM here,
// whereas the same windows reach VU memory when the slow path is called directly.
TEST_F(MemoryAccessTest, DirectRoadReachesTheMaskedOffset) {
  struct Case {
    uint32_t address;
    uint32_t offset;
  };
  const Case cases[] = {{0x00100000, 0x100000}, {0x20100000, 0x100000}, {0x80100000, 0x100000},
                        {0xA0100000, 0x100000}, {0x11000000, 0x1000000}, {0x1100C000, 0x100C000},
                        {0x3FC00000, 0x1C00000}};
  uint32_t value = 0x11223344;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // A new value for each case, since several share an offset and a value left by the case before
    // would hide a lost store.
    ++value;
    ps2_runtime::storeGuest32(runtime.get(), rdram, ctx, c.address, value);
    EXPECT_EQ(peek32(c.offset), value);
    EXPECT_EQ(ps2_runtime::loadGuest32(runtime.get(), rdram, ctx, c.address), value);
    // Guest memory is little-endian: for 0x11223345 the byte at +3 is 0x11 and the halfword at +1
    // is 0x2233. That halfword address is odd on purpose, because this road checks no alignment.
    EXPECT_EQ(ps2_runtime::loadGuest8(runtime.get(), rdram, ctx, c.address + 3), value >> 24);
    EXPECT_EQ(ps2_runtime::loadGuest16(runtime.get(), rdram, ctx, c.address + 1), (value >> 8) & 0xFFFF);
  }
  EXPECT_EQ(ctx->cop0_cause, 0u) << "no fault on the direct road, at any alignment";
  // The special addresses go to the slow path: a scratchpad store lands there.
  ps2_runtime::storeGuest32(runtime.get(), rdram, ctx, 0x70000010, 0xCAFE);
  uint32_t sp;
  std::memcpy(&sp, runtime->memory.scratchpad + 0x10, 4);
  EXPECT_EQ(sp, 0xCAFEu);
  EXPECT_EQ(ps2_runtime::loadGuest32(runtime.get(), rdram, ctx, 0x70000010), 0xCAFEu);
}

TEST_F(MemoryAccessTest, AccessesPastTheEndOfRdramWrap) {
  // Each byte shows where it came from: 0xF0 to 0xFF are the last 16 of RDRAM, 0x00 to 0x0F the
  // first 16.
  for (uint32_t i = 0; i < 16; ++i) {
    rdram[0x1FFFFF0 + i] = static_cast<uint8_t>(0xF0 + i);
    rdram[i] = static_cast<uint8_t>(i);
  }
  // Two bytes come from each side of the end: FE FF, then 00 01, which read little-endian as
  // 0x0100FFFE.
  EXPECT_EQ(ps2_runtime::readGuest32(rdram, 0x1FFFFFE), 0x0100FFFEu);
  EXPECT_EQ(ps2_runtime::readGuest32(rdram, 0x1FFFFFC), 0xFFFEFDFCu);
  EXPECT_EQ(ps2_runtime::readGuest16(rdram, 0x1FFFFFF), 0x00FFu);
  // The address is masked to 0x1FFFFFC first, then the upper four bytes wrap to offset 0.
  EXPECT_EQ(ps2_runtime::readGuest64(rdram, 0x21FFFFFC), 0x03020100FFFEFDFCull);
  // Twelve bytes remain before the end, so exactly the last word, u32[3], comes from offset 0.
  const Reg128 q = ps2_runtime::readGuest128(rdram, 0x1FFFFF4);
  EXPECT_EQ(q.u32[0], 0xF7F6F5F4u);
  EXPECT_EQ(q.u32[3], 0x03020100u);

  struct Store {
    const char* name;
    uint32_t address;
    unsigned width;
  };
  const Store stores[] = {{"32 at 0x1FFFFFE", 0x1FFFFFE, 4},  {"64 at 0x21FFFFFC", 0x21FFFFFC, 8},
                          {"16 at 0x1FFFFFF", 0x1FFFFFF, 2},  {"128 at 0x1FFFFF4", 0x1FFFFF4, 16},
                          {"128 at 0x1FFFFF0", 0x1FFFFF0, 16}, {"8 at 0x3FFFFFF", 0x3FFFFFF, 1}};
  for (const Store& s : stores) {
    SCOPED_TRACE(s.name);
    std::memset(rdram, 0, 16);
    std::memset(rdram + 0x1FFFFF0, 0, 16);
    // A guard byte just behind the cleared bytes at the start of RDRAM, to catch a wrapped store
    // that runs too far.
    std::memset(rdram + 0x10, 0xEE, 1);
    Reg128 v;
    // Every byte of the pattern is nonzero, so counting nonzero bytes afterwards gives the number
    // of bytes written.
    for (int i = 0; i < 16; ++i) v.u8[i] = static_cast<uint8_t>(0x80 + i);
    switch (s.width) {
      case 1: ps2_runtime::storeGuest8(runtime.get(), rdram, ctx, s.address, v.u8[0]); break;
      case 2: ps2_runtime::storeGuest16(runtime.get(), rdram, ctx, s.address, v.u16[0]); break;
      case 4: ps2_runtime::storeGuest32(runtime.get(), rdram, ctx, s.address, v.u32[0]); break;
      case 8: ps2_runtime::storeGuest64(runtime.get(), rdram, ctx, s.address, v.u64[0]); break;
      default: ps2_runtime::storeGuest128(runtime.get(), rdram, ctx, s.address, v); break;
    }
    // The mask is applied again for each byte, which follows the wrap: the 16 bytes at 0x1FFFFF4
    // fill the last twelve of RDRAM and then offsets 0 to 3.
    const uint32_t o = s.address & 0x1FFFFFF;
    for (unsigned i = 0; i < s.width; ++i) EXPECT_EQ(rdram[(o + i) & 0x1FFFFFF], 0x80 + i) << i;
    // Nothing else changed.
    unsigned touched = 0;
    for (uint32_t i = 0; i < 16; ++i) touched += rdram[i] != 0;
    for (uint32_t i = 0; i < 16; ++i) touched += rdram[0x1FFFFF0 + i] != 0;
    // Together with the byte check above, a count equal to the width shows that no other byte in
    // the two cleared areas was written.
    EXPECT_EQ(touched, s.width);
    EXPECT_EQ(rdram[0x10], 0xEE);
  }
}

// Calls the slow path directly with misaligned and unmapped addresses. Both kinds of fault must
// reach the guest as an address error, code 4 for loads and 5 for stores, with a load returning 0.
// The C++ caller gets an ordinary return, so the exception is visible only in the context.
TEST_F(MemoryAccessTest, SlowPathFaultsBecomeAddressErrors) {
  using Access = std::function<uint64_t(PS2Runtime*, uint8_t*, R5900Context*)>;
  struct Case {
    const char* name;
    // Gives reads and writes one signature. The write cases use the comma operator to yield 0
    // after a call whose result is not needed, so the check for a zero result holds for them
    // trivially.
    Access access;
    uint32_t code;  // 0: no fault
  };
  const uint8_t quad[16] = {1};
  const Case cases[] = {
      {"read16 odd", [](auto r, auto m, auto c) { return PS2Runtime::guestRead16(r, m, c, 0x70000001); }, 4},
      {"read32 unaligned", [](auto r, auto m, auto c) { return PS2Runtime::guestRead32(r, m, c, 0x70000002); }, 4},
      {"read64 unaligned", [](auto r, auto m, auto c) { return PS2Runtime::guestRead64(r, m, c, 0x10000004); }, 4},
      {"read128 unaligned",
       [](auto r, auto m, auto c) { return PS2Runtime::guestRead128(r, m, c, 0x70000008).u64[0]; }, 4},
      {"read8 TLB miss", [](auto r, auto m, auto c) { return PS2Runtime::guestRead8(r, m, c, 0xC0000000); }, 4},
      {"read16 TLB miss", [](auto r, auto m, auto c) { return PS2Runtime::guestRead16(r, m, c, 0xFFFF0000); }, 4},
      {"read64 TLB miss", [](auto r, auto m, auto c) { return PS2Runtime::guestRead64(r, m, c, 0xC0000008); }, 4},
      {"read128 TLB miss",
       [](auto r, auto m, auto c) { return PS2Runtime::guestRead128(r, m, c, 0xE0000000).u64[1]; }, 4},
      {"write8 TLB miss",
       [](auto r, auto m, auto c) { return (PS2Runtime::guestWrite8(r, m, c, 0xC0000000, 1), uint64_t(0)); }, 5},
      {"write16 odd",
       [](auto r, auto m, auto c) { return (PS2Runtime::guestWrite16(r, m, c, 0x10003001, 1), uint64_t(0)); }, 5},
      {"write32 unaligned",
       [](auto r, auto m, auto c) { return (PS2Runtime::guestWrite32(r, m, c, 0x70000001, 1), uint64_t(0)); }, 5},
      {"write64 unaligned",
       [](auto r, auto m, auto c) { return (PS2Runtime::guestWrite64(r, m, c, 0x70000004, 1), uint64_t(0)); }, 5},
      {"write128 unaligned",
       [&](auto r, auto m, auto c) { return (PS2Runtime::guestWrite128(r, m, c, 0x70000008, quad), uint64_t(0)); },
       5},
      {"read16 scratchpad", [](auto r, auto m, auto c) { return PS2Runtime::guestRead16(r, m, c, 0x70003FFE); }, 0},
      {"read64 boot ROM", [](auto r, auto m, auto c) { return PS2Runtime::guestRead64(r, m, c, 0xBFC00000); }, 0},
      {"write128 scratchpad",
       [&](auto r, auto m, auto c) { return (PS2Runtime::guestWrite128(r, m, c, 0x70003FF0, quad), uint64_t(0)); },
       0},
  };
  // Poison the scratchpad so a read that wrongly succeeds shows.
  std::memset(runtime->memory.scratchpad, 0x5A, PS2Memory::kScratchpadSize);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the cause and status left by the case before, which would otherwise pass for a new
    // fault.
    ctx->reset();
    ctx->pc = 0x208000;
    ctx->in_delay_slot = false;
    const uint64_t result = c.access(runtime.get(), rdram, ctx);
    // Accesses without a fault must leave pc alone; the value they read is not checked here.
    if (c.code == 0) {
      EXPECT_EQ(ctx->cop0_cause, 0u);
      EXPECT_EQ(ctx->pc, 0x208000u);
      continue;
    }
    EXPECT_EQ(result, 0u);
    // The exception code sits in bits 2 to 6 of Cause, so a load error reads as 4 << 2 = 0x10.
    EXPECT_EQ((ctx->cop0_cause >> 2) & 0x1F, c.code);
    EXPECT_EQ(ctx->cop0_epc, 0x208000u);
    // Bit 1 of Status is EXL, set on entry to an exception; pc then points at the general
    // exception vector.
    EXPECT_TRUE(ctx->cop0_status & 2u);
    EXPECT_EQ(ctx->pc, 0x80000180u);
  }
  // In a delay slot the branch is the victim.
  ctx->reset();
  ctx->pc = 0x208004;
  ctx->branch_pc = 0x208000;
  ctx->in_delay_slot = true;
  // An odd address in plain RDRAM: the slow path checks alignment there too, unlike the direct
  // road.
  EXPECT_EQ(PS2Runtime::guestRead16(runtime.get(), rdram, ctx, 0x1001), 0u);
  EXPECT_EQ(ctx->cop0_epc, 0x208000u);
  // Bit 31 of Cause is BD, which tells the handler that EPC names the branch and not the faulting
  // instruction at 0x208004.
  EXPECT_EQ(ctx->cop0_cause, (4u << 2) | 0x80000000u);
}

TEST_F(MemoryAccessTest, OwnPathsOfTheIoWindow) {
  PS2Memory& m = runtime->memory;
  m.storeIORegister(0x10000000, 5);
  // A 64-bit read joins two 32-bit registers, the lower address in the low half. The upper one has
  // not been stored yet and counts as 0.
  EXPECT_EQ(PS2Runtime::guestRead64(runtime.get(), rdram, ctx, 0x10000000), 5u);
  m.storeIORegister(0x10000004, 7);
  EXPECT_EQ(PS2Runtime::guestRead64(runtime.get(), rdram, ctx, 0x10000000), 0x700000005ull);

  m.storeIORegister(0x10003000, 0x12345678);
  // Registers are kept as 32-bit words, so a halfword write has to merge: the address ending in 2
  // replaces bits 16 to 31 and keeps 0x5678.
  PS2Runtime::guestWrite16(runtime.get(), rdram, ctx, 0x10003002, 0xBEEF);
  uint32_t word = 0;
  ASSERT_TRUE(m.storedIORegister(0x10003000, word));
  EXPECT_EQ(word, 0xBEEF5678u);
  PS2Runtime::guestWrite16(runtime.get(), rdram, ctx, 0x10003000, 0x1111);
  m.storedIORegister(0x10003000, word);
  EXPECT_EQ(word, 0xBEEF1111u);
  PS2Runtime::guestWrite16(runtime.get(), rdram, ctx, 0x10003012, 0x2222);  // no entry yet: 0 below
  m.storedIORegister(0x10003010, word);
  EXPECT_EQ(word, 0x22220000u);
  EXPECT_EQ(PS2Runtime::guestRead16(runtime.get(), rdram, ctx, 0x10003002), 0xBEEFu);
  EXPECT_EQ(PS2Runtime::guestRead16(runtime.get(), rdram, ctx, 0x10003000), 0x1111u);
  EXPECT_EQ(ctx->cop0_cause, 0u);

  // GS privileged registers: a display register, then CSR after the GS wait.
  m.gsPrivileged[PS2Memory::kPmode] = 0x1122334455667788ull;
  EXPECT_EQ(PS2Runtime::guestRead64(runtime.get(), rdram, ctx, 0x12000000), 0x1122334455667788ull);
  // An offset in the GS window that reads as 0 without a fault.
  EXPECT_EQ(PS2Runtime::guestRead64(runtime.get(), rdram, ctx, 0x12000F00), 0u);
  // Drops the events recorded so far, so that the one wait counted below belongs to the CSR read.
  dmaPeers().events.clear();
  m.writeCsr64(0x0000AB0000000008ull);
  EXPECT_EQ(PS2Runtime::guestRead64(runtime.get(), rdram, ctx, 0x12001000), m.csr());
  ASSERT_EQ(dmaPeers().count(PeerEvent::WaitForLag), 1u);
  // The argument names the place that waited, so a wait from another site would not pass for this
  // one.
  EXPECT_EQ(dmaPeers().only(PeerEvent::WaitForLag)[0].arg, static_cast<int>(EeWaitSite::CsrRead));
}

TEST_F(MemoryAccessTest, OwnPathsOfScratchpadRdramAndVuMemory) {
  PS2Memory& m = runtime->memory;
  // Scratchpad through KSEG0 too.
  PS2Runtime::guestWrite16(runtime.get(), rdram, ctx, 0xF0000100, 0xA1B2);
  EXPECT_EQ(PS2Runtime::guestRead16(runtime.get(), rdram, ctx, 0x70000100), 0xA1B2u);
  PS2Runtime::guestWrite64(runtime.get(), rdram, ctx, 0x70000108, 0x0102030405060708ull);
  EXPECT_EQ(PS2Runtime::guestRead64(runtime.get(), rdram, ctx, 0x70000108), 0x0102030405060708ull);
  // One 128-bit read takes in both stores: the halfword at 0x100 is its lowest part and the
  // doubleword at 0x108 its upper half.
  const Reg128 q = PS2Runtime::guestRead128(runtime.get(), rdram, ctx, 0x70000100);
  EXPECT_EQ(q.u16[0], 0xA1B2u);
  EXPECT_EQ(q.u64[1], 0x0102030405060708ull);

  // RDRAM through the slow path (a caller that did not test the address).
  PS2Runtime::guestWrite16(runtime.get(), rdram, ctx, 0x80000200, 0x7788);
  EXPECT_EQ(PS2Runtime::guestRead16(runtime.get(), rdram, ctx, 0x200), 0x7788u);
  // Covers eight bytes where only two were written, so it also needs the other six to be 0
  // beforehand.
  EXPECT_EQ(PS2Runtime::guestRead64(runtime.get(), rdram, ctx, 0xA0000200), 0x7788u);

  // VU memories: micro-memory writes bump the unit's write counter.
  struct Case {
    uint32_t address;
    uint8_t* base;
    // The write counter that must move, or null for data memory, where neither counter may change.
    std::atomic<uint64_t>* counter;
  };
  const Case cases[] = {{0x11000010, m.vu0Code, &m.vu0MicrocodeWrites},
                        {0x11004010, m.vu0Data, nullptr},
                        {0x11008010, m.vu1Code, &m.vu1MicrocodeWrites},
                        {0x1100C010, m.vu1Data, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // The counters keep running from case to case, so only the difference across one write is
    // compared.
    const uint64_t v0 = m.vu0MicrocodeWrites.load(), v1 = m.vu1MicrocodeWrites.load();
    PS2Runtime::guestWrite16(runtime.get(), rdram, ctx, c.address, 0x4321);
    // Reads the backing array byte by byte: 0x21 at offset 0x10 and 0x43 at 0x11.
    EXPECT_EQ(c.base[0x10] | (c.base[0x11] << 8), 0x4321);
    EXPECT_EQ(m.vu0MicrocodeWrites.load() - v0, c.counter == &m.vu0MicrocodeWrites ? 1u : 0u);
    EXPECT_EQ(m.vu1MicrocodeWrites.load() - v1, c.counter == &m.vu1MicrocodeWrites ? 1u : 0u);
    EXPECT_EQ(PS2Runtime::guestRead16(runtime.get(), rdram, ctx, c.address), 0x4321u);
    EXPECT_EQ(PS2Runtime::guestRead128(runtime.get(), rdram, ctx, c.address).u16[0], 0x4321u);
  }
  // IO registers, FIFOs and GS registers read as 0 through the 128-bit path.
  m.storeIORegister(0x10003000, 0xFFFF);
  // The register holds 0xFFFF, so the 0 comes from the width of the access; it is not a fault
  // either, as the cause check shows.
  EXPECT_EQ(PS2Runtime::guestRead128(runtime.get(), rdram, ctx, 0x10003000).u128, 0u);
  EXPECT_EQ(ctx->cop0_cause, 0u);
}

// The setting reads start:size:hits:value, and missing parts give 16 bytes, 64 hits and no value
// filter. Start and value are hex without a prefix. The size follows C prefixes, so 040 is octal
// and gives 32. A start is reduced to its RDRAM offset, 0x80001000 to 0x1000, and a size of 0
// gives the default 16.
TEST(WriteWatchSettings, Parse) {
  struct Case {
    const char* text;
    uint32_t start;
    uint32_t size;
    int32_t hits;
    bool filter;
    uint32_t value;
  };
  const Case cases[] = {
      {"1000", 0x1000, 16, 64, false, 0},
      {"80001000:4", 0x1000, 4, 64, false, 0},
      {"1000:0x40:2:deadbeef", 0x1000, 0x40, 2, true, 0xDEADBEEF},
      {"1000:040", 0x1000, 32, 64, false, 0},
      {"1000:32:-1", 0x1000, 32, -1, false, 0},
      {"1000:0", 0x1000, 16, 64, false, 0},
      {"zz", 0, 16, 64, false, 0},
      {"", 0, 0, 64, false, 0},
      {nullptr, 0, 0, 64, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    zant::debug::configureWriteWatch(c.text);
    EXPECT_EQ(zant::debug::watchSize.load(), c.size);
    // Size 0 means the watch is off; its start has no meaning then and is left unchecked.
    if (c.size) {
      EXPECT_EQ(zant::debug::watchStart.load(), c.start);
    }
    EXPECT_EQ(zant::debug::watchHitsLeft.load(), c.hits);
    EXPECT_EQ(zant::debug::watchValueFilter.load(), c.filter);
    if (c.filter) {
      EXPECT_EQ(zant::debug::watchValue.load(), c.value);
    }
  }
  // The watch is global state, so it must be off before other tests store to memory.
  zant::debug::configureWriteWatch(nullptr);
}

class WriteWatchTest : public ContractTest {
 public:
  // Runs after a failed assertion as well, so an active watch cannot leak into the next test.
  void TearDown() override {
    zant::debug::configureWriteWatch(nullptr);
    ContractTest::TearDown();
  }
};

// The window is [0x1000, 0x1010) and a store counts if at least one of its bytes falls inside.
// Four bytes at 0xFFC end at 0x1000 and miss; from 0xFFD the last byte hits. The comparison uses
// the masked offset, so the scratchpad store at 0x70001000 is reported although it does not land
// in RDRAM.
TEST_F(WriteWatchTest, StoresThatTouchTheWindowAreReported) {
  struct Case {
    const char* name;
    uint32_t address;
    unsigned width;
    bool reported;
  };
  const Case cases[] = {
      {"ends at the start", 0xFFC, 4, false}, {"one byte in", 0xFFD, 4, true},    {"first byte", 0x1000, 1, true},
      {"last byte", 0x100F, 1, true},         {"just past", 0x1010, 4, false},    {"16 from 0xFF8", 0xFF8, 16, true},
      {"16 ending at start", 0xFF0, 16, false}, {"mirror", 0x20001004, 8, true}, {"KSEG1", 0xA0001008, 2, true},
      {"slow path at the same offset", 0x70001000, 4, true}, {"far", 0x5000, 16, false},
  };
  ctx->pc = 0x208000;
  // Register 31 is the return address, printed as ra in the report.
  ctx->r[31].u64[0] = 0x100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets the watch up afresh, so each case starts with a full budget of hits.
    zant::debug::configureWriteWatch("1000");
    Reg128 v{};
    v.u64[0] = 0x1122334455667788ull;
    v.u64[1] = 0x99AABBCCDDEEFF00ull;
    CaptureStderr();
    switch (c.width) {
      case 1: ps2_runtime::storeGuest8(runtime.get(), rdram, ctx, c.address, v.u8[0]); break;
      case 2: ps2_runtime::storeGuest16(runtime.get(), rdram, ctx, c.address, v.u16[0]); break;
      case 4: ps2_runtime::storeGuest32(runtime.get(), rdram, ctx, c.address, v.u32[0]); break;
      case 8: ps2_runtime::storeGuest64(runtime.get(), rdram, ctx, c.address, v.u64[0]); break;
      default: ps2_runtime::storeGuest128(runtime.get(), rdram, ctx, c.address, v); break;
    }
    const std::string err = GetCapturedStderr();
    if (!c.reported) {
      EXPECT_EQ(err, "");
      continue;
    }
    // Indexed by width in bytes; only 1, 2, 4, 8 and 16 are used, the rest are fillers.
    static const char* const kTags[17] = {"", "WRITE8", "WRITE16", "", "WRITE32", "", "", "", "WRITE64",
                                          "", "",       "",        "", "",        "", "", "WRITE128"};
    // Keeps the bytes that were stored: a width of 2 shifts by 48 and leaves 0x7788. Width 16
    // needs its own branch, since its shift count would be negative.
    const uint64_t low = c.width == 16 ? v.u64[0] : (v.u64[0] & (~0ull >> (64 - 8 * c.width)));
    const uint64_t high = c.width == 16 ? v.u64[1] : 0;
    char line[160];
    // The report shows the address as the guest gave it, not the masked offset, so a store through
    // a mirror can be recognised.
    std::snprintf(line, sizeof line, "[watch] %s 0x%08x (%u bytes) = 0x%016llx%016llx  pc=0x00208000 ra=0x00000100\n",
                  kTags[c.width], c.address, c.width, static_cast<unsigned long long>(high),
                  static_cast<unsigned long long>(low));
    EXPECT_EQ(err, line);
  }
}

TEST_F(WriteWatchTest, BudgetAndValueFilter) {
  zant::debug::configureWriteWatch("1000:16:2:beef");
  CaptureStderr();
  ps2_runtime::storeGuest32(runtime.get(), rdram, ctx, 0x1000, 0x1234);  // other value: nothing, budget kept
  ps2_runtime::storeGuest32(runtime.get(), rdram, ctx, 0x1000, 0xBEEF);
  ps2_runtime::storeGuest16(runtime.get(), rdram, ctx, 0x1004, 0xBEEF);
  const std::string two = GetCapturedStderr();
  EXPECT_EQ(countOf(two, "[watch] "), 2u) << two;
  // Using the last hit does not switch the watch off yet; the next matching store finds the budget
  // empty and does so without a report.
  EXPECT_EQ(zant::debug::watchSize.load(), 16u);
  CaptureStderr();
  ps2_runtime::storeGuest32(runtime.get(), rdram, ctx, 0x1000, 0xBEEF);  // spent: switches the watch off
  ps2_runtime::storeGuest32(runtime.get(), rdram, ctx, 0x1000, 0xBEEF);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(zant::debug::watchSize.load(), 0u);
  EXPECT_EQ(peek32(0x1000), 0xBEEFu) << "the stores themselves happen";

  // Direct reports and checks from stubs: null tag and context.
  zant::debug::configureWriteWatch("2000:8");
  CaptureStderr();
  zant::debug::checkWatchedWrite(rdram, 0x2008, 4, 1, 0, "memcpy", nullptr);
  zant::debug::checkWatchedWrite(rdram, 0x1FFC, 8, 2, 0, "memcpy", nullptr);
  // reportWatchedWrite does not test the window itself: 0x9000 is far outside and still printed. A
  // null tag prints as "write", and a null context gives 0 for pc and ra.
  zant::debug::reportWatchedWrite(0x9000, 4, 3, 0, nullptr, nullptr);
  EXPECT_EQ(GetCapturedStderr(),
            "[watch] memcpy 0x00001ffc (8 bytes) = 0x00000000000000000000000000000002  pc=0x00000000 ra=0x00000000\n"
            "[watch] write 0x00009000 (4 bytes) = 0x00000000000000000000000000000003  pc=0x00000000 ra=0x00000000\n");
}

}  // namespace
}  // namespace zant::test
