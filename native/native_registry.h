#pragma once

// The registrations of the native bodies and the layer's configuration at
// the end of the boot ELF load.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "native/native_dispatch.h"

class PS2Runtime;

namespace zant::native {

// Every registration, in registration order (created on first use).
std::vector<NativeCallee>& registry();
void registerCallee(const NativeCallee& callee);

// Functions whose bodies are not yet proven exact against the game's own
// code: in mode on their slots never run the body (check mode still runs and
// compares them). `main` hands the list over before the driver runs; the
// span must outlive the process's use of the layer.
void setUncheckedBodies(std::span<const uint32_t> addresses);

// The digest of a VU0 microprogram packet the game uploads: SHA-1 as 40
// hexadecimal digits and the length in bytes ("" or 0: not known).
struct SkinPacketDigest {
  const char* sha1;
  uint32_t length;
};
// The packets the two skinning routines upload (guest 0x419b00 for
// 0x1aea74, 0x419400 for 0x1af040): their bodies run only on guest bytes
// of these digests. `main` hands them over with the list above; tests hand
// over their own packets' digests the same way.
void setKnownSkinPackets(const SkinPacketDigest& map, const SkinPacketDigest& colour);

// Reads the layer's settings (names: prefix + suffix) and points each
// chosen function's table entry at its slot's trampoline.
void configure(PS2Runtime& runtime, const char* prefix, const char* defaultMode);

// The value of prefix + suffix, or null.
const char* setting(const char* suffix);
// The addresses of the list prefix + suffix.
std::vector<uint32_t> addressList(const char* suffix);
// A comma-separated list of hexadecimal addresses.
std::vector<uint32_t> parseAddressList(const char* text);

// The body of "(stand-in)" entries: the recompiled function through
// callGuest, then the planted difference, if any.
bool identityBody(uint8_t* rdram, R5900Context* ctx, NativeCall* call);

// The settings configure read beyond those of the dispatch.
struct NativeSettings {
  std::string prefix;
  std::string recordFolder;
  PS2Runtime* runtime = nullptr;
  uint32_t deep = 0;
  uint32_t yieldEvery = 0;
  uint32_t shown = 4;
  uint64_t reportEvery = 0;  // frames
  uint64_t nextReport = 0;
  uint64_t exitAt = 0;       // frames
  uint32_t recordCalls = 6;
  uint64_t recordEvery = 0;  // frames
  uint64_t recordFrom = 0;
  uint32_t recordBursts = 8;
  uint32_t identityPlant = 0;  // 1 register, 2 memory, 3 cycles, 4 end
  uint64_t startTicks = 0;
  uint64_t startNanoseconds = 0;
  bool endReportPrinted = false;
};
NativeSettings& nativeSettings();

// Nanoseconds per time-stamp-counter tick, measured against the monotonic
// clock since configure.
double nanosecondsPerTick();

// The mode's name as the log lines print it.
const char* modeName(NativeMode mode);

// The statistics report (native/native_report.cpp): the block with its
// heading; the game module's per-frame tick, which prints the "so far" and
// the end-of-run reports when due; and the report at normal process exit
// (registered by configure).
void reportStatistics(const char* heading);
void reportTick(uint64_t frame);
void reportAtExit();

namespace testing {
// Empties the slots, settings and pool (configure runs once per process).
void resetConfiguration();
}  // namespace testing

}  // namespace zant::native
