#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The running CRC-32 (reflected, polynomial 0xEDB88320: the checksum of zlib,
// .zip and IEEE 802.3). Pass 0 to start and the previous result to go on.
uint32_t crc32Update(uint32_t crc, const void* data, size_t size);

// The CRC-32 of a whole host file, read in 16 KiB blocks. False when the
// file does not open or a read fails; `crc` is then untouched.
bool computeFileCrc32(const std::string& path, uint32_t& crc);
