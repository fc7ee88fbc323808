// Instruction-pair decoding: a golden table of pairs and a sweep of every
// opcode against the reserved sets of each unit.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "tests/vu/vu_encode.h"
#include "tests/vu/vu_test_host.h"
#include "vu/vu_decode.h"

namespace {

using namespace vuenc;
using C = VuUnitClass;

// Checks the records that instruction decoding produces for each half of a pair: unit class,
// latency, registers read and written, and waits. Expected records are built with the chained
// calls of Op, and both sides are turned into text by describe, so one comparison covers the
// printed fields and a failure shows both records in full. A golden table pins hand-written pairs,
// including the hazards between the two halves. Two sweeps then fill the remaining bits of each
// opcode with random values and compare the reserved flag with lists of valid codes.
std::string describe(const VuOpInfo& o) {
  std::ostringstream s;
  s << "class=" << int(o.unitClass) << " lat=" << int(o.latency) << " viLat=" << int(o.viLatency) << " reads=[";
  for (unsigned k = 0; k < o.readCount; ++k) s << (k ? "," : "") << int(o.reads[k].reg) << ":" << int(o.reads[k].mask);
  s << "] write=" << int(o.writeReg) << ":" << int(o.writeMask) << std::hex << " viR=0x" << o.viReads << " viW=0x"
    << o.viWrites << std::dec << " accR=" << int(o.accReads) << " accW=" << int(o.accWrites) << " q=" << o.waitsQ
    << " p=" << o.waitsP << " int=" << o.integerViWrite << " reserved=" << o.reserved;
  return s.str();
}

// Builder for expected halves.
struct Op {
  // Value-initialised, so what a row does not mention is expected to be zero or false and is
  // compared as such.
  VuOpInfo o{};
  Op(C c, uint8_t latency) {
    o.unitClass = c;
    o.latency = latency;
  }
  // The record of a half with no effect: no class, no latency, no registers. With reserved() added
  // it is also what an invalid lower code must give.
  static Op none() { return Op(C::None, 0); }
  // The usual start for an upper half, where even a NOP is expected as Fmac with latency 4. Some
  // lower operations use it too, such as MOVE and MFIR.
  static Op fmac() { return Op(C::Fmac, 4); }
  // Appends as given, without the merging of VuOpInfo::addRead. A row must therefore list reads
  // already merged and in decode order, because describe prints them in that order: MAX with fs
  // and ft both VF7 has a single read(7, X | W).
  Op& read(uint8_t reg, uint8_t mask) {
    o.reads[o.readCount++] = VuRegRead{reg, mask};
    return *this;
  }
  Op& write(uint8_t reg, uint8_t mask) {
    o.writeReg = reg;
    o.writeMask = mask;
    return *this;
  }
  // Bit n stands for VIn, so VI1 and VI2 together are 1 << 1 | 1 << 2. The call replaces the
  // earlier value, so all registers go into one call.
  Op& viR(uint16_t bits) {
    o.viReads = bits;
    return *this;
  }
  // VI0 is never expected here; IAND into VI0 is listed with its reads but no write.
  Op& viW(uint16_t bits) {
    o.viWrites = bits;
    return *this;
  }
  // The ACC masks are kept apart from the VF reads. MADDA sets both accR and accW, while MADD,
  // which only consumes ACC, sets accR alone.
  Op& accR(uint8_t m) {
    o.accReads = m;
    return *this;
  }
  Op& accW(uint8_t m) {
    o.accWrites = m;
    return *this;
  }
  // A separate latency for the VI result of an operation that also loads a VF register: LQI
  // delivers VF data after 4 and its updated base register after 1.
  Op& viLat(uint8_t l) {
    o.viLatency = l;
    return *this;
  }
  Op& waitQ() {
    o.waitsQ = true;
    return *this;
  }
  Op& waitP() {
    o.waitsP = true;
    return *this;
  }
  // Marks VI writes made by integer arithmetic, MTIR or an address update. Loads and flag reads
  // such as ILW and FSAND write a VI register without it.
  Op& integer() {
    o.integerViWrite = true;
    return *this;
  }
  Op& reserved() {
    o.reserved = true;
    return *this;
  }
  // Lets a chain such as Op::fmac().read(1, 15) stand directly where a table row needs a VuOpInfo.
  operator VuOpInfo() const { return o; }
};

struct GoldenPair {
  const char* name;
  uint8_t unit;
  uint32_t lowerWord;
  uint32_t upperWord;
  VuOpInfo lower;
  VuOpInfo upper;
  // The VF register the upper half writes and the lower half reads or writes, or 0 for none. Zero
  // is free for that because writes to VF0 are not recorded.
  uint8_t touches;
  // The VF register both halves write, or 0. MADD into VF5 beside a MOVE that reads VF5 gives
  // touches 5 and same 0; beside an LQ into VF5 it gives 5 and 5.
  uint8_t same;
};

// Rows are chosen for cases where the plain operand fields mislead. An empty dest mask drops
// reads, but a bc operand still reads its lane: ADDbc + 2 reads Z of VF2. Register fields of VI
// operands keep only four bits, so 0x13 means VI3. CLIP reads xyz of fs and w of ft, which merge
// into one full read when both are the same register. WAITP and XGKICK are valid on VU1 and
// reserved on VU0.
const GoldenPair kGolden[] = {
    {"I bit hides any lower word", 1, 0xFFFFFFFFu, kIBit, Op::none(), Op::fmac().read(0, 8), 0, 0},
    {"lower NOP word", 1, kLowerNop, kUpperNop, Op::none(), Op::fmac(), 0, 0},
    {"lower zero word", 0, 0, kUpperNop, Op::none(), Op::fmac(), 0, 0},
    {"MADD into VF5 with MOVE reading VF5", 1, lowerExt(lx::MOVE, XYZW, 6, 5), upper(up::MADD, XYZW, 5, 1, 2),
     Op::fmac().read(5, 15).write(6, 15), Op::fmac().read(1, 15).read(2, 15).write(5, 15).accR(15), 5, 0},
    {"MADD into VF5 with LQ into VF5", 1, lower(lo::LQ, XYZW, 5, 3, 2), upper(up::MADD, XYZW, 5, 1, 2),
     Op(C::LoadStore, 4).write(5, 15).viR(1 << 3), Op::fmac().read(1, 15).read(2, 15).write(5, 15).accR(15), 5, 5},
    {"ADD into VF0 records no write", 1, lower(lo::LQ, XYZW, 0, 1), upper(up::ADD, XYZW, 0, 1, 2),
     Op(C::LoadStore, 4).viR(1 << 1), Op::fmac().read(1, 15).read(2, 15), 0, 0},
    {"ADD with empty dest reads nothing", 1, kLowerNop, upper(up::ADD, 0, 3, 1, 2), Op::none(), Op::fmac(), 0, 0},
    {"MADD with empty dest reads no ACC", 1, kLowerNop, upper(up::MADD, 0, 3, 1, 2), Op::none(), Op::fmac(), 0, 0},
    {"ADDbc reads the bc lane even with empty dest", 1, kLowerNop, upper(up::ADDbc + 2, 0, 3, 1, 2), Op::none(),
     Op::fmac().read(2, Z), 0, 0},
    {"MADDbc.w reads ACC by dest", 1, kLowerNop, upper(up::MADDbc + 3, X | Y, 4, 1, 2), Op::none(),
     Op::fmac().read(1, X | Y).read(2, W).write(4, X | Y).accR(X | Y), 0, 0},
    {"MULq reads only fs", 1, kLowerNop, upper(up::MULq, XYZ, 4, 1, 2), Op::none(),
     Op::fmac().read(1, XYZ).write(4, XYZ), 0, 0},
    {"MSUBi reads ACC", 1, kLowerNop, upper(up::MSUBi, W, 4, 1, 2), Op::none(),
     Op::fmac().read(1, W).write(4, W).accR(W), 0, 0},
    {"OPMSUB reads ft xyz", 1, kLowerNop, upper(up::OPMSUB, XYZ, 3, 1, 2), Op::none(),
     Op::fmac().read(1, XYZ).read(2, XYZ).write(3, XYZ).accR(XYZ), 0, 0},
    {"MAX fs = ft merges the read", 1, kLowerNop, upper(up::MAX, X | W, 3, 7, 7), Op::none(),
     Op::fmac().read(7, X | W).write(3, X | W), 0, 0},
    {"upper reserved opcode", 1, kLowerNop, 0x01E00030u, Op::none(), Op::fmac().reserved(), 0, 0},
    {"CLIP with fs = ft is one read", 1, kLowerNop, upperExt(ux::CLIP, XYZW, 3, 3), Op::none(),
     Op::fmac().read(3, 15), 0, 0},
    {"CLIP with distinct registers", 1, kLowerNop, upperExt(ux::CLIP, XYZW, 3, 4), Op::none(),
     Op::fmac().read(3, XYZ).read(4, W), 0, 0},
    {"MULAbc writes ACC", 1, kLowerNop, upperExt(ux::MULAbc + 1, XYZW, 3, 4), Op::none(),
     Op::fmac().read(3, 15).read(4, Y).accW(15), 0, 0},
    {"MADDA reads and writes ACC", 1, kLowerNop, upperExt(ux::MADDA, X, 3, 4), Op::none(),
     Op::fmac().read(3, X).read(4, X).accR(X).accW(X), 0, 0},
    {"OPMULA", 1, kLowerNop, upperExt(ux::OPMULA, XYZ, 3, 4), Op::none(),
     Op::fmac().read(3, XYZ).read(4, XYZ).accW(XYZ), 0, 0},
    {"ITOF4 into VF0 writes nothing", 1, kLowerNop, upperExt(ux::ITOF0 + 1, XYZW, 3, 0), Op::none(),
     Op::fmac().read(3, 15), 0, 0},
    {"FTOI12 with a hazard on its target", 1, lowerExt(lx::MR32, X, 9, 6), upperExt(ux::FTOI0 + 2, XYZW, 3, 6),
     Op::fmac().read(6, 15).write(9, X), Op::fmac().read(3, 15).write(6, 15), 6, 0},
    {"index 0x30 is empty", 1, kLowerNop, upperExt(0x30, XYZW, 3, 4), Op::none(), Op::fmac(), 0, 0},
    {"index 0x2B is reserved", 1, kLowerNop, upperExt(0x2B, XYZW, 3, 4), Op::none(), Op::fmac().reserved(), 0, 0},
    {"SQ", 1, lower(lo::SQ, X | Z, 4, 2, 5), kUpperNop, Op(C::LoadStore, 1).read(2, X | Z).viR(1 << 4), Op::fmac(),
     0, 0},
    {"ILW", 1, lower(lo::ILW, Y, 4, 2, 5), kUpperNop, Op(C::LoadStore, 4).viR(1 << 2).viW(1 << 4), Op::fmac(), 0, 0},
    {"ISW", 1, lower(lo::ISW, Y, 4, 2, 5), kUpperNop, Op(C::LoadStore, 1).viR(1 << 2 | 1 << 4), Op::fmac(), 0, 0},
    {"IADDIU takes the low four register bits", 1, lower(lo::IADDIU, 0, 0x13, 0x12, 7), kUpperNop,
     Op(C::Integer, 1).viR(1 << 2).viW(1 << 3).integer(), Op::fmac(), 0, 0},
    {"FCAND writes VI1", 1, flag24(lo::FCAND, 0x3F), kUpperNop, Op(C::Integer, 1).viW(1 << 1), Op::fmac(), 0, 0},
    {"FCSET", 1, flag24(lo::FCSET, 0x123456), kUpperNop, Op(C::Fmac, 4), Op::fmac(), 0, 0},
    {"FSSET", 0, flag12(lo::FSSET, 0, 0xFC0), kUpperNop, Op(C::Fmac, 4), Op::fmac(), 0, 0},
    {"FSAND", 1, flag12(lo::FSAND, 6, 0x0FF), kUpperNop, Op(C::Integer, 1).viW(1 << 6), Op::fmac(), 0, 0},
    {"FMOR", 1, lower(lo::FMOR, 0, 3, 2), kUpperNop, Op(C::Integer, 1).viR(1 << 2).viW(1 << 3), Op::fmac(), 0, 0},
    {"FCGET", 1, lower(lo::FCGET, 0, 3, 0), kUpperNop, Op(C::Integer, 1).viW(1 << 3), Op::fmac(), 0, 0},
    {"B", 1, branch(lo::B, 0, 0, -2), kUpperNop, Op(C::Branch, 0), Op::fmac(), 0, 0},
    {"BAL links", 1, branch(lo::BAL, 15, 0, 4), kUpperNop, Op(C::Branch, 1).viW(1 << 15), Op::fmac(), 0, 0},
    {"JR", 1, branch(lo::JR, 0, 9, 0), kUpperNop, Op(C::Branch, 0).viR(1 << 9), Op::fmac(), 0, 0},
    {"JALR", 1, branch(lo::JALR, 15, 9, 0), kUpperNop, Op(C::Branch, 1).viR(1 << 9).viW(1 << 15), Op::fmac(), 0, 0},
    {"IBNE", 1, branch(lo::IBNE, 2, 1, 3), kUpperNop, Op(C::Branch, 0).viR(1 << 1 | 1 << 2), Op::fmac(), 0, 0},
    {"IBGEZ with VI0", 1, branch(lo::IBGEZ, 0, 0, 3), kUpperNop, Op(C::Branch, 0), Op::fmac(), 0, 0},
    {"IADD", 1, lowerFn(lf::IADD, 3, 1, 2), kUpperNop, Op(C::Integer, 1).viR(1 << 1 | 1 << 2).viW(1 << 3).integer(),
     Op::fmac(), 0, 0},
    {"IADDI", 1, lowerFn(lf::IADDI, 0x1F, 1, 2), kUpperNop, Op(C::Integer, 1).viR(1 << 1).viW(1 << 2).integer(),
     Op::fmac(), 0, 0},
    {"IAND into VI0 records no write", 1, lowerFn(lf::IAND, 0, 1, 2), kUpperNop,
     Op(C::Integer, 1).viR(1 << 1 | 1 << 2).integer(), Op::fmac(), 0, 0},
    {"LQI with base VI0", 1, lowerExt(lx::LQI, XYZW, 4, 0), kUpperNop, Op(C::LoadStore, 4).write(4, 15).viLat(1).integer(),
     Op::fmac(), 0, 0},
    {"LQD", 1, lowerExt(lx::LQD, X, 4, 3), kUpperNop,
     Op(C::LoadStore, 4).write(4, X).viR(1 << 3).viW(1 << 3).viLat(1).integer(), Op::fmac(), 0, 0},
    {"SQI", 1, lowerExt(lx::SQI, XYZW, 5, 4), kUpperNop,
     Op(C::LoadStore, 1).read(4, 15).viR(1 << 5).viW(1 << 5).integer(), Op::fmac(), 0, 0},
    {"DIV lanes", 0, lowerExtLanes(lx::DIV, 1, 2, 3, 0), kUpperNop, Op(C::Fdiv, 7).read(1, Z).read(3, X), Op::fmac(),
     0, 0},
    {"SQRT reads only ft", 0, lowerExtLanes(lx::SQRT, 1, 2, 3, 3), kUpperNop, Op(C::Fdiv, 7).read(3, W), Op::fmac(),
     0, 0},
    {"RSQRT", 1, lowerExtLanes(lx::RSQRT, 4, 1, 4, 3), kUpperNop, Op(C::Fdiv, 13).read(4, Y | W), Op::fmac(), 0, 0},
    {"WAITQ", 0, lowerExt(lx::WAITQ, 0, 0, 0), kUpperNop, Op(C::Fdiv, 0).waitQ(), Op::fmac(), 0, 0},
    {"MTIR", 1, lowerExtLanes(lx::MTIR, 4, 1, 7, 0), kUpperNop, Op(C::Integer, 1).read(4, Y).viW(1 << 7).integer(),
     Op::fmac(), 0, 0},
    {"MFIR", 1, lowerExt(lx::MFIR, XYZW, 4, 7), kUpperNop, Op(C::Fmac, 4).write(4, 15).viR(1 << 7), Op::fmac(), 0, 0},
    {"ILWR", 1, lowerExt(lx::ILWR, X, 4, 7), kUpperNop, Op(C::LoadStore, 4).viR(1 << 7).viW(1 << 4), Op::fmac(), 0, 0},
    {"RNEXT", 0, lowerExt(lx::RNEXT, XYZW, 4, 0), kUpperNop, Op(C::Fmac, 4).write(4, 15), Op::fmac(), 0, 0},
    {"RXOR", 0, lowerExtLanes(lx::RXOR, 4, 3, 0, 0), kUpperNop, Op(C::Integer, 1).read(4, W), Op::fmac(), 0, 0},
    {"XTOP on VU0", 0, lowerExt(lx::XTOP, 0, 2, 0), kUpperNop, Op(C::Integer, 1).viW(1 << 2), Op::fmac(), 0, 0},
    {"XITOP on VU1", 1, lowerExt(lx::XITOP, 0, 2, 0), kUpperNop, Op(C::Integer, 1).viW(1 << 2), Op::fmac(), 0, 0},
    {"XGKICK on VU1", 1, lowerExt(lx::XGKICK, 0, 0, 3), kUpperNop, Op(C::Xgkick, 2).viR(1 << 3), Op::fmac(), 0, 0},
    {"XGKICK on VU0", 0, lowerExt(lx::XGKICK, 0, 0, 3), kUpperNop, Op::none().reserved(), Op::fmac(), 0, 0},
    {"MFP on VU1", 1, lowerExt(lx::MFP, XYZW, 5, 0), kUpperNop, Op(C::Fmac, 4).write(5, 15), Op::fmac(), 0, 0},
    {"ESADD", 1, lowerExt(lx::ESADD, 0, 0, 6), kUpperNop, Op(C::Efu, 11).read(6, XYZ), Op::fmac(), 0, 0},
    {"ERLENG", 1, lowerExt(lx::ERLENG, 0, 0, 6), kUpperNop, Op(C::Efu, 24).read(6, XYZ), Op::fmac(), 0, 0},
    {"EATANxy", 1, lowerExt(lx::EATANxy, 0, 0, 6), kUpperNop, Op(C::Efu, 54).read(6, X | Y), Op::fmac(), 0, 0},
    {"EATANxz", 1, lowerExt(lx::EATANxz, 0, 0, 6), kUpperNop, Op(C::Efu, 54).read(6, X | Z), Op::fmac(), 0, 0},
    {"ESUM", 1, lowerExt(lx::ESUM, 0, 0, 6), kUpperNop, Op(C::Efu, 12).read(6, 15), Op::fmac(), 0, 0},
    {"ERSQRT lane", 1, lowerExtLanes(lx::ERSQRT, 6, 2, 0, 0), kUpperNop, Op(C::Efu, 18).read(6, Z), Op::fmac(), 0, 0},
    {"ESIN", 1, lowerExtLanes(lx::ESIN, 6, 1, 0, 0), kUpperNop, Op(C::Efu, 29).read(6, Y), Op::fmac(), 0, 0},
    {"EEXP", 1, lowerExtLanes(lx::EEXP, 6, 0, 0, 0), kUpperNop, Op(C::Efu, 44).read(6, X), Op::fmac(), 0, 0},
    {"WAITP on VU1", 1, lowerExt(lx::WAITP, 0, 0, 0), kUpperNop, Op(C::Efu, 0).waitP(), Op::fmac(), 0, 0},
    {"WAITP on VU0", 0, lowerExt(lx::WAITP, 0, 0, 0), kUpperNop, Op::none().reserved(), Op::fmac(), 0, 0},
    {"lower opcode above 0x40", 1, 0x82000000u, kUpperNop, Op::none().reserved(), Op::fmac(), 0, 0},
};

TEST(VuDecode, GoldenPairs) {
  for (const GoldenPair& g : kGolden) {
    SCOPED_TRACE(g.name);
    auto unit = vutest::makeUnit(g.unit);
    // The pair goes into the second slot and the first stays zero, so a decoder that ignored the
    // address would return the wrong words. The lower word comes first in memory, the upper word
    // four bytes later.
    uint8_t micro[16] = {};
    std::memcpy(micro + 8, &g.lowerWord, 4);
    std::memcpy(micro + 12, &g.upperWord, 4);
    // Goes through the unit instead of decodeVuPair, so the choice of VU0 or VU1 rules comes from
    // the unit itself.
    const VuDecodedPair pair = unit->decodePair(micro, 8);
    EXPECT_EQ(pair.lowerWord, g.lowerWord);
    EXPECT_EQ(pair.upperWord, g.upperWord);
    EXPECT_EQ(describe(pair.lower), describe(g.lower));
    EXPECT_EQ(describe(pair.upper), describe(g.upper));
    // The casts make a failure print numbers; a uint8_t would be printed as a character.
    EXPECT_EQ(int(pair.lowerTouchesUpperDest), int(g.touches));
    EXPECT_EQ(int(pair.bothWriteSameRegister), int(g.same));
    EXPECT_EQ(pair.iBit, (g.upperWord >> 31) != 0);
  }
}

TEST(VuDecode, PairBitsComeFromTheUpperWord) {
  struct Case {
    uint32_t bits;
    bool i, e, d, t;
  };
  // Each flag is tried alone, so two swapped bits would show, and the last row sets three at once
  // to show that they do not exclude each other.
  const Case cases[] = {{kIBit, true, false, false, false}, {kEBit, false, true, false, false},
                        {kDBit, false, false, true, false}, {kTBit, false, false, false, true},
                        {0x20000000u, false, false, false, false},  // bit 29 is not used
                        {kEBit | kDBit | kTBit, false, true, true, true}};
  for (const Case& c : cases) {
    const VuDecodedPair p = decodeVuPair(kLowerNop, kUpperNop | c.bits, 1);
    EXPECT_EQ(p.iBit, c.i) << std::hex << c.bits;
    EXPECT_EQ(p.eBit, c.e) << std::hex << c.bits;
    EXPECT_EQ(p.dBit, c.d) << std::hex << c.bits;
    EXPECT_EQ(p.tBit, c.t) << std::hex << c.bits;
  }
}

// An empty mask takes no slot. X and W of VF3 merge into the first slot, VF4 takes the second, and
// VF5 is dropped because both are full.
TEST(VuDecode, AddReadMergesAndCapsAtTwoRegisters) {
  VuOpInfo o{};
  o.addRead(3, 0);
  EXPECT_EQ(o.readCount, 0);
  o.addRead(3, X);
  o.addRead(3, W);
  o.addRead(4, Y);
  o.addRead(5, Z);
  // Asserted before the slots are looked at, since entries from readCount on carry no meaning.
  ASSERT_EQ(o.readCount, 2);
  EXPECT_EQ(o.reads[0].reg, 3);
  EXPECT_EQ(o.reads[0].mask, X | W);
  EXPECT_EQ(o.reads[1].reg, 4);
}

// Valid codes of each table, as the instruction set lists them.
const std::set<uint32_t> kLowerMain = {0x00, 0x01, 0x04, 0x05, 0x08, 0x09, 0x10, 0x11, 0x12, 0x13, 0x14,
                                       0x15, 0x16, 0x17, 0x18, 0x1A, 0x1B, 0x1C, 0x20, 0x21, 0x24, 0x25,
                                       0x28, 0x29, 0x2C, 0x2D, 0x2E, 0x2F};
// Values of the low six bits under opcode 0x40, for those below 0x3C. They hold for both units.
const std::set<uint32_t> kLowerFunctions = {0x30, 0x31, 0x32, 0x34, 0x35};
// Indexes of the extended form, used when the low six bits are 0x3C or more; the test below
// computes them from two fields.
const std::set<uint32_t> kLowerExtBoth = {0x30, 0x31, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B,
                                          0x3C, 0x3D, 0x3E, 0x3F, 0x40, 0x41, 0x42, 0x43, 0x68, 0x69};
// Valid in addition to kLowerExtBoth, on VU1 only. The same words must come back reserved for VU0.
const std::set<uint32_t> kLowerExtVu1 = {0x64, 0x6C, 0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76,
                                         0x78, 0x79, 0x7A, 0x7B, 0x7C, 0x7D, 0x7E};

TEST(VuDecode, EveryLowerCodeAgainstTheReservedSets) {
  // A fixed seed keeps the words the same in every run, so a failure can be repeated.
  std::mt19937 rng(18);
  for (uint8_t unit : {uint8_t{0}, uint8_t{1}}) {
    for (uint32_t opcode = 0; opcode < 128; ++opcode) {
      // Fields that are no part of the code collapse to one pass. That leaves 127 plain opcodes,
      // 60 functions and 4 * 32 = 128 extended indexes, so 315 codes with four words each, or 1260
      // words per unit.
      for (uint32_t fn = 0; fn < (opcode == 0x40 ? 64u : 1u); ++fn) {
        for (uint32_t hi = 0; hi < (opcode == 0x40 && fn >= 0x3C ? 32u : 1u); ++hi) {
          // Four random fillings of the other fields per code.
          for (int k = 0; k < 4; ++k) {
            // The opcode fills the top seven bits and the mask keeps the random value to the 25
            // below.
            uint32_t word = opcode << 25 | (rng() & 0x01FFFFFFu);
            // Bits 0 to 5 select the function. They are overwritten after the random fill, or the
            // loop would not test the code it is counting.
            if (opcode == 0x40) word = (word & ~0x3Fu) | fn;
            // Bits 6 to 10 are the upper part of the extended index.
            if (opcode == 0x40 && fn >= 0x3C) word = (word & ~0x7C0u) | hi << 6;
            // Both words have valid codes but decode as no operation with class None, so they
            // would fail the class check below. Random bits could produce either one.
            if (word == 0 || word == kLowerNop) continue;
            bool valid;
            if (opcode == 0x40) {
              // The index joins bits 6 to 10 with the lowest two bits. For kLowerNop, 0x8000033c,
              // these are 12 and 0, which gives 12 * 4 + 0 = 0x30, a code in kLowerExtBoth.
              const uint32_t index = hi * 4 + (fn & 3);
              valid = fn >= 0x3C ? (kLowerExtBoth.count(index) || (unit == 1 && kLowerExtVu1.count(index)))
                                 : kLowerFunctions.count(fn) != 0;
            } else {
              valid = kLowerMain.count(opcode) != 0;
            }
            const VuOpInfo o = decodeLowerInstruction(word, unit);
            // An assertion, so the first wrong code ends the sweep instead of flooding the output.
            ASSERT_EQ(o.reserved, !valid) << "unit " << int(unit) << " word 0x" << std::hex << word;
            if (valid) {
              EXPECT_NE(o.unitClass, C::None) << std::hex << word;
            } else {
              // A reserved word must carry nothing from its random operand fields: no reads,
              // writes or latency, only the flag.
              EXPECT_EQ(describe(o), describe(Op::none().reserved())) << std::hex << word;
            }
            // Records never name VI0 or VF0 as written.
            EXPECT_EQ(o.viWrites & 1, 0);
            EXPECT_EQ(o.viReads & 1, 0);
            // Register 0 means that no VF write is recorded, so a leftover lane mask beside it
            // would contradict the record.
            if (o.writeReg == 0) {
              EXPECT_EQ(o.writeMask, 0);
            }
          }
        }
      }
    }
  }
}

TEST(VuDecode, EveryUpperCodeAgainstTheReservedSets) {
  std::mt19937 rng(1018);
  for (uint32_t opcode = 0; opcode < 64; ++opcode) {
    // Only the four opcodes from 0x3C up have an extended index. The sweep covers 60 + 4 * 32 =
    // 188 codes with eight words each.
    for (uint32_t hi = 0; hi < (opcode >= 0x3C ? 32u : 1u); ++hi) {
      for (int k = 0; k < 8; ++k) {
        // All bits above the opcode stay random, including the pair flags in the top bits, which
        // the half must ignore.
        uint32_t word = (rng() & ~0x3Fu) | opcode;
        if (opcode >= 0x3C) word = (word & ~0x7C0u) | hi << 6;
        const uint32_t index = hi * 4 + (opcode & 3);
        // Opcodes 0x30 to 0x3B are reserved, and so are the indexes above 0x30 and 0x2B. With hi
        // 10, opcode 0x3F gives 10 * 4 + 3 = 0x2B, reserved, while 0x3E gives 0x2A, valid.
        const bool valid = opcode < 0x30 || (opcode >= 0x3C && index <= 0x30 && index != 0x2B);
        const VuOpInfo o = decodeUpperInstruction(word);
        ASSERT_EQ(o.reserved, !valid) << std::hex << word;
        // Unlike a lower half, a reserved upper half keeps its class and latency, so this and the
        // next check apply to valid and invalid words alike.
        EXPECT_EQ(o.latency, 4) << std::hex << word;
        EXPECT_EQ(o.unitClass, C::Fmac) << std::hex << word;
        // The reserved flag comes with an otherwise idle record: random register and dest fields
        // must not turn into reads or writes, of ACC either.
        if (!valid) {
          EXPECT_EQ(o.readCount, 0);
          EXPECT_EQ(o.writeReg, 0);
          EXPECT_EQ(o.accReads | o.accWrites, 0);
        }
        // The upper half never touches VI registers.
        EXPECT_EQ(o.viReads | o.viWrites, 0);
        // Upper bits 25-31 play no part in the half.
        const VuOpInfo same = decodeUpperInstruction(word ^ 0xFE000000u);
        // The second word has all seven bits from 25 to 31 flipped, so each of them is seen as
        // both 0 and 1.
        EXPECT_EQ(describe(same), describe(o)) << std::hex << word;
        // A pair with the I bit never decodes its lower half.
        const VuDecodedPair p = decodeVuPair(rng(), word | kIBit, 1);
        // The random lower word may itself be a reserved code. The expected record is the plain
        // default one, so not even the reserved flag may be set.
        EXPECT_EQ(describe(p.lower), describe(VuOpInfo{}));
        // With no lower half there can be no overlap, whatever register the upper half writes.
        EXPECT_EQ(p.lowerTouchesUpperDest, 0);
        EXPECT_EQ(p.bothWriteSameRegister, 0);
      }
    }
  }
}

}  // namespace
