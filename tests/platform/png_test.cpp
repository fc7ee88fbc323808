/*
 * Checks the PNG writer from outside: pictures are written to a temporary folder, decoded by
 * ffmpeg and compared with the source rows byte for byte. The other tests cover refused input and
 * a write cut off by a file-size limit, and both demand that no file remains.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/png.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace p = zant::platform;
using zant::test::readFile;
using zant::test::runProcess;
using zant::test::TempDir;

namespace {

// The fixed seed makes the bytes the same on each run, so a failure can be repeated.
std::vector<uint8_t> noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

// Decodes a PNG file to packed RGBA rows with ffmpeg.
std::string decodeRgba(const std::string& path) {
  auto r = runProcess("/usr/bin/ffmpeg", {"ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgba", "-"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

}  // namespace

TEST(Png, FilesDecodeToTheRowsWritten) {
  TempDir dir;
  struct Case {
    const char* name;
    int width, height;
    size_t stride;
  };
  const Case cases[] = {
      {"640x512 packed", 640, 512, 640 * 4},
      {"one pixel", 1, 1, 4},
      {"rows of a wider buffer", 37, 11, 64 * 4},
      {"one row", 300, 1, 300 * 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The gaps between rows hold noise too. For the 37-wide case a row is 148 bytes in a stride of
    // 256, so a writer that ignored the stride would put some of the 108 gap bytes into the
    // picture.
    std::vector<uint8_t> buffer = noise(c.stride * size_t(c.height), unsigned(c.width * 31 + c.height));
    std::string path = dir.file(std::string(c.name) + ".png");
    ASSERT_TRUE(p::writePng(path, buffer.data(), c.stride, c.width, c.height));
    EXPECT_EQ(readFile(path).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    std::string want;
    for (int y = 0; y < c.height; ++y)
      want.append(reinterpret_cast<const char*>(&buffer[size_t(y) * c.stride]), size_t(c.width) * 4);
    EXPECT_TRUE(decodeRgba(path) == want);
  }
}

TEST(Png, RefusesEmptyPicturesShortStridesAndUnwritablePaths) {
  TempDir dir;
  std::vector<uint8_t> px(16 * 16 * 4, 7);
  struct Case {
    const char* name;
    std::string path;
    const uint8_t* data;
    size_t stride;
    int w, h;
  };
  const Case cases[] = {
      {"no data", dir.file("a.png"), nullptr, 64, 16, 16},
      {"zero width", dir.file("b.png"), px.data(), 64, 0, 16},
      {"negative height", dir.file("c.png"), px.data(), 64, 16, -1},
      {"stride shorter than a row", dir.file("d.png"), px.data(), 63, 16, 16},
      {"missing folder", dir.file("no/such/folder.png"), px.data(), 64, 16, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(p::writePng(c.path, c.data, c.stride, c.w, c.h));
    EXPECT_FALSE(std::filesystem::exists(c.path));
  }
}

// A write that fails part-way (the file-size limit is reached) is reported and
// leaves no truncated picture behind.
TEST(Png, AWriteThatFailsPartWayLeavesNoFile) {
  TempDir dir;
  std::vector<uint8_t> px = noise(128 * 128 * 4, 3);  // incompressible: far above the limit
  std::string path = dir.file("cut.png");
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  // Passing the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
  // write fail with an error that writePng can report.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  rlimit limit = old;
  // Only the soft limit drops, so the old value can be put back below. The 65,536 noise bytes
  // cannot fit in 4,096.
  limit.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  bool ok = p::writePng(path, px.data(), 128 * 4, 128, 128);
  // Restored before the checks, so that other files the test program writes are not cut short.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(std::filesystem::exists(path));
}
