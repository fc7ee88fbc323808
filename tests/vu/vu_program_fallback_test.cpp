// The upper executor of precompiled programs against the unit's own executor:
// the same result fields, MAC value, status bits, product bits and clip bits
// on random operands biased to the model's edge exponents, with the unit left
// exactly as it was; and the cases where the two are meant to differ.

#include <gtest/gtest.h>

#include <cfenv>
#include <cstring>
#include <memory>
#include <vector>

#include "tests/vu/vu_encode.h"
#include "tests/vu/vu_operands.h"
#include "tests/vu/vu_rig.h"
#include "vu/vu_float.h"
#include "vu/vu_program_frame.h"

namespace {

using namespace vuenc;
using vutest::bits;
using vutest::flt;

// Every upper word form worth comparing: the four-lane families, the outer
// products, MAX and MINI, the conversions, ABS and CLIP.
std::vector<uint32_t> upperForms() {
  std::vector<uint32_t> words = vutest::familyWords();
  for (uint32_t n : {up::OPMSUB, up::MAX, up::MINI, up::MAXi, up::MINIi, up::MAXbc, up::MAXbc + 3, up::MINIbc + 1}) {
    words.push_back(upper(n, 0, 0, 0, 0));
  }
  for (uint32_t n = ux::ITOF0; n < ux::ITOF0 + 8; ++n) words.push_back(upperExt(n, 0, 0, 0));
  for (uint32_t n : {ux::OPMULA, ux::ABS, ux::CLIP}) words.push_back(upperExt(n, 0, 0, 0));
  return words;
}

class Rounding {
 public:
  Rounding() : saved_(std::fegetround()) { std::fesetround(FE_TOWARDZERO); }
  ~Rounding() { std::fesetround(saved_); }

