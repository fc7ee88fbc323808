#pragma once

// The rig of the tests of skin: position, colour (guest 0x1af040): a
// part in guest memory with its stream, bone matrices and VU0 constants,
// the routine's microprogram packet (the upload form of our own program of
// its steps) at its guest address with its digest handed over, and the
// registers of a call.

#include <bit>
#include <cstring>
#include <random>
#include <vector>

#include "launcher/sha1.h"
#include "native/native_registry.h"
#include "native/skin_machinery.h"
#include "native/skin_position_colour.h"
#include "tests/native/body_test_rig.h"
#include "tests/native/skin_colour_program.h"
#include "vu/vif_services.h"

namespace zant::test {

namespace skin_colour {
inline constexpr uint32_t kPacket = 0x419400, kPacketLength = 768, kChain = 0x615980;
inline constexpr uint32_t kPart = 0x100400, kRecord = 0x100500, kStream = 0x200000;
inline constexpr uint32_t kMatrices = 0x300000, kResults = 0x400000, kSp = 0x180000;
inline constexpr uint64_t kS0 = 0x1111222233334444, kRa = 0x1a0000;
inline uint32_t bitsOf(float f) { return std::bit_cast<uint32_t>(f); }

inline std::string sha1Of(const std::vector<uint8_t>& bytes) {
  launcher::Sha1 digest;
  digest.update(bytes.data(), bytes.size());
  return digest.hex();
}
}  // namespace skin_colour

class SkinColourRig : public BodyTest {
 public:
  void SetUp() override {
    BodyTest::SetUp();
    packet = skinColourUploadPacket();
    digest = skin_colour::sha1Of(packet);
    handOver(digest.c_str());
  }
  void TearDown() override {
    native::setKnownSkinPackets({"", 0}, {"", 0});
    BodyTest::TearDown();
  }
  // The colour routine's digest handed over as `main` hands the game's.
  void handOver(const char* sha1) {
    native::setKnownSkinPackets({"", 0}, {sha1, skin_colour::kPacketLength});
  }

  // Groups of the given counts, each vertex at (x, 3, 4) with the normal
  // (3, 4, 0) and weight 1 on bone 0 (bones 1 to 3 skipped); `xs` gives
  // the x of the first vertices of the first group.
  void part(uint32_t count, int16_t x = 2) { parts({count}, {x}); }
  void parts(const std::vector<uint32_t>& counts, const std::vector<int16_t>& xs = {2}) {
    using namespace skin_colour;
    std::memcpy(rdram + kPacket, packet.data(), kPacketLength);
    ctx->vu0_status = 0xC0;
    ctx->vu0_vpu_stat = 0;
    ctx->vi[5] = 0x80;
    VifRegisters& vif = *call.vif0State;
    vif.cycle = 0x0101;
    vif.mode = 0;
    vif.mask = 0x40;
    vif.row[3] = bitsOf(1.0f);
    setGpr(29, kSp);
    setGpr(4, kPart);
    setGpr(5, kResults);
    setGpr(6, kMatrices);
    setGpr(31, kRa);
    for (int k = 0; k < 4; ++k) setGpr(16 + k, kS0 + static_cast<uint64_t>(k));
    poke32(kPart + 4, kRecord);
    poke32(kPart + 36, kStream);
    poke32(kRecord + 8, 0);
    poke32(kStream, static_cast<uint32_t>(counts.size()));
    groupEnds.clear();
    firstPositions.clear();
    uint32_t h = kStream + 16;
    for (uint32_t count : counts) {
      const uint32_t g = h + 16, n = (g + 6 * count + 15) & ~15u, w = (n + 6 * count + 15) & ~15u;
      poke32(h, count);
      poke32(h + 4, 0x03020100);
      for (uint32_t i = 0; i < count; ++i) {
        const int16_t x = h == kStream + 16 && i < xs.size() ? xs[i] : xs.back();
        const int16_t pos[3] = {x, 3, 4}, nrm[3] = {3, 4, 0};
        std::memcpy(rdram + g + 6 * i, pos, 6);
        std::memcpy(rdram + n + 6 * i, nrm, 6);
        poke32(w + 4 * i, 1);
      }
      firstPositions.push_back(g);
      groupEnds.push_back(w + 4 * count);
      h = (w + 4 * count + 15) & ~15u;
    }
    for (uint32_t m = 0; m < 4; ++m)
      for (uint32_t j = 0; j < 4; ++j) poke32(kMatrices + 64 * m + 20 * j, bitsOf(1.0f));
    for (uint32_t q = 0; q < 4; ++q) d(q, q == 0, q == 1, q == 2, q == 3);
    for (uint32_t q = 4; q < 11; ++q) d(q, 0, 0, 0, 0);
    d(11, 10, 20, 30, 40);
    d(12, 512, 512, 512, 255);
    d(13, 0, 7, 0, 0);
  }

