#pragma once

// A small VCDIFF writer for tests: it writes what xdelta3 never emits
// (VCD_TARGET windows, every address mode, padded integers, limit-sized
// fields, broken fields) and keeps, beside the encoding, the bytes the window
// must decode to, computed by a plain byte-at-a-time model.

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace zant::test::vcd {

inline constexpr uint8_t kSource = 0x01, kTarget = 0x02, kAdler = 0x04;
inline constexpr uint8_t kDataComp = 0x01, kInstComp = 0x02, kAddrComp = 0x04;

// The integer in its shortest form, or padded with leading zero digits to
// `width` bytes.
std::string varint(uint64_t value, int width = 0);

// Adler-32 written out from RFC 1950, one byte at a time.
uint32_t referenceAdler32(const std::string& bytes);

// The file header: magic, version 0, indicator, then the optional fields.
std::string header(uint8_t indicator = 0, int secondary = -1, const std::string* appHeader = nullptr);

// One window's instructions, built against a copy segment (source bytes or
// earlier target bytes) with the address cache of the default code table.
class WindowWriter {
 public:
  explicit WindowWriter(std::string segment = {}) : segment_(std::move(segment)) {}

  void add(const std::string& bytes);             // opcode 1, size in the instructions
  void addSized(const std::string& bytes);        // opcodes 2..18 (1..17 bytes)
  void run(char byte, uint64_t count);            // opcode 0
  // COPY of `size` bytes from absolute `address` (segment, then window) by
  // `mode` (0..8); a size of 4..18 uses the opcode with the size built in.
  void copy(uint64_t size, uint64_t address, int mode, bool sizeInOpcode = false);
  // Opcodes 163..246: ADD of 1..4 bytes then a COPY of 4..6 (4 for modes 6..8).
  void addThenCopy(const std::string& bytes, uint64_t copySize, uint64_t address, int mode);
  // Opcodes 247..255: COPY of 4 bytes then an ADD of one byte.
  void copyThenAdd(uint64_t address, int mode, char byte);
  // Raw bytes into the sections, for broken windows.
  void rawInst(const std::string& bytes) { inst += bytes; }

  // The cache entry a same-mode copy of `address` would use, as (mode, byte).
  static std::pair<int, uint8_t> sameSlot(uint64_t address) {
    return {6 + int(address % 768 / 256), uint8_t(address % 256)};
  }

  uint64_t here() const { return segment_.size() + target.size(); }
  // The address a near mode (2..5) counts from at this point.
  uint64_t nearBase(int mode) const { return near_[size_t(mode - 2)]; }

  std::string data, inst, addr;
  std::string target;  // what the window decodes to

 private:
  void encodeAddress(uint64_t address, int mode);
  void copyBytes(uint64_t size, uint64_t address);

  std::string segment_;
  std::array<uint64_t, 4> near_{};
  std::array<uint64_t, 768> same_{};
  unsigned next_ = 0;
};

struct Window {
  uint8_t indicator = 0;  // kSource / kTarget; kAdler is added when `adler` is set
  uint64_t segmentSize = 0, segmentPos = 0;
  uint64_t targetLength = 0;
  uint8_t delta = 0;
  std::string data, inst, addr;
  std::optional<uint32_t> adler;
  // Overrides for broken windows.
  std::optional<uint64_t> encodingLength;
  std::optional<std::array<uint64_t, 3>> lengths;
  int integerWidth = 0;  // pad every integer of the window header to this many bytes
};

// A window from a writer: sections, length and checksum of what it built.
Window window(const WindowWriter& w, uint8_t indicator = 0, uint64_t segmentSize = 0, uint64_t segmentPos = 0,
              bool adler = true);

std::string encode(const Window& w);

// One .xz stream shared by the windows of one section kind, as xdelta3 writes
// it: each section is flushed but the stream is only finished on request.
class XzSections {
 public:
  XzSections();
  ~XzSections();
  XzSections(const XzSections&) = delete;
  XzSections& operator=(const XzSections&) = delete;
  // The decompressed size, then the compressed bytes. `finish` ends the
  // stream; the next call starts a new one.
  std::string section(const std::string& plain, bool finish = false);

 private:
  struct State;
  State* state_;
};

}  // namespace zant::test::vcd
