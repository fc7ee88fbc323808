#pragma once

// Numbers read as the C library reads them in the "C" locale, whatever locale
// the process has taken: settings and protocol texts always write a decimal
// point, never a comma.

namespace zant {

// Reads the number that starts at `text` after optional white space, as
// strtof / strtod do in the "C" locale: an optional sign, decimal digits with
// an optional '.' and exponent, "inf", "infinity" or "nan" in any case, or a
// hexadecimal number after "0x". A value too large for the type reads as
// infinity and one too small as zero, with its sign. Returns the position
// after the number, or null (and `value` unchanged) when none starts there.
const char* readCNumber(const char* text, float& value);
const char* readCNumber(const char* text, double& value);
// The same within [text, end): nothing at or after `end` is looked at, so a
// long text is not measured on every call. `end` must not be null.
const char* readCNumber(const char* text, const char* end, double& value);

// sscanf's "%f %c %f" read as above: a number, optional white space, one
// character of any kind, a second number ("16:9", "16 x 9", "1.5"). `fields`
// counts what was read (0 to 3); `second` stays 1 unless all three were.
struct CNumberPair {
  int fields = 0;
  float first = 0.0f;
  float second = 1.0f;
};
CNumberPair scanCNumberPair(const char* text);

}  // namespace zant
