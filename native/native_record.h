#pragma once

// Call recording: in bursts of a few vertical blanks, sampled calls of the
// configured functions run as recompiled with the machine state before and
// after them written to "NREC" records in the record folder, main memory
// once per burst as a base image and per record only its changed pages;
// check mode adds a record of each shown mismatch. The state is the
// process's, game thread only.

#include <cstdint>

#include "native/machine_state.h"
#include "native/native_slot.h"

namespace zant::native {

inline constexpr uint32_t kRecordVersion = 1;
inline constexpr uint32_t kRecordPageSize = 4096;

// The recording step of the full dispatch: true when it recorded the call
// (which then ran as recompiled and is done).
bool recordStep(NativeSlot& slot, uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

// Writes the next base image from `image` (32 MiB) and keeps it for the
// page lists; false, after one line and with recording stopped for good,
// when the file cannot be written.
bool writeRecordingBase(const uint8_t* image);

// Writes the next call record; its number, or 0 when it was not written.
uint32_t writeCallRecord(NativeSlot& slot, const uint8_t* mainBefore, const MachineState& before,
                         const uint8_t* mainAfter, const MachineState& after, uint32_t cycles, uint32_t outcome,
                         const char* kind);

// The page list of the 4 KiB pages of `image` that differ from `reference`;
// false when a write failed.
bool writeChangedPages(std::FILE* file, const uint8_t* image, const uint8_t* reference);

// The sampling generator: x = x * 1664525 + 1013904223, from 12345.
uint32_t stepRecordingGenerator();

namespace testing {
// Forgets bursts, counters, kept images and the generator.
void resetRecording();
}  // namespace testing

}  // namespace zant::native
