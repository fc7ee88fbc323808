/*
 * Carries out a skinning routine of the game on the host: it validates the guest state, then feeds
 * vertex batches through VU0 data memory and moves the results to main memory by way of the
 * scratchpad. checkSkinState has to accept the state before runSkinRoutine starts, because the run
 * repeats the walk over the stream without range tests and takes the microprogram from the bytes
 * the digest check kept. Along the way the DMA, VIF and VU0 registers are left with the values a
 * finished transfer or run gives them. The remaining functions reproduce VU arithmetic and flags
 * for the programs.
 */
#include "native/skin_machinery.h"

#include <xmmintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "launcher/sha1.h"
#include "native/body_memory.h"
#include "native/native_registry.h"
#include "native/vu0_macro.h"
#include "runtime/ps2_runtime.h"
#include "vu/vif_services.h"

namespace zant::native {

namespace {

using namespace skin_reasons;

constexpr uint32_t kMain = 0x2000000;
constexpr int kSp = 29, kA0 = 4, kA1 = 5, kA2 = 6;

uint32_t align16(uint32_t a) { return (a + 15) & ~15u; }

// Such a pattern is infinity or NaN to the host, while the vector unit treats it as an ordinary
// large number.
bool exponentAllOnes(uint32_t bits) { return (bits & 0x7f800000u) == 0x7f800000u; }

// A lane of a matrix column or a VU0 data quadword for the bound: clamped,
// then absolute.
float magnitude(uint32_t bits) { return std::fabs(std::bit_cast<float>(vu0::clamp(bits))); }

struct Quad {
  float v[4];
};

Quad quadMagnitude(const uint8_t* p) {
  Quad q;
  for (int i = 0; i < 4; ++i) q.v[i] = magnitude(readAt<uint32_t>(p, 4 * i));
  return q;
}

void maxInto(Quad& into, const Quad& x) {
  for (int i = 0; i < 4; ++i) into.v[i] = std::max(into.v[i], x.v[i]);
}

// a x s + b, lane by lane, as two host roundings.
Quad scaleAdd(const Quad& a, float s, const Quad& b) {
  Quad out;
  for (int i = 0; i < 4; ++i) out.v[i] = b.v[i] + a.v[i] * s;
  return out;
}

// The largest of the bounds the early program steps can reach.
struct Bound {
  // `maxPos` and `maxNrm` bound the transform by a single matrix, `blendPos` and `blendNrm` the
  // weighted sum of four. `e` follows the first matrix's position alone and starts at 1, so it
  // cannot fall below that.
  Quad maxPos{}, maxNrm{}, blendPos{}, blendNrm{};
  Quad e{{1.0f, 1.0f, 1.0f, 1.0f}};

  // Takes the largest absolute position, normal and weight of a group in place of each vertex, so
  // one pass per group bounds all its vertices. With column magnitudes 1, 0 and 0 in a lane, a
  // fourth column of 100, `p` 200 and `r` 1, the position bound is 1 x 200 + 100 x 1 = 300.
  void group(const uint8_t* const matrices[4], uint32_t p, uint32_t n, uint32_t w, float r) {
    Quad sumPos{}, sumNrm{};
    for (int k = 0; k < 4; ++k) {
      const Quad c0 = quadMagnitude(matrices[k]), c1 = quadMagnitude(matrices[k] + 16),
                 c2 = quadMagnitude(matrices[k] + 32), c3 = quadMagnitude(matrices[k] + 48);
      Quad pos, nrm;
      for (int i = 0; i < 4; ++i) {
        const float s = c0.v[i] + c1.v[i] + c2.v[i];
        pos.v[i] = s * static_cast<float>(p) + c3.v[i] * r;
        nrm.v[i] = s * static_cast<float>(n);
        sumPos.v[i] += pos.v[i];
        sumNrm.v[i] += nrm.v[i];
      }
      maxInto(maxPos, pos);
      maxInto(maxNrm, nrm);
      if (k == 0) maxInto(e, pos);
    }
    for (int i = 0; i < 4; ++i) {
      sumPos.v[i] *= static_cast<float>(w);
      sumNrm.v[i] *= static_cast<float>(w);
    }
    maxInto(blendPos, sumPos);
    maxInto(blendNrm, sumNrm);
  }

