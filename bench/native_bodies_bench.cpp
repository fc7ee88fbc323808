// Each native body against its translated reference on the same inputs:
// the two are run in turns inside one benchmark, and the counters give the
// calls per second of each and their ratio (the aim: the body at least
// three times the reference). Between calls the general registers and the
// builder are put back, for both sides alike.

#include <benchmark/benchmark.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/native_bench_rig.h"
#include "guest/effect_reference/guest_code.h"
#include "guest/emit_reference/guest_code.h"
#include "guest/font_page_reference/guest_code.h"
#include "guest/glyph_reference/guest_code.h"
#include "guest/joint_matrix_reference/guest_code.h"
#include "guest/layer_joints_reference/guest_code.h"
#include "guest/pose_reference/guest_code.h"
#include "guest/rotation_reference/guest_code.h"
#include "guest/translation_reference/guest_code.h"
#include "guest/lists_blending_reference/guest_code.h"
#include "guest/matrix_times_vector_reference/guest_code.h"
#include "guest/texture_send_reference/guest_code.h"
#include "native/lists_blending.h"
#include "native/native_bodies.h"
#include "native/native_dispatch.h"
#include "runtime/ps2_runtime.h"
#include "runtime/guest_scheduler.h"

namespace {

using namespace zant::native;
using zant::bench::bits;
using zant::bench::CountingScheduler;

constexpr uint32_t kReturn = 0x100010;
constexpr uint32_t kSp = 0x1f0000;
constexpr uint32_t kBuilder = 0x302000;

using Rig = zant::bench::NativeBenchRig;

// Runs the body and the reference in turns, 16 calls each per turn; the
// put-back alone is timed in the same turn and taken off both. The general
// registers are put back before each call, and `putBack` puts back the
// guest memory the call changes and reads again.
template <typename PutBack>
void compareWith(benchmark::State& state, Rig& rig, uint32_t entry, NativeBody body, PutBack putBack) {
  Reg128 registers[32];
  std::memcpy(registers, rig.ctx->r, sizeof registers);
  const GuestFunction reference = rig.runtime->lookupFunction(entry);
  auto reset = [&] {
    std::memcpy(rig.ctx->r, registers, sizeof registers);
    putBack();
  };
  using Clock = std::chrono::steady_clock;
  Clock::duration bodyTime{}, referenceTime{}, resetTime{};
  uint64_t calls = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < 16; ++i) {
      reset();
      rig.ctx->pc = entry;
      benchmark::DoNotOptimize(body(rig.rdram, rig.ctx, &rig.call));
    }
    const auto t1 = Clock::now();
    for (int i = 0; i < 16; ++i) {
      reset();
      rig.ctx->pc = entry;
      reference(rig.rdram, rig.ctx, rig.runtime.get());
      while (rig.ctx->pc != kReturn) rig.runtime->lookupFunction(rig.ctx->pc)(rig.rdram, rig.ctx, rig.runtime.get());
    }
    const auto t2 = Clock::now();
    for (int i = 0; i < 16; ++i) {
      reset();
      rig.ctx->pc = entry;
      benchmark::ClobberMemory();
    }
    const auto t3 = Clock::now();
    bodyTime += t1 - t0;
    referenceTime += t2 - t1;
    resetTime += t3 - t2;
    calls += 16;
  }
  const double resetSeconds = std::chrono::duration<double>(resetTime).count();
  const double bodySeconds = std::chrono::duration<double>(bodyTime).count() - resetSeconds;
  const double referenceSeconds = std::chrono::duration<double>(referenceTime).count() - resetSeconds;
  state.counters["body_calls_per_s"] = calls / bodySeconds;
  state.counters["reference_calls_per_s"] = calls / referenceSeconds;
  state.counters["ratio"] = referenceSeconds / bodySeconds;
}

// `kept` bytes at `keptAt` are put back with the registers (the builder, or
// the display lists' structure).
void compare(benchmark::State& state, Rig& rig, uint32_t entry, NativeBody body, uint32_t keptAt = kBuilder,
             uint32_t kept = 56) {
  uint8_t builder[1024];
  std::memcpy(builder, rig.rdram + keptAt, kept);
  compareWith(state, rig, entry, body, [&] { std::memcpy(rig.rdram + keptAt, builder, kept); });
}

