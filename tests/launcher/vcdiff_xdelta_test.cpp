// The --patch command and the file source against patches xdelta3 makes at
// test time: the result must be exactly what `xdelta3 -d` writes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "launcher/vcdiff_file.h"
#include "tests/launcher/vcdiff_corpus.h"
#include "tests/launcher/vcdiff_writer.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
namespace vcd = zant::test::vcd;
using zant::test::readFile;
using zant::test::runProcess;
using zant::test::TempDir;
using zant::test::writeFile;

namespace {

const std::string kProbe = std::string(ZANT_BUILD_DIR) + "/tests/launcher/patch_probe";
const std::string kXdelta = "/usr/bin/xdelta3";
const std::string kSameFile = "the result must be a new file, not the patch or the file it is applied to\n";

// Runs the command in its own process, so the tests judge it by exit code, output and the files it
// leaves. The first argument repeats the program path, as argv[0].
zant::test::ProcessResult patch(const std::string& p, const std::string& file, const std::string& result) {
  return runProcess(kProbe, {kProbe, p, file, result});
}

// A failed ASSERT returns from this function alone, so callers wrap the call in
// ASSERT_NO_FATAL_FAILURE to stop as well.
void xdelta(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kXdelta};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = runProcess(kXdelta, argv);
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

// Equal bytes, or where they first differ (without printing megabytes).
::testing::AssertionResult sameBytes(const std::string& a, const std::string& b) {
  if (a == b) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size() << ", first difference at "
                                       << i;
}

struct WindowInfo {
  uint64_t offset;
  uint8_t indicator;
  uint8_t delta;
};

// Reads base-128 digits, highest first, and leaves at on the byte after the number: 82 2C gives 2
// * 128 + 44 = 300. A number cut off by the end of p makes p.at() throw instead of reading on.
uint64_t takeVarint(const std::string& p, size_t& at) {
  uint64_t v = 0;
  for (;;) {
    const uint8_t b = uint8_t(p.at(at++));
    v = v << 7 | (b & 0x7F);
    if (!(b & 0x80)) return v;
  }
}

// The windows of a well-formed patch, walked by their encoding lengths.
std::vector<WindowInfo> windows(const std::string& p) {
  // Skips the three magic bytes and the version. The optional fields are then passed over, so that
  // at stands on the first window's indicator.
  size_t at = 4;
  const uint8_t indicator = uint8_t(p.at(at++));
  if (indicator & 0x01) ++at;
  if (indicator & 0x04) at += takeVarint(p, at);
  std::vector<WindowInfo> out;
  while (at < p.size()) {
    WindowInfo w{at, uint8_t(p[at]), 0};
    ++at;
    if (w.indicator & 0x03) {
      takeVarint(p, at);
      takeVarint(p, at);
    }
    const uint64_t length = takeVarint(p, at);
    // A second cursor looks into the body for the delta indicator, behind the target length. The
    // outer one stays at the body's start, from where the encoding length leads to the next
    // window.
    size_t body = at;
    takeVarint(p, body);
    w.delta = uint8_t(p.at(body));
    at += length;
    out.push_back(w);
  }
  return out;
}

// A source, a target made from it, and their patch.
struct Fixture {
  // Declared first because the paths below are made from it when the fixture is constructed.
  TempDir dir;
  std::string src = dir.file("source.bin");
  std::string tgt = dir.file("target.bin");
  std::string vcdiff = dir.file("change.vcdiff");
  std::string out = dir.file("result.bin");

