// The four-lane path of the upper arithmetic against the per-field path: a
// randomised differential over about a million operand sets, biased to the
// exponents where clamping, saturation, underflow and the acceptance limits
// of the four-lane path lie.

#include <gtest/gtest.h>

#include <array>
#include <cfenv>
#include <cstring>
#include <random>
#include <vector>

#include "tests/vu/vu_encode.h"
#include "tests/vu/vu_operands.h"
#include "tests/vu/vu_test_host.h"
#include "vu/vu_decode.h"

namespace {

using namespace vuenc;
using vutest::familyWords;
using vutest::Operands;

struct Snapshot {
  uint32_t vf[32][4];
  uint32_t acc[4];
  VuFlagEntry flags[8];
  uint32_t flagSlotsInUse;
  bool stopped;
};

Snapshot snap(const VuCore& u) {
  Snapshot s;
  std::memcpy(s.vf, u.vf, sizeof s.vf);
  std::memcpy(s.acc, u.acc, sizeof s.acc);
  std::memcpy(s.flags, u.flagPipeline, sizeof s.flags);
  s.flagSlotsInUse = u.flagSlotsInUse;
  s.stopped = u.stopRequested;
  return s;
}

bool same(const Snapshot& a, const Snapshot& b) {
  if (std::memcmp(a.vf, b.vf, sizeof a.vf) != 0 || std::memcmp(a.acc, b.acc, sizeof a.acc) != 0) return false;
  if (a.flagSlotsInUse != b.flagSlotsInUse || a.stopped != b.stopped) return false;
  for (unsigned k = 0; k < 8; ++k) {
    if (!(a.flagSlotsInUse & (1u << k))) continue;
    const VuFlagEntry& x = a.flags[k];
    const VuFlagEntry& y = b.flags[k];
    if (x.readyCycle != y.readyCycle || x.issueCycle != y.issueCycle || x.mac != y.mac ||
        x.statusBits != y.statusBits || x.productBits != y.productBits || x.clip != y.clip || x.inUse != y.inUse ||
        x.writesMac != y.writesMac || x.writesStatus != y.writesStatus || x.writesSticky != y.writesSticky ||
        x.writesClip != y.writesClip) {
      return false;
    }
  }
  return true;
}

TEST(VuFourLane, BitIdenticalToThePerFieldPathOverAMillionOperandSets) {
  vutest::Recorder host;
  auto perField = vutest::makeUnit(1);
  auto fourLane = vutest::makeUnit(1);
  perField->nativeEnabled = false;
  fourLane->nativeEnabled = true;
  const std::vector<uint32_t> words = familyWords();
  Operands gen(0x5EEDF00Du);

  const int savedMode = std::fegetround();
  ASSERT_EQ(std::fesetround(FE_TOWARDZERO), 0);
  constexpr int kSets = 1000000;
  int accepted = 0;
  int acceptedWithFlags = 0;
  int mismatches = 0;
  for (int n = 0; n < kSets && mismatches < 5; ++n) {
    const uint32_t base = words[gen.pick(static_cast<uint32_t>(words.size()))];
    const uint32_t fs = 1 + gen.pick(31);
    const uint32_t ft = gen.pick(8) == 0 ? fs : gen.pick(32);
    const uint32_t fd = gen.pick(8) == 0 ? fs : gen.pick(32);
    const uint32_t dest = gen.pick(8) == 0 ? 0xF : gen.pick(16);
    const bool secondTable = (base & 0x3F) >= 0x3C;
    const uint32_t word = base | dest << 21 | ft << 16 | fs << 11 | (secondTable ? 0 : fd << 6);

    for (VuCore* u : {perField.get(), fourLane.get()}) {
      u->flagSlotsInUse = 0;
      std::memset(u->flagPipeline, 0, sizeof u->flagPipeline);
      u->stopRequested = false;
    }
    const vutest::UpperRegisters regs = gen.upperRegisters();
    for (VuCore* u : {perField.get(), fourLane.get()}) regs.putInto(*u, fs, ft, fd);

    perField->executeUpper(word);
    const Snapshot before = snap(*fourLane);
    const VuUpperArith arith = vuUpperArith(word);
    fourLane->currentUpperWord = word;
    const bool took = fourLane->tryFourLane(word, arith.kind, arith.second, arith.toAcc);
    if (took) {
      ++accepted;
      if (fourLane->flagSlotsInUse != 0) ++acceptedWithFlags;
    } else if (!same(before, snap(*fourLane))) {
      ADD_FAILURE() << "a declined four-lane attempt changed the unit, word 0x" << std::hex << word;
      ++mismatches;
      continue;
    } else {
      fourLane->executeUpper(word);
    }
    if (!same(snap(*perField), snap(*fourLane))) {
      ADD_FAILURE() << std::hex << "word 0x" << word << regs << (took ? " (four-lane)" : "");
      ++mismatches;
    }
  }
  std::fesetround(savedMode);
  EXPECT_EQ(mismatches, 0);
  // The differential means something only if the four-lane path ran often
  // (on vectors with AVX2, lane by lane without).
  EXPECT_GT(accepted, kSets / 10);
  EXPECT_GT(acceptedWithFlags, kSets / 20);
  EXPECT_TRUE(host.log.empty());
}

// Operand fields at the edges of the model: denormals, infinities, NaNs,
// the largest and smallest normal magnitudes, signed zeros and ordinary
// values, each with both signs.
constexpr uint32_t kSpecialFields[] = {
    0x00000000u, 0x80000000u, 0x00000001u, 0x807FFFFFu, 0x00800000u, 0x80800000u, 0x7F7FFFFFu, 0xFF7FFFFFu,
    0x7F800000u, 0xFF800000u, 0x7FC00000u, 0xFFFFFFFFu, 0x3F800000u, 0xBF800000u, 0x71800000u, 0x0D800000u,
    0x7EFFFFFFu, 0x01000000u, 0x40490FDBu, 0xC2F60000u,
};

// The handler a decoded pair keeps for each word of the four-lane families
// (one per row, broadcast field and xyzw or not) does what the per-field
// path does with the word: every form, field mask and broadcast field, with
// the flag entry pooled and landing at once, over special and random
// operands, fd and ft often equal to fs.
TEST(VuFourLane, HandlersChosenAtDecodeMatchThePerFieldPath) {
  vutest::Recorder host;
  auto perField = vutest::makeUnit(1);
  auto handled = vutest::makeUnit(1);
  perField->nativeEnabled = false;
  handled->nativeEnabled = true;
  Operands gen(0xDEC0DEu);
  auto operand = [&gen](uint32_t related) {
    switch (gen.pick(4)) {
      case 0: return kSpecialFields[gen.pick(sizeof kSpecialFields / sizeof kSpecialFields[0])];
      case 1: return gen.relatedTo(related);
      default: return gen.field();
    }
  };
  const int savedMode = std::fegetround();
  ASSERT_EQ(std::fesetround(FE_TOWARDZERO), 0);
  int runs = 0;
  int mismatches = 0;
  for (const uint32_t base : familyWords()) {
    const bool secondTable = (base & 0x3F) >= 0x3C;
    for (uint32_t dest = 0; dest < 16 && mismatches < 5; ++dest) {
      for (int n = 0; n < 96 && mismatches < 5; ++n) {
        const uint32_t fs = 1 + gen.pick(31);
        const uint32_t ft = gen.pick(4) == 0 ? fs : gen.pick(32);
        const uint32_t fd = gen.pick(4) == 0 ? fs : gen.pick(32);
        const uint32_t word = base | dest << 21 | ft << 16 | fs << 11 | (secondTable ? 0 : fd << 6);
        const VuUpperHandler handler = vuUpperHandler(word);
        ASSERT_NE(handler, nullptr);
        vutest::UpperRegisters regs;
        for (unsigned f = 0; f < 4; ++f) {
          regs.a[f] = operand(gen.field());
          regs.t[f] = operand(regs.a[f]);
          regs.c[f] = operand(regs.a[f]);
          regs.d[f] = static_cast<uint32_t>(gen.next());
        }
        regs.q = operand(regs.a[gen.pick(4)]);
        regs.i = operand(regs.a[gen.pick(4)]);
        const bool atOnce = (n & 1) != 0;
        for (VuCore* u : {perField.get(), handled.get()}) {
          u->flagSlotsInUse = 0;
          std::memset(u->flagPipeline, 0, sizeof u->flagPipeline);
          u->stopRequested = false;
          u->flagsAtOnce = atOnce;
          u->mac = 0x5A5A;
          u->status = 0xA5A;
          regs.putInto(*u, fs, ft, fd);
          u->currentUpperWord = word;
        }
        perField->executeUpper(word);
        handler(*handled, word);
        ++runs;
        if (!same(snap(*perField), snap(*handled)) || perField->mac != handled->mac ||
            perField->status != handled->status) {
          ADD_FAILURE() << std::hex << "word 0x" << word << (atOnce ? " (flags at once)" : "") << regs;
          ++mismatches;
        }
      }
    }
  }
  for (VuCore* u : {perField.get(), handled.get()}) u->flagsAtOnce = false;
  std::fesetround(savedMode);
  EXPECT_EQ(mismatches, 0);
  EXPECT_GT(runs, 50000);
  EXPECT_TRUE(host.log.empty());
}

}  // namespace