void BM_JointMatrix(benchmark::State& state) {
  Rig rig;
  zt_joint_matrix_reference::installFunctionTable();
  const float pose[16] = {1, 0.5f, 0, 0, 0, 1, -0.25f, 0, 0, 0, 1, 0, 4, 5, 6, 1};
  const float frame[16] = {0.5f, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0.125f, 10, 20, 30, 1};
  for (int i = 0; i < 16; ++i) {
    rig.poke32(0x203080 + 4 * i, bits(pose[i]));
    rig.poke32(0x4572c0 + 4 * i, bits(frame[i]));
  }
  rig.poke32(0x201000 + 116, bits(3.0f));
  rig.poke32(0x201000 + 120, bits(2.0f));
  rig.poke32(0x201000 + 212, 0x202000);
  rig.poke32(0x202000 + 44, 0x100);
  rig.poke32(0x202110, 0xfffe0001);
  rig.poke32(0x202114, 3);
  rig.set(4, 0x200000);
  rig.set(5, 0x201000);
  rig.set(6, 2);
  rig.set(8, 0x203000);
  rig.set(29, kSp);
  rig.set(31, kReturn);
  compare(state, rig, 0x1b5964, &nativeJointMatrix);
}
BENCHMARK(BM_JointMatrix);

void BM_JointOffset(benchmark::State& state) {
  Rig rig;
  zt_joint_matrix_reference::installFunctionTable();
  rig.poke32(0x201000 + 212, 0x202000);
  rig.poke32(0x202000 + 44, 0x100);
  rig.poke32(0x202110, 0xfffe0001);
  rig.poke32(0x202114, 3);
  rig.set(4, 0x204000);
  rig.set(5, 0x201000 + 212);
  rig.set(6, 2);
  rig.set(29, kSp);
  rig.set(31, kReturn);
  compare(state, rig, 0x1bc998, &nativeJointOffset);
}
BENCHMARK(BM_JointOffset);

void BM_MatrixTimesVector(benchmark::State& state) {
  Rig rig;
  zt_matrix_times_vector_reference::installFunctionTable();
  const float rows[16] = {1, 2, 3, 4, 0.5f, -1, 0, 2, 0, 0, 1, 0, 10, 20, 30, 1};
  for (int i = 0; i < 16; ++i) rig.poke32(0x200100 + 4 * i, bits(rows[i]));
  for (int i = 0; i < 4; ++i) rig.poke32(0x200200 + 4 * i, bits(1.0f + i));
  rig.set(4, 0x200000);
  rig.set(5, 0x200100);
  rig.set(6, 0x200200);
  rig.set(29, kSp);
  rig.set(31, kReturn);
  rig.ctx->cop0_status |= R5900Context::kStatusEie;
  compare(state, rig, 0x381c60, &nativeMatrixTimesVector);
}
BENCHMARK(BM_MatrixTimesVector);

// A font with a page of 0x100 quadwords and a builder with a tag open.
void fontAndBuilder(Rig& rig) {
  rig.poke32(0x300000, 0x301000);
  rig.poke64(0x300008, 0x0000000a00000100ull);
  rig.poke64(0x300010, 0x0000000b00000200ull);
  rig.poke32(0x300018, 0x2a00);
  rig.poke32(0x300024, 128);
  rig.poke32(0x301008, 0x1000);
  rig.poke32(0x30100c, 0x1000);
  rig.poke32(kBuilder + 4, 0x310000);
  rig.poke32(kBuilder + 8, 0x30ff00);
  rig.poke32(kBuilder + 12, 3);
  rig.poke32(kBuilder + 16, 1);
  rig.poke32(kBuilder + 32, 0x30ffe0);
  rig.poke64(kBuilder + 40, 0x1000000000000000ull);
  rig.poke32(kBuilder + 48, 2);
  rig.set(29, kSp);
  rig.set(31, kReturn);
}

void BM_TextFontPage(benchmark::State& state) {
  Rig rig;
  zt_font_page_reference::installFunctionTable();
  fontAndBuilder(rig);
  rig.set(4, 0x300000);
  rig.set(5, kBuilder);
  rig.set(6, 0x1400000);
  compare(state, rig, 0x1c599c, &nativeTextFontPage);
}
BENCHMARK(BM_TextFontPage);

