/*
 * Checks and converts text at the borders between UTF-8 strings, paths, system messages and
 * translations. The path functions check every byte through utf8SequenceAt before letting text
 * through in either direction.
 */
#include "launcher/text.h"

#include <cstring>
#include <limits>

#include "shell/lang.h"

namespace zant::launcher {
namespace {

bool validUtf8(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  uint32_t cp;
  for (size_t i = 0, len; i < s.size(); i += len) {
    len = utf8SequenceAt(p, s.size(), i, &cp);
    // A length of 0 has to end the loop, since adding it would never move i forward.
    if (len == 0) return false;
  }
  return true;
}

}  // namespace

// The lead byte gives the length and the top bits, and each following byte adds 6 bits: C3 A9
// starts with 3 and becomes (3 << 6) | 0x29 = 0xE9. The caller must pass i below n; *codePoint is
// left alone on failure.
size_t utf8SequenceAt(const unsigned char* p, size_t n, size_t i, uint32_t* codePoint) {
  const unsigned c = p[i];
  size_t len;
  uint32_t cp;
  if (c < 0x80) {
    *codePoint = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > n) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((p[i + k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i + k] & 0x3F);
  }
  // Refuses a value written longer than needed: C0 80 decodes to 0, which fits in one byte.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return 0;
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *codePoint = cp;
  return len;
}

std::filesystem::path pathFromUtf8(const std::string& text) {
  if (text.empty()) return {};
  if (text.size() > size_t(std::numeric_limits<int32_t>::max()) || !validUtf8(text))
    throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence), "not UTF-8 text");
  return std::filesystem::path(text);
}

std::string pathToUtf8(const std::filesystem::path& path) {
  const std::string& s = path.native();
  if (!validUtf8(s))
    throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence), "path is not UTF-8");
  return s;
}

std::string errorText(const std::error_code& code) {
  std::string message = code.message();
  while (!message.empty() && (message.back() == '\r' || message.back() == '\n' || message.back() == ' '))
    message.pop_back();
  return message;
}

std::string toUpperAscii(const std::string& text) {
  std::string out(text);
  // Bytes of multi-byte UTF-8 characters are never in the range a to z, so they pass through
  // unchanged.
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

std::string trArgs(const char* key, const std::vector<MessageArg>& args) {
  std::vector<std::string> texts;
  texts.reserve(args.size());
  for (const MessageArg& a : args) texts.push_back(a.text);
  return zant::lang::format(zant::lang::translate(key), texts);
}

}  // namespace zant::launcher
