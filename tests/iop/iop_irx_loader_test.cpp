// The IRX image loader over modules built now with the cross tools: IRX
// (0xFF80) modules with HI16/LO16, 26-bit and 32-bit relocations that run
// where they are placed, relocatable objects of one and of several sections,
// an executable at its own address, the arena's placement rules, gp from the
// register information, patched and mutated images.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "iop/iop_emulator_impl.h"
#include "iop/iop_irx_loader.h"
#include "platform/bytes.h"
#include "tests/support/iop_host_double.h"
#include "tests/support/irx_fixtures.h"

namespace zant::test {
namespace {

using zant::iop::detail::IopEmulator;
using zant::iop::detail::IopIrxLoader;
using zant::iop::detail::IopMemory;
using zant::iop::detail::IrxLoadResult;

// Code that reaches its data through every relocation kind: a jal to a
// helper (26-bit), a HI16/LO16 pair to a pointer word, and the pointer
// itself (32-bit). `far_address` names a word 0x8000 bytes into the module:
// its pair is 0x0001 / 0x8000 before relocation.
const char* kRunningModule = R"(
        .set noreorder
        .text
        .globl _start
_start:
        addiu $sp, $sp, -8
        sw $31, 0($sp)
        jal helper
        nop
        lui $8, %hi(pointer)
        lw $8, %lo(pointer)($8)
        nop
        lw $9, 0($8)
        nop
        addu $2, $2, $9
        lw $31, 0($sp)
        nop
        jr $31
        addiu $sp, $sp, 8
helper:
        jr $31
        ori $2, $0, 0x100
        .globl value_address
value_address:
        lui $2, %hi(value)
        jr $31
        addiu $2, $2, %lo(value)
        .globl far_address
far_address:
        lui $2, %hi(far)
        jr $31
        addiu $2, $2, %lo(far)
        .space 0x8000 - (. - _start)
        .globl far
far:    .word 0x5a5a
        .data
        .globl value
value:  .word 0x2345
pointer: .word value
)";

std::vector<IopModuleSource> runningModule() {
  return {{"running.s", std::string(kRunningModule) + iopModuleInfo("running")}};
}

// An IRX whose only segment spans `bytes` from 0.
BuiltIopModule spanningModule(uint32_t bytes) {
  char text[256];
  // jr and the nop in its delay slot take 8 bytes, hence the subtraction; `bytes` must be at least
  // 8.
  std::snprintf(text, sizeof text,
                "        .set noreorder\n        .text\n        .globl _start\n_start: jr $31\n        nop\n"
                "        .space 0x%x - 8\n", bytes);
  return buildIopModule({{"span.s", std::string(text) + iopModuleInfo("span")}});
}

class IrxLoaderTest : public ::testing::Test {
 protected:
  // `core` refers into `emulator`, which is created on `host`, so the members must keep their
  // order: host first, core last.
  IrxLoaderTest() : emulator(IopEmulator::create(host)), core(emulator.impl()) {}

  // gp may stay 0 because the modules here reach their data through absolute addresses, not
  // through gp.
  uint32_t call(uint32_t entry, uint32_t gp = 0) { return core.callGuest(entry, 0, 0, 0, 0, gp, 100000); }
  uint32_t word(uint32_t address) const { return core.memory.read32(address); }

