/*
 * Decides which guest stores get printed and turns a thread's recorded call targets into text. The
 * settings live in process-wide atomics that the inline store checks read, while the call targets
 * come from the calling thread's own guestThreadState. Environment text passes once through
 * loadDiagnosticSwitches into configureWriteWatch. After that, a store touching the window reaches
 * reportWatchedWrite, which filters it, spends budget and finally disarms the window by zeroing
 * watchSize.
 */
#include "runtime/guest_diagnostics.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/guest_thread_state.h"
#include "runtime/r5900_context.h"

namespace zant::debug {

constinit std::atomic<uint32_t> watchStart{0};
constinit std::atomic<uint32_t> watchSize{0};
constinit std::atomic<int32_t> watchHitsLeft{64};
constinit std::atomic<bool> watchValueFilter{false};
constinit std::atomic<uint32_t> watchValue{0};
constinit std::atomic<bool> callHistoryEnabled{false};

namespace {
constinit std::atomic<bool> switchesLoaded{false};

// Only the first character is tested, so "01" is off while "off" is on.
bool switchedOn(const char* value) { return value != nullptr && value[0] != '\0' && value[0] != '0'; }
}  // namespace

void reportWatchedWrite(uint32_t address, uint32_t size, uint64_t low, uint64_t high, const char* tag,
                        const R5900Context* ctx) {
  // The filter compares the low 32 bits alone, and a write it rejects costs no budget.
  if (watchValueFilter.load(std::memory_order_relaxed) &&
      static_cast<uint32_t>(low) != watchValue.load(std::memory_order_relaxed))
    return;
  const int32_t left = watchHitsLeft.load(std::memory_order_relaxed);
  if (left <= 0) {
    watchSize.store(0, std::memory_order_relaxed);
    return;
  }
  watchHitsLeft.store(left - 1, std::memory_order_relaxed);
  std::fprintf(stderr, "[watch] %s 0x%08x (%u bytes) = 0x%016llx%016llx  pc=0x%08x ra=0x%08x\n",
               tag ? tag : "write", address, size, static_cast<unsigned long long>(high),
               static_cast<unsigned long long>(low), ctx ? ctx->pc : 0u, ctx ? ctx->r[31].u32[0] : 0u);
}

void checkWatchedWrite(const uint8_t* /*rdram*/, uint32_t address, uint32_t size, uint64_t low, uint64_t high,
                       const char* tag, const R5900Context* ctx) {
  if (writeTouchesWatch(address, size)) reportWatchedWrite(address, size, low, high, tag, ctx);
}

void configureWriteWatch(const char* text) {
  // A zero size disarms the watch while the other settings change; the new size is stored last.
  watchSize.store(0, std::memory_order_relaxed);
  watchValueFilter.store(false, std::memory_order_relaxed);
  watchValue.store(0, std::memory_order_relaxed);
  watchHitsLeft.store(64, std::memory_order_relaxed);
  if (text == nullptr || text[0] == '\0') return;
  char* end = nullptr;
  const uint32_t start = static_cast<uint32_t>(std::strtoul(text, &end, 16)) & 0x1FFFFFFu;
  uint32_t size = 16;
  // "100000:0x20:5:ff" watches 0x100000-0x10001f, for five reports, of writes whose low word is
  // 0xff. A field needs those before it, but "100000::5" works, since the empty size parses as 0
  // and becomes 16.
  if (*end == ':') {
    size = static_cast<uint32_t>(std::strtoul(end + 1, &end, 0));
    if (*end == ':') {
      watchHitsLeft.store(static_cast<int32_t>(std::strtol(end + 1, &end, 0)), std::memory_order_relaxed);
      if (*end == ':') {
        watchValue.store(static_cast<uint32_t>(std::strtoul(end + 1, &end, 16)), std::memory_order_relaxed);
        watchValueFilter.store(true, std::memory_order_relaxed);
      }
    }
  }
  watchStart.store(start, std::memory_order_relaxed);
  watchSize.store(size == 0 ? 16 : size, std::memory_order_release);
}

void setCallHistoryEnabled(bool on) { callHistoryEnabled.store(on, std::memory_order_relaxed); }

void loadDiagnosticSwitches() {
  if (switchesLoaded.exchange(true)) return;
  configureWriteWatch(std::getenv("ZANT_WATCH"));
  setCallHistoryEnabled(switchedOn(std::getenv("ZANT_CALL_HISTORY")));
}

std::string callHistoryText() {
  const GuestThreadState& state = guestThreadState;
  const uint32_t n = state.ringWrapped ? GuestThreadState::kRingSize : state.ringIndex;
  if (n == 0) return "(empty)";
  std::string text;
  text.reserve(n * 14);
  // In a wrapped ring, ringIndex is the oldest entry: index 5 gives 5 to 63, then 0 to 4.
  const uint32_t first = state.ringWrapped ? state.ringIndex : 0;
  for (uint32_t k = 0; k < n; ++k) {
    char item[16];
    std::snprintf(item, sizeof item, "0x%x", state.callRing[(first + k) % GuestThreadState::kRingSize]);
    if (k) text += " -> ";
    text += item;
  }
  return text;
}

}  // namespace zant::debug
