#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "runtime/crc32.h"

// Reading the .zip archives a release comes in: the central directory into
// entries, one entry at a time into a file with its size and CRC-32 checked,
// and a raw DEFLATE decoder of our own. ZIP64, encryption, methods other than
// stored and deflate and names that would leave the target folder are refused.
namespace zant::launcher {

struct ZipEntry {
  std::string name;  // as stored; "/" separates folders
  uint64_t localHeaderOffset = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint32_t crc32 = 0;
  uint16_t method = 0;  // 0 stored, 8 deflate
  bool isDirectory = false;
};

// Lists the archive's entries in directory order (the list is emptied first).
bool listZip(const std::filesystem::path& archive, std::vector<ZipEntry>& entries, std::string& error);

// Progress of one entry: the compressed bytes read so far; false cancels.
using ZipProgress = std::function<bool(uint64_t)>;

// Extracts one listed entry into `target` (its missing parent folders are
// made). After a failure the partly written target stays.
bool zipExtract(const std::filesystem::path& archive, const ZipEntry& entry, const std::filesystem::path& target,
                const ZipProgress& progress, std::string& error);

// Raw DEFLATE: `read` fills up to `capacity` bytes and answers the count (0 at
// the end); `write` takes decoded bytes and answers false to stop. True when a
// complete stream was decoded and all of its output accepted.
using InflateRead = std::function<size_t(unsigned char* buffer, size_t capacity)>;
using InflateWrite = std::function<bool(const unsigned char* bytes, size_t count)>;
bool inflate(const InflateRead& read, const InflateWrite& write);

// The running CRC-32 of .zip: 0 to start, the previous result to go on.
inline uint32_t crc32(uint32_t crc, const void* data, size_t size) { return crc32Update(crc, data, size); }

}  // namespace zant::launcher
