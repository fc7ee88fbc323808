#pragma once

#include <cstdint>
#include <string>

// The CRC-32 of a whole host file (reflected, polynomial 0xEDB88320: the
// checksum of zlib and IEEE 802.3), read in 16 KiB blocks. False when the
// file does not open or a read fails; `crc` is then untouched.
bool computeFileCrc32(const std::string& path, uint32_t& crc);