namespace {

// FTOI converts all four fields at once: each field must match the
// conversion of one clamped field, saturation and truncation included.
// Multiply-adds whose product meets ACC head on: where the zero is an exact
// cancellation (ACC's exponent above 63) the four-lane pass takes it; below,
// a residue under the smallest denormal may round to zero and the per-field
// path, which sees the underflow, must give the result. Either way the unit
// ends as the per-field path leaves it.
TEST(VuFourLane, MultiplyAddsCancellingAccMatchThePerFieldPath) {
  struct Case {
    const char* what;
    uint32_t a, t, c;  // fs, ft and ACC of fields x and z (c for the adding forms)
    bool fourLane;     // taken by the four-lane pass
  };
  const Case cases[] = {
      {"3 * 2 - 6", 0x40400000u, 0x40000000u, 0xC0C00000u, true},
      {"-3 * 2 + 6", 0xC0400000u, 0x40000000u, 0x40C00000u, true},
      {"1.5 * 2^-40 cancelled", 0x3FC00000u, 0x2B800000u, 0xACC00000u, true},
      {"ACC exponent 64 (2^-63)", 0x2F800000u, 0x30000000u, 0xA0000000u, true},
      {"ACC exponent 63 (2^-64)", 0x2F800000u, 0x2F800000u, 0x9F800000u, false},
      {"residue 2^-150 under the smallest ACC", 0x3F7FFFFFu, 0x00800000u, 0x80800000u, false},
      {"2^100 * 2^27 - 2^127", 0x71800000u, 0x4D000000u, 0xFF000000u, true},
      {"largest float cancelled", 0x7F7FFFFFu, 0x3F800000u, 0xFF7FFFFFu, true},
      {"ACC infinite, clamped to the largest", 0x7F7FFFFFu, 0x3F800000u, 0xFF800000u, true},
  };
  struct Form {
    uint32_t word;
    bool subtracts;
  };
  // fs = VF1, ft = VF2, fd = VF3; the broadcast forms read VF2.z.
  const Form forms[] = {
      {upper(up::MADD, XYZW, 3, 1, 2), false},        {upper(up::MSUB, XYZW, 3, 1, 2), true},
      {upper(up::MADDbc + 2, XYZW, 3, 1, 2), false},  {upper(up::MSUBbc + 2, XYZ, 3, 1, 2), true},
      {upperExt(ux::MADDA, XYZW, 1, 2), false},       {upperExt(ux::MSUBA, XYZW, 1, 2), true},
      {upperExt(ux::MADDAbc + 2, XYZW, 1, 2), false}, {upper(up::MADDbc + 2, X, 3, 1, 2), false},
  };
  vutest::Recorder host;
  auto perField = vutest::makeUnit(1);
  auto fourLane = vutest::makeUnit(1);
  perField->nativeEnabled = false;
  fourLane->nativeEnabled = true;
  const int savedMode = std::fesetround(FE_TOWARDZERO) == 0 ? FE_TONEAREST : -1;
  ASSERT_EQ(savedMode, FE_TONEAREST);
  for (const Case& k : cases) {
    for (const Form& form : forms) {
      SCOPED_TRACE(testing::Message() << k.what << ", word 0x" << std::hex << form.word);
      const uint32_t c = form.subtracts ? k.c ^ 0x80000000u : k.c;
      // x and z cancel; y is an ordinary sum, w has a zero factor.
      const uint32_t a[4] = {k.a, 0x3F800000u, k.a, 0x40000000u};
      const uint32_t t[4] = {k.t, 0x40000000u, k.t, 0x00000000u};
      const uint32_t acc[4] = {c, 0x3F800000u, c, 0x40400000u};
      for (VuCore* u : {perField.get(), fourLane.get()}) {
        u->flagSlotsInUse = 0;
        std::memset(u->flagPipeline, 0, sizeof u->flagPipeline);
        u->stopRequested = false;
        std::memcpy(u->vf[1], a, 16);
        std::memcpy(u->vf[2], t, 16);
        for (unsigned f = 0; f < 4; ++f) u->vf[3][f] = 0x12345678u + f;
        std::memcpy(u->acc, acc, 16);
      }
      perField->executeUpper(form.word);
      const VuUpperArith arith = vuUpperArith(form.word);
      fourLane->currentUpperWord = form.word;
      const bool took = fourLane->tryFourLane(form.word, arith.kind, arith.second, arith.toAcc);
      if (!took) fourLane->executeUpper(form.word);
      EXPECT_EQ(took, k.fourLane);
      EXPECT_TRUE(same(snap(*perField), snap(*fourLane)));
    }
  }
  std::fesetround(FE_TONEAREST);
  EXPECT_TRUE(host.log.empty());
}

// The executor a decoded pair keeps for each conversion word does what
// executeUpper does with it: every form (ABS too) and field mask, both ends
// of the range, special fields and integers, and the fields left alone; ft
// equal to fs converts every field from the old register.
TEST(VuFourLane, PairExecutorsOfTheConversionsMatchExecuteUpper) {
  vutest::Recorder host;
  auto direct = vutest::makeUnit(1);
  auto viaTable = vutest::makeUnit(1);
  Operands gen(0x17F0u);
  constexpr unsigned kSpecials = sizeof kSpecialFields / sizeof kSpecialFields[0];
  std::vector<std::array<uint32_t, 4>> values = {
      {0x4F000000u, 0xCF000001u, 0x3FC00000u, 0xBF7FFFFFu},  // 2^31, below -2^31, 1.5, -1
      {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0x00008000u}};  // as integers: both ends, -1, 2^15
  for (int n = 0; n < 24; ++n) {
    std::array<uint32_t, 4> v;
    for (uint32_t& f : v) {
      f = gen.pick(2) == 0 ? kSpecialFields[gen.pick(kSpecials)] : static_cast<uint32_t>(gen.next());
    }
    values.push_back(v);
  }
  std::vector<uint32_t> indices;
  for (uint32_t index = ux::ITOF0; index <= ux::FTOI0 + 3; ++index) indices.push_back(index);
  indices.push_back(ux::ABS);
  const int savedMode = std::fegetround();
  ASSERT_EQ(std::fesetround(FE_TOWARDZERO), 0);
  for (const uint32_t index : indices) {
    for (uint32_t dest = 0; dest < 16; ++dest) {
      for (const auto& value : values) {
        for (const uint32_t ft : {6u, 5u}) {
          const uint32_t word = upperExt(index, dest, 5, ft);
          SCOPED_TRACE(testing::Message() << "word 0x" << std::hex << word << " of " << value[0] << ' ' << value[1]
                                          << ' ' << value[2] << ' ' << value[3]);
          const VuUpperHandler handler = vuUpperHandler(word);
          ASSERT_NE(handler, nullptr);
          for (VuCore* u : {direct.get(), viaTable.get()}) {
            for (unsigned f = 0; f < 4; ++f) u->vf[6][f] = 0xA5A50000u + f;
            std::memcpy(u->vf[5], value.data(), 16);
            u->currentUpperWord = 0;
          }
          handler(*direct, word);
          viaTable->executeUpper(word);
          EXPECT_EQ(std::memcmp(direct->vf[6], viaTable->vf[6], 16), 0);
          EXPECT_EQ(std::memcmp(direct->vf[5], viaTable->vf[5], 16), 0);
          if (ft != 5) {
            EXPECT_EQ(std::memcmp(direct->vf[5], value.data(), 16), 0);
          }
          EXPECT_EQ(direct->currentUpperWord, word);
        }
      }
    }
  }
  std::fesetround(savedMode);
  // CLIP: its judgement goes into a flag entry.
  const uint32_t clipOf[][4] = {{0x40000000u, 0xC0000000u, 0x3F000000u, 0x3F800000u},   // x > w, y < -w
                                {0x3F000000u, 0x3F000000u, 0xBF000000u, 0x3F800000u}}; // inside
  for (const auto& v : clipOf) {
    const uint32_t word = upperExt(ux::CLIP, XYZ, 5, 5);
    const VuUpperHandler handler = vuUpperHandler(word);
    ASSERT_NE(handler, nullptr);
    for (VuCore* u : {direct.get(), viaTable.get()}) {
      std::memcpy(u->vf[5], v, 16);
      u->flagSlotsInUse = 0;
      std::memset(u->flagPipeline, 0, sizeof u->flagPipeline);
      u->currentUpperWord = 0;
    }
    handler(*direct, word);
    viaTable->executeUpper(word);
    EXPECT_EQ(direct->currentUpperWord, word);
    EXPECT_NE(direct->flagSlotsInUse, 0u);
    EXPECT_TRUE(same(snap(*direct), snap(*viaTable)));
  }
  EXPECT_TRUE(host.log.empty());
}

// MAX and MINI handlers compare raw bits on vectors: against executeUpper's
// field-by-field selection over every form, broadcast field and mask, with
// both signs, ties, +0 against -0 and the infinity and NaN patterns.
TEST(VuFourLane, MinMaxHandlersSelectAsExecuteUpper) {
  vutest::Recorder host;
  auto direct = vutest::makeUnit(1);
  auto viaTable = vutest::makeUnit(1);
  Operands gen(0x3A11u);
  constexpr unsigned kSpecials = sizeof kSpecialFields / sizeof kSpecialFields[0];
  std::vector<uint32_t> opcodes;
  for (uint32_t n = up::MAXbc; n < up::MINIbc + 4; ++n) opcodes.push_back(n);
  for (uint32_t n : {up::MAXi, up::MINIi, up::MAX, up::MINI}) opcodes.push_back(n);
  int mismatches = 0;
  for (const uint32_t opcode : opcodes) {
    for (uint32_t dest = 0; dest < 16; ++dest) {
      for (int n = 0; n < 64 && mismatches < 5; ++n) {
        const uint32_t fs = gen.pick(32);
        const uint32_t ft = gen.pick(4) == 0 ? fs : gen.pick(32);
        const uint32_t fd = gen.pick(4) == 0 ? fs : gen.pick(32);
        const uint32_t word = upper(opcode, dest, fd, fs, ft);
        const VuUpperHandler handler = vuUpperHandler(word);
        ASSERT_NE(handler, nullptr);
        uint32_t a[4], b[4], d[4];
        for (unsigned f = 0; f < 4; ++f) {
          a[f] = gen.pick(2) == 0 ? kSpecialFields[gen.pick(kSpecials)] : gen.field();
          b[f] = gen.pick(3) == 0 ? a[f] ^ (gen.pick(2) << 31) : gen.relatedTo(a[f]);
          d[f] = static_cast<uint32_t>(gen.next());
        }
        const uint32_t i = gen.relatedTo(a[gen.pick(4)]);
        for (VuCore* u : {direct.get(), viaTable.get()}) {
          std::memcpy(u->vf[fd], d, 16);
          std::memcpy(u->vf[ft], b, 16);
          std::memcpy(u->vf[fs], a, 16);
          u->i = i;
        }
        handler(*direct, word);
        viaTable->executeUpper(word);
        if (std::memcmp(direct->vf, viaTable->vf, sizeof direct->vf) != 0) {
          ADD_FAILURE() << std::hex << "word 0x" << word << " fs " << a[0] << ' ' << a[1] << ' ' << a[2] << ' ' << a[3]
                        << " ft " << b[0] << ' ' << b[1] << ' ' << b[2] << ' ' << b[3] << " i " << i;
          ++mismatches;
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_TRUE(host.log.empty());
}

// CLIP's handler judges the three fields on vectors: against executeUpper's
// field-by-field judgement for every special w (zeros and denormals give the
// smallest limit) and special or random x, y, z, with the judgements of
// earlier CLIPs shifting along in the clip flag's shadow.
TEST(VuFourLane, ClipHandlerJudgesAsExecuteUpper) {
  vutest::Recorder host;
  auto direct = vutest::makeUnit(1);
  auto viaTable = vutest::makeUnit(1);
  Operands gen(0xC11Bu);
  constexpr unsigned kSpecials = sizeof kSpecialFields / sizeof kSpecialFields[0];
  int mismatches = 0;
  for (unsigned w = 0; w < kSpecials; ++w) {
    for (int n = 0; n < 400 && mismatches < 5; ++n) {
      const uint32_t fs = gen.pick(32);
      const uint32_t ft = gen.pick(4) == 0 ? fs : gen.pick(32);
      const uint32_t word = upperExt(ux::CLIP, gen.pick(16), fs, ft);
      const VuUpperHandler handler = vuUpperHandler(word);
      ASSERT_NE(handler, nullptr);
      uint32_t v[4];
      for (uint32_t& f : v) f = gen.pick(2) == 0 ? kSpecialFields[gen.pick(kSpecials)] : gen.relatedTo(kSpecialFields[w]);
      const uint32_t shadow = static_cast<uint32_t>(gen.next()) & 0xFFFFFF;
      for (VuCore* u : {direct.get(), viaTable.get()}) {
        u->flagSlotsInUse = 0;
        std::memset(u->flagPipeline, 0, sizeof u->flagPipeline);
        u->clipShadow = shadow;
        u->cycle = static_cast<uint64_t>(n);
        std::memcpy(u->vf[fs], v, 16);
        u->vf[ft][3] = kSpecialFields[w];
      }
      handler(*direct, word);
      viaTable->executeUpper(word);
      if (!same(snap(*direct), snap(*viaTable)) || direct->clipShadow != viaTable->clipShadow ||
          direct->currentUpperWord != word) {
        ADD_FAILURE() << std::hex << "CLIP 0x" << word << " of " << v[0] << ' ' << v[1] << ' ' << v[2] << ' ' << v[3]
                      << " against w " << kSpecialFields[w] << ": shadow " << direct->clipShadow << ", expected "
                      << viaTable->clipShadow;
        ++mismatches;
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_TRUE(host.log.empty());
}

TEST(VuFourLane, FtoiMatchesTheOneFieldConversion) {
  vutest::Recorder host;
  auto unit = vutest::makeUnit(1);
  Operands gen(0xF701u);
  constexpr float kScales[4] = {1.0f, 16.0f, 4096.0f, 32768.0f};
  const int savedMode = std::fegetround();
  ASSERT_EQ(std::fesetround(FE_TOWARDZERO), 0);
  int mismatches = 0;
  for (int n = 0; n < 200000 && mismatches < 5; ++n) {
    const uint32_t form = gen.pick(4);
    const uint32_t dest = gen.pick(16);
    uint32_t value[4], before[4];
    for (unsigned f = 0; f < 4; ++f) {
      // Exponents near 2^31 / scale come up often: that is where the result
      // saturates.
      value[f] = gen.pick(3) == 0 ? (gen.pick(2) << 31 | (157 - 4 * form + gen.pick(3) - 1) << 23 |
                                     (static_cast<uint32_t>(gen.next()) & 0x7FFFFF))
                                  : gen.field();
      before[f] = static_cast<uint32_t>(gen.next());
    }
    std::memcpy(unit->vf[5], value, 16);
    std::memcpy(unit->vf[6], before, 16);
    unit->executeUpper(upperExt(ux::FTOI0 + form, dest, 5, 6));
    for (unsigned f = 0; f < 4; ++f) {
      const bool on = (dest & (8u >> f)) != 0;
      const uint32_t expected =
          on ? static_cast<uint32_t>(vuFloatToFixed(clampVuFloat(value[f]), kScales[form])) : before[f];
      if (unit->vf[6][f] != expected) {
        ADD_FAILURE() << std::hex << "FTOI form " << form << " field " << f << " of 0x" << value[f] << ": 0x"
                      << unit->vf[6][f] << ", expected 0x" << expected;
        ++mismatches;
      }
    }
  }
  std::fesetround(savedMode);
  EXPECT_EQ(mismatches, 0);
  EXPECT_TRUE(host.log.empty());
}

}  // namespace
