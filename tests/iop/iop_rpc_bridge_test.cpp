// The IOP side of the SIF towards the EE, driven by the caller module (built
// now): a synchronous call of an EE server waits in state 9 and resumes with
// the reply, an asynchronous one runs its end function, a completion after an
// IOP reset does nothing; SIF commands and sifman DMA with their limits; and
// an EE call whose server answers near the end of IOP RAM.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "iop/iop_emulator_impl.h"
#include "iop/iop_facade.h"
#include "iop/iop_kernel.h"
#include "iop/iop_rpc_bridge.h"
#include "platform/bytes.h"
#include "tests/support/iop_host_double.h"
#include "tests/support/irx_fixtures.h"

namespace zant::test {
namespace {

using zant::iop::IopFacade;
using zant::iop::detail::IopEmulator;
using zant::iop::detail::IopThreadStatus;
using zant::iop::detail::NativeIopKernel;
using zant::iop::detail::SifRpcBridge;

class RpcBridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { caller = new BuiltIopModule(buildCallerModule()); }
  static void TearDownTestSuite() { delete caller; }

  RpcBridgeTest() : iop(host), core(iop.emulator().impl()) {
    host.resolvedPaths["host0:caller.irx"] = "/host/caller.irx";
    host.hostFiles["/host/caller.irx"] = caller->image;
    host.eeServers[kEeServerSid] = 0x12340;
  }

  NativeIopKernel& kernel() { return static_cast<NativeIopKernel&>(*core.kernel); }
  SifRpcBridge& bridge() { return static_cast<SifRpcBridge&>(*core.rpcBridge); }
  uint32_t symbol(const char* name) const { return base + caller->symbols.at(name); }
  uint32_t result(int i) const { return core.memory.read32(symbol("results") + 4 * i); }
  void loadCaller(const std::string& args = "") {
    const IopModuleLoad r = iop.loadModule("host0:caller.irx", reinterpret_cast<const uint8_t*>(args.data()),
                                           static_cast<uint32_t>(args.size()));
    ASSERT_GT(r.moduleId, 0);
    base = core.irxModules.at(r.moduleId).base;
  }
  uint32_t callModule(const char* function, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0) {
    return core.callGuest(symbol(function), a0, a1, a2, 0, 0, 100000);
  }

  static inline BuiltIopModule* caller = nullptr;
  RecordingIopHost host;
  IopFacade iop;
  IopEmulator::Impl& core;
  uint32_t base = 0;
};

TEST_F(RpcBridgeTest, ASynchronousCallWaitsForItsReplyAndAnAsynchronousOneRunsItsEnd) {
  loadCaller();
  // The thread bound, called and now waits in state 9.
  ASSERT_EQ(host.eeCalls.size(), 1u);
  EXPECT_EQ(host.eeCalls[0].sid, kEeServerSid);
  EXPECT_EQ(host.eeCalls[0].rpcNumber, 7u);
  EXPECT_EQ(host.eeCalls[0].send.size(), 16u);
  EXPECT_EQ(zant::bytes::load32(host.eeCalls[0].send.data() + 12), 0x44u);
  EXPECT_EQ(host.eeCalls[0].replySize, 16u);
  ASSERT_NE(kernel().findThread(1), nullptr);
  EXPECT_EQ(kernel().findThread(1)->status, IopThreadStatus::kWaitingRpc);
  EXPECT_EQ(result(0), 1u);
  EXPECT_EQ(result(2), 0u);

  // The EE answers; the thread resumes with the reply and makes the
  // asynchronous call, which leaves it running.
  const std::vector<uint8_t> reply = {0x99, 0x88, 0x77, 0x66, 1, 2, 3, 4};
  host.eeCalls[0].completion(reply.data(), static_cast<uint32_t>(reply.size()));
  EXPECT_EQ(kernel().findThread(1)->status, IopThreadStatus::kReady);
  core.runFor(10000);
  EXPECT_EQ(result(1), 0x66778899u);
  EXPECT_EQ(result(2), 2u);
  ASSERT_EQ(host.eeCalls.size(), 2u);
  EXPECT_EQ(host.eeCalls[1].rpcNumber, 8u);
  EXPECT_EQ(result(3), 1u);  // still pending when it asked
  EXPECT_EQ(result(4), 0u);

  host.eeCalls[1].completion(reply.data(), 4);
  EXPECT_EQ(result(4), 0x5Au);  // the end function ran with its argument
  EXPECT_EQ(bridge().pendingCount(), 0u);
}

TEST_F(RpcBridgeTest, ACompletionAfterAnIopResetDoesNothing) {
  loadCaller();
  ASSERT_EQ(host.eeCalls.size(), 1u);
  zant::iop::IopHost::EeRpcCompletion late = host.eeCalls[0].completion;
  iop.reset();
  const uint32_t receive = symbol("results");  // where the thread's reply would have gone nearby
  const std::vector<uint8_t> reply(16, 0xAB);
  late(reply.data(), 16);
  EXPECT_EQ(core.memory.read32(receive), 0u);
  EXPECT_EQ(kernel().threadCount(), 0u);
  EXPECT_EQ(bridge().pendingCount(), 0u);
}

TEST_F(RpcBridgeTest, CommandsAndTheirLimits) {
  loadCaller("spin");
  struct Case {
    const char* name;
    uint32_t size, extraSize, destination;
    bool sent;
  };
  const Case cases[] = {
      {"8 bytes", 8, 0, 0, false},     {"16 bytes", 16, 0, 0, true},
      {"112 bytes", 112, 0, 0, true},  {"120 bytes", 120, 0, 0, false},
      {"extra data without an EE destination", 16, 64, 0, false},
      {"extra data", 32, 64, 0x2000, true},
  };
  const uint32_t packet = symbol("packet");
  for (uint32_t i = 0; i < 16; ++i) core.memory.write32(packet + 12 + 4 * i, 0xC0DE0000 + i);
  for (uint32_t i = 0; i < 16; ++i) core.memory.write32(symbol("extra") + 4 * i, 0xE0000000 + i);
  uint32_t lastId = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.sentCommands.clear();
    const uint32_t id = callModule("send_command", c.size, c.extraSize, c.destination);
    if (!c.sent) {
      EXPECT_EQ(id, 0u);
      EXPECT_TRUE(host.sentCommands.empty());
      continue;
    }
    EXPECT_EQ(id, lastId + 1);
    lastId = id;
    ASSERT_EQ(host.sentCommands.size(), 1u);
    const std::vector<uint8_t>& p = host.sentCommands[0].packet;
    EXPECT_EQ(host.sentCommands[0].id, 0x80000010u);
    ASSERT_EQ(p.size(), c.size);
    EXPECT_EQ(zant::bytes::load32(p.data()), c.size | (c.extraSize << 8));
    EXPECT_EQ(zant::bytes::load32(p.data() + 4), c.destination);
    EXPECT_EQ(zant::bytes::load32(p.data() + 8), 0x80000010u);
    EXPECT_EQ(zant::bytes::load32(p.data() + 12), 0xC0DE0000u);
    if (c.extraSize) {
      EXPECT_EQ(zant::bytes::load32(host.guest.data() + c.destination + 60), 0xE000000Fu);
    }
  }

