/*
 * Checks how an import stub is traced back to the table header above it, and which stretch of
 * memory that answer depends on. One assembled image supplies the tables; each row decodes an
 * address and compares library, version and ordinal. The row then repeats the decode in a second
 * memory whose surroundings are overwritten, to show that the reported span is complete. Anyone
 * who keeps decoded stubs can rely on that span to know which writes make them stale.
 */
#include "iop/iop_imports.h"

#include <gtest/gtest.h>

#include <memory>

#include "import_tables.h"
#include "tests/support/iop_fixture.h"

namespace {

using zant::iop::detail::decodeIopImportStub;
using zant::iop::detail::IopImportStub;
using zant::iop::detail::IopMemory;
namespace sym = iop_fixture_import_tables::symbols;

TEST(IopImportStubs, AssembledTablesDecode) {
  auto memory = std::make_unique<IopMemory>();
  zant::test::loadIopFixture(*memory, iop_fixture_import_tables::kImage);
  struct Case {
    const char* name;
    uint32_t address;
    bool found;
    const char* library;
    uint16_t version;
    uint16_t ordinal;
  };
  // The first stub follows its 20-byte header, so adding 20 turns the distance between stubs into
  // the distance from the header.
  const uint32_t farStubHeaderDistance = sym::far_stub - sym::intrman_first + 20;
  ASSERT_GT(farStubHeaderDistance, 70000u);
  // The search reaches just under 64 KiB: stub 8189 lies 20 + 8 * 8189 = 65532 bytes above its
  // header and is found, stub 8190 lies 65540 above and is not.
  const Case cases[] = {
      {"first stub", sym::thbase_create, true, "thbase", 0x0102, 4},
      {"second stub, through KSEG0", 0x80000000 | sym::thbase_start, true, "thbase", 0x0102, 6},
      {"last stub", sym::thbase_last, true, "thbase", 0x0102, 0x20},
      {"after the end words", sym::after_thbase_end, false, "", 0, 0},
      {"an eight-character name", sym::loadcore_first, true, "loadcore", 0x0104, 0},
      {"another table", sym::intrman_first, true, "intrman", 0x0203, 7},
      {"64 KiB of stubs above its header", sym::far_stub - 8 * 8, false, "", 0, 0},
      {"more than 64 KiB above its header", sym::far_stub, false, "", 0, 0},
      {"the last stub whose header is in reach", sym::intrman_first + 8 * 8189, true, "intrman", 0x0203, 1},
      {"the first stub past it", sym::intrman_first + 8 * 8190, false, "", 0, 0},
      {"no table above", sym::lone_stub, false, "", 0, 0},
      {"not a stub", sym::not_a_stub, false, "", 0, 0},
      {"the middle of a stub", sym::thbase_create + 4, false, "", 0, 0},
      {"outside RAM", 0x1FFFFFF8, false, "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IopImportStub stub = decodeIopImportStub(*memory, c.address);
    EXPECT_EQ(stub.found, c.found);
    EXPECT_EQ(stub.library, c.library);
    EXPECT_EQ(stub.version, c.version);
    EXPECT_EQ(stub.ordinal, c.ordinal);

    // The span the decoder reports is all its answer depends on: RAM below
    // it and above the stub filled with headers and zero pairs leaves the
    // answer, and for a stub found the header at the span's start is read.
    const uint32_t p = c.address & 0x1FFFFFFF;
    if (p > IopMemory::kRamBytes - 8) continue;
    auto clobbered = std::make_unique<IopMemory>();
    zant::test::loadIopFixture(*clobbered, iop_fixture_import_tables::kImage);
    uint32_t lowest = 0;
    decodeIopImportStub(*clobbered, c.address, &lowest);
    ASSERT_LE(lowest, p);
    if (c.found) {
      // For a stub that is found, the span begins at the magic itself, so clearing that word must
      // undo the answer. It is put back before the surroundings are overwritten.
      ASSERT_EQ(clobbered->read32(lowest), 0x41E00000u) << "the header's magic";
      clobbered->write32(lowest, 0);
      EXPECT_FALSE(decodeIopImportStub(*clobbered, c.address).found);
      clobbered->write32(lowest, 0x41E00000u);
    }
    // The fill starts 0x100 bytes beyond the 64 KiB reach of the search, so a decoder reading too
    // far down would meet false headers.
    const uint32_t bottom = p > 0x10100 ? p - 0x10100 : 0;
    for (uint32_t a = bottom & ~3u; a + 4 <= lowest; a += 4) clobbered->write32(a, (a & 4) ? 0x41E00000 : 0);
    for (uint32_t a = p + 8; a < p + 0x100 && a < IopMemory::kRamBytes; ++a) clobbered->write8(a, 0);
    uint32_t again = 0;
    const IopImportStub kept = decodeIopImportStub(*clobbered, c.address, &again);
    EXPECT_EQ(kept.found, c.found);
    EXPECT_EQ(kept.library, c.library);
    EXPECT_EQ(kept.ordinal, c.ordinal);
    EXPECT_EQ(again, lowest);
  }
}

}  // namespace
