// A compiled EE program on the road the game takes into the IOP: its SIF
// library calls reach the runtime's entries, the product's IOP factory gives
// the runtime its IOP, the echo module (built now) is loaded from host0:, its
// start function starts the thread that registers its servers, and the
// program's calls get replies computed from the bytes it sent.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ee/ps2_sif_commands.h"
#include "guest/iop_calls/guest_code.h"
#include "iop/iop_emulator_impl.h"
#include "iop/iop_facade.h"
#include "runtime/host_paths.h"
#include "tests/support/irx_fixtures.h"
#include "tests/support/stub_kit.h"
#include "tests/support/temp_dir.h"
#include "tests/toolchain/guest_machine.h"

namespace zant::test {
namespace {

using zant::xlate::ElfFile;

constexpr uint32_t kImageAddress = 0x1000000;

TEST(SifIopRoad, AnEeProgramLoadsAnIrxAndCallsItsServers) {
  TempDir dir;
  const BuiltIopModule echo = buildEchoModule();
  std::filesystem::create_directories(dir.path() / "host");
  writeFile((dir.path() / "host" / "echo.irx").string(), std::string(echo.image.begin(), echo.image.end()));
  writeFile((dir.path() / "x.irx").string(), std::string(echo.image.begin(), echo.image.end()));  // outside
  const HostPaths saved = HostPaths::instance();
  HostPaths::instance().hostRoot = dir.path() / "host";

  IopSubsystem::setFactory(&zant::iop::makeIopSubsystem);
  const ElfFile elf = ElfFile::read(ZT_GUEST_iop_calls_ELF);
  zt::GuestMachine::installProgram(zt_iop_calls::installFunctionTable);
  zt::GuestMachine machine;
  IopSubsystem::setFactory(nullptr);
  machine.load(elf);
  ASSERT_TRUE(ps2_stubs::bindSifGuestEntries());
  auto* iop = dynamic_cast<zant::iop::IopFacade*>(machine.runtime->iop.get());
  ASSERT_NE(iop, nullptr);
  ps2_stubs::resetSifStateLocked();

  const uint32_t imageAddress = static_cast<uint32_t>(elf.symbol("image_address")->value);
  machine.write32(imageAddress, kImageAddress);
  std::memcpy(machine.rdram() + kImageAddress, echo.image.data(), echo.image.size());

  zt::RunResult run;
  std::string errors;
  {
    OutputCapture output;
    run = machine.run(static_cast<uint32_t>(elf.entry()));
    errors = output.err();
  }
  ASSERT_EQ(run.ended, zt::Ended::Break);

  const uint32_t results = static_cast<uint32_t>(elf.symbol("results")->value);
  auto r = [&](int i) { return machine.read32(results + 4 * i); };
  EXPECT_EQ(r(0), 1u);  // the module id
  EXPECT_EQ(r(1), 0u);  // bound
  EXPECT_EQ(r(2), 0u);
  // Each byte sent plus the RPC number's low byte, then the size sent.
  EXPECT_EQ(r(3), 0x14131211u);
  EXPECT_EQ(r(4) & 0x00FFFFFF, 0x171615u);
  EXPECT_EQ(r(4) >> 24, 7u);
  EXPECT_EQ(r(5) & 0xFF, 0u);
  EXPECT_EQ(r(6), 0u);
  EXPECT_EQ(r(7), 5u + 100 + 200 + 300 + 400);  // answered from the server's buffer
  EXPECT_EQ(r(8), 2u);
  EXPECT_EQ(r(9), 0x24232221u);  // through the KSEG0 buffer
  EXPECT_EQ(r(10) & 0x00FFFFFF, 0x272625u);
  EXPECT_EQ(r(11), 0xFFFFFFFFu);
  EXPECT_EQ(r(12), 0xFFFFFFFFu);
  EXPECT_EQ(r(13), 3u);

  const auto& modules = iop->emulator().impl().irxModules;
  ASSERT_EQ(modules.size(), 3u);
  EXPECT_EQ(modules.at(1).path, "host0:echo.irx");
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "buffer@0x%x", kImageAddress);
  EXPECT_EQ(modules.at(3).path, buffer);
  EXPECT_NE(errors.find("[IOP] failed to open IRX 'host0:../x.irx'"), std::string::npos) << errors;
  EXPECT_NE(errors.find("[IOP] failed to open IRX 'C:\\x.irx'"), std::string::npos) << errors;
  EXPECT_NE(errors.find("[IOP] loaded IRX id=1 entry=0x"), std::string::npos) << errors;

  // A link the player placed under the host folder is followed, wherever it
  // points: the rule is about the path the guest gives.
  std::filesystem::create_symlink(dir.path() / "x.irx", dir.path() / "host" / "link.irx");
  {
    OutputCapture output;
    EXPECT_EQ(iop->loadModule("host0:link.irx", nullptr, 0).moduleId, 4);
  }
  HostPaths::instance() = saved;
}

}  // namespace
}  // namespace zant::test