  // The same groups with random vertices, weights (a third of them 0),
  // bones of indices -2 to 5 around a2 and matrices, random constants of
  // light, colour and fog, and random VU0 registers; the squared light on
  // or off. Values stay small enough for the overflow bound.
  void randomParts(const std::vector<uint32_t>& counts, uint32_t seed) {
    using namespace skin_colour;
    parts(counts);
    std::mt19937 rng(seed);
    auto uniform = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
    auto small = [&]() {
      const uint32_t pick = rng() % 16;
      if (pick == 0) return 0.0f;
      if (pick == 1) return -0.0f;
      if (pick == 2) return uniform(-1, 1) * 1e-20f;
      return uniform(-2, 2);
    };
    setGpr(6, kMatrices + 0x100);
    for (uint32_t i = 0; i < 12 * 16; ++i) poke32(kMatrices + 4 * i, bitsOf(small()));
    uint32_t h = kStream + 16;
    for (uint32_t count : counts) {
      const uint32_t g = h + 16, n = (g + 6 * count + 15) & ~15u, w = (n + 6 * count + 15) & ~15u;
      for (uint32_t k = 0; k < 4; ++k) rdram[h + 4 + k] = static_cast<uint8_t>(static_cast<int8_t>(rng() % 8) - 2);
      for (uint32_t i = 0; i < 3 * count; ++i) {
        const int16_t p = static_cast<int16_t>(static_cast<int32_t>(rng() % 4001) - 2000);
        const int16_t q = static_cast<int16_t>(static_cast<int32_t>(rng() % 201) - 100);
        std::memcpy(rdram + g + 2 * i, &p, 2);
        std::memcpy(rdram + n + 2 * i, &q, 2);
      }
      for (uint32_t i = 0; i < 4 * count; ++i) rdram[w + i] = rng() % 3 == 0 ? 0 : static_cast<uint8_t>(rng());
      // What follows a group's entries up to the next header is unpacked too.
      for (uint32_t at = w + 4 * count; at < ((w + 4 * count + 15) & ~15u); ++at)
        rdram[at] = static_cast<uint8_t>(rng());
      h = (w + 4 * count + 15) & ~15u;
    }
    for (uint32_t q = 0; q < 14; ++q)
      if (q != 12) d(q, small(), small(), small(), small());
    d(12, uniform(50, 400), uniform(50, 400), uniform(50, 400), 255);
    d(13, uniform(-100, 100), uniform(-50, 300), small(), small());
    poke32(kRecord + 8, rng() % 2 == 0 ? 0x40 : 0);
    call.vif0State->row[3] = bitsOf(uniform(-2, 2));
    for (uint32_t i = 1; i < 32; ++i)
      for (uint32_t l = 0; l < 4; ++l) ctx->vf[i].f[l] = small();
    for (uint32_t l = 0; l < 4; ++l) ctx->vu0_acc.f[l] = small();
    for (uint32_t i = 1; i < 16; ++i) ctx->vi[i] = static_cast<uint16_t>(rng());
    ctx->vu0_r.u32[0] = static_cast<uint32_t>(rng());
  }

  void d(uint32_t q, float x0, float y0, float z0, float w0) {
    const float v[4] = {x0, y0, z0, w0};
    std::memcpy(call.vu0Data + 16 * q, v, 16);
  }

  uint32_t word(uint32_t address) { return peek32(address); }

  std::vector<uint8_t> packet;
  std::string digest;
  std::vector<uint32_t> groupEnds, firstPositions;
};

}  // namespace zant::test
