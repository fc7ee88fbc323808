// VU0 microprogram calls of macro-mode code (VCALLMS, VCALLMSR): the
// context's VU0 state goes into the VU0 core, the program runs to its end (or
// the cycle limit) and the state comes back.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/ps2_runtime.h"
#include "shell/frame_dump_settings.h"

namespace {

// The value doubles as the exponent bits that R must carry and as the w lane of vf0.
constexpr uint32_t kOne = 0x3F800000u;  // 1.0f

struct Vu0TraceSettings {
  // Zero switches the trace off: a call tests this before it asks the scheduler for the frame
  // count.
  uint64_t startFrame = 0;
  // The number of calls still to be traced, taken down by one for each traced call.
  int64_t remaining = 0;
};

constinit Vu0TraceSettings vu0Trace{};
// Stored with release after the settings are written, so a thread that reads true with acquire
// also sees the finished settings.
constinit std::atomic<bool> vu0TraceConfigured{false};

// The environment is read at the first call, unless `configureVu0Trace` has run before; a setting
// made earlier in code therefore wins.
Vu0TraceSettings& traceSettings() {
  if (!vu0TraceConfigured.load(std::memory_order_acquire)) ps2_runtime::configureVu0Trace(std::getenv("ZANT_VU0_TRACE"));
  return vu0Trace;
}

uint32_t floatBits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return bits;
}

float bitsFloat(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

void printCallLine(const char* what, uint32_t start, const R5900Context* ctx) {
  std::fprintf(stderr, "[vu0] %s pc=0x%x ra=0x%08x vi", what, start, ctx->r[31].u32[0]);
  for (uint32_t k = 0; k < 16; ++k) std::fprintf(stderr, " %u", static_cast<unsigned>(ctx->vi[k]));
  std::fputc('\n', stderr);
}

void printVf(uint32_t i, const Reg128& v) {
  std::fprintf(stderr, "[vu0]   vf%02u % .6g % .6g % .6g % .6g\n", i, static_cast<double>(v.f[0]),
               static_cast<double>(v.f[1]), static_cast<double>(v.f[2]), static_cast<double>(v.f[3]));
}

}  // namespace

namespace ps2_runtime {

// The text is a time, turned into a frame number, with an optional call count after a colon:
// "5:10" traces 10 calls and "5" alone traces 64. Null or empty text leaves the start frame at 0,
// so nothing is traced.
void configureVu0Trace(const char* text) {
  Vu0TraceSettings settings;
  if (text != nullptr && text[0] != '\0') {
    settings.startFrame = zant::debug::secondsToFrame(text);
    settings.remaining = 64;
    if (const char* colon = std::strchr(text, ':')) settings.remaining = std::strtoll(colon + 1, nullptr, 10);
  }
  vu0Trace = settings;
  vu0TraceConfigured.store(true, std::memory_order_release);
}

}  // namespace ps2_runtime

