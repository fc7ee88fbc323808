// Guest export tables and loadcore: registration limits, the choice among
// versions and letter cases, the library-mode flags, the loadcore ordinals,
// and one module's import answered by another module's export.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "exporter.h"
#include "importer.h"
#include "iop/iop_emulator_impl.h"
#include "iop/iop_exports.h"
#include "iop/iop_native_services.h"
#include "tests/support/iop_host_double.h"
#include "tests/support/iop_service_doubles.h"

namespace zant::test {
namespace {

using namespace zant::iop::detail;
using namespace zant::iop::detail::iop_reg;

// The registry and loadcore work on one shared RAM, so a table built by writeTable counts for
// nothing until a loadcore call registers its address. Members are declared in the order they
// depend on each other: memory, then the registry, then the library that uses both.
class ExportsTest : public ::testing::Test {
 protected:
  // An export table at `address` with `entries` entries 0x1000, 0x1004, ...
  void writeTable(uint32_t address, const std::string& name, uint16_t version, uint32_t entries) {
    // The header takes 20 bytes, with the name cut or zero-padded to eight. The entry count is
    // stored nowhere; the zero word after the last entry ends the table.
    memory.write32(address, kIopExportMagic);
    memory.write32(address + 4, 0);
    memory.write16(address + 8, version);
    memory.write16(address + 10, 0x0001);
    for (uint32_t i = 0; i < 8; ++i) memory.write8(address + 12 + i, i < name.size() ? name[i] : 0);
    for (uint32_t i = 0; i < entries; ++i) memory.write32(address + 20 + 4 * i, 0x1000 + 4 * i);
    memory.write32(address + 20 + 4 * entries, 0);
  }
  int32_t loadcore(uint16_t ordinal, uint32_t a0, uint32_t a1 = 0) {
    IopCpuState state;
    return static_cast<int32_t>(caller(library, ordinal, state, {a0, a1}));
  }

