#pragma once

// The engine of the game's two recursive tree walks (segment 0x1d8158,
// sphere 0x1d8a74): the recursion over an explicit stack of 64 levels whose
// frames lie in the guest's own stack, the node tests, the triangle list in
// the scratchpad, the cycle charges and resume points of the recompiled walk
// and the hand-on of a child the engine does not take to the guest walk
// function.

#include <cstdint>

#include "native/native_call.h"

namespace zant::native {

// Tests a node against the query at s3 (node at s0): 1 for a missed node, 0
// for a hit one, with the node test's register effects. The frame is unused.
using TreeNodeTest = uint32_t (*)(R5900Context* ctx, const uint8_t* node, const uint8_t* query, uint8_t* frame);

struct TreeWalkConfig {
  uint32_t walk;         // W, the replaced guest walk function
  int32_t countOffset;   // of the triangle count word from gp
  uint32_t commonPart;   // u = W + this: the node test's last branch
};

inline constexpr TreeWalkConfig kSegmentWalk{0x1d8158, -5708, 272};
inline constexpr TreeWalkConfig kSphereWalk{0x1d8a74, -5708, 112};

inline constexpr uint32_t kTreeLevels = 64;
inline constexpr uint32_t kTreeFrameSize = 48;
inline constexpr uint32_t kTreeStackArea = kTreeLevels * kTreeFrameSize;  // 3072
inline constexpr uint32_t kTreeListEntries = 4096;
inline constexpr uint32_t kTreeListAddress = 0x70000000;
inline constexpr uint32_t kTreeMaxNestedWalks = 8;

// Engine runs active on this thread.
extern constinit thread_local uint32_t treeWalkDepth;

struct TreeWalkViews {
  uint8_t* stack;        // [sp - 3072, sp)
  const uint8_t* query;  // 48 bytes
  uint8_t* count;        // the count word
  const uint8_t* root;
};

// The walk's checks: null when they pass (the views filled), else the reason.
const char* checkTreeWalk(const TreeWalkConfig& config, const R5900Context* ctx, const NativeCall& call,
                          TreeWalkViews& views);
// A node the walk may enter: its host view, or null (also for address 0).
const uint8_t* checkTreeNode(const NativeCall& call, const uint8_t* stack, const uint8_t* count, uint32_t address);

uint32_t segmentNodeTest(R5900Context* ctx, const uint8_t* node, const uint8_t* query, uint8_t* frame);
uint32_t sphereNodeTest(R5900Context* ctx, const uint8_t* node, const uint8_t* query, uint8_t* frame);

// The walk of one call: false after declining; true with pc = the caller's
// ra at the end, or pc at a resume point (u+24, u+104, u+124) or W. The
// returned mark, when given, becomes 1 whenever a nested level returns.
bool runTreeWalk(const TreeWalkConfig& config, R5900Context* ctx, NativeCall& call, TreeNodeTest test,
                 uint8_t* returned);

// A collision body's guest call of the walk, with a0, a1, ra = `returnAddress`
// and the branch pc set: the engine when the walk's checks pass (8 cycles for
// the call first), else the guest walk through NativeCall::callGuest. True
// when the walk returned to the body; false when the body must stop with the
// state as it stands (pc at W with the call set up, or a resume point).
bool callTreeWalk(const TreeWalkConfig& config, TreeNodeTest test, uint32_t returnAddress, R5900Context* ctx,
                  NativeCall& call);

}  // namespace zant::native
