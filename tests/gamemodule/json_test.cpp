/*
 * Tests the JSON reader, the quoting of strings and the reading of a file into a string. Bad texts
 * must give an exact message and byte offset, while the lenient tests fix what is accepted beyond
 * the standard. The last test compares whole trees with those of a Python script: canonical()
 * writes a tree as one line of text, with numbers as raw bits and strings as hex, so that plain
 * string comparison is exact.
 */
#include "gamemodule/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

// Returns "read" for a text that parses, so an unexpected success shows up in the comparison, and
// "untouched" if a failure set no message.
std::string parseError(std::string_view text) {
  json::Value value;
  std::string error = "untouched";
  if (json::parse(text, value, &error)) return "read";
  return error;
}

struct FailCase {
  std::string text;
  std::string error;
};

TEST(JsonReader, FailuresCarryTheirMessageAndOffset) {
  const std::string bom = "\xEF\xBB\xBF";
  const FailCase cases[] = {
      {"", "the text ends early at byte 0"},
      {bom, "the text ends early at byte 3"},
      {bom + " [", "the text ends early at byte 5"},
      {"[1,]", "a value was expected at byte 3"},
      {"{\"a\":1,}", "a name was expected at byte 7"},
      {"{\"a\" 1}", "a colon was expected at byte 5"},
      {"{\"a\":1 2}", "a comma or a closing brace was expected at byte 7"},
      {"{\"a\":1", "a comma or a closing brace was expected at byte 6"},
      {"{1:2}", "a name was expected at byte 1"},
      {"[1 2]", "a comma or a closing bracket was expected at byte 3"},
      {"[1", "a comma or a closing bracket was expected at byte 2"},
      {"tru", "a value was expected at byte 0"},
      {"  fals", "a value was expected at byte 2"},
      {"-", "a value was expected at byte 0"},
      {"x", "a value was expected at byte 0"},
      {"\"abc", "a string without its end at byte 4"},
      {"\"ab\\", "a string without its end at byte 4"},
      {"\"\\u12", "a short \\u escape at byte 3"},
      {"\"\\u12g4\"", "a bad \\u escape at byte 6"},
      {"\"\\ud83d\\u12", "a short \\u escape at byte 9"},
      {"\"\\ud83d\\uzzzz\"", "a bad \\u escape at byte 10"},
      {"{\"a\" \"b\": 1, \"c\" 2}", "a colon was expected at byte 5"},  // the first failure stays
  };
  for (const FailCase& c : cases) EXPECT_EQ(parseError(c.text), c.error) << c.text;
}

TEST(JsonReader, LenientReadsTakeTheFirstValue) {
  struct Case {
    std::string text;
    json::Kind kind;
    // Compared for numbers only; the zeros in the other rows mean nothing.
    double number;
  };
  // Reading stops after the first value, so whatever follows it is no error. The hexadecimal, the
  // plus sign, the missing zero and the infinity for 1e400 match what C's strtod does.
  const Case cases[] = {
      {"nulls", json::Kind::null, 0},       {"truex", json::Kind::boolean, 0}, {"{} x", json::Kind::object, 0},
      {"0x10", json::Kind::number, 16},     {"-.5", json::Kind::number, -0.5}, {"1e400", json::Kind::number, HUGE_VAL},
      {" \t\r\n7 8", json::Kind::number, 7}, {"+3", json::Kind::number, 3},
  };
  for (const Case& c : cases) {
    json::Value value;
    std::string error;
    ASSERT_TRUE(json::parse(c.text, value, &error)) << c.text << ": " << error;
    EXPECT_EQ(value.kind, c.kind) << c.text;
    if (c.kind == json::Kind::number) {
      EXPECT_EQ(value.number, c.number) << c.text;
    }
  }
  json::Value t;
  ASSERT_TRUE(json::parse("truex", t));
  EXPECT_TRUE(t.boolean);
}

TEST(JsonReader, ThirtyThreeLevelsReadAndThirtyFourFail) {
  const std::pair<std::string, std::string> kinds[] = {{"[", "]"}, {"{\"k\":", "}"}};
  for (const auto& [open, close] : kinds) {
    // `levels` containers, the innermost empty.
    auto nest = [&](int levels) {
      std::string text;
      // Starts at 1 because the innermost container is added separately: 33 levels are 32 openings
      // and one empty pair.
      for (int i = 1; i < levels; ++i) text += open;
      text += close == "]" ? "[]" : "{}";
      for (int i = 1; i < levels; ++i) text += close;
      return text;
    };
    json::Value value;
    std::string error;
    EXPECT_TRUE(json::parse(nest(33), value, &error)) << open << " " << error;
    error = parseError(nest(34));
    // Only the start is compared, as the offset differs between arrays and objects.
    EXPECT_EQ(error.rfind("too deep at byte ", 0), 0u) << error;
  }
  // A member's value is too deep before its white space; an element after it
  // (the array skips white space first).
  std::string members;
  // Each opening is 5 bytes, so the 33 of them end at 165, where the error is reported although a
  // space comes first. With 33 brackets the space is byte 33 and the error comes after it, at 34.
  for (int i = 0; i < 33; ++i) members += "{\"k\":";
  EXPECT_EQ(parseError(members + " {}"), "too deep at byte 165");
  EXPECT_EQ(parseError(std::string(33, '[') + " [1"), "too deep at byte 34");
  // The limit counts values and not just containers: a plain number inside 33 arrays is already
  // too deep.
  EXPECT_EQ(parseError(std::string(33, '[') + "1"), "too deep at byte 33");
}

