/*
 * Checks the readers of three save formats and the .psu writer. Each format has a file assembled
 * by hand from hex, so its expected values do not rest on any writer. The damage tables apply one
 * change to a fresh copy of such a file and check whether it is accepted and, where the reader
 * reports one, the error text. The fixture writers then supply larger files and sizes at the
 * padding boundaries. Tests of writing work in a temporary folder and compare the bytes on disk.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "launcher/save_formats.h"
#include "tests/launcher/lzari_encoder.h"
#include "tests/launcher/save_fixtures.h"
#include "tests/support/temp_dir.h"

using namespace zant::launcher;
using zant::test::Bytes;
using zant::test::bytesOf;
using zant::test::hexBytes;
using zant::test::putLe16;
using zant::test::putLe32;
using zant::test::TestFile;
using zant::test::TestSave;
namespace fs = std::filesystem;

namespace {

struct Patch {
  size_t offset;
  const char* hex;
};

// Everything no patch covers stays zero, and a later patch overwrites an earlier one. A patch has
// to end within size, because the copy does not check it.
Bytes assemble(size_t size, std::initializer_list<Patch> patches) {
  Bytes out(size, 0);
  for (const Patch& p : patches) {
    const Bytes b = hexBytes(p.hex);
    std::memcpy(out.data() + p.offset, b.data(), b.size());
  }
  return out;
}

// The fields run from second to year, the order in which the card stores them. This one appears in
// the hex below as 1e 2d 0c 0f 06 e8 07, where e8 07 is 2024 with its low byte first.
const SaveTime kCreated{30, 45, 12, 15, 6, 2024};
const SaveTime kModified{1, 2, 3, 4, 5, 2025};

// A .psu of the save "BATEST-PSU" holding the 3-byte file "F", assembled by
// hand: three folder entries, one file entry, the data and its padding.
Bytes handPsu() {
  // 3072 is four entries of 512 bytes plus one data block of 1024.
  return assemble(3072, {
                            // entry 0: the save's folder
                            {0, "27 84"},                        // mode 0x8427
                            {4, "03 00 00 00"},                  // 1 file + "." + ".."
                            {8, "00 1e 2d 0c 0f 06 e8 07"},      // created 12:45:30 15/6/2024
                            {24, "00 01 02 03 04 05 e9 07"},     // modified 03:02:01 4/5/2025
                            {64, "42 41 54 45 53 54 2d 50 53 55"},  // "BATEST-PSU"
                            // entry 1: "."
                            {512, "27 84"},
                            {512 + 8, "00 1e 2d 0c 0f 06 e8 07"},
                            {512 + 24, "00 01 02 03 04 05 e9 07"},
                            {512 + 64, "2e"},
                            // entry 2: ".."
                            {1024, "27 84"},
                            {1024 + 8, "00 1e 2d 0c 0f 06 e8 07"},
                            {1024 + 24, "00 01 02 03 04 05 e9 07"},
                            {1024 + 64, "2e 2e"},
                            // entry 3: the file
                            {1536, "17 84"},                     // mode 0x8417
                            {1536 + 4, "03 00 00 00"},           // 3 bytes
                            {1536 + 8, "00 00 00 09 01 01 d1 07"},   // created 09:00:00 1/1/2001
                            {1536 + 24, "00 00 00 0a 02 02 d2 07"},  // modified 10:00:00 2/2/2002
                            {1536 + 64, "46"},                   // "F"
                            // the data, then zeros to the next 1024
                            {2048, "78 79 7a"},
                        });
}

// The same save as handPsu, as the reader should return it. The two have to change together, since
// one test reads the bytes against this and writes this against the bytes.
Save handPsuSave() {
  Save s;
  s.name = "BATEST-PSU";
  s.mode = 0x8427;
  s.created = kCreated;
  s.modified = kModified;
  SaveFile f;
  f.name = "F";
  f.mode = 0x8417;
  f.data = {'x', 'y', 'z'};
  f.created = {0, 0, 9, 1, 1, 2001};
  f.modified = {0, 0, 10, 2, 2, 2002};
  s.files.push_back(f);
  return s;
}

std::string text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

}  // namespace

TEST(PsuFormat, HandAssembledFileReadsAndWritesTheSame) {
  const Bytes psu = handPsu();
  Save s;
  ASSERT_TRUE(readPsu(psu, s));
  const Save want = handPsuSave();
  EXPECT_EQ(s.name, want.name);
  EXPECT_EQ(s.mode, want.mode);
  EXPECT_EQ(s.created, kCreated);
  EXPECT_EQ(s.modified, kModified);
  ASSERT_EQ(s.files.size(), 1u);
  EXPECT_EQ(s.files[0].name, "F");
  EXPECT_EQ(s.files[0].mode, 0x8417);
  EXPECT_EQ(text(s.files[0].data), "xyz");
  EXPECT_EQ(s.files[0].created, want.files[0].created);
  EXPECT_EQ(s.files[0].modified, want.files[0].modified);

  zant::test::TempDir dir;
  const fs::path target = dir.path() / "out.psu";
  std::string error;
  ASSERT_TRUE(writePsu(want, target, error)) << error;
  // Comparing the whole file also covers what a Save does not hold: the "." and ".." entries,
  // which repeat the folder's times, and the zeros after the data.
  EXPECT_EQ(bytesOf(zant::test::readFile(target.string())), psu);
  // The writer works under a .part name first, and nothing of that name may remain after success.
  EXPECT_FALSE(fs::exists(dir.path() / "out.psu.part"));
}

TEST(PsuFormat, ReadsWhatTheTestWriterLaysOut) {
  struct Case {
    const char* what;
    std::vector<TestFile> files;
  };
  // The sizes sit on both sides of the 1024 boundary. A small file follows the large one, because
  // a wrong padding length shows up only in where the next entry is looked for.
  const Case cases[] = {
      {"no files", {}},
      {"exactly 1024 bytes, then another file", {{"a", std::string(1024, 'a')}, {"b", "bee"}}},
      {"1025 bytes, then another file", {{"a", std::string(1025, 'a')}, {"b", "bee"}}},
      {"empty files", {{"e1", ""}, {"e2", ""}, {"x", "x"}}},
  };
  for (const Case& c : cases) {
    TestSave ts{"BATEST-W", 0x8427, {}, {}, c.files};
    const Bytes psu = zant::test::buildPsu(ts);
    Save s;
    ASSERT_TRUE(readPsu(psu, s)) << c.what;
    ASSERT_EQ(s.files.size(), c.files.size()) << c.what;
    for (size_t i = 0; i < c.files.size(); ++i) {
      EXPECT_EQ(s.files[i].name, c.files[i].name) << c.what;
      EXPECT_EQ(text(s.files[i].data), c.files[i].data) << c.what;
    }
  }
  // No files: the file may end right after the three folder entries.
  EXPECT_EQ(zant::test::buildPsu({"BATEST-W", 0x8427, {}, {}, {}}).size(), 1536u);
}

TEST(PsuFormat, PaddingFollowsEachFile) {
  Save s;
  s.name = "BATEST-PAD";
  // A full block, one byte more, nothing and a single byte: data that needs no padding, the
  // longest padding, no data at all, and a last file that is still padded.
  for (size_t n : {1024u, 1025u, 0u, 1u}) {
    SaveFile f;
    f.name = "f" + std::to_string(n);
    f.data.assign(n, 0xAB);
    s.files.push_back(f);
  }
  zant::test::TempDir dir;
  std::string error;
  ASSERT_TRUE(writePsu(s, dir.path() / "p.psu", error)) << error;
  const Bytes b = bytesOf(zant::test::readFile(dir.file("p.psu")));
  // 1536 + (512 + 1024) + (512 + 2048) + 512 + (512 + 1024)
  ASSERT_EQ(b.size(), 1536u + 1536 + 2560 + 512 + 1536);
  // 0x17 is the low byte of mode 0x8417, so finding it shows that a file entry starts at this
  // offset.
  EXPECT_EQ(b[1536], 0x17);                       // the first file entry
  EXPECT_EQ(b[1536 + 512 + 1023], 0xAB);          // its last byte, no padding
  EXPECT_EQ(b[3072], 0x17);                       // the next entry straight after
  // The second entry is at 3072 and its data at 3584, so this is offset 4608, the first byte of
  // its second block.
  EXPECT_EQ(b[3072 + 512 + 1024], 0xAB);          // the 1025th byte
  EXPECT_EQ(b[3072 + 512 + 1025], 0x00);          // then 1023 zeros
  EXPECT_EQ(b[3072 + 512 + 2047], 0x00);
  // 5632 is 3072 plus an entry of 512 and two blocks of 1024. The empty file adds only its entry,
  // which puts the last one at 6144.
  EXPECT_EQ(b[5632], 0x17);                       // the empty file's entry
  EXPECT_EQ(b[6144], 0x17);                       // and the 1-byte file's, at once
  Save back;
  ASSERT_TRUE(readPsu(b, back));
  ASSERT_EQ(back.files.size(), 4u);
  EXPECT_EQ(back.files[1].data.size(), 1025u);
  EXPECT_EQ(back.files[3].data, std::vector<uint8_t>{0xAB});
}

TEST(PsuFormat, BrokenFilesAreRefused) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything and work only
    // on the bytes passed in.
    void (*change)(Bytes&);
    bool ok;
  };
  // The offsets follow handPsu: entries at 0, 512, 1024 and 1536, data at 2048. Cutting to 2051
  // leaves just the 3 data bytes, which is accepted. A stated length of 1024 uses up the file
  // exactly and 1025 is one too many. Writing 0x04 to byte 1 turns mode 0x8427 into 0x0427, which
  // lacks the 0x8000 bit, and clearing byte 1024 + 65 shortens ".." to ".".
  const Case cases[] = {
      {"as assembled", [](Bytes&) {}, true},
      {"the last file's padding cut off", [](Bytes& b) { b.resize(2051); }, true},
      {"shorter than the three folder entries", [](Bytes& b) { b.resize(1535); }, false},
      {"first entry not a folder", [](Bytes& b) { b[0] = 0x17; }, false},
      {"first entry does not exist", [](Bytes& b) { b[1] = 0x04; }, false},
      {"first entry with a length below 2", [](Bytes& b) { putLe32(b, 4, 1); }, false},
      {"second entry not \".\"", [](Bytes& b) { b[512 + 64] = 'x'; }, false},
      {"third entry named \".\"", [](Bytes& b) { b[1024 + 65] = 0; }, false},
      {"third entry not a folder", [](Bytes& b) { b[1024] = 0x17; }, false},
      {"file entry that is a folder", [](Bytes& b) { b[1536] = 0x27; }, false},
      {"file longer than the bytes after it", [](Bytes& b) { putLe32(b, 1536 + 4, 1025); }, false},
      {"file running to the end exactly", [](Bytes& b) { putLe32(b, 1536 + 4, 1024); }, true},
      {"one entry more than there is", [](Bytes& b) { putLe32(b, 4, 4); }, false},
      {"a huge entry count", [](Bytes& b) { putLe32(b, 4, 0xFFFFFFFF); }, false},
      {"file entry cut short", [](Bytes& b) { b.resize(1536 + 511); }, false},
  };
  for (const Case& c : cases) {
    // Every row starts from a fresh copy, so no change carries over to the next one.
    Bytes b = handPsu();
    c.change(b);
    Save s;
    EXPECT_EQ(readPsu(b, s), c.ok) << c.what;
  }
}

TEST(PsuFormat, WriterFillsUnsetTimesWithTheCardClock) {
  Save s;
  s.name = "BATEST-NOW";
  s.mode = 0x8427;
  SaveFile f;
  f.name = "data";
  f.mode = 0;  // none given: written as 0x8417
  f.data = {1, 2, 3};
  s.files.push_back(f);
  // The copy sets its mode and only one of its two times, to show that given values are kept while
  // the missing time is still filled in.
  SaveFile g = f;
  g.name = "keeps";
  g.mode = 0x8497;
  g.created = {5, 5, 5, 5, 5, 2005};
  s.files.push_back(g);

  zant::test::TempDir dir;
  std::string error;
  // The clock is read on both sides of the write, and either reading is accepted, so a second that
  // ticks over in between does not fail the test.
  const SaveTime before = cardClockNow();
  ASSERT_TRUE(writePsu(s, dir.path() / "now.psu", error)) << error;
  const SaveTime after = cardClockNow();
  Save back;
  ASSERT_TRUE(readPsu(bytesOf(zant::test::readFile(dir.file("now.psu"))), back));
  const auto isNow = [&](const SaveTime& t) { return t == before || t == after; };
  EXPECT_TRUE(isNow(back.created));
  EXPECT_TRUE(isNow(back.modified));
  EXPECT_TRUE(isNow(back.files[0].created));
  EXPECT_TRUE(isNow(back.files[0].modified));
  EXPECT_EQ(back.files[0].mode, 0x8417);
  EXPECT_EQ(back.files[1].mode, 0x8497);
  EXPECT_EQ(back.files[1].created, (SaveTime{5, 5, 5, 5, 5, 2005}));
  // This time was left unset although the file's created time was given, so each of the two is
  // filled on its own.
  EXPECT_TRUE(isNow(back.files[1].modified));

  // The card clock runs nine hours ahead of UTC.
  const std::time_t t = std::time(nullptr) + 9 * 3600;
  std::tm parts{};
  // Breaking the shifted time down as UTC keeps the machine's own time zone out of the expected
  // value.
  gmtime_r(&t, &parts);
  const SaveTime now = cardClockNow();
  // tm_year counts from 1900 and tm_mon from 0. Minutes and seconds are not compared, because the
  // two clocks are read one after the other.
  EXPECT_EQ(now.year, parts.tm_year + 1900);
  EXPECT_EQ(now.month, parts.tm_mon + 1);
  EXPECT_EQ(now.day, parts.tm_mday);
  EXPECT_EQ(now.hour, parts.tm_hour);
}

TEST(PsuFormat, WriteFailuresLeaveNothingBehind) {
  zant::test::TempDir dir;
  Save s = handPsuSave();
  std::string error;

  // Neither parent folder exists. The writer has to fail and not create them, which the check on
  // "no" confirms.
  const fs::path missing = dir.path() / "no" / "such" / "x.psu";
  EXPECT_FALSE(writePsu(s, missing, error));
  EXPECT_EQ(error, "cannot write " + missing.string());
  EXPECT_FALSE(fs::exists(dir.path() / "no"));

  // A folder in the target's place: the rename fails, the .part goes.
  const fs::path folder = dir.path() / "taken.psu";
  fs::create_directory(folder);
  EXPECT_FALSE(writePsu(s, folder, error));
  // rfind with position 0 tests only the start of the string. The rest of the message is the
  // reason for the failure, whose wording is left open; the next check only asks that there is
  // one.
  EXPECT_EQ(error.rfind("cannot write " + folder.string() + ": ", 0), 0u) << error;
  EXPECT_GT(error.size(), ("cannot write " + folder.string() + ": ").size());
  EXPECT_FALSE(fs::exists(dir.path() / "taken.psu.part"));

  // A bad name is refused before anything is written.
  s.files[0].name = "../escape";
  const fs::path target = dir.path() / "bad.psu";
  EXPECT_FALSE(writePsu(s, target, error));
  // The message quotes the name exactly as given and names the save it belongs to.
  EXPECT_EQ(error, "the save BATEST-PSU has a file named \"../escape\", which a card cannot have");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(dir.path() / "bad.psu.part"));

  // An existing target is replaced whole.
  zant::test::writeFile(target.string(), std::string(9000, 'o'));
  // Brings back the valid file name. The old target is 9000 bytes and the new content 3072, so an
  // overwrite in place would leave a tail that the comparison finds.
  s = handPsuSave();
  ASSERT_TRUE(writePsu(s, target, error));
  EXPECT_EQ(bytesOf(zant::test::readFile(target.string())), handPsu());
}

namespace {

// A .max whose stream is all zero bits. As worked out for the decoder, 64
// bytes of it are 60 zeros, then 00 01 02 03: one entry (count 0, empty name)
// followed by bytes nobody reads. The stream needs 9 bytes: one past the
// 8-byte margin when the stream is empty.
Bytes zeroStreamMax(uint32_t compressedSize, size_t streamBytes, uint32_t files = 1) {
  // The stream itself needs no patch, because the bytes after the 92-byte header are already zero.
  Bytes b = assemble(92 + streamBytes, {
                                           {0, "50 73 32 50 6f 77 65 72 53 61 76 65"},  // "Ps2PowerSave"
                                           {12, "de ad be ef"},                         // not read
                                           {16, "42 41 54 45 53 54 2d 4d 41 58"},       // "BATEST-MAX"
                                           {48, "ff ff ff ff"},                         // not read
                                           {88, "40 00 00 00"},                         // 64 bytes decompressed
                                       });
  putLe32(b, 80, compressedSize);
  putLe32(b, 84, files);
  return b;
}

}  // namespace

TEST(MaxFormat, StreamLengthFromTheHeader) {
  struct Case {
    const char* what;
    uint32_t compressed;
    bool ok;
  };
  // The file holds one stream byte in each row and states 64 decompressed bytes. The size field
  // counts 4 more than the stream, so 5 means one byte and 4 means none. A value below 4, past the
  // file or equal to the decompressed size gives no usable length, and the reader takes all the
  // bytes there are.
  const Case cases[] = {
      {"compressed size equal to the decompressed size: every byte", 64, true},
      {"compressed size 4: an empty stream", 4, false},
      {"compressed size 5: one byte, as many as there are", 5, true},
      {"compressed size below 4: every byte", 3, true},
      {"compressed size past the file: every byte", 0xFFFFFFFF, true},
  };
  for (const Case& c : cases) {
    Save s;
    // Starts non-empty to show that a successful read clears the text.
    std::string error = "stale";
    const bool ok = readMax(zeroStreamMax(c.compressed, 1), s, error);
    EXPECT_EQ(ok, c.ok) << c.what;
    if (ok) {
      EXPECT_TRUE(error.empty()) << c.what;
      EXPECT_EQ(s.name, "BATEST-MAX");
      // The assembled file states no mode and no time, so both modes checked here are the reader's
      // own and the times stay unset.
      EXPECT_EQ(s.mode, 0x8427);
      EXPECT_TRUE(s.created.unset());
      ASSERT_EQ(s.files.size(), 1u);
      EXPECT_EQ(s.files[0].name, "");
      EXPECT_TRUE(s.files[0].data.empty());
      EXPECT_EQ(s.files[0].mode, 0x8417);
    } else {
      EXPECT_EQ(error, "the Action Replay MAX save is damaged") << c.what;
    }
  }
}

TEST(MaxFormat, HeaderChecks) {
  struct Case {
    const char* what;
    void (*change)(Bytes&);
    bool ok;
  };
  // 0x4000001 is one byte more than 64 MiB. With two files stated, the first entry ends at 36 and
  // the second would start at 40, so its header would run to 76, past the 64 decompressed bytes.
  const Case cases[] = {
      {"as assembled", [](Bytes&) {}, true},
      {"no files: an empty save", [](Bytes& b) { putLe32(b, 84, 0); }, true},
      {"shorter than the header", [](Bytes& b) { b.resize(91); }, false},
      {"magic changed", [](Bytes& b) { b[11] = 'E'; }, false},
      {"decompressed size above 64 MiB", [](Bytes& b) { putLe32(b, 88, 0x4000001); }, false},
      {"1025 files", [](Bytes& b) { putLe32(b, 84, 1025); }, false},
      {"more files than the stream holds", [](Bytes& b) { putLe32(b, 84, 2); }, false},
  };
  for (const Case& c : cases) {
    // Compressed size 64 equals the stated decompressed size, so the reader takes the single
    // stream byte whatever the row changes elsewhere.
    Bytes b = zeroStreamMax(64, 1);
    c.change(b);
    Save s;
    std::string error;
    EXPECT_EQ(readMax(b, s, error), c.ok) << c.what;
    if (!c.ok) {
      EXPECT_EQ(error, "the Action Replay MAX save is damaged") << c.what;
    }
  }
}

TEST(MaxFormat, EntriesAreAlignedSoTheirOffsetPlusEightIsAMultipleOf16) {
  // Laid out by hand: "A" with 64 bytes ends at 100, so "B" starts at 104;
  // "B" with 60 bytes ends at 104 + 36 + 60 = 200, and 200 + 8 is a multiple
  // of 16: "C" starts at 200 at once.
  Bytes stream(36, 0);
  // The entry header is a 32-bit length and then the name from offset 4, 36 bytes together.
  putLe32(stream, 0, 64);
  stream[4] = 'A';
  stream.insert(stream.end(), 64, 'a');  // 36 + 64 = 100
  // Filler other than zero, so a reader that looked for "B" at 100 would take 0xEE bytes for its
  // length and fail.
  stream.insert(stream.end(), 4, 0xEE);  // padding to 104, never read
  Bytes b(36, 0);
  putLe32(b, 0, 60);
  b[4] = 'B';
  stream.insert(stream.end(), b.begin(), b.end());
  stream.insert(stream.end(), 60, 'b');  // ends at 200
  Bytes c(36, 0);
  putLe32(c, 0, 2);
  c[4] = 'C';
  stream.insert(stream.end(), c.begin(), c.end());
  stream.insert(stream.end(), {'c', 'c'});  // ends at 238; the last entry's padding left out
  ASSERT_EQ(stream.size(), 238u);

  const Bytes packed = zant::test::lzariEncode(stream);
  Bytes file(92, 0);
  std::memcpy(file.data(), "Ps2PowerSave", 12);
  std::memcpy(file.data() + 16, "BATEST-ALIGN", 12);
  // The stated size leaves out the three bytes added at the end of the file, which the reader must
  // not feed to the decoder.
  putLe32(file, 80, uint32_t(packed.size() + 4));
  putLe32(file, 84, 3);
  putLe32(file, 88, uint32_t(stream.size()));
  file.insert(file.end(), packed.begin(), packed.end());
  file.insert(file.end(), {0x99, 0x99, 0x99});  // past the stated stream

  Save s;
  std::string error;
  ASSERT_TRUE(readMax(file, s, error)) << error;
  EXPECT_EQ(s.name, "BATEST-ALIGN");
  ASSERT_EQ(s.files.size(), 3u);
  EXPECT_EQ(s.files[0].name, "A");
  EXPECT_EQ(text(s.files[0].data), std::string(64, 'a'));
  EXPECT_EQ(s.files[1].name, "B");
  EXPECT_EQ(text(s.files[1].data), std::string(60, 'b'));
  EXPECT_EQ(s.files[2].name, "C");
  EXPECT_EQ(text(s.files[2].data), "cc");

  // A count past the stream's end is damage.
  putLe32(stream, 0, 203);
  // The stream holds 238 bytes and the first header takes 36, so at most 202 can follow; 203 is
  // one too many.
  const Bytes packed2 = zant::test::lzariEncode(stream);
  // Drops the old packed stream and keeps the header. The decompressed size stays right, because
  // only a length inside the stream changed and not the stream's own size.
  file.resize(92);
  putLe32(file, 80, uint32_t(packed2.size() + 4));
  file.insert(file.end(), packed2.begin(), packed2.end());
  EXPECT_FALSE(readMax(file, s, error));
  putLe32(stream, 0, 202);  // exactly to the end: fine, the one file
  const Bytes packed3 = zant::test::lzariEncode(stream);
  file.resize(92);
  putLe32(file, 80, uint32_t(packed3.size() + 4));
  // "A" now covers everything up to the end of the stream, so no other entry is left to count.
  putLe32(file, 84, 1);
  file.insert(file.end(), packed3.begin(), packed3.end());
  ASSERT_TRUE(readMax(file, s, error)) << error;
  EXPECT_EQ(s.files[0].data.size(), 202u);
}

TEST(MaxFormat, WrittenByTheTestWriterReadsBack) {
  TestSave ts{"BATEST-MAXRT", 0x8427, {}, {}, {}};
  // 36 + 964 = 1000, and 1000 + 8 is a multiple of 16, so the next entry follows without padding.
  // The empty file after it ends at 1036 and gets 12 bytes, up to 1048.
  ts.files.push_back({"icon.sys", std::string(964, 'I')});
  ts.files.push_back({"empty", ""});
  std::string mixed;
  // Runs of twelve equal letters, broken by a byte that changes, give the encoder both repeats and
  // single bytes to deal with.
  for (int i = 0; i < 3000; ++i) mixed.push_back(char(i % 13 == 0 ? i : 'm'));
  ts.files.push_back({"data", mixed});
  Save s;
  std::string error;
  ASSERT_TRUE(readMax(zant::test::buildMax(ts), s, error)) << error;
  ASSERT_EQ(s.files.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(s.files[i].name, ts.files[i].name);
    EXPECT_EQ(text(s.files[i].data), ts.files[i].data);
  }
}

namespace {

// A SharkPort save assembled by hand: the folder "BATEST-SPS" and the file
// "G" of 2 bytes whose entry header is 100 bytes long.
Bytes handSharkPort() {
  // The sum gives the offsets used below: 21 bytes up to the first field, three 4-byte lengths and
  // the 2 bytes of "TT" with 4 unread bytes reach 39, the folder's header ends at 137, the file's
  // at 237, and the file at 239.
  Bytes b = assemble(21 + 3 * 4 + 2 + 4 + 98 + 100 + 2, {
      {0, "0d 00 00 00"},                             // 13
      {4, "53 68 61 72 6b 50 6f 72 74 53 61 76 65"},  // "SharkPortSave"
      {17, "01 02 03 04"},                            // not read
      {21, "00 00 00 00"},                            // first field: empty
      {25, "02 00 00 00 54 54"},                      // second field: 2 bytes "TT"
      {31, "00 00 00 00"},                            // third field: empty
      {35, "aa bb cc dd"},                            // not read
      // the folder's entry header at 39
      {39, "62 00"},                                  // 98 bytes
      {39 + 2, "42 41 54 45 53 54 2d 53 50 53"},      // "BATEST-SPS"
      {39 + 66, "03 00 00 00"},                       // 3 entries
      {39 + 70, "99 99 99 99 99 99 99 99"},           // not read
      {39 + 78, "84 27"},                             // mode 0x8427, high byte first
      {39 + 82, "00 1e 2d 0c 0f 06 e8 07"},           // created 12:45:30 15/6/2024
      {39 + 90, "00 01 02 03 04 05 e9 07"},           // modified
      // the file's entry header at 137, 100 bytes
      {137, "64 00"},
      {137 + 2, "47"},                                // "G"
      {137 + 66, "02 00 00 00"},                      // 2 bytes
      {137 + 78, "84 17"},                            // mode 0x8417
      {137 + 98, "77 77"},                            // inside the header: not data
      // the data at 237
      {237, "67 68"},
  });
  return b;
}

}  // namespace

TEST(SharkPortFormat, HandAssembledFile) {
  Save s;
  std::string error = "stale";
  ASSERT_TRUE(readSharkPort(handSharkPort(), s, error)) << error;
  EXPECT_TRUE(error.empty());
  EXPECT_EQ(s.name, "BATEST-SPS");
  EXPECT_EQ(s.mode, 0x8427);
  EXPECT_EQ(s.created, kCreated);
  EXPECT_EQ(s.modified, kModified);
  ASSERT_EQ(s.files.size(), 1u);
  EXPECT_EQ(s.files[0].name, "G");
  EXPECT_EQ(s.files[0].mode, 0x8417);
  // This also shows that the stated header size is used: data taken after a fixed 98 bytes would
  // be the 77 77 inside the header, which reads "ww".
  EXPECT_EQ(text(s.files[0].data), "gh");
}

TEST(SharkPortFormat, DamageTable) {
  const std::string damaged = "the SharkPort / X-Port save is damaged";
  // A folder among the files has its own message, because such a file is well formed but holds
  // something a save cannot have.
  const std::string folderInside = "the SharkPort / X-Port save has a folder inside, which a save cannot have";
  struct Case {
    const char* what;
    void (*change)(Bytes&);
    std::string error;
  };
  // The folder's header is at 39, the file's at 137 and the end at 239. A header of 200 bytes
  // would reach 337, and 3 data bytes from 237 would reach 240. Offset 79 in a header is the low
  // byte of the mode, so 0x27 there turns a file into a folder and 0x17 the reverse.
  const Case cases[] = {
      {"shorter than the magic", [](Bytes& b) { b.resize(20); }, damaged},
      {"count not 13", [](Bytes& b) { b[0] = 12; }, damaged},
      {"magic changed", [](Bytes& b) { b[16] = 'E'; }, damaged},
      {"a field longer than the file", [](Bytes& b) { putLe32(b, 25, 1000); }, damaged},
      {"the file's entry is a folder", [](Bytes& b) { b[137 + 79] = 0x27; }, folderInside},
      {"the folder's entry is a file", [](Bytes& b) { b[39 + 79] = 0x17; }, damaged},
      {"the folder says fewer than 2 entries", [](Bytes& b) { putLe32(b, 39 + 66, 1); }, damaged},
      {"one entry more than there is", [](Bytes& b) { putLe32(b, 39 + 66, 4); }, damaged},
      {"an entry header below 98 bytes", [](Bytes& b) { putLe16(b, 137, 97); }, damaged},
      {"an entry header past the end", [](Bytes& b) { putLe16(b, 137, 200); }, damaged},
      {"data past the end", [](Bytes& b) { putLe32(b, 137 + 66, 3); }, damaged},
      {"the data exactly to the end", [](Bytes&) {}, ""},
  };
  for (const Case& c : cases) {
    Bytes b = handSharkPort();
    c.change(b);
    Save s;
    std::string error;
    // An empty expected text also means that the read has to succeed.
    EXPECT_EQ(readSharkPort(b, s, error), c.error.empty()) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
  }
}

// The entry reader moves the position past the header by its stated size, 98 and then 100, and
// leaves the data for the caller to take. On failure the position must stay as it was.
TEST(SharkPortFormat, EntryReaderLeavesThePositionOnFailure) {
  const Bytes b = handSharkPort();
  SharkPortEntry e;
  size_t at = 39;
  ASSERT_TRUE(readSharkPortEntry(b, at, e));
  EXPECT_EQ(at, 137u);
  ASSERT_TRUE(readSharkPortEntry(b, at, e));
  EXPECT_EQ(at, 237u);
  EXPECT_EQ(e.mode, 0x8417);
  EXPECT_EQ(e.length, 2u);
  // Leaves 97 bytes, one fewer than the shortest header.
  size_t end = b.size() - 97;
  EXPECT_FALSE(readSharkPortEntry(b, end, e));
  EXPECT_EQ(end, b.size() - 97);
  // A position already past the end has to be refused as well; subtracting it from the size
  // without a check would wrap to a huge unsigned number.
  size_t past = b.size() + 5;
  EXPECT_FALSE(readSharkPortEntry(b, past, e));
  EXPECT_EQ(past, b.size() + 5);
}

TEST(SharkPortFormat, WrittenByTheTestWriterReadsBack) {
  // All the times differ from each other, so a reader that mixed up created and modified, or the
  // folder and a file, would be noticed.
  TestSave ts{"BATEST-XPS", 0x8427, {1, 2, 3, 4, 5, 2010}, {6, 7, 8, 9, 10, 2011}, {}};
  ts.files.push_back({"one", "1", 0x8417, {1, 1, 1, 1, 1, 2001}, {2, 2, 2, 2, 2, 2002}});
  // The second file leaves its times unset and has a different mode from the first. Its 5000 bytes
  // follow directly on its header, since this format has no padding.
  ts.files.push_back({"two", std::string(5000, 't'), 0x8497});
  Save s;
  std::string error;
  ASSERT_TRUE(readSharkPort(zant::test::buildSharkPort(ts), s, error)) << error;
  EXPECT_EQ(s.created, (SaveTime{1, 2, 3, 4, 5, 2010}));
  ASSERT_EQ(s.files.size(), 2u);
  EXPECT_EQ(s.files[0].created, (SaveTime{1, 1, 1, 1, 1, 2001}));
  EXPECT_EQ(s.files[0].modified, (SaveTime{2, 2, 2, 2, 2, 2002}));
  EXPECT_EQ(s.files[1].mode, 0x8497);
  EXPECT_EQ(text(s.files[1].data), ts.files[1].data);
}