  RecordingIopHost host;
  IopEmulator emulator;
  IopEmulator::Impl& core;
};

TEST_F(IrxLoaderTest, AnIrxRunsWhereItIsPlaced) {
  const BuiltIopModule m = buildIopModule(runningModule());
  ASSERT_EQ(zant::bytes::load16(m.image.data() + kElfTypeOffset), 0xFF80);
  // The first base changes just the upper halves of addresses. The second cursor is raised from
  // 0x23450 to 0x23500, so the low halves must be relocated too.
  for (uint32_t cursor : {0x10000u, 0x23450u}) {
    SCOPED_TRACE(cursor);
    const IrxLoadResult r = IopIrxLoader::loadImage(m.image, core.memory, cursor);
    ASSERT_EQ(r.status, IrxLoadResult::kLoaded);
    const uint32_t base = (cursor + 255) & ~255u;
    EXPECT_EQ(r.base, base);
    EXPECT_TRUE(r.relocationsComplete);
    // The IRX is linked from 0, so its symbols, _gp included, are offsets until the base is added.
    EXPECT_EQ(r.entry, base + m.symbols.at("_start"));
    EXPECT_EQ(r.gp, base + m.symbols.at("_gp"));
    EXPECT_EQ(r.nextCursor, base + r.size);
    // helper's 0x100 needs the jal relocated. 0x2345 is then read through the HI16/LO16 pair to
    // `pointer`, and from there through the 32-bit word to `value`. The sum, 0x2445, needs all
    // three kinds right.
    EXPECT_EQ(call(r.entry), 0x100u + 0x2345u);
    EXPECT_EQ(call(base + m.symbols.at("value_address")), base + m.symbols.at("value"));
    EXPECT_EQ(word(call(base + m.symbols.at("far_address"))), 0x5a5au);
  }
}

TEST_F(IrxLoaderTest, TheHighPartCarriesFromANegativeLowPart) {
  const BuiltIopModule m = buildIopModule(runningModule());
  const uint32_t at = m.symbols.at("far_address");
  // The low half is sign-extended, so 0x8000 counts as -0x8000. The target is 0x10000 + 0x8000 =
  // 0x18000, which is 0x20000 - 0x8000, so the high half must be 2. Taking the old low half as
  // unsigned would give 3, and leaving out the carry would give 1.
  ASSERT_EQ(m.symbols.at("far"), 0x8000u);
  const IrxLoadResult r = IopIrxLoader::loadImage(m.image, core.memory, 0x10000);
  ASSERT_EQ(r.status, IrxLoadResult::kLoaded);
  // S = 0x10000 on the pair 0x0001 / 0x8000.
  EXPECT_EQ(word(r.base + at) & 0xFFFF, 0x0002u);
  EXPECT_EQ(word(r.base + at + 8) & 0xFFFF, 0x8000u);
}

TEST_F(IrxLoaderTest, PlacementInTheArena) {
  struct Case {
    const char* name;
    uint32_t bytes;
    uint32_t cursor;
    uint8_t status;
    uint32_t base, size, next;
  };
  // Sizes are rounded up to 256: 0x1234 gives 0x1300, and 0x10000 + 0x1300 is the next cursor,
  // 0x11300. The last row would end at 0x90100; it is refused, its base and size stay 0 and the
  // cursor comes back as given.
  const Case cases[] = {
      {"0x1234 bytes at the reset cursor", 0x1234, 0x10000, IrxLoadResult::kLoaded, 0x10000, 0x1300, 0x11300},
      {"an unaligned cursor is raised to 256", 0x100, 0x10001, IrxLoadResult::kLoaded, 0x10100, 0x100, 0x10200},
      {"the last room below the heap", 0x100, 0x8FE00, IrxLoadResult::kLoaded, 0x8FE00, 0x100, 0x8FF00},
      {"0x200 bytes at 0x8FF00 exhaust the arena", 0x200, 0x8FF00, IrxLoadResult::kArenaExhausted, 0, 0, 0x8FF00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IrxLoadResult r = IopIrxLoader::loadImage(spanningModule(c.bytes).image, core.memory, c.cursor);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.base, c.base);
    EXPECT_EQ(r.size, c.size);
    EXPECT_EQ(r.nextCursor, c.next);
    EXPECT_EQ(r.entry, c.base);
  }
}

TEST_F(IrxLoaderTest, AnExecutableStaysAtItsAddressWithGpFromItsRegisterInformation) {
  const BuiltIopModule m = buildIopModule({{"exec.s", R"(
        .set noreorder
        .text
        .globl _start
_start: lui $2, %hi(datum)
        lw $2, %lo(datum)($2)
        jr $31
        nop
        .data
datum:  .word 0x7777
)"}},
                                          {IopModuleForm::Executable, 0x100000});
  // The cursor has no say in where an executable goes: it loads at 0x100000, and the cursor comes
  // back unmoved.
  const IrxLoadResult r = IopIrxLoader::loadImage(m.image, core.memory, 0x10000);
  ASSERT_EQ(r.status, IrxLoadResult::kLoaded);
  EXPECT_EQ(r.base, 0x100000u);
  EXPECT_EQ(r.entry, 0x100000u);
  EXPECT_EQ(r.nextCursor, 0x10000u);
  // Were _gp 0, a loader that left gp unset would pass the next check. The symbol is already
  // absolute here, so no base is added to it.
  EXPECT_NE(m.symbols.at("_gp"), 0u);
  EXPECT_EQ(r.gp, m.symbols.at("_gp"));
  EXPECT_EQ(call(r.entry), 0x7777u);
}

// Relocatable objects: every section without an address is laid out after
// the one before; a symbol of a later section must reach that section.
TEST_F(IrxLoaderTest, RelocatableObjectsOfOneAndOfSeveralSections) {
  // The ori in the delay slot sets the argument before twice runs: 0x21 doubled is 0x42, and the
  // word at table adds 0x1000, giving 0x1042. Both targets lie in .text itself.
  const char* oneSection = R"(
        .set noreorder
        .text
        .globl _start
_start: addiu $sp, $sp, -8
        sw $31, 0($sp)
        jal twice
        ori $4, $0, 0x21
        lui $8, %hi(table)
        lw $8, %lo(table)($8)
        nop
        addu $2, $2, $8
        lw $31, 0($sp)
        nop
        jr $31
        addiu $sp, $sp, 8
twice:  jr $31
        addu $2, $4, $4
table:  .word 0x1000
)";
  // The .space runs put pointer at 200 and value at 220 within their sections, so a symbol needs
  // both its section's address and its own offset. counter has to read 0 for the sum to be 0x3000.
  const char* severalSections = R"(
        .set noreorder
        .text
        .globl _start
_start: lui $8, %hi(pointer)
        lw $8, %lo(pointer)($8)
        nop
        lw $2, 0($8)
        lui $9, %hi(counter)
        lw $10, %lo(counter)($9)
        nop
        addu $2, $2, $10
        jr $31
        nop
        .data
        .space 200
pointer: .word value
        .section .rodata
        .space 220
value:  .word 0x3000
        .bss
        .globl counter
counter: .space 4
)";
  struct Case {
    const char* name;
    const char* source;
    uint32_t expected;
  };
  const Case cases[] = {
      {"code only", oneSection, 0x1042},
      {"code, data, read-only data and zeroed data", severalSections, 0x3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BuiltIopModule m = buildIopModule({{"object.s", c.source}}, {IopModuleForm::Relocatable});
    ASSERT_EQ(zant::bytes::load16(m.image.data() + kElfTypeOffset), IopIrxLoader::kTypeRelocatable);
    // counter lands on these 0xEE bytes, so a loader that didn't clear .bss would add 0xEEEEEEEE
    // to the sum.
    core.memory.writeBlock(0x20000, std::vector<uint8_t>(0x1000, 0xEE).data(), 0x1000);  // stale bytes
    const IrxLoadResult r = IopIrxLoader::loadImage(m.image, core.memory, 0x20000);
    ASSERT_EQ(r.status, IrxLoadResult::kLoaded);
    EXPECT_TRUE(r.relocationsComplete);
    EXPECT_EQ(r.base, 0x20000u);
    EXPECT_EQ(r.entry, 0x20000u);
    EXPECT_EQ(call(r.entry), c.expected);
    // The room taken covers every section: a module placed after it leaves
    // this one's data alone.
    const IrxLoadResult next = IopIrxLoader::loadImage(spanningModule(0x400).image, core.memory, r.nextCursor);
    ASSERT_EQ(next.status, IrxLoadResult::kLoaded);
    EXPECT_EQ(call(r.entry), c.expected);
  }
}

TEST_F(IrxLoaderTest, PatchedImagesAreRefusedWithoutAFault) {
  const BuiltIopModule m = buildIopModule(runningModule());
  // The first program header starts here: data offset at +4, file size at +16 and memory size at
  // +20, the fields the last three rows overwrite.
  const uint32_t phoff = zant::bytes::load32(m.image.data() + 28);
  struct Case {
    const char* name;
    size_t offset;
    std::vector<uint8_t> bytes;
    uint8_t status;
  };
  // Values are little-endian: {0, 0, 0, 0x10} is 0x10000000, far past the image, and {0, 0, 0x30,
  // 0} is 0x300000, more than the 2 MB of IOP RAM.
  const Case cases[] = {
      {"machine 0x3E", kElfMachineOffset, {0x3E, 0}, IrxLoadResult::kNotMipsElf},
      {"64-bit class", 4, {2}, IrxLoadResult::kNotMipsElf},
      {"big-endian data", 5, {2}, IrxLoadResult::kNotMipsElf},
      {"no magic", 1, {'X'}, IrxLoadResult::kNotMipsElf},
      {"a header size of 51", 40, {51, 0}, IrxLoadResult::kNotMipsElf},
      {"a segment's data past the end", phoff + 4, {0, 0, 0, 0x10}, IrxLoadResult::kNotPlaced},
      {"file size above memory size", phoff + 16, {0xFF, 0xFF, 0, 0}, IrxLoadResult::kNotPlaced},
      {"a segment reaching past IOP RAM", phoff + 20, {0, 0, 0x30, 0}, IrxLoadResult::kArenaExhausted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> image = m.image;
    std::memcpy(image.data() + c.offset, c.bytes.data(), c.bytes.size());
    const IrxLoadResult r = IopIrxLoader::loadImage(image, core.memory, 0x10000);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.nextCursor, 0x10000u);
    EXPECT_EQ(r.base | r.size | r.entry | r.gp, 0u);
    // relocationsComplete is true on a refusal as well, so it means something only once status is
    // kLoaded.
    EXPECT_TRUE(r.relocationsComplete);
  }
  // An ELF32 header takes 52 bytes. An image one byte short gives kNotPlaced, unlike a wrong field
  // in a complete header, which gives kNotMipsElf.
  const std::vector<uint8_t> shortImage(m.image.begin(), m.image.begin() + 51);
  EXPECT_EQ(IopIrxLoader::loadImage(shortImage, core.memory, 0x10000).status, IrxLoadResult::kNotPlaced);
}

TEST_F(IrxLoaderTest, AnUnknownRelocationTypeLeavesTheResultIncompleteButLoads) {
  BuiltIopModule m = buildIopModule(runningModule());
  // Find the first relocation entry and make it type 7.
  const uint32_t shoff = zant::bytes::load32(m.image.data() + 32);
  const uint16_t shnum = zant::bytes::load16(m.image.data() + 48);
  bool patched = false;
  for (uint16_t i = 0; i < shnum && !patched; ++i) {
    const uint8_t* h = m.image.data() + shoff + i * 40;
    // Type 9 is a relocation section without addends; an empty one has no entry to patch.
    if (zant::bytes::load32(h + 4) != 9 || zant::bytes::load32(h + 20) == 0) continue;
    // An entry is 8 bytes: the place, then the info word. In little-endian order the info's lowest
    // byte, at +4, holds the type, so the symbol index in the other three stays as it was.
    m.image[zant::bytes::load32(h + 16) + 4] = 7;
    patched = true;
  }
  ASSERT_TRUE(patched);
  const IrxLoadResult r = IopIrxLoader::loadImage(m.image, core.memory, 0x10000);
  EXPECT_EQ(r.status, IrxLoadResult::kLoaded);
  EXPECT_FALSE(r.relocationsComplete);
}

// Random bytes over the header, the tables and the relocations: whatever
// the loader answers, it reads and writes nothing it should not (run under
// the sanitizers).
TEST_F(IrxLoaderTest, MutatedImagesLoadOrAreRefusedCleanly) {
  const BuiltIopModule m = buildIopModule(runningModule());
  // A fixed seed gives the same images on each run, so a failing round can be repeated.
  std::mt19937 random(0x1385);
  int loaded = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> image = m.image;
    const int flips = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < flips; ++i) {
      // Mostly the header and the tables (its start and its end), sometimes anywhere.
      size_t at = random() % image.size();
      // Later draws override earlier ones: about a third of the bytes fall in the last 0x200, a
      // third in the first 64 and a third anywhere.
      if (random() % 2) at = random() % 64;
      if (random() % 3 == 0) at = image.size() - 1 - random() % std::min<size_t>(image.size(), 0x200);
      image[at] = static_cast<uint8_t>(random());
    }
    // About one round in sixteen is cut short, possibly to nothing, since the remainder can be 0.
    if (random() % 16 == 0) image.resize(random() % image.size());
    const IrxLoadResult r = IopIrxLoader::loadImage(image, core.memory, 0x10000);
    ASSERT_LE(r.status, IrxLoadResult::kNotPlaced);
    if (r.status == IrxLoadResult::kLoaded) {
      ++loaded;
      EXPECT_LE(r.nextCursor, 0x8FFFFu);
    } else {
      EXPECT_EQ(r.nextCursor, 0x10000u);
    }
  }
  // If no image still loaded, the rounds would have tried nothing but refusals.
  EXPECT_GT(loaded, 0);
}

}  // namespace
}  // namespace zant::test