void BM_TextGlyph(benchmark::State& state) {
  Rig rig;
  zt_glyph_reference::installFunctionTable();
  fontAndBuilder(rig);
  rig.rdram[0x304000] = 0x41;
  rig.poke32(0x301000 + 16 + 4 * 0x41, 0x00040009);  // width 9, glyph 4
  rig.poke32(kSp, 0x10);
  rig.poke32(kSp + 8, 0x20);
  rig.poke32(kSp + 16, 0x30);
  rig.set(4, 0x300000);
  rig.set(5, kBuilder);
  rig.set(6, 0x100);
  rig.set(7, 0x200);
  rig.set(8, 0x1234);
  rig.set(9, 0x304000);
  rig.set(10, 2);
  rig.set(11, 0x80);
  compare(state, rig, 0x1c5ea0, &nativeTextGlyph);
}
BENCHMARK(BM_TextGlyph);

void BM_TextureSend(benchmark::State& state) {
  Rig rig;
  zt_texture_send_reference::installFunctionTable();
  fontAndBuilder(rig);
  const uint32_t table = 0x321000, entry = table + 0x100 + 80;
  rig.poke32(0x320000, table);
  rig.poke32(table + 16, 0x100);
  rig.poke32(table + 20, 0x400);
  rig.poke32(entry, 0x1000);
  rig.poke32(entry + 4, 1);
  rig.poke64(table + 0x1000 + 32, 0x0102030405060708ull);
  rig.poke32(table + 0x410, 0x2000);
  rig.poke64(table + 0x2000 + 32, 0x1112131415161718ull);
  rig.set(4, 0x320000);
  rig.set(5, kBuilder);
  rig.set(6, 2);
  rig.set(7, 0x1234);
  rig.set(8, 0x0abc);
  rig.set(9, 0x330000);
  compare(state, rig, 0x1c7b4c, &nativeTextureSend);
}
BENCHMARK(BM_TextureSend);

// A layer of a 64-joint skeleton with a mask, whose animation moves no
// joint (argument 0) or every other joint (1); the samplers are the
// reference's small test samplers, the same functions for both sides, so
// with them the ratio is bounded by their share of the time.
void BM_LayerJoints(benchmark::State& state) {
  Rig rig;
  zt_layer_joints_reference::installFunctionTable();
  rig.poke32(0x200000 + 4, 0x200100);
  rig.poke32(0x200000 + 8, 1);
  rig.poke32(0x200000 + 12, 1);
  rig.poke32(0x200000 + 16, 1);
  rig.poke32(0x200000 + 24, bits(0.5f));
  rig.poke32(0x200100 + 164, 0x200400);
  rig.poke32(0x200100 + 212, 0x200300);
  rig.poke32(0x200300 + 36, 64);
  rig.poke32(0x200400 + 20, 0x40);
  rig.poke32(0x200450, 0x201000);
  const uint32_t moved = state.range(0) != 0 ? 0xaaaaaaaa : 0;
  rig.poke32(0x201000 + 0x30, moved);
  rig.poke32(0x201000 + 0x34, moved);
  rig.poke32(0x201000 + 0x4c, 0x100);
  rig.poke32(0x201000 + 0x50, 0x200);
  rig.set(4, 0x200000);
  rig.set(5, 0x210000);
  rig.set(6, 0x220000);
  rig.set(28, 0x300000);
  rig.set(29, kSp);
  rig.set(31, kReturn);
  compare(state, rig, 0x1ba8e8, &nativeAnimationLayerJoints);
}
BENCHMARK(BM_LayerJoints)->Arg(0)->Arg(1);

