#pragma once

// The program's own small JSON reader and the quoting of one string. The
// reader builds a whole tree; it is lenient in a few fixed ways (an escaped
// character stands for itself, raw control bytes stay in strings, text after
// the first value is not looked at, numbers are what strtod accepts) and
// strict in the rest, failing with one of ten fixed messages and the byte
// offset where reading stopped.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace json {

enum class Kind { null, boolean, number, string, array, object };

struct Value {
  Kind kind = Kind::null;
  bool boolean = false;
  double number = 0.0;
  std::string string;
  std::vector<Value> elements;
  std::vector<std::pair<std::string, Value>> members;  // in the text's order, repeats kept

  // The first member with this name (bytes compared, case matters); null when
  // there is none or this is not an object.
  const Value* find(std::string_view name) const;
  // The first such member's string, or "" when it is missing or no string.
  std::string stringAt(std::string_view name) const;
};

// Nested arrays and objects below the top value that still read.
inline constexpr int kDeepest = 32;

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}
  bool readValue(Value& value, int depth);
  bool readString(std::string& out);
  bool fail(const char* message);
  void skipWhitespace();

  size_t position = 0;
  std::string error;

 private:
  bool readHex4(unsigned& code);
  std::string_view text_;
};

// Reads the text (after a UTF-8 byte-order mark, which counts in offsets)
// into a fresh value; on failure false with "<message> at byte <offset>".
bool parse(std::string_view text, Value& value, std::string* error = nullptr);

// The text as a JSON string literal: '"' and '\' escaped, LF as \n, other
// bytes below 0x20 as \u00xx, every other byte unchanged.
std::string quote(std::string_view text);

// Appends the whole file to text; false (text unchanged) only when the file
// cannot be opened.
bool readFile(const std::string& path, std::string& text);

}  // namespace json
