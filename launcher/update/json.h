#pragma once

#include <string>
#include <vector>

// The launcher's own small JSON reader, for the release list: no error text,
// one depth limit, numbers read as in the "C" locale.
namespace zant::launcher {

struct JsonValue {
  enum Kind : int { Null = 0, Bool = 1, Number = 2, String = 3, Array = 4, Object = 5 };
  int kind = Null;
  bool flag = false;
  double number = 0;
  std::string text;
  std::vector<JsonValue> items;   // array elements, or member values in the order written
  std::vector<std::string> keys;  // member names, parallel to items (duplicates kept)

  // The value of the first member named `key`; null when none (always for
  // arrays and scalars).
  const JsonValue* find(const std::string& key) const;
  // The text of that member when it is a string, else empty.
  std::string getString(const std::string& key) const;
};

struct JsonReader {
  const char* position = nullptr;
  const char* end = nullptr;
  int depth = 0;
};

// Nested values at most, the innermost scalar included.
inline constexpr int kJsonMaxDepth = 64;

// Reads one value at the position into an empty value and moves past it;
// what follows is the caller's to check.
bool readJsonValue(JsonReader& reader, JsonValue& out);
// Reads a string starting at its '"' and appends its bytes to `out`.
bool readJsonString(JsonReader& reader, std::string& out);

}  // namespace zant::launcher
