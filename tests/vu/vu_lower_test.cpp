// Lower instructions through the execution loop: memory access with wrap,
// integer and flag instructions, branches with the VI-backup rule, DIV, SQRT
// and RSQRT, the EFU, the random-number register, the register moves, XTOP,
// XITOP and the XGKICK start.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/vu/vu_rig.h"

namespace {

using namespace vuenc;
using vutest::bits;
using vutest::flt;
using vutest::pairOf;
using vutest::Rig;

// The tables compare registers as raw bit patterns, so +0 and -0 count as different and a last-bit
// rounding difference fails a case. This turns a float literal into those bits.
constexpr uint32_t F(float f) { return bits(f); }
// The largest finite float. Overflow and division by zero are expected to end on this magnitude
// with either sign, not on infinity.
const uint32_t kMax = 0x7F7FFFFFu;

// One instruction run in isolation. setup may be left empty because the runner tests it first, but
// check is called unconditionally and an empty std::function would throw. The last two members
// have defaults, so a case names them just when it needs the other unit or a real upper
// instruction beside the lower one.
struct LowerCase {
  std::string name;
  uint32_t word;
  std::function<void(Rig&)> setup;
  std::function<void(Rig&)> check;
  uint8_t unit = 1;
  uint32_t upperWord = kUpperNop;
};

// byteAddress is in bytes while the instructions address quadwords, so quadword 1 is passed as 16
// and quadword 3 as 48. Nothing wraps here: the caller gives the address as it is after the wrap.
uint32_t qwordLane(Rig& rig, uint32_t byteAddress, unsigned lane) {
  uint32_t v;
  std::memcpy(&v, rig.mem->data(rig.index()) + byteAddress + 4 * lane, 4);
  return v;
}

// Each case gets its own Rig, so no register, flag or memory content leaks into the next one.
// Besides the case's own check, the unit must not have asked to stop and the host must have logged
// nothing, so an instruction that is expected to be reported does not belong in these tables.
void runLowerCases(const std::vector<LowerCase>& cases) {
  for (const LowerCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.unit);
    if (c.setup) c.setup(rig);
    rig.runPair(c.word, c.upperWord);
    c.check(rig);
    EXPECT_FALSE(rig.u().stopRequested);
    EXPECT_TRUE(rig.host.log.empty());
  }
}

