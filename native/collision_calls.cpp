// The collision bodies' call of the matrix routine and their checks.

#include "native/collision_calls.h"

#include "native/body_memory.h"
#include "native/matrix_times_vector.h"
#include "native/native_bodies.h"
#include "native/packet_builder.h"

namespace zant::native {

// Holds the two things the collision bodies have in common: the call of the matrix routine and the
// test, made before a body starts, of whether it may run at all. The call prefers the native body
// and falls back on the guest, with pc telling where a stopped call goes on. The test turns the
// entry registers into host ranges and rejects a read area that meets a written one.
bool callMatrixRoutine(R5900Context* ctx, NativeCall& call, uint32_t returnAddress) {
  if (matrixTimesVectorPointerCheck(call, ctx) == nullptr && (ctx->cop0_status & R5900Context::kStatusEie) != 0) {
    ctx->pc = kMatrixTimesVectorAddress;
    // A stop here leaves pc at the routine's entry, so the whole call is still to be made.
    if (charge(call, 8)) return false;
    nativeMatrixTimesVector(call.rdram, ctx, &call);
    return ctx->pc == returnAddress;
  }
  if (call.callGuest == nullptr) {
    ctx->pc = kMatrixTimesVectorAddress;
    return false;
  }
  return call.callGuest(&call, kMatrixTimesVectorAddress, kCallPlain);
}

namespace {

enum Gpr { kA0 = 4, kA1 = 5, kA2 = 6, kGp = 28, kSp = 29 };

// The three areas the call writes, as host ranges.
struct WrittenAreas {
  const uint8_t* stack;
  uint32_t stackSize;
  const uint8_t* result;
  const uint8_t* count;

  bool meet(const uint8_t* p, uint32_t size) const {
    return rangesMeet(p, size, stack, stackSize) || rangesMeet(p, size, result, kCollisionResultSize) ||
           rangesMeet(p, size, count, 4);
  }
};

// Null when the range is not all in main memory; the scratchpad does not count here.
const uint8_t* mainView(const NativeCall& call, uint32_t address, uint32_t size) {
  return inMainMemory(address, size) ? call.rdram + mainOffset(address) : nullptr;
}

}  // namespace

const char* checkCollisionCall(const NativeCall& call, const R5900Context* ctx, uint32_t stackSize,
                               uint32_t edgeTable) {
  const uint32_t sp = gpr32(ctx, kSp);
  const uint8_t* stack = (sp & 15) == 0 ? mainView(call, sp - stackSize, stackSize) : nullptr;
  if (stack == nullptr) return "the stack outside main memory, or not aligned";

  const uint32_t query = gpr32(ctx, kA0);
  // The cast wraps modulo 2^32, so adding it subtracts 5708: gp = 0x10000 gives 0xe9b4.
  const uint32_t count = gpr32(ctx, kGp) + static_cast<uint32_t>(kCollisionCountOffset);
  const uint8_t* queryView = NativeCall::guestPointer(call, query, kCollisionQuerySize);
  const uint8_t* countView = NativeCall::guestPointer(call, count, 4);
  if (queryView == nullptr || countView == nullptr) return "the query or the count outside main memory and the scratchpad";

  if ((ctx->cop0_status & R5900Context::kStatusEie) == 0) return "interrupts are off already (the matrix routine's other way)";

  const WrittenAreas written{stack, stackSize, queryView + kCollisionResultOffset, countView};
  if (edgeTable != 0) {
    const uint8_t* table = mainView(call, edgeTable, kCollisionEdgeTableSize);
    if (table == nullptr || written.meet(table, kCollisionEdgeTableSize))
      return "the table of edges outside main memory, or where the call writes";
  }

  // The count is signed. With zero or fewer objects the list is never read, so a2 may hold
  // anything.
  const auto objects = static_cast<int32_t>(gpr32(ctx, kA1));
  if (objects < 1) return nullptr;
  const auto n = static_cast<uint32_t>(objects);
  // The limit comes first and keeps 4 * n from overflowing: at most 0x40000 bytes.
  const uint8_t* list = n <= kCollisionMaxObjects ? mainView(call, gpr32(ctx, kA2), 4 * n) : nullptr;
  if (list == nullptr || written.meet(list, 4 * n)) return "the list of objects outside main memory, or where the call writes";
  // The loops later read these objects without a null test and rely on this pass.
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* object = mainView(call, readAt<uint32_t>(list, 4 * i), kCollisionObjectSize);
    if (object == nullptr || written.meet(object, kCollisionObjectSize))
      return "an object outside main memory, or where the call writes";
  }
  return nullptr;
}

}  // namespace zant::native