// The pose of a 64-joint skeleton with three slots, none active (argument
// 0), one (1, weighted by a half), two in groups of their own (2, the second
// group composed onto the first) or all three in one group (3, two of them
// weighted, one turned round), and two attachment records: the rest pose,
// the slots' evaluation, blending, averaging and composing, 63 joint
// matrices, the root and the attachments. The layer and skeleton routines are the reference's
// small test routines for both sides (the layer one copies 64 records).
void BM_AnimationPose(benchmark::State& state) {
  Rig rig;
  zt_pose_reference::installFunctionTable();
  rig.poke32(0x200000 + 64, 3);
  rig.poke32(0x200000 + 116, bits(0.5f));
  rig.poke32(0x200000 + 212, 0x200c00);
  rig.poke32(0x200000 + 224, 2);
  rig.poke32(0x200000 + 228, 0x240000);
  rig.poke32(0x200000 + 2804, 0x230000);
  rig.poke32(0x200c00 + 36, 64);
  rig.poke32(0x300000 - 26092, bits(0.25f));
  for (uint32_t s = 0; s < 3; ++s) {
    rig.poke32(0x230000 + 76 * s + 8, s == 0 ? 0 : 1);
    rig.poke32(0x230000 + 76 * s + 12, 1);
    rig.poke32(0x230000 + 76 * s + 48, bits(s == 1 ? 0.125f : 1.0f));
    rig.poke32(0x230000 + 76 * s + 52, bits(s == 2 ? 0.125f : 1.0f));
  }
  const uint32_t active = static_cast<uint32_t>(state.range(0));
  for (uint32_t s = 0; s < 3; ++s) {
    const uint32_t slot = 0x230000 + 76 * s;
    const bool on = (active == 1 && s == 1) || (active == 2 && s != 0) || active == 3;
    if (!on) continue;
    if (active == 2 && s == 2) rig.poke32(slot + 72, 1);
    rig.poke32(slot + 8, 1);
    rig.poke32(slot + 48, bits(s == 2 ? 1.0f : 0.5f));
    rig.poke32(slot + 52, bits(1.0f + static_cast<float>(s)));
    rig.poke32(slot + 0, 0x250000 + 0x1000 * s);
    rig.poke32(slot + 4, 0x258000);
    rig.poke32(slot + 16, 64);
    for (uint32_t j = 0; j < 64; ++j)
      for (uint32_t k = 0; k < 8; ++k)
        rig.poke32(0x250000 + 0x1000 * s + 32 * j + 4 * k,
                   bits((s == 1 && k < 4 ? -0.1f : 0.1f) * static_cast<float>(j % 7 + k + s)));
  }
  for (uint32_t j = 0; j < 64; ++j) rig.poke32(0x258000 + 4 * j, j % 5 != 0 ? 1 : 0);
  const float rows[4] = {1, 1, 1, 0};
  const float placement[16] = {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 2, 0, 0.5f, 0.25f, 0, 1};
  for (int i = 0; i < 16; ++i) {
    rig.poke32(0x220000 + 4 * i, bits(static_cast<float>(i + 1)));
    rig.poke32(0x4572c0 + 4 * i, bits(placement[i]));
    rig.poke32(0x240040 + 4 * i, bits(i % 5 == 0 ? 2.0f : 0.0f));
    rig.poke32(0x2400c0 + 4 * i, bits(i % 5 == 0 ? 3.0f : 0.0f));
  }
  for (int i = 0; i < 4; ++i) rig.poke32(0x455400 + 4 * i, bits(rows[i]));
  rig.poke32(0x240000, 1);
  rig.poke32(0x240080, 63);
  rig.set(4, 0x200000);
  rig.set(5, 0x210000);
  rig.set(6, 0x220000);
  rig.set(28, 0x300000);
  rig.set(29, kSp);
  rig.set(31, kReturn);
  Reg128 registers[32];
  std::memcpy(registers, rig.ctx->r, sizeof registers);
  if (!nativeAnimationPose(rig.rdram, rig.ctx, &rig.call)) {
    state.SkipWithError("the pose body declined");
    return;
  }
  std::memcpy(rig.ctx->r, registers, sizeof registers);
  compare(state, rig, 0x1b2e84, &nativeAnimationPose);
}
BENCHMARK(BM_AnimationPose)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

// A channel of nine keys whose time needs the binary search (argument 1) or
// is at the kept key (0), interpolated; after the first call the kept index
// no longer changes, so both sides do the same work on every call.
void channel(benchmark::State& state, uint32_t entry, NativeBody body, uint32_t tableOffset, uint32_t keySize,
             uint32_t keptOffset, uint32_t thresholdOffset) {
  Rig rig;
  const uint16_t times[9] = {0, 1, 2, 3, 4, 5, 6, 7, 100};
  rig.poke32(0x200000 + tableOffset, 0x200100);
  rig.poke32(0x200100 + 4, 0x100);
  uint16_t halves[64] = {9};
  std::memcpy(halves + 1, times, sizeof times);
  for (uint32_t m = 0; m < 9; ++m)
    for (uint32_t i = 0; i < keySize / 2; ++i) halves[10 + m * keySize / 2 + i] = static_cast<uint16_t>(1000 * (m + i + 1));
  std::memcpy(rig.rdram + 0x200200, halves, sizeof halves);
  rig.poke32(0x300000 - thresholdOffset, bits(0.001f));
  rig.poke32(0x300000 - keptOffset, 2);
  rig.set(4, 0x200000);
  rig.set(5, 0x210000);
  rig.set(6, 1);
  rig.set(28, 0x300000);
  rig.set(29, kSp);
  rig.set(31, kReturn);
  rig.ctx->f[12] = state.range(0) != 0 ? 50.0f : 2.5f;
  const float one[4] = {0, 0, 0, 1};
  std::memcpy(&rig.ctx->vf[0], one, 16);
  compare(state, rig, entry, body);
}

