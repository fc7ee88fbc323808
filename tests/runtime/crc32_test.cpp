/*
 * Checks computeFileCrc32 on temporary files against fixed values and zlib's crc32, and checks
 * that a failed call returns false and leaves the output alone.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

#include "runtime/crc32.h"
#include "tests/support/temp_dir.h"

namespace {

using zant::test::TempDir;
using zant::test::writeFile;

uint32_t zlibCrc(const std::string& bytes) {
  return uint32_t(crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()), uInt(bytes.size())));
}

TEST(FileCrc32, KnownValues) {
  TempDir dir;
  const std::pair<std::string, uint32_t> cases[] = {
      {"", 0u}, {"abc", 0x352441C2u}, {"123456789", 0xCBF43926u}, {std::string(1, '\0'), 0xD202EF8Du},
  };
  for (const auto& [bytes, want] : cases) {
    writeFile(dir.file("f"), bytes);
    // A non-zero start shows that the empty file's result of 0 is really written.
    uint32_t crc = 0xDEADBEEF;
    ASSERT_TRUE(computeFileCrc32(dir.file("f"), crc)) << bytes;
    EXPECT_EQ(crc, want) << bytes;
  }
}

TEST(FileCrc32, MatchesZlibAcrossBlockBoundaries) {
  TempDir dir;
  std::mt19937 rng(1234);
  // One byte below, at and above 16384, then three such blocks with a 123-byte tail, then 1 MiB.
  // The fixed seed gives the same bytes in each run.
  for (size_t size : {size_t(16383), size_t(16384), size_t(16385), size_t(3 * 16384 + 123), size_t(1 << 20)}) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = char(rng());
    writeFile(dir.file("big"), bytes);
    uint32_t crc = 0;
    ASSERT_TRUE(computeFileCrc32(dir.file("big"), crc)) << size;
    EXPECT_EQ(crc, zlibCrc(bytes)) << size;
  }
}

TEST(FileCrc32, FailsWithoutTouchingTheResult) {
  TempDir dir;
  // The directory exists, so it covers a failure other than a missing path.
  for (const std::string& path : {dir.file("missing"), dir.path().string()}) {
    uint32_t crc = 0x12345678;
    EXPECT_FALSE(computeFileCrc32(path, crc)) << path;
    EXPECT_EQ(crc, 0x12345678u) << path;
  }
}

}  // namespace