void PS2Runtime::vu0CallMicroProgram(PS2Runtime* runtime, uint8_t* /*rdram*/, R5900Context* ctx,
                                     uint32_t startAddress) {
  const uint32_t start = startAddress & ~7u;
  PS2Memory& memory = runtime->memory;
  // The sum is done in 64 bits because a 32-bit one would wrap: 0xFFFFFFF8 + 8 would become 0 and
  // pass the test.
  if (memory.vu0Code == nullptr || memory.vu0Data == nullptr || uint64_t(start) + 8 > PS2Memory::kVu0Size) {
    ctx->vu0_q = 1.0f;
    for (float& lane : ctx->vu0_r.f) lane = 1.0f;
    ctx->vu0_status = 0;
    ctx->vu0_mac_flags = 0;
    ctx->vu0_clip_flags = 0;
    ctx->vu0_clip_flags2 = 0;
    ctx->vu0_vpu_stat = 0;
    return;
  }

  bool traced = false;
  Vu0TraceSettings& trace = traceSettings();
  if (trace.startFrame != 0 && trace.remaining > 0) {
    GuestScheduler* s = runtime->scheduler();
    if (s != nullptr && s->frameCount() >= trace.startFrame) {
      --trace.remaining;
      traced = true;
    }
  }
  Reg128 before[32];
  if (traced) {
    printCallLine("call", start, ctx);
    for (uint32_t i = 1; i < 32; ++i) {
      const Reg128& v = ctx->vf[i];
      if (!(v.f[0] == 0.0f && v.f[1] == 0.0f && v.f[2] == 0.0f && v.f[3] == 0.0f)) printVf(i, v);
    }
    // The registers are kept so that after the run just the changed ones are printed.
    std::memcpy(before, ctx->vf, sizeof before);
  }

  VuCore& core = runtime->vu0;
  core.reset();
  for (uint32_t i = 0; i < 32; ++i) std::memcpy(core.vf[i], ctx->vf[i].u32, 16);
  // The 16-bit register is sign-extended: 0xFFFF goes in as 0xFFFFFFFF. The way back keeps the low
  // 16 bits.
  for (uint32_t i = 0; i < 16; ++i) core.vi[i] = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(ctx->vi[i])));
  std::memcpy(core.acc, ctx->vu0_acc.u32, 16);
  core.q = floatBits(ctx->vu0_q);
  core.p = floatBits(ctx->vu0_p);
  core.i = floatBits(ctx->vu0_i);
  // R keeps 23 mantissa bits under the exponent of 1.0, so it reads as a float from 1 up to just
  // below 2: 0xFFFFFFFF becomes 0x3FFFFFFF.
  core.r = (ctx->vu0_r.u32[0] & 0x7FFFFFu) | kOne;
  core.pc = ctx->vu0_pc;
  core.mac = ctx->vu0_mac_flags;
  core.clip = ctx->vu0_clip_flags;
  core.status = ctx->vu0_status & 0xFFFFu;
  core.itop = ctx->vu0_itop;
  core.dBitEnabled = (ctx->vu0_fbrst & 0x4u) != 0;
  core.tBitEnabled = (ctx->vu0_fbrst & 0x8u) != 0;
  // vf0 is the constant (0, 0, 0, 1) and vi0 is 0, whatever the context held. Both are set again
  // after the copy back.
  core.vf[0][0] = core.vf[0][1] = core.vf[0][2] = 0;
  core.vf[0][3] = kOne;
  core.vi[0] = 0;

  // The entry is loaded once, so the pointer tested is the one called. When it is null the run is
  // skipped, but the state still goes through the copy back below.
  if (VuMicroprogramStart run = ps2_runtime::vu0MicroprogramStart.load(std::memory_order_acquire)) {
    run(core, memory.vu0Code, PS2Memory::kVu0Size, memory.vu0Data, PS2Memory::kVu0Size, nullptr, &memory, start, 0,
        ctx->vu0_itop, kVu0MicroCycleLimit);
  }

  for (uint32_t i = 0; i < 32; ++i) std::memcpy(ctx->vf[i].u32, core.vf[i], 16);
  for (uint32_t i = 0; i < 16; ++i) ctx->vi[i] = static_cast<uint16_t>(core.vi[i]);
  std::memcpy(ctx->vu0_acc.u32, core.acc, 16);
  ctx->vu0_q = bitsFloat(core.q);
  ctx->vu0_p = bitsFloat(core.p);
  ctx->vu0_i = bitsFloat(core.i);
  for (uint32_t& lane : ctx->vu0_r.u32) lane = core.r;
  ctx->vu0_mac_flags = core.mac;
  ctx->vu0_clip_flags = core.clip;
  ctx->vu0_clip_flags2 = core.clip;
  ctx->vu0_status = core.status & 0xFFFFu;
  ctx->vu0_itop = core.itop;
  ctx->vu0_pc = core.pc;
  ctx->vu0_tpc = core.pc;
  // The upper byte is kept and the low byte is built anew from how the run stopped: 0x0105 becomes
  // 0x0102 after a D stop, 0x0104 after a T stop and 0x0100 after neither.
  ctx->vu0_vpu_stat = (ctx->vu0_vpu_stat & 0xFF00u) | (core.stoppedByT ? 4u : 0u) | (core.stoppedByD ? 2u : 0u);
  ctx->vf[0].u32[0] = ctx->vf[0].u32[1] = ctx->vf[0].u32[2] = 0;
  ctx->vf[0].u32[3] = kOne;
  ctx->vi[0] = 0;

  if (traced) {
    std::fprintf(stderr, "[vu0]   ended pc=0x%x cycles=%llu\n", core.pc, static_cast<unsigned long long>(core.cycle));
    printCallLine("done", start, ctx);
    for (uint32_t i = 1; i < 32; ++i)
      if (std::memcmp(&before[i], &ctx->vf[i], 16) != 0) printVf(i, ctx->vf[i]);
  }
}

void PS2Runtime::vu0CallMicroProgramThunk(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx,
                                          uint32_t startAddress) {
  vu0CallMicroProgram(runtime, rdram, ctx, startAddress);
}
