// The skinning bodies' vertices per second, in their full forms (underflow
// tests on, the sticky US bit clear) and their short forms, with the float
// mode switches of each batch included. One call skins 480 vertices of one
// group in twelve batches of 40 (map) or ten of 48 (colour); the registers
// are put back between calls. Then each program alone: its short host form
// against our own microprogram of the same steps on the VU0 interpreter, a
// full batch on the same inputs, the two in turns, with their ratio. Then
// the map body against its translated reference routine, whose chains go
// through the DMA controller and VIF0 and whose VCALLMS runs our own
// microprogram on the VU0 interpreter: the same call in turns, with their
// ratio. Last, the colour body in both forms against its reference routine
// translated the same way: the same 480 vertices, the two in turns, with
// their ratio.

#include <benchmark/benchmark.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "guest/skin_map_reference/guest_code.h"
#include "native/native_bodies.h"
#include "native/native_dispatch.h"
#include "native/native_slot.h"
#include "native/skin_position_colour.h"
#include "native/skin_position_colour_map.h"
#include "runtime/guest_scheduler.h"
#include "runtime/ps2_runtime.h"
#include "tests/native/skin_colour_program.h"
#include "tests/native/skin_map_program.h"
#include "vu/vif_services.h"
#if ZANT_SKIN_COLOUR_REFERENCE
#include "guest/skin_position_colour_reference/guest_code.h"
#endif

namespace {

using namespace zant::native;

constexpr uint32_t kPacket = 0x419b00, kColourPacket = 0x419400, kPart = 0x100400, kRecord = 0x100500, kScale = 0x100600;
constexpr uint32_t kStream = 0x200000, kMatrices = 0x300000, kResults = 0x400000, kSp = 0x180000;
constexpr uint32_t kVertices = 480;

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

class QuietScheduler : public GuestScheduler {
 public:
  bool shouldYield(uint32_t) override { return false; }
  void raiseInterrupt(uint32_t, uint32_t) override {}
  uint64_t frameCount() const override { return 0; }
  void requestShutdown() override {}
};

struct Rig {
  Rig() {
    runtime = std::make_unique<PS2Runtime>();
    runtime->memory.initialize();
    runtime->setScheduler(std::make_unique<QuietScheduler>());
    rdram = runtime->memory.rdram;
    ctx = &runtime->mainContext;
    context = NativeCallContext{runtime.get(), &slot, ctx, nullptr, 0, 0};
    prepareCall(call, context);
    packet = zant::test::skinMapPacket();
    std::memcpy(rdram + kPacket, packet.data(), packet.size());
    setKnownSkinPositionColourMapPacket(packet.data());
    colourPacket = zant::test::skinColourUploadPacket();
    std::memcpy(rdram + kColourPacket, colourPacket.data(), colourPacket.size());
    setKnownSkinPositionColourPacket(colourPacket.data());
    VifRegisters& vif = *call.vif0State;
    vif.cycle = 0x0101;
    vif.mask = 0x40;
    vif.row[3] = bits(1.0f);
    ctx->r[29].u64[0] = kSp;
    ctx->r[4].u64[0] = kPart;
    ctx->r[5].u64[0] = kResults;
    ctx->r[6].u64[0] = kMatrices;
    ctx->r[28].u64[0] = kScale + 26148;
    ctx->r[31].u64[0] = 0x100010;
    poke32(kScale, bits(0.75f));
    poke32(kPart + 4, kRecord);
    poke32(kPart + 36, kStream);
    poke32(kRecord + 8, 0x40);
    poke32(kStream, 1);
    const uint32_t h = kStream + 16, g = h + 16, n = (g + 6 * kVertices + 15) & ~15u;
    const uint32_t w = (n + 6 * kVertices + 15) & ~15u;
    poke32(h, kVertices);
    poke32(h + 4, 0x03020100);
    for (uint32_t i = 0; i < kVertices; ++i) {
      const int16_t pos[3] = {static_cast<int16_t>(i % 97 - 48), static_cast<int16_t>(i % 31), 7};
      const int16_t nrm[3] = {static_cast<int16_t>(i % 13 - 6), 9, static_cast<int16_t>(i % 5)};
      std::memcpy(rdram + g + 6 * i, pos, 6);
      std::memcpy(rdram + n + 6 * i, nrm, 6);
      poke32(w + 4 * i, i % 3 == 0 ? 0x00204080u : 0x10000070u);
    }
    for (uint32_t j = 0; j < 64; ++j) poke32(kMatrices + 4 * j, bits(j % 5 == 0 ? 0.9f : 0.05f * static_cast<float>(j % 7)));
    for (uint32_t q = 0; q < 14; ++q)
      for (uint32_t l = 0; l < 4; ++l)
        std::memcpy(call.vu0Data + 16 * q + 4 * l, &(q == 12 ? kWindow : kData)[l], 4);
    saved = *ctx;
  }
  ~Rig() {
    setKnownSkinPositionColourMapPacket(nullptr);
    setKnownSkinPositionColourPacket(nullptr);
  }
  void poke32(uint32_t a, uint32_t v) { std::memcpy(rdram + a, &v, 4); }

