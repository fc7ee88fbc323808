// IRX modules loaded and started by the emulation core: the start call with
// its argument block, the resident rule and its run, the module table with
// ids, paths and names, images from EE memory, and the outcome lines.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "iop/iop_emulator_impl.h"
#include "platform/bytes.h"
#include "tests/support/iop_host_double.h"
#include "tests/support/iop_service_doubles.h"
#include "tests/support/irx_fixtures.h"

namespace zant::test {
namespace {

using zant::iop::detail::IopCpuState;
using zant::iop::detail::IopEmulator;
using zant::iop::detail::IopServices;
using zant::iop::detail::IrxModuleRecord;

// The start function keeps what it was given and answers the first argument
// byte minus '0' (0 without arguments); `spin` never returns.
const char* kStartModule = R"(
        .set noreorder
        .text
        .globl _start
_start: lui $8, %hi(seen)
        addiu $8, $8, %lo(seen)
        sw $4, 0($8)
        sw $5, 4($8)
        beq $5, $0, 1f
        or $2, $0, $0
        lbu $9, 0($5)
        addu $10, $5, $4
        lbu $10, 0($10)
        sw $9, 8($8)
        sw $10, 12($8)
        addiu $2, $9, -48
1:      jr $31
        nop
        .globl spin
spin:   b spin
        nop
        .data
        .globl seen
seen:   .word 0x11111111, 0x22222222, 0x33333333, 0x44444444
)";

// Loads a small assembled module through the emulator, with doubles for the host and the kernel.
// Members are destroyed in reverse order, so the emulator goes before the host and module it was
// set up with.
class ModuleLoadTest : public ::testing::Test {
 protected:
  ModuleLoadTest() {
    module = buildIopModule({{"start.s", std::string(kStartModule) + iopModuleInfo("start")}});
    host.resolvedPaths["host0:start.irx"] = "/host/start.irx";
    host.hostFiles["/host/start.irx"] = module.image;
    IopServices services;
    // The plain pointer is taken before ownership moves into the services; afterwards it is the
    // test's only way to reach the kernel double.
    auto k = std::make_unique<RecordingKernel>();
    kernel = k.get();
    services.kernel = std::move(k);
    emulator = std::make_unique<IopEmulator>(IopEmulator::create(host, std::move(services)));
    core = &emulator->impl();
  }

  // Empty arguments are passed as a null pointer with length 0. The length leaves out the NUL, so
  // the terminator that the start function finds has to be added by the loader.
  IopModuleLoad load(const std::string& path, const std::string& args = "") {
    return emulator->loadModule(path, args.empty() ? nullptr : reinterpret_cast<const uint8_t*>(args.data()),
                                static_cast<uint32_t>(args.size()));
  }
  // Reads a word of the module's own data: symbol offsets count from the module start, so the load
  // base is added. Words 0 and 1 are the length and pointer received, 2 the first argument byte, 3
  // the byte just after the arguments. The last two stay at their initial values when there are no
  // arguments.
  uint32_t seen(const IrxModuleRecord& r, int word) const {
    return core->memory.read32(r.base + module.symbols.at("seen") + 4 * word);
  }

  BuiltIopModule module;
  RecordingIopHost host;
  RecordingKernel* kernel = nullptr;
  std::unique_ptr<IopEmulator> emulator;
  IopEmulator::Impl* core = nullptr;
};

TEST_F(ModuleLoadTest, TheStartFunctionGetsTheArgumentBlockAndDecidesResidence) {
  struct Case {
    const char* args;
    int32_t start;
    bool resident;
  };
  // The result is the first byte minus 48, so "/" (47) gives -1. Of these results, 0 and 2 keep
  // the module resident, while 1 and -1 do not.
  const Case cases[] = {{"", 0, true}, {"1", 1, false}, {"2x", 2, true}, {"/", -1, false}};
  int32_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const IopModuleLoad r = load("host0:start.irx", c.args);
    ASSERT_TRUE(r.accepted);
    // Ids go up by one with each load, including loads whose module does not stay resident.
    EXPECT_EQ(r.moduleId, ++id);
    EXPECT_EQ(r.extra, c.start);
    // A module that is not resident still has its record and memory, so what its start function
    // saw can be read afterwards.
    const IrxModuleRecord& m = core->irxModules.at(r.moduleId);
    EXPECT_EQ(m.resident, c.resident);
    const uint32_t n = static_cast<uint32_t>(std::string(c.args).size());
    EXPECT_EQ(seen(m, 0), n);
    if (n == 0) {
      EXPECT_EQ(seen(m, 1), 0u);
      continue;
    }
    const uint32_t block = seen(m, 1);
    // The argument block comes from the heap, which begins at 0x90000, above the area where
    // modules are placed.
    EXPECT_GE(block, 0x90000u);
    EXPECT_EQ(seen(m, 2), static_cast<uint32_t>(c.args[0]));
    EXPECT_EQ(seen(m, 3), 0u);  // the NUL after the n bytes
    EXPECT_FALSE(core->memory.findBlock(block).found);  // released after the start
  }
  EXPECT_EQ(core->irxModules.size(), 4u);
  EXPECT_TRUE(host.openFiles.empty());
}

