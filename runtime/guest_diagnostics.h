#pragma once

// Debugging aids that guest calls and guest stores consult: the write watch
// (ZANT_WATCH), the call-history switch (ZANT_CALL_HISTORY) and the text of a
// thread's last call targets. All are off by default.

#include <atomic>
#include <cstdint>
#include <string>

struct R5900Context;

namespace zant::debug {

// The watched window: an RDRAM offset and a length; a length of 0 means the
// watch is off. Set once before guest code runs; the report switches it off
// when its budget is spent. Read inline by generated code (relaxed loads).
extern constinit std::atomic<uint32_t> watchStart;
extern constinit std::atomic<uint32_t> watchSize;
extern constinit std::atomic<int32_t> watchHitsLeft;  // reports still allowed
extern constinit std::atomic<bool> watchValueFilter;
extern constinit std::atomic<uint32_t> watchValue;

// Whether a store of `size` bytes at guest address `address` touches the
// window (the address is taken as an RDRAM offset, address & 0x1FFFFFF).
inline bool writeTouchesWatch(uint32_t address, uint32_t size) {
  const uint32_t length = watchSize.load(std::memory_order_relaxed);
  if (length == 0) [[likely]]
    return false;
  const uint32_t offset = address & 0x1FFFFFFu;
  const uint32_t start = watchStart.load(std::memory_order_relaxed);
  return offset < start + length && offset + size > start;
}

// Applies the value filter and the budget and prints one "[watch]" line to
// standard error; a write after the budget is spent switches the watch off.
// `tag` null prints "write"; `ctx` null prints pc and ra as 0.
void reportWatchedWrite(uint32_t address, uint32_t size, uint64_t low, uint64_t high, const char* tag,
                        const R5900Context* ctx);

// The overlap test, then reportWatchedWrite. `rdram` is not read.
void checkWatchedWrite(const uint8_t* rdram, uint32_t address, uint32_t size, uint64_t low, uint64_t high,
                       const char* tag, const R5900Context* ctx);

// Arms the watch from a ZANT_WATCH text: a hexadecimal address, optionally
// ":" size (any base prefix), ":" budget (signed, any base prefix) and ":"
// value (hexadecimal, switches the value filter on). Null or empty switches
// the watch off. Defaults: size 16 (also for a size of 0), budget 64.
void configureWriteWatch(const char* text);

// The call-history switch.
extern constinit std::atomic<bool> callHistoryEnabled;
inline bool callHistoryOn() { return callHistoryEnabled.load(std::memory_order_relaxed); }
void setCallHistoryEnabled(bool on);

// Reads ZANT_WATCH and ZANT_CALL_HISTORY (set, not empty and not beginning
// with "0") once per process; later calls do nothing. The runtime object's
// construction calls it, before any guest code runs.
void loadDiagnosticSwitches();

// The calling thread's call ring: "0x" and the hexadecimal address of each
// recorded target, oldest first, joined by " -> " (the last 64 when the ring
// has wrapped), or "(empty)".
std::string callHistoryText();

}  // namespace zant::debug
