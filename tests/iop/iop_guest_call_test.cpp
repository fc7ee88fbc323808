// Assembled guest calls through import tables: the library rows with their
// decline rules, the export fallback, the unhandled-import warning, the disc
// callback queue, the import trace, the stacks of nested calls, budgets and
// code that leaves IOP RAM.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "guest_calls.h"
#include "iop/iop_emulator_impl.h"
#include "tests/support/iop_fixture.h"
#include "tests/support/iop_host_double.h"
#include "tests/support/iop_service_doubles.h"

namespace zant::test {
namespace {

using zant::iop::detail::IopEmulator;
using zant::iop::detail::IopServices;
namespace sym = iop_fixture_guest_calls::symbols;

// The emulator owns the three service doubles; the raw pointers here only look into it and are
// valid until the next build() or the end of the test. The host is declared before the emulator
// and therefore outlives it.
class GuestCallTest : public ::testing::Test {
 protected:
  void SetUp() override { build(); }

  // The raw pointers are taken before ownership moves into the services. Calling this again
  // replaces the emulator and every pointer into it, and drops answers set on the old doubles, so
  // a test that rebuilds must configure them afterwards.
  void build() {
    IopServices services;
    auto k = std::make_unique<RecordingKernel>();
    kernel = k.get();
    services.kernel = std::move(k);
    auto d = std::make_unique<RecordingLibrary>();
    disc = d.get();
    services.cdvd = std::move(d);
    auto e = std::make_unique<RecordingExports>();
    exports = e.get();
    services.exportTable = std::move(e);
    emulator = std::make_unique<IopEmulator>(IopEmulator::create(host, std::move(services)));
    core = &emulator->impl();
    loadIopFixture(core->memory, iop_fixture_guest_calls::kImage);
  }

  uint32_t call(uint32_t entry, uint32_t a0 = 0) { return core->callGuest(entry, a0, 0, 0, 0, 0, 1000); }

