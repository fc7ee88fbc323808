#pragma once

// Memory-card tests on temporary card folders: an install base whose boot
// ELF sits in base/game, so the cards are base/game/mc0 and base/game/mc1
// (the launcher's card folders), guarded guest memory, a card state reset at
// the start of each test, and the call of a card stub with its recorded
// result.

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <string>

#include "runtime/host_paths.h"
#include "stubs/memory_card.h"
#include "stubs/memory_card_stubs.h"
#include "tests/support/stub_kit.h"
#include "tests/support/temp_dir.h"

namespace zant::test {

class CardTest : public ::testing::Test {
 protected:
  using Stub = void (*)(uint8_t*, R5900Context*, PS2Runtime*);

  void SetUp() override {
    saved_ = HostPaths::instance();
    HostPaths& paths = HostPaths::instance();
    paths.elfDirectory = dir.path() / "game";
    paths.elfPath = paths.elfDirectory / "BOOT.ELF";
    paths.mcRoot = paths.elfDirectory / "mc0";
    R5900Context ctx;
    ps2_stubs::memoryCardInit(mem.rdram(), &ctx, nullptr);
    ps2_stubs::MemoryCardState& state = ps2_stubs::memoryCardState();
    std::lock_guard<std::mutex> hold(state.lock);
    for (auto& port : state.ports) port.infoAsked = false;
    state.pending = false;
  }
  void TearDown() override {
    R5900Context ctx;
    ps2_stubs::memoryCardEnd(mem.rdram(), &ctx, nullptr);
    HostPaths::instance() = saved_;
  }

  std::filesystem::path card(int port = 0) const { return ps2_stubs::memoryCardFolder(port); }

  // Calls the stub (v0 must be 0) and answers the recorded result.
  int32_t run(Stub stub, std::initializer_list<uint32_t> args) {
    R5900Context ctx = stubContext(args);
    stub(mem.rdram(), &ctx, nullptr);
    EXPECT_TRUE(v0IsWhole(ctx, 0));
    return ps2_stubs::snapshotMemoryCardState().lastResult;
  }
  // A guest name at a fixed place in RDRAM (`slot` picks one of eight).
  uint32_t name(const std::string& text, int slot = 0) {
    const uint32_t at = 0x100000 + uint32_t(slot) * 0x800;
    mem.putString(at, text);
    return at;
  }

  TempDir dir;
  StubMemory mem;

 private:
  HostPaths saved_;
};

}  // namespace zant::test
