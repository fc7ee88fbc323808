#pragma once

// Library functions bound at the game's own guest addresses: each entry's
// wrapper returns to the caller (pc = ra) and then runs the operation, as the
// generated wrappers of the function table do. Kernel, SIF and console
// library tables are lists of these.

#include <cstdint>
#include <span>

#include "runtime/function_table.h"
#include "runtime/ps2_runtime.h"

struct GuestEntry {
  uint32_t address;
  GuestFunction wrapper;
  GuestFunction operation;
  const char* sdkName;  // "" when the system never names it
};

template <GuestFunction F>
void returningWrapper(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  ctx->pc = ctx->r[31].u32[0];
  F(rdram, ctx, runtime);
}

template <GuestFunction F>
constexpr GuestEntry guestEntry(uint32_t address, const char* sdkName = "") {
  return GuestEntry{address, &returningWrapper<F>, F, sdkName};
}

// Stores every entry's wrapper in the function table (false when a slot is
// outside the table).
inline bool bindGuestEntries(std::span<const GuestEntry> entries) {
  bool all = true;
  for (const GuestEntry& e : entries) all = PS2Runtime::setFunction(e.address, e.wrapper) && all;
  return all;
}
