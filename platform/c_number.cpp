#include "platform/c_number.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace zant {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

template <typename T>
const char* readNumber(const char* text, T& value) {
  if (!text) return nullptr;
  const char* p = text;
  while (isSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  std::chars_format format = std::chars_format::general;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && (isHexDigit(p[2]) || (p[2] == '.' && isHexDigit(p[3])))) {
    format = std::chars_format::hex;
    p += 2;
  }
  const char* end = p + std::strlen(p);
  T parsed{};
  auto [next, error] = std::from_chars(p, end, parsed, format);
  if (error == std::errc::result_out_of_range) {
    // Out of the type's range: beyond it reads as infinity, below it as 0.
    long double wide = 0;
    std::from_chars(p, end, wide, format);
    parsed = std::fabs(wide) >= 1 ? std::numeric_limits<T>::infinity() : T{0};
  } else if (error != std::errc()) {
    return nullptr;
  }
  value = negative ? -parsed : parsed;
  return next;
}

}  // namespace

const char* readCNumber(const char* text, float& value) { return readNumber(text, value); }
const char* readCNumber(const char* text, double& value) { return readNumber(text, value); }

}  // namespace zant
