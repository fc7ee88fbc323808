// The release list's JSON reader: its table of edge cases, read once in the
// "C" locale and once with a comma-decimal locale taken by this process.
#include "launcher/update/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>

#include "tests/support/comma_locale.h"
#include "tests/support/temp_dir.h"

using zant::launcher::JsonReader;
using zant::launcher::JsonValue;

namespace {

// Puts short texts through readJsonValue and checks whether each is accepted, how many bytes it
// takes and what value results. readAll sets up a JsonReader over one text and returns a Read; a
// Case can add a check of its own, run only after a successful read. expectTable goes through the
// table once in the starting locale and once with a decimal comma in force, and must give the same
// results. The last test ends the reader's range before the end of the text.
struct Read {
  bool ok;
  size_t used;  // bytes consumed
  JsonValue value;
};

Read readAll(const std::string& text) {
  Read r{};
  // The reader holds plain pointers into text and starts at depth 0; the characters must stay
  // alive while it reads.
  JsonReader reader{text.data(), text.data() + text.size(), 0};
  r.ok = zant::launcher::readJsonValue(reader, r.value);
  r.used = size_t(reader.position - text.data());
  return r;
}

// Each level adds one '[' and one ']'. nested(64, "") is 128 characters and is accepted;
// nested(64, "1") puts the number on a 65th level and is refused.
std::string nested(int levels, const std::string& inner) {
  return std::string(size_t(levels), '[') + inner + std::string(size_t(levels), ']');
}

struct Case {
  const char* name;
  std::string text;
  bool ok;
  // Empty for rows written with {}, which have nothing more to check.
  std::function<void(const Read&)> check;
};

void expectTable() {
  // Some rows accept more than the JSON grammar does, such as "+5", "0x10" and a lone low
  // surrogate. A stricter number or string reader would fail here.
  const Case cases[] = {
      {"empty array", " [ ] ", true, [](const Read& r) {
         EXPECT_EQ(r.value.kind, JsonValue::Array);
         EXPECT_TRUE(r.value.items.empty());
         // The leading blank and "[ ]" are taken and the trailing blank is left, so a caller must
         // look at what follows the value itself.
         EXPECT_EQ(r.used, 4u);
       }},
      {"empty object", "{}", true, [](const Read& r) {
         EXPECT_EQ(r.value.kind, JsonValue::Object);
         EXPECT_TRUE(r.value.items.empty() && r.value.keys.empty());
       }},
      {"comma before ]", "[1,]", false, {}},
      {"comma before }", "{\"a\":1,}", false, {}},
      {"missing colon", "{\"a\" 1}", false, {}},
      {"unquoted name", "{a:1}", false, {}},
      {"unclosed array", "[1, 2", false, {}},
      {"64 levels", nested(64, ""), true, [](const Read& r) { EXPECT_EQ(r.used, 128u); }},
      {"65 levels", nested(64, "1"), false, {}},
      {"true then letters", "trueish", true, [](const Read& r) {
         EXPECT_EQ(r.value.kind, JsonValue::Bool);
         EXPECT_TRUE(r.value.flag);
         // Reading stops after "true"; the letters behind it are left to the caller.
         EXPECT_EQ(r.used, 4u);
       }},
      {"false", "false", true, [](const Read& r) { EXPECT_FALSE(r.value.flag); }},
      {"null", "null", true, [](const Read& r) { EXPECT_EQ(r.value.kind, JsonValue::Null); }},
      {"tru", "tru", false, {}},
      {"1e3", "1e3", true, [](const Read& r) { EXPECT_EQ(r.value.number, 1000); }},
      {"+5", "+5", true, [](const Read& r) { EXPECT_EQ(r.value.number, 5); }},
      {"0x10", "0x10", true, [](const Read& r) { EXPECT_EQ(r.value.number, 16); }},
      {"decimal point", "[2.5,-0.125]", true, [](const Read& r) {
         ASSERT_EQ(r.value.items.size(), 2u);
         // The point must be read as a decimal point under the comma locale as well. Both numbers
         // are exact in binary, so plain equality is enough.
         EXPECT_EQ(r.value.items[0].number, 2.5);
         EXPECT_EQ(r.value.items[1].number, -0.125);
       }},
      {"not a number", "x", false, {}},
      {"nothing", "  ", false, {}},
      {"surrogate pair", "\"\\uD83D\\uDE00\"", true, [](const Read& r) {
         // D83D and DE00 join as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is these four
         // bytes in UTF-8.
         EXPECT_EQ(r.value.text, "\xF0\x9F\x98\x80");
       }},
      {"lone high surrogate", "\"\\uD83D\"", false, {}},
      {"high surrogate and another escape", "\"\\uD83D\\n\"", false, {}},
      {"high surrogate and a non-low one", "\"\\uD83D\\u0041\"", false, {}},
      {"lone low surrogate", "\"\\uDC00\"", true, [](const Read& r) { EXPECT_EQ(r.value.text, "\xED\xB0\x80"); }},
      {"escapes", "\"\\\"\\/\\\\\\b\\f\\n\\r\\t\\u00e9\\u20AC\\u0000\"", true, [](const Read& r) {
         EXPECT_EQ(r.value.text, std::string("\"/\\\b\f\n\r\t\xC3\xA9\xE2\x82\xAC", 13) + std::string(1, '\0'));
       }},
      {"short \\u", "\"\\u12\"", false, {}},
      {"bad escape", "\"\\x\"", false, {}},
      {"raw tab", "\"a\tb\"", false, {}},
      {"raw bytes above 0x7F", "\"\xFF\xFE\"", true, [](const Read& r) { EXPECT_EQ(r.value.text, "\xFF\xFE"); }},
      {"unclosed string", "\"abc", false, {}},
      {"duplicate names", "{\"a\":1,\"b\":\"x\",\"a\":2}", true, [](const Read& r) {
         ASSERT_EQ(r.value.keys.size(), 3u);
         ASSERT_NE(r.value.find("a"), nullptr);
         // Both members named "a" are kept in order, and find() returns the first.
         EXPECT_EQ(r.value.find("a")->number, 1);
         EXPECT_EQ(r.value.items[2].number, 2);
         EXPECT_EQ(r.value.getString("b"), "x");
         EXPECT_EQ(r.value.getString("a"), "");  // not a string
         EXPECT_EQ(r.value.find("c"), nullptr);
         EXPECT_EQ(r.value.items[0].find("a"), nullptr);  // scalars have no members
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Read r = readAll(c.text);
    EXPECT_EQ(r.ok, c.ok);
    if (r.ok && c.check) c.check(r);
  }
}

TEST(Json, ReadsItsCases) { expectTable(); }

TEST(Json, ReadsItsCasesUnderACommaLocale) {
  zant::test::TempDir dir;
  const std::string error = zant::test::buildCommaLocale(dir.path() / "locales");
  ASSERT_TRUE(error.empty()) << error;
  // Must live until expectTable() is done, and is declared after dir so that it goes before the
  // locale files do.
  zant::test::CommaNumbers comma(dir.path() / "locales");
  ASSERT_TRUE(comma.active());
  ASSERT_EQ(std::strtod("2,5", nullptr), 2.5);  // the locale is in force
  expectTable();
}

TEST(Json, NumberAtTheEndOfTheTextStopsThere) {
  // The reader gets only "12" of "123": nothing past the end is read.
  const std::string text = "123";
  // The '3' lies right behind the end, so a number reader that ran on until a non-digit would give
  // 123.
  JsonReader reader{text.data(), text.data() + 2, 0};
  JsonValue v;
  ASSERT_TRUE(zant::launcher::readJsonValue(reader, v));
  EXPECT_EQ(v.number, 12);
  // The depth is back at its starting value after a successful read.
  EXPECT_EQ(reader.depth, 0);
}

}  // namespace
