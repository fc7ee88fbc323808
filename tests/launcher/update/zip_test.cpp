// The zip reader against archives made by Info-ZIP zip and Python's zipfile,
// with `unzip -p` as the oracle of every entry's bytes, and the DEFLATE
// decoder against Python's zlib and hand-written bit streams.
#include "launcher/update/zip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/launcher/update/deflate_writer.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using zant::launcher::ZipEntry;
using zant::test::DeflateBits;
using zant::test::readFile;
using zant::test::runProcess;
using zant::test::TempDir;
using zant::test::writeFile;

namespace {

// Text-like bytes with repeats at distances up to 32 KiB, so that a
// compressor's back-references cross the decoder's 64 KiB window wrap.
std::string makeData(size_t size, uint32_t seed) {
  std::string out;
  out.reserve(size);
  // The bytes depend on size and seed alone, so a failure repeats exactly. The unsigned arithmetic
  // wraps at 32 bits by design.
  uint32_t x = seed * 2654435761u + 1;
  auto next = [&] { return x = x * 1103515245u + 12345u; };
  while (out.size() < size) {
    // The low bits of a generator with a power-of-two modulus repeat after a short cycle, so they
    // are shifted away before use. Past 64 bytes, three of the four values of r & 3 pick a copy,
    // the fourth picks fresh letters.
    const uint32_t r = next() >> 8;
    if (out.size() > 64 && (r & 3) != 0) {
      // The distance runs from 1 to the smaller of the bytes written and 32768, DEFLATE's longest
      // distance, so the index below stays inside out.
      const size_t distance = 1 + (next() >> 4) % std::min<size_t>(out.size(), 32768);
      const size_t length = 3 + (next() >> 4) % 200;
      // Copying byte by byte with out.size() read anew lets a copy overlap itself: distance 1 and
      // length 5 append the last byte five times, as a DEFLATE match would.
      for (size_t i = 0; i < length && out.size() < size; ++i) out.push_back(out[out.size() - distance]);
    } else {
      for (int i = 0; i < 16 && out.size() < size; ++i) out.push_back(char('a' + (next() >> 16) % 26));
    }
  }
  return out;
}

// Decodes a raw DEFLATE stream held in memory. `piece` caps what one read hands over, so a small
// value makes the decoder refill in the middle of codes. Output is appended to `out`, so the
// caller passes an empty string.
bool inflateString(const std::string& in, std::string& out, size_t piece = 65536) {
  size_t at = 0;
  return zant::launcher::inflate(
      [&](unsigned char* buffer, size_t capacity) {
        // `at` never passes in.size(), so the subtraction cannot wrap. Once the input is used up n
        // is 0, which is how the decoder learns that no more bytes follow.
        const size_t n = std::min({capacity, piece, in.size() - at});
        std::copy_n(in.data() + at, n, buffer);
        at += n;
        return n;
      },
      [&](const unsigned char* bytes, size_t count) {
        out.append(reinterpret_cast<const char*>(bytes), count);
        return true;
      });
}

// argv[0] is both the program to start and the name it sees. A failed ASSERT leaves only this
// function: the calling test is marked failed but goes on.
void run(const std::vector<std::string>& argv, const std::string& cwd = "", const std::string& input = "") {
  const auto r = runProcess(argv[0], argv, {}, cwd, input);
  ASSERT_EQ(r.exitCode, 0) << argv[0] << ": " << r.err << r.out;
}

// Checks with EXPECT because gtest's ASSERT macros need a function that returns void. On failure
// the caller still gets whatever unzip printed.
std::string unzipBytes(const std::string& archive, const std::string& name) {
  const auto r = runProcess("/usr/bin/unzip", {"unzip", "-p", archive, name});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

// With -c, Python puts "-c" in sys.argv[0], so the first element of args is sys.argv[1] in the
// script.
void python(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  run(argv);
}

// A folder of files for zip: a small text, an empty file, two entries over
// 64 KiB and one in a subfolder.
void makeTree(const fs::path& root) {
  fs::create_directories(root / "sub");
  writeFile((root / "small.txt").string(), "hello, archive\n");
  writeFile((root / "empty.bin").string(), "");
  writeFile((root / "big.dat").string(), makeData(300000, 1));
  writeFile((root / "sub" / "deep.dat").string(), makeData(150000, 2));
}

// Expects the listing to fail and returns its message; the entries are dropped. If the listing
// succeeds, the test is marked failed here and the comparison of the message still runs.
std::string listError(const std::string& archive) {
  std::vector<ZipEntry> entries;
  std::string error;
  EXPECT_FALSE(zant::launcher::listZip(archive, entries, error));
  return error;
}

}  // namespace

TEST(Crc32, MatchesZlibInPiecesAndWhole) {
  // 100003 is no multiple of 997, so the loop below makes 100 full pieces (99700 bytes) and a last
  // one of 303.
  const std::string data = makeData(100003, 7);
  const uint32_t expected = uint32_t(::crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
  EXPECT_EQ(zant::launcher::crc32(0, data.data(), data.size()), expected);
  // Each result is fed back as the first argument of the next call, so a checksum built in pieces
  // must equal the one taken in a single call.
  uint32_t running = 0;
  for (size_t at = 0; at < data.size(); at += 997)
    running = zant::launcher::crc32(running, data.data() + at, std::min<size_t>(997, data.size() - at));
  EXPECT_EQ(running, expected);
  EXPECT_EQ(zant::launcher::crc32(0, "", 0), 0u);
  TempDir dir;
  writeFile(dir.file("f"), data);
  // Starts at 1 so that the check fails if the function leaves the value alone or continues from
  // it instead of starting at 0.
  uint32_t fileCrc = 1;
  ASSERT_TRUE(computeFileCrc32(dir.file("f"), fileCrc));
  EXPECT_EQ(fileCrc, expected);
}

TEST(Zip, InfoZipArchivesExtractAsUnzipDoes) {
  for (const char* level : {"-0", "-9"}) {
    SCOPED_TRACE(level);
    TempDir dir;
    makeTree(dir.path() / "tree");
    const std::string archive = dir.file("a.zip");
    // Run inside the tree so that entry names are relative to it. The archive lies outside the
    // tree and so cannot pick itself up.
    run({"/usr/bin/zip", "-q", "-r", level, archive, "."}, (dir.path() / "tree").string());
    std::vector<ZipEntry> entries;
    std::string error;
    ASSERT_TRUE(zant::launcher::listZip(archive, entries, error)) << error;
    std::vector<std::string> files;
    bool sawFolder = false;
    for (const ZipEntry& e : entries) {
      if (e.isDirectory) {
        sawFolder = true;
        EXPECT_EQ(e.name, "sub/");
        continue;
      }
      files.push_back(e.name);
      // zip stores what deflate does not shrink; the two large files shrink.
      const bool large = e.uncompressedSize > 65536;
      // && binds tighter than ?:, so 8 (deflate) is expected only for a large file at -9. big.dat
      // at -9 gives 8, the 15 bytes of small.txt give 0, and at -0 every file gives 0.
      EXPECT_EQ(e.method, std::string(level) == "-9" && large ? 8 : 0) << e.name;
      // The test creates neither out nor out/sub, so extraction has to make the parent folders
      // itself.
      const std::string target = (dir.path() / "out" / e.name).string();
      uint64_t lastProgress = 0;
      ASSERT_TRUE(zant::launcher::zipExtract(
          archive, e, target, [&](uint64_t done) { lastProgress = done; return true; }, error))
          << e.name << ": " << error;
      EXPECT_EQ(readFile(target), unzipBytes(archive, e.name)) << e.name;
      // Progress counts compressed bytes consumed, not bytes written. For the stored empty file
      // both sides are 0, even if the callback is never called.
      EXPECT_EQ(lastProgress, e.compressedSize) << e.name;
    }
    EXPECT_TRUE(sawFolder);
    // zip records files in the order it walks the folder, which is not fixed, so the names are
    // sorted before comparing.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"big.dat", "empty.bin", "small.txt", "sub/deep.dat"}));
  }
}

TEST(Zip, LongestCommentIsReadAndEndRecordFurtherBackIsNot) {
  TempDir dir;
  writeFile(dir.file("f.txt"), "x");
  const std::string made = dir.file("made.zip");
  run({"/usr/bin/zip", "-q", made, "f.txt"}, dir.path().string());
  // zip takes no comment that long from its input: the end record's comment
  // length is set to 65,535 and the comment appended.
  std::string bytes = readFile(made);
  // Without a comment the end record is exactly 22 bytes and its last two hold the comment length.
  // The signature is checked first, since the two writes below would otherwise damage some other
  // field.
  ASSERT_EQ(bytes.substr(bytes.size() - 22, 4), std::string("PK\x05\x06", 4));
  bytes[bytes.size() - 2] = '\xFF';
  bytes[bytes.size() - 1] = '\xFF';
  bytes += std::string(65535, 'c');
  const std::string archive = dir.file("c.zip");
  writeFile(archive, bytes);
  // unzip reading the patched file shows that the archive is still well formed, so a failure below
  // would lie with the reader.
  ASSERT_EQ(unzipBytes(archive, "f.txt"), "x");
  std::vector<ZipEntry> entries;
  std::string error;
  ASSERT_TRUE(zant::launcher::listZip(archive, entries, error)) << error;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "f.txt");
  // Two more bytes after the longest comment puts the end record out of reach.
  writeFile(dir.file("d.zip"), readFile(archive) + "!!");
  // The signature lies 22 + 65535 = 65557 bytes before the end of c.zip and 65559 before the end
  // of d.zip.
  EXPECT_EQ(listError(dir.file("d.zip")), "not a .zip archive");
}

TEST(Zip, RefusedArchivesTellWhy) {
  TempDir dir;
  // Large and repetitive enough for bzip2 to shrink. zip would store a tiny file instead, and the
  // entry would then not carry method 12.
  writeFile(dir.file("f.txt"), makeData(5000, 3));
  run({"/usr/bin/zip", "-q", "-P", "secret", dir.file("enc.zip"), "f.txt"}, dir.path().string());
  run({"/usr/bin/zip", "-q", "-Z", "bzip2", dir.file("bz.zip"), "f.txt"}, dir.path().string());
  // One byte short of the 22-byte end record, so it gets the same message as a missing file.
  // plain.zip is long enough but holds no end record signature, hence its different message.
  writeFile(dir.file("short.zip"), std::string(21, 'P'));
  writeFile(dir.file("plain.zip"), std::string(5000, 'P'));
  struct Case {
    const char* file;
    const char* message;
  } cases[] = {
      {"enc.zip", "an encrypted archive"},
      {"bz.zip", "the archive uses a compression that is not read here (12)"},
      {"short.zip", "cannot read the archive"},
      {"missing.zip", "cannot read the archive"},
      {"plain.zip", "not a .zip archive"},
  };
  for (const Case& c : cases) EXPECT_EQ(listError(dir.file(c.file)), c.message) << c.file;
}

TEST(Zip, PythonArchivesWithNamesOutsideOrZip64MarkerAreRefused) {
  const char* script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
      "for n in sys.argv[2:]: z.writestr(zipfile.ZipInfo(n), b'data')\n"
      "z.close()\n";
  TempDir dir;
  int k = 0;
  // The rule is stricter than path lookup needs: "a..b" climbs nowhere but is refused for its two
  // adjacent dots. A leading back-slash counts like a leading slash, and an empty name is refused
  // too.
  for (const char* name : {"../b", "a..b", "/abs", "\\abs", ""}) {
    const std::string archive = dir.file("n" + std::to_string(k++) + ".zip");
    // The good name comes first, so the test shows that one bad name refuses the whole archive,
    // not just its own entry.
    python(script, {archive, "ok.txt", name});
    EXPECT_EQ(listError(archive), "the archive names a file outside its folder") << '"' << name << '"';
  }
  // Names such as "a.b" or a single "." are fine.
  python(script, {dir.file("fine.zip"), "a.b", ".", "x/y.z"});
  std::vector<ZipEntry> entries;
  std::string error;
  EXPECT_TRUE(zant::launcher::listZip(dir.file("fine.zip"), entries, error)) << error;
  EXPECT_EQ(entries.size(), 3u);

  // The end record counts entries in 16 bits, at most 65535. One more makes zipfile write ZIP64
  // records and put the marker value in the old field.
  python(
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
      "for i in range(65536): z.writestr('f%d' % i, b'')\n"
      "z.close()\n",
      {dir.file("many.zip")});
  EXPECT_EQ(listError(dir.file("many.zip")), "a ZIP64 archive, which is not read here");

  python("import sys, zipfile\nzipfile.ZipFile(sys.argv[1], 'w').close()\n", {dir.file("empty.zip")});
  // The vector is not empty before the call, so the check below proves that listing replaces old
  // contents. An archive without entries is valid, not an error.
  entries.push_back({});
  EXPECT_TRUE(zant::launcher::listZip(dir.file("empty.zip"), entries, error)) << error;
  EXPECT_TRUE(entries.empty());
}

TEST(Zip, DamagedEntriesAndCancel) {
  TempDir dir;
  writeFile(dir.file("big.dat"), makeData(400000, 4));
  const std::string archive = dir.file("a.zip");
  run({"/usr/bin/zip", "-q", "-9", archive, "big.dat"}, dir.path().string());
  std::vector<ZipEntry> entries;
  std::string error;
  ASSERT_TRUE(zant::launcher::listZip(archive, entries, error)) << error;
  ASSERT_EQ(entries.size(), 1u);
  // Each case below alters a copy in one field, so the failure can be traced to that field alone.
  const ZipEntry entry = entries[0];
  ASSERT_EQ(entry.method, 8);
  const std::string target = dir.file("out/big.dat");
  const std::string damaged = "big.dat in the archive is damaged (its checksum does not match)";

  // The data is intact and decodes fully; only the comparison with the expected checksum can fail.
  ZipEntry flipped = entry;
  flipped.crc32 ^= 1;
  EXPECT_FALSE(zant::launcher::zipExtract(archive, flipped, target, {}, error));
  EXPECT_EQ(error, damaged);

  // The entry now claims 399999 bytes while the stream yields 400000. A wrong size is reported
  // with the same message as a wrong checksum.
  ZipEntry shorter = entry;
  shorter.uncompressedSize -= 1;
  EXPECT_FALSE(zant::launcher::zipExtract(archive, shorter, target, {}, error));
  EXPECT_EQ(error, damaged);

  // The archive cut half way through the entry's data.
  const std::string whole = readFile(archive);
  // 30 is the fixed part of a local header and 7 the length of "big.dat"; an extra field after the
  // name would only move the cut earlier in the data. The central directory is lost as well, but
  // the entry was listed from the whole archive.
  writeFile(dir.file("cut.zip"), whole.substr(0, size_t(entry.localHeaderOffset + 30 + 7 + entry.compressedSize / 2)));
  EXPECT_FALSE(zant::launcher::zipExtract(dir.file("cut.zip"), entry, target, {}, error));
  EXPECT_EQ(error, "the archive is cut short");

  // A cancel on the last progress call wins although the data is complete.
  EXPECT_FALSE(zant::launcher::zipExtract(
      archive, entry, target, [&](uint64_t done) { return done < entry.compressedSize; }, error));
  EXPECT_EQ(error, "cancelled");

  // The only entry's local header starts at offset 0, so offset 1 points at the second byte of its
  // signature and the header check fails.
  ZipEntry elsewhere = entry;
  elsewhere.localHeaderOffset = 1;
  EXPECT_FALSE(zant::launcher::zipExtract(archive, elsewhere, target, {}, error));
  EXPECT_EQ(error, "cannot read big.dat from the archive");

  // big.dat is a regular file here, so no folder of that name can be made to hold the output.
  EXPECT_FALSE(zant::launcher::zipExtract(archive, entry, dir.file("big.dat/inside"), {}, error));
  EXPECT_EQ(error, "cannot write " + dir.file("big.dat/inside"));

  // Uses the same target as the failed attempts above, so it also shows that they leave nothing
  // behind that blocks or spoils a later extraction.
  ASSERT_TRUE(zant::launcher::zipExtract(archive, entry, target, {}, error)) << error;
  EXPECT_EQ(readFile(target), readFile(dir.file("big.dat")));
}

TEST(Inflate, RawStreamsFromPythonZlibInflateToTheSameBytes) {
  TempDir dir;
  // More than ten times the 64 KiB window, so the wrap is crossed repeatedly.
  const std::string data = makeData(700000, 5);
  writeFile(dir.file("in"), data);
  // Together the cases reach the three block types: level 0 gives stored blocks, level 9 can use
  // dynamic codes, and Z_FIXED rules dynamic codes out.
  struct Case {
    const char* name;
    const char* level;
    const char* strategy;
  } cases[] = {{"level0", "0", "Z_DEFAULT_STRATEGY"}, {"level9", "9", "Z_DEFAULT_STRATEGY"}, {"fixed", "6", "Z_FIXED"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Window bits of -15 ask zlib for a raw stream with a 32 KiB window, without the zlib header
    // and checksum that the decoder does not expect.
    python(
        "import sys, zlib\n"
        "d = open(sys.argv[1], 'rb').read()\n"
        "c = zlib.compressobj(int(sys.argv[3]), zlib.DEFLATED, -15, 8, getattr(zlib, sys.argv[4]))\n"
        "open(sys.argv[2], 'wb').write(c.compress(d) + c.flush())\n",
        {dir.file("in"), dir.file(c.name), c.level, c.strategy});
    const std::string stream = readFile(dir.file(c.name));
    // One byte at a time forces a refill at every byte boundary; 777 puts refills at uneven places
    // in the stream.
    for (size_t piece : {size_t(65536), size_t(1), size_t(777)}) {
      std::string out;
      EXPECT_TRUE(inflateString(stream, out, piece)) << piece;
      // Compared inside EXPECT_TRUE so that a mismatch prints a size and not 700000 bytes of data.
      EXPECT_TRUE(out == data) << piece << ": " << out.size() << " bytes";
    }
    // The stream without its last byte is incomplete.
    std::string out;
    EXPECT_FALSE(inflateString(stream.substr(0, stream.size() - 1), out));
  }
}

TEST(Inflate, HandWrittenStreams) {
  // Header of a dynamic block with the given HLIT and HDIST.
  auto dynamicHeader = [](unsigned hlit, unsigned hdist) {
    DeflateBits b;
    b.bits(1, 1);
    b.bits(2, 2);
    b.bits(hlit, 5);
    b.bits(hdist, 5);
    // A count field of 0 means four code-length code lengths, and all four are zero, so no code is
    // defined. HLIT 29 means 286 literal/length codes, the most allowed, and so fails only here;
    // HLIT 30 (287) and HDIST 30 (31) exceed the limits themselves.
    b.bits(0, 4);
    for (int i = 0; i < 4; ++i) b.bits(0, 3);
    return b.bytes();
  };
  // A fixed block: literal 'a', then a match of length 3 at the given
  // distance symbol, then the given closing symbol.
  auto fixedMatch = [](unsigned lengthSymbol, unsigned distanceSymbol, unsigned closing = 256) {
    DeflateBits b;
    b.bits(1, 1);
    b.bits(1, 2);
    b.fixedSymbol('a');
    b.fixedSymbol(lengthSymbol);
    // Symbols 286 and 287 stand for no length, so no distance follows them. Symbol 257 is length 3
    // and distance symbol 0 is distance 1, which turns "a" into "aaaa"; distance symbol 1 reaches
    // back 2 when only one byte exists.
    if (lengthSymbol >= 257 && lengthSymbol <= 285) b.fixedDistance(distanceSymbol);
    b.fixedSymbol(closing);
    return b.bytes();
  };
  // A dynamic block whose code-length code is incomplete (symbol 1: "0",
  // symbol 18: "10", "11" unassigned); literal 'A' and end of block get
  // one-bit codes. With `unassigned` the code "11" is met.
  auto incomplete = [](bool unassigned) {
    DeflateBits b;
    b.bits(1, 1);
    b.bits(2, 2);
    b.bits(0, 5);   // 257 literal/length codes
    b.bits(0, 5);   // 1 distance code
    b.bits(14, 4);  // 18 code-length code lengths
    // The lengths come in DEFLATE's fixed order 16, 17, 18, 0, 8 and so on, in which index 2 is
    // symbol 18 and index 17 is symbol 1.
    for (int i = 0; i < 18; ++i) b.bits(i == 2 ? 2 : i == 17 ? 1 : 0, 3);
    if (unassigned) b.code(3, 2);
    // Symbol 18 repeats zero 11 times plus its 7 extra bits, so 54 gives 65. The runs must add up
    // exactly: 65 + 1 + 138 + 52 + 1 = 257 literal/length codes, then one distance code.
    b.code(2, 2), b.bits(54, 7);    // 65 zeros
    b.code(0, 1);                   // 'A': length 1
    b.code(2, 2), b.bits(127, 7);   // 138 zeros
    b.code(2, 2), b.bits(41, 7);    // 52 zeros
    b.code(0, 1);                   // 256: length 1
    b.code(0, 1);                   // distance 0: length 1
    // Codes of equal length are handed out in symbol order, so 'A' (65) gets "0" and end of block
    // (256) gets "1".
    b.code(0, 1);                   // 'A'
    b.code(1, 1);                   // end of block
    return b.bytes();
  };
  auto overSubscribed = [] {
    DeflateBits b;
    b.bits(1, 1);
    b.bits(2, 2);
    b.bits(0, 5);
    b.bits(0, 5);
    b.bits(15, 4);
    // Only two codes of one bit can exist, so the set must be refused before any symbol is read
    // with it.
    for (int i = 0; i < 19; ++i) b.bits(1, 3);  // nineteen codes of one bit
    return b.bytes();
  };
  auto storedBlock = [](uint16_t len, uint16_t nlen) {
    DeflateBits b;
    b.bits(1, 1);
    b.bits(0, 2);
    // A stored block's length starts on a byte boundary, so the bits left after the 3-bit header
    // are skipped.
    b.align();
    b.bits(len, 16);
    // NLEN must be the one's complement of LEN: for 5 that is 0xFFFA, and the 0xFFFB in the table
    // is off by one bit.
    b.bits(nlen, 16);
    for (uint16_t i = 0; i < len; ++i) b.byte(uint8_t('0' + i));
    return b.bytes();
  };
  struct Case {
    const char* name;
    std::string stream;
    bool ok;
    std::string out;
  } cases[] = {
      {"HLIT 29 reads on", dynamicHeader(29, 0), false, ""},  // fails later, on the code lengths
      {"HLIT 30", dynamicHeader(30, 0), false, ""},
      {"HDIST 30", dynamicHeader(0, 30), false, ""},
      {"distance 1", fixedMatch(257, 0), true, "aaaa"},
      {"distance beyond the output", fixedMatch(257, 1), false, ""},
      {"distance symbol 30", fixedMatch(257, 30), false, ""},
      {"distance symbol 31", fixedMatch(257, 31), false, ""},
      {"symbol 286", fixedMatch(286, 0), false, ""},
      {"symbol 287", fixedMatch(287, 0), false, ""},
      {"incomplete code set", incomplete(false), true, "A"},
      {"unassigned code met", incomplete(true), false, ""},
      {"over-subscribed code set", overSubscribed(), false, ""},
      {"stored block", storedBlock(5, 0xFFFA), true, "01234"},
      {"stored block with a bad NLEN", storedBlock(5, 0xFFFB), false, ""},
      {"block type 3", std::string(1, char(0x07)), false, ""},
      {"no input", "", false, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(inflateString(c.stream, out), c.ok) << c.name;
    // Output is compared only for accepted streams; a refused one may have passed on some bytes
    // before the error was met.
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.name;
    }
  }
}

TEST(Inflate, WriterRefusalStopsTheDecode) {
  // The stream itself is valid, a fixed block with 'x' and the end symbol, so only the writer's
  // refusal can make the decode fail.
  DeflateBits b;
  b.bits(1, 1);
  b.bits(1, 2);
  b.fixedSymbol('x');
  b.fixedSymbol(256);
  size_t at = 0;
  const std::string in = b.bytes();
  int calls = 0;
  EXPECT_FALSE(zant::launcher::inflate(
      [&](unsigned char* buf, size_t cap) {
        const size_t n = std::min(cap, in.size() - at);
        std::copy_n(in.data() + at, n, buf);
        at += n;
        return n;
      },
      [&](const unsigned char*, size_t) { ++calls; return false; }));
  // Exactly one call: the output did reach the writer, and it was not offered again after the
  // refusal.
  EXPECT_EQ(calls, 1);
}
