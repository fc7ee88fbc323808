/*
 * Turns JSON text into a tree of Values by recursive descent, writes one string back out as a
 * literal, and loads a file's bytes. parse sets up a Parser over the caller's text; readValue
 * picks a branch by the first byte after whitespace, calls itself for nested values and readString
 * for names and strings. They all move one shared position forward, and a failure passes back up
 * through the recursion as false. The parser holds a view, not a copy, so the text must stay alive
 * while it reads.
 */
#include "gamemodule/json.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <locale.h>

namespace json {
namespace {

// Ties number reading to the "C" locale, so that the decimal separator is a point whatever locale
// the process has set. The object is made once, at the first call, and never freed.
locale_t cLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

// Bytes strtod may take as part of one number (hexadecimal forms, the words
// for infinity and not-a-number with their bracketed tails included).
bool numberByte(char c) {
  // This just bounds the copy handed to strtod_l, which decides how much of it is a number; a
  // letter that passes here can still be refused there.
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
         c == '.' || c == '(' || c == ')' || c == '_';
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Picks the sequence length by the size of the code. 0x20AC takes the three-byte branch: 0xE0|2,
// 0x80|0x02 and 0x80|0x2C give E2 82 AC.
void appendUtf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code <= 0xFFFF) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace

// The pointer leads into members, so it holds only until that vector is changed or destroyed.
const Value* Value::find(std::string_view name) const {
  if (kind != Kind::object) return nullptr;
  for (const auto& [key, value] : members)
    if (key == name) return &value;
  return nullptr;
}

// A member holding an empty string and a missing member look the same here; find tells them apart.
std::string Value::stringAt(std::string_view name) const {
  const Value* value = find(name);
  return value && value->kind == Kind::string ? value->string : std::string();
}

bool Parser::fail(const char* message) {
  // The first message stays, because a later call finds error already filled.
  if (error.empty()) error = std::string(message) + " at byte " + std::to_string(position);
  return false;
}

void Parser::skipWhitespace() {
  while (position < text_.size()) {
    const char c = text_[position];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++position;
  }
}

bool Parser::readHex4(unsigned& code) {
  // The readers never move position past the end, so this unsigned subtraction cannot wrap.
  if (text_.size() - position < 4) return fail("a short \\u escape");
  code = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hexDigit(text_[position++]);
    if (digit < 0) return fail("a bad \\u escape");
    code = code * 16 + static_cast<unsigned>(digit);
  }
  return true;
}

// Expects position on the opening quote, which it skips without a test, and leaves it just past
// the closing one. Bytes are appended to out, so out should come in empty; after a failure it
// keeps what was read so far.
bool Parser::readString(std::string& out) {
  ++position;  // the opening quote
  while (position < text_.size()) {
    const char c = text_[position++];
    if (c == '"') return true;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (position >= text_.size()) return fail("a string without its end");
    const char e = text_[position++];
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        unsigned code = 0;
        if (!readHex4(code)) return false;
        // A high surrogate is joined with the escape right after it. The check for two remaining
        // bytes keeps the look at position + 1 inside the text.
        if (code >= 0xD800 && code <= 0xDBFF && text_.size() - position >= 2 && text_[position] == '\\' &&
            text_[position + 1] == 'u') {
          position += 2;
          unsigned low = 0;
          if (!readHex4(low)) return false;
          // 0xD7C0 is 0xD800 less 0x40, which adds the 0x10000 offset in the same step. For D83D
          // DE00: 0x7D << 10 is 0x1F400, plus 0x200 gives 0x1F600.
          code = ((code - 0xD7C0) << 10) + (low & 0x3FF);
        }
        appendUtf8(out, code);
        break;
      }
      default: out += e; break;
    }
  }
  return fail("a string without its end");
}

