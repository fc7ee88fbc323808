/*
 * Formats guest printf calls with the host's snprintf. runEngine splits a format into literal runs
 * and directives, draws argument words from a cursor, rebuilds each directive as a host conversion
 * and passes the pieces to a sink. One sink builds the text, which vsprintf writes to the guest;
 * the other only counts it, which is all the printf entries need. A cursor only moves forward, so
 * each directive must take exactly the words the guest passed for it, or every later argument is
 * read from the wrong place.
 */
#include "stubs/printf_stubs.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "stubs/stub_frame.h"

namespace ps2_stubs {

uint32_t GuestArgCursor::nextWord() { return argumentWord(rdram_, runtime_, ctx_, next_++); }

uint64_t GuestArgCursor::nextDoubleWord() {
  // A 64-bit value starts at an even word index. For printf("%f") the format is word 0, so the
  // double skips word 1 and is read from words 2 and 3, low half first.
  if (next_ & 1) ++next_;
  // Two separate statements fix the order of the reads; inside one expression C++ would leave it
  // open which half is read first.
  const uint64_t low = nextWord();
  const uint64_t high = nextWord();
  return low | (high << 32);
}

uint32_t GuestVaListCursor::nextWord() {
  const uint32_t word = readGuestWord(rdram_, runtime_, next_);
  next_ += 4;
  return word;
}

uint64_t GuestVaListCursor::nextDoubleWord() {
  // Rounds up to a multiple of 8: 0x1004 becomes 0x1008, while 0x1008 stays.
  next_ = (next_ + 7) & ~7u;
  const uint64_t low = readGuestWord(rdram_, runtime_, next_);
  const uint64_t high = readGuestWord(rdram_, runtime_, next_ + 4);
  next_ += 8;
  return low | (high << 32);
}

namespace {

// Room for "%", every flag a 1,024-byte format can hold, two fields and the rest.
constexpr size_t kConversionRoom = kFormatStringLimit + 64;

// Digits come out lowest first, so they pass through a small buffer and are copied in reverse.
// Zero still gives one digit. No terminator is written; the caller continues at the returned
// pointer.
char* appendDecimal(char* out, uint32_t value) {
  char digits[12];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

// Writes the host conversion text at `out` (kConversionRoom bytes), NUL-terminated.
void writeHostConversion(char* out, const FormatSpec& spec, const char* lengthText) {
  char* p = out;
  *p++ = '%';
  // In C a negative "*" width means left-justify in its absolute value, so the sign becomes a "-"
  // flag unless the format already has one.
  if (spec.widthFromArgument && spec.width < 0 && spec.flags.find('-') == std::string::npos) *p++ = '-';
  // The 48 bytes held back cover the percent sign, an added "-", two numbers of up to ten digits,
  // the point, the length text, the letter and the terminator.
  const size_t flagRoom = kConversionRoom - 48;
  const size_t flagCount = std::min(spec.flags.size(), flagRoom);
  std::memcpy(p, spec.flags.data(), flagCount);
  p += flagCount;
  if (spec.hasWidth) {
    // Widened before negating, because the lowest int32_t has no positive counterpart in 32 bits.
    const int64_t magnitude = spec.width < 0 ? -static_cast<int64_t>(spec.width) : spec.width;
    p = appendDecimal(p, static_cast<uint32_t>(std::min<int64_t>(magnitude, kFormatFieldLimit)));
  }
  // A precision of -1 stands for a negative "*" argument, which C treats as no precision at all,
  // so nothing is written for it.
  if (spec.hasPrecision && spec.precision >= 0) {
    *p++ = '.';
    p = appendDecimal(p, static_cast<uint32_t>(std::min(spec.precision, kFormatFieldLimit)));
  }
  while (*lengthText) *p++ = *lengthText++;
  *p++ = spec.letter;
  *p = 0;
}

// Where the engine's text goes: built, or only counted.
struct BuildSink {
  std::string text;
  void literal(const char* begin, size_t count) { text.append(begin, count); }
  // Results of up to 255 characters need one snprintf call. A longer one is formatted again
  // straight into the text: 300 characters grow it by 301 to fit the terminator, which the last
  // resize cuts off.
  template <typename T>
  void convert(const char* conversion, T value) {
    char small[256];
    const int n = std::snprintf(small, sizeof small, conversion, value);
    if (n < 0) return;  // nothing for a conversion the host refuses
    if (static_cast<size_t>(n) < sizeof small) {
      text.append(small, static_cast<size_t>(n));
      return;
    }
    const size_t at = text.size();
    text.resize(at + static_cast<size_t>(n) + 1);
    std::snprintf(text.data() + at, static_cast<size_t>(n) + 1, conversion, value);
    text.resize(at + static_cast<size_t>(n));
  }
};

// With a null buffer of size 0, snprintf writes nothing and returns the full length. A refused
// conversion adds nothing, as in BuildSink, so both sinks agree on the length.
struct MeasureSink {
  uint64_t count = 0;
  void literal(const char*, size_t n) { count += n; }
  template <typename T>
  void convert(const char* conversion, T value) {
    const int n = std::snprintf(nullptr, 0, conversion, value);
    if (n > 0) count += static_cast<uint64_t>(n);
  }
};

bool isFlag(char c) { return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A run of digits from `i`, saturating above the field limit.
int32_t readDigits(const std::string& f, size_t& i) {
  int32_t value = 0;
  while (i < f.size() && isDigit(f[i])) {
    // Past the limit the value stops growing, but the index still moves over the remaining digits
    // so that parsing resumes after the number. writeHostConversion later brings the value down to
    // the limit.
    if (value <= kFormatFieldLimit) value = value * 10 + (f[i] - '0');
    ++i;
  }
  return std::min(value, kFormatFieldLimit + 1);
}

// Each pass copies the literal run before the next percent sign, then reads one directive in C's
// order: flags, width, precision, length, letter. `percent` remembers where the directive began so
// that one cut short or not recognised can be copied as written.
template <typename Cursor, typename Sink>
void runEngine(const std::string& f, uint8_t* rdram, PS2Runtime* runtime, Cursor& args, Sink& sink) {
  char conversion[kConversionRoom];
  FormatSpec spec;
  size_t i = 0;
  const size_t n = f.size();
  while (i < n) {
    const size_t percent = f.find('%', i);
    if (percent == std::string::npos) {
      sink.literal(f.data() + i, n - i);
      return;
    }
    if (percent > i) sink.literal(f.data() + i, percent - i);
    i = percent + 1;
    // Only an adjacent pair counts as an escaped percent sign. "%5%" goes on through the parser
    // and is copied unchanged by the default case.
    if (i < n && f[i] == '%') {
      sink.literal("%", 1);
      ++i;
      continue;
    }
    // The same spec serves every directive, so all that the last one set must be cleared.
    spec.flags.clear();
    spec.hasWidth = spec.widthFromArgument = spec.hasPrecision = false;
    spec.width = spec.precision = 0;
    spec.length = LengthModifier::None;
    while (i < n && isFlag(f[i])) spec.flags.push_back(f[i++]);
    if (i < n && f[i] == '*') {
      // The width's word is taken here, before those of the precision and the value, which is the
      // order the guest passed them in.
      spec.width = static_cast<int32_t>(args.nextWord());
      spec.hasWidth = spec.widthFromArgument = true;
      ++i;
    } else if (i < n && isDigit(f[i])) {
      spec.width = readDigits(f, i);
      spec.hasWidth = true;
    }
    if (i < n && f[i] == '.') {
      spec.hasPrecision = true;
      ++i;
      if (i < n && f[i] == '*') {
        spec.precision = static_cast<int32_t>(args.nextWord());
        if (spec.precision < 0) spec.precision = -1;
        ++i;
      } else {
        spec.precision = readDigits(f, i);
      }
    }
    if (i < n) {
      const char c = f[i];
      const bool twice = i + 1 < n && f[i + 1] == c;
      switch (c) {
        case 'h': spec.length = twice ? LengthModifier::hh : LengthModifier::h; i += twice ? 2 : 1; break;
        case 'l': spec.length = twice ? LengthModifier::ll : LengthModifier::l; i += twice ? 2 : 1; break;
        case 'j': spec.length = LengthModifier::j; ++i; break;
        case 'z': spec.length = LengthModifier::z; ++i; break;
        case 't': spec.length = LengthModifier::t; ++i; break;
        case 'L': spec.length = LengthModifier::L; ++i; break;
        default: break;
      }
    }
    if (i >= n) {  // the format ends inside the directive
      sink.literal(f.data() + percent, n - percent);
      return;
    }
    spec.letter = f[i++];
    // Only ll and j take a 64-bit argument; l, z and t take one 32-bit word like a plain
    // conversion.
    const bool wide = spec.length == LengthModifier::ll || spec.length == LengthModifier::j;
    switch (spec.letter) {
      case 'a': case 'A': case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': {
        const uint64_t bits = args.nextDoubleWord();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        // The guest value is the same eight bytes with or without L; it is widened because the
        // host's "L" conversion expects a long double argument.
        if (spec.length == LengthModifier::L) {
          writeHostConversion(conversion, spec, "L");
          sink.convert(conversion, static_cast<long double>(value));
        } else {
          writeHostConversion(conversion, spec, "");
          sink.convert(conversion, value);
        }
        break;
      }
      case 'd': case 'i': {
        // The cast to int32_t extends the sign: 0xFFFFFFFF prints as -1, where widening the
        // unsigned word would print 4294967295. Every integer is then passed as long long to match
        // the "ll" text.
        const long long value = wide ? static_cast<long long>(args.nextDoubleWord())
                                     : static_cast<long long>(static_cast<int32_t>(args.nextWord()));
        writeHostConversion(conversion, spec, "ll");
        sink.convert(conversion, value);
        break;
      }
      case 'o': case 'u': case 'x': case 'X': {
        const unsigned long long value = wide ? args.nextDoubleWord() : args.nextWord();
        writeHostConversion(conversion, spec, "ll");
        sink.convert(conversion, value);
        break;
      }
      case 'c':
        writeHostConversion(conversion, spec, "");
        // A zero byte still counts as one character, and BuildSink appends by length, so it stays
        // in the text.
        sink.convert(conversion, static_cast<int>(args.nextWord() & 0xFF));
        break;
      case 'p':
        writeHostConversion(conversion, spec, "");
        sink.convert(conversion, reinterpret_cast<void*>(static_cast<uintptr_t>(args.nextWord())));
        break;
      case 's': {
        const uint32_t address = args.nextWord();
        writeHostConversion(conversion, spec, "");
        if (address == 0) {
          sink.convert(conversion, "(null)");
        } else {
          const std::string text = readGuestString(rdram, runtime, address, kStringArgumentLimit);
          sink.convert(conversion, text.c_str());
        }
        break;
      }
      // The word is consumed to keep later arguments in step, but no count is written to guest
      // memory.
      case 'n':
        args.nextWord();
        break;
      // An unknown letter takes no argument word of its own, though a "*" before it has already
      // taken one.
      default:
        sink.literal(f.data() + percent, i - percent);
        break;
    }
  }
}

}  // namespace

// For example, a width of -8 taken from an argument, with letter d and length text "ll", gives
// "%-8lld".
std::string buildHostConversion(const FormatSpec& spec, const char* lengthText) {
  char conversion[kConversionRoom];
  writeHostConversion(conversion, spec, lengthText);
  return conversion;
}

std::string formatGuestPrintf(const std::string& format, uint8_t* rdram, PS2Runtime* runtime, GuestArgCursor& args) {
  BuildSink sink;
  runEngine(format, rdram, runtime, args, sink);
  return std::move(sink.text);
}

std::string formatGuestPrintf(const std::string& format, uint8_t* rdram, PS2Runtime* runtime,
                              GuestVaListCursor& args) {
  BuildSink sink;
  runEngine(format, rdram, runtime, args, sink);
  return std::move(sink.text);
}

uint64_t measureGuestPrintf(const std::string& format, uint8_t* rdram, PS2Runtime* runtime, GuestArgCursor& args) {
  MeasureSink sink;
  runEngine(format, rdram, runtime, args, sink);
  return sink.count;
}

namespace {

// The printf family: the length of the text (at most 2,048), which is dropped.
bool measuredPrintf(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, int formatWord, const char* name) {
  const uint32_t address = argumentWord(rdram, runtime, ctx, formatWord);
  if (address == 0) {
    // A null name, passed by discardPrintf, means no message and no change to the guest's return
    // value.
    if (name) {
      std::fprintf(stderr, "%s error: Invalid format string address provided: 0x%x\n", name, address);
      setReturn(ctx, -1);
    }
    return false;
  }
  const std::string format = readGuestString(rdram, runtime, address, kFormatStringLimit);
  // Arguments start right after the format word: word 1 for printf, word 2 for printf_r.
  GuestArgCursor args(rdram, ctx, runtime, formatWord + 1);
  const uint64_t length = measureGuestPrintf(format, rdram, runtime, args);
  if (name) setReturn(ctx, static_cast<int32_t>(std::min<uint64_t>(length, kPrintfTextLimit)));
  return true;
}

}  // namespace

namespace clib {

void printf(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  measuredPrintf(rdram, ctx, runtime, 0, "printf");
}

void printf_r(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  measuredPrintf(rdram, ctx, runtime, 1, "printf_r");
}

// Word 2 is the guest address of the argument list, so values are read from guest memory rather
// than as further call arguments.
void vsprintf(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  const uint32_t destination = argumentWord(rdram, runtime, ctx, 0);
  const uint32_t formatAddress = argumentWord(rdram, runtime, ctx, 1);
  if (formatAddress == 0) {
    std::fprintf(stderr, "vsprintf error: Invalid address provided. Dest: 0x%x, Format: 0x%x\n", destination,
                 formatAddress);
    setReturn(ctx, -1);
    return;
  }
  const std::string format = readGuestString(rdram, runtime, formatAddress, kFormatStringLimit);
  GuestVaListCursor args(rdram, runtime, argumentWord(rdram, runtime, ctx, 2));
  std::string text = formatGuestPrintf(format, rdram, runtime, args);
  // The text is cut before its length is taken, so the guest gets the length actually written,
  // without the terminator that the extra byte below copies.
  if (text.size() > kVsprintfTextLimit) text.resize(kVsprintfTextLimit);
  const uint32_t length = static_cast<uint32_t>(text.size());
  if (!writeGuestBytes(rdram, runtime, destination, reinterpret_cast<const uint8_t*>(text.c_str()), length + 1)) {
    std::fprintf(stderr, "vsprintf error: Failed to write destination buffer at 0x%x\n", destination);
    setReturn(ctx, -1);
    return;
  }
  setReturn(ctx, static_cast<int32_t>(length));
}

}  // namespace clib

// The format is still run in full and its string arguments read; only the result is dropped.
void discardPrintf(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  measuredPrintf(rdram, ctx, runtime, 0, nullptr);
}

}  // namespace ps2_stubs
