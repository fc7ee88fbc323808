// The capture writer of vector-unit calls and its process-wide instance.

#include "vu/vu_capture.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include "platform/fnv1a.h"
#include "vu/vu_core.h"

namespace {

// Writes selected vector-unit calls to disk as three files each: micro memory, data memory and
// register block. A call passes the pc filter, then, under the writer's lock, the trigger path and
// the capture cap. It is then counted under its unit, pc and code hash, and only counts that are
// powers of two are written, so a program run every frame cannot use up the cap quickly. A failed
// write ends capturing for that writer.
constexpr size_t kStateBytes = 664;
static_assert(sizeof(VuRegisterBlock) == kStateBytes);

// Zero would pass too, but the caller's count starts at 1. For 6, 5 & 6 = 4 fails; for 8, 7 & 8 =
// 0 passes.
bool isPowerOfTwo(uint64_t n) { return ((n - 1) & n) == 0; }

}  // namespace

VuCaptureSwitches readVuCaptureSwitches(const char* pcText, const char* triggerText, std::FILE* warnings) {
  VuCaptureSwitches s;
  if (pcText != nullptr) {
    s.pcFilter = true;
    char* end = nullptr;
    // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal; text after the number is
    // ignored.
    s.pc = std::strtoull(pcText, &end, 0);
    if (end == pcText) {
      s.pc = 0;
      if (warnings != nullptr) {
        std::fprintf(warnings, "[VU capture] PS2_VU_CAPTURE_PC \"%s\" holds no number; capturing pc 0 only\n",
                     pcText);
      }
    }
  }
  if (triggerText != nullptr) s.trigger = triggerText;
  return s;
}

VuCaptureWriter::VuCaptureWriter(VuCaptureSwitches switches, Clock clock)
    : switches_(std::move(switches)), clock_(clock) {}

uint64_t VuCaptureWriter::steadyNanoseconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

uint32_t VuCaptureWriter::count() {
  std::lock_guard<std::mutex> hold(lock_);
  return count_;
}

// The caller holds the lock. Once the path has been seen the answer stays true, even if the path
// is later removed; until then the disk is asked at most once per interval.
bool VuCaptureWriter::triggerSeen(uint64_t now) {
  if (switches_.trigger.empty() || triggerSeen_) return true;
  if (now < nextTriggerTest_) return false;
  nextTriggerTest_ = now + kTriggerIntervalNs;
  std::error_code ec;
  // The link itself is tested, so a symbolic link whose target is missing still counts as
  // existing.
  const bool exists = std::filesystem::exists(std::filesystem::symlink_status(switches_.trigger, ec));
  if (ec || !exists) return false;
  triggerSeen_ = true;
  return true;
}

uint64_t VuCaptureWriter::codeHash(uint8_t unit, const uint8_t* micro, uint32_t microSize, uint64_t writeCounter) {
  CodeHash& h = hashes_[unit];
  // Hashing the whole micro memory on each call would be costly, so the unit's last hash is kept
  // until the pointer or write counter changes.
  if (h.micro != micro || h.writeCounter != writeCounter) {
    h.micro = micro;
    h.writeCounter = writeCounter;
    h.hash = zant::fnv1a(micro, microSize);
  }
  return h.hash;
}

void VuCaptureWriter::write(const char* folder, bool vu1, const uint8_t* micro, uint32_t microSize,
                            uint64_t writeCounter, const uint8_t* data, uint32_t dataSize,
                            const VuRegisterBlock& registers) {
  if (switches_.pcFilter && switches_.pc != registers.pc) return;
  // Nothing to capture without the memories.
  if (folder == nullptr || micro == nullptr || data == nullptr) return;

  std::lock_guard<std::mutex> hold(lock_);
  if (!triggerSeen(clock_())) return;
  if (count_ >= kMaxCaptures) return;

  const uint8_t unit = vu1 ? 1 : 0;
  const uint64_t hash = codeHash(unit, micro, microSize, writeCounter);
  uint64_t& seen = calls_[Key{unit, registers.pc, hash}];
  // Calls turned away before this point, such as those before the trigger, are not counted.
  const uint64_t n = ++seen;
  // Calls 1, 2, 4, 8 and so on go through: 100 calls of one key give 7 captures.
  if (!isPowerOfTwo(n)) return;

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    std::fprintf(stderr, "VU capture directory: %s\n", ec.message().c_str());
    // Filling the count makes later calls return at the cap test, so the error is not repeated.
    count_ = kMaxCaptures;
    return;
  }

  const std::string base = (std::filesystem::path(folder) /
                            ("vu" + std::to_string(unit) + "-pc" + std::to_string(registers.pc) + "-call" +
                             std::to_string(n) + "-code" + std::to_string(hash)))
                               .string();
  unsigned char state[kStateBytes];
  std::memcpy(state, &registers, kStateBytes);
  // The first failure skips the remaining files; those already written stay on disk.
  const bool written = VuCapture::writeFile(base, ".code", micro, microSize) &&
                       VuCapture::writeFile(base, ".data", data, dataSize) &&
                       VuCapture::writeFile(base, ".state", state, kStateBytes);
  if (written) {
    ++count_;
  } else {
    std::fprintf(stderr, "Unable to write VU capture %s\n", base.c_str());
    count_ = kMaxCaptures;
  }
}

namespace VuCapture {

void write(const char* folder, bool vu1, const uint8_t* micro, uint32_t microSize, uint64_t writeCounter,
           const uint8_t* data, uint32_t dataSize, const VuRegisterBlock& registers) {
  static VuCaptureWriter writer(
      readVuCaptureSwitches(std::getenv("PS2_VU_CAPTURE_PC"), std::getenv("PS2_VU_CAPTURE_TRIGGER"), stderr));
  writer.write(folder, vu1, micro, microSize, writeCounter, data, dataSize, registers);
}

bool writeFile(const std::string& base, const char* suffix, const void* bytes, size_t count) {
  std::ofstream out(base + suffix, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(count));
  // Buffered bytes reach the file here, so a late write error shows in the result.
  out.flush();
  return out.good();
}

}  // namespace VuCapture
