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
  const uint32_t farStubHeaderDistance = sym::far_stub - sym::intrman_first + 20;
  ASSERT_GT(farStubHeaderDistance, 70000u);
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
  }
}

}  // namespace