void BM_Translation(benchmark::State& state) {
  zt_translation_reference::installFunctionTable();
  channel(state, 0x1a5340, &nativeAnimationTranslation, 20, 6, 6344, 26200);
}
BENCHMARK(BM_Translation)->Arg(0)->Arg(1);

void BM_Rotation(benchmark::State& state) {
  zt_rotation_reference::installFunctionTable();
  channel(state, 0x1a5468, &nativeAnimationRotation, 12, 8, 6340, 26196);
}
BENCHMARK(BM_Rotation)->Arg(0)->Arg(1);

// One blending packet pair a call; the structure is put back between calls.
void BM_ListsBlending(benchmark::State& state) {
  Rig rig;
  zt_lists_blending_reference::installFunctionTable();
  rig.poke32(kDisplayLists + 4, 0x300000);
  rig.poke32(kDisplayLists + 80, 0x310000);
  rig.poke32(kDisplayLists + 104, 0x310100);
  rig.poke64(0x320000, 0x0123456789abcdefull);
  rig.poke64(0x320010, 0x31234);
  rig.set(4, 0x320000);
  rig.set(5, state.range(0) == 1 ? 0x320010 : 0);
  rig.set(29, kSp);
  rig.set(31, kReturn);
  const BlendingBody& b = state.range(0) != 0 ? kListsBlendingTest : kListsBlending;
  compare(state, rig, b.function, state.range(0) != 0 ? &nativeListsBlendingTest : &nativeListsBlending,
          kDisplayLists, lists::kSize);
  state.counters["packets_per_s"] = benchmark::Counter(2.0 * state.counters["body_calls_per_s"]);
}
// 0: "lists: blending"; 1: "lists: blending, test" with a TEST_1 at a1; 2: the same with a1 = 0.
BENCHMARK(BM_ListsBlending)->Arg(0)->Arg(1)->Arg(2);

// One full-screen effect a call, a 256-pixel buffer (four clear strips,
// ten shrink and ten additive strips), with the reference's stand-ins for
// the two routines it calls on both sides.
void BM_EffectFullScreen(benchmark::State& state) {
  Rig rig;
  zt_effect_reference::installFunctionTable();
  rig.poke32(kDisplayLists + 4, 0x300000);
  rig.poke32(kDisplayLists + 8 + 4 * 18, 0x310000);
  rig.poke32(0x330000, 0x12345);
  rig.poke32(0x330004, 0x40);
  rig.set(4, 0x40);
  rig.set(5, 1);
  rig.set(6, 0x1a0);
  rig.set(7, 18);
  rig.set(8, 256);
  rig.set(29, kSp);
  rig.set(31, kReturn);
  compare(state, rig, 0x280cbc, &nativeEffectFullScreen, kDisplayLists, lists::kSize);
}
BENCHMARK(BM_EffectFullScreen);

