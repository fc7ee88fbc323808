#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/save_model.h"

// Saves kept in host folders: the game's card folders (each save a
// sub-folder of files), a single save's folder, and folder cards that carry
// "_pcsx2_" bookkeeping files.
namespace zant::launcher {

// Reads a whole host file (at most 1 GiB).
bool readFileBytes(const std::filesystem::path& path, std::vector<uint8_t>& out, std::string& error);

// One save from a folder: its regular files, in name order.
bool readSaveFolder(const std::filesystem::path& folder, Save& save, std::string& error);

// A folder given as a source: a save's folder, a card folder or a folder card.
SaveSource openSaveFolder(const std::filesystem::path& folder);

// Orders host names by their UTF-16 code units (bytes that are not UTF-8
// count as lone low surrogates, one unit each).
bool hostNameLess(const std::string& a, const std::string& b);

}  // namespace zant::launcher
