#pragma once

// Capture files of vector-unit calls: the micro memory, the data memory and
// the 664-byte register block of a microprogram start (or of an MSCNT that
// continues VU1 at rest), written as three files into the folder named by
// PS2_VU_CAPTURE_DIR, so the call can be replayed outside the game. One
// process-wide writer, behind one lock, holds the count, the trigger state,
// the code-hash cache and the calls seen per key; its switches
// (PS2_VU_CAPTURE_PC, PS2_VU_CAPTURE_TRIGGER) are read at its first use.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

struct VuRegisterBlock;

// The switches of a capture writer.
struct VuCaptureSwitches {
  bool pcFilter = false;  // only calls at `pc` are captured
  uint64_t pc = 0;
  std::string trigger;  // not empty: nothing is captured until this path exists
};

// Reads the switches from their texts (null: unset). A pc text that holds no
// number reads as 0, with one warning line naming the text on `warnings`.
VuCaptureSwitches readVuCaptureSwitches(const char* pcText, const char* triggerText, std::FILE* warnings);

class VuCaptureWriter {
 public:
  // Nanoseconds of a monotonic clock.
  using Clock = uint64_t (*)();
  static constexpr uint32_t kMaxCaptures = 256;
  static constexpr uint64_t kTriggerIntervalNs = 250'000'000;

  explicit VuCaptureWriter(VuCaptureSwitches switches, Clock clock = &steadyNanoseconds);

  // One eligible call (see VuCapture::write).
  void write(const char* folder, bool vu1, const uint8_t* micro, uint32_t microSize, uint64_t writeCounter,
             const uint8_t* data, uint32_t dataSize, const VuRegisterBlock& registers);

  // Captures written so far; kMaxCaptures once capturing has ended.
  uint32_t count();

  static uint64_t steadyNanoseconds();

 private:
  struct CodeHash {
    const uint8_t* micro = nullptr;
    uint64_t writeCounter = 0;
    uint64_t hash = 0;
  };
  struct Key {
    uint8_t unit;
    uint32_t pc;
    uint64_t hash;
    auto operator<=>(const Key&) const = default;
  };

  bool triggerSeen(uint64_t now);
  uint64_t codeHash(uint8_t unit, const uint8_t* micro, uint32_t microSize, uint64_t writeCounter);

  const VuCaptureSwitches switches_;
  const Clock clock_;
  std::mutex lock_;
  uint32_t count_ = 0;
  bool triggerSeen_ = false;
  uint64_t nextTriggerTest_ = 0;
  CodeHash hashes_[2];
  std::map<Key, uint64_t> calls_;
};

namespace VuCapture {

// The `writeCapture` seam: one call of the process-wide writer. Callers test
// the folder (PS2_VU_CAPTURE_DIR set and not empty) and, for a start, that
// the unit has an owner.
void write(const char* folder, bool vu1, const uint8_t* micro, uint32_t microSize, uint64_t writeCounter,
           const uint8_t* data, uint32_t dataSize, const VuRegisterBlock& registers);

// Creates or truncates base + suffix and writes the bytes as they are; true
// when the stream is still good after the write.
bool writeFile(const std::string& base, const char* suffix, const void* bytes, size_t count);

}  // namespace VuCapture
