/*
 * Parses numbers with std::from_chars, which ignores the process locale but takes no leading white
 * space, plus sign or 0x prefix. readNumber handles those itself, the public overloads tell it
 * where the text ends, and scanCNumberPair chains two reads over one string.
 */
#include "platform/c_number.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

namespace zant {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

template <typename T>
const char* readNumber(const char* text, const char* end, T& value) {
  if (!text) return nullptr;
  const char* p = text;
  while (p < end && isSpace(*p)) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  std::chars_format format = std::chars_format::general;
  const auto at = [&](std::ptrdiff_t i) { return end - p > i ? p[i] : '\0'; };
  // Hexadecimal needs a digit after the prefix: "0x1F" skips two characters and parses 1F, while
  // "0xg" stays decimal, reads 0 and returns the position of the x.
  if (at(0) == '0' && (at(1) == 'x' || at(1) == 'X') && (isHexDigit(at(2)) || (at(2) == '.' && isHexDigit(at(3))))) {
    format = std::chars_format::hex;
    p += 2;
  }
  T parsed{};
  auto [next, error] = std::from_chars(p, end, parsed, format);
  if (error == std::errc::result_out_of_range) {
    // Out of the type's range: beyond it reads as infinity, below it as 0.
    long double wide = 0;
    // from_chars gives the same error for too large and too small and leaves its output untouched,
    // so a wider read tells them apart: as float, 1e39 gives infinity and 1e-50 gives 0.
    std::from_chars(p, end, wide, format);
    parsed = std::fabs(wide) >= 1 ? std::numeric_limits<T>::infinity() : T{0};
  } else if (error != std::errc()) {
    return nullptr;
  }
  // Applying the sign last also gives infinity and zero their sign.
  value = negative ? -parsed : parsed;
  return next;
}

}  // namespace

const char* readCNumber(const char* text, float& value) {
  // For null text the end is null too, and readNumber returns before using either.
  return readNumber(text, text ? text + std::strlen(text) : nullptr, value);
}
const char* readCNumber(const char* text, double& value) {
  return readNumber(text, text ? text + std::strlen(text) : nullptr, value);
}
const char* readCNumber(const char* text, const char* end, double& value) { return readNumber(text, end, value); }

// "16:" stops at two fields with second still 1.
CNumberPair scanCNumberPair(const char* text) {
  CNumberPair r;
  const char* p = readCNumber(text, r.first);
  if (!p) return r;
  r.fields = 1;
  while (isSpace(*p)) ++p;
  if (*p == '\0') return r;
  ++p;  // the separator, whatever it is
  r.fields = 2;
  float second = 0.0f;
  if (readCNumber(p, second)) {
    r.second = second;
    r.fields = 3;
  }
  return r;
}

}  // namespace zant
