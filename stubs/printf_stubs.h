#pragma once

// The guest C library's formatted-output functions. One engine reads a
// guest format string the way the printf family does, takes each argument
// from the guest (registers and stack, or a guest va_list) and has the
// host's snprintf format every conversion. printf and its siblings only
// measure their text; vsprintf writes it into guest memory.

#include <cstdint>
#include <string>

#include "runtime/r5900_context.h"

class PS2Runtime;

namespace ps2_stubs {

// Arguments in registers a0..t3, then on the guest stack from sp + 16.
class GuestArgCursor {
 public:
  GuestArgCursor(uint8_t* rdram, const R5900Context* ctx, PS2Runtime* runtime, int32_t firstIndex)
      : rdram_(rdram), ctx_(ctx), runtime_(runtime), next_(firstIndex) {}
  uint32_t nextWord();
  // A 64-bit value starts at an even word index (an odd one is skipped).
  uint64_t nextDoubleWord();
  int32_t nextIndex() const { return next_; }

 private:
  uint8_t* rdram_;
  const R5900Context* ctx_;
  PS2Runtime* runtime_;
  int32_t next_;
};

// Arguments in a guest va_list: words in turn, 64-bit values 8-byte aligned.
class GuestVaListCursor {
 public:
  GuestVaListCursor(uint8_t* rdram, PS2Runtime* runtime, uint32_t address)
      : rdram_(rdram), runtime_(runtime), next_(address) {}
  uint32_t nextWord();
  uint64_t nextDoubleWord();
  uint32_t nextAddress() const { return next_; }

 private:
  uint8_t* rdram_;
  PS2Runtime* runtime_;
  uint32_t next_;
};

// Widths and precisions above this are formatted as this.
inline constexpr int32_t kFormatFieldLimit = 4096;
inline constexpr uint32_t kPrintfTextLimit = 2048;
inline constexpr uint32_t kVsprintfTextLimit = 255;

enum class LengthModifier : uint8_t { None, hh, h, ll, l, j, z, t, L };

// One conversion directive as written.
struct FormatSpec {
  std::string flags;  // characters of "-+ #0" in order, repeats kept
  int32_t width = 0;
  bool hasWidth = false;
  bool widthFromArgument = false;
  int32_t precision = 0;  // -1 for a negative one taken from an argument
  bool hasPrecision = false;
  LengthModifier length = LengthModifier::None;
  char letter = 0;
};

// The host conversion text for one directive: "%", the flags ("-" first
// for a negative width taken from an argument), the width's absolute value
// and the precision (each at most kFormatFieldLimit; a negative precision is
// left out, as the C library reads it), the length text, the letter.
std::string buildHostConversion(const FormatSpec& spec, const char* lengthText);

// The formatted text of a guest format.
std::string formatGuestPrintf(const std::string& format, uint8_t* rdram, PS2Runtime* runtime, GuestArgCursor& args);
std::string formatGuestPrintf(const std::string& format, uint8_t* rdram, PS2Runtime* runtime,
                              GuestVaListCursor& args);
// The length of that text without building it (the arguments are taken the same way).
uint64_t measureGuestPrintf(const std::string& format, uint8_t* rdram, PS2Runtime* runtime, GuestArgCursor& args);

namespace clib {

void printf(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void printf_r(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void vsprintf(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

}  // namespace clib

void discardPrintf(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

}  // namespace ps2_stubs