// Fills value in place and appends to its vectors without clearing them, so value must be fresh.
// The depth limit bounds the recursion: the top value has depth 0, a value at depth 32 still reads
// and one at 33 fails, be it only a number.
bool Parser::readValue(Value& value, int depth) {
  if (depth > kDeepest) return fail("too deep");
  skipWhitespace();
  if (position >= text_.size()) return fail("the text ends early");
  const std::string_view rest = text_.substr(position);
  const char c = rest[0];
  if (c == '{') {
    value.kind = Kind::object;
    ++position;
    skipWhitespace();
    // The empty object is settled before the loop, because the loop insists on a name; for the
    // same reason a comma before the closing brace fails.
    if (position < text_.size() && text_[position] == '}') {
      ++position;
      return true;
    }
    for (;;) {
      skipWhitespace();
      if (position >= text_.size() || text_[position] != '"') return fail("a name was expected");
      std::string name;
      if (!readString(name)) return false;
      skipWhitespace();
      if (position >= text_.size() || text_[position] != ':') return fail("a colon was expected");
      ++position;
      // The member goes in first and its value is read in place, which spares moving a finished
      // subtree. The reference stays good because the nested call touches just that value's own
      // vectors.
      value.members.emplace_back(std::move(name), Value());
      if (!readValue(value.members.back().second, depth + 1)) return false;
      skipWhitespace();
      if (position >= text_.size()) return fail("a comma or a closing brace was expected");
      const char next = text_[position];
      if (next == ',') {
        ++position;
        continue;
      }
      if (next == '}') {
        ++position;
        return true;
      }
      return fail("a comma or a closing brace was expected");
    }
  }
  if (c == '[') {
    value.kind = Kind::array;
    ++position;
    skipWhitespace();
    if (position < text_.size() && text_[position] == ']') {
      ++position;
      return true;
    }
    for (;;) {
      // After a comma another value must follow: for [1,] the nested call meets the bracket, finds
      // no number and fails.
      value.elements.emplace_back();
      if (!readValue(value.elements.back(), depth + 1)) return false;
      skipWhitespace();
      if (position >= text_.size()) return fail("a comma or a closing bracket was expected");
      const char next = text_[position];
      if (next == ',') {
        ++position;
        continue;
      }
      if (next == ']') {
        ++position;
        return true;
      }
      return fail("a comma or a closing bracket was expected");
    }
  }
  if (c == '"') {
    value.kind = Kind::string;
    return readString(value.string);
  }
  if (rest.starts_with("true")) {
    value.kind = Kind::boolean;
    value.boolean = true;
    position += 4;
    return true;
  }
  if (rest.starts_with("false")) {
    value.kind = Kind::boolean;
    value.boolean = false;
    position += 5;
    return true;
  }
  if (rest.starts_with("null")) {
    value.kind = Kind::null;
    position += 4;
    return true;
  }
  size_t length = 0;
  while (length < rest.size() && numberByte(rest[length])) ++length;
  // strtod_l needs a terminated string, which a view into the text does not give.
  const std::string digits(rest.substr(0, length));
  char* end = nullptr;
  const double number = strtod_l(digits.c_str(), &end, cLocale());
  // Position advances by what was converted, not by what was copied: 12abc copies five bytes and
  // uses two, leaving abc for the caller to judge.
  const size_t used = static_cast<size_t>(end - digits.c_str());
  if (used == 0) return fail("a value was expected");
  value.kind = Kind::number;
  value.number = number;
  position += used;
  return true;
}

bool parse(std::string_view text, Value& value, std::string* error) {
  Parser parser(text);
  // The casts matter where char is signed, as a plain 0xEF byte would then compare as negative.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
      static_cast<unsigned char>(text[2]) == 0xBF)
    parser.position = 3;
  if (parser.readValue(value, 0)) return true;
  if (error) *error = parser.error;
  return false;
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char c : text) {
    // Taken as unsigned so that UTF-8 bytes from 0x80 up do not count as below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (byte < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

bool readFile(const std::string& path, std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  char chunk[8192];
  for (;;) {
    const size_t got = std::fread(chunk, 1, sizeof chunk, file);
    if (got == 0) break;
    text.append(chunk, got);
  }
  std::fclose(file);
  return true;
}

}  // namespace json