  static constexpr float kWindow[4] = {640.0f, 480.0f, 65535.0f, 255.0f};
  static constexpr float kData[4] = {0.5f, 0.25f, 0.125f, 1.0f};
  std::unique_ptr<PS2Runtime> runtime;
  uint8_t* rdram = nullptr;
  R5900Context* ctx = nullptr;
  R5900Context saved{};
  NativeSlot slot{};
  NativeCallContext context;
  NativeCall call{};
  std::vector<uint8_t> packet, colourPacket;
};

void run(benchmark::State& state, uint32_t status, NativeBody body) {
  Rig rig;
  for (auto _ : state) {
    *rig.ctx = rig.saved;
    rig.ctx->vu0_status = status;
    if (!body(rig.rdram, rig.ctx, &rig.call)) {
      state.SkipWithError("declined");
      break;
    }
    benchmark::DoNotOptimize(rig.rdram[kResults]);
  }
  state.counters["vertices_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kVertices, benchmark::Counter::kIsRate);
}

void BM_SkinPositionColourMapFull(benchmark::State& state) { run(state, 0xC0, &nativeSkinPositionColourMap); }
void BM_SkinPositionColourMapShort(benchmark::State& state) { run(state, 0x1C0, &nativeSkinPositionColourMap); }
void BM_SkinPositionColourFull(benchmark::State& state) { run(state, 0xC0, &nativeSkinPositionColour); }
void BM_SkinPositionColourShort(benchmark::State& state) { run(state, 0x1C0, &nativeSkinPositionColour); }
BENCHMARK(BM_SkinPositionColourMapFull);
BENCHMARK(BM_SkinPositionColourMapShort);
BENCHMARK(BM_SkinPositionColourFull);
BENCHMARK(BM_SkinPositionColourShort);

// One program: `body` leaves a batch's inputs and the matrices in place,
// then `host` and the interpreter run batches of n in turns.
void programAgainstInterpreter(benchmark::State& state, NativeBody body, const std::vector<uint64_t>& program,
                               void (*host)(R5900Context*, uint8_t*, uint32_t), uint32_t n, uint32_t out) {
  Rig rig;
  rig.ctx->vu0_status = 0x1C0;
  body(rig.rdram, rig.ctx, &rig.call);
  std::memcpy(rig.runtime->memory.vu0Code, program.data(), 8 * program.size());
  rig.runtime->memory.vu0MicrocodeWrites.fetch_add(1);
  const R5900Context start = *rig.ctx;
  std::vector<uint8_t> data(rig.call.vu0Data, rig.call.vu0Data + 4096);
  double hostSeconds = 0, interpreterSeconds = 0;
  for (auto _ : state) {
    *rig.ctx = start;
    rig.ctx->vi[1] = static_cast<uint16_t>(n);
    auto t0 = std::chrono::steady_clock::now();
    host(rig.ctx, data.data(), n);
    auto t1 = std::chrono::steady_clock::now();
    *rig.ctx = start;
    rig.ctx->vi[1] = static_cast<uint16_t>(n);
    PS2Runtime::vu0CallMicroProgram(rig.runtime.get(), rig.rdram, rig.ctx, 0);
    auto t2 = std::chrono::steady_clock::now();
    hostSeconds += std::chrono::duration<double>(t1 - t0).count();
    interpreterSeconds += std::chrono::duration<double>(t2 - t1).count();
    benchmark::DoNotOptimize(data[16 * out]);
  }
  const double vertices = static_cast<double>(state.iterations()) * n;
  state.counters["host_vertices_per_second"] = vertices / hostSeconds;
  state.counters["interpreter_vertices_per_second"] = vertices / interpreterSeconds;
  state.counters["ratio"] = interpreterSeconds / hostSeconds;
}
void BM_SkinMapProgramAgainstInterpreter(benchmark::State& state) {
  // The call leaves D[255] in place too.
  programAgainstInterpreter(state, &nativeSkinPositionColourMap, zant::test::skinMapProgram(),
                            &skinPositionColourMapShort, 40, 134);
}
void BM_SkinColourProgramAgainstInterpreter(benchmark::State& state) {
  programAgainstInterpreter(state, &nativeSkinPositionColour, zant::test::skinColourProgram(),
                            &skinPositionColourShort, 48, 158);
}
BENCHMARK(BM_SkinMapProgramAgainstInterpreter);
BENCHMARK(BM_SkinColourProgramAgainstInterpreter);

// The map body and its reference routine over the same call of 480
// vertices, in turns; the registers are put back between calls.
void BM_SkinMapBodyAgainstReference(benchmark::State& state) {
  Rig rig;
  zt_skin_map_reference::installFunctionTable();
  const GuestFunction reference = rig.runtime->lookupFunction(0x1aea74);
  const uint32_t status = static_cast<uint32_t>(state.range(0));
  double bodySeconds = 0, referenceSeconds = 0;
  for (auto _ : state) {
    *rig.ctx = rig.saved;
    rig.ctx->vu0_status = status;
    auto t0 = std::chrono::steady_clock::now();
    if (!nativeSkinPositionColourMap(rig.rdram, rig.ctx, &rig.call)) {
      state.SkipWithError("declined");
      break;
    }
    auto t1 = std::chrono::steady_clock::now();
    *rig.ctx = rig.saved;
    rig.ctx->vu0_status = status;
    rig.ctx->pc = 0x1aea74;
    runOriginal(rig.rdram, rig.ctx, rig.runtime.get(), reference, 0x100010, kSp, nullptr, true);
    auto t2 = std::chrono::steady_clock::now();
    bodySeconds += std::chrono::duration<double>(t1 - t0).count();
    referenceSeconds += std::chrono::duration<double>(t2 - t1).count();
    benchmark::DoNotOptimize(rig.rdram[kResults]);
  }
  for (uint32_t pc = 0x1aea74; pc < 0x1af040; pc += 4) PS2Runtime::setFunction(pc, nullptr);
  const double vertices = static_cast<double>(state.iterations()) * kVertices;
  state.counters["body_vertices_per_second"] = vertices / bodySeconds;
  state.counters["reference_vertices_per_second"] = vertices / referenceSeconds;
  state.counters["ratio"] = referenceSeconds / bodySeconds;
}
// The full form (US clear) and the short form (US set).
BENCHMARK(BM_SkinMapBodyAgainstReference)->Arg(0xC0)->Arg(0x1C0);

#if ZANT_SKIN_COLOUR_REFERENCE
// The colour body and its translated reference on the same call, in turns.
void colourAgainstReference(benchmark::State& state, uint32_t status) {
  Rig rig;
  zt_skin_position_colour_reference::installFunctionTable();
  const GuestFunction reference = rig.runtime->lookupFunction(0x1af040);
  using Clock = std::chrono::steady_clock;
  Clock::duration bodyTime{}, referenceTime{};
  for (auto _ : state) {
    *rig.ctx = rig.saved;
    rig.ctx->vu0_status = status;
    const auto t0 = Clock::now();
    if (!nativeSkinPositionColour(rig.rdram, rig.ctx, &rig.call)) {
      state.SkipWithError("declined");
      break;
    }
    const auto t1 = Clock::now();
    *rig.ctx = rig.saved;
    rig.ctx->vu0_status = status;
    rig.ctx->pc = 0x1af040;
    reference(rig.rdram, rig.ctx, rig.runtime.get());
    const auto t2 = Clock::now();
    bodyTime += t1 - t0;
    referenceTime += t2 - t1;
    benchmark::DoNotOptimize(rig.rdram[kResults]);
  }
  for (uint32_t i = 0; i < zt_skin_position_colour_reference::kFunctionCount; ++i)
    for (uint32_t pc = zt_skin_position_colour_reference::kFunctions[i].entry;
         pc < zt_skin_position_colour_reference::kFunctions[i].end; pc += 4)
      PS2Runtime::setFunction(pc, nullptr);
  const double vertices = static_cast<double>(state.iterations()) * kVertices;
  const double bodySeconds = std::chrono::duration<double>(bodyTime).count();
  const double referenceSeconds = std::chrono::duration<double>(referenceTime).count();
  state.counters["body_vertices_per_second"] = vertices / bodySeconds;
  state.counters["reference_vertices_per_second"] = vertices / referenceSeconds;
  state.counters["ratio"] = referenceSeconds / bodySeconds;
}
void BM_SkinPositionColourFullAgainstReference(benchmark::State& state) { colourAgainstReference(state, 0xC0); }
void BM_SkinPositionColourShortAgainstReference(benchmark::State& state) { colourAgainstReference(state, 0x1C0); }
BENCHMARK(BM_SkinPositionColourFullAgainstReference);
BENCHMARK(BM_SkinPositionColourShortAgainstReference);
#endif

}  // namespace

BENCHMARK_MAIN();