  // DMA to the EE: one record, and 33 refused.
  const uint32_t records = symbol("records");
  core.memory.write32(records + 0, symbol("extra"));
  core.memory.write32(records + 4, 0x4000);
  core.memory.write32(records + 8, 32);
  core.memory.write32(records + 12, 0);
  EXPECT_EQ(callModule("dma", 1), lastId + 1);
  EXPECT_EQ(zant::bytes::load32(host.guest.data() + 0x4000 + 28), 0xE0000007u);
  std::memset(host.guest.data() + 0x4000, 0, 64);
  EXPECT_EQ(callModule("dma", 33), 0u);
  core.memory.write32(records + 4, 0xFFF0);  // passes the end of EE memory: nothing written
  EXPECT_EQ(callModule("dma", 1), 0u);
  EXPECT_EQ(zant::bytes::load32(host.guest.data() + 0x4000), 0u);
}

// A server whose reply pointer leaves only 0x100 bytes of IOP RAM: those are
// sent, the rest of the receive size is zeroed.
TEST_F(RpcBridgeTest, AReplyNearTheEndOfIopRamIsCutAndTheRestZeroed) {
  const uint32_t code = 0x30000;
  const uint32_t instructions[] = {0x3C02001F, 0x03E00008, 0x3442FF00};  // lui v0,0x1f; jr ra; ori v0,v0,0xff00
  core.memory.writeBlock(code, instructions, sizeof instructions);
  for (uint32_t i = 0; i < 0x100; i += 4) core.memory.write32(0x1FFF00 + i, 0x5A5A0000 + i);
  zant::iop::detail::IopCpuState state;
  state.gpr[4] = 0x30100;  // server record
  state.gpr[5] = 0x0E0E5555;
  state.gpr[6] = code;
  state.gpr[7] = 0x30200;  // buffer
  state.gpr[29] = 0x1F000;
  zant::iop::detail::IopImportCall call{0, core};
  ASSERT_TRUE(bridge().dispatchSifCmdImport(17, state, call));
  EXPECT_EQ(state.gpr[2], 0x30100u);
  EXPECT_EQ(core.memory.read32(0x30100 + 32), 0x0E0E5555u);
  EXPECT_EQ(core.memory.read32(0x30100 + 40), code);

  std::memset(host.guest.data() + 0x8000, 0xEE, 0x300);
  IopRpcRequest r;
  r.sid = 0x0E0E5555;
  r.receiveAddress = 0x8000;
  r.receiveSize = 0x200;
  const IopRpcResult result = iop.callRpc(r);
  EXPECT_TRUE(result.handled);
  EXPECT_EQ(zant::bytes::load32(host.guest.data() + 0x8000 + 0xFC), 0x5A5A00FCu);
  EXPECT_EQ(host.guest[0x8000 + 0x100], 0);
  EXPECT_EQ(host.guest[0x8000 + 0x1FF], 0);
  EXPECT_EQ(host.guest[0x8000 + 0x200], 0xEE);

  // sifman: initialised by ordinal 4 or 5, asked by 29; no transfer is ever
  // in progress (8); every other ordinal answers 0.
  zant::iop::detail::IopCpuState sif;
  const std::pair<uint16_t, uint32_t> sifman[] = {{29, 0}, {4, 0}, {29, 1}, {8, 0xFFFFFFFF}, {40, 0}};
  for (const auto& [ordinal, v0] : sifman) {
    sif.gpr[2] = 0x77;
    EXPECT_TRUE(bridge().dispatchSifmanImport(ordinal, sif, call));
    EXPECT_EQ(sif.gpr[2], v0) << ordinal;
  }
  // sifcmd ordinals outside 4..29 are not answered.
  EXPECT_FALSE(bridge().dispatchSifCmdImport(3, sif, call));
  EXPECT_FALSE(bridge().dispatchSifCmdImport(30, sif, call));
  iop.reset();
  EXPECT_FALSE(bridge().sifInitialised());
  ASSERT_TRUE(bridge().dispatchSifCmdImport(17, state, call));

  // Removing the server by its record.
  state.gpr[4] = 0x30100;
  ASSERT_TRUE(bridge().dispatchSifCmdImport(24, state, call));
  EXPECT_FALSE(iop.callRpc(r).handled);
}

}  // namespace
}  // namespace zant::test
