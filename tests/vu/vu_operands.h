#pragma once

// Random operands for the upper arithmetic, biased to the exponents where
// clamping, saturation, underflow and the acceptance limits of the four-lane
// path lie, and the words of the four-lane families.

#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <vector>

#include "tests/vu/vu_encode.h"
#include "vu/vu_core.h"

namespace vutest {

// The registers an upper instruction reads, and its destination before it
// runs, for units that are to start alike.
struct UpperRegisters {
  uint32_t a[4];  // VF[fs]
  uint32_t t[4];  // VF[ft]
  uint32_t c[4];  // ACC
  uint32_t d[4];  // VF[fd]
  uint32_t q;
  uint32_t i;

  // VF[fd], then VF[ft], then VF[fs] (a register named twice holds the
  // later), ACC, Q and I.
  void putInto(VuCore& u, uint32_t fs, uint32_t ft, uint32_t fd) const {
    std::memcpy(u.vf[fd], d, 16);
    std::memcpy(u.vf[ft], t, 16);
    std::memcpy(u.vf[fs], a, 16);
    std::memcpy(u.acc, c, 16);
    u.q = q;
    u.i = i;
  }
};

// The operands of a failure message (in the stream's number base).
inline std::ostream& operator<<(std::ostream& out, const UpperRegisters& r) {
  out << " fs " << r.a[0] << ' ' << r.a[1] << ' ' << r.a[2] << ' ' << r.a[3] << " ft " << r.t[0] << ' ' << r.t[1]
      << ' ' << r.t[2] << ' ' << r.t[3] << " acc " << r.c[0] << ' ' << r.c[1] << ' ' << r.c[2] << ' ' << r.c[3]
      << " q " << r.q << " i " << r.i;
  return out;
}

class Operands {
 public:
  explicit Operands(uint64_t seed) : rng_(seed) {}

  uint32_t pick(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }

  // A float field whose exponent is mostly at an edge of the model.
  uint32_t field() {
    static constexpr uint32_t kEdges[] = {0, 1, 2, 3, 24, 60, 100, 126, 127, 128, 150, 190, 230, 251, 252, 253, 254, 255};
    const uint32_t sign = pick(2) << 31;
    uint32_t exponent;
    switch (pick(4)) {
      case 0: exponent = pick(256); break;
      default: exponent = kEdges[pick(sizeof kEdges / sizeof kEdges[0])]; break;
    }
    uint32_t mantissa;
    switch (pick(5)) {
      case 0: mantissa = 0; break;
      case 1: mantissa = 0x7FFFFF; break;
      case 2: mantissa = 1; break;
      default: mantissa = static_cast<uint32_t>(rng_()) & 0x7FFFFF; break;
    }
    return sign | exponent << 23 | mantissa;
  }

  // The second operand of a field, often tied to the first so that exact
  // zeros, cancellations and the product-exponent limits come up.
  uint32_t relatedTo(uint32_t a) {
    const uint32_t ea = (a >> 23) & 0xFF;
    switch (pick(8)) {
      case 0: return a ^ 0x80000000u;  // negation
      case 1: return a;                // equal
      case 2: return pick(2) << 31;    // a signed zero
      case 3: {                        // an exponent sum near 379 or near the result's
        const int target = 376 + static_cast<int>(pick(8)) - static_cast<int>(ea);
        const uint32_t eb = target < 1 ? 1u : target > 254 ? 254u : static_cast<uint32_t>(target);
        return (pick(2) << 31) | eb << 23 | (static_cast<uint32_t>(rng_()) & 0x7FFFFF);
      }
      case 4: {  // a product near 2^-126 or near 1
        const int target = (pick(2) != 0 ? 127 : 254) - static_cast<int>(ea) + static_cast<int>(pick(5)) - 2;
        const uint32_t eb = target < 1 ? 1u : target > 254 ? 254u : static_cast<uint32_t>(target);
        return (pick(2) << 31) | eb << 23 | (static_cast<uint32_t>(rng_()) & 0x7FFFFF);
      }
      default: return field();
    }
  }

  uint64_t next() { return rng_(); }

  // Operands of an upper instruction: each second operand and ACC field often
  // tied to the first operand's, Q and I to one of its fields.
  UpperRegisters upperRegisters() {
    UpperRegisters r;
    for (unsigned f = 0; f < 4; ++f) {
      r.a[f] = field();
      r.t[f] = relatedTo(r.a[f]);
      r.c[f] = pick(3) == 0 ? relatedTo(r.a[f]) : field();
      r.d[f] = static_cast<uint32_t>(next());
    }
    r.q = relatedTo(r.a[pick(4)]);
    r.i = relatedTo(r.a[pick(4)]);
    return r;
  }

 private:
  std::mt19937_64 rng_;
};

// Destination-form opcodes and second-table indices of the four-lane families.
inline std::vector<uint32_t> familyWords() {
  std::vector<uint32_t> ops;
  for (uint32_t n = 0; n <= 15; ++n) ops.push_back(n);
  for (uint32_t n : {24u, 25u, 26u, 27u, 28u, 30u, 32u, 33u, 34u, 35u, 36u, 37u, 38u, 39u, 40u, 41u, 42u, 44u, 45u}) {
    ops.push_back(n);
  }
  std::vector<uint32_t> words;
  for (uint32_t n : ops) words.push_back(vuenc::upper(n, 0, 0, 0, 0));
  for (uint32_t n : ops) words.push_back(vuenc::upperExt(n, 0, 0, 0));
  return words;
}

}  // namespace vutest
