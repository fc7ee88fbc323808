/*
 * Builds VCDIFF patches byte by byte, so that a test can choose opcodes, address modes and field
 * lengths itself. Calls on WindowWriter append to the three sections and extend the expected
 * target in step; their order matters, because addresses depend on what has been decoded so far.
 * window() turns the writer into a plain struct with a checksum of the target, and encode() lays
 * that struct out as bytes to follow header(). XzSections stands apart: it compresses section
 * bytes and keeps its encoder from one call to the next.
 */
#include "tests/launcher/vcdiff_writer.h"

#include <lzma.h>

namespace zant::test::vcd {

// Base 128, most significant digit first, with the high bit set on every byte but the last. 300 is
// 2 * 128 + 44, so it becomes 82 2C, and with width 4 it becomes 80 80 82 2C. The do loop gives
// zero one digit.
std::string varint(uint64_t value, int width) {
  std::string digits;
  do {
    digits.insert(digits.begin(), char(value & 0x7F));
    value >>= 7;
  } while (value);
  while (int(digits.size()) < width) digits.insert(digits.begin(), char(0));
  for (size_t i = 0; i + 1 < digits.size(); ++i) digits[i] = char(digits[i] | 0x80);
  return digits;
}

uint32_t referenceAdler32(const std::string& bytes) {
  uint32_t a = 1, b = 0;
  for (unsigned char c : bytes) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  return b << 16 | a;
}

std::string header(uint8_t indicator, int secondary, const std::string* appHeader) {
  std::string h = "\xD6\xC3\xC4";
  h += '\0';
  h += char(indicator);
  if (secondary >= 0) h += char(secondary);
  if (appHeader) h += varint(appHeader->size()) + *appHeader;
  return h;
}

void WindowWriter::add(const std::string& bytes) {
  inst += char(1);
  inst += varint(bytes.size());
  data += bytes;
  target += bytes;
}

void WindowWriter::addSized(const std::string& bytes) {
  if (bytes.empty() || bytes.size() > 17) throw std::logic_error("addSized: 1..17 bytes");
  inst += char(1 + bytes.size());
  data += bytes;
  target += bytes;
}

void WindowWriter::run(char byte, uint64_t count) {
  inst += char(0);
  inst += varint(count);
  data += byte;
  target.append(count, byte);
}

// Must run before the copy's own bytes reach target, since here() is the position where the copy
// starts. The caches are updated in every mode, as a decoder does, or later near and same
// addresses would resolve differently.
void WindowWriter::encodeAddress(uint64_t address, int mode) {
  const uint64_t hereAbs = here();
  if (mode == 0) {
    addr += varint(address);
  } else if (mode == 1) {
    addr += varint(hereAbs - address);
  } else if (mode <= 5) {
    const uint64_t base = near_[mode - 2];
    if (address < base) throw std::logic_error("near mode below its base");
    addr += varint(address - base);
  } else {
    const int block = mode - 6;
    // Address 1500 falls in slot 732, block 2, so it needs mode 8 and is written as the single
    // byte 220. The slots start at zero, so address 0 counts as cached from the beginning.
    if (same_[address % 768] != address || int(address % 768 / 256) != block)
      throw std::logic_error("same mode without that address cached");
    addr += char(address % 256);
  }
  near_[next_] = address;
  next_ = (next_ + 1) % 4;
  same_[address % 768] = address;
}

void WindowWriter::copyBytes(uint64_t size, uint64_t address) {
  // One byte at a time, because a copy may read bytes it has just produced: with no segment and
  // target "ab", 5 bytes from address 0 append "ababa".
  for (uint64_t i = 0; i < size; ++i) {
    const uint64_t a = address + i;
    target += a < segment_.size() ? segment_[a] : target[a - segment_.size()];
  }
}

void WindowWriter::copy(uint64_t size, uint64_t address, int mode, bool sizeInOpcode) {
  if (sizeInOpcode) {
    if (size < 4 || size > 18) throw std::logic_error("copy: built-in sizes are 4..18");
    // Size 4 in mode 0 gives opcode 20, and size 18 in mode 8 gives 162.
    inst += char(19 + 16 * mode + int(size) - 3);
  } else {
    inst += char(19 + 16 * mode);
    inst += varint(size);
  }
  encodeAddress(address, mode);
  copyBytes(size, address);
}

void WindowWriter::addThenCopy(const std::string& bytes, uint64_t copySize, uint64_t address, int mode) {
  const int add = int(bytes.size());
  if (add < 1 || add > 4) throw std::logic_error("addThenCopy: 1..4 bytes");
  int opcode;
  if (mode <= 5) {
    if (copySize < 4 || copySize > 6) throw std::logic_error("addThenCopy: copy of 4..6");
    // Runs from 163 (mode 0, one byte, copy of 4) to 234 (mode 5, four bytes, copy of 6); the same
    // modes continue at 235.
    opcode = 163 + mode * 12 + (add - 1) * 3 + int(copySize - 4);
  } else {
    if (copySize != 4) throw std::logic_error("addThenCopy: copy of 4 in same modes");
    opcode = 235 + (mode - 6) * 4 + (add - 1);
  }
  inst += char(opcode);
  data += bytes;
  target += bytes;
  encodeAddress(address, mode);
  copyBytes(copySize, address);
}

void WindowWriter::copyThenAdd(uint64_t address, int mode, char byte) {
  inst += char(247 + mode);
  encodeAddress(address, mode);
  copyBytes(4, address);
  data += byte;
  target += byte;
}

Window window(const WindowWriter& w, uint8_t indicator, uint64_t segmentSize, uint64_t segmentPos, bool adler) {
  Window out;
  out.indicator = indicator;
  out.segmentSize = segmentSize;
  out.segmentPos = segmentPos;
  out.targetLength = w.target.size();
  out.data = w.data;
  out.inst = w.inst;
  out.addr = w.addr;
  if (adler) out.adler = referenceAdler32(w.target);
  return out;
}

std::string encode(const Window& w) {
  const int width = w.integerWidth;
  // The body is built first because its length is written in front of it.
  std::string body = varint(w.targetLength, width);
  body += char(w.delta);
  const std::array<uint64_t, 3> lengths =
      w.lengths.value_or(std::array<uint64_t, 3>{w.data.size(), w.inst.size(), w.addr.size()});
  for (uint64_t n : lengths) body += varint(n, width);
  if (w.adler) {
    const uint32_t s = *w.adler;
    body += char(s >> 24);
    body += char(s >> 16);
    body += char(s >> 8);
    body += char(s);
  }
  body += w.data + w.inst + w.addr;

  std::string out;
  out += char(w.indicator | (w.adler ? kAdler : 0));
  if (w.indicator & (kSource | kTarget)) out += varint(w.segmentSize, width) + varint(w.segmentPos, width);
  out += varint(w.encodingLength.value_or(body.size()), width);
  out += body;
  return out;
}

struct XzSections::State {
  lzma_stream stream = LZMA_STREAM_INIT;
  bool open = false;
};

XzSections::XzSections() : state_(new State) {}

XzSections::~XzSections() {
  if (state_->open) lzma_end(&state_->stream);
  delete state_;
}

std::string XzSections::section(const std::string& plain, bool finish) {
  State& s = *state_;
  if (!s.open) {
    s.stream = LZMA_STREAM_INIT;
    if (lzma_easy_encoder(&s.stream, 6, LZMA_CHECK_CRC32) != LZMA_OK) throw std::runtime_error("xz encoder");
    s.open = true;
  }
  std::string out = varint(plain.size());
  s.stream.next_in = reinterpret_cast<const uint8_t*>(plain.data());
  s.stream.avail_in = plain.size();
  uint8_t buf[65536];
  for (;;) {
    s.stream.next_out = buf;
    s.stream.avail_out = sizeof buf;
    // A sync flush also reports LZMA_STREAM_END once its input is fully written out, so both
    // actions leave the loop the same way, while a flushed encoder stays usable.
    const lzma_ret r = lzma_code(&s.stream, finish ? LZMA_FINISH : LZMA_SYNC_FLUSH);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - s.stream.avail_out);
    if (r == LZMA_STREAM_END) break;
    if (r != LZMA_OK) throw std::runtime_error("xz encoder failed");
  }
  if (finish) {
    lzma_end(&s.stream);
    s.open = false;
  }
  return out;
}

}  // namespace zant::test::vcd
