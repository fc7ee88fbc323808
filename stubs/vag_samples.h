#pragma once

// The game's VAG sound files (the sound chip's ADPCM behind a 48-byte
// header) caught on their way through the guest file library: the bytes of
// a file whose first read begins with the magic are kept until its close,
// then decoded and filed in the runtime's sound sample cache under the guest
// address of that first read, where the sound library's requests find them.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "iop/host_audio.h"

class PS2Runtime;

namespace ps2_stubs {

inline constexpr size_t kVagHeaderBytes = 48;
inline constexpr size_t kVagCaptureLimit = 0x1000000;  // 16 MiB per file
inline constexpr size_t kRecentSamples = 32;
inline constexpr uint32_t kVagDefaultRate = 44100;

// The PCM of a VAG file, or nothing when the bytes are not one. Blocks past
// the bytes present are not decoded.
std::optional<SoundSample> decodeVag(const uint8_t* bytes, size_t length);

// After fioRead put `count` bytes at guest address `address`.
void captureVagRead(int32_t descriptor, uint32_t address, const uint8_t* bytes, size_t count);
// After fioClose removed the descriptor: decodes and files its capture (into
// `cache` when not null) and forgets it.
void finishVagCapture(int32_t descriptor, SoundSampleCache* cache);
// Forgets every capture (tests).
void resetVagCaptures();

// Files a sample under the address AND 0x1FFFFFF, under the cache's lock.
void fileSoundSample(SoundSampleCache& cache, uint32_t address, const SoundSample& sample);

}  // namespace ps2_stubs
