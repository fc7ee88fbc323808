#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "launcher/save_model.h"

// Single-save files: ".psu" (read and written), Action Replay MAX ".max" and
// SharkPort / X-Port ".sps" / ".xps" (read).
namespace zant::launcher {

// A .psu file's save; no text of its own on failure.
bool readPsu(std::span<const uint8_t> bytes, Save& save);

// Writes the save as a .psu file: staged under the target's name with ".part"
// appended, then renamed over the target.
bool writePsu(const Save& save, const std::filesystem::path& target, std::string& error);

// Fills one 512-byte directory entry; every byte not named stays zero.
void writePsuEntry(uint8_t* entry, uint16_t mode, uint32_t length, const SaveTime& created,
                   const SaveTime& modified, const std::string& name);

bool readMax(std::span<const uint8_t> bytes, Save& save, std::string& error);
bool readSharkPort(std::span<const uint8_t> bytes, Save& save, std::string& error);

// One SharkPort / X-Port entry header.
struct SharkPortEntry {
  std::string name;
  uint32_t length = 0;
  uint16_t mode = 0;
  SaveTime created;
  SaveTime modified;
};

// Decodes the header at position and moves position past it; false (position
// unchanged) when fewer than 98 bytes remain or the stated size is below 98 or
// more than remains.
bool readSharkPortEntry(std::span<const uint8_t> bytes, size_t& position, SharkPortEntry& entry);

// The current time as the card's clock shows it (UTC + 9 hours).
SaveTime cardClockNow();

}  // namespace zant::launcher