TEST(VuLower, LoadsAndStoresWrapAroundDataMemory) {
  runLowerCases({
      {"LQ on VU1 with VI 0x3FF and offset 1 reads byte 0", lower(lo::LQ, XYZW, 4, 1, 1),
       [](Rig& r) {
         // VU1 data memory has 1024 quadwords, so 0x3FF + 1 = 0x400 wraps to quadword 0.
         r.u().vi[1] = 0x3FF;
         r.mem->putFloats(1, 0, 1, 2, 3, 4);
       },
       [](Rig& r) {
         EXPECT_EQ(r.u().vf[4][0], F(1));
         EXPECT_EQ(r.u().vf[4][3], F(4));
       }},
      {"LQ on VU0 with base 0x100 reads byte 0", lower(lo::LQ, X | W, 4, 1, 0),
       [](Rig& r) {
         // VU0 has 4096 bytes, which is 256 quadwords. Base 0x100 therefore lands on quadword 0
         // here, while the same base on VU1 would be an address of its own.
         r.u().vi[1] = 0x100;
         r.mem->putFloats(0, 0, 1, 2, 3, 4);
         r.setVfBits(4, 9, 9, 9, 9);
       },
       [](Rig& r) {
         EXPECT_EQ(r.u().vf[4][0], F(1));
         EXPECT_EQ(r.u().vf[4][1], 9u);  // lanes outside dest keep their values
         EXPECT_EQ(r.u().vf[4][3], F(4));
       },
       0},
      {"LQ with a negative offset wraps below 0", lower(lo::LQ, XYZW, 4, 1, 0x7FF),
       [](Rig& r) { r.mem->putFloats(1, 1023, 5, 6, 7, 8); },
       [](Rig& r) { EXPECT_EQ(r.u().vf[4][2], F(7)); }},
      {"SQ stores only the lanes in dest, wrapping", lower(lo::SQ, Y | Z, 2, 3, 2),
       [](Rig& r) {
         // 0x3FF + 2 = 0x401 wraps to quadword 1, which is byte 16 in the checks. The 9s put there
         // first show that x and w were not touched.
         r.u().vi[2] = 0x3FF;
         r.setVf(3, 1, 2, 3, 4);
         r.mem->putFloats(1, 1, 9, 9, 9, 9);
       },
       [](Rig& r) {
         EXPECT_EQ(qwordLane(r, 16, 0), F(9));
         EXPECT_EQ(qwordLane(r, 16, 1), F(2));
         EXPECT_EQ(qwordLane(r, 16, 2), F(3));
         EXPECT_EQ(qwordLane(r, 16, 3), F(9));
       }},
      {"ILW with dest z|w reads z, sign-extended", lower(lo::ILW, Z | W, 5, 1, 0),
       [](Rig& r) {
         // Two lanes are selected and z wins over w. The low half 0xFFFE is sign-extended to
         // 0xFFFFFFFE, and the 0x1234 above it must not show in the result.
         const uint32_t lanes[4] = {1, 2, 0x1234FFFEu, 4};
         r.u().vi[1] = 7;
         r.mem->putQword(1, 7, lanes);
       },
       [](Rig& r) { EXPECT_EQ(r.u().vi[5], 0xFFFFFFFEu); }},
      {"ILW with an empty dest reads w", lower(lo::ILW, 0, 5, 0, 2),
       [](Rig& r) {
         const uint32_t lanes[4] = {1, 2, 3, 0x00017FFFu};
         r.mem->putQword(1, 2, lanes);
       },
       [](Rig& r) { EXPECT_EQ(r.u().vi[5], 0x7FFFu); }},
      {"ISW with dest x and VI -1 writes 0x0000FFFF into x only", lower(lo::ISW, X, 6, 1, 0),
       [](Rig& r) {
         // The register holds -1 in 32 bits, but the store takes its low 16 and fills the upper
         // half of the lane with zeros. This differs from the loads, which sign-extend.
         r.u().vi[6] = 0xFFFFFFFFu;
         r.u().vi[1] = 3;
         const uint32_t lanes[4] = {7, 7, 7, 7};
         r.mem->putQword(1, 3, lanes);
       },
       [](Rig& r) {
         EXPECT_EQ(qwordLane(r, 48, 0), 0x0000FFFFu);
         EXPECT_EQ(qwordLane(r, 48, 1), 7u);
       }},
      {"LQI with base VI0 loads from 0 and leaves VI0 at 0", lowerExt(lx::LQI, XYZW, 4, 0),
       [](Rig& r) { r.mem->putFloats(1, 0, 1, 2, 3, 4); },
       [](Rig& r) {
         EXPECT_EQ(r.u().vf[4][1], F(2));
         EXPECT_EQ(r.u().vi[0], 0u);
       }},
      {"LQI loads then increments", lowerExt(lx::LQI, X, 4, 2),
       [](Rig& r) {
         // The address is the value before the increment: quadword 5 is loaded and VI2 ends at 6.
         // Incrementing first would read quadword 6.
         r.u().vi[2] = 5;
         r.mem->putFloats(1, 5, 11, 0, 0, 0);
       },
       [](Rig& r) {
         EXPECT_EQ(r.u().vf[4][0], F(11));
         EXPECT_EQ(r.u().vi[2], 6u);
       }},
      {"LQD decrements then loads", lowerExt(lx::LQD, X, 4, 2),
       [](Rig& r) {
         // The opposite order to LQI: VI2 goes from 5 to 4 first, and quadword 4 is the one
         // loaded.
         r.u().vi[2] = 5;
         r.mem->putFloats(1, 4, 12, 0, 0, 0);
       },
       [](Rig& r) {
         EXPECT_EQ(r.u().vf[4][0], F(12));
         EXPECT_EQ(r.u().vi[2], 4u);
       }},
      {"SQI stores then increments; the increment wraps 16 bits", lowerExt(lx::SQI, XYZW, 3, 5),
       [](Rig& r) {
         // The store address 0xFFFF wraps to quadword 0x3FF, byte 0x3FF0. The increment gives
         // 0x10000, of which 16 bits remain, so VI3 ends at 0.
         r.u().vi[3] = 0xFFFF;
         r.setVf(5, 1, 2, 3, 4);
       },
       [](Rig& r) {
         EXPECT_EQ(qwordLane(r, 0x3FF0, 3), F(4));
         EXPECT_EQ(r.u().vi[3], 0u);
       }},
      {"SQD decrements then stores", lowerExt(lx::SQD, W, 3, 5),
       [](Rig& r) {
         // Decrementing 0 gives -1, kept sign-extended as 0xFFFFFFFF. As an address it wraps to
         // quadword 0x3FF, so the store lands in the last quadword of memory.
         r.u().vi[3] = 0;
         r.setVf(5, 1, 2, 3, 4);
       },
       [](Rig& r) {
         EXPECT_EQ(qwordLane(r, 0x3FF0, 3), F(4));
         EXPECT_EQ(r.u().vi[3], 0xFFFFFFFFu);
       }},
      {"ILWR and ISWR use the register without an offset", lowerExt(lx::ISWR, Y, 6, 1),
       [](Rig& r) {
         r.u().vi[1] = 0x401;  // wraps to qword 1
         r.u().vi[6] = 0x8001;
       },
       [](Rig& r) { EXPECT_EQ(qwordLane(r, 16, 1), 0x8001u); }},
      {"ILWR", lowerExt(lx::ILWR, Y, 6, 1),
       [](Rig& r) {
         r.u().vi[1] = 2;
         const uint32_t lanes[4] = {1, 0xABCD8001u, 3, 4};
         r.mem->putQword(1, 2, lanes);
       },
       [](Rig& r) { EXPECT_EQ(r.u().vi[6], 0xFFFF8001u); }},
  });
}

// A missing data memory and one too small for a quadword must both turn loads and stores into
// no-ops, with no crash and no report. VF2 is preset so that a load which did happen, even of
// zeros, would be seen.
TEST(VuLower, MemoryAccessWithoutDataMemoryDoesNothing) {
  Rig rig;
  rig.load({pairOf(lower(lo::SQ, XYZW, 0, 1, 0), kUpperNop), pairOf(lower(lo::LQ, XYZW, 2, 0, 0), kUpperNop | kEBit),
            vutest::nopPair()});
  rig.setVf(1, 1, 2, 3, 4);
  rig.setVf(2, 5, 6, 7, 8);
  rig.u().startMicroprogram(rig.mem->vu1Micro, 16384, nullptr, 0, nullptr, rig.mem->owner(), 0, 0, 0, 100);
  EXPECT_EQ(rig.u().vf[2][0], bits(5.0f));
  EXPECT_TRUE(rig.host.log.empty());
  // The second start passes a valid pointer but a size of 8 bytes, less than the 16 of one
  // quadword. The size has to be checked as well as the pointer, or quadword 0 would be read past
  // the stated end.
  rig.u().startMicroprogram(rig.mem->vu1Micro, 16384, rig.mem->vu1Data, 8, nullptr, rig.mem->owner(), 0, 0, 0, 100);
  EXPECT_EQ(rig.u().vf[2][0], bits(5.0f));
}

