#pragma once

// The plural rule of a translation catalogue: an integer expression of one
// variable n in gettext's Plural-Forms notation, parsed and evaluated in one
// pass (no compiled form, no cache). Every value is unsigned 64-bit and wraps.
// No state: any thread may evaluate.

#include <cstdint>

namespace zant::lang {

struct PluralValue {
  uint64_t value = 0;
  bool valid = false;  // no syntax error and nothing but blanks after the expression
};

struct PluralFormula {
  // Evaluates the zero-terminated rule with the given n; a null text is
  // invalid. When invalid, value means nothing.
  static PluralValue evaluate(const char* text, uint64_t n);

  // Nesting limit of the conditional level (the whole text is the first).
  static constexpr int kMaxDepth = 64;
};

}  // namespace zant::lang