  // Writes the source file even without useSource, since the patch command takes a file argument
  // in any case. Zero edits make the target a copy of the source. The -f lets xdelta3 overwrite an
  // existing patch.
  void make(size_t size, size_t edits, const std::vector<std::string>& encodeArgs, bool useSource = true) {
    const std::string source = vcd::corpusSource(size, 1 + size);
    writeFile(src, source);
    writeFile(tgt, edits ? vcd::corpusTarget(source, edits, size) : source);
    std::vector<std::string> args = {"-e", "-f"};
    args.insert(args.end(), encodeArgs.begin(), encodeArgs.end());
    if (useSource) args.insert(args.end(), {"-s", src});
    args.insert(args.end(), {tgt, vcdiff});
    xdelta(args);
  }
};

// compressed asks for data sections that went through the secondary compressor, so it is false for
// identical files even with LZMA. minWindows is a lower bound that makes sure the patch really
// spans that many windows.
struct XdeltaCase {
  const char* name;
  std::vector<std::string> args;
  size_t size;
  size_t edits;
  bool useSource;
  bool compressed;
  size_t minWindows;
};

// Has xdelta3 decode the patch too, and compares the command's result with that file and with the
// target. The command gets the source file even when the patch was made without one.
void expectSameAsXdelta3(const XdeltaCase& c) {
  SCOPED_TRACE(c.name);
  Fixture f;
  ASSERT_NO_FATAL_FAILURE(f.make(c.size, c.edits, c.args, c.useSource));
  const std::string reference = f.dir.file("reference.bin");
  if (c.useSource) {
    ASSERT_NO_FATAL_FAILURE(xdelta({"-d", "-f", "-s", f.src, f.vcdiff, reference}));
  } else {
    ASSERT_NO_FATAL_FAILURE(xdelta({"-d", "-f", f.vcdiff, reference}));
  }

  const std::string p = readFile(f.vcdiff);
  const std::vector<WindowInfo> ws = windows(p);
  EXPECT_GE(ws.size(), c.minWindows);
  if (c.compressed) {  // the LZMA stream of the data sections runs across several windows
    size_t compressed = 0;
    for (const WindowInfo& w : ws) compressed += (w.delta & 0x01) ? 1 : 0;
    EXPECT_GE(compressed, 2u);
  }

  const auto r = patch(f.vcdiff, f.src, f.out);
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(sameBytes(readFile(f.out), readFile(reference)));
  EXPECT_TRUE(sameBytes(readFile(f.out), readFile(f.tgt)));
  EXPECT_FALSE(fs::exists(f.out + ".partial"));
}

constexpr size_t MiB = 1u << 20;

}  // namespace

// 3 MiB in 16 KiB windows is 192 windows, so the bound of 100 leaves slack for how xdelta3 splits
// the input while ruling out a patch with a few large windows.
TEST(PatchCommand, WritesWhatXdelta3Writes) {
  const XdeltaCase cases[] = {
      {"LZMA, 16 KiB windows, source window moving", {"-S", "lzma", "-W", "16384", "-B", "524288"}, 3 * MiB, 300,
       true, true, 100},
      {"plain, 16 KiB windows, source window moving", {"-S", "none", "-W", "16384", "-B", "524288"}, 3 * MiB, 300,
       true, false, 100},
      {"LZMA, level 9, 64 KiB windows", {"-9", "-S", "lzma", "-W", "65536", "-B", "1048576"}, 2 * MiB, 100, true, true,
       20},
      {"plain, level 1, default windows", {"-1", "-S", "none"}, 1 * MiB, 50, true, false, 1},
      {"LZMA, no source", {"-S", "lzma", "-W", "65536"}, 1 * MiB, 40, false, true, 10},
      {"LZMA, identical files", {"-S", "lzma", "-W", "65536"}, 1 * MiB, 0, true, false, 10},
  };
  for (const XdeltaCase& c : cases) expectSameAsXdelta3(c);
}

TEST(PatchCommand, WritesWhatXdelta3WritesForTargetsOver64MiB) {
  const XdeltaCase cases[] = {
      {"LZMA, default windows", {"-S", "lzma"}, 66 * MiB, 400, true, true, 8},
      {"plain, 16 MiB windows", {"-S", "none", "-W", "16777216", "-B", "16777216"}, 66 * MiB, 100, true, false, 4},
  };
  for (const XdeltaCase& c : cases) expectSameAsXdelta3(c);
}

