// UNPACK: the format table, sign and zero extension, skipping and filling
// writes, the mask fields, offset and difference mode, wrapping, TOPS, cut
// blocks; and the fast loops against the general steps, also at the very
// end of their buffer and of data memory.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>

#include "tests/support/guarded_buffer.h"
#include "tests/vu/vif_stream.h"
#include "vu/vif_services.h"
#include "vu/vif_unpack.h"

namespace {

using namespace viftest;

// The words made by before() start with 0xA, so this value cannot be confused with untouched
// memory. An expectation cannot ask for this exact number as a result, because the check swaps it
// for the old word.
constexpr uint32_t KEEP = 0x4B454550;  // "component unchanged" in an expectation

// The data memory before each case: every word tells its qword and lane.
uint32_t before(uint32_t qword, uint32_t lane) { return 0xA0000000u | (qword << 4) | lane; }

// One qword the block must change, or at least touch, with its four lanes in X, Y, Z, W order. A
// qword without an entry is required to stay as it was, so a case has to list every target.
struct Expect {
  uint32_t qword;
  std::array<uint32_t, 4> value;
};

// The cases fill this aggregate by position, so the order of the fields is part of the table: a
// new field belongs at the end, with a default. An explicit {} in a case overrides the default
// too; for row and col it means four zeros, not the values given here.
struct UnpackCase {
  // Also becomes the googletest parameter name, so it has to be unique in the suite and hold just
  // letters, digits and underscores.
  std::string name;
  uint32_t format;
  uint32_t imm;  // ADDR, USN, FLG
  uint32_t num;
  std::vector<uint8_t> block;
  std::vector<Expect> expect;
  bool masked = false;
  // CL sits in the low byte and WL in the next one: 0x0204 is CL 4, WL 2, which skips, and 0x0402
  // is CL 2, WL 4, which fills.
  uint32_t cycle = 0x0101;
  // 1 adds ROW to the data, 2 adds it and stores the sum back in ROW, 0 and 3 add nothing.
  uint32_t mode = 0;
  // Two bits for a component and one byte for a row of the write cycle, X lowest. It has an effect
  // just when masked is set, since that puts the mask bit in the command.
  uint32_t mask = 0;
  std::array<uint32_t, 4> row = {0x10, 0x20, 0x30, 0x40};
  std::array<uint32_t, 4> col = {0xC0, 0xC1, 0xC2, 0xC3};
  // Left empty, ROW must come out as it went in; the difference mode cases that accumulate give
  // the sums here.
  std::optional<std::array<uint32_t, 4>> rowAfter = std::nullopt;
  // Selects three things together: the memory size, the qword address mask, and whether FLG may
  // add TOPS.
  bool vu1 = true;
  uint32_t tops = 0;
  uint32_t blockBytes = 0;  // bytes the block takes; 0: the block's size
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// UnpackCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const UnpackCase& c, std::ostream* os) { *os << c.name; }

class UnpackCases : public ::testing::TestWithParam<UnpackCase> {};

// Runs one case through vifUnpack and then through vifUnpackGeneral against the same expectation,
// so an error shared by both still shows, which a comparison of the two alone would miss.
TEST_P(UnpackCases, WritesTheExpectedComponents) {
  const UnpackCase& c = GetParam();
  const uint32_t size = c.vu1 ? 0x4000 : 0x1000;
  std::vector<uint8_t> memory(size);
  for (uint32_t q = 0; q < size / 16; ++q)
    for (uint32_t l = 0; l < 4; ++l) {
      const uint32_t w = before(q, l);
      std::memcpy(memory.data() + 16 * q + 4 * l, &w, 4);
    }
  // Serves as a template: each pass works on its own copy, because difference mode changes ROW and
  // the second pass would otherwise start from the sums of the first.
  VifRegisters regs;
  regs.cycle = c.cycle;
  regs.mode = c.mode;
  regs.mask = c.mask;
  regs.tops = c.tops;
  std::copy(c.row.begin(), c.row.end(), regs.row);
  std::copy(c.col.begin(), c.col.end(), regs.col);

  // The block sits after a code word, with a trailing word the block must
  // not touch.
  std::vector<uint8_t> buffer(4 + c.block.size() + 4, 0xEE);
  std::fill_n(buffer.begin(), 4, 0);
  std::copy(c.block.begin(), c.block.end(), buffer.begin() + 4);
  // Both the starting point restored before each pass and the yardstick for the qwords that must
  // not change.
  const std::vector<uint8_t> reference = memory;
  for (bool general : {false, true}) {
    SCOPED_TRACE(general ? "general steps" : "fast path");
    memory = reference;
    VifRegisters r = regs;
    uint32_t pos = 4;
    // For example V4-32 with the mask on gives 0x60 | 0xC | 0x10 = 0x7C.
    const uint8_t cmd = static_cast<uint8_t>(0x60 | c.format | (c.masked ? kMasked : 0));
    const auto run = general ? vifUnpackGeneral : vifUnpack;
    // The address mask is the number of qwords less one: 0x4000 / 16 - 1 = 0x3FF and 0x1000 / 16 -
    // 1 = 0xFF. The buffer size passed includes the trailing word, so the block is not cut.
    ASSERT_TRUE(run(r, memory.data(), size, c.vu1 ? 0x3FF : 0xFF, c.vu1, cmd, static_cast<uint16_t>(c.imm),
                    static_cast<uint8_t>(c.num), buffer.data(), pos, static_cast<uint32_t>(buffer.size())));
    // packed() pads to whole words, so the size of the block already holds the rounding: five S-8
    // elements occupy 8 bytes and pos must go from 4 to 12.
    EXPECT_EQ(pos, 4 + (c.blockBytes ? c.blockBytes : c.block.size()));
    std::vector<bool> expected(size / 16);
    for (const Expect& e : c.expect) {
      expected[e.qword] = true;
      const auto got = qwordAt(memory.data(), e.qword);
      for (uint32_t l = 0; l < 4; ++l) {
        const uint32_t want = e.value[l] == KEEP ? before(e.qword, l) : e.value[l];
        EXPECT_EQ(got[l], want) << "qword " << e.qword << " lane " << l;
      }
    }
    // Looks at the whole of data memory, so a write to a wrong, skipped or wrongly wrapped address
    // is caught wherever it lands.
    for (uint32_t q = 0; q < size / 16; ++q)
      if (!expected[q]) {
        EXPECT_EQ(qwordAt(memory.data(), q), qwordAt(reference.data(), q)) << "qword " << q;
      }
    const std::array<uint32_t, 4> rowAfter = c.rowAfter.value_or(c.row);
    // The outer parentheses keep the commas inside the braces from being taken as separators of
    // the macro's arguments.
    EXPECT_EQ((std::array<uint32_t, 4>{r.row[0], r.row[1], r.row[2], r.row[3]}), rowAfter);
  }
}

// The byte 0x80 sign-extended to 32 bits, that is -128.
const uint32_t S8_NEG = 0xFFFFFF80u;

// Some results traced: CL 4, WL 2 puts write 2 at 0 + (2 / 2) * 4 + 0 = 4. Mask 0x80200802 has the
// row bytes 02, 08, 20, 80, so COL moves from X to W, and the fifth write stays on row 3. Mask
// 0x13 keeps X and takes Z from ROW, so just Y and W accumulate, 10 + 1 = 11. VIF0 reduces address
// 0x310 to 0x10, and VIF1 makes 0x10 + 0x200 = 0x210 with FLG. The raw bytes 12 34 replace the low
// half of 0xA0000000, giving 0xA0003412.
INSTANTIATE_TEST_SUITE_P(
    Formats, UnpackCases,
    ::testing::Values(
        UnpackCase{"s32_broadcasts", S32, 0x10, 2, packed<uint32_t>({0x11111111, 0x22222222}),
                   {{0x10, {0x11111111, 0x11111111, 0x11111111, 0x11111111}},
                    {0x11, {0x22222222, 0x22222222, 0x22222222, 0x22222222}}}},
        UnpackCase{"s16_signed", S16, 0, 1, packed<uint16_t>({0x8001}),
                   {{0, {0xFFFF8001, 0xFFFF8001, 0xFFFF8001, 0xFFFF8001}}}},
        UnpackCase{"s16_unsigned", S16, kUsn, 1, packed<uint16_t>({0x8001}),
                   {{0, {0x8001, 0x8001, 0x8001, 0x8001}}}},
        UnpackCase{"s8_signed", S8, 0, 1, packed<uint8_t>({0x80}), {{0, {S8_NEG, S8_NEG, S8_NEG, S8_NEG}}}},
        UnpackCase{"s8_unsigned", S8, kUsn, 1, packed<uint8_t>({0x80}), {{0, {0x80, 0x80, 0x80, 0x80}}}},
        UnpackCase{"s8_num5_takes_8_bytes", S8, kUsn, 5, packed<uint8_t>({1, 2, 3, 4, 5}),
                   {{0, {1, 1, 1, 1}}, {1, {2, 2, 2, 2}}, {2, {3, 3, 3, 3}}, {3, {4, 4, 4, 4}}, {4, {5, 5, 5, 5}}}},
        UnpackCase{"v2_32_keeps_z_w", V2_32, 3, 1, packed<uint32_t>({7, 8}), {{3, {7, 8, KEEP, KEEP}}}},
        UnpackCase{"v2_16_signed", V2_16, 0, 1, packed<uint16_t>({0xFFFF, 0x7FFF}),
                   {{0, {0xFFFFFFFF, 0x7FFF, KEEP, KEEP}}}},
        UnpackCase{"v2_8_unsigned", V2_8, kUsn, 2, packed<uint8_t>({0xFF, 0x01, 0x80, 0x7F}),
                   {{0, {0xFF, 1, KEEP, KEEP}}, {1, {0x80, 0x7F, KEEP, KEEP}}}},
        UnpackCase{"v3_32_keeps_w", V3_32, 0, 1, packed<uint32_t>({1, 2, 3}), {{0, {1, 2, 3, KEEP}}}},
        UnpackCase{"v3_16_signed", V3_16, 0, 1, packed<uint16_t>({0x8000, 1, 0xFFFE}),
                   {{0, {0xFFFF8000, 1, 0xFFFFFFFE, KEEP}}}},
        UnpackCase{"v3_8_num1_takes_4_bytes", V3_8, 0, 1, packed<uint8_t>({0x7F, 0x80, 0x01}),
                   {{0, {0x7F, S8_NEG, 1, KEEP}}}},
        UnpackCase{"v4_32_copies", V4_32, 0, 1, packed<uint32_t>({1, 2, 3, 4}), {{0, {1, 2, 3, 4}}}},
        UnpackCase{"v4_16_unsigned", V4_16, kUsn, 1, packed<uint16_t>({0x8000, 0xFFFF, 0, 5}),
                   {{0, {0x8000, 0xFFFF, 0, 5}}}},
        UnpackCase{"v4_8_signed", V4_8, 0, 1, packed<uint8_t>({0xFF, 0x00, 0x7F, 0x80}),
                   {{0, {0xFFFFFFFF, 0, 0x7F, S8_NEG}}}},
        UnpackCase{"v4_5_colours", V4_5, 0, 2, packed<uint16_t>({0x8421, 0x7FFF}),
                   {{0, {8, 8, 8, 0x80}}, {1, {0xF8, 0xF8, 0xF8, 0}}}},
        UnpackCase{"undecoded_0x3_copies_raw_bytes", 0x3, 0, 1, packed<uint8_t>({0x12, 0x34}),
                   {{0, {0xA0003412u, KEEP, KEEP, KEEP}}}},
        UnpackCase{"undecoded_0xb_copies_six_bytes", 0xB, 0, 1, packed<uint16_t>({0x1111, 0x2222, 0x3333}),
                   {{0, {0x22221111, 0xA0003333u, KEEP, KEEP}}}},
        // Offset mode: an undecoded vector keeps data memory; a mask field
        // still applies.
        UnpackCase{"undecoded_0x7_offset_mode_keeps", 0x7, 0, 1, packed<uint16_t>({1, 2}),
                   {{0, {KEEP, KEEP, KEEP, KEEP}}}, false, 0x0101, 1},
        UnpackCase{"undecoded_0x7_masked_row", 0x7, 0, 1, packed<uint16_t>({1, 2}), {{0, {0x10, KEEP, KEEP, KEEP}}},
                   true, 0x0101, 0, 0x1},
        // Write cycles.
        UnpackCase{"skipping_cl4_wl2", V4_32, 0, 4, labelled(1, 4),
                   {{0, {1, 0, 1 ^ 0x5A5A5A5Au, ~0u}},
                    {1, {1, 1, 1 ^ 0x5A5A5A5Au, ~1u}},
                    {4, {1, 2, 1 ^ 0x5A5A5A5Au, ~2u}},
                    {5, {1, 3, 1 ^ 0x5A5A5A5Au, ~3u}}},
                   false, 0x0204},
        UnpackCase{"filling_cl2_wl4_writes_row", S32, 0, 8, packed<uint32_t>({1, 2, 3, 4}),
                   {{0, {1, 1, 1, 1}},
                    {1, {2, 2, 2, 2}},
                    {2, {0x10, 0x20, 0x30, 0x40}},
                    {3, {0x10, 0x20, 0x30, 0x40}},
                    {4, {3, 3, 3, 3}},
                    {5, {4, 4, 4, 4}},
                    {6, {0x10, 0x20, 0x30, 0x40}},
                    {7, {0x10, 0x20, 0x30, 0x40}}},
                   false, 0x0402},
        UnpackCase{"filling_cl2_wl4_num5_three_vectors", S32, 0, 5, packed<uint32_t>({1, 2, 3}),
                   {{0, {1, 1, 1, 1}},
                    {1, {2, 2, 2, 2}},
                    {2, {0x10, 0x20, 0x30, 0x40}},
                    {3, {0x10, 0x20, 0x30, 0x40}},
                    {4, {3, 3, 3, 3}}},
                   false, 0x0402},
        UnpackCase{"cycle_zero_reads_as_one", S32, 0, 2, packed<uint32_t>({5, 6}),
                   {{0, {5, 5, 5, 5}}, {1, {6, 6, 6, 6}}}, false, 0},
        // Modes.
        UnpackCase{"difference_mode_accumulates", S32, 0, 3, packed<uint32_t>({1, 2, 3}),
                   {{0, {11, 11, 11, 11}}, {1, {13, 13, 13, 13}}, {2, {16, 16, 16, 16}}}, false, 0x0101, 2, 0,
                   {10, 10, 10, 10}, {}, std::array<uint32_t, 4>{16, 16, 16, 16}},
        UnpackCase{"offset_mode_adds", S32, 0, 3, packed<uint32_t>({1, 2, 3}),
                   {{0, {11, 11, 11, 11}}, {1, {12, 12, 12, 12}}, {2, {13, 13, 13, 13}}}, false, 0x0101, 1, 0,
                   {10, 10, 10, 10}},
        UnpackCase{"offset_mode_wraps_32_bits", S32, 0, 1, packed<uint32_t>({0xFFFFFFFF}),
                   {{0, {1, 2, 3, 4}}}, false, 0x0101, 1, 0, {2, 3, 4, 5}},
        UnpackCase{"v4_5_never_adds_row", V4_5, 0, 1, packed<uint16_t>({0x8421}), {{0, {8, 8, 8, 0x80}}}, false,
                   0x0101, 2},
        UnpackCase{"mode_3_adds_nothing", S32, 0, 1, packed<uint32_t>({1}), {{0, {1, 1, 1, 1}}}, false, 0x0101, 3},
        UnpackCase{"difference_mode_fill_writes_row_unchanged", S32, 0, 2, packed<uint32_t>({1}),
                   {{0, {11, 11, 11, 11}}, {1, {11, 11, 11, 11}}}, false, 0x0201, 2, 0, {10, 10, 10, 10}, {},
                   std::array<uint32_t, 4>{11, 11, 11, 11}},
        // Mask fields: X data, Y ROW, Z COL of the row, W kept.
        UnpackCase{"mask_e4_row0", V4_32, 0, 1, packed<uint32_t>({1, 2, 3, 4}), {{0, {1, 0x20, 0xC0, KEEP}}}, true,
                   0x0101, 0, 0xE4},
        UnpackCase{"mask_rows_follow_the_cycle", S32, 0, 5, packed<uint32_t>({1, 2, 3, 4, 5}),
                   {{0, {0xC0, 1, 1, 1}},
                    {1, {2, 0xC1, 2, 2}},
                    {2, {3, 3, 0xC2, 3}},
                    {3, {4, 4, 4, 0xC3}},
                    {4, {5, 5, 5, 0xC3}}},
                   true, 0x0505, 0, 0x80200802},
        UnpackCase{"mask_keeps_difference_sum_out", S32, 0, 1, packed<uint32_t>({1}), {{0, {KEEP, 11, 10, 11}}},
                   true, 0x0101, 2, 0x13, {10, 10, 10, 10}, {},
                   std::array<uint32_t, 4>{10, 11, 10, 11}},
        // Addresses.
        UnpackCase{"wraps_within_vu1", S32, 1020, 8, packed<uint32_t>({1, 2, 3, 4, 5, 6, 7, 8}),
                   {{1020, {1, 1, 1, 1}},
                    {1021, {2, 2, 2, 2}},
                    {1022, {3, 3, 3, 3}},
                    {1023, {4, 4, 4, 4}},
                    {0, {5, 5, 5, 5}},
                    {1, {6, 6, 6, 6}},
                    {2, {7, 7, 7, 7}},
                    {3, {8, 8, 8, 8}}}},
        UnpackCase{"vif1_flg_adds_tops", S32, kFlg | 0x10, 1, packed<uint32_t>({9}), {{0x210, {9, 9, 9, 9}}}, false,
                   0x0101, 0, 0, {}, {}, {}, true, 0x200},
        UnpackCase{"vif0_ignores_flg_and_masks_addr", S32, kFlg | 0x310, 1, packed<uint32_t>({9}),
                   {{0x10, {9, 9, 9, 9}}}, false, 0x0101, 0, 0, {}, {}, {}, false, 0x80}),
    [](const ::testing::TestParamInfo<UnpackCase>& info) { return info.param.name; });

// A block that does not fit is refused as a whole, not unpacked up to the cut. The position still
// advances by the full length, 4 + 16 = 20, one past the 19 bytes of the buffer, so a caller has
// to allow for a position beyond the end.
TEST(Unpack, BlockCutByTheBufferWritesNothingAndMovesPastIt) {
  std::vector<uint8_t> memory(0x4000, 0x5C);
  const std::vector<uint8_t> reference = memory;
  VifRegisters regs;
  // V4-16 NUM 2 takes 16 bytes; the buffer holds 15 of them.
  std::vector<uint8_t> buffer(4 + 15, 1);
  for (const auto run : {vifUnpack, vifUnpackGeneral}) {
    uint32_t pos = 4;
    EXPECT_FALSE(run(regs, memory.data(), 0x4000, 0x3FF, true, 0x6D, 0, 2, buffer.data(), pos, 19));
    EXPECT_EQ(pos, 20u);
    EXPECT_EQ(memory, reference);
  }
}

// The length depends on the vectors read, not on the writes. With CL 2, WL 4 and NUM 5, the first
// four writes read two vectors and the fifth reads one more: 3 * 4 = 12 bytes. Rounding comes
// last, over the whole block: three vectors of 6 bytes are 18, rounded to 20.
TEST(Unpack, BlockBytesFollowTheWriteCycle) {
  struct Case {
    uint32_t cycle, cmd, num, bytes;
  } cases[] = {
      {0x0101, 0x6C, 0, 4096},  // V4-32, NUM 0 = 256
      {0x0402, 0x60, 5, 12},    // filling CL 2 WL 4: three vectors
      {0x0204, 0x60, 4, 16},    // skipping: every cycle reads
      {0x0101, 0x62, 5, 8},     // S-8 rounded up to words
      {0x0101, 0x6A, 1, 4},     // V3-8
      {0x0101, 0x6B, 3, 20},    // undecoded 0xB: 6 bytes a vector
      {0x0101, 0x6F, 3, 8},     // V4-5
  };
  for (const Case& c : cases) {
    VifRegisters regs;
    regs.cycle = c.cycle;
    EXPECT_EQ(vifUnpackBlockBytes(regs, static_cast<uint8_t>(c.cmd), static_cast<uint8_t>(c.num)), c.bytes)
        << std::hex << c.cmd << " cycle " << c.cycle;
  }
}

// The steps of an UNPACK written out plainly, one component at a time: the
// model the random settings below are checked against.
void modelUnpack(VifRegisters& regs, uint8_t* mem, uint32_t mask, bool honourFlg, uint32_t cmd, uint32_t imm,
                 uint32_t numField, const uint8_t* src) {
  // Indexed by the format's four bits. The undecoded formats 0x3, 0x7 and 0xB count 2 bytes for
  // each component, while 0xF packs its four components into 2 bytes.
  static const uint32_t vectorBytes[16] = {4, 2, 1, 2, 8, 4, 2, 4, 12, 6, 3, 6, 16, 8, 4, 2};
  // The upper two bits give the number of components less one, the lower two the element size: 0
  // is 32 bits, 1 is 16, 2 is 8. Size 3 decodes just for V4, as V4-5.
  const uint32_t format = cmd & 0xF, vn = format >> 2, vl = format & 3, vb = vectorBytes[format];
  const bool m = cmd & 0x10, usn = imm & 0x4000, undecodedFormat = vl == 3 && vn != 3;
  const uint32_t num = numField ? numField : 256;
  uint32_t cl = regs.cycle & 0xFF, wl = (regs.cycle >> 8) & 0xFF;
  // Zero has to become one before the loop, which divides by wl and takes remainders of it.
  cl = cl ? cl : 1;
  wl = wl ? wl : 1;
  const uint32_t mode = regs.mode & 3;
  const uint32_t addr = imm & 0x3FF;
  // The sum is wrapped after TOPS is added, so a start near the end of memory comes round to the
  // beginning. Without FLG, or where it is not honoured, TOPS plays no part.
  const uint32_t start = honourFlg && (imm & 0x8000) ? (addr + (regs.tops & mask)) & mask : addr & mask;
  // Reads through memcpy because a block may start at any byte. The signed casts extend 0x8001 to
  // 0xFFFF8001; with USN it stays 0x8001.
  auto element = [&](const uint8_t* p, uint32_t c) -> uint32_t {
    if (vl == 0) {
      uint32_t w;
      std::memcpy(&w, p + 4 * c, 4);
      return w;
    }
    if (vl == 1) {
      uint16_t h;
      std::memcpy(&h, p + 2 * c, 2);
      return usn ? h : uint32_t(int32_t(int16_t(h)));
    }
    return usn ? p[c] : uint32_t(int32_t(int8_t(p[c])));
  };
  // Counts qwords written, so filling writes use up NUM without consuming any of the block. The
  // source is not bounds-checked here: the caller must supply up to 256 * 16 = 4096 bytes.
  for (uint32_t i = 0; i < num; ++i) {
    // When CL is at least WL, each group of WL writes starts CL qwords after the last, leaving
    // gaps. When filling, the writes are contiguous. The mask is applied to each target, so a
    // block can wrap midway.
    const uint32_t target = (cl >= wl ? start + (i / wl) * cl + i % wl : start + i) & mask;
    uint32_t* t = reinterpret_cast<uint32_t*>(mem + 16 * target);
    // In a filling cycle the first CL writes take data and the other WL - CL do not: with CL 2 and
    // WL 4, writes 0, 1, 4 and 5 read.
    const bool data = cl >= wl || i % wl < cl;
    // Both start from the memory's present contents. Components that V2 and V3 do not supply
    // therefore hold their old value in dec, and in modes 1 and 2 that old value has ROW added
    // like any other.
    uint32_t cur[4], dec[4];
    std::memcpy(cur, t, 16);
    std::memcpy(dec, t, 16);
    bool decoded = false;
    if (data) {
      const uint8_t* v = src;
      // Advances before masks are looked at: a vector whose components are all masked away is
      // still consumed.
      src += vb;
      if (undecodedFormat) {
        // The raw copy replaces just vb bytes and skips the component loop. With a mask or an
        // adding mode, decoded stays false instead, and unmasked components keep their memory.
        if (!m && (mode == 0 || mode == 3)) {
          std::memcpy(t, v, vb);
          continue;
        }
      } else if (format == 0xF) {
        uint16_t c;
        std::memcpy(&c, v, 2);
        // Each 5-bit field moves to the top of a byte, so 31 becomes 0xF8, not 0xFF. The top bit
        // becomes 0x80 or 0: 0x8421 gives 8, 8, 8, 0x80.
        dec[0] = (c & 0x1F) << 3;
        dec[1] = ((c >> 5) & 0x1F) << 3;
        dec[2] = ((c >> 10) & 0x1F) << 3;
        dec[3] = c & 0x8000 ? 0x80 : 0;
        decoded = true;
      } else if (vn == 0) {
        dec[0] = dec[1] = dec[2] = dec[3] = element(v, 0);
        decoded = true;
      } else {
        for (uint32_t c = 0; c <= vn; ++c) dec[c] = element(v, c);
        decoded = true;
      }
    }
    // The mask has four rows, so from the fourth write of a cycle onwards the last row is used
    // again.
    const uint32_t row = std::min(i % wl, 3u);
    for (uint32_t c = 0; c < 4; ++c) {
      // Mask 0xE4 in row 0 reads as 0, 1, 2, 3 for X to W: data, ROW, COL, keep. Without the mask
      // bit each field counts as 0.
      const uint32_t field = m ? (regs.mask >> (row * 8 + c * 2)) & 3 : 0;
      // The order of the tests matters: a mask field wins over a filling write, and filling wins
      // over an undecoded format. ROW is picked by component but COL by row of the cycle, so a
      // masked write can put one COL value in several lanes.
      uint32_t out;
      if (field == 1)
        out = regs.row[c];
      else if (field == 2)
        out = regs.col[row];
      else if (field == 3)
        out = cur[c];
      else if (!data)
        out = regs.row[c];
      else if (!decoded)
        out = cur[c];
      else {
        out = dec[c];
        // Reached just for unmasked, decoded data, which is why masked components and filling
        // writes leave ROW alone. V4-5 is excluded from the addition in both modes.
        if (format != 0xF && (mode == 1 || mode == 2)) {
          out += regs.row[c];
          // The sum carries over to the next vector: ROW 10 with the data 1, 2, 3 writes 11, 13,
          // 16. Unsigned arithmetic lets it wrap at 32 bits.
          if (mode == 2) regs.row[c] = out;
        }
      }
      t[c] = out;
    }
  }
}

// Random blocks under every kind of setting: vifUnpack (fast loops or
// general steps) against the model.
TEST(Unpack, EverySettingMatchesTheModel) {
  // The fixed seed makes a failing iteration repeatable, as long as the number and order of the
  // draws stay the same.
  std::mt19937 rng(777);
  auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
  // 4096 bytes is the longest block, 256 vectors of 16 bytes, so with pos at 0 no draw is cut
  // short.
  std::vector<uint8_t> a(0x4000), b(0x4000), stream(4096);
  for (int iteration = 0; iteration < 3000; ++iteration) {
    const bool vu1 = pick(2);
    const uint32_t size = vu1 ? 0x4000 : 0x1000, mask = vu1 ? 0x3FF : 0xFF;
    for (size_t i = 0; i < a.size(); i += 4) {
      const uint32_t w = static_cast<uint32_t>(rng());
      std::memcpy(a.data() + i, &w, 4);
    }
    for (uint8_t& x : stream) x = static_cast<uint8_t>(rng());
    b = a;
    VifRegisters regs;
    // Values 0 to 5 for both WL and CL reach the zero-reads-as-one rule, skipping, filling, and
    // cycles longer than the four mask rows.
    regs.cycle = (pick(6) << 8) | pick(6);
    regs.mode = pick(4);
    regs.mask = static_cast<uint32_t>(rng());
    regs.tops = pick(0x400);
    for (uint32_t& r : regs.row) r = static_cast<uint32_t>(rng());
    for (uint32_t& c : regs.col) c = static_cast<uint32_t>(rng());
    // 32 command values cover the 16 formats with and without the mask bit. NUM 0, which means
    // 256, is drawn more often than chance would give, so that full-length blocks are common.
    const uint32_t cmd = 0x60 | pick(32), imm = pick(0x10000), num = pick(6) == 0 ? 0 : pick(256);
    VifRegisters ra = regs, rb = regs;
    uint32_t pos = 0;
    ASSERT_TRUE(vifUnpack(ra, a.data(), size, mask, vu1, static_cast<uint8_t>(cmd), static_cast<uint16_t>(imm),
                          static_cast<uint8_t>(num), stream.data(), pos, static_cast<uint32_t>(stream.size())));
    modelUnpack(rb, b.data(), mask, vu1, cmd, imm, num, stream.data());
    ASSERT_TRUE(std::equal(a.begin(), a.begin() + size, b.begin()))
        << "iteration " << iteration << " cmd 0x" << std::hex << cmd << " imm 0x" << imm << " num " << std::dec
        << num << " cycle 0x" << std::hex << regs.cycle << " mode " << regs.mode << " mask 0x" << regs.mask;
    ASSERT_TRUE(std::equal(ra.row, ra.row + 4, rb.row)) << "iteration " << iteration;
  }
}

// Random blocks under random settings: the fast loops (taken whenever the
// settings allow) give the same memory and registers as the general steps.
TEST(Unpack, FastLoopsMatchTheGeneralSteps) {
  std::mt19937 rng(20240917);
  auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
  // Twice the longest block, which leaves room for the starting offset of up to 12 bytes.
  std::vector<uint8_t> a(0x4000), b(0x4000), stream(8192);
  for (int iteration = 0; iteration < 4000; ++iteration) {
    const bool vu1 = pick(2);
    const uint32_t size = vu1 ? 0x4000 : 0x1000;
    auto fill = [&](uint8_t* p, size_t n) {
      for (size_t i = 0; i < n; i += 4) {
        const uint32_t w = static_cast<uint32_t>(rng());
        std::memcpy(p + i, &w, 4);
      }
    };
    fill(a.data(), size);
    fill(stream.data(), stream.size());
    std::copy(a.begin(), a.begin() + size, b.begin());

    VifRegisters regs;
    // Mostly settings the fast loops take, the rest anything.
    const bool fastShape = pick(4) != 0;
    // Three iterations in four have equal CL and WL, a mode that adds nothing and no mask bit; the
    // remaining quarter may mix everything.
    const uint32_t cl = pick(6), wl = fastShape ? cl : pick(6);
    regs.cycle = (wl << 8) | cl;
    regs.mode = fastShape ? (pick(2) ? 3 : 0) : pick(4);
    regs.mask = static_cast<uint32_t>(rng());
    regs.tops = pick(0x400);
    for (uint32_t& r : regs.row) r = static_cast<uint32_t>(rng());
    for (uint32_t& c : regs.col) c = static_cast<uint32_t>(rng());
    const uint8_t cmd = static_cast<uint8_t>(0x60 | pick(16) | (!fastShape && pick(2) ? kMasked : 0));
    const uint16_t imm = static_cast<uint16_t>(pick(0x10000));
    const uint8_t num = static_cast<uint8_t>(pick(8) == 0 ? 0 : pick(256));
    // Starts the block at any byte alignment, so a loop that relied on aligned source data would
    // be exposed.
    const uint32_t offset = pick(13);

    VifRegisters ra = regs, rb = regs;
    uint32_t pa = offset, pb = offset;
    const bool okA = vifUnpack(ra, a.data(), size, vu1 ? 0x3FF : 0xFF, vu1, cmd, imm, num, stream.data(), pa,
                               static_cast<uint32_t>(stream.size()));
    const bool okB = vifUnpackGeneral(rb, b.data(), size, vu1 ? 0x3FF : 0xFF, vu1, cmd, imm, num, stream.data(), pb,
                                      static_cast<uint32_t>(stream.size()));
    ASSERT_TRUE(okA && okB);
    // Equal memory is not enough: a wrong end position would make the next code be read from the
    // wrong place.
    ASSERT_EQ(pa, pb);
    ASSERT_TRUE(std::equal(a.begin(), a.begin() + size, b.begin()))
        << "iteration " << iteration << " cmd 0x" << std::hex << int(cmd) << " imm 0x" << imm << " num "
        << std::dec << int(num) << " cycle 0x" << std::hex << regs.cycle << " mode " << regs.mode;
    ASSERT_TRUE(std::equal(ra.row, ra.row + 4, rb.row));
  }
}

// Every format, both extensions and every NUM, each block ending at the last
// byte before a page that faults and each data memory too, written up to its
// last qword or wrapping past it: the fast loops read nothing past their
// block, write nothing past data memory, and leave what the general steps
// leave.
TEST(Unpack, FastLoopsStayInsideTheirBlockAndDataMemory) {
  // Here the contents are arbitrary; what is exhaustive is the combination of format, extension,
  // length and the two start addresses.
  std::mt19937 rng(88);
  struct Memory {
    uint32_t size, mask;
  };
  for (const Memory m : {Memory{0x1000, 0xFF}, Memory{0x4000, 0x3FF}}) {
    zant::test::GuardedBuffer stream(4096), fast(m.size);
    std::vector<uint8_t> general(m.size), start(m.size);
    for (uint8_t& b : start) b = static_cast<uint8_t>(rng());
    for (size_t i = 0; i < stream.size(); ++i) stream.data()[i] = static_cast<uint8_t>(rng());
    for (uint32_t format = 0; format < 16; ++format) {
      for (const uint32_t usn : {0u, 0x4000u}) {
        // 256 becomes 0 when cast to the 8-bit field, which is the encoding for 256.
        for (uint32_t num = 1; num <= 256; ++num) {
          // With 256 qwords and NUM 5 the first address is 251, so the last write hits qword 255.
          // The second is 255 - 5 = 250, one short of the end. NUM 10 starts at 255 - 3 = 252 and
          // wraps after four writes.
          const uint32_t qwords = m.mask + 1;
          // Up to the last qword exactly, then from a few qwords before it.
          for (const uint32_t addr : {(qwords - num % qwords) % qwords, qwords - 1 - num % 7}) {
            // Both memories are restored for each block, so a mismatch belongs to the settings
            // printed with it and not to an earlier write.
            std::copy(start.begin(), start.end(), fast.data());
            general = start;
            VifRegisters ra, rb;
            ra.cycle = rb.cycle = 0x0101;
            const uint8_t cmd = static_cast<uint8_t>(0x60 | format);
            const uint16_t imm = static_cast<uint16_t>(usn | addr);
            const uint32_t bytes = vifUnpackBlockBytes(ra, cmd, static_cast<uint8_t>(num));
            // Uses the rounded length, so five S-8 elements start at 4096 - 8 = 4088 and their
            // padding ends the buffer. A wrong result from vifUnpackBlockBytes would show in the
            // checks of pa and pb below.
            uint32_t pa = 4096 - bytes, pb = pa;
            ASSERT_TRUE(vifUnpack(ra, fast.data(), m.size, m.mask, false, cmd, imm, static_cast<uint8_t>(num),
                                  stream.data(), pa, 4096));
            ASSERT_TRUE(vifUnpackGeneral(rb, general.data(), m.size, m.mask, false, cmd, imm,
                                         static_cast<uint8_t>(num), stream.data(), pb, 4096));
            ASSERT_EQ(pa, 4096u);
            ASSERT_EQ(pb, 4096u);
            ASSERT_TRUE(std::equal(general.begin(), general.end(), fast.data()))
                << "format 0x" << std::hex << format << " imm 0x" << imm << std::dec << " num " << num
                << " memory " << m.size;
          }
        }
      }
    }
  }
}

}  // namespace
