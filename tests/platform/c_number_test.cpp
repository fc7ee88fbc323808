/*
 * Checks a number reader that has to follow C-locale syntax whatever locale the process runs in.
 * One table of texts goes through the terminated, bounded and float forms, first as the process
 * starts and then again with a comma locale in force, so a reader that leans on the process locale
 * fails the second pass. A separate test cuts texts short to show where the bounded form stops.
 */
#include "platform/c_number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/comma_locale.h"
#include "tests/support/temp_dir.h"

namespace {

struct Case {
  const char* text;
  double value;
  int length;  // characters read; -1 when no number starts there
};

const Case kCases[] = {
    {"1.5", 1.5, 3},        {"  -2.25x", -2.25, 7},
    {"+7", 7, 2},           {"1e3:", 1000, 3},
    {".5", 0.5, 2},         {"6.", 6, 2},
    {"0x1p4", 16, 5},       {"0X.8", 0.5, 4},
    {"1,5", 1, 1},  // a comma is never a decimal point
    {"INF", INFINITY, 3},   {"-infinity", -INFINITY, 9},
    {"1e999", INFINITY, 5}, {"-1e-999", -0.0, 7},
    {"x1", 0, -1},          {"", 0, -1},
    {"   ", 0, -1},         {"-", 0, -1},
    {".", 0, -1},
};

void expectTable() {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    // 42 marks an untouched output: a failed read has to return null and leave the caller's value
    // as it was.
    double d = 42;
    const char* end = zant::readCNumber(c.text, d);
    if (c.length < 0) {
      EXPECT_EQ(end, nullptr);
      EXPECT_EQ(d, 42);
      continue;
    }
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end - c.text, c.length);
    EXPECT_EQ(d, c.value);
    // -0.0 == 0.0 holds, so only the sign bit shows that "-1e-999" underflows to negative zero.
    EXPECT_EQ(std::signbit(d), std::signbit(c.value));
    double bounded = 42;
    EXPECT_EQ(zant::readCNumber(c.text, c.text + std::strlen(c.text), bounded), end);
    EXPECT_EQ(bounded, c.value);
    float f = 42;
    ASSERT_EQ(zant::readCNumber(c.text, f), end);
    EXPECT_EQ(f, static_cast<float>(c.value));
  }
  float f = 0;
  zant::readCNumber("1e39", f);  // beyond float, not double
  EXPECT_EQ(f, INFINITY);
  zant::readCNumber("0.1", f);
  EXPECT_EQ(f, 0.1f);
}

TEST(CNumber, ReadsAsTheCLocaleDoes) { expectTable(); }

TEST(CNumber, TheBoundedFormLooksAtNothingFromItsEnd) {
  // The cut decides what counts as a number: "0x10" cut at 2 leaves "0x" with no hex digit, so
  // just "0" is read (length 1), while a cut at 3 leaves "0x1", which is 1.
  struct Cut {
    const char* text;
    int end;       // bytes the reader may look at
    double value;
    int length;    // -1: none
  } cuts[] = {
      {"1234", 2, 12, 2}, {"0x10", 2, 0, 1}, {"0x10", 3, 1, 3}, {"1e5", 2, 1, 1},
      {"2.5", 2, 2, 2},   {"inf", 2, 0, -1}, {" 7", 1, 0, -1},  {"-3", 1, 0, -1},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(std::string(c.text) + " / " + std::to_string(c.end));
    double d = 42;
    const char* end = zant::readCNumber(c.text, c.text + c.end, d);
    if (c.length < 0) {
      EXPECT_EQ(end, nullptr);
      EXPECT_EQ(d, 42);
    } else {
      EXPECT_EQ(end, c.text + c.length);
      EXPECT_EQ(d, c.value);
    }
  }
}

TEST(CNumber, TheSameUnderACommaLocale) {
  zant::test::TempDir dir;
  const std::string error = zant::test::buildCommaLocale(dir.path() / "locales");
  ASSERT_TRUE(error.empty()) << error;
  zant::test::CommaNumbers comma(dir.path() / "locales");
  ASSERT_TRUE(comma.active());
  EXPECT_EQ(std::strtod("1,5", nullptr), 1.5);  // the locale is in force
  expectTable();
}

}  // namespace
