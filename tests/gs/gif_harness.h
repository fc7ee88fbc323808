/*
 * Builds GIF packets byte by byte and stands in for the rasteriser with a back end that draws
 * nothing and logs its calls. A test chains Packet methods, each appending to one byte buffer, and
 * reads the result through data() and size(). A front end whose backend points at a
 * RecordingBackend then leaves its requests in calls, in order, with copies of their arguments for
 * the test to inspect.
 */
#pragma once

// Builders for GIF packets and a back end that records what it is asked.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "gs/gs_backend.h"
#include "gs/gs_front_end.h"

namespace gstest {

// The values are the two-bit FLG field that tag() places at bit 58.
enum Flg : std::uint8_t { PACKED = 0, REGLIST = 1, IMAGE = 2, DISABLED = 3 };

// The float's bit pattern in the low 32 bits with the high half zero: 1.0f gives 0x3F800000.
inline std::uint64_t floatBits(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// A GIF packet under construction.
class Packet {
 public:
  // A tag. `regs` are the descriptors in order; `nregField` is the NREG field
  // (by default the number of descriptors, 16 written as 0).
  Packet& tag(std::uint32_t nloop, Flg flg, std::initializer_list<std::uint8_t> regs, int nregField = -1,
              bool pre = false, std::uint32_t prim = 0, bool eop = false) {
    // Sixteen descriptors give 16 & 0xF = 0. An explicit nregField may disagree with the list,
    // which allows malformed tags.
    std::uint64_t nreg = nregField >= 0 ? static_cast<std::uint64_t>(nregField) : (regs.size() & 0xF);
    // NLOOP, PRIM and the descriptors are masked to their widths so that a large value cannot
    // spill into a neighbouring field. tag(2, PACKED, {0xE}) gives low 0x1000000000000002 and high
    // 0xE.
    std::uint64_t low = (nloop & 0x7FFFu) | (std::uint64_t{eop} << 15) | (std::uint64_t{pre} << 46) |
                        (std::uint64_t{prim & 0x7FFu} << 47) | (std::uint64_t{flg} << 58) | (nreg << 60);
    std::uint64_t high = 0;
    unsigned i = 0;
    // The first descriptor takes the lowest four bits. At most 16 fit: one more would shift by 64,
    // which is undefined.
    for (std::uint8_t r : regs) high |= std::uint64_t{r & 0xFu} << (4 * i++);
    return qword(low, high);
  }
  Packet& qword(std::uint64_t low, std::uint64_t high) {
    word(low);
    return word(high);
  }
  Packet& word(std::uint64_t value) {
    const std::size_t at = bytes_.size();
    bytes_.resize(at + 8);
    // The write position is kept as an offset because resize may move the buffer.
    std::memcpy(bytes_.data() + at, &value, 8);
    return *this;
  }
  // One A+D quadword.
  Packet& ad(std::uint8_t reg, std::uint64_t value) { return qword(value, reg); }
  // A PACKED A+D tag followed by its writes.
  Packet& adWrites(std::initializer_list<std::pair<std::uint8_t, std::uint64_t>> writes) {
    tag(static_cast<std::uint32_t>(writes.size()), PACKED, {0xE});
    for (const auto& w : writes) ad(w.first, w.second);
    return *this;
  }
  // An IMAGE tag with its data padded to whole quadwords.
  Packet& image(const std::vector<std::uint8_t>& data) {
    // 20 bytes round up to 2 quadwords, and the resize below then appends 32 - 20 = 12 zero bytes.
    const std::uint32_t qwords = static_cast<std::uint32_t>((data.size() + 15) / 16);
    tag(qwords, IMAGE, {});
    raw(data);
    bytes_.resize(bytes_.size() + (qwords * 16 - data.size()));
    return *this;
  }
  // Adds no padding, so whatever follows may start off a quadword boundary.
  Packet& raw(const std::vector<std::uint8_t>& data) {
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
  }
  // Shortens the packet to end in the middle of a tag or its data; a size beyond the current one
  // appends zeros instead.
  Packet& cut(std::size_t size) {
    bytes_.resize(size);
    return *this;
  }

  // The pointer holds only until the packet is next added to.
  const std::uint8_t* data() const { return bytes_.data(); }
  std::uint32_t size() const { return static_cast<std::uint32_t>(bytes_.size()); }
  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// XYZ2 register values.
inline std::uint64_t xyz(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return (x & 0xFFFFu) | (std::uint64_t{y & 0xFFFFu} << 16) | (std::uint64_t{z} << 32);
}
// PRIM register values.
inline std::uint64_t prim(std::uint32_t type, std::uint32_t flags = 0) { return (type & 7) | (flags << 3); }
// Flags for prim(): the PRIM bits above the type.
enum PrimBit : std::uint32_t { IIP = 1, TME = 2, FGE = 4, ABE = 8, AA1 = 16, FST = 32, CTXT = 64, FIX = 128 };

// One logged call. Only the fields its operation sets are meaningful; the others keep their
// defaults.
struct BackendCall {
  std::string op;
  GsPrimitive primitive;
  TransferSetup setup;
  std::vector<std::uint8_t> data;
  std::uint8_t mode = 0;
  GsTex0State tex0;
  GsTexClutState texclut;
  std::uint64_t csrAtCall = 0;  // CSR when the call came (when a block is watched)
};

class RecordingBackend final : public GSRasterBackend {
 public:
  // Only grows: reset() is logged like any other call and does not empty it.
  std::vector<BackendCall> calls;
  TransferStatus status;         // what transferStatus answers
  // Not owned, and must outlive the calls. While null, csrAtCall stays 0.
  const std::uint64_t* watched = nullptr;  // privileged block whose CSR is noted per call

  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.op);
    return out;
  }
  std::vector<GsPrimitive> draws() const {
    std::vector<GsPrimitive> out;
    for (const auto& c : calls)
      if (c.op == "drawPrimitive") out.push_back(c.primitive);
    return out;
  }

  void attachMemory(std::uint8_t*, std::uint32_t) override { note("attachMemory"); }
  void reset() override { note("reset"); }
  void drawPrimitive(const GsPrimitive& p) override { note("drawPrimitive").primitive = p; }
  void loadClut(const GsTex0State& tex0, const GsTexClutState& texclut) override {
    BackendCall& c = note("loadClut");
    c.tex0 = tex0;
    c.texclut = texclut;
  }
  void startTransfer(const TransferSetup& setup) override { note("startTransfer").setup = setup; }
  void upload(const std::uint8_t* data, std::uint32_t length) override {
    // The bytes are copied, so the record does not depend on the caller's buffer afterwards.
    note("upload").data.assign(data, data + length);
  }
  void finish() override { note("finish"); }
  void textureFlush() override { note("textureFlush"); }
  void sync(std::uint8_t mode) override { note("sync").mode = mode; }
  FrameImage outputFrame(const DisplayParams&) override {
    note("outputFrame");
    return {};
  }
  std::uint32_t fillRect(const GsContextRegs&, std::uint32_t) override {
    note("fillRect");
    return 0;
  }
  std::uint32_t readBack(std::uint8_t*, std::uint32_t) override {
    note("readBack");
    return 0;
  }
  std::uint32_t readPixel(std::uint8_t, std::uint32_t, std::uint32_t, std::int32_t, std::int32_t) override {
    note("readPixel");
    return 0;
  }
  void writePixel(std::uint8_t, std::uint32_t, std::uint32_t, std::int32_t, std::int32_t, std::uint32_t) override {
    note("writePixel");
  }
  void snapshotMemory(std::vector<std::uint8_t>& out) override {
    note("snapshotMemory");
    out.clear();
  }
  // The one override that is not logged, so status queries never show up in ops().
  TransferStatus transferStatus() override { return status; }

 private:
  // The returned reference is good only until the next note(), which may reallocate calls; each
  // override fills its record at once.
  BackendCall& note(const char* op) {
    calls.emplace_back();
    calls.back().op = op;
    if (watched) calls.back().csrAtCall = watched[GsPriv::CSR];
    return calls.back();
  }
};

}  // namespace gstest
