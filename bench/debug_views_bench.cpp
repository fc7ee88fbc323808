// The Runtime Debugger's two big tabs, one headless Dear ImGui frame per
// iteration: the Logs tab over a full runtime log (4,096 lines, "Wrap" off),
// with the whole log rewritten between frames or unchanged; the time the log
// mutex is held for a frame's copy; the GS tab over a full draw history of
// 512 records.

#include <benchmark/benchmark.h>

#include <imgui.h>

#include <cstdio>
#include <vector>

#include "gs/gs_front_end.h"
#include "runtime/ps2_runtime.h"
#include "runtime/runtime_log.h"
#include "shell/debug_panel.h"
#include "shell/debug_views_log.h"
#include "tests/support/imgui_context.h"

namespace {

class HeadlessFrame {
 public:
  template <typename Draw>
  void frame(Draw&& draw) {
    ImGui::NewFrame();
    // Tall enough that every table of the tab is on screen.
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
    ImGui::SetNextWindowSize(ImVec2(1200.0f, 1400.0f));
    ImGui::Begin("Runtime Debugger");
    draw();
    ImGui::End();
    ImGui::Render();
  }

 private:
  zant::test::HeadlessImGuiContext context_{ImVec2(1280.0f, 1440.0f)};
};

void fillLog(int lines, uint32_t salt) {
  char text[96];
  for (int i = 0; i < lines; ++i) {
    std::snprintf(text, sizeof text, "[sceCdRead] lbn=0x%08X sectors=16 buffer=0x%08X\n", salt + i, 0x123400u + i);
    appendRuntimeLog(text);
  }
}

void BM_LogsTabFrame(benchmark::State& state) {
  const bool rewritten = state.range(0) == 1;
  const bool filtered = state.range(0) == 2;
  HeadlessFrame ui;
  fillLog(static_cast<int>(kRuntimeLogCapacity), 0);
  zant::debugger::LogViewState& view = zant::debugger::logViewState();
  view.wrap = false;
  std::snprintf(view.filter.InputBuf, sizeof view.filter.InputBuf, "%s", filtered ? "-vif,lbn" : "");
  view.filter.Build();
  uint32_t salt = 0;
  for (auto _ : state) {
    if (rewritten) {
      state.PauseTiming();
      fillLog(static_cast<int>(kRuntimeLogCapacity), salt += 4096);
      state.ResumeTiming();
    }
    ui.frame([] { DebugPanel::drawLogsTab(); });
  }
  state.SetLabel(rewritten ? "4096 new lines per frame" : filtered ? "4096 lines, filtered" : "4096 lines, unchanged");
  view.filter.Clear();
}
BENCHMARK(BM_LogsTabFrame)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// The part of a frame spent holding the log mutex: the copy into the view's
// kept lines, with every line new since the last frame.
void BM_LogMutexHeldPerFrame(benchmark::State& state) {
  std::vector<LogLine> copy;
  bool paused = false;
  fillLog(static_cast<int>(kRuntimeLogCapacity), 0);
  zant::debugger::refreshRuntimeLogCopy(copy, paused);
  uint32_t salt = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fillLog(static_cast<int>(kRuntimeLogCapacity), salt += 4096);
    state.ResumeTiming();
    zant::debugger::refreshRuntimeLogCopy(copy, paused);
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_LogMutexHeldPerFrame)->Unit(benchmark::kMicrosecond);

void BM_GsTabFrame(benchmark::State& state) {
  HeadlessFrame ui;
  PS2Runtime runtime;
  runtime.memory.initialize();
  GsFrontEnd& gs = runtime.gs;
  gs.setHistoryFrozen(false);
  {
    std::lock_guard<std::recursive_mutex> lock(gs.gifMutex);
    for (uint32_t i = 0; i < GsFrontEnd::kHistorySize; ++i) {
      GsDrawRecord r;
      gs.captureDrawRecord(r, static_cast<uint8_t>(i % 5));
      r.reg = static_cast<uint8_t>(i);
      gs.pushDrawRecord(r);
    }
  }
  gs.setHistoryFrozen(true);
  for (auto _ : state) ui.frame([&] { DebugPanel::drawGsTab(runtime); });
  std::vector<GsDrawRecord> history;
  gs.copyDrawHistory(history);
  state.counters["records"] = static_cast<double>(history.size());
}
BENCHMARK(BM_GsTabFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
