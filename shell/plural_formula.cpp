#include "shell/plural_formula.h"

namespace zant::lang {

namespace {

// One evaluation: recursive descent from the conditional down to a primary.
// Both sides of every operator are always read; a syntax error only sets
// `failed`, and reading goes on so that the cursor ends somewhere definite.
struct Parser {
  const char* cursor;
  uint64_t n;
  bool failed = false;
  int depth = 0;

  void skipBlanks() {
    while (*cursor == ' ' || *cursor == '\t') ++cursor;
  }
  bool take(char c) {
    skipBlanks();
    if (*cursor != c) return false;
    ++cursor;
    return true;
  }
  bool takePair(char a, char b) {
    skipBlanks();
    if (cursor[0] != a || cursor[1] != b) return false;
    cursor += 2;
    return true;
  }

  uint64_t conditional() {
    if (++depth > PluralFormula::kMaxDepth) {
      failed = true;
      --depth;
      return 0;
    }
    uint64_t v = orExpression();
    if (take('?')) {
      const uint64_t whenTrue = conditional();
      if (!take(':')) failed = true;
      const uint64_t whenFalse = conditional();
      v = v != 0 ? whenTrue : whenFalse;
    }
    --depth;
    return v;
  }

  uint64_t orExpression() {
    uint64_t v = andExpression();
    while (takePair('|', '|')) {
      const uint64_t r = andExpression();
      v = (v != 0 || r != 0) ? 1 : 0;
    }
    return v;
  }

  uint64_t andExpression() {
    uint64_t v = equality();
    while (takePair('&', '&')) {
      const uint64_t r = equality();
      v = (v != 0 && r != 0) ? 1 : 0;
    }
    return v;
  }

  uint64_t equality() {
    uint64_t v = relation();
    for (;;) {
      if (takePair('=', '=')) {
        v = v == relation() ? 1 : 0;
      } else if (takePair('!', '=')) {
        v = v != relation() ? 1 : 0;
      } else {
        return v;
      }
    }
  }

  uint64_t relation() {
    uint64_t v = sum();
    for (;;) {
      if (takePair('<', '=')) {
        v = v <= sum() ? 1 : 0;
      } else if (takePair('>', '=')) {
        v = v >= sum() ? 1 : 0;
      } else if (take('<')) {
        v = v < sum() ? 1 : 0;
      } else if (take('>')) {
        v = v > sum() ? 1 : 0;
      } else {
        return v;
      }
    }
  }

  uint64_t sum() {
    uint64_t v = product();
    for (;;) {
      if (take('+')) {
        v += product();
      } else if (take('-')) {
        v -= product();
      } else {
        return v;
      }
    }
  }

  uint64_t product() {
    uint64_t v = unary();
    for (;;) {
      if (take('*')) {
        v *= unary();
      } else if (take('/')) {
        const uint64_t d = unary();
        v = d ? v / d : 0;
      } else if (take('%')) {
        const uint64_t d = unary();
        v = d ? v % d : 0;
      } else {
        return v;
      }
    }
  }

  // A run of "!" is counted, not recursed into: a header line may hold
  // millions of them. An odd run negates the operand, an even one makes it
  // a truth value.
  uint64_t unary() {
    uint64_t nots = 0;
    for (;;) {
      skipBlanks();
      if (*cursor != '!') break;
      if (cursor[1] == '=') {  // "!=" cannot start an operand
        failed = true;
        return 0;
      }
      ++cursor;
      ++nots;
    }
    const uint64_t x = primary();
    if (nots == 0) return x;
    return (nots % 2 == 1) == (x == 0) ? 1 : 0;
  }

  uint64_t primary() {
    skipBlanks();
    const char c = *cursor;
    if (c == 'n') {
      ++cursor;
      return n;
    }
    if (c >= '0' && c <= '9') {
      uint64_t v = 0;
      while (*cursor >= '0' && *cursor <= '9') v = v * 10 + uint64_t(*cursor++ - '0');
      return v;
    }
    if (c == '(') {
      ++cursor;
      const uint64_t v = conditional();
      if (!take(')')) failed = true;
      return v;
    }
    failed = true;
    return 0;
  }
};

}  // namespace

PluralValue PluralFormula::evaluate(const char* text, uint64_t n) {
  if (!text) return {};
  Parser p{text, n};
  PluralValue result;
  result.value = p.conditional();
  p.skipBlanks();
  result.valid = !p.failed && *p.cursor == '\0';
  return result;
}

}  // namespace zant::lang