  ImportCaller caller;
  const bool& answered = caller.answered;
  IopMemory memory;
  NativeIopExportRegistry registry{memory};
  IopLoadcore library{memory, registry};
};

TEST_F(ExportsTest, VersionsAndLetterCaseChooseTheTable) {
  writeTable(0x8000, "Audio", 0x0104, 3);
  writeTable(0x9000, "aUDIO", 0x0101, 3);
  writeTable(0xA000, "audio", 0x0104, 2);  // same version, higher address
  // Registration goes through KSEG0 addresses, while the lookups below answer with physical ones:
  // 0x80008000 comes back as 0x8000.
  for (uint32_t a : {0x8000u, 0x9000u, 0xA000u}) EXPECT_EQ(loadcore(6, a | 0x80000000), 0);
  EXPECT_EQ(registry.tableCount(), 3u);

  // Of the two tables at 0x0104 the lower address wins. With the flag true, a request for major
  // version 2 finds nothing; with false the version excludes no table. Names must match over their
  // whole length, so audi fails.
  EXPECT_EQ(registry.libraryAddress("AUDIO", {0x0102, true}), 0x8000u);
  EXPECT_EQ(registry.libraryAddress("audio", {0x0201, true}), 0u);
  EXPECT_EQ(registry.libraryAddress("audio", {0x0201, false}), 0x8000u);
  EXPECT_EQ(registry.libraryAddress("audi", {0x0101, true}), 0u);
  EXPECT_EQ(registry.resolveExport("audio", 2, uint16_t{0x0102}), 0x1008u);
  EXPECT_EQ(registry.resolveExport("audio", 3, uint16_t{0x0102}), 0u);  // past the entries

  // loadcore 11 answers the chosen table's entries.
  writeTable(0xC000, "AUDIO", 0x0103, 0);
  // The table at 0xC000 is the request and is not registered itself: its name and version 0x0103
  // select the table at 0x8000, whose entries start after the 20-byte header.
  EXPECT_EQ(loadcore(11, 0xC000), 0x8000 + 20);
  memory.write16(0xC008, 0x0301);
  EXPECT_EQ(loadcore(11, 0xC000), 0);
  EXPECT_EQ(loadcore(11, 0), 0);
  EXPECT_EQ(loadcore(11, 0x1FFFF0), 0);

  EXPECT_EQ(loadcore(7, 0x8000), 0);
  EXPECT_EQ(loadcore(7, 0x8000), -1);
  // With 0x8000 released, the remaining 0x0104 table is chosen over the 0x0101 one at 0x9000.
  EXPECT_EQ(registry.libraryAddress("audio", {0x0102, true}), 0xA000u);
  registry.reset();
  EXPECT_EQ(registry.tableCount(), 0u);
}

TEST_F(ExportsTest, RegistrationLimits) {
  // 1024 entries is the largest table accepted. One more makes the whole registration fail with -1
  // instead of cutting the table short.
  writeTable(0x8000, "big", 0x0101, 1024);
  EXPECT_EQ(loadcore(10, 0x8000), 0);
  EXPECT_EQ(registry.findLibrary("big", {0x0101, true})->entries.size(), 1024u);
  writeTable(0x10000, "bigger", 0x0101, 1025);
  EXPECT_EQ(loadcore(6, 0x10000), -1);
  EXPECT_EQ(registry.findLibrary("bigger", {0x0101, true}), nullptr);
  EXPECT_EQ(loadcore(6, 0x20000), -1);  // no magic
  EXPECT_EQ(loadcore(6, 0x1FFFF0), -1);  // header past the end of RAM

  // Registering again at one address replaces the table.
  writeTable(0x8000, "big", 0x0102, 1);
  EXPECT_EQ(loadcore(6, 0x8000), 0);
  EXPECT_EQ(registry.tableCount(), 1u);
  // A request for 0x0101 is served by 0x0102: a higher minor version satisfies a lower one.
  EXPECT_EQ(registry.findLibrary("big", {0x0101, true})->version, 0x0102);
}

TEST_F(ExportsTest, LibraryModeAndTheLoadcoreOrdinals) {
  EXPECT_EQ(loadcore(27, 0, 6), kIopErrorNoLibrary);
  EXPECT_EQ(loadcore(27, 0x1FFFF8, 6), kIopErrorIllegalLibrary);
  EXPECT_EQ(loadcore(27, 0x8000, 6), kIopErrorIllegalLibrary);
  writeTable(0x8000, "mode", 0x0101, 1);  // carries the magic, not registered
  memory.write16(0x800A, 0xFFF9);
  // Bits 1 and 2 of the flags are replaced by those of the mode and the rest stay: 0xFFF9 with
  // mode 4 gives 0xFFFD, then mode 2 gives 0xFFFB. The upper half of the mode argument has no
  // effect.
  EXPECT_EQ(loadcore(27, 0x8000, 0x4), 0);
  EXPECT_EQ(memory.read16(0x800A), 0xFFFDu);
  EXPECT_EQ(loadcore(27, 0x8000, 0xFFFF0002), 0);
  EXPECT_EQ(memory.read16(0x800A), 0xFFFBu);

  for (uint16_t ordinal : {3, 4, 5, 8, 9, 12, 13, 14, 15, 16, 17, 20, 21}) {
    EXPECT_EQ(loadcore(ordinal, 0), 0) << ordinal;
    EXPECT_TRUE(answered);
  }
  for (uint16_t ordinal : {0, 2, 18, 19, 22, 26, 28}) {
    EXPECT_EQ(loadcore(ordinal, 0), 0xDEAD) << ordinal;
    EXPECT_FALSE(answered);
  }
}

TEST(ExportsThroughTheCore, AnExportRunsForAnotherModuleAndReturnsToIt) {
  RecordingIopHost host;
  IopEmulator emulator = IopEmulator::create(host, makeIopNativeServices);
  IopEmulator::Impl& core = emulator.impl();
  loadIopFixture(core.memory, iop_fixture_exporter::kImage);
  loadIopFixture(core.memory, iop_fixture_importer::kImage);
  // The exporter's start routine has to run before the import is called, since it is what
  // registers the table that answers it.
  EXPECT_EQ(core.callGuest(iop_fixture_exporter::symbols::exporter_start, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(core.callGuest(iop_fixture_importer::symbols::call_mylib, 0, 0, 0, 0, 0), 0x41u);
  EXPECT_TRUE(host.textsAt(2).empty());

  core.reset();  // the IOP reset empties the registry
  loadIopFixture(core.memory, iop_fixture_importer::kImage);
  EXPECT_EQ(core.callGuest(iop_fixture_importer::symbols::call_mylib, 0, 0, 0, 0, 0), 1u);
  EXPECT_EQ(host.textsAt(2).size(), 1u);  // unhandled import
}

}  // namespace
}  // namespace zant::test
