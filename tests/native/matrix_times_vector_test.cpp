// The matrix-times-vector body against its reference, with the game's
// interrupt routines as reference functions at their addresses.

#include <gtest/gtest.h>

#include <bit>

#include "guest/matrix_times_vector_reference/guest_code.h"
#include "native/body_memory.h"
#include "native/matrix_times_vector.h"
#include "tests/native/body_test_rig.h"

namespace zant::test {
namespace {

using namespace zant::native;

// Multiplies a matrix by a vector through the native body and compares the machine it leaves with
// the reference's. call3 writes the operands and sets the arguments, the stack pointer and the
// interrupt flag; tests with special operands or bad pointers change them afterwards. The body has
// one point where the scheduler may make it leave, and the reference must be able to carry on from
// there to the same end state. Outside the conditions it handles, the body declines and must leave
// the state unchanged.
constexpr uint32_t kSp = 0x1f0000;
constexpr uint32_t kResult = 0x200000;
constexpr uint32_t kMatrix = 0x200100;
constexpr uint32_t kVector = 0x200200;
constexpr uint32_t kEie = R5900Context::kStatusEie;

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

class MatrixTimesVectorTest : public BodyTest {
 public:
  void SetUp() override {
    BodyTest::SetUp();
    zt_matrix_times_vector_reference::installFunctionTable();
  }
  // Both operands are written through guest addresses, so matrix and vector must translate here;
  // bad pointers go into the registers only after this call.
  void call3(uint32_t result, uint32_t matrix, uint32_t vector) {
    static const float kRows[16] = {1, 2, 3, 4, 0.5f, -1, 0, 2, 0, 0, 1, 0, 10, 20, 30, 1};
    static const float kVec[4] = {1, -2, 0.25f, 1};
    for (int i = 0; i < 16; ++i) putWord(matrix + 4 * i, bits(kRows[i]));
    for (int i = 0; i < 4; ++i) putWord(vector + 4 * i, bits(kVec[i]));
    setGpr(4, result);
    setGpr(5, matrix);
    setGpr(6, vector);
    setGpr(29, kSp);
    setGpr(31, kTestReturn);
    // The mark in the top bits would expose a save and restore of these registers that keeps only
    // 32 bits.
    for (int i : {16, 17, 18}) ctx->r[i].u64[0] = 0x5555000000000000ull | i;
    // The body declines when this flag is off, so the ordinary cases need it set.
    ctx->cop0_status |= kEie;
    ctx->vu0_status = 0x0ac0;
  }
  float word(uint32_t address) {
    return std::bit_cast<float>(readAt<uint32_t>(NativeCall::guestPointer(call, address, 4)));
  }
};

TEST_F(MatrixTimesVectorTest, AgreesWithItsReferenceInMainMemoryAndTheScratchpad) {
  struct Case {
    const char* name;
    uint32_t result, matrix, vector;
  };
  // The scratchpad row uses its limits: the matrix fills 0x70000000 to 0x7000003f, the vector
  // follows directly, and the result takes the last 16 bytes, from 0x70003ff0. In the mirror row,
  // 0x80200000 and 0xa0200100 stand for kResult and kMatrix.
  const Case cases[] = {
      {"main memory", kResult, kMatrix, kVector},
      {"the vector in the scratchpad", kResult, kMatrix, 0x70000100},
      {"the vector at the scratchpad's alias with bit 31", kResult, kMatrix, 0xf0000200},
      {"everything in the scratchpad", 0x70003ff0, 0x70000000, 0x70000040},
      {"a mirror of main memory", 0x80200000, 0xa0200100, kVector},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    call3(c.result, c.matrix, c.vector);
    GuestEnd end;
    EXPECT_EQ(bodyAgainstReference(&nativeMatrixTimesVector, kMatrixTimesVectorAddress, &end), "");
    EXPECT_EQ(end.ctx.pc, kTestReturn);
    EXPECT_NE(end.ctx.cop0_status & kEie, 0u) << "interrupts are on again";
    EXPECT_EQ(end.ctx.r[2].u64[0], 0u);
  }
  // (1, -2, 0.25, 1) by the rows: 1 x row0 - 2 x row1 + 0.25 x row2 + row3.
  call3(kResult, kMatrix, kVector);
  ASSERT_TRUE(runBody(&nativeMatrixTimesVector));
  // Lane 0 is 1 x 1 - 2 x 0.5 + 0.25 x 0 + 10 = 10. The operands were picked so that the sums are
  // exact in single precision, which allows comparison without a tolerance.
  EXPECT_EQ(word(kResult), 10.0f);
  EXPECT_EQ(word(kResult + 4), 24.0f);
  EXPECT_EQ(word(kResult + 8), 33.25f);
  EXPECT_EQ(word(kResult + 12), 1.0f);
  EXPECT_EQ(ctx->branch_pc, 0x3b43a8u);
  // One charge means one question to the scheduler, and so a single place where the body can
  // leave.
  EXPECT_EQ(scheduler->charges, std::vector<uint32_t>{8});
}

TEST_F(MatrixTimesVectorTest, RowsOfInfinitiesAreClampedBeforeTheProduct) {
  call3(kResult, kMatrix, kVector);
  for (int i = 0; i < 4; ++i) {
    putWord(kMatrix + 4 * i, 0x7f800000u);        // +inf
    putWord(kMatrix + 16 + 4 * i, 0xff800000u);   // -inf
  }
  GuestEnd end;
  EXPECT_EQ(bodyAgainstReference(&nativeMatrixTimesVector, kMatrixTimesVectorAddress, &end), "");
  // max x 1 then - max x -2 overflows to the largest finite value; the w lane
  // of row 3 (1) no longer changes it.
  uint32_t lane0;
  // kResult serves directly as an offset into the captured main memory because it has no mirror or
  // scratchpad bits.
  std::memcpy(&lane0, end.rdram.data() + kResult, 4);
  EXPECT_EQ(lane0, 0x7f7fffffu);
  // Clamping applies to the operands of the arithmetic, not to the load, so the infinity must
  // survive in the register.
  EXPECT_EQ(end.ctx.vf[4].u32[0], 0x7f800000u) << "the register holds the row as loaded";
}

TEST_F(MatrixTimesVectorTest, LeavesAtTheInterruptCallAndTheReferenceFinishes) {
  call3(kResult, kMatrix, kVector);
  GuestEnd start, whole, left, referenceLeft, finished;
  capture(start);
  ASSERT_TRUE(runBody(&nativeMatrixTimesVector));
  capture(whole);
  restore(start);
  // A true answer makes the run stop at its charge. The reference run below needs an answer of its
  // own.
  scheduler->answers.push_back(true);
  ASSERT_TRUE(runBody(&nativeMatrixTimesVector));
  EXPECT_EQ(ctx->pc, kInterruptsOffAddress);
  EXPECT_EQ(gpr(31), 0x381c84u);
  // The body stops with pc at the routine that turns interrupts off, before that routine has run,
  // so the flag is still on.
  EXPECT_NE(ctx->cop0_status & kEie, 0u);
  capture(left);
  restore(start);
  scheduler->answers.push_back(true);
  runReference(kMatrixTimesVectorAddress);
  capture(referenceLeft);
  // Equal states at the exit are what let the reference take over from the body's half-finished
  // work.
  EXPECT_EQ(differences(left, referenceLeft), "");
  restore(left);
  // Leaving puts the guest thread into unwinding; the flag has to be cleared before the reference
  // can run on from the restored state.
  guestThreadState.unwinding = false;
  resumeReference(kTestReturn, kSp);
  capture(finished);
  EXPECT_EQ(differences(finished, whole), "");
}

TEST_F(MatrixTimesVectorTest, DeclinesEachCheckWithItsTextAndTouchesNothing) {
  const char* kPointer = "a pointer outside main memory and the scratchpad, or not aligned";
  const char* kInFrame = "the result, the matrix or the vector is in the frame";
  struct Case {
    const char* reason;
    uint32_t result, matrix, vector, sp;
    bool interruptsOn;
  };
  // Result and matrix fail here by alignment alone, at +8 and +4. In the frame cases the pointers
  // are aligned and in memory, and only the overlap is wrong: a matrix at kSp - 112 is 64 bytes
  // long and ends at kSp - 48.
  const Case cases[] = {
      {kPointer, kResult + 8, kMatrix, kVector, kSp, true},
      {kPointer, kResult, kMatrix + 4, kVector, kSp, true},
      {kPointer, kResult, kMatrix, 0x10000000, kSp, true},
      {kPointer, kResult, 0x70003fd0, kVector, kSp, true},       // runs past the scratchpad
      {kPointer, kResult, kMatrix, kVector, kSp + 4, true},        // the frame not 8-aligned
      {kInFrame, kSp - 16, kMatrix, kVector, kSp, true},
      {kInFrame, kResult, kSp - 112, kVector, kSp, true},          // the matrix's last rows in the frame
      {"interrupts are off already: a way through that no scene has shown, not proved", kResult, kMatrix,
       kVector, kSp, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    call3(kResult, kMatrix, kVector);
    setGpr(4, c.result);
    setGpr(5, c.matrix);
    setGpr(6, c.vector);
    setGpr(29, c.sp);
    if (!c.interruptsOn) ctx->cop0_status &= ~kEie;
    // The pointer check returns null when it has no objection, and a string must not be built from
    // null. Interrupts being off is not its concern, so that case expects an empty text here and
    // the reason only from the body.
    EXPECT_EQ(matrixTimesVectorPointerCheck(call, ctx) == nullptr ? std::string("") : std::string(
                  matrixTimesVectorPointerCheck(call, ctx)), c.interruptsOn ? c.reason : "");
    GuestEnd before, after;
    capture(before);
    EXPECT_FALSE(runBody(&nativeMatrixTimesVector));
    EXPECT_EQ(declined, c.reason);
    capture(after);
    EXPECT_EQ(differences(after, before), "");
  }
}

}  // namespace
}  // namespace zant::test

namespace zant::test {
namespace {

TEST_F(MatrixTimesVectorTest, CheckModeFindsNoMismatch) {
  const uint32_t vectors[] = {kVector, 0x70000100, 0xf0000200};
  for (uint32_t vector : vectors) {
    call3(kResult, kMatrix, vector);
    const Checked c =
        throughCheckMode(kMatrixTimesVectorAddress, &nativeMatrixTimesVector, &footprintMatrixTimesVector);
    EXPECT_EQ(c.printed, "");
    EXPECT_EQ(c.slot.checksDone, 1u);
    EXPECT_EQ(c.slot.mismatches, 0u);
    // Matches the body's single charge: check mode tried leaving there once and did not have to
    // drop the attempt.
    EXPECT_EQ(c.slot.leaveTests, 1u);
    EXPECT_EQ(c.slot.leaveTestsDropped, 0u);
  }
}

}  // namespace
}  // namespace zant::test
