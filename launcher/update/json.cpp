/*
 * Turns JSON text in memory into a tree of JsonValue nodes by recursive descent. readJsonValue
 * picks the kind from the first character and hands arrays and objects to readContainer, which
 * calls it back for each element. Both advance the same JsonReader, whose position and depth carry
 * the progress between them. After a false return the position and the value are left half way, so
 * the whole read has to be dropped.
 */
#include "launcher/update/json.h"

#include <cstdint>
#include <cstring>

#include "platform/c_number.h"

namespace zant::launcher {
namespace {

bool isJsonSpace(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

void skipSpace(JsonReader& r) {
  while (r.position < r.end && isJsonSpace(*r.position)) ++r.position;
}

// Compares the length first, so memcmp never reads past the end. Only a prefix is matched: after
// "truex" the x is left for the caller to refuse.
bool startsWith(const JsonReader& r, const char* word) {
  const size_t n = std::strlen(word);
  return size_t(r.end - r.position) >= n && std::memcmp(r.position, word, n) == 0;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hexadecimal digits after "\u" (the position is on the first digit).
bool readHex4(JsonReader& r, uint32_t& value) {
  if (r.end - r.position < 4) return false;
  value = 0;
  for (int i = 0; i < 4; ++i) {
    const int v = hexValue(r.position[i]);
    if (v < 0) return false;
    value = value << 4 | uint32_t(v);
  }
  // Moves on only once all four digits have proved valid.
  r.position += 4;
  return true;
}

// Picks one to four bytes by the size of the code point. U+20AC takes the three-byte branch: 0xE0
// | 2, 0x80 | 2 and 0x80 | 0x2C give E2 82 AC.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | cp >> 6));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | cp >> 12));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | cp >> 18));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

// Expects the position on the opening bracket, which readJsonValue has already seen.
bool readContainer(JsonReader& r, JsonValue& out) {
  const bool object = *r.position == '{';
  const char close = object ? '}' : ']';
  out.kind = object ? JsonValue::Object : JsonValue::Array;
  ++r.position;
  skipSpace(r);
  // An empty container ends here, so the loop below can demand a member or element on each round,
  // also after a comma.
  if (r.position < r.end && *r.position == close) {
    ++r.position;
    return true;
  }
  for (;;) {
    std::string key;
    if (object) {
      skipSpace(r);
      if (r.position == r.end || *r.position != '"' || !readJsonString(r, key)) return false;
      skipSpace(r);
      if (r.position == r.end || *r.position != ':') return false;
      ++r.position;
    }
    JsonValue item;
    if (!readJsonValue(r, item)) return false;
    // The key is stored only once its value has been read, which keeps keys and items the same
    // length for find.
    if (object) out.keys.push_back(std::move(key));
    out.items.push_back(std::move(item));
    skipSpace(r);
    if (r.position == r.end) return false;
    if (*r.position == ',') {
      ++r.position;
      continue;
    }
    if (*r.position != close) return false;
    ++r.position;
    return true;
  }
}

}  // namespace

// The pointer leads into items, so it holds only while this value is alive and its items are
// unchanged.
const JsonValue* JsonValue::find(const std::string& key) const {
  if (kind != Object) return nullptr;
  for (size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return &items[i];
  return nullptr;
}

std::string JsonValue::getString(const std::string& key) const {
  const JsonValue* v = find(key);
  return v && v->kind == String ? v->text : std::string();
}

bool readJsonString(JsonReader& r, std::string& out) {
  if (r.position == r.end || *r.position != '"') return false;
  ++r.position;
  for (;;) {
    // Plain bytes up to the next quote, backslash or control byte in one go.
    const char* run = r.position;
    while (run < r.end && *run != '"' && *run != '\\' && uint8_t(*run) >= 0x20) ++run;
    out.append(r.position, run);
    r.position = run;
    if (r.position == r.end) return false;
    const char c = *r.position++;
    if (c == '"') return true;
    if (c != '\\') return false;  // a control byte
    if (r.position == r.end) return false;
    const char e = *r.position++;
    switch (e) {
      case '"': out.push_back('"'); continue;
      case '/': out.push_back('/'); continue;
      case '\\': out.push_back('\\'); continue;
      case 'b': out.push_back('\b'); continue;
      case 'f': out.push_back('\f'); continue;
      case 'n': out.push_back('\n'); continue;
      case 'r': out.push_back('\r'); continue;
      case 't': out.push_back('\t'); continue;
      // Leaves only the switch; the other escapes have already gone on to the next round of the
      // loop.
      case 'u': break;
      default: return false;
    }
    uint32_t cp = 0;
    if (!readHex4(r, cp)) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t low = 0;
      if (r.end - r.position < 2 || r.position[0] != '\\' || r.position[1] != 'u') return false;
      r.position += 2;
      if (!readHex4(r, low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = (cp - 0xD800) * 0x400 + (low - 0xDC00) + 0x10000;
    }
    appendUtf8(out, cp);
  }
}

bool readJsonValue(JsonReader& r, JsonValue& out) {
  // Bounds the recursion, and with it the stack that hostile nesting could use: a scalar inside 63
  // arrays is read, inside 64 it is refused. The count goes down again only on success.
  if (++r.depth > kJsonMaxDepth) return false;
  skipSpace(r);
  if (r.position >= r.end) return false;
  bool ok = true;
  const char c = *r.position;
  if (c == '[' || c == '{') {
    ok = readContainer(r, out);
  } else if (c == '"') {
    out.kind = JsonValue::String;
    ok = readJsonString(r, out.text);
  } else if (startsWith(r, "true")) {
    out.kind = JsonValue::Bool;
    out.flag = true;
    r.position += 4;
  } else if (startsWith(r, "false")) {
    out.kind = JsonValue::Bool;
    out.flag = false;
    r.position += 5;
  } else if (startsWith(r, "null")) {
    out.kind = JsonValue::Null;
    r.position += 4;
  } else {
    double value = 0;
    const char* next = zant::readCNumber(r.position, r.end, value);
    // No progress means that no value starts here, such as a stray letter.
    if (!next || next == r.position) return false;
    out.kind = JsonValue::Number;
    out.number = value;
    r.position = next;
  }
  if (!ok) return false;
  --r.depth;
  return true;
}

}  // namespace zant::launcher
