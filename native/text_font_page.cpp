// A font's page sent (guest 0x1c599c): the page sender called on its own.

#include "native/body_memory.h"
#include "native/native_bodies.h"
#include "native/packet_builder.h"

namespace zant::native {

namespace {
// Sends one font page by running the guest's page sender in host code. The call is checked before
// anything here is written; then the packet builder is copied out of guest memory, the page's
// pieces are appended to it, and the builder and registers are stored back. The footprint function
// repeats the checks to name the memory such a call may write.
constexpr uint32_t kLoopHead = 0x1c5c70;
constexpr uint32_t kLoopBranch = 0x1c5e90;
constexpr uint32_t kNoPieceBranch = 0x1c5c68;
}  // namespace

bool nativeTextFontPage(uint8_t* rdram, R5900Context* ctx, NativeCall* call) {
  const uint32_t font = gpr32(ctx, 4), builder = gpr32(ctx, 5);
  ReadRanges ranges;
  uint32_t listBytes = 0;
  if (const char* reason = pageSenderChecks(rdram, font, builder, 0, ranges, listBytes)) {
    call->decline(call, reason);
    return false;
  }
  const uint8_t* f = rdram + mainOffset(font);
  const uint32_t header = readAt<uint32_t>(f, 0);
  const FontPage page{readAt<uint32_t>(f, 24), readAt<uint32_t>(f, 36),
                      readAt<int32_t>(rdram + mainOffset(header + 12), 0)};
  PacketBuilder b = PacketBuilder::read(rdram, builder);
  const PageSendState state = sendPage(rdram, *call, b, page, gpr32(ctx, 6));
  b.writeBack(rdram, builder);
  pageSenderRegisters(ctx, state, builder, page.pageBytes);
  ctx->in_delay_slot = false;
  // When the send stops part way, the guest takes over at its loop head, so the builder and
  // registers stored above must already stand as they do between two pieces.
  if (state.left) {
    ctx->pc = kLoopHead;
    ctx->branch_pc = kLoopBranch;
  } else {
    ctx->pc = gpr32(ctx, 31);
    // With no piece sent the loop was never entered, so the last branch is the one just ahead of
    // the loop head.
    ctx->branch_pc = state.piecesSent > 0 ? kLoopBranch : kNoPieceBranch;
  }
  return true;
}

void footprintTextFontPage(R5900Context* ctx, NativeCall* call, Footprint* footprint) {
  const uint32_t font = gpr32(ctx, 4), builder = gpr32(ctx, 5);
  addRange(*footprint, builder, 56);
  ReadRanges ranges;
  uint32_t listBytes = 0;
  if (pageSenderChecks(call->rdram, font, builder, 0, ranges, listBytes) != nullptr) return;
  const PacketBuilder b = PacketBuilder::read(call->rdram, builder);
  addRange(*footprint, b.writePointer, listBytes);
  if (b.gifTag != 0) addRange(*footprint, b.gifTag, 8);
  const uint32_t header = readAt<uint32_t>(call->rdram + mainOffset(font));
  const int32_t pageBytes = readAt<int32_t>(call->rdram + mainOffset(header + 12));
  if (pagePieces(pageBytes) > 0 && b.dmaCount + 4 + (b.gifCount == 0 ? 1 : 0) != -2) addRange(*footprint, b.dmaTag, 16);
}

}  // namespace zant::native