TEST(VuLower, IntegerAndFlagInstructions) {
  // Builds a check for one integer register. The inner lambda captures by value because it is
  // stored in the table and runs after this call has returned; capturing reg and value by
  // reference would leave it dangling.
  auto vi = [](unsigned reg, uint32_t value) { return [=](Rig& r) { EXPECT_EQ(r.u().vi[reg], value) << "VI" << reg; }; };
  // Integer results are 16 bits wide and kept sign-extended in 32, so 0x7FFF + 1 = 0x8000 is
  // expected as 0xFFFF8000. The 15-bit immediate takes its top four bits from the dest field: 0xA
  // << 11 = 0x5000, plus 0x123 gives 0x5123.
  runLowerCases({
      {"IADDIU of 0x7FFF and 1 yields -32768", lower(lo::IADDIU, 0, 2, 1, 1), [](Rig& r) { r.u().vi[1] = 0x7FFF; },
       vi(2, 0xFFFF8000u)},
      {"IADDIU takes its 15-bit immediate from two fields", lower(lo::IADDIU, 0xA, 2, 0, 0x123), {},
       vi(2, 0x5123u)},
      {"ISUBIU", lower(lo::ISUBIU, 0, 2, 1, 3), [](Rig& r) { r.u().vi[1] = 1; }, vi(2, 0xFFFFFFFEu)},
      {"IADD", lowerFn(lf::IADD, 3, 1, 2),
       [](Rig& r) {
         r.u().vi[1] = 0x7FFF;
         r.u().vi[2] = 2;
       },
       vi(3, 0xFFFF8001u)},
      {"ISUB", lowerFn(lf::ISUB, 3, 1, 2),
       [](Rig& r) {
         r.u().vi[1] = 5;
         r.u().vi[2] = 7;
       },
       vi(3, 0xFFFFFFFEu)},
      {"IADDI with a negative 5-bit immediate", lowerFn(lf::IADDI, 0x1F, 1, 4),  // id field holds imm5 = -1
       [](Rig& r) { r.u().vi[1] = 10; }, vi(4, 9u)},
      {"IAND and IOR combine the stored values", lowerFn(lf::IAND, 3, 1, 2),
       [](Rig& r) {
         r.u().vi[1] = 0xFF0F;
         r.u().vi[2] = 0x0FF0;
       },
       vi(3, 0x0F00u)},
      {"IOR", lowerFn(lf::IOR, 3, 1, 2),
       [](Rig& r) {
         r.u().vi[1] = 0x8000;
         r.u().vi[2] = 0x0001;
       },
       vi(3, 0xFFFF8001u)},
      {"an integer write to VI0 is suppressed", lowerFn(lf::IADD, 0, 1, 1), [](Rig& r) { r.u().vi[1] = 4; },
       vi(0, 0u)},
      {"FCEQ", flag24(lo::FCEQ, 0x123456), [](Rig& r) { r.u().clip = 0x123456; }, vi(1, 1u)},
      {"FCEQ unequal", flag24(lo::FCEQ, 0x123456), [](Rig& r) { r.u().clip = 0x123457; }, vi(1, 0u)},
      {"FCAND", flag24(lo::FCAND, 0x000100), [](Rig& r) { r.u().clip = 0x000300; }, vi(1, 1u)},
      {"FCOR", flag24(lo::FCOR, 0xF0F0F0), [](Rig& r) { r.u().clip = 0x0F0F0F; }, vi(1, 1u)},
      {"FCOR with a gap", flag24(lo::FCOR, 0xF0F0F0), [](Rig& r) { r.u().clip = 0x0F0F0E; }, vi(1, 0u)},
      {"FCGET takes the low 12 bits", lower(lo::FCGET, 0, 7, 0), [](Rig& r) { r.u().clip = 0xABCDEF; }, vi(7, 0xDEFu)},
      {"FSEQ", flag12(lo::FSEQ, 2, 0x841), [](Rig& r) { r.u().status = 0x841; }, vi(2, 1u)},
      {"FSAND", flag12(lo::FSAND, 2, 0x0C3), [](Rig& r) { r.u().status = 0x0F1; }, vi(2, 0x0C1u)},
      {"FSOR", flag12(lo::FSOR, 2, 0x800), [](Rig& r) { r.u().status = 0x003; }, vi(2, 0x803u)},
      {"FMEQ", lower(lo::FMEQ, 0, 2, 1), [](Rig& r) {
         // MAC has 16 bits while the register holds a sign-extended value. The two are equal just
         // in their low halves, so a full 32-bit comparison would wrongly give 0.
         r.u().mac = 0xF00F;
         r.u().vi[1] = 0xFFFFF00Fu;
       },
       vi(2, 1u)},
      {"FMAND", lower(lo::FMAND, 0, 2, 1), [](Rig& r) {
         r.u().mac = 0x00FF;
         r.u().vi[1] = 0x0F0F;
       },
       vi(2, 0x000Fu)},
      {"FMOR", lower(lo::FMOR, 0, 2, 1), [](Rig& r) {
         r.u().mac = 0x8000;
         r.u().vi[1] = 0x0001;
       },
       vi(2, 0xFFFF8001u)},
      {"FSSET keeps status bits 0-5 and sets 6-11 four cycles later; the upper's status bits are cancelled",
       flag12(lo::FSSET, 0, 0xFFF), [](Rig& r) {
         // Bits 0-5 of the old status, 0x15, stay and 0xFFF supplies 0xFC0, giving 0xFD5. The ADD
         // in the same pair yields -1; had its status update gone through, the zero bit would be
         // cleared and the sign bit set.
         r.u().status = 0x015;
         r.setVf(1, -1, 0, 0, 0);
       },
       [](Rig& r) {
         EXPECT_EQ(r.u().status, 0xFD5u);
         EXPECT_EQ(r.u().mac, 0x80u);  // the upper's MAC value still lands
       },
       1, upper(up::ADD, X, 2, 1, 0)},
      {"FCSET in the lower slot replaces a CLIP of the same pair", flag24(lo::FCSET, 0xABCDEF),
       [](Rig& r) { r.setVf(1, 5, 0, 0, 0); },
       [](Rig& r) {
         // Both copies are checked: the visible clip flag, and the shadow that later CLIPs shift
         // their judgements into. If the shadow kept the cancelled CLIP, the next one would build
         // on a wrong history.
         EXPECT_EQ(r.u().clip, 0xABCDEFu);
         EXPECT_EQ(r.u().clipShadow, 0xABCDEFu);
       },
       1, upperExt(ux::CLIP, 0, 1, 0)},
      {"MTIR takes the low 16 bits of the raw field, sign-extended", lowerExtLanes(lx::MTIR, 3, 2, 0, 0),
       [](Rig& r) { r.setVfBits(3, 0, 0, 0x4000F234u, 0); }, [](Rig& r) { EXPECT_EQ(r.u().vi[0], 0u); }},
      {"MTIR into VI5", lowerExt(lx::MTIR, 2, 5, 3),  // fsf = z
       [](Rig& r) { r.setVfBits(3, 0, 0, 0x4000F234u, 0); }, vi(5, 0xFFFFF234u)},
      {"MFIR writes VI sign-extended as integer bits", lowerExt(lx::MFIR, X | W, 4, 1),
       [](Rig& r) {
         r.u().vi[1] = 0x8000;
         r.setVfBits(4, 7, 7, 7, 7);
       },
       [](Rig& r) {
         EXPECT_EQ(r.u().vf[4][0], 0xFFFF8000u);
         EXPECT_EQ(r.u().vf[4][1], 7u);
         EXPECT_EQ(r.u().vf[4][3], 0xFFFF8000u);
       }},
      {"MOVE copies raw bits", lowerExt(lx::MOVE, XYZW, 4, 3), [](Rig& r) { r.setVfBits(3, 0x7F800000u, 1, 2, 3); },
       [](Rig& r) { EXPECT_EQ(r.u().vf[4][0], 0x7F800000u); }},
      {"MR32 rotates and may target its source", lowerExt(lx::MR32, XYZW, 3, 3), [](Rig& r) { r.setVfBits(3, 1, 2, 3, 4); },
       [](Rig& r) {
         // Each lane takes its neighbour's value and w takes the old x. With source and
         // destination equal, the source must be read in full before writing, or w would receive
         // the new x, 2, where 1 is expected.
         EXPECT_EQ(r.u().vf[3][0], 2u);
         EXPECT_EQ(r.u().vf[3][1], 3u);
         EXPECT_EQ(r.u().vf[3][2], 4u);
         EXPECT_EQ(r.u().vf[3][3], 1u);
       }},
  });
  // XTOP and XITOP read 10 bits of the start's TOP and ITOP.
  Rig rig;
  rig.load({pairOf(lowerExt(lx::XTOP, 0, 4, 0), kUpperNop), pairOf(lowerExt(lx::XITOP, 0, 5, 0), kUpperNop | kEBit),
            vutest::nopPair()});
  // Both values have bits above the tenth set, to show the mask: 0xFFFF & 0x3FF = 0x3FF and 0x1234
  // & 0x3FF = 0x234.
  rig.start(0, 100, 0xFFFF, 0x1234);
  EXPECT_EQ(rig.u().vi[4], 0x3FFu);
  EXPECT_EQ(rig.u().vi[5], 0x234u);
}

