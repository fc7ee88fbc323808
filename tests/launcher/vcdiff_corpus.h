#pragma once

// Files to make patches between: a text-like source (so that xdelta3 finds
// matches and LZMA has something to compress) and a target made from it by
// insertions, deletions, moved blocks and scattered byte changes.

#include <algorithm>
#include <cstdint>
#include <string>

namespace zant::test::vcd {

class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return s_;
  }
  uint64_t below(uint64_t n) { return next() % n; }

 private:
  uint64_t s_;
};

inline std::string corpusSource(size_t size, uint64_t seed) {
  Rng rng(seed);
  std::string words[512];
  for (std::string& w : words) {
    const size_t n = 2 + rng.below(9);
    for (size_t i = 0; i < n; ++i) w += char('a' + rng.below(26));
  }
  std::string out;
  out.reserve(size + 16);
  while (out.size() < size) {
    if (rng.below(64) == 0) {  // now and then a run of binary noise
      for (size_t i = 0, n = 16 + rng.below(400); i < n; ++i) out += char(rng.next());
    }
    out += words[rng.below(512)];
    out += rng.below(12) ? ' ' : '\n';
  }
  out.resize(size);
  return out;
}

// About `edits` changes spread over the whole file.
inline std::string corpusTarget(const std::string& source, size_t edits, uint64_t seed) {
  Rng rng(seed);
  std::string out;
  out.reserve(source.size() + source.size() / 8);
  const size_t step = source.size() / (edits + 1) + 1;
  size_t at = 0;
  while (at < source.size()) {
    const size_t keep = std::min(source.size() - at, step / 2 + size_t(rng.below(step)));
    out.append(source, at, keep);
    at += keep;
    switch (rng.below(4)) {
      case 0:  // new bytes
        for (size_t i = 0, n = 1 + rng.below(3000); i < n; ++i) out += char('A' + rng.below(40));
        break;
      case 1:  // a deletion
        at += rng.below(2000);
        break;
      case 2: {  // a block from anywhere else in the source
        const size_t from = size_t(rng.below(source.size()));
        out.append(source, from, std::min(source.size() - from, size_t(100 + rng.below(20000))));
        break;
      }
      default:  // a few changed bytes
        for (int i = 0; i < 8 && !out.empty(); ++i) out[out.size() - 1 - size_t(rng.below(std::min<size_t>(out.size(), 64)))] ^= 0x20;
        break;
    }
  }
  return out;
}

}  // namespace zant::test::vcd
