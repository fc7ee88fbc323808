#pragma once

// Frame dumps: PNG files of the displayed picture at given times (the
// settings and the seconds rule are in shell/frame_dump_settings.h). The run
// loop advances the schedule on the main thread; the EE scheduler reads the
// settings and lastDumpedFrame.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "shell/frame_dump_settings.h"

namespace zant::debug {

// "<directory>/<prefix>_%07.2f.png" with frame / 59.94.
std::string dumpFileName(const std::string& directory, char prefix, uint64_t frame);

// Called once per presented frame with its vertical blank: true when a dump
// is due now. Advances the schedule (several periods or listed frames passed
// without a frame give one dump).
bool frameDumpDue(uint64_t frame);

// When a dump is due: writes `height` rows of width x 4 bytes (`stride` bytes
// apart) as "/f_%07.2f.png" in the dump folder (nothing is written without
// pixels or with an empty size, or when the file cannot be written), and
// records the frame as the last dumped one in every case.
void dumpFramePng(const uint8_t* rgba, size_t stride, int width, int height, uint64_t frame);

// The vertical blank of the last dump handled (0 at start; only grows).
std::atomic<uint64_t>& lastDumpedFrame();

namespace testing {
// Replaces the settings instance() gives and restarts the schedule.
void setFrameDumpConfig(const FrameDumpConfig& config);
}  // namespace testing

}  // namespace zant::debug