  RecordingIopHost host;
  RecordingKernel* kernel = nullptr;
  RecordingLibrary* disc = nullptr;
  RecordingExports* exports = nullptr;
  std::unique_ptr<IopEmulator> emulator;
  IopEmulator::Impl* core = nullptr;
};

TEST_F(GuestCallTest, LibraryRowsAndTheirDeclines) {
  kernel->threadImports.answers[6] = 0x55;
  exports->entries[{"thbas", 6}] = sym::export_fn;
  char secrman6[96];
  // The warning names the stub's own address, which the assembler decides, so the expected text is
  // put together at run time.
  std::snprintf(secrman6, sizeof secrman6, "[IOP] unhandled import secrman:6 version=0x101 pc=0x%x", sym::secrman_6);
  struct Case {
    const char* name;
    uint32_t entry;
    uint32_t v0;
    size_t kernelCalls;
    std::vector<std::pair<std::string, uint16_t>> lookups;
    std::vector<std::string> warnings;
  };
  // Library names match in any letter case but not by prefix, so thbas goes past the kernel to the
  // exports. A thread ordinal the kernel declines stops there, with no export lookup and no
  // warning, whereas a declined secrman ordinal tries the exports and then warns.
  const Case cases[] = {
      {"THBASE matches thbase", sym::call_thbase_upper, 0x55, 1, {}, {}},
      {"a declined thread ordinal ends the call quietly", sym::call_thbase_declined, 9, 1, {}, {}},
      {"thbas goes to the exports", sym::call_thbas, 0x77, 0, {{"thbas", 6}}, {}},
      {"secrman 4 is answered", sym::call_secrman4, 0, 0, {}, {}},
      {"secrman 6 falls through to the warning", sym::call_secrman6, 0, 0, {{"secrman", 6}}, {secrman6}},
      {"dmacman answers every ordinal", sym::call_dmacman, 0, 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The doubles and the host keep adding to their records, so these are emptied to let a row see
    // its own calls alone.
    kernel->threadImports.seen.clear();
    exports->lookups.clear();
    host.lines.clear();
    EXPECT_EQ(call(c.entry), c.v0);
    EXPECT_EQ(kernel->threadImports.seen.size(), c.kernelCalls);
    EXPECT_EQ(exports->lookups, c.lookups);
    EXPECT_EQ(host.textsAt(2), c.warnings);
  }
}

TEST_F(GuestCallTest, ARewrittenTableIsDecodedAgain) {
  kernel->threadImports.answers[6] = 0x55;
  // The name field lies 12 bytes into the header and the first stub 20 bytes in, hence 8 bytes
  // below the stub.
  const uint32_t name = sym::THBASE_6 - 8;
  struct Case {
    const char* name;
    std::function<void(const char*)> rewrite;
  };
  const Case cases[] = {
      {"by guest stores", [&](const char* text) { for (int i = 0; i < 8; ++i) core->memory.write8(name + i, text[i]); }},
      {"by a block write", [&](const char* text) { ASSERT_TRUE(core->writeMemory(name, text, 8)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.rewrite("THBASE\0\0");
    EXPECT_EQ(call(sym::call_thbase_upper), 0x55u);
    // The second call may reuse what the first one decoded. The rewrite that follows must discard
    // it, or the call would still reach the kernel and return 0x55.
    EXPECT_EQ(call(sym::call_thbase_upper), 0x55u) << "kept";
    c.rewrite("secrman\0");
    host.lines.clear();
    EXPECT_EQ(call(sym::call_thbase_upper), 0u);
    ASSERT_EQ(host.textsAt(2).size(), 1u) << "secrman:6 is unhandled";
    EXPECT_NE(host.textsAt(2)[0].find("secrman:6"), std::string::npos);
  }
  core->memory.write32(sym::THBASE_6 - 20, 0);  // the header's magic
  host.lines.clear();
  EXPECT_EQ(call(sym::call_thbase_upper), 0u) << "no table: the stub runs as code and returns";
  EXPECT_TRUE(host.lines.empty());
}

// An import is charged as one step in place of the stub's two instructions; running the stub as
// code would make the total four.
TEST_F(GuestCallTest, AnImportCostsOneCycleAndOneInstruction) {
  kernel->threadImports.answers[6] = 1;
  const uint64_t cycles = core->cycles, instructions = core->instructions;
  core->callGuest(sym::call_thbase_upper, 0, 0, 0, 0, 0, 1000);
  EXPECT_EQ(core->instructions - instructions, 3u) << "j, its delay slot, the import";
  EXPECT_EQ(core->cycles - cycles, 3u);
}

TEST_F(GuestCallTest, AnsweredDiscCallsQueueTheirCallback) {
  disc->imports.answers[3] = 0;
  disc->callback = IopCallbackRequest{sym::count_up, 0x1234, 0x42};
  call(sym::call_cdvdman);
  ASSERT_EQ(disc->imports.seen.size(), 1u);
  ASSERT_EQ(core->pendingCallbacks.size(), 1u);
  // The queue is keyed by the cycle at which a callback falls due, here 128 cycles after the
  // import that asked for it.
  EXPECT_EQ(core->pendingCallbacks.begin()->first, disc->imports.seen[0].cycle + 128);
  EXPECT_EQ(core->pendingCallbacks.begin()->second.argument, 0x42u);
  disc->imports.answers.clear();
  disc->callback = IopCallbackRequest{sym::count_up, 0, 0};
  call(sym::call_cdvdman);
  EXPECT_EQ(core->pendingCallbacks.size(), 1u) << "a declined call leaves its callback";

  const uint64_t instructions = core->instructions;
  // 200 cycles are enough for the callback to fall due. It then runs on a budget of its own, which
  // is why 100000 instructions are counted against a run of 200 cycles.
  core->run(200);
  EXPECT_TRUE(core->pendingCallbacks.empty());
  EXPECT_EQ(core->instructions - instructions, 100000u) << "the callback ran with its budget";
}

TEST_F(GuestCallTest, TheImportTraceLogsTheFirstCallsAcrossResets) {
  // The limit is read while the emulator is built, so the variable must be set before build() and
  // can be removed right after it, which keeps it from reaching other tests.
  setenv("ZANT_IOP_TRACE", "5", 1);
  build();
  unsetenv("ZANT_IOP_TRACE");
  kernel->threadImports.answers[6] = 0;
  for (int i = 0; i < 3; ++i) call(sym::call_thbase_upper, 0xA0 + i);
  emulator->reset();
  loadIopFixture(core->memory, iop_fixture_guest_calls::kImage);
  for (int i = 0; i < 4; ++i) call(sym::call_thbase_upper, 0xB0 + i);
  const std::vector<std::string> lines = host.textsAt(1);
  // Seven calls are made but the limit is five lines: three from before the reset and two after
  // it, so the last line shows 0xb1. The reset does not restart the count.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "[IOP] call THBASE:6 a0=0xa0 a1=0x0 a2=0x0 a3=0x0 ra=0x1fffff04");
  EXPECT_EQ(lines[4], "[IOP] call THBASE:6 a0=0xb1 a1=0x0 a2=0x0 a3=0x0 ra=0x1fffff04");
}

TEST_F(GuestCallTest, NestedCallsTakeTheirStacksByDepth) {
  kernel->threadImports.answers[6] = 0;
  // The import's hook calls the same guest function again from inside the import, so calls nest
  // until eight imports have been seen.
  kernel->threadImports.onCall = [&](IopCpuState& state, IopImportCall& importCall) {
    const size_t level = kernel->threadImports.seen.size();
    if (level == 7) state.gpr[29] = 0x1F8000;  // the caller at depth 6 moved its stack
    if (level < 8) importCall.executor.callGuest(sym::call_thbase_upper, 0, 0, 0, 0, 0);
  };
  call(sym::call_thbase_upper);
  const std::vector<SeenImport>& seen = kernel->threadImports.seen;
  ASSERT_EQ(seen.size(), 8u);
  // Each level starts 0x2000 lower, so depth 6 is at 0x1FFEE0 - 6 * 0x2000 = 0x1F3EE0. Depth 7
  // would get 0x1F1EE0, but its caller moved its stack to 0x1F8000, and the call starts 0x40 below
  // that.
  EXPECT_EQ(seen[0].sp, 0x1FFEE0u);
  EXPECT_EQ(seen[1].sp, 0x1FDEE0u);
  EXPECT_EQ(seen[6].sp, 0x1F3EE0u);
  EXPECT_EQ(seen[7].sp, 0x1F7FC0u);
  EXPECT_EQ(core->guestCallDepth, 0u);
  EXPECT_EQ(core->currentCpu, nullptr);
}

TEST_F(GuestCallTest, BudgetsAndLeavingRam) {
  // Running out of budget is no error: the call returns whatever v0 holds and logs nothing, unlike
  // execution that leaves RAM.
  EXPECT_EQ(core->callGuest(sym::count_up, 0, 0, 0, 0, 0, 5), 9u) << "v0 at the moment the budget ran out";
  EXPECT_TRUE(host.lines.empty());
  call(sym::leave_ram);
  EXPECT_EQ(host.textsAt(3), std::vector<std::string>{"[IOP] execution outside RAM pc=0x200000"});

  IopCpuState thread = iopCallState(sym::call_thbase_upper);
  thread.gpr[31] = 0x1FFFFF00;
  kernel->threadImports.answers[6] = 0;
  // The kernel double holds a pointer to this local context, which must stay alive while the core
  // runs.
  kernel->ready = {&thread};
  core->run(100);
  EXPECT_TRUE(thread.halted) << "a thread returning to its exit address ends";
  ASSERT_FALSE(kernel->endedSlices.empty());
  EXPECT_EQ(kernel->endedSlices.back(), 0x1FFFFF00u);
}

}  // namespace
}  // namespace zant::test