TEST(JsonReader, EscapesAndSurrogates) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  // The first pair joins to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, four bytes in UTF-8. Half a
  // pair alone is not refused but written as three bytes. An unknown escape loses its backslash,
  // and raw control or non-UTF-8 bytes pass unchanged.
  const Case cases[] = {
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83dx")", "\xED\xA0\xBDx"},
      {R"("\ude00")", "\xED\xB8\x80"},
      {R"("\u00e9\u20AC\u0041")", "\xC3\xA9\xE2\x82\xAC" "A"},
      {R"("\b\f\n\r\t\/\\\"\q")", "\b\f\n\r\t/\\\"q"},
      {"\"raw\x01\x1f\xff\"", "raw\x01\x1f\xff"},
      {R"("\u0000")", std::string(1, '\0')},
  };
  for (const Case& c : cases) {
    json::Value value;
    ASSERT_TRUE(json::parse(c.text, value)) << c.text;
    EXPECT_EQ(value.string, c.bytes) << c.text;
  }
}

TEST(JsonReader, FindAndStringAtTakeTheFirstMember) {
  json::Value value;
  ASSERT_TRUE(json::parse(R"({"a": "one", "a": "two", "n": 5, "A": "upper"})", value));
  // Both members named "a" are kept; only the lookups stop at the first.
  ASSERT_EQ(value.members.size(), 4u);
  EXPECT_EQ(value.stringAt("a"), "one");
  EXPECT_EQ(value.stringAt("A"), "upper");
  // A member that is not a string reads as empty, just like a missing one; find tells the two
  // apart.
  EXPECT_EQ(value.stringAt("n"), "");
  EXPECT_EQ(value.stringAt("missing"), "");
  ASSERT_NE(value.find("n"), nullptr);
  EXPECT_EQ(value.find("n")->number, 5);
  json::Value array;
  ASSERT_TRUE(json::parse("[\"a\"]", array));
  // An array has elements but no members, so the matching string inside it is not found.
  EXPECT_EQ(array.find("a"), nullptr);
}

TEST(JsonQuote, EscapesOnlyWhatMust) {
  EXPECT_EQ(json::quote("a\tb\n\xC3\xA9"), "\"a\\u0009b\\n\xC3\xA9\"");
  EXPECT_EQ(json::quote("\"\\\r\x7f"), "\"\\\"\\\\\\u000d\x7f\"");
  // Whatever is quoted reads back as itself.
  std::string all;
  // The counter is an int because an unsigned char would wrap to 0 and never reach 256.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  json::Value value;
  ASSERT_TRUE(json::parse(json::quote(all), value));
  EXPECT_EQ(value.string, all);
}

TEST(JsonReadFile, AppendsTheFileAndFailsOnlyToOpen) {
  zant::test::TempDir dir;
  // Long, and with one different byte inside, so that a lost, repeated or shifted piece shows in
  // the comparison.
  std::string big(20000, 'x');
  big[8191] = 'y';
  zant::test::writeFile(dir.file("f"), big);
  std::string text = "kept";
  ASSERT_TRUE(json::readFile(dir.file("f"), text));
  EXPECT_EQ(text, "kept" + big);
  EXPECT_FALSE(json::readFile(dir.file("missing"), text));
  // A file that cannot be opened leaves the text as it was.
  EXPECT_EQ(text, "kept" + big);
}

// The tree in the oracle's canonical form.
std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    // Cast first, because char may be signed: a byte such as 0xff would otherwise give a negative
    // index.
    out += digits[static_cast<unsigned char>(c) >> 4];
    out += digits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

// Strings end in a semicolon and numbers have a fixed 16 digits, so different trees cannot run
// together into the same text. {"a":[1,null]} becomes {s61;[d3ff0000000000000n]}.
std::string canonical(const json::Value& value) {
  switch (value.kind) {
    case json::Kind::null: return "n";
    case json::Kind::boolean: return value.boolean ? "t" : "f";
    case json::Kind::number: {
      uint64_t bits = 0;
      // The raw bits tell -0 from 0 and let no rounding hide a difference in the last digit.
      std::memcpy(&bits, &value.number, sizeof bits);
      char text[24];
      std::snprintf(text, sizeof text, "d%016llx", static_cast<unsigned long long>(bits));
      return text;
    }
    case json::Kind::string: return "s" + hex(value.string) + ";";
    case json::Kind::array: {
      std::string out = "[";
      for (const json::Value& e : value.elements) out += canonical(e);
      return out + "]";
    }
    case json::Kind::object: {
      std::string out = "{";
      for (const auto& [name, member] : value.members) out += "s" + hex(name) + ";" + canonical(member);
      return out + "}";
    }
  }
  return "?";
}

std::string unhex(const std::string& text) {
  std::string out;
  // Undoes hex(), two digits at a time; an odd digit at the end is ignored.
  for (size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

TEST(JsonReader, ReadsWhatPythonsJsonModuleReads) {
  const auto result = zant::test::runProcess(
      "/usr/bin/python3", {"python3", ZANT_SOURCE_DIR "/tests/gamemodule/json_oracle.py", "20261228", "600"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  std::istringstream lines(result.out);
  std::string line;
  int cases = 0;
  while (std::getline(lines, line)) {
    // Each line holds the JSON text in hex, a tab and the expected tree. The hex keeps tabs and
    // line breaks inside the JSON from splitting the line.
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos);
    const std::string text = unhex(line.substr(0, tab));
    json::Value value;
    std::string error;
    ASSERT_TRUE(json::parse(text, value, &error)) << error << "\n" << text;
    EXPECT_EQ(canonical(value), line.substr(tab + 1)) << text;
    ++cases;
  }
  // Must equal the count passed to the script; otherwise a script that printed little or nothing
  // would let the loop pass.
  EXPECT_EQ(cases, 600);
}

}  // namespace
