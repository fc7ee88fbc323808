/*
 * Gives tests a fresh runtime with direct access to guest memory, a way to install guest functions
 * and a scheduler double, and helpers for threads and text. Functions go into a table reached
 * through static calls, so it outlasts the runtime; put notes each address it fills and TearDown
 * empties those slots.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <functional>
#include <thread>
#include <vector>

#include "runtime/guest_code.h"
#include "runtime/host_paths.h"
#include "tests/support/dma_peers.h"
#include "tests/support/guest_doubles.h"

namespace zant::test {

// A runtime with initialised memory; the table slots a test stores are
// emptied again when it ends.
class ContractTest : public ::testing::Test {
 public:
  void SetUp() override {
    dmaPeers().reset();
    runtime = std::make_unique<PS2Runtime>();
    ASSERT_TRUE(runtime->memory.initialize());
    rdram = runtime->memory.rdram;
    ctx = &runtime->mainContext;
  }
  void TearDown() override {
    for (uint32_t pc : stored) PS2Runtime::setFunction(pc, nullptr);
    std::vector<uint32_t> drop;
    // Takes interrupts still pending and discards them.
    if (runtime) runtime->memory.takePendingInterrupts(drop);
  }

  void put(uint32_t pc, GuestFunction fn) {
    ASSERT_TRUE(PS2Runtime::setFunction(pc, fn)) << std::hex << pc;
    stored.push_back(pc);
  }
  SchedulerDouble& installScheduler() {
    auto owned = std::make_unique<SchedulerDouble>();
    // The reference is taken before ownership moves to the runtime, and holds while the runtime
    // keeps this scheduler.
    SchedulerDouble& s = *owned;
    runtime->setScheduler(std::move(owned));
    return s;
  }
  void poke32(uint32_t offset, uint32_t value) { std::memcpy(rdram + offset, &value, 4); }
  uint32_t peek32(uint32_t offset) const {
    uint32_t v;
    std::memcpy(&v, rdram + offset, 4);
    return v;
  }

  std::unique_ptr<PS2Runtime> runtime;
  uint8_t* rdram = nullptr;
  R5900Context* ctx = nullptr;
  std::vector<uint32_t> stored;
};

// Runs `body` on a new host thread (its own, all-zero guest thread state).
template <typename Body>
void onFreshThread(Body&& body) {
  // Joined before returning, so the body may capture the caller's locals by reference.
  std::thread thread(std::forward<Body>(body));
  thread.join();
}

inline size_t countOf(const std::string& text, const std::string& piece) {
  size_t n = 0;
  // Steps one character on, so overlapping matches count: "aa" occurs twice in "aaa".
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

}  // namespace zant::test
