/*
 * Checks the two kinds of open file behind guest descriptors, one over bytes in memory and one
 * over a C stream, and the table that holds them. The first tests drive read, write and seek
 * directly and pin down the results at the end of the data, for null buffers and for extreme
 * offsets. The table tests point the process-wide host paths at a temporary directory, open rows
 * through a double of the guest's open call and compare the listing with them. The last one lists
 * rows on a second thread while the first opens and closes them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "runtime/host_paths.h"
#include "runtime/open_files.h"
#include "stubs/rom0_files.h"
#include "tests/support/guest_files_double.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using zant::test::TempDir;
using zant::test::writeFile;

namespace {

// The extreme offsets would overflow if they were added to a position or size without a check
// first.
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();

std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

TEST(MemoryOpenFile, Seeks) {
  struct Case {
    int64_t start;  // position before the seek
    int64_t offset;
    int whence;
    int64_t want;  // -1: refused, the position stays at start
  };
  // The data is 10 bytes long, and position 10, the end, is allowed while 11 is not: from 3, an
  // offset of 8 with whence 1 is refused. Whence values other than 0, 1 and 2 are refused too.
  const Case cases[] = {
      {0, 0, 0, 0},   {0, 10, 0, 10},   {0, 11, 0, -1},     {3, -1, 0, -1},      {3, 2, 1, 5},
      {3, -3, 1, 0},  {3, -4, 1, -1},   {3, 8, 1, -1},      {0, 0, 2, 10},       {0, -10, 2, 0},
      {0, 1, 2, -1},  {0, -11, 2, -1},  {4, 0, 3, -1},      {4, 0, -1, -1},      {4, kI64Max, 1, -1},
      {4, kI64Min, 1, -1}, {4, kI64Max, 2, -1}, {4, kI64Min, 0, -1}, {10, 0, 1, 10},
  };
  for (const Case& c : cases) {
    MemoryOpenFile file(bytesOf("0123456789"));
    ASSERT_EQ(file.seek(c.start, 0), c.start);
    int64_t got = file.seek(c.offset, c.whence);
    EXPECT_EQ(got, c.want) << c.start << " " << c.offset << " " << c.whence;
    // A refused seek must leave the position where it was, not clamp it to an end.
    EXPECT_EQ(file.position(), uint64_t(c.want < 0 ? c.start : c.want)) << c.start << " " << c.offset << " " << c.whence;
  }
}

TEST(MemoryOpenFile, ReadsToTheEndAndRefusesWrites) {
  MemoryOpenFile file(bytesOf("0200AC20040614"));
  char buf[32] = {};
  EXPECT_EQ(file.read(buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "0200");
  EXPECT_EQ(file.read(nullptr, 0), 0);
  // A null buffer is accepted for a length of zero only, and the refused read does not move the
  // position.
  EXPECT_EQ(file.read(nullptr, 1), -1);
  EXPECT_EQ(file.position(), 4u);
  // Four of the 14 bytes are consumed, so a request for 32 yields the 10 that remain.
  EXPECT_EQ(file.read(buf, sizeof buf), 10);
  EXPECT_EQ(std::string(buf, 10), "AC20040614");
  EXPECT_EQ(file.read(buf, sizeof buf), 0);

  EXPECT_EQ(file.seek(0, 2), 14);
  EXPECT_EQ(file.read(buf, 1), 0);
  EXPECT_EQ(file.seek(1, 2), -1);
  EXPECT_EQ(file.position(), 14u);
  EXPECT_EQ(file.write("x", 1), -1);
  // Even an empty write is refused here, unlike on a host file, where it gives 0.
  EXPECT_EQ(file.write(nullptr, 0), -1);

  MemoryOpenFile empty({});
  EXPECT_EQ(empty.read(buf, 8), 0);
  EXPECT_EQ(empty.seek(0, 2), 0);
}

class HostOpenFileTest : public ::testing::Test {
 protected:
  std::unique_ptr<HostOpenFile> open(const std::string& content, const char* mode) {
    writeFile(dir.file("f"), content);
    std::FILE* f = std::fopen(dir.file("f").c_str(), mode);
    EXPECT_NE(f, nullptr);
    // The HostOpenFile owns the stream and closes it when destroyed. This copy is for looking at
    // the stream's state and is valid only while that object lives.
    stream = f;
    return std::make_unique<HostOpenFile>(f);
  }
  TempDir dir;
  std::FILE* stream = nullptr;
};

TEST_F(HostOpenFileTest, ReadsWritesAndSeeks) {
  auto file = open("hello world", "r+b");
  char buf[16] = {};
  EXPECT_EQ(file->read(buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(file->seek(0, 1), 5);
  // Five bytes before the end of 11 is position 6. A seek is also what C requires between reading
  // and writing on one update stream.
  EXPECT_EQ(file->seek(-5, 2), 6);
  EXPECT_EQ(file->write("WORLD", 5), 5);
  EXPECT_EQ(file->seek(0, 0), 0);
  EXPECT_EQ(file->read(buf, sizeof buf), 11);
  EXPECT_EQ(std::string(buf, 11), "hello WORLD");
  EXPECT_EQ(file->read(buf, sizeof buf), 0);
  EXPECT_EQ(file->seek(100, 0), 100);  // past the end is a position like any other
  EXPECT_EQ(file->read(buf, 1), 0);
  file.reset();  // closes the stream
  // The content is read back after the close, which flushes what the stream still buffered.
  EXPECT_EQ(zant::test::readFile(dir.file("f")), "hello WORLD");
}

TEST_F(HostOpenFileTest, ASeekBeyond32BitsLeavesThePosition) {
  auto file = open("0123456789", "r+b");
  ASSERT_EQ(file->seek(4, 0), 4);
  EXPECT_EQ(file->seek(0x7FFFFFFF, 1), -1);  // 0x80000003: beyond the signed range
  // The end is at 10, so the target would be 0x80000009, again beyond the signed range.
  EXPECT_EQ(file->seek(0x7FFFFFFF, 2), -1);
  char c = 0;
  // Reading '4' proves that the stream itself still stands at 4, not just that the call reported a
  // failure.
  EXPECT_EQ(file->read(&c, 1), 1);
  EXPECT_EQ(c, '4');
}

TEST_F(HostOpenFileTest, NullBuffersAndNullStreams) {
  auto file = open("abc", "r+b");
  EXPECT_EQ(file->read(nullptr, 0), 0);
  EXPECT_EQ(file->write(nullptr, 0), 0);
  EXPECT_EQ(file->read(nullptr, 3), -1);
  EXPECT_EQ(file->write(nullptr, 3), -1);
  EXPECT_EQ(file->seek(0, 1), 0);  // nothing moved

  HostOpenFile none(nullptr);
  char buf[4];
  EXPECT_EQ(none.read(buf, 4), -1);
  EXPECT_EQ(none.write(buf, 4), -1);
  EXPECT_EQ(none.seek(0, 0), -1);
}

TEST_F(HostOpenFileTest, SeekOffsetsAndPositionsStayWithin32Bits) {
  auto file = open("0123456789", "rb");
  ASSERT_EQ(file->seek(4, 0), 4);
  // The first two values lie just outside the signed 32-bit range, one on each side.
  const int64_t refused[] = {int64_t(1) << 31, -(int64_t(1) << 31) - 1, kI64Max, kI64Min};
  for (int64_t offset : refused) {
    EXPECT_EQ(file->seek(offset, 0), -1) << offset;
    // The raw stream is asked directly, because a seek that moved it and then returned -1 would go
    // unnoticed otherwise.
    EXPECT_EQ(ftello(stream), 4) << "the file is not touched";
  }
  // The offset fits into 32 bits, but a position before the start is still refused.
  EXPECT_EQ(file->seek(-5, 0), -1);
  EXPECT_EQ(file->seek(0, 3), -1);
  EXPECT_EQ(file->seek(0x7FFFFFFF, 0), 0x7FFFFFFF);
  // A position beyond the signed 32-bit range cannot be reported.
  EXPECT_EQ(file->seek(1, 1), -1);
}

TEST_F(HostOpenFileTest, AStreamErrorIsMinusOneAndIsCleared) {
  auto reader = open("abc", "rb");
  EXPECT_EQ(reader->write("xyz", 3), -1);
  // With the error flag cleared, the failed write has no effect on the seek and read that follow.
  EXPECT_EQ(std::ferror(stream), 0);
  char buf[4];
  ASSERT_EQ(reader->seek(0, 0), 0);
  EXPECT_EQ(reader->read(buf, 3), 3);

  // Opening again rewrites the file and points stream at the new handle, so the checks below
  // concern the writer.
  auto writer = open("abc", "ab");
  EXPECT_EQ(writer->read(buf, 3), -1);
  EXPECT_EQ(std::ferror(stream), 0);
  EXPECT_EQ(writer->write("d", 1), 1);
  writer.reset();
  EXPECT_EQ(zant::test::readFile(dir.file("f")), "abcd");
}

class OpenFileTable : public ::testing::Test {
 protected:
  void SetUp() override {
    HostPaths& paths = HostPaths::instance();
    // HostPaths is one instance for the whole process; the copy is put back in TearDown so that
    // later tests do not see the temporary directories.
    saved = paths;
    paths.hostRoot = dir.path() / "host";
    paths.cdRoot = dir.path() / "cd";
    paths.mcRoot = dir.path() / "mc0";
    fs::create_directories(paths.hostRoot);
    fs::create_directories(paths.cdRoot / "DATA");
    writeFile((paths.cdRoot / "DATA" / "FILE.BIN").string(), "disc bytes");
    rom0.addRomver();
  }
  void TearDown() override { HostPaths::instance() = saved; }

  TempDir dir;
  HostPaths saved;
  Rom0FileMap rom0;
  FioTable table;
};

TEST_F(OpenFileTable, ListsEveryOpenRow) {
  int32_t disc = zant::test::fakeFioOpen(table, rom0, "cdrom0:\\DATA\\FILE.BIN;1", "rb");
  int32_t rom = zant::test::fakeFioOpen(table, rom0, "rom0:ROMVER", "rb");
  int32_t save = zant::test::fakeFioOpen(table, rom0, "host0:save.dat", "w+b");
  // A path that climbs out of the host root and a ROM name that was not added are both refused.
  // Neither uses up a descriptor: the next successful open below gets 6.
  EXPECT_EQ(zant::test::fakeFioOpen(table, rom0, "host0:../x", "w+b"), -1);
  EXPECT_EQ(zant::test::fakeFioOpen(table, rom0, "rom0:OTHER", "rb"), -1);
  EXPECT_EQ(disc, 3);
  EXPECT_EQ(rom, 4);
  EXPECT_EQ(save, 5);

  std::vector<OpenFileRow> rows = listOpenFiles(table);
  // The comparison does not depend on the order in which the table lists its rows.
  std::sort(rows.begin(), rows.end(), [](const OpenFileRow& a, const OpenFileRow& b) { return a.descriptor < b.descriptor; });
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].device, "cdrom0");
  EXPECT_EQ(rows[0].guestPath, "cdrom0:\\DATA\\FILE.BIN;1");
  // The host path has neither the backslashes nor the ;1 suffix, while the guest path keeps its
  // original spelling.
  EXPECT_EQ(rows[0].hostPath, (dir.path() / "cd" / "DATA" / "FILE.BIN").string());
  EXPECT_EQ(rows[1].device, "rom0");
  EXPECT_EQ(rows[1].guestPath, "rom0:ROMVER");
  // ROM files are served from memory, so there is no host path to show.
  EXPECT_EQ(rows[1].hostPath, "");
  EXPECT_EQ(rows[2].device, "host0");
  EXPECT_EQ(rows[2].hostPath, (dir.path() / "host" / "save.dat").string());

  {
    // The rows are reached directly here, so the table's mutex is held, and the block lets go of
    // it before the close below.
    std::lock_guard<std::mutex> guard(table.mutex);
    char buf[32] = {};
    EXPECT_EQ(table.rows.at(rom).file->read(buf, sizeof buf), 14);
    EXPECT_STREQ(buf, "0200AC20040614");
    EXPECT_EQ(table.rows.at(save).file->write("saved", 5), 5);
  }
  // Closing a row closes its file; descriptors are not reused.
  EXPECT_TRUE(zant::test::fakeFioClose(table, save));
  EXPECT_FALSE(zant::test::fakeFioClose(table, save));
  EXPECT_EQ(zant::test::readFile(dir.file("host/save.dat")), "saved");
  EXPECT_EQ(zant::test::fakeFioOpen(table, rom0, "rom0:ROMVER", "rb"), 6);
  // Descriptors 3, 4 and 6 are open; 5 was closed.
  EXPECT_EQ(listOpenFiles(table).size(), 3u);
}

TEST_F(OpenFileTable, ListingWhileRowsChangeSeesWholeRows) {
  std::atomic<bool> done{false};
  std::thread lister([&] {
    while (!done.load()) {
      for (const OpenFileRow& row : listOpenFiles(table)) {
        // A row seen half filled or half removed would show up as an empty or wrong string.
        ASSERT_EQ(row.device, "rom0");
        ASSERT_EQ(row.guestPath, "rom0:ROMVER");
      }
    }
  });
  for (int i = 0; i < 2000; ++i) {
    int32_t fd = zant::test::fakeFioOpen(table, rom0, "rom0:ROMVER", "rb");
    ASSERT_GE(fd, 3);
    // Every second row is closed again at once, so of 2000 opened rows 1000 stay.
    if (i % 2) {
      ASSERT_TRUE(zant::test::fakeFioClose(table, fd));
    }
  }
  done = true;
  lister.join();
  EXPECT_EQ(listOpenFiles(table).size(), 1000u);
}

}  // namespace
