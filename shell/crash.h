#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/cpu_features.h"

namespace zant::crash {

inline constexpr char kCpuMessageNoAvx2[] =
    "this build needs a CPU with AVX2 and FMA (Intel Haswell, AMD Zen or later); rebuild with "
    "-DZANT_X86_AVX2=OFF for this processor";
inline constexpr char kCpuMessageNoYmmState[] =
    "this build needs AVX2, which the operating system has not enabled for programs (XMM and YMM "
    "state are not saved); rebuild with -DZANT_X86_AVX2=OFF";

// Null when this processor has AVX, AVX2 and FMA and the system saves the XMM
// and YMM state; otherwise one of the two messages above. A build without
// AVX2 (ZANT_X86_AVX2=OFF) never refuses.
const char* cpuProblem();

// The decision itself, on given feature words (the AVX2 requirement always on).
const char* cpuProblemFor(const platform::CpuIdReadings& r);

// Installs the crash reporter once per process. False when ZANT_CRASH_REPORT
// begins with "0": then nothing is installed.
bool install();

// Functions that add one line to a crash report (the buffer is empty when a
// provider has nothing to say). Eight process-wide slots: a provider goes by
// compare-and-swap into the first empty slot unless a slot already holds it.
// False when all eight are taken by others.
using ReportLineProvider = void (*)(char* buffer, size_t size);
inline constexpr int kReportLineProviderSlots = 8;
bool addReportLineProvider(ReportLineProvider provider);
// The provider in slot `index`, or null.
ReportLineProvider reportLineProvider(int index);
// The report's provider step: calls the slots in order up to the first empty
// one, each at most once per process (the next index is taken by atomic
// increment), each with a cleared 512-byte buffer, and writes every
// non-empty line on standard error.
void writeProviderLines();

// The deliberate crash of ZANT_CRASH_TEST, for trying the reporter: prints
// "ZANT_CRASH_TEST: crashing on purpose (<kind>)" ("null" for a null or empty
// kind), then "terminate" lets an exception escape a function that may not
// throw, "overflow" recurses without end, "abort" aborts, and anything else
// writes through a null pointer.
[[noreturn]] void crashOnPurpose(const char* kind);

// Test seam: how long a report may take before the watchdog cuts it short
// (10,000 ms unless set).
void setReportTimeLimit(unsigned milliseconds);

// The report's codes, in the system's own numbering of faults.
inline constexpr uint32_t kCodeAccessViolation = 0xC0000005u;
inline constexpr uint32_t kCodeInPageError = 0xC0000006u;
inline constexpr uint32_t kCodeIllegalInstruction = 0xC000001Du;
inline constexpr uint32_t kCodeFloatingPoint = 0xC0000090u;
inline constexpr uint32_t kCodeIntegerDivide = 0xC0000094u;
inline constexpr uint32_t kCodeIntegerOverflow = 0xC0000095u;
inline constexpr uint32_t kCodeStackOverflow = 0xC00000FDu;
inline constexpr uint32_t kCodeFatal = 0xC0000409u;  // abort, terminate
inline constexpr uint32_t kCodeBreakpoint = 0x80000003u;

// The code of a fault signal (`siCode` its si_code; `inStackGuard` whether
// the fault address lies in the thread's guard region). SIGABRT gives
// kCodeFatal.
uint32_t codeForSignal(int signal, int siCode, bool inStackGuard);
// The headline's name of a code ("access violation", ..., "exception").
const char* codeName(uint32_t code);
// The process's exit status for a code: its low byte, all Linux keeps.
inline int exitStatusFor(uint32_t code) { return int(code & 0xFFu); }

// One line of a report: "[crash] " and the text, characters below 32 as
// spaces, at most 766 characters with the prefix; built without allocating.
class ReportLine {
 public:
  static constexpr size_t kBytes = 768;
  static constexpr size_t kMaxLength = 766;
  static constexpr size_t kPrefixLength = 8;

  constexpr ReportLine() : data_{'[', 'c', 'r', 'a', 's', 'h', ']', ' '} {}

  void reset() { length_ = kPrefixLength; }
  bool empty() const { return length_ == kPrefixLength; }
  size_t length() const { return length_; }
  const char* data() const { return data_; }

  ReportLine& text(const char* s);
  ReportLine& text(const char* s, size_t n);
  // "0x" and at least `digits` hexadecimal digits.
  ReportLine& hex(uint64_t value, int digits, bool upper);
  ReportLine& dec(uint64_t value);
  // "   n  " below 10, "  n  " from 10.
  ReportLine& frameNumber(uint64_t n);
  // Ends the line with LF; returns its bytes (0 for an empty line) and
  // starts a new line. The bytes stay readable until the next append.
  size_t finish();
  // finish() and write the line to a file descriptor.
  void writeTo(int fd);

 private:
  void put(char c) {
    if (length_ < kMaxLength) data_[length_++] = (static_cast<unsigned char>(c) < 32) ? ' ' : c;
  }
  char data_[kBytes];
  size_t length_ = kPrefixLength;
};

}  // namespace zant::crash
