// The tabs drawn while other threads change what they show, as the game
// thread and the GS worker do: the main context, IO registers and guest
// memory written without locks, the draw history, the runtime log and the
// RPC history under their owners' locks. Run under the thread sanitizer too.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ee/ps2_sif_rpc.h"
#include "gs/gs_front_end.h"
#include "runtime/ps2_runtime.h"
#include "runtime/runtime_log.h"
#include "shell/debug_panel.h"
#include "shell/debug_views.h"
#include "tests/support/imgui_headless.h"

namespace {

TEST(TabsWhileTheGameRuns, DrawWithoutTornOrRacingReads) {
  PS2Runtime runtime;
  ASSERT_TRUE(runtime.memory.initialize());
  runtime.memory.storeIORegister(0x10009000, 0);
  runtime.gs.setHistoryFrozen(false);
  zant::test::HeadlessImGui ui;
  DebugPanel panel;
  std::atomic<bool> stop{false};

  std::thread game([&] {
    for (uint32_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
      runtime.mainContext.r[i % 32].u32[i % 4] = i;
      runtime.mainContext.cop0[12] = i;
      runtime.memory.storeIORegister(0x10009000, i);
      runtime.memory.rdram[0x00100000 + (i % 256)] = static_cast<uint8_t>(i);
      runtime.guestPc.store(i, std::memory_order_relaxed);
      appendRuntimeLog("vif kick\n");
      ps2_syscalls::RpcHistoryEntry e;
      e.operation = "CallRpc";
      ps2_syscalls::recordRpcHistory(e);
      std::lock_guard<std::recursive_mutex> lock(runtime.gs.gifMutex);
      GsDrawRecord r;
      runtime.gs.captureDrawRecord(r, GsDrawRecord::Draw);
      runtime.gs.pushDrawRecord(r);
    }
  });

  const auto draw = [&] {
    DebugPanel::drawCpuTab(runtime, true);
    DebugPanel::drawDmaIoTab(runtime);
    DebugPanel::drawMemoryTab(panel, runtime);
    DebugPanel::drawGsTab(runtime);
    DebugPanel::drawLogsTab();
    DebugPanel::drawRpcHistoryTab(runtime);
  };
  for (int frame = 0; frame < 30; ++frame) ui.frame(draw);
  stop = true;
  game.join();
  EXPECT_NE(ui.table("gs_history"), nullptr);
  std::vector<GsDrawRecord> history;
  runtime.gs.copyDrawHistory(history);
  EXPECT_FALSE(history.empty());
  ps2_syscalls::resetSifRpcState();
}

}  // namespace