 private:
  int saved_;
};

std::vector<unsigned char> bytesOf(const VuCore& u) {
  const auto* p = reinterpret_cast<const unsigned char*>(&u);
  return std::vector<unsigned char>(p, p + sizeof(VuCore));
}

// What an upper executor could touch: the register block, the flag pool, the
// clip shadow, the current word and the stop flag. The whole unit is compared
// now and then as well.
struct Touchable {
  VuRegisterBlock registers;
  VuFlagEntry flags[8];
  uint32_t flagSlotsInUse, clipShadow, currentUpperWord;
  bool stopRequested;
  bool operator==(const Touchable& o) const {
    return std::memcmp(&registers, &o.registers, sizeof registers) == 0 &&
           std::memcmp(flags, o.flags, sizeof flags) == 0 && flagSlotsInUse == o.flagSlotsInUse &&
           clipShadow == o.clipShadow && currentUpperWord == o.currentUpperWord && stopRequested == o.stopRequested;
  }
};

Touchable touchable(const VuCore& u) {
  Touchable t;
  std::memcpy(&t.registers, &u.registerBlock(), sizeof t.registers);
  std::memcpy(t.flags, u.flagPipeline, sizeof t.flags);
  t.flagSlotsInUse = u.flagSlotsInUse;
  t.clipShadow = u.clipShadow;
  t.currentUpperWord = u.currentUpperWord;
  t.stopRequested = u.stopRequested;
  return t;
}

// The one flag entry the interpreter posted (null when it posted none).
const VuFlagEntry* postedEntry(const VuCore& u) {
  for (unsigned k = 0; k < 8; ++k) {
    if (u.flagSlotsInUse & (1u << k)) return &u.flagPipeline[k];
  }
  return nullptr;
}

TEST(VuProgramFallback, AgreesWithTheUnitsExecutorAndLeavesTheUnitAlone) {
  vutest::Recorder host;
  auto reference = vutest::makeUnit(1);
  auto program = vutest::makeUnit(1);
  auto frame = std::make_unique<VuProgramFrame>();
  const std::vector<uint32_t> forms = upperForms();
  vutest::Operands gen(0xFA11BAC5u);
  const Rounding rounding;

  int flagged = 0, replaced = 0, mismatches = 0;
  for (int n = 0; n < 200000 && mismatches < 5; ++n) {
    const uint32_t base = forms[gen.pick(static_cast<uint32_t>(forms.size()))];
    const bool secondTable = (base & 0x3F) >= 0x3C;
    const uint32_t fs = 1 + gen.pick(31);
    const uint32_t ft = gen.pick(8) == 0 ? fs : 1 + gen.pick(31);
    const uint32_t fd = gen.pick(8) == 0 ? fs : 1 + gen.pick(31);
    const uint32_t dest = gen.pick(8) == 0 ? 0xF : gen.pick(16);
    const uint32_t word = base | dest << 21 | ft << 16 | fs << 11 | (secondTable ? 0 : fd << 6);

    const vutest::UpperRegisters regs = gen.upperRegisters();
    for (VuCore* u : {reference.get(), program.get()}) {
      u->flagSlotsInUse = 0;
      std::memset(u->flagPipeline, 0, sizeof u->flagPipeline);
      u->clipShadow = 0;
      regs.putInto(*u, fs, ft, fd);
    }
    reference->nativeEnabled = gen.pick(2) == 0;
    program->currentUpperWord = ~word;
    frame->setUp(*program, 0);
    frame->fallbackResult.mac = 0xDEAD;  // a stale record is overwritten
    const bool whole = n % 1024 == 0;
    const std::vector<unsigned char> before = whole ? bytesOf(*program) : std::vector<unsigned char>{};
    const Touchable touchedBefore = touchable(*program);
    frame->executeUpper(word);
    reference->executeUpper(word);
    const VuFallbackResult& got = frame->fallbackResult;

    bool ok = touchable(*program) == touchedBefore && (!whole || bytesOf(*program) == before);
    const uint32_t low = word & 0x3F;
    const uint32_t index = ((word >> 6) & 0x1F) * 4 + (word & 3);
    const VuFlagEntry* posted = postedEntry(*reference);
    if (low >= 0x3C && index == ux::CLIP) {
      ok = ok && got.writesClip && posted != nullptr && got.clip == (posted->clip & 0x3Fu) && !got.writesFlags;
      for (float v : got.value) ok = ok && bits(v) == 0;
    } else {
      const uint32_t* target = vuUpperArith(word).toAcc ? reference->acc : reference->vf[secondTable ? ft : fd];
      for (unsigned f = 0; f < 4; ++f) {
        const bool on = (dest & (8u >> f)) != 0;
        ok = ok && bits(got.value[f]) == (on ? target[f] : 0u);
        if (on && target[f] != regs.d[f]) ++replaced;
      }
      ok = ok && got.writesFlags == (posted != nullptr) && !got.writesClip && got.clip == 0;
      if (posted != nullptr) {
        ++flagged;
        ok = ok && got.mac == posted->mac && got.statusBits == posted->statusBits &&
             got.productBits == posted->productBits;
      } else {
        ok = ok && got.mac == 0 && got.statusBits == 0 && got.productBits == 0;
      }
    }
    if (!ok) {
      ++mismatches;
      ADD_FAILURE() << std::hex << "word 0x" << word << regs << " mac " << got.mac;
    }
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_GT(flagged, 50000);
  EXPECT_GT(replaced, 100000);
  EXPECT_TRUE(host.log.empty());
}

struct Expected {
  const char* name;
  uint32_t word;
  uint32_t value[4];
  uint32_t mac, statusBits, productBits, clip;
  bool writesFlags, writesClip;
};

TEST(VuProgramFallback, RecordsOfTheEdgeCases) {
  vutest::Recorder host;
  auto unit = vutest::makeUnit(1);
  auto frame = std::make_unique<VuProgramFrame>();
  const Rounding rounding;
  VuCore& u = *unit;
  // VF1 x: 2^-126, the smallest normal; VF2 x: 0.5, so their product is tiny.
  const uint32_t vf1[4] = {0x00800000u, bits(3.0f), bits(2.0f), bits(7.0f)};
  const uint32_t vf2[4] = {bits(0.5f), bits(2.0f), bits(4.0f), bits(1.0f)};
  const uint32_t vf4[4] = {bits(2.0f), bits(-2.0f), bits(0.5f), bits(1.0f)};
  const uint32_t vf5[4] = {bits(1.0f), bits(-1.0f), 0x7F800001u, 0x80000000u};
  const uint32_t vf6[4] = {bits(2.0f), bits(-3.0f), bits(5.0f), 0u};
  const uint32_t tiny[4] = {0x0D800000u, 0, 0, 0};  // 2^-100
  std::memcpy(u.vf[1], vf1, 16);
  std::memcpy(u.vf[2], vf2, 16);
  std::memcpy(u.vf[4], vf4, 16);
  std::memcpy(u.vf[5], vf5, 16);
  std::memcpy(u.vf[6], vf6, 16);
  std::memcpy(u.vf[7], tiny, 16);
  u.vf[3][3] = bits(9.0f);
  u.acc[0] = bits(1.0f);
  constexpr uint32_t Z = kVuFlagZ, S = kVuFlagS, U = kVuFlagU;
  static const Expected kCases[] = {
      // x underflows to +0 with Z and U; w is 0 whatever VF3 holds.
      {"MUL.xyz", upper(up::MUL, XYZ, 3, 1, 2), {0, bits(6.0f), bits(8.0f), 0}, 0x0808, Z | U, 0, 0, true, false},
      // The product underflows, the sum is normal: only the product bits tell
      // (rounded toward zero, 1 less the tiny product is just below 1).
      {"MADD.x", upper(up::MADD, X, 3, 7, 7), {bits(1.0f), 0, 0, 0}, 0, 0, Z | U, 0, true, false},
      {"MSUB.x", upper(up::MSUB, X, 3, 7, 7), {0x3F7FFFFFu, 0, 0, 0}, 0, 0, Z | U, 0, true, false},
      {"ADD, empty mask", upper(up::ADD, 0, 3, 1, 2), {0, 0, 0, 0}, 0, 0, 0, 0, false, false},
      {"MAX.xyzw", upper(up::MAX, XYZW, 3, 5, 6), {bits(2.0f), bits(-1.0f), 0x7F800001u, 0}, 0, 0, 0, 0, false,
       false},
      {"CLIP", upperExt(ux::CLIP, XYZW, 4, 4), {0, 0, 0, 0}, 0, 0, 0, 0x09, false, true},
      {"SUB.y, negative", upper(up::SUB, Y, 3, 2, 1), {0, 0x80000000u | bits(1.0f), 0, 0}, 0x0040, S, 0, 0, true,
       false},
      {"NOP", kUpperNop, {0, 0, 0, 0}, 0, 0, 0, 0, false, false},
      {"opcode 50", upper(50, XYZW, 3, 1, 2), {0, 0, 0, 0}, 0, 0, 0, 0, false, false},
      {"second-table 0x2B", upperExt(0x2B, XYZW, 1, 2), {0, 0, 0, 0}, 0, 0, 0, 0, false, false},
  };
  frame->setUp(u, 0);
  const std::vector<unsigned char> before = bytesOf(u);
  for (const Expected& e : kCases) {
    SCOPED_TRACE(e.name);
    frame->executeUpper(upper(up::MUL, XYZW, 3, 1, 2));  // a record the next call must replace
    frame->executeUpper(e.word);
    const VuFallbackResult& r = frame->fallbackResult;
    for (unsigned f = 0; f < 4; ++f) EXPECT_EQ(bits(r.value[f]), e.value[f]) << "field " << f;
    EXPECT_EQ(r.mac, e.mac);
    EXPECT_EQ(r.statusBits, e.statusBits);
    EXPECT_EQ(r.productBits, e.productBits);
    EXPECT_EQ(r.clip, e.clip);
    EXPECT_EQ(r.writesFlags, e.writesFlags);
    EXPECT_EQ(r.writesClip, e.writesClip);
  }
  EXPECT_TRUE(bytesOf(u) == before);
  EXPECT_TRUE(host.log.empty());
  EXPECT_FALSE(u.stopRequested);
}

}  // namespace