// The output is taken apart from both ends: a fixed first line, a fixed last line, and what lies
// between must be progress steps. 1 MiB in 16 KiB windows gives 64 windows, enough for many steps.
TEST(PatchCommand, ProgressLineAndResult) {
  Fixture f;
  ASSERT_NO_FATAL_FAILURE(f.make(1u << 20, 60, {"-S", "lzma", "-W", "16384"}));
  const auto r = patch(f.vcdiff, f.src, f.out);
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const std::string head = "applying change.vcdiff to source.bin\n";
  const std::string tail = "\nwritten: " + f.out + "\n";
  ASSERT_EQ(r.out.substr(0, head.size()), head);
  // Without this check a short output could let head and tail overlap, and the length of the
  // middle part would wrap around.
  ASSERT_GE(r.out.size(), head.size() + tail.size());
  ASSERT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  // "\r%3d%%" for each new percentage, in order, ending at 100.
  const std::string progress = r.out.substr(head.size(), r.out.size() - head.size() - tail.size());
  ASSERT_EQ(progress.size() % 5, 0u) << progress;
  int last = -1;
  for (size_t i = 0; i < progress.size(); i += 5) {
    ASSERT_EQ(progress[i], '\r');
    ASSERT_EQ(progress[i + 4], '%');
    // stoi skips the padding, so "  7" reads as 7. Starting last at -1 lets 0 be the first step.
    const int percent = std::stoi(progress.substr(i + 1, 3));
    EXPECT_GT(percent, last);
    last = percent;
  }
  EXPECT_EQ(last, 100);
  EXPECT_GT(progress.size() / 5, 10u);
}

TEST(PatchCommand, RefusesOtherCompressors) {
  Fixture f;
  ASSERT_NO_FATAL_FAILURE(f.make(256u << 10, 20, {"-S", "djw"}));
  const auto r = patch(f.vcdiff, f.src, f.out);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, f.vcdiff +
                       ": the patch is compressed in a way that is not supported (xdelta3's DJW or FGK): make it "
                       "again with -S lzma or -S none\n");
  EXPECT_FALSE(fs::exists(f.out));
  EXPECT_FALSE(fs::exists(f.out + ".partial"));
}

