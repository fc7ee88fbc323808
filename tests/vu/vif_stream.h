#pragma once

// A builder of VIF code streams and a recording owner: a memory map whose
// GIF batcher, microprogram callbacks and VIF FIFO windows the tests watch.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "runtime/ps2_memory.h"
#include "tests/gs/gif_harness.h"
#include "vu/vif.h"

namespace viftest {

using gstest::Packet;

inline constexpr uint32_t NOP = 0x00, STCYCL = 0x01, OFFSET = 0x02, BASE = 0x03, ITOP = 0x04, STMOD = 0x05,
                          MSKPATH3 = 0x06, MARK = 0x07, FLUSHE = 0x10, FLUSH = 0x11, FLUSHA = 0x13, MSCAL = 0x14,
                          MSCALF = 0x15, MSCNT = 0x17, STMASK = 0x20, STROW = 0x30, STCOL = 0x31, MPG = 0x4A,
                          DIRECT = 0x50, DIRECTHL = 0x51, UNPACK = 0x60;

inline constexpr uint32_t code(uint32_t cmd, uint32_t imm = 0, uint32_t num = 0, bool irq = false) {
  return (irq ? 0x80000000u : 0) | ((cmd & 0x7F) << 24) | ((num & 0xFF) << 16) | (imm & 0xFFFF);
}

// UNPACK formats (CMD & 0xF) and IMM bits.
inline constexpr uint32_t S32 = 0x0, S16 = 0x1, S8 = 0x2, V2_32 = 0x4, V2_16 = 0x5, V2_8 = 0x6, V3_32 = 0x8,
                          V3_16 = 0x9, V3_8 = 0xA, V4_32 = 0xC, V4_16 = 0xD, V4_8 = 0xE, V4_5 = 0xF;
inline constexpr uint32_t kUsn = 0x4000, kFlg = 0x8000, kMasked = 0x10;

class Stream {
 public:
  Stream& word(uint32_t w) {
    const size_t at = bytes_.size();
    bytes_.resize(at + 4);
    std::memcpy(bytes_.data() + at, &w, 4);
    return *this;
  }
  Stream& raw(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
    return *this;
  }
  Stream& raw(const std::vector<uint8_t>& data) { return raw(data.data(), data.size()); }
  Stream& op(uint32_t cmd, uint32_t imm = 0, uint32_t num = 0, bool irq = false) {
    return word(code(cmd, imm, num, irq));
  }
  Stream& nop() { return op(NOP); }
  // NOPs up to the next multiple of 16 bytes, with `then` words still to come
  // before that boundary (so that data after them starts on a quadword).
  Stream& alignFor(uint32_t then) {
    while ((bytes_.size() + 4 * then) % 16) nop();
    return *this;
  }
  Stream& stcycl(uint32_t cl, uint32_t wl) { return op(STCYCL, (wl << 8) | cl); }
  Stream& stmod(uint32_t mode) { return op(STMOD, mode); }
  Stream& stmask(uint32_t mask) { return op(STMASK).word(mask); }
  Stream& strow(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return op(STROW).word(a).word(b).word(c).word(d); }
  Stream& stcol(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return op(STCOL).word(a).word(b).word(c).word(d); }
  Stream& mpg(uint32_t imm, const std::vector<uint64_t>& instructions) {
    op(MPG, imm, static_cast<uint32_t>(instructions.size()));
    for (uint64_t i : instructions) raw(&i, 8);
    return *this;
  }
  // UNPACK with its block as given (already in the stream's packed form).
  Stream& unpack(uint32_t format, uint32_t imm, uint32_t num, const std::vector<uint8_t>& block,
                 bool masked = false) {
    op(UNPACK | format | (masked ? kMasked : 0), imm, num);
    return raw(block);
  }
  // DIRECT (or DIRECTHL) with the packet's bytes as its data; IMM is the
  // packet's size in qwords unless given.
  Stream& direct(const std::vector<uint8_t>& packet, bool hl = false, int imm = -1) {
    alignFor(1);
    op(hl ? DIRECTHL : DIRECT, imm >= 0 ? uint32_t(imm) : uint32_t(packet.size() / 16));
    return raw(packet);
  }

  const uint8_t* data() const { return bytes_.data(); }
  uint32_t size() const { return static_cast<uint32_t>(bytes_.size()); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Little-endian packing of stream elements.
template <typename T>
std::vector<uint8_t> packed(std::initializer_list<T> values) {
  std::vector<uint8_t> out(values.size() * sizeof(T));
  size_t at = 0;
  for (T v : values) {
    std::memcpy(out.data() + at, &v, sizeof(T));
    at += sizeof(T);
  }
  while (out.size() % 4) out.push_back(0);
  return out;
}

// `qwords` quadwords of recognisable data.
inline std::vector<uint8_t> labelled(uint32_t label, uint32_t qwords) {
  std::vector<uint8_t> out(16 * size_t(qwords));
  for (uint32_t i = 0; i < qwords; ++i) {
    const uint32_t words[4] = {label, i, label ^ 0x5A5A5A5Au, ~i};
    std::memcpy(out.data() + 16 * size_t(i), words, 16);
  }
  return out;
}

inline std::array<uint32_t, 4> qwordAt(const uint8_t* memory, uint32_t qword) {
  std::array<uint32_t, 4> out;
  std::memcpy(out.data(), memory + 16 * size_t(qword), 16);
  return out;
}

inline uint64_t tagLow(const std::vector<uint8_t>& packet) {
  uint64_t v;
  std::memcpy(&v, packet.data(), 8);
  return v;
}

struct StartCall {
  bool start;  // MSCAL/MSCALF (true) or MSCNT
  uint32_t address, top, itop;
  bool operator==(const StartCall&) const = default;
};

// A memory map with its GIF batcher's sink, its microprogram callbacks and
// its VIF FIFO windows recorded.
class Owner : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(mem.initialize());
    batcher.sink = [this](const uint8_t* data, uint32_t size) { packets.emplace_back(data, data + size); };
    mem.gifBatcher = &batcher;
    mem.vu1StartCallback = [this](uint32_t address, uint32_t top, uint32_t itop) {
      calls.push_back({true, address, top, itop});
    };
    mem.vu1ContinueCallback = [this](uint32_t top, uint32_t itop) { calls.push_back({false, 0, top, itop}); };
  }
  void TearDown() override { Vif1::traceBudget.store(0); }

  void vif0(const Stream& s) { Vif0::process(mem, s.data(), s.size()); }
  void vif1(const Stream& s) { Vif1::process(mem, s.data(), s.size()); }
  void vif1(const std::vector<uint8_t>& bytes) {
    Vif1::process(mem, bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
  // The stream in 16-byte FIFO writes (the last one padded with NOPs).
  void fifo(uint32_t window, const Stream& s) {
    std::vector<uint8_t> bytes = s.bytes();
    while (bytes.size() % 16) bytes.push_back(0);
    for (size_t at = 0; at < bytes.size(); at += 16) mem.write128(window, bytes.data() + at);
  }
  void fifo1(const Stream& s) { fifo(PS2Memory::kVif1Fifo, s); }
  void fifo0(const Stream& s) { fifo(PS2Memory::kVif0Fifo, s); }

  // Every GIF byte the sink was handed, in order.
  std::vector<uint8_t> gifStream() const {
    std::vector<uint8_t> out;
    for (const auto& p : packets) out.insert(out.end(), p.begin(), p.end());
    return out;
  }

  PS2Memory mem;
  GifBatcher batcher;
  std::vector<std::vector<uint8_t>> packets;
  std::vector<StartCall> calls;
};

}  // namespace viftest