TEST(VuLower, BranchesTargetsLinksAndTheViBackup) {
  struct Case {
    std::string name;
    uint32_t first;   // lower word of the pair before the branch (or a NOP)
    uint32_t branch;  // lower word of the branch pair at 0x08
    std::function<void(Rig&)> setup;
    // The E bit sits in the branch's delay slot, so one more pair runs at the place the branch
    // leads to and the pc ends 8 bytes past it. An offset of 5 counts from the delay slot: 0x10 +
    // 5 * 8 = 0x38, so 0x40 is expected. A branch not taken goes on at 0x18 and ends at 0x20.
    uint32_t pcAfter;  // where the pair after the delay slot is
    std::function<void(Rig&)> check;
  };
  // Pairs: 0x00 first, 0x08 branch, 0x10 delay slot with E, then the end pc
  // is the target when taken, else 0x18.
  const std::vector<Case> cases = {
      {"B", kLowerNop, branch(lo::B, 0, 0, 5), {}, 0x40, {}},
      {"B backwards", kLowerNop, branch(lo::B, 0, 0, -2), {}, 0x08, {}},
      {"BAL links the pair after the delay slot", kLowerNop, branch(lo::BAL, 6, 0, 3), {}, 0x30,
       [](Rig& r) { EXPECT_EQ(r.u().vi[6], 3u); }},
      {"JR", kLowerNop, branch(lo::JR, 0, 2, 0), [](Rig& r) { r.u().vi[2] = 0x40; }, 0x208, {}},
      {"JR masks with the unit's pc mask", kLowerNop, branch(lo::JR, 0, 2, 0), [](Rig& r) { r.u().vi[2] = 0x802; },
       0x018, {}},
      {"JALR reads its base before writing the link", kLowerNop, branch(lo::JALR, 2, 2, 0),
       [](Rig& r) { r.u().vi[2] = 0x30; }, 0x188, [](Rig& r) { EXPECT_EQ(r.u().vi[2], 3u); }},
      {"IBEQ taken", kLowerNop, branch(lo::IBEQ, 2, 1, 4),
       [](Rig& r) {
         // The extra bit above the low 16 must not matter: the comparison sees 5 on both sides and
         // the branch is taken.
         r.u().vi[1] = 0x10005;
         r.u().vi[2] = 5;
       },
       0x38, {}},
      {"IBNE not taken", kLowerNop, branch(lo::IBNE, 2, 1, 4),
       [](Rig& r) {
         r.u().vi[1] = 5;
         r.u().vi[2] = 5;
       },
       0x20, {}},
      {"IBLTZ taken on a negative 16-bit value", kLowerNop, branch(lo::IBLTZ, 0, 1, 4),
       [](Rig& r) { r.u().vi[1] = 0x8000; }, 0x38, {}},
      {"IBGTZ not taken on 0", kLowerNop, branch(lo::IBGTZ, 0, 1, 4), {}, 0x20, {}},
      {"IBLEZ taken on 0 through VI0", kLowerNop, branch(lo::IBLEZ, 0, 0, 4), {}, 0x38, {}},
      {"IBGEZ not taken on -1", kLowerNop, branch(lo::IBGEZ, 0, 1, 4), [](Rig& r) { r.u().vi[1] = 0xFFFF; }, 0x20,
       {}},
      {"IBNE right after an IADD that changed VI1 compares the value before it", lowerFn(lf::IADD, 1, 1, 2),
       branch(lo::IBNE, 3, 1, 4),
       [](Rig& r) {
         // The IADD makes VI1 7, but the branch directly after it compares the backed-up 5 with
         // VI3's 5. They are equal, so IBNE falls through to 0x18 and ends at 0x20; comparing the
         // new 7 would take it and end at 0x38.
         r.u().vi[1] = 5;
         r.u().vi[2] = 2;
         r.u().vi[3] = 5;
       },
       0x20, [](Rig& r) { EXPECT_EQ(r.u().vi[1], 7u); }},
      {"IBEQ right after an IADDIU of another register reads VI1 as it is", lower(lo::IADDIU, 0, 4, 0, 9),
       branch(lo::IBEQ, 3, 1, 4),
       [](Rig& r) {
         r.u().vi[1] = 5;
         r.u().vi[3] = 5;
       },
       0x38, {}},
      {"IBNE after a load into VI1 (no backup) sees the loaded value once it landed", lower(lo::ILW, X, 1, 0, 0),
       branch(lo::IBNE, 3, 1, 4),
       [](Rig& r) {
         // The loaded 9 differs from VI3's 5, so the branch is taken. With the old 5 it would fall
         // through, which tells a load apart from the integer arithmetic case above.
         const uint32_t lanes[4] = {9, 0, 0, 0};
         r.mem->putQword(1, 0, lanes);
         r.u().vi[1] = 5;
         r.u().vi[3] = 5;
       },
       0x38, {}},
      {"JR right after an IADD jumps to the new value", lowerFn(lf::IADD, 1, 1, 2), branch(lo::JR, 0, 1, 0),
       [](Rig& r) {
         // The backup does not apply to a jump's base: the target is 7 * 8 = 0x38 and the pc ends
         // at 0x40. The old value 5 would end at 0x30.
         r.u().vi[1] = 5;
         r.u().vi[2] = 2;
       },
       0x40, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    if (c.setup) c.setup(rig);
    rig.load({pairOf(c.first, kUpperNop), pairOf(c.branch, kUpperNop), vutest::nopPair(kEBit)});
    // Every other pair is an empty pair, so wherever the branch goes the
    // microprogram has already ended there.
    rig.start();
    // The final pc alone tells whether the branch was taken and where it went. No branch may be
    // left pending, since it would divert the next program started on this unit.
    EXPECT_EQ(rig.u().pc, c.pcAfter);
    EXPECT_FALSE(rig.u().branchPending);
    if (c.check) c.check(rig);
    EXPECT_TRUE(rig.host.log.empty());
  }
}

TEST(VuLower, DivSqrtAndRsqrtLandInQWithTheirStatusBits) {
  struct Case {
    const char* name;
    uint32_t word;
    uint32_t fs;
    uint32_t ft;
    uint32_t q;
    uint32_t status;  // I = 0x10, D = 0x20 with their sticky copies
  };
  // All three words read field x of VF1 as fs and field x of VF2 as ft; the SQRT cases leave fs at
  // 0 because it plays no part.
  const uint32_t div = lowerExtLanes(lx::DIV, 1, 0, 2, 0);
  const uint32_t sqrt = lowerExtLanes(lx::SQRT, 1, 0, 2, 0);
  const uint32_t rsqrt = lowerExtLanes(lx::RSQRT, 1, 0, 2, 0);
  // Operands are clamped before the arithmetic: a denormal becomes a zero of its sign and an
  // infinity the largest float. So +infinity / -2 is FLT_MAX / -2, exactly 0xFEFFFFFF. Truncation
  // shows in 1 / 3, which is 0x3EAAAAAA where rounding to nearest would give 0x3EAAAAAB. Overflow
  // and underflow leave the status at 0.
  const std::vector<Case> cases = {
      {"DIV 6 / 4", div, F(6), F(4), F(1.5f), 0},
      {"DIV rounds toward zero", div, F(1), F(3), 0x3EAAAAAAu, 0},
      {"DIV 0 / 0 sets I and gives +FLT_MAX", div, 0, 0, kMax, 0x410},
      {"DIV 1 / -0 sets D and gives -FLT_MAX", div, F(1), 0x80000000u, 0xFF7FFFFFu, 0x820},
      {"DIV by a denormal divides by a signed zero", div, F(-2), 0x80000001u, kMax, 0x820},
      {"DIV overflow saturates", div, F(1e30f), F(1e-30f), kMax, 0},
      {"DIV underflow flushes to zero", div, F(1e-30f), F(-1e30f), 0x80000000u, 0},
      {"SQRT of -4 gives 2 with I", sqrt, 0, F(-4), F(2), 0x410},
      {"SQRT of -0 gives 0 without I", sqrt, 0, 0x80000000u, 0, 0},
      {"SQRT of +infinity is the root of FLT_MAX", sqrt, 0, 0x7F800000u, 0x5F7FFFFFu, 0},
      {"RSQRT with ft 0 and fs -3 sets D and gives -FLT_MAX", rsqrt, F(-3), 0, 0xFF7FFFFFu, 0x820},
      {"RSQRT 0 / sqrt(0) sets I", rsqrt, 0, 0, kMax, 0x410},
      {"RSQRT of a negative ft sets I and uses |ft|", rsqrt, F(3), F(-9), F(1), 0x410},
      {"RSQRT 6 / sqrt(4)", rsqrt, F(6), F(4), F(3), 0},
      {"DIV -0 / 5 keeps the sign of the zero", div, 0x80000000u, F(5), 0x80000000u, 0},
      {"DIV of +infinity divides FLT_MAX", div, 0x7F800000u, F(-2), 0xFEFFFFFFu, 0},
      {"DIV -denormal / -0 is I with +FLT_MAX", div, 0x80000001u, 0x80000000u, kMax, 0x410},
      {"SQRT of a negative denormal is 0 without I", sqrt, 0, 0x80000001u, 0, 0},
      {"RSQRT of a negative denormal ft is D with fs's sign", rsqrt, F(-1), 0x807FFFFFu, 0xFF7FFFFFu, 0x820},
      {"RSQRT overflow saturates with fs's sign", rsqrt, 0xFF7FFFFFu, 0x00800000u, 0xFF7FFFFFu, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new unit per case matters here: the sticky bits 0x400 and 0x800 stay set once raised and
    // would show up in the status of the cases that follow.
    Rig rig;
    rig.setVfBits(1, c.fs, 0, 0, 0);
    rig.setVfBits(2, c.ft, 0, 0, 0);
    rig.runPair(c.word, kUpperNop);
    EXPECT_EQ(rig.u().q, c.q);
    EXPECT_EQ(rig.u().status, c.status);
    EXPECT_TRUE(rig.host.log.empty());
  }
}

TEST(VuLower, QResultWithoutTheDivideBitClearsDAndKeepsDs) {
  Rig rig;
  rig.setVf(1, 1, 4, 0, 0);
  // Field x of VF2 is the zero divisor of the first DIV and field y the 2 of the second, so both
  // divisions can be loaded up front.
  rig.setVfBits(2, 0, F(2), 0, 0);
  rig.load({pairOf(lowerExtLanes(lx::DIV, 1, 0, 2, 0), kUpperNop),   // 1 / 0: D
            pairOf(lowerExtLanes(lx::DIV, 1, 1, 2, 1), kUpperNop | kEBit),  // 4 / 2, waits for the first
            vutest::nopPair()});
  rig.start();
  EXPECT_EQ(rig.u().q, bits(2.0f));
  // The first DIV leaves 0x820. The second divides normally, so landing its result clears D, 0x20,
  // and the sticky copy 0x800 remains.
  EXPECT_EQ(rig.u().status, 0x800u);
  EXPECT_EQ(rig.u().cycle, 14u);  // the second DIV waits for the first Q, issues at 7 and lands at 14
}

TEST(VuLower, EfuSeriesAndResults) {
  struct Case {
    const char* name;
    uint32_t word;
    std::array<float, 4> fs;
    uint32_t p;
  };
  // The sum-of-squares forms use x, y and z: 1 + 4 + 4 = 9, with w = 100 ignored. ESUM adds all
  // four. The scalar forms read one chosen field, placed among zeros so that a wrong selection
  // shows. Reciprocals of zero are expected as 0, unlike DIV, which saturates, and a negative root
  // operand comes back unchanged.
  const std::vector<Case> cases = {
      {"ESADD", lowerExt(lx::ESADD, 0, 0, 1), {1, 2, 2, 100}, F(9)},
      {"ERSADD rounds toward zero", lowerExt(lx::ERSADD, 0, 0, 1), {1, 2, 2, 0}, 0x3DE38E38u},
      {"ERSADD of a zero vector gives 0", lowerExt(lx::ERSADD, 0, 0, 1), {0, 0, 0, 5}, 0},
      {"ELENG", lowerExt(lx::ELENG, 0, 0, 1), {1, 2, 2, 0}, F(3)},
      {"ERLENG", lowerExt(lx::ERLENG, 0, 0, 1), {1, 2, 2, 0}, 0x3EAAAAAAu},
      {"ERLENG of a zero vector gives 0", lowerExt(lx::ERLENG, 0, 0, 1), {0, 0, 0, 0}, 0},
      {"ESUM of four negative zeros gives +0", lowerExt(lx::ESUM, 0, 0, 1), {-0.0f, -0.0f, -0.0f, -0.0f}, 0},
      {"ESUM", lowerExt(lx::ESUM, 0, 0, 1), {1, 2, 3, -10}, F(-4)},
      {"ESQRT of -4 passes the operand through", lowerExtLanes(lx::ESQRT, 1, 1, 0, 0), {0, -4, 0, 0}, F(-4)},
      {"ESQRT", lowerExtLanes(lx::ESQRT, 1, 2, 0, 0), {0, 0, 9, 0}, F(3)},
      {"ERSQRT of -4 passes the operand through", lowerExtLanes(lx::ERSQRT, 1, 0, 0, 0), {-4, 0, 0, 0}, F(-4)},
      {"ERSQRT of 4", lowerExtLanes(lx::ERSQRT, 1, 3, 0, 0), {0, 0, 0, 4}, F(0.5f)},
      {"ERSQRT of 0 gives 0", lowerExtLanes(lx::ERSQRT, 1, 0, 0, 0), {0, 0, 0, 0}, 0},
      {"ERCPR", lowerExtLanes(lx::ERCPR, 1, 0, 0, 0), {4, 0, 0, 0}, F(0.25f)},
      {"ERCPR of 0 gives 0", lowerExtLanes(lx::ERCPR, 1, 0, 0, 0), {0, 0, 0, 0}, 0},
      {"EATAN of 0 gives pi/4", lowerExtLanes(lx::EATAN, 1, 0, 0, 0), {0, 0, 0, 0}, 0x3F490FDBu},
      {"EATANxy with x 0 gives 0", lowerExt(lx::EATANxy, 0, 0, 1), {0, 5, 0, 0}, 0},
      {"EATANxy of y = 0 gives pi/4", lowerExt(lx::EATANxy, 0, 0, 1), {2, 0, 0, 0}, 0x3F490FDBu},
      {"EATANxz of z = 0 gives pi/4", lowerExt(lx::EATANxz, 0, 0, 1), {-3, 7, 0, 0}, 0x3F490FDBu},
      {"EEXP of 0 gives 1", lowerExtLanes(lx::EEXP, 1, 0, 0, 0), {0, 0, 0, 0}, F(1)},
      {"ESIN of 0 gives 0", lowerExtLanes(lx::ESIN, 1, 0, 0, 0), {0, 0, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.setVf(1, c.fs[0], c.fs[1], c.fs[2], c.fs[3]);
    rig.runPair(c.word, kUpperNop);
    EXPECT_EQ(rig.u().p, c.p);
    EXPECT_TRUE(rig.host.log.empty());
  }
  // The series approximate what they stand for near their intended range.
  struct Approx {
    const char* name;
    uint32_t word;
    float in;
    double expect;
  };
  // EATAN expects an already reduced argument t = (x - 1) / (x + 1), for which atan(x) = atan(t) +
  // pi/4. For t = 0.25 this is the arctangent of 1.25 / 0.75, about 1.0304.
  const std::vector<Approx> approx = {
      {"ESIN(pi/2)", lowerExtLanes(lx::ESIN, 1, 0, 0, 0), 1.5707964f, 1.0},
      {"ESIN(0.5)", lowerExtLanes(lx::ESIN, 1, 0, 0, 0), 0.5f, std::sin(0.5)},
      {"EEXP(1) is about e^-1", lowerExtLanes(lx::EEXP, 1, 0, 0, 0), 1.0f, std::exp(-1.0)},
      {"EEXP(0.25)", lowerExtLanes(lx::EEXP, 1, 0, 0, 0), 0.25f, std::exp(-0.25)},
      {"EATAN(t) is about atan(t) + pi/4 for a reduced argument", lowerExtLanes(lx::EATAN, 1, 0, 0, 0), 0.25f,
       std::atan(0.25) + std::atan(1.0)},
  };
  for (const Approx& c : approx) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.setVf(1, c.in, 0, 0, 0);
    rig.runPair(c.word, kUpperNop);
    // The series are cut short, so their results are held to an absolute tolerance and not to
    // exact bits as in the table above.
    EXPECT_NEAR(static_cast<double>(vutest::flt(rig.u().p)), c.expect, 2e-5);
  }
}

TEST(VuLower, EfuInstructionsFollowTheirLatencyAndMfpReadsTheCurrentP) {
  Rig rig;
  rig.setVf(1, 3, 4, 0, 0);
  // The old P is seeded with a value the ELENG cannot produce: 7, against the length of (3, 4, 0),
  // which is 5. Lanes x and y of VF2 then show which P each MFP saw.
  rig.u().p = bits(7.0f);
  rig.load({pairOf(lowerExt(lx::ELENG, 0, 0, 1), kUpperNop),  // P = 5 at 18
            pairOf(lowerExt(lx::MFP, X, 2, 0), kUpperNop),     // reads the old P at once
            pairOf(lowerExt(lx::WAITP, 0, 0, 0), kUpperNop),   // waits until 18
            pairOf(lowerExt(lx::MFP, Y, 2, 0), kUpperNop | kEBit), vutest::nopPair()});
  rig.start();
  EXPECT_EQ(rig.u().vf[2][0], bits(7.0f));
  EXPECT_EQ(rig.u().vf[2][1], bits(5.0f));
  EXPECT_EQ(rig.u().p, bits(5.0f));
  EXPECT_EQ(rig.u().cycle, 23u);  // WAITP issues at 18, the MFP at 19 lands at 23
}

TEST(VuLower, RandomNumberRegister) {
  struct Case {
    const char* name;
    uint32_t word;
    uint32_t rIn;
    uint32_t field;
    uint32_t rOut;
    bool writesVf;
  };
  // R keeps the exponent of 1.0 and has 23 random bits. RNEXT shifts them left and puts bit 4 xor
  // bit 22 into bit 0: from 0x10 alone comes 0x20 | 1 = 0x21, while with bits 4 and 22 both set
  // the feedback cancels and 0x20 remains. RINIT and RXOR take just the low 23 bits of the field.
  const std::vector<Case> cases = {
      {"RINIT with all bits set gives 0x3FFFFFFF", lowerExtLanes(lx::RINIT, 1, 2, 0, 0), 0x3F800000u, 0xFFFFFFFFu,
       0x3FFFFFFFu, false},
      {"RXOR", lowerExtLanes(lx::RXOR, 1, 2, 0, 0), 0x3F8000FFu, 0x12345678u, 0x3F800000u | ((0x12345678u ^ 0xFF) & 0x7FFFFF),
       false},
      {"RNEXT from 0x3F800001 gives 0x3F800002", lowerExt(lx::RNEXT, XYZW, 4, 0), 0x3F800001u, 0, 0x3F800002u, true},
      {"RNEXT feeds back bit 4", lowerExt(lx::RNEXT, XYZW, 4, 0), 0x3F800010u, 0, 0x3F800021u, true},
      {"RNEXT feeds back bit 22", lowerExt(lx::RNEXT, XYZW, 4, 0), 0x3FC00000u, 0, 0x3F800001u, true},
      {"RNEXT with both feedback bits set", lowerExt(lx::RNEXT, XYZW, 4, 0), 0x3FC00010u, 0, 0x3F800020u, true},
      {"RGET", lowerExt(lx::RGET, XYZW, 4, 0), 0x3F812345u, 0, 0x3F812345u, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.u().r = c.rIn;
    // The operand goes into z because the RINIT and RXOR words select field 2; the other forms do
    // not read it.
    rig.setVfBits(1, 0, 0, c.field, 0);
    rig.runPair(c.word, kUpperNop);
    EXPECT_EQ(rig.u().r, c.rOut);
    if (c.writesVf) {
      // RNEXT delivers the value after the step, so the vector register and R must agree. One lane
      // stands for the four that are written.
      EXPECT_EQ(rig.u().vf[4][2], c.rOut);
    }
  }
}

TEST(VuLower, XgkickStartsTheTransferWithTheZeroExtendedAddress) {
  Rig rig;
  const uint32_t tag[4] = {0x00008001u, 0x10000000u, 0, 0};  // EOP, NLOOP 1, NREG 1
  const uint32_t data[4] = {1, 2, 3, 4};
  rig.mem->putQword(1, 0x3FF, tag);
  // The tag occupies the last quadword, so the packet's data continues at quadword 0. This tests
  // the wrap inside a transfer as well as that of its start address.
  rig.mem->putQword(1, 0, data);
  rig.u().vi[2] = 0xFFFFFFFFu;  // qword 0xFFFF wraps to 0x3FF
  rig.runPair(lowerExt(lx::XGKICK, 0, 0, 2), kUpperNop);
  ASSERT_EQ(rig.host.packets.size(), 1u);
  // 16 bytes of tag plus one loop of one register, 16 bytes more. The host must receive them as
  // one contiguous packet although they lie at opposite ends of memory.
  ASSERT_EQ(rig.host.packets[0].bytes.size(), 32u);
  EXPECT_EQ(std::memcmp(rig.host.packets[0].bytes.data(), tag, 16), 0);
  EXPECT_EQ(std::memcmp(rig.host.packets[0].bytes.data() + 16, data, 16), 0);
}

TEST(VuLower, WordsThatDoNothingAndReservedWords) {
  for (uint32_t word : {0u, kLowerNop}) {
    Rig rig;
    rig.runPair(word, kUpperNop);
    EXPECT_TRUE(rig.host.log.empty());
    // Two pairs have run, the one under test and the one after it, so the word neither branched
    // nor stopped the program early.
    EXPECT_EQ(rig.u().pc, 0x10u);
  }
  // Reserved codes reach the report through the executor too (the loop
  // reports them itself before they issue).
  for (uint32_t word : {0x41u << 25, 0x02u << 25, lowerFn(0x33, 1, 2, 3), lowerExt(0x44, 0, 0, 0),
                        lowerExt(lx::XGKICK, 0, 0, 1)}) {
    SCOPED_TRACE(word);
    // VU0 is chosen because XGKICK is reserved there, whereas on VU1 the same instruction starts a
    // transfer.
    Rig rig(0);
    // Called directly, bypassing the execution loop, so that the executor's own handling of these
    // words is reached. It must log exactly one report and ask the unit to stop.
    rig.u().executeLower(word, rig.mem->vu0Data, 4096, nullptr, nullptr, kUpperNop);
    ASSERT_EQ(rig.host.log.size(), 1u);
    EXPECT_NE(rig.host.log[0].find("[VU0 reserved lower]"), std::string::npos);
    EXPECT_TRUE(rig.u().stopRequested);
  }
}

}  // namespace