// Each case starts from one good patch and source and changes one of them. The older result stays
// in place through the loop, which shows that a failed run does not touch the final path.
TEST(PatchCommand, DamageAndWrongSourceAreReportedAndLeaveNothing) {
  Fixture f;
  ASSERT_NO_FATAL_FAILURE(f.make(1u << 20, 60, {"-S", "none", "-W", "65536"}));
  const std::string good = readFile(f.vcdiff);
  const std::vector<WindowInfo> ws = windows(good);
  ASSERT_GE(ws.size(), 4u);
  writeFile(f.out, "an older result");

  struct Case {
    const char* name;
    std::string patch;
    std::string source;
    std::string reason;
  };
  std::string badIndicator = good;
  // F9 keeps the source bit and sets the five high bits, which belong to none of the indicator's
  // flags. The message must name this byte's offset.
  badIndicator[ws[3].offset] = char(0xF9);
  std::string badSegment = good;  // the third window's source segment far past the file's end
  {
    // Without the source bit the next bytes would be the encoding length, and the splice below
    // would damage the wrong field.
    ASSERT_TRUE(ws[2].indicator & 0x01);
    // 2^40 takes six bytes, which may be more than the old number. The window's encoding length
    // stays right, because it counts from after itself and the segment size lies before it.
    std::string encoded = vcd::varint(uint64_t(1) << 40);
    size_t at = ws[2].offset + 1;
    size_t end = at;
    takeVarint(good, end);  // the segment size's bytes
    badSegment = good.substr(0, at) + encoded + good.substr(end);
  }
  std::string wrongSource = readFile(f.src);
  // Inverting guarantees that these bytes differ while the size stays the same, so the reads stay
  // in bounds and the check of the decoded result has to find the mismatch.
  for (size_t i = 0; i < 4096; ++i) wrongSource[i] = char(~wrongSource[i]);

  const Case cases[] = {
      {"damaged window indicator", badIndicator, readFile(f.src),
       "the patch is damaged (at byte " + std::to_string(ws[3].offset) + "): download it again"},
      {"segment past the source's end", badSegment, readFile(f.src),
       "the patch reads past the end of the file it is applied to: it was made for another file"},
      {"cut inside a window's sections", good.substr(0, ws[3].offset - 1),
       readFile(f.src), "the patch is cut short (an incomplete download?)"},
      {"another source", good, wrongSource,
       "the result is wrong from byte 0 on: the file the patch is applied to is not the one it was made for, or the "
       "patch is damaged"},
      {"a shorter source", good, readFile(f.src).substr(0, 1000),
       "the patch reads past the end of the file it is applied to: it was made for another file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = f.dir.file("broken.vcdiff"), s = f.dir.file("other-source.bin");
    writeFile(p, c.patch);
    writeFile(s, c.source);
    const auto r = patch(p, s, f.out);
    EXPECT_EQ(r.exitCode, 1);
    const std::string want = "the patch was not applied: " + c.reason + "\n";
    ASSERT_GE(r.out.size(), want.size()) << r.out;
    // The end alone is compared, since progress may have been printed before the failure.
    EXPECT_EQ(r.out.substr(r.out.size() - want.size()), want);
    EXPECT_FALSE(fs::exists(f.out + ".partial"));
    EXPECT_EQ(readFile(f.out), "an older result");
  }
  // The same result path is replaced once a patch applies completely.
  const auto r = patch(f.vcdiff, f.src, f.out);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(sameBytes(readFile(f.out), readFile(f.tgt)));
}

TEST(PatchCommand, TargetWindowsReadBackTheResultFile) {
  // xdelta3 never writes VCD_TARGET windows; the result file must be read back.
  TempDir dir;
  vcd::WindowWriter w1;
  w1.add(vcd::corpusSource(300000, 3));
  // The segment given to the writer must be the same bytes the window header names below: 250000
  // bytes at position 1000 of the result. Otherwise the expected target would not match the
  // encoding.
  vcd::WindowWriter w2(w1.target.substr(1000, 250000));
  w2.copy(250000, 0, 0);
  w2.add("tail");
  // Goes back into the segment after the literal: addresses below 250000 are segment bytes, so
  // 240000 is byte 241000 of the result. The second window then decodes to 255004 bytes.
  w2.copy(5000, 240000, 0);
  const std::string p = vcd::header() + vcd::encode(vcd::window(w1)) +
                        vcd::encode(vcd::window(w2, vcd::kTarget, 250000, 1000));
  writeFile(dir.file("t.vcdiff"), p);
  // The command needs a file to open even though no window here reads from the source.
  writeFile(dir.file("any.bin"), "unused");
  const auto r = patch(dir.file("t.vcdiff"), dir.file("any.bin"), dir.file("out"));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(sameBytes(readFile(dir.file("out")), w1.target + w2.target));
}

TEST(PatchCommand, ArgumentsThatCannotWork) {
  Fixture f;
  ASSERT_NO_FATAL_FAILURE(f.make(64u << 10, 5, {"-S", "lzma"}));
  const std::string source = readFile(f.src), delta = readFile(f.vcdiff);
  // Gives sub/../source.bin a real directory to pass through, so the path leads to the source
  // while its text differs.
  fs::create_directory(f.dir.path() / "sub");
  const std::string linkToSource = f.dir.file("linked.bin");
  // A hard link is a second name for the same file, so comparing paths cannot show that it is the
  // source.
  ASSERT_EQ(::link(f.src.c_str(), linkToSource.c_str()), 0);
  // A patch named like the result's temporary file.
  const std::string partialPatch = f.dir.file("next.bin.partial");
  // With next.bin as the result, opening the temporary file for writing would wipe the patch
  // before it was read.
  writeFile(partialPatch, delta);
  // A temporary file name that already leads to the source.
  ASSERT_EQ(::symlink(f.src.c_str(), (f.out + ".partial").c_str()), 0);
  writeFile(f.dir.file("empty.vcdiff"), "");
  // This case goes through the full run: the patch applies, and then the move onto an existing
  // directory fails.
  fs::create_directory(f.dir.path() / "taken");

  struct Case {
    const char* name;
    std::string patch, file, result;
    std::string out;  // the whole output
  };
  const Case cases[] = {
      {"result is the file", f.vcdiff, f.src, f.src, kSameFile},
      {"result is the patch", f.vcdiff, f.src, f.vcdiff, kSameFile},
      {"result is the file by another path", f.vcdiff, f.src, f.dir.file("sub/../source.bin"), kSameFile},
      {"result is a hard link to the file", f.vcdiff, f.src, linkToSource, kSameFile},
      {"temporary file would be the patch", partialPatch, f.src, f.dir.file("next.bin"), kSameFile},
      {"temporary file would be the source", f.vcdiff, f.src, f.out, kSameFile},
      {"empty patch", f.dir.file("empty.vcdiff"), f.src, f.dir.file("r1"),
       f.dir.file("empty.vcdiff") + ": this is not a VCDIFF patch (the .xdelta files xdelta3 makes)\n"},
      {"missing patch", f.dir.file("none.vcdiff"), f.src, f.dir.file("r2"),
       f.dir.file("none.vcdiff") + ": the patch could not be opened\n"},
      {"patch name that is not UTF-8", f.dir.file("\xFF.vcdiff"), f.src, f.dir.file("r5"),
       f.dir.file("\xFF.vcdiff") + ": the patch could not be opened\n"},
      {"missing file", f.vcdiff, f.dir.file("none.bin"), f.dir.file("r3"),
       f.dir.file("none.bin") + ": it could not be opened\n"},
      {"result folder missing", f.vcdiff, f.src, f.dir.file("nowhere/r4"),
       "could not write " + f.dir.file("nowhere/r4.partial") + "\n"},
      {"result is a folder", f.vcdiff, f.src, f.dir.file("taken"),
       "applying change.vcdiff to source.bin\n\r100%\ncould not move taken into place: Is a directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = patch(c.patch, c.file, c.result);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, c.out);
  }
  // Nothing was harmed, and no temporary file was left.
  EXPECT_EQ(readFile(f.src), source);
  EXPECT_EQ(readFile(f.vcdiff), delta);
  EXPECT_EQ(readFile(partialPatch), delta);
  // The link was there before the command ran, so a refusal must leave it alone and not remove it
  // as a leftover.
  EXPECT_TRUE(fs::is_symlink(f.out + ".partial"));
  EXPECT_FALSE(fs::exists(f.dir.file("taken.partial")));
  EXPECT_FALSE(fs::exists(f.dir.file("r1.partial")));
  ASSERT_TRUE(fs::is_directory(f.dir.path() / "taken"));
  EXPECT_TRUE(fs::is_empty(f.dir.path() / "taken"));
}

// Writes to /dev/full fail with the no-space error, which stands in for a full drive without
// filling one.
TEST(PatchCommand, FullDriveIsReported) {
  // A small result fails when the file is closed, a large one while writing.
  for (const size_t size : {size_t(600), size_t(512u << 10)}) {
    SCOPED_TRACE(size);
    Fixture f;
    ASSERT_NO_FATAL_FAILURE(f.make(size, 4, {"-S", "lzma"}));
    // The temporary file leads to a device that is always full.
    ASSERT_EQ(::symlink("/dev/full", (f.out + ".partial").c_str()), 0);
    const auto r = patch(f.vcdiff, f.src, f.out);
    EXPECT_EQ(r.exitCode, 1);
    const std::string want =
        "the patch was not applied: a write failed for " + f.out + ".partial (is the drive full?)\n";
    ASSERT_GE(r.out.size(), want.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - want.size()), want);
    EXPECT_FALSE(fs::exists(f.out));
    // is_symlink looks at the link itself; exists would follow it to the device, which is there in
    // any case.
    EXPECT_FALSE(fs::is_symlink(f.out + ".partial"));
  }
}

// --- the file source ----------------------------------------------------------

TEST(FileSource, ReadsAcrossBlocksAndBounds) {
  TempDir dir;
  const std::string bytes = vcd::corpusSource((5u << 20) / 2, 77);  // 2.5 MiB: a short last block
  writeFile(dir.file("f"), bytes);
  zant::launcher::vcdiff::FileSource s;
  EXPECT_FALSE(s.open(dir.file("missing")));
  ASSERT_TRUE(s.open(dir.file("f")));
  EXPECT_EQ(s.size(), bytes.size());

  struct Case {
    uint64_t offset, length;
    bool ok;
  };
  // An empty read is allowed at the end but not beyond it. UINT64_MAX with length 1 sums to 0, so
  // a bounds check that simply adds the two would let it through.
  const uint64_t n = bytes.size();
  const Case cases[] = {
      {0, 10, true},
      {(1u << 20) - 5, 10, true},       // across a block boundary
      {100, (2u << 20) + 100, true},    // across three blocks
      {(2u << 20) + 7, n - (2u << 20) - 7, true},  // to the end of the short last block
      {n, 0, true},
      {n, 1, false},
      {n - 1, 2, false},
      {n + 1, 0, false},
      {0, n + 1, false},
      {UINT64_MAX, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    // Has room for the longest request, n + 1, so a read that wrongly succeeded would stay inside
    // the buffer.
    std::string got(size_t(std::min<uint64_t>(c.length, n + 1)), '\0');
    EXPECT_EQ(s.read(c.offset, reinterpret_cast<uint8_t*>(got.data()), c.length), c.ok);
    if (c.ok) {
      EXPECT_TRUE(got == bytes.substr(size_t(c.offset), size_t(c.length)));
    }
  }
}

// Prefetches anywhere (held or not, at block edges, in the short last block,
// at and past the end, of any length) change nothing: the reads after them
// still give the file's bytes, and the blocks held stay the ones held.
TEST(FileSource, PrefetchesAnywhereChangeNothing) {
  using zant::launcher::vcdiff::FileSource;
  TempDir dir;
  constexpr uint64_t MiB = FileSource::kBlockSize;
  const std::string bytes = vcd::corpusSource(3 * MiB + 1000, 78);  // a short last block
  const std::string path = dir.file("f");
  writeFile(path, bytes);
  FileSource s;
  ASSERT_TRUE(s.open(path));
  const uint64_t n = bytes.size();
  const std::pair<uint64_t, uint64_t> ranges[] = {
      {0, 1},         {MiB - 1, 1},    {MiB - 1, 2},      {MiB - 10, 300},   {MiB, 14},
      {3 * MiB, 1000}, {n - 1, 1},      {n - 1, 5000},     {n, 1},            {n + 1, 1},
      {0, 0},         {2 * MiB + 5, UINT64_MAX}, {UINT64_MAX, 1}, {UINT64_MAX - 5, UINT64_MAX},
  };
  auto prefetchAll = [&] {
    for (const auto& [offset, length] : ranges) s.prefetch(offset, length);
  };
  prefetchAll();  // nothing held yet
  uint8_t b;
  for (uint64_t k = 0; k < 4; ++k) ASSERT_TRUE(s.read(k * MiB + 1, &b, 1));
  prefetchAll();  // every block held
  s.willRead(MiB, 10);  // only block 1 kept
  prefetchAll();
  {
    // Opening for both reading and writing neither truncates the file nor replaces it, so it is
    // still the file that s has open. The end of the scope closes the stream, which flushes it
    // before the reads.
    std::fstream io(path, std::ios::in | std::ios::out | std::ios::binary);
    const std::string changed(bytes.size(), '#');
    io.write(changed.data(), std::streamsize(changed.size()));
  }
  for (const auto& [offset, length] : ranges) {
    // Leaves out ranges that start at or past the end, are empty or are huge; n - 1 with 5000
    // stays and is clamped to one byte.
    if (offset >= n || length == 0 || length > 5000) continue;
    SCOPED_TRACE(std::to_string(offset) + "+" + std::to_string(length));
    const uint64_t len = std::min(length, n - offset);
    std::string got(size_t(len), '\0');
    ASSERT_TRUE(s.read(offset, reinterpret_cast<uint8_t*>(got.data()), len));
    // For MiB - 10 with 300 bytes, the first 10 come from block 0 and must be '#', the other 290
    // from block 1 and must be old. Old bytes in block 0 would mean a prefetch had put it in the
    // cache.
    for (uint64_t i = 0; i < len; ++i) {
      const uint64_t at = offset + i;
      // Block 1 is still held: its old bytes; the others are read afresh.
      ASSERT_EQ(got[size_t(i)], at / MiB == 1 ? bytes[size_t(at)] : '#') << at;
    }
  }
}

TEST(FileSource, BackwardStridesAndLeastRecentlyUsedReplacement) {
  using zant::launcher::vcdiff::FileSource;
  TempDir dir;
  constexpr uint64_t MiB = FileSource::kBlockSize;
  constexpr uint64_t blocks = FileSource::kCacheBlocks + 8;  // more than the cache holds
  const std::string bytes = vcd::corpusSource(blocks * MiB, 5);
  const std::string path = dir.file("big");
  writeFile(path, bytes);
  FileSource s;
  ASSERT_TRUE(s.open(path));

  // Backwards in strides of one block, twice.
  for (int pass = 0; pass < 2; ++pass)
    for (uint64_t k = blocks; k-- > 0;) {
      uint8_t got[64];
      ASSERT_TRUE(s.read(k * MiB + 1000, got, sizeof got));
      ASSERT_EQ(std::string(reinterpret_cast<char*>(got), sizeof got), bytes.substr(k * MiB + 1000, sizeof got));
    }

  // Fill the cache with blocks 0..n-1, use block 0 again, then load block n:
  // block 1 is the least recently used and goes.
  constexpr uint64_t n = FileSource::kCacheBlocks;
  ASSERT_TRUE(s.open(path));
  uint8_t b;
  // After n different blocks in rising order, block 0 is the oldest whatever was held before, and
  // the next read makes it the newest.
  for (uint64_t k = 0; k < n; ++k) ASSERT_TRUE(s.read(k * MiB, &b, 1));
  ASSERT_TRUE(s.read(0, &b, 1));
  ASSERT_TRUE(s.read(n * MiB, &b, 1));
  // Change the file in place: cached blocks still answer with the old bytes.
  {
    std::fstream io(path, std::ios::in | std::ios::out | std::ios::binary);
    const std::string changed(bytes.size(), '#');
    io.write(changed.data(), std::streamsize(changed.size()));
  }
  // (Hits first: loading block 1 again would push out the next oldest.)
  for (uint64_t k = 0; k <= n; ++k) {
    if (k == 1) continue;
    SCOPED_TRACE(k);
    ASSERT_TRUE(s.read(k * MiB + 9, &b, 1));
    EXPECT_EQ(b, uint8_t(bytes[k * MiB + 9]));
  }
  // A '#' shows that block 1 had been dropped and came from the changed file.
  ASSERT_TRUE(s.read(1 * MiB + 9, &b, 1));
  EXPECT_EQ(b, '#');
}

// Told which range the next window reads, the source lets go of the blocks
// outside it (they are read afresh when asked for again) and keeps the rest.
TEST(FileSource, LetsGoOfBlocksOutsideTheNextWindowsRange) {
  using zant::launcher::vcdiff::FileSource;
  TempDir dir;
  constexpr uint64_t MiB = FileSource::kBlockSize;
  const std::string bytes = vcd::corpusSource(8 * MiB, 12);
  const std::string path = dir.file("f");
  writeFile(path, bytes);
  FileSource s;
  ASSERT_TRUE(s.open(path));
  uint8_t b;
  for (uint64_t k = 0; k < 8; ++k) ASSERT_TRUE(s.read(k * MiB + 3, &b, 1));
  // Blocks 2..4 are touched by the range (its ends lie inside blocks 2 and 4).
  s.willRead(2 * MiB + 100, 2 * MiB);
  {
    std::fstream io(path, std::ios::in | std::ios::out | std::ios::binary);
    const std::string changed(bytes.size(), '#');
    io.write(changed.data(), std::streamsize(changed.size()));
  }
  for (uint64_t k = 0; k < 8; ++k) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(s.read(k * MiB + 3, &b, 1));
    // The range ends at 4 MiB + 100, so its last byte is in block 4. Whole blocks are kept, so
    // byte 3 of block 2 survives though it lies before the range.
    const bool kept = k >= 2 && k <= 4;
    EXPECT_EQ(b, kept ? uint8_t(bytes[k * MiB + 3]) : uint8_t('#'));
  }
}

TEST(FileSource, FileCutAfterOpenFailsTheRead) {
  TempDir dir;
  const std::string bytes = vcd::corpusSource(3u << 20, 6);
  writeFile(dir.file("f"), bytes);
  zant::launcher::vcdiff::FileSource s;
  ASSERT_TRUE(s.open(dir.file("f")));
  // The size seen at open is now out of date: both reads below were in range then, but the second
  // has no bytes left to return and must fail.
  fs::resize_file(dir.file("f"), 1u << 20);
  uint8_t buf[16];
  EXPECT_TRUE(s.read(100, buf, sizeof buf));
  EXPECT_FALSE(s.read((2u << 20) + 5, buf, sizeof buf));
}