// Emit of coloured, positioned strips: eight sections of four strips of 60
// vertices, the buffers flushed at 448 quadwords and at each section's end;
// the reference's flushes go through the DMA controller. Strip vertices and
// flushes per second of the body besides the calls. The page caches, the
// lists' words and the registers are put back between calls, and the
// channel interrupts the reference's flushes leave queued are delivered.
void BM_EmitColourPosition(benchmark::State& state) {
  Rig rig;
  zt_emit_reference::installFunctionTable();
  constexpr uint32_t gp = 0x200000, textures = 0x210000, palettes = 0x212000, part = 0x220000;
  constexpr uint32_t sections = 0x700000, coordinates = 0x230000, block = 0x240010, texture = 0x250000;
  constexpr uint32_t vertices = 0x400000, cursor = 0x800000, endTag = 0x310000;
  constexpr uint32_t kSectionCount = 8, kStrips = 4, kVertices = 60;
  const auto put16 = [&](uint32_t a, uint32_t v) {
    const uint16_t h = static_cast<uint16_t>(v);
    std::memcpy(rig.rdram + a, &h, 2);
  };
  rig.poke32(gp - 0x1918, 0x70000000);
  rig.poke32(gp - 0x1914, 0x70001e00);
  for (const int32_t t : {-0x1960, -0x195c}) rig.poke32(gp + t, 18);
  for (const int32_t t : {-0x1958, -0x1950}) rig.poke32(gp + t, textures);
  for (const int32_t t : {-0x1954, -0x194c}) rig.poke32(gp + t, palettes);
  put16(textures + 4, 60);
  put16(textures + 6, 0xffff);
  rig.poke32(textures + 4596, 0xffffffff);
  put16(palettes + 4, 32);
  put16(palettes + 6, 0xffff);
  rig.poke32(palettes + 4500, 0xffffffff);
  rig.poke32(part + 28, sections);
  rig.poke32(part + 44, coordinates);
  rig.poke32(sections, kSectionCount);
  uint32_t at = sections + 4;
  for (uint32_t s = 0; s < kSectionCount; ++s) {
    put16(at, s & 1);
    put16(at + 4, kStrips * kVertices);
    put16(at + 8, kStrips);
    put16(at + 12, s / 2);
    put16(at + 14, s);
    at += 28;
    for (uint32_t k = 0; k < kStrips; ++k) {
      put16(at, kVertices);
      for (uint32_t v = 0; v < kVertices; ++v) rig.poke32(at + 2 + 4 * v, (4 * v) << 16 | (v + 7 * k));
      at += 2 + 4 * kVertices;
    }
  }
  for (uint32_t v = 0; v < 256; ++v) put16(vertices + 32 * v + 28, (v % 3) << 13);
  rig.poke32(0x240000, block);
  rig.poke32(block + 20, 0x20);
  for (uint32_t m = 0; m < 4; ++m) rig.poke32(block + 0x20 + 16 * m, texture);
  rig.poke32(texture + 16, 0x40);
  rig.poke32(texture + 20, 0x80);
  rig.poke32(texture + 28, 1);
  rig.poke32(texture + 0x40, 0x100);
  put16(texture + 0x40 + 10, 2);
  for (uint32_t p = 0; p < 8; ++p) rig.poke32(texture + 0x80 + 16 * p, 0x200);
  rig.set(4, part);
  rig.set(5, vertices);
  rig.set(6, 0x240000);
  rig.set(7, 0);
  rig.set(28, gp);
  rig.set(29, kSp);
  rig.set(31, kReturn);
  const std::vector<uint8_t> caches(rig.rdram + textures, rig.rdram + palettes + 4508);
  const auto putBack = [&] {
    std::memcpy(rig.rdram + textures, caches.data(), caches.size());
    rig.poke32(kDisplayLists + 4, cursor);
    rig.poke32(kDisplayLists + 8 + 4 * 18, endTag);
    rig.runtime->drainPendingInterrupts();
  };
  // One call first: the flushes it makes, and that the body takes it.
  Reg128 registers[32];
  std::memcpy(registers, rig.ctx->r, sizeof registers);
  const uint64_t flushesBefore = rig.runtime->memory.dmaStarts.load();
  putBack();
  if (!nativeEmitColourPosition(rig.rdram, rig.ctx, &rig.call)) state.SkipWithError("the body declined");
  const double flushes = static_cast<double>(rig.runtime->memory.dmaStarts.load() - flushesBefore);
  std::memcpy(rig.ctx->r, registers, sizeof registers);
  compareWith(state, rig, 0x1af7c8, &nativeEmitColourPosition, putBack);
  const double calls = state.counters["body_calls_per_s"];
  state.counters["vertices_per_s"] = benchmark::Counter(calls * kSectionCount * kStrips * kVertices);
  state.counters["flushes_per_s"] = benchmark::Counter(calls * flushes);
}
BENCHMARK(BM_EmitColourPosition);

}  // namespace

BENCHMARK_MAIN();
