/*
 * Routes the host adapter's memory-card calls to the live recorder. The adapter takes a plain
 * function, so the recorder is found through a file-wide pointer, set before the function is
 * installed and cleared after it is removed.
 */
#include "tests/support/memory_card_double.h"

#include "iop/iop_subsystem.h"
#include "runtime/r5900_context.h"

namespace zant::test {
namespace {

RecordingMemoryCardLayer* gBound = nullptr;

int32_t recordCall(int32_t operation, uint8_t* rdram, R5900Context* ctx) {
  RecordingMemoryCardLayer::Call call;
  call.operation = operation;
  // Register 4 is a0, so the fifth pass reads register 8, t0.
  for (size_t i = 0; i < call.registers.size(); ++i) call.registers[i] = ctx->r[4 + i].u64[0];
  call.withRdram = rdram != nullptr;
  gBound->calls.push_back(call);
  return gBound->result;
}

}  // namespace

RecordingMemoryCardLayer::RecordingMemoryCardLayer() {
  gBound = this;
  PS2IopHostAdapter::setMemoryCardLayer(recordCall);
}

RecordingMemoryCardLayer::~RecordingMemoryCardLayer() {
  PS2IopHostAdapter::setMemoryCardLayer(nullptr);
  gBound = nullptr;
}

}  // namespace zant::test
