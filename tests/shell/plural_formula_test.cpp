// The Plural-Forms evaluator: its grammar and limits, and agreement with
// Python's gettext on the rules catalogues use.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "shell/plural_formula.h"
#include "tests/support/subprocess.h"

using zant::lang::PluralFormula;

namespace {

struct Case {
  std::string rule;
  uint64_t n;
  bool valid;
  uint64_t value;  // when valid
};

// Values are compared only when both sides call the rule valid, so a wrong verdict gives one
// failure, not two. The expectations are not fatal: the remaining cases still run.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const auto r = PluralFormula::evaluate(c.rule.c_str(), c.n);
    EXPECT_EQ(r.valid, c.valid) << '"' << c.rule << "\" at n = " << c.n;
    if (c.valid && r.valid) {
      EXPECT_EQ(r.value, c.value) << '"' << c.rule << "\" at n = " << c.n;
    }
  }
}

// nested(2) gives "((n))". The table uses it on both sides of the depth limit: 63 groups are
// evaluated, 64 are refused.
std::string nested(int groups) { return std::string(size_t(groups), '(') + "n" + std::string(size_t(groups), ')'); }

// Worked through: 21 ends in 1 and is not 11 modulo 100, giving 0; 22 ends in 2 and 22 >= 20,
// giving 1; 25 gives 2. 11 fails the first test through n%100 and the second through n%10, so it
// gives 2 as well.
const char kSlavic[] = "n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2";

}  // namespace

TEST(PluralFormula, ValuesAndErrors) {
  // Division and remainder by zero yield 0 and stay valid. Arithmetic is modulo 2^64: 2 * (2^64 -
  // 1) leaves 2^64 - 2. A chained conditional groups to the right, so "0 ? 1 : 0 ? 2 : 3" reaches
  // 3. Spaces and tabs may stand between tokens and at the end, but a line feed or a semicolon
  // makes the rule invalid.
  check({
      {"n != 1", 1, true, 0},
      {"n != 1", 0, true, 1},
      {"n != 1", 2, true, 1},
      {kSlavic, 21, true, 0},
      {kSlavic, 22, true, 1},
      {kSlavic, 25, true, 2},
      {kSlavic, 11, true, 2},
      {"1 ? 1 ? 1 ? 2 : 3 : 4 : 5", 0, true, 2},
      {"0 ? 1 : 0 ? 2 : 3", 0, true, 3},
      {"n % 0", 5, true, 0},
      {"n / 0", 5, true, 0},
      {"n - 2 < 5", 1, true, 0},  // 1 - 2 wraps to 2^64 - 1
      {"n - 2", 1, true, UINT64_MAX},
      {"n * 18446744073709551615", 2, true, UINT64_MAX - 1},
      {"18446744073709551617", 0, true, 1},  // 2^64 + 1 wraps
      {"010", 0, true, 10},
      {"!n", 0, true, 1},
      {"!!n", 7, true, 1},
      {"!!7", 0, true, 1},
      {"! ! n", 0, true, 0},
      {"! ! n", 5, true, 1},
      {"!\t!\t!n", 0, true, 1},
      {"!!=n", 0, false, 0},
      {"!=n", 0, false, 0},
      {"n !=1", 3, true, 1},
      {"n>=2 && n<=4", 3, true, 1},
      {"n > 2 || n < 1", 0, true, 1},
      {"n==1 ? 7 : n", 9, true, 9},  // a lone operand keeps its value
      {"10 - 3 - 2", 0, true, 5},     // left grouping
      {"100 / 10 / 5", 0, true, 2},
      {"2 + 3 * 4", 0, true, 14},
      {"n != 1 \t ", 1, true, 0},
      {"", 0, false, 0},
      {"(n", 0, false, 0},
      {"n ? 1", 1, false, 0},
      {"-1", 0, false, 0},
      {"n = 1", 1, false, 0},
      {"n != 1;", 1, false, 0},
      {"n\n", 1, false, 0},
      {"n & 1", 1, false, 0},
      {"x", 1, false, 0},
      {nested(63), 9, true, 9},
      {nested(64), 9, false, 0},
  });
  // Kept out of the table because Case holds a std::string, which cannot be built from a null
  // pointer.
  EXPECT_FALSE(PluralFormula::evaluate(nullptr, 1).valid);
}

// Runs of "!" are counted, not recursed into: a header line can hold millions.
TEST(PluralFormula, LongRunsOfNot) {
  // 10 << 20 is 10485760, an even number, so the run cancels out to a truth value: n = 3 becomes
  // 1, and one more "!" turns it to 0. The run alone is invalid for want of an operand.
  const std::string even(10u << 20, '!');
  check({{even + "n", 3, true, 1}, {even + "!n", 3, true, 0}, {even + "0", 0, true, 0}, {even, 0, false, 0}});
  std::string spaced;
  // 100001 is odd, so the result is a single negation: 0 gives 1 and 4 gives 0. The blanks check
  // that a run is still followed when its marks are not adjacent.
  for (int i = 0; i < 100001; ++i) spaced += "! ";
  check({{spaced + "n", 0, true, 1}, {spaced + "n", 4, true, 0}});
}

// The rules catalogues use, over n = 0 .. 10000, against Python's gettext
// (its arithmetic is unbounded, which no value of these rules reaches).
TEST(PluralFormula, AgreesWithPythonGettext) {
  const std::vector<std::string> rules = {
      "n != 1",
      "n > 1",
      kSlavic,
      "(n==1) ? 0 : (n>=2 && n<=4) ? 1 : 2",
      "n==0 ? 0 : n==1 ? 1 : n==2 ? 2 : n%100>=3 && n%100<=10 ? 3 : n%100>=11 ? 4 : 5",
      "n==1 ? 0 : n==2 ? 1 : (n>2 && n<7) ? 2 :(n>6 && n<11) ? 3 : 4",
      "n%10==1 && n%100!=11 ? 0 : n != 0 ? 1 : 2",
      "(n%10==1 && n%100!=11 ? 0 : n%10>=2 && (n%100<10 || n%100>=20) ? 1 : 2)",
  };
  constexpr int kLast = 10000;
  // After argv[0] and the script come the last n and then the rules; the output is read back as
  // one line per rule in that same order.
  std::vector<std::string> args = {ZANT_PYTHON3, ZANT_SOURCE_DIR "/tests/shell/oracles/plural_values.py",
                                   std::to_string(kLast)};
  args.insert(args.end(), rules.begin(), rules.end());
  const auto r = zant::test::runProcess(ZANT_PYTHON3, args);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::istringstream lines(r.out);
  for (const std::string& rule : rules) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << rule;
    std::istringstream values(line);
    std::string v;
    int mismatches = 0;
    for (uint64_t n = 0; std::getline(values, v, ','); ++n) {
      // Stops if the oracle prints values past n = 10000, which would mean the two sides no longer
      // cover the same range.
      ASSERT_LE(n, uint64_t(kLast));
      const auto ours = PluralFormula::evaluate(rule.c_str(), n);
      ASSERT_TRUE(ours.valid) << rule;
      // The count rises only on a mismatch, so at most five are reported for a rule, not thousands
      // of lines for one wrong operator.
      if (ours.value != std::stoull(v) && ++mismatches <= 5)
        ADD_FAILURE() << '"' << rule << "\" at n = " << n << ": " << ours.value << ", Python " << v;
    }
  }
}