TEST_F(ModuleLoadTest, RecordsAndTheLoadedLine) {
  const IopModuleLoad first = load("host0:start.irx");
  // Loading the same path again makes a second copy with its own id, directly behind the first.
  const IopModuleLoad second = load("host0:start.irx");
  ASSERT_EQ(first.moduleId, 1);
  ASSERT_EQ(second.moduleId, 2);
  const IrxModuleRecord& a = core->irxModules.at(1);
  const IrxModuleRecord& b = core->irxModules.at(2);
  EXPECT_EQ(a.path, "host0:start.irx");
  EXPECT_EQ(a.name, "start.irx");
  EXPECT_EQ(a.base, 0x10000u);
  EXPECT_EQ(b.base, a.base + a.size);
  // _start is the first thing in the text section, so the entry offset is 0.
  EXPECT_EQ(a.entry, a.base);
  EXPECT_EQ(a.gp, a.base + module.symbols.at("_gp"));
  EXPECT_EQ(core->arenaCursor, b.base + b.size);
  char line[96];
  std::snprintf(line, sizeof line, "[IOP] loaded IRX id=2 entry=0x%x base=0x%x start=0", b.entry, b.base);
  EXPECT_EQ(host.textsAt(1).back(), line);
}

TEST_F(ModuleLoadTest, NamesAreWhatFollowsTheLastSeparator) {
  const std::pair<const char*, const char*> cases[] = {
      {"host0:modules/snd.irx", "snd.irx"},
      {"cdrom0:\\IRX\\SND.IRX;1", "SND.IRX;1"},
      {"rom1:name", "name"},
  };
  for (const auto& [path, name] : cases) {
    // Every path leads to the same host file, so only the guest path can account for the name.
    // Slash, backslash and colon all separate; case and the ";1" suffix are kept.
    host.resolvedPaths[path] = "/host/start.irx";
    const IopModuleLoad r = load(path);
    ASSERT_GT(r.moduleId, 0) << path;
    EXPECT_EQ(core->irxModules.at(r.moduleId).name, name);
  }
}

TEST_F(ModuleLoadTest, AResidentModuleRunsItsThreadsForTwoHundredThousandCycles) {
  // The kernel double keeps a pointer to this local state, so it has to outlive both loads. Its pc
  // is set before anything is loaded, which works because the first module is known to land at
  // 0x10000.
  IopCpuState spinning;
  spinning.pc = 0x10000 + module.symbols.at("spin");  // in the first module, placed at the reset cursor
  kernel->ready.push_back(&spinning);
  // The argument "1" makes this module non-resident, so its load does not run the waiting thread
  // but does leave the spin loop in memory.
  ASSERT_EQ(core->irxModules.at(load("host0:start.irx", "1").moduleId).base, 0x10000u);
  EXPECT_LT(core->cycles, 100u);  // not resident: the start call alone

  const uint64_t before = core->cycles;
  load("host0:start.irx");
  // The endless loop uses up the whole time slice. The extra 2000 cycles leave room for the start
  // call and for a small overrun.
  EXPECT_GE(core->cycles - before, 200000u);
  EXPECT_LT(core->cycles - before, 200000u + 2000u);
}