  // Repeats the light, projection, colour and fog steps on absolute values. All terms then add up,
  // so a cancellation between signs cannot hide a large intermediate result.
  bool belowLimit(const uint8_t* data, bool squaredLight) const {
    Quad d[14];
    for (int i = 0; i < 14; ++i) d[i] = quadMagnitude(data + 16 * i);
    Quad light = scaleAdd(d[4], blendNrm.v[0], Quad{});
    light = scaleAdd(d[5], blendNrm.v[1], light);
    light = scaleAdd(d[6], blendNrm.v[2], light);
    if (squaredLight)
      for (int i = 0; i < 3; ++i) light.v[i] = std::max(light.v[i], light.v[i] * light.v[i]);
    // The w factor comes from `e`, not from the blended position, whose w lane is likewise left
    // out of the maximum below.
    Quad proj = scaleAdd(d[3], e.v[3], Quad{});
    proj = scaleAdd(d[2], blendPos.v[2], proj);
    proj = scaleAdd(d[1], blendPos.v[1], proj);
    proj = scaleAdd(d[0], blendPos.v[0], proj);
    Quad colour = scaleAdd(d[8], light.v[0], Quad{});
    colour = scaleAdd(d[9], light.v[1], colour);
    colour = scaleAdd(d[10], light.v[2], colour);
    for (int i = 0; i < 4; ++i) colour.v[i] += d[11].v[i];
    Quad fog;
    for (int i = 0; i < 4; ++i) fog.v[i] = proj.v[3] * d[13].v[0] + d[13].v[1];
    Quad all = maxPos;
    maxInto(all, maxNrm);
    maxInto(all, Quad{{blendPos.v[0], blendPos.v[1], blendPos.v[2], 0.0f}});
    maxInto(all, Quad{{blendNrm.v[0], blendNrm.v[1], blendNrm.v[2], 0.0f}});
    maxInto(all, light);
    maxInto(all, colour);
    maxInto(all, proj);
    maxInto(all, fog);
    // About 1e37, against 3.4e38 for the largest finite float, so the roundings made while
    // computing the bounds do not matter.
    const float limit = std::bit_cast<float>(0x7cf0bdc2u);
    // Written as "not below" so that a NaN fails too.
    for (int i = 0; i < 4; ++i)
      if (!(all.v[i] < limit)) return false;
    return true;
  }
};

// [a, a + m) and [b, b + n) meet, without wrapping.
bool meets(uint64_t a, uint64_t m, uint64_t b, uint64_t n) { return a < b + n && b < a + m; }

// Returns the first reason to decline, or null. It only reads guest state, and `out` may be partly
// filled when a reason comes back. Each pointer is tested before anything is read through it, so
// the order of the steps matters.
const char* checks(const SkinProgramDescriptor& dsc, const R5900Context* ctx, NativeCall* call, SkinCheckResult& out,
                   uint32_t frameBytes, uint32_t bytesPerVertex) {
  uint32_t dctrl = 0;
  if ((call->findIoRegister(call, skin_io::kDCtrl, &dctrl) && (dctrl & 1) == 0) || (ctx->vu0_vpu_stat & 1) != 0)
    return kDmaOff;
  const uint32_t status = ctx->vu0_status;
  // Bits 6 and 7 are the sticky zero and sign flags. With both already set, zero or negative
  // results in the run cannot change them, which is why vuStatusAfterRun merely carries them over.
  if ((status & 0xC0) != 0xC0) return kNoStickyFlags;
  // A sticky underflow flag that is already set cannot change either, so the run may then use the
  // program that does not track it.
  out.trackUnderflow = (status & 0x100) == 0;
  const VifRegisters& vif = *call->vif0State;
  // One quadword written per quadword of input, no offset added, and a mask that takes x, y and z
  // from the data but w from the row register. unpackHalfwords builds in exactly this setting.
  if ((vif.cycle & 0xFFFF) != 0x0101 || (vif.mode & 3) != 0 || (vif.mask & 0xFF) != 0x40) return kVif0Setting;
  out.r3 = vif.row[3];
  if (exponentAllOnes(out.r3)) return kRowNaN;
  if (dsc.expected == nullptr || dsc.packet >= kMain || dsc.packetLength > kMain - dsc.packet ||
      !dsc.expected->matches(call->rdram + dsc.packet, dsc.packetLength))
    return kPacket;
  out.sp = gpr32(ctx, kSp);
  // With a stack pointer below `frameBytes` this wraps to a huge value, which the next test
  // catches.
  out.frame = out.sp - frameBytes;
  if (out.frame >= kMain || out.sp > kMain) return kStack;
  out.part = gpr32(ctx, kA0);
  const uint8_t* part = NativeCall::guestPointer(*call, out.part, 40);
  if (part == nullptr) return kPart;
  const uint8_t* record = NativeCall::guestPointer(*call, readAt<uint32_t>(part, 4), 12);
  out.stream = readAt<uint32_t>(part, 36);
  if (record == nullptr || out.stream >= kMain || kMain - out.stream < 32 || out.stream < 0x10000) return kStream;
  out.squaredLight = (readAt<uint32_t>(record, 8) & 0x40) != 0;
  const uint8_t* rdram = call->rdram;
  out.groupCount = readAt<uint32_t>(rdram + out.stream);
  // The subtraction is unsigned, so a count of 0 wraps and is refused as well; 1 to 4096 pass. The
  // vertex count below is tested the same way, for 1 to 16384.
  if (out.groupCount - 1 > 4095) return kGroupCount;

  out.matrices = gpr32(ctx, kA2);
  // The overflow bounds matter only while the sticky overflow flag is still clear.
  const bool bounded = (status & 0x200) == 0;
  const float r = std::fabs(std::bit_cast<float>(out.r3));
  Bound bound;
  uint32_t total = 0, h = align16(out.stream + 4), end = 0;
  for (uint32_t group = 0; group < out.groupCount; ++group) {
    if (h >= kMain || kMain - h < 32) return kStreamRunsOut;
    const uint32_t count = readAt<uint32_t>(rdram + h);
    if (count - 1 > 16383) return kVertexCount;
    // A group is a 16-byte header, then positions and normals of 6 bytes and weights of 4 bytes
    // per vertex, each array starting on a 16-byte boundary. For a header at 0x1000 and 10
    // vertices: positions 0x1010, normals 0x1050, weights 0x1090, end 0x10b8, next header 0x10c0.
    const uint32_t g = h + 16, normals = align16(g + 6 * count), weights = align16(normals + 6 * count);
    end = weights + 4 * count;
    // Room after the weights is required because a batch is rounded up to a multiple of eight
    // vertices, so the unpack can read up to 28 bytes past them.
    if (end >= kMain || kMain - end < 64) return kStreamRunsOut;
    const uint8_t* matrices[4];
    for (int k = 0; k < 4; ++k) {
      // The index is signed: -1 selects the matrix 64 bytes before the address in a2.
      const int32_t index = static_cast<int8_t>(rdram[h + 4 + k]);
      matrices[k] = NativeCall::guestPointer(*call, out.matrices + static_cast<uint32_t>(index * 64), 64);
      if (matrices[k] == nullptr) return kMatrix;
    }
    if (bounded) {
      uint32_t w = 0;
      for (uint32_t i = 0; i < 4 * count; ++i) w = std::max<uint32_t>(w, rdram[weights + i]);
      bound.group(matrices, maxAbsHalfword(rdram + g, 3 * count), maxAbsHalfword(rdram + normals, 3 * count), w, r);
    }
    total += count;
    h = align16(end);
  }
  if (total > 0x100000) return kTooManyVertices;
  out.total = total;
  out.results = gpr32(ctx, kA1);
  // The size is computed in 64 bits so that the product cannot wrap before it is compared.
  const uint64_t base = out.results & ~15u, size = uint64_t{total} * bytesPerVertex;
  if (base >= kMain || size > kMain - base || base < 0x10000) return kResults;
  // Results are written while later batches are still being read, so they may not touch the
  // stream, frame, chain, packet, part or matrices. Signed byte indices reach from -128 x 64 =
  // -0x2000 to just below +0x2000 around the matrix address, hence the 0x4000 bytes.
  if (meets(base, size, out.stream, uint64_t{end} + 64 - out.stream) || meets(base, size, out.frame, frameBytes) ||
      meets(base, size, dsc.chain, 48) || meets(base, size, dsc.packet, dsc.packetLength) ||
      meets(base, size, out.part & 0x1FFFFFF, 40) || meets(base, size, (out.matrices - 0x2000) & 0x1FFFFFF, 0x4000))
    return kOverlap;
  // belowLimit does not use quadword 12 in its bounds, so its exponents are tested here.
  const uint8_t* window = call->vu0Data + 16 * 12;
  for (int i = 0; i < 4; ++i)
    if (exponentAllOnes(readAt<uint32_t>(window, 4 * i))) return kWindow;
  if (bounded && !bound.belowLimit(call->vu0Data, out.squaredLight)) return kOverflow;
  return nullptr;
}

void setIo(NativeCall* call, uint32_t address, uint32_t value) { *call->ioRegister(call, address) = value; }
// Makes the register exist without changing its value.
void touchIo(NativeCall* call, uint32_t address) { (void)call->ioRegister(call, address); }

// One UNPACK V3-16 of m entries: x, y, z sign-extended, w = R3.
void unpackHalfwords(uint8_t* data, uint32_t base, const uint8_t* from, uint32_t m, uint32_t r3) {
  for (uint32_t i = 0; i < m; ++i) {
    // The index wraps at 256 quadwords, the size of VU0 data memory: base 250 and entry 6 land at
    // quadword 0.
    uint8_t* q = data + 16 * ((base + i) & 0xFF);
    for (int l = 0; l < 3; ++l)
      writeAt<int32_t>(q, 4 * static_cast<uint32_t>(l), readAt<int16_t>(from, 6 * i + 2 * static_cast<uint32_t>(l)));
    writeAt<uint32_t>(q, 12, r3);
  }
}

constinit KnownSkinPacket knownMapPacket{};
constinit KnownSkinPacket knownColourPacket{};

}  // namespace

void KnownSkinPacket::set(const char* sha1Hex, uint32_t lengthBytes) {
  // Everything is cleared first, so a missing or malformed digest leaves a packet that matches
  // nothing, and bytes remembered under an earlier digest are forgotten.
  sha1[0] = '\0';
  verified = false;
  refused = false;
  length = 0;
  if (sha1Hex == nullptr || std::strlen(sha1Hex) != 40 || lengthBytes == 0 || lengthBytes > kMaxSkinPacketBytes)
    return;
  for (int i = 0; i < 40; ++i) {
    const char c = sha1Hex[i];
    sha1[i] = c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  sha1[40] = '\0';
  length = lengthBytes;
}

void KnownSkinPacket::setDigestOf(const uint8_t* packet, uint32_t lengthBytes) {
  if (packet == nullptr) {
    set(nullptr, 0);
    return;
  }
  launcher::Sha1 digest;
  digest.update(packet, lengthBytes);
  set(digest.hex().c_str(), lengthBytes);
}

// Keeps the last accepted and the last refused bytes, so SHA-1 runs only when the guest's packet
// differs from both; an unchanged packet costs a memory comparison. A refusal leaves the accepted
// copy intact, and that copy is what runSkinRoutine loads into VU0.
bool KnownSkinPacket::matches(const uint8_t* guest, uint32_t lengthBytes) {
  if (sha1[0] == '\0' || lengthBytes != length) return false;
  if (verified && std::memcmp(bytes, guest, length) == 0) return true;
  if (refused && std::memcmp(refusedBytes, guest, length) == 0) return false;
  ++digestsComputed;
  launcher::Sha1 digest;
  digest.update(guest, length);
  if (digest.hex() != sha1) {
    std::memcpy(refusedBytes, guest, length);
    refused = true;
    return false;
  }
  std::memcpy(bytes, guest, length);
  verified = true;
  return true;
}

KnownSkinPacket& knownSkinPositionColourMapPacket() { return knownMapPacket; }
KnownSkinPacket& knownSkinPositionColourPacket() { return knownColourPacket; }

void setKnownSkinPackets(const SkinPacketDigest& map, const SkinPacketDigest& colour) {
  knownMapPacket.set(map.sha1, map.length);
  knownColourPacket.set(colour.sha1, colour.length);
}

bool checkSkinState(const SkinProgramDescriptor& descriptor, const R5900Context* ctx, NativeCall* call,
                    SkinCheckResult& result, uint32_t frameBytes, uint32_t bytesPerVertex) {
  // Filled locally so that the caller's result stays unchanged on a decline.
  SkinCheckResult found{};
  if (const char* reason = checks(descriptor, ctx, call, found, frameBytes, bytesPerVertex)) {
    call->decline(call, reason);
    return false;
  }
  result = found;
  return true;
}

uint32_t maxAbsHalfword(const uint8_t* p, uint32_t n) {
  uint32_t most = 0;
  for (uint32_t i = 0; i < n; ++i) {
    // Widened to 32 bits before negating, so -32768 gives 32768 rather than overflowing.
    const int32_t v = readAt<int16_t>(p, 2 * i);
    most = std::max(most, static_cast<uint32_t>(v < 0 ? -v : v));
  }
  return most;
}

// Returns the MAC flags for x, y and z, with x as the highest bit of each group of four: zero at
// bit 0, sign at 4, underflow at 8 and overflow at 12. A negative y alone gives 0x40 and status
// bits 2. The w bits stay 0.
uint32_t vuSubtractFlags(const uint32_t minuend[4], const uint32_t subtrahend[4], const uint32_t result[4],
                         uint32_t& statusBits) {
  uint32_t zero = 0, sign = 0, under = 0, over = 0;
  for (int lane = 0; lane < 3; ++lane) {
    const uint32_t bit = 8u >> lane;
    const float c = std::bit_cast<float>(minuend[lane]), b = std::bit_cast<float>(subtrahend[lane]);
    const uint32_t a = result[lane];
    const bool isZero = (a & 0x7FFFFFFFu) == 0;
    if (isZero) zero |= bit;
    if ((a & 0x80000000u) != 0) sign |= bit;
    // Two different operands cannot have a difference of exactly zero, so a zero result means it
    // was flushed.
    if (isZero && c != b) under |= bit;
    // The largest float can be a true result or a saturated one; only the difference in double
    // precision tells them apart.
    if ((a & 0x7FFFFFFFu) == 0x7F7FFFFFu) {
      const double exact = static_cast<double>(c) - static_cast<double>(b);
      if (exact > 3.4028234663852886e38 || exact < -3.4028234663852886e38) over |= bit;
    }
  }
  statusBits = (zero ? 1u : 0u) | (sign ? 2u : 0u) | (under ? 4u : 0u) | (over ? 8u : 0u);
  return zero | sign << 4 | under << 8 | over << 12;
}

// Only ever sets `flag`, so one flag can collect over a whole run. Here bit 0 of the mask is lane
// 0, the reverse of the MAC flag order.
void vuMaddUnderflow(bool& flag, const float addend[4], const float factor1[4], const float factor2[4],
                     const float result[4], uint32_t laneMask) {
  for (int lane = 0; lane < 4; ++lane) {
    if ((laneMask & (1u << lane)) == 0) continue;
    const float a = factor1[lane], b = factor2[lane];
    // Nonzero factors with a zero product underflowed in the multiplication: 1e-30 x 1e-30 is far
    // below the float range. The other branch finds a sum that vanished although it is nonzero in
    // double precision.
    if (a != 0.0f && b != 0.0f && a * b == 0.0f) {
      flag = true;
    } else if (result[lane] == 0.0f &&
               static_cast<double>(addend[lane]) + static_cast<double>(a) * static_cast<double>(b) != 0.0) {
      flag = true;
    }
  }
}

// The caller has already moved the data and set the channel's registers, so an interrupt raised
// here finds the transfer complete.
void finishDmaChannel(NativeCall* call, uint32_t channel) {
  call->countDmaStart(call);
  // The register is created by the call's own operation first, so that a
  // D_STAT never written before is 0 here as it is for the routine's store.
  touchIo(call, skin_io::kDStat);
  call->context->runtime->memory.setChannelStatus(channel);
  call->raiseDmaInterrupt(call, channel);
}

void finishVif0Chain(NativeCall* call, uint32_t tagAddress, uint32_t upper, bool lastTagIsEnd) {
  using namespace skin_io;
  setIo(call, kD0Qwc, 0);
  touchIo(call, kD0Madr);
  touchIo(call, kD0Asr0);
  touchIo(call, kD0Asr1);
  // An end tag leaves the tag address on itself; otherwise it moves to the next quadword, so a
  // batch chain finishes at `chain` + 48.
  setIo(call, kD0Tadr, lastTagIsEnd ? tagAddress : tagAddress + 16);
  // The upper half holds the last tag's upper bits and the start bit 0x100 is clear: 0x7000 gives
  // 0x70000045.
  setIo(call, kD0Chcr, upper << 16 | 0x45);
  finishDmaChannel(call, 0);
}

void toScratchpadFromVu0(NativeCall* call, uint32_t address, uint32_t quadwords) {
  using namespace skin_io;
  const uint32_t q = quadwords & 0xFFFF;
  // The data lands at the start of the scratchpad, where fromScratchpadToMain picks it up; the two
  // are used as a pair with the same count.
  std::memcpy(call->scratchpad, call->vu0Data + ((address & 0x7FFFFFF0u) - kVu0DataBase), 16 * q);
  setIo(call, kD9Madr, ((address & ~15u) + 16 * q) & 0x7FFFFFF0u);
  setIo(call, kD9Qwc, 0);
  // Address registers end just past the data, wrapping within the 16 KiB scratchpad: 32 quadwords
  // give 0x200.
  setIo(call, kD9Sadr, (q & 0x3FF) * 16);
  setIo(call, kD9Chcr, 1);
  finishDmaChannel(call, 9);
}

void fromScratchpadToMain(NativeCall* call, uint32_t address, uint32_t quadwords) {
  using namespace skin_io;
  const uint32_t t = address & 0x7FFFFFF0u, q = quadwords & 0xFFFF;
  std::memcpy(call->rdram + t, call->scratchpad, 16 * q);
  // Main memory was changed behind the recompiled code's back, so the runtime is told of the
  // range.
  call->noteCodeWrite(call, t, 16 * q);
  setIo(call, kD8Madr, (t + 16 * q) & 0x7FFFFFF0u);
  setIo(call, kD8Qwc, 0);
  setIo(call, kD8Sadr, (q & 0x3FF) * 16);
  setIo(call, kD8Chcr, 1);
  finishDmaChannel(call, 8);
}

void writeSkinBatchChain(uint8_t* rdram, uint32_t chain, const SkinBases& bases, uint32_t m, uint32_t g, uint32_t h,
                         uint32_t d) {
  uint8_t* c = rdram + chain;
  // Six bytes per vertex in quadwords, exact because `m` is a multiple of eight: 16 vertices take
  // 6 quadwords of positions, 6 of normals and 4 of weights.
  const uint64_t refQwords = 3 * m / 8;
  writeAt<uint64_t>(c, 0, uint64_t{g} << 32 | 0x30000000u | refQwords);
  writeAt<uint32_t>(c, 8, 0);
  writeAt<uint32_t>(c, 12, m << 16 | 0x79000000u | bases.pos);
  writeAt<uint64_t>(c, 16, uint64_t{h} << 32 | 0x30000000u | refQwords);
  writeAt<uint32_t>(c, 24, 0);
  writeAt<uint32_t>(c, 28, m << 16 | 0x79000000u | bases.nrm);
  // Tag id 0 makes this the last transfer of the chain, while the two before it are refs with id
  // 3.
  writeAt<uint64_t>(c, 32, uint64_t{d} << 32 | (m / 4));
  writeAt<uint32_t>(c, 40, 0);
  writeAt<uint32_t>(c, 44, m << 16 | 0x6E004000u | bases.wt);
}

// Does on the host what the chain from writeSkinBatchChain asks of VIF0, then leaves the code and
// count of its last UNPACK. Weights are unsigned bytes widened to 32 bits.
void unpackSkinBatch(NativeCall* call, const SkinBases& bases, uint32_t m, uint32_t g, uint32_t h, uint32_t d,
                     uint32_t r3) {
  uint8_t* data = call->vu0Data;
  unpackHalfwords(data, bases.pos, call->rdram + g, m, r3);
  unpackHalfwords(data, bases.nrm, call->rdram + h, m, r3);
  const uint8_t* weights = call->rdram + d;
  for (uint32_t i = 0; i < m; ++i) {
    uint8_t* q = data + 16 * ((bases.wt + i) & 0xFF);
    for (uint32_t l = 0; l < 4; ++l) writeAt<uint32_t>(q, 4 * l, weights[4 * i + l]);
  }
  call->vif0State->code = m << 16 | 0x6E004000u | bases.wt;
  call->vif0State->num = m;
}

// Sets the integer registers to where a loop over `n` vertices ends: the counter at 0 and each
// pointer just past its last entry.
void finishSkinRun(R5900Context* ctx, const SkinBases& bases, uint32_t perVertex, uint32_t n, uint32_t stopPc) {
  ctx->vi[1] = 0;
  ctx->vi[2] = static_cast<uint16_t>(bases.pos + n);
  ctx->vi[3] = static_cast<uint16_t>(bases.nrm + n);
  ctx->vi[4] = static_cast<uint16_t>(bases.wt + n);
  ctx->vi[6] = static_cast<uint16_t>(bases.out + perVertex * n);
  ctx->vi[7] = 0xE000;
  leaveVu0AfterRun(ctx, stopPc);
}

namespace {

enum RoutineGpr { kV0 = 2, kV1 = 3, kA3 = 7, kS0 = 16, kRa = 31 };

// The loop state of one call.
struct SkinLoop {
  uint64_t entryA1, entryA2;
  uint32_t entryRa;
  // `g`, `h` and `d` are the guest addresses of the next positions, normals and weights; `written`
  // counts result quadwords already in main memory.
  uint32_t n = 0, remaining = 0, groupsLeft = 0, written = 0, g = 0, h = 0, d = 0;
  int64_t previous = -1;  // result quadwords of the previous batch
  bool last = false;
};

// Bit 8 of a channel control register is its start bit.
void clearBit8(NativeCall* call, uint32_t address) { *call->ioRegister(call, address) &= ~0x100u; }

void put32(uint8_t* rdram, uint32_t address, uint32_t value) { writeAt<uint32_t>(rdram, address, value); }

void resumeAt(const SkinRoutine& routine, const SkinCheckResult& check, R5900Context* ctx, const SkinLoop& s) {
  routine.resume(ctx, s.n, s.remaining, s.groupsLeft, s.written, s.g, s.h, s.d, s.last, s.entryA1, s.entryA2,
                 check.frame, check.squaredLight);
}

bool leaveAt(const SkinRoutine& routine, const SkinCheckResult& check, R5900Context* ctx, const SkinLoop& s,
             uint64_t v0, uint32_t branch, uint32_t head) {
  resumeAt(routine, check, ctx, s);
  // Set after resumeAt, so that this value stands whatever the resume function puts in v0.
  setGpr64(ctx, kV0, v0);
  ctx->branch_pc = branch;
  ctx->pc = head;
  return true;
}

}  // namespace

// Returns true both when the routine is finished and when it leaves between batches or groups; the
// guest pc tells which: the return address or a loop head. In the second case the recompiled code
// carries on from registers and stack frame, so both are kept as the routine would have them.
bool runSkinRoutine(const SkinRoutine& routine, const SkinCheckResult& check, uint8_t* rdram, R5900Context* ctx,
                    NativeCall* call) {
  const SkinProgramDescriptor& dsc = routine.descriptor;
  const SkinBases& bases = routine.bases;
  SkinLoop s;
  s.entryA1 = gpr64(ctx, kA1);
  s.entryA2 = gpr64(ctx, kA2);
  s.entryRa = gpr32(ctx, kRa);
  const uint32_t frame = check.frame, results = static_cast<uint32_t>(s.entryA1), chain = dsc.chain;
  uint8_t* data = call->vu0Data;
  void (*const program)(R5900Context*, uint8_t*, uint32_t) = check.trackUnderflow ? routine.full : routine.plain;

  // Set-up: the frame, the upload of the program, the stream's start.
  for (int k = 0; k < 4; ++k) writeAt<uint64_t>(rdram, frame + 0x40 + 8 * static_cast<uint32_t>(k), gpr64(ctx, kS0 + k));
  writeAt<uint64_t>(rdram, frame + 0x10, 0);
  writeAt<uint64_t>(rdram, frame + 0x20, 0);
  put32(rdram, chain, (readAt<uint32_t>(rdram, chain) & 0x03FF0000u) | 0x20000000u);
  put32(rdram, chain + 4, dsc.packet);
  writeAt<uint64_t>(rdram, chain + 8, 0);
  // The leading 16 bytes of the packet are not part of the program. The verified copy equals the
  // guest's bytes, since the check has just compared them.
  std::memcpy(call->vu0Code, dsc.expected->bytes + 16, routine.microBytes);
  call->countVu0CodeWrite(call);
  call->vif0State->code = 0;
  call->vif0State->num = 0;
  finishVif0Chain(call, dsc.packet + routine.endTag, 0x7000, true);
  put32(rdram, frame, check.stream + 4);
  put32(rdram, frame + 4, check.stream + 4);
  clearBit8(call, skin_io::kD0Chcr);
  s.d = check.stream + 4;
  s.groupsLeft = check.groupCount;

  for (;;) {
    // A group: its matrices and its three arrays.
    const uint32_t header = align16(s.d);
    const uint32_t count = readAt<uint32_t>(rdram, header);
    for (int k = 0; k < 4; ++k) {
      const int32_t index = static_cast<int8_t>(rdram[header + 4 + static_cast<uint32_t>(k)]);
      put32(rdram, frame + 0x30 + 4 * static_cast<uint32_t>(k), static_cast<uint32_t>(index));
      const uint8_t* m = NativeCall::guestPointer(*call, check.matrices + static_cast<uint32_t>(index * 64), 64);
      // Each matrix fills four registers, so the four occupy vf13 to vf28.
      std::memcpy(&ctx->vf[13 + 4 * k], m, 64);
    }
    ctx->vi[8] = check.squaredLight ? 1 : 0;
    s.g = header + 16;
    s.h = align16(s.g + 6 * count);
    s.d = align16(s.h + 6 * count);
    put32(rdram, frame + 4, s.g);
    put32(rdram, frame + 0x20, s.g);
    put32(rdram, frame + 0x24, s.h);
    put32(rdram, frame + 0x10, s.h);
    put32(rdram, frame + 0x14, s.d);
    s.remaining = count;
    for (;;) {
      // A batch.
      if (s.remaining <= routine.batch) {
        s.n = s.remaining;
        s.last = true;
      } else {
        s.n = routine.batch;
      }
      s.remaining -= s.n;
      // Only the unpack is rounded up; the program still runs `n` vertices. With a batch size of
      // 32, a group of 70 runs as 32, 32 and 6, unpacking 32, 32 and 8.
      const uint32_t m = (s.n + 7) & ~7u;
      writeSkinBatchChain(rdram, chain, bases, m, s.g, s.h, s.d);
      unpackSkinBatch(call, bases, m, s.g, s.h, s.d, check.r3);
      finishVif0Chain(call, chain + 32, 0, false);
      ctx->vi[1] = static_cast<uint16_t>(s.n);
      clearBit8(call, skin_io::kD8Chcr);
      // Results trail by one batch, also across groups: each pass moves out what the previous run
      // left in VU0 data memory. They have to reach the scratchpad before the program below
      // overwrites them, while the copy to main memory may come on either side of the run.
      const bool moveOut = s.previous >= 0;
      const uint32_t o = static_cast<uint32_t>(s.previous);
      if (moveOut) {
        toScratchpadFromVu0(call, skin_io::kVu0DataBase + 16 * bases.out, o);
        clearBit8(call, skin_io::kD9Chcr);
        if (routine.resultsOutBeforeRun) fromScratchpadToMain(call, s.written * 16 + results, o);
      }
      clearBit8(call, skin_io::kD0Chcr);
      program(ctx, data, s.n);
      if (moveOut) {
        if (!routine.resultsOutBeforeRun) fromScratchpadToMain(call, s.written * 16 + results, o);
        s.written += o;
      }
      s.g += 6 * s.n;
      s.h += 6 * s.n;
      s.d += 4 * s.n;
      put32(rdram, frame + 4, s.g);
      put32(rdram, frame + 0x24, s.h);
      put32(rdram, frame + 0x14, s.d);
      s.previous = routine.perVertex * s.n;
      // Tested before the charge, so the end of a group is charged once, by the outer loop.
      if (s.remaining == 0) break;
      // On leaving here the batch just run still has its results in VU0 data memory and `written`
      // does not count them yet.
      if (charge(*call, 32))
        return leaveAt(routine, check, ctx, s, sext32(routine.v0PerVertexAtA * s.n), routine.branchA, routine.headA);
    }
    // The end of the weights is also where the next header is looked for, after rounding up to 16.
    put32(rdram, frame, s.d);
    put32(rdram, frame + 4, s.d);
    if (--s.groupsLeft == 0) break;
    if (charge(*call, 32)) return leaveAt(routine, check, ctx, s, sext32(s.d), routine.branchB, routine.headB);
  }

  // The last batch's results.
  const uint32_t o = routine.perVertex * s.n;
  clearBit8(call, skin_io::kD8Chcr);
  toScratchpadFromVu0(call, skin_io::kVu0DataBase + 16 * bases.out, o);
  clearBit8(call, skin_io::kD9Chcr);
  fromScratchpadToMain(call, s.written * 16 + results, o);
  clearBit8(call, skin_io::kD8Chcr);
  // s0 to s3 and sp get back what they held at entry.
  const Reg128 saved[5] = {ctx->r[kS0], ctx->r[kS0 + 1], ctx->r[kS0 + 2], ctx->r[kS0 + 3], ctx->r[kSp]};
  // The resume function sets the registers as for a loop still going on, s0 to s3 and sp included,
  // hence the copies taken before and put back after. The assignments below then overwrite those
  // that differ at the return.
  resumeAt(routine, check, ctx, s);
  for (int k = 0; k < 4; ++k) ctx->r[kS0 + k] = saved[k];
  ctx->r[kSp] = saved[4];
  setGpr64(ctx, kV0, 0);
  setGpr64(ctx, kV1, sext32(skin_io::kD8Madr));
  setGpr64(ctx, kA0, sext32(skin_io::kD8Sadr));
  setGpr64(ctx, kA1, sext32(skin_io::kD8Chcr));
  setGpr64(ctx, kA2, sext32(s.written * 16 + results));
  setGpr64(ctx, kA3, 0x101);
  ctx->branch_pc = routine.finalJump;
  ctx->pc = s.entryRa;
  return true;
}

// Computes 1 / w. A zero or denormal `w` raises the divide flag 0x20 and gives the largest float
// with the sign of `w`: 0x80000000 becomes 0xFF7FFFFF.
uint32_t vuDivide(uint32_t w, uint32_t& flags) {
  if ((w & 0x7f800000u) == 0) {
    flags |= 0x20;
    return (w & 0x80000000u) | 0x7F7FFFFFu;
  }
  const float q = 1.0f / std::bit_cast<float>(vu0::clamp(w));
  return std::bit_cast<uint32_t>(q);
}

// Computes s / sqrt(r). With `r` zero or denormal the flag is 0x10 if `s` is zero too, else 0x20.
// A negative `r` raises 0x10 but still uses the root of its absolute value: s = 1 and r = -4 give
// 0.5.
uint32_t vuReciprocalRoot(uint32_t s, uint32_t r, uint32_t& flags) {
  s = vu0::clamp(s);
  if ((r & 0x7f800000u) == 0) {
    flags |= (s & 0x7f800000u) == 0 ? 0x10 : 0x20;
    return (s & 0x80000000u) | 0x7F7FFFFFu;
  }
  if ((r & 0x80000000u) != 0) flags |= 0x10;
  const float root = std::sqrt(std::fabs(std::bit_cast<float>(vu0::clamp(r))));
  const uint32_t sBits = (s & 0x7f800000u) == 0 ? s & 0x80000000u : s;
  return std::bit_cast<uint32_t>(std::bit_cast<float>(sBits) / root);
}

namespace {
// The limits are tested first because converting a float outside the int32 range is undefined in
// C++. A NaN would pass both tests, so callers clamp beforehand.
uint32_t truncateSaturating(float x) {
  if (x >= 2147483648.0f) return 0x7FFFFFFFu;
  if (x <= -2147483648.0f) return 0x80000000u;
  return static_cast<uint32_t>(static_cast<int32_t>(x));
}
// Orders the bit patterns by sign and magnitude instead of comparing floats, so patterns the host
// calls NaN are ordered too and -0 lies below +0.
bool below(uint32_t a, uint32_t b) {
  const bool na = (a & 0x80000000u) != 0, nb = (b & 0x80000000u) != 0;
  if (na != nb) return na;
  return na ? (a & 0x7FFFFFFFu) > (b & 0x7FFFFFFFu) : a < b;
}
}  // namespace

uint32_t vuFloatToInt0(uint32_t x) { return truncateSaturating(std::bit_cast<float>(vu0::clamp(x))); }
// Four fraction bits: 1.5 becomes 24. A product that overflows to infinity is caught by the
// saturation.
uint32_t vuFloatToInt4(uint32_t x) { return truncateSaturating(std::bit_cast<float>(vu0::clamp(x)) * 16.0f); }
uint32_t vuMax(uint32_t a, uint32_t b) { return below(b, a) ? a : b; }
uint32_t vuMin(uint32_t a, uint32_t b) { return below(a, b) ? a : b; }

uint32_t vuStatusAfterRun(uint32_t old, bool overflow, bool underflow, uint32_t runDivideFlags,
                          uint32_t lastDivideFlags, uint32_t s) {
  // Old sticky bits are kept and the run's flags join them six bits higher, while only the last
  // divide's flags and `s` become current. Divide flags 0x20 during the run, none from the last
  // divide and `s` = 2 add 0x882.
  return (old & 0x0FC0u) | (overflow ? 0x200u : 0u) | (underflow ? 0x100u : 0u) | (runDivideFlags | s) << 6 |
         lastDivideFlags | s;
}

void leaveVu0AfterRun(R5900Context* ctx, uint32_t stopPc) {
  // Keeps the 23 mantissa bits under the exponent of 1.0, so the register reads as a float from 1
  // up to but not including 2.
  const uint32_t r = (ctx->vu0_r.u32[0] & 0x007FFFFFu) | 0x3F800000u;
  for (uint32_t& lane : ctx->vu0_r.u32) lane = r;
  ctx->vu0_clip_flags2 = ctx->vu0_clip_flags;
  // Clears VU0's half of the status, including the running bit that the checks test.
  ctx->vu0_vpu_stat &= 0xFF00u;
  ctx->vu0_tpc = stopPc;
  ctx->vu0_pc = stopPc;
  // vf0 is the constant (0, 0, 0, 1) and vi0 the constant 0, so both are restored in case the
  // run's code wrote to them.
  ctx->vf[0].u32[0] = ctx->vf[0].u32[1] = ctx->vf[0].u32[2] = 0;
  ctx->vf[0].u32[3] = 0x3F800000u;
  ctx->vi[0] = 0;
}

// Not inlined, with a compiler barrier on both sides, so that no float
// operation of the caller moves into the vector unit's mode or out of it.
[[gnu::noinline]] void runInVuFloatMode(void (*fn)(void*), void* arg) {
  const unsigned saved = _mm_getcsr();
  asm volatile("" ::: "memory");
  // Rounds toward zero, flushes denormal results and operands to zero, and masks the
  // floating-point exceptions.
  _mm_setcsr(0xFFC0);
  asm volatile("" ::: "memory");
  fn(arg);
  asm volatile("" ::: "memory");
  // Puts back the whole register, so exception flags raised by `fn` do not reach the caller.
  _mm_setcsr(saved);
  asm volatile("" ::: "memory");
}

}  // namespace zant::native