TEST_F(ModuleLoadTest, AnImageFromEeMemoryIsRecordedByItsAddress) {
  host.guest.assign(0x200000, 0);
  // The image sits in the EE memory of the host double, and with no file name to use, its
  // hexadecimal address serves as both path and name.
  std::copy(module.image.begin(), module.image.end(), host.guest.begin() + 0x1F0000);
  const IopModuleLoad r = emulator->loadModuleBuffer(0x1F0000, nullptr, 0);
  ASSERT_EQ(r.moduleId, 1);
  EXPECT_EQ(core->irxModules.at(1).path, "buffer@0x1f0000");
  EXPECT_EQ(core->irxModules.at(1).name, "buffer@0x1f0000");

  // Not an ELF there: refused without a line.
  const size_t lines = host.lines.size();
  // Memory at 0x1000 is all zeros, so the ELF signature is missing.
  EXPECT_EQ(emulator->loadModuleBuffer(0x1000, nullptr, 0).moduleId, -1);
  EXPECT_EQ(host.lines.size(), lines);
}

TEST_F(ModuleLoadTest, FailuresAnswerMinusOneWithTheirLines) {
  std::vector<uint8_t> other = module.image;
  // Offset 18 is the machine field of the ELF header; any value but the MIPS one, 8, must be
  // refused.
  other[18] = 0x3E;
  host.resolvedPaths["host0:other.irx"] = "/host/other.irx";
  host.hostFiles["/host/other.irx"] = other;
  host.resolvedPaths["host0:empty.irx"] = "/host/empty.irx";
  // The file exists but has no bytes, and it is reported just like one that cannot be opened.
  host.hostFiles["/host/empty.irx"] = {};
  struct Case {
    const char* path;
    int32_t level;
    std::string line;
  };
  const Case cases[] = {
      {"host0:foo.irx", 2, "[IOP] failed to open IRX 'host0:foo.irx'"},
      {"host0:empty.irx", 2, "[IOP] failed to open IRX 'host0:empty.irx'"},
      {"host0:other.irx", 3, "[IOP] rejected invalid/non-MIPS IRX ELF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    host.lines.clear();
    const IopModuleLoad r = load(c.path);
    // Accepted is true for failures as well; the id of -1 is what tells them apart.
    EXPECT_TRUE(r.accepted);
    EXPECT_EQ(r.moduleId, -1);
    EXPECT_EQ(r.extra, -1);
    ASSERT_EQ(host.lines.size(), 1u);
    EXPECT_EQ(host.lines[0].level, c.level);
    EXPECT_EQ(host.lines[0].text, c.line);
    // The host file must be closed on the failing paths too.
    EXPECT_TRUE(host.openFiles.empty());
  }

  host.lines.clear();
  // This leaves 0x80 bytes before the heap at 0x90000, too few for the module. The cursor must
  // stay put after the failure, so that a smaller module could still fit.
  core->arenaCursor = 0x8FF80;
  EXPECT_EQ(load("host0:start.irx").moduleId, -1);
  EXPECT_EQ(host.textsAt(3), std::vector<std::string>{"[IOP] module arena exhausted"});
  EXPECT_EQ(core->arenaCursor, 0x8FF80u);
  core->arenaCursor = 0x10000;
  EXPECT_EQ(load("host0:start.irx").moduleId, 1);  // failed loads took no id
}

TEST_F(ModuleLoadTest, UnsupportedRelocationsAreWarnedAndTheModuleLoads) {
  std::vector<uint8_t> image = module.image;
  // Walks the ELF section table: its offset is at byte 32 of the header, its entry count at byte
  // 48, and each entry is 40 bytes long.
  const uint32_t shoff = zant::bytes::load32(image.data() + 32);
  for (uint16_t i = 0; i < zant::bytes::load16(image.data() + 48); ++i) {
    const uint8_t* h = image.data() + shoff + i * 40;
    // Type 9 is a relocation section without addends; empty ones have no entry to change.
    if (zant::bytes::load32(h + 4) == 9 && zant::bytes::load32(h + 20) != 0) {
      // A relocation entry is a 4-byte offset followed by an info word whose low byte is the type.
      // Only the first entry is changed, to type 7, which the loader does not apply.
      image[zant::bytes::load32(h + 16) + 4] = 7;
      break;
    }
  }
  host.hostFiles["/host/start.irx"] = image;
  EXPECT_EQ(load("host0:start.irx").moduleId, 1);
  EXPECT_EQ(host.textsAt(2), std::vector<std::string>{"[IOP] one or more IRX relocations were unsupported"});
}

}  // namespace
}  // namespace zant::test
