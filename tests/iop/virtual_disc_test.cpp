// The virtual disc against real readers: the launcher's own ISO 9660 reader
// walks it through readVirtualSector, and its sectors dumped to a file are
// described, listed and extracted by isoinfo.

#include "iop/virtual_disc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "launcher/disc.h"
#include "platform/bytes.h"
#include "stubs/disc_overlay.h"
#include "tests/support/disc_fixtures.h"
#include "tests/support/disc_host_double.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using zant::iop::IopVirtualDisc;
using zant::iop::IopVirtualDiscEntry;
using zant::iop::isoEntryLess;
using zant::iop::isoNameForPath;
using zant::iop::kDiscSectorBytes;
using zant::iop::normalizeIsoComponent;
using zant::test::patternBytes;
using zant::test::PlainDiscHost;
using zant::test::putFile;
using zant::test::TempDir;

using Sector = std::vector<uint8_t>;

// The buffer starts as 0xCC, so bytes the disc fails to write cannot pass for the zeros many
// checks expect. Without `ok` a failed read fails the test; with it the caller judges the result,
// and the returned bytes mean nothing after a failure.
Sector readSector(IopVirtualDisc& disc, uint32_t sector, bool* ok = nullptr) {
  Sector bytes(kDiscSectorBytes, 0xCC);
  const bool read = disc.readVirtualSector(sector, bytes.data());
  if (ok != nullptr) {
    *ok = read;
  } else {
    EXPECT_TRUE(read) << "sector " << sector;
  }
  return bytes;
}

using zant::bytes::load16;
using zant::bytes::load32;
// ISO 9660 stores many numbers twice, little-endian and then big-endian. These two read the second
// copy by swapping the bytes of a little-endian load.
uint32_t be32(const uint8_t* p) { return __builtin_bswap32(load32(p)); }
uint16_t be16(const uint8_t* p) { return __builtin_bswap16(load16(p)); }

// The launcher's reader over the disc's sectors.
zant::launcher::ImageReader readerOn(IopVirtualDisc& disc) {
  // Holds a reference to the disc, which must outlive the returned reader. Byte ranges are cut at
  // sector borders: 4,096 bytes from offset 2,050 are copied as 2,046, 2,048 and 2.
  return [&disc](uint64_t offset, void* buffer, uint64_t length) {
    auto* out = static_cast<uint8_t*>(buffer);
    Sector sector(kDiscSectorBytes);
    while (length > 0) {
      const uint64_t index = offset / kDiscSectorBytes, within = offset % kDiscSectorBytes;
      // The check comes before the cast: an index above 32 bits would otherwise be cut down and
      // read some unrelated low sector.
      if (index > UINT32_MAX || !disc.readVirtualSector(uint32_t(index), sector.data())) return false;
      const uint64_t n = std::min<uint64_t>(length, kDiscSectorBytes - within);
      std::memcpy(out, sector.data() + within, n);
      out += n;
      offset += n;
      length -= n;
    }
    return true;
  };
}

void dumpImage(IopVirtualDisc& disc, const fs::path& image) {
  // Comes first because volumeSectors() depends on the finished layout. The ASSERT macros need a
  // function returning void, so failures are reported through the test and not through a result.
  ASSERT_TRUE(disc.buildVirtualDisc());
  std::ofstream out(image, std::ios::binary | std::ios::trunc);
  for (uint32_t s = 0; s < disc.volumeSectors(); ++s) {
    const Sector bytes = readSector(disc, s);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  ASSERT_TRUE(out.good());
}

// Equal byte strings; a failure names the sizes and the first difference.
::testing::AssertionResult sameBytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  // Ends as the length of the common start. When one string is the beginning of the other, that is
  // the length of the shorter one.
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return ::testing::AssertionFailure() << got.size() << " bytes where " << want.size() << " were wanted, first difference at "
                                       << at;
}

std::string isoinfo(const std::vector<std::string>& args) {
  // The path serves both as the program to run and as its own argv[0]. A non-zero exit is recorded
  // as a failure together with the tool's error text, and whatever it printed is still returned.
  std::vector<std::string> argv{"/usr/bin/isoinfo"};
  argv.insert(argv.end(), args.begin(), args.end());
  const zant::test::ProcessResult r = zant::test::runProcess(argv[0], argv);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

// The entry of a host path below the root, or null.
const IopVirtualDiscEntry* entryOf(const IopVirtualDisc& disc, const fs::path& host) {
  // The pointer leads into the disc's own entry list, so it must not be used after a reset, which
  // empties that list.
  for (const IopVirtualDiscEntry& e : disc.entries())
    if (fs::path(e.hostPath) == host) return &e;
  return nullptr;
}

// The basic disc: SYSTEM.CNF and DATA/a.bin.
struct BasicDisc {
  TempDir dir;
  // Uses `dir`, and `host` and `disc` below use `root` and `host` in turn, so the declaration
  // order of these members must be kept.
  fs::path root = dir.path() / "disc";
  std::string systemCnf = "BOOT2 = cdrom0:\\SLUS_999.17;1\nVER = 1.00\n";
  std::string aBin = patternBytes(3000, 1);
  PlainDiscHost host{root.string()};
  IopVirtualDisc disc{host};

  // The files are written after `disc` has been constructed. That works because the folder is not
  // scanned until the first build or lookup.
  BasicDisc() {
    putFile(root / "SYSTEM.CNF", systemCnf);
    putFile(root / "DATA" / "a.bin", aBin);
  }
};

TEST(VirtualDiscNames, IsoNameForPath) {
  const std::string accented = "caf\xC3\xA9.bin";  // "café.bin" in UTF-8
  // Names are upper-cased and each byte of a non-ASCII letter becomes '_', so the two bytes of "é"
  // give "CAF__". The name is then cut to 200 characters, and ";1" is added to a file whose
  // remaining name holds no ';'. Because the cut comes first, a versioned name can reach 202
  // characters.
  const struct {
    std::string host;
    bool folder;
    std::string want;
  } cases[] = {
      {"/x/a.bin", false, "A.BIN;1"},
      {"/x/data", true, "DATA"},
      {"rel/System.Cnf", false, "SYSTEM.CNF;1"},
      {"/x/" + accented, false, "CAF__.BIN;1"},
      {"/x/odd;name.txt", false, "ODD;NAME.TXT"},
      {"/x/v;2", true, "V;2"},
      {"/x/" + std::string(250, 'q'), false, std::string(200, 'Q') + ";1"},
      {"/x/" + std::string(250, 'q'), true, std::string(200, 'Q')},
      // the ';' lies beyond the cut, so the version is added
      {"/x/" + std::string(200, 'q') + ";x", false, std::string(200, 'Q') + ";1"},
  };
  for (const auto& c : cases) EXPECT_EQ(isoNameForPath(c.host, c.folder), c.want) << c.host;
}

TEST(VirtualDiscNames, NormalizeAndOrder) {
  // A version is cut when the text ends in ';' followed by digits alone, and just the last one
  // goes: "a;1;2" becomes "A;1". A bare ';' or ";1x" is no version and stays, as does the rest of
  // a name such as "odd;name.txt".
  const std::pair<std::string, std::string> normal[] = {
      {"a.bin;1", "A.BIN"}, {"A.BIN;12", "A.BIN"}, {"a.bin", "A.BIN"}, {"a.bin;", "A.BIN;"},
      {"odd;name.txt", "ODD;NAME.TXT"}, {"a;1;2", "A;1"}, {"a;1x", "A;1X"}, {"", ""},
  };
  for (const auto& [text, want] : normal) EXPECT_EQ(normalizeIsoComponent(text), want) << text;

  auto entry = [](const std::string& name, bool folder) {
    IopVirtualDiscEntry e;
    e.hostPath = "/x/" + name;
    e.isFolder = folder;
    e.isoName = isoNameForPath(e.hostPath, folder);
    return e;
  };
  // (a, b): a sorts strictly before b.
  const struct {
    IopVirtualDiscEntry a, b;
  } before[] = {
      {entry("data", true), entry("system.cnf", false)},
      {entry("a", true), entry("a", false)},         // "A" is a prefix of "A;1"
      {entry("a.bin", false), entry("a", false)},    // '.' < ';'
      {entry("Z", false), entry("_", false)},        // 'Z' < '_', after upper-casing
      {entry("B", false), entry("\xC3\xA9", false)}, // accented letters sort as '_'
  };
  for (const auto& c : before) {
    // Both directions are tested, since a comparison that answered true each way would satisfy the
    // first check and still break a sort.
    EXPECT_TRUE(isoEntryLess(c.a, c.b)) << c.a.isoName << " < " << c.b.isoName;
    EXPECT_FALSE(isoEntryLess(c.b, c.a)) << c.b.isoName << " < " << c.a.isoName;
  }
  // Both become "A.BIN;1", and the comparison sees them as equal although their host paths differ.
  // Which of the two comes first must therefore be settled outside isoEntryLess.
  const IopVirtualDiscEntry upper = entry("A.BIN", false), lower = entry("a.bin", false);
  EXPECT_FALSE(isoEntryLess(upper, lower));
  EXPECT_FALSE(isoEntryLess(lower, upper));
}

TEST(VirtualDiscLayout, FolderWithSystemCnfAndData) {
  BasicDisc d;
  ASSERT_TRUE(d.disc.buildVirtualDisc());

  const std::vector<IopVirtualDiscEntry>& e = d.disc.entries();
  ASSERT_EQ(e.size(), 4u);
  // Entries follow the tree, a folder before its contents, and the sectors are handed out in the
  // same order: root directory at 20, DATA's directory at 21, the 3,000 bytes of a.bin at 22 and
  // 23, SYSTEM.CNF at 24. `parent` is an index into the entry list, and the root is its own
  // parent.
  const struct {
    std::string isoName;
    uint64_t parent;
    bool folder;
    uint32_t firstSector, size, sectorCount;
  } want[] = {
      {"", 0, true, 20, 2048, 1},
      {"DATA", 0, true, 21, 2048, 1},
      {"A.BIN;1", 1, false, 22, 3000, 2},
      {"SYSTEM.CNF;1", 0, false, 24, uint32_t(d.systemCnf.size()), 1},
  };
  for (size_t i = 0; i < e.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(e[i].isoName, want[i].isoName);
    EXPECT_EQ(e[i].parent, want[i].parent);
    EXPECT_EQ(e[i].isFolder, want[i].folder);
    EXPECT_EQ(e[i].firstSector, want[i].firstSector);
    EXPECT_EQ(e[i].size, want[i].size);
    EXPECT_EQ(e[i].sectorCount, want[i].sectorCount);
  }
  // Children are indices as well, in name order: DATA is entry 1 and SYSTEM.CNF entry 3, because
  // DATA's file takes number 2 in between.
  EXPECT_EQ(e[0].children, (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(e[1].children, (std::vector<uint64_t>{2}));
  EXPECT_EQ(d.disc.volumeSectors(), 32u);

  // The primary volume descriptor, field by field, both byte orders.
  const Sector pvd = readSector(d.disc, 16);
  EXPECT_EQ(pvd[0], 1);
  EXPECT_EQ(std::string(pvd.begin() + 1, pvd.begin() + 6), "CD001");
  EXPECT_EQ(pvd[6], 1);
  // Both identifiers are 32 characters wide and filled with spaces, not zeros: 10 + 22 here and 17
  // + 15 on the next line.
  EXPECT_EQ(std::string(pvd.begin() + 8, pvd.begin() + 40), "ZANTFORGED" + std::string(22, ' '));
  EXPECT_EQ(std::string(pvd.begin() + 40, pvd.begin() + 72), "ZANT VIRTUAL DISC" + std::string(15, ' '));
  // Each number is checked in both copies, little-endian first. A reader may use either one, so a
  // mismatch could go unnoticed with some readers and break others.
  EXPECT_EQ(load32(&pvd[80]), 32u);
  EXPECT_EQ(be32(&pvd[84]), 32u);
  for (size_t at : {120, 124}) {
    EXPECT_EQ(load16(&pvd[at]), 1);
    EXPECT_EQ(be16(&pvd[at + 2]), 1);
  }
  EXPECT_EQ(load16(&pvd[128]), 2048);
  EXPECT_EQ(be16(&pvd[130]), 2048);
  EXPECT_EQ(pvd[881], 1);
  // The root record at 156: the root's "." record.
  EXPECT_EQ(pvd[156], 34);
  // Offsets inside a directory record, counted from 156: the sector is at 2, the size at 10, the
  // flags at 25 (2 marks a directory), the name length at 32 and the name at 33. With a one-byte
  // name the record is 33 + 1 = 34 bytes long, and the name byte 0 means the directory itself.
  EXPECT_EQ(load32(&pvd[158]), 20u);
  EXPECT_EQ(be32(&pvd[162]), 20u);
  EXPECT_EQ(load32(&pvd[166]), 2048u);
  EXPECT_EQ(be32(&pvd[170]), 2048u);
  EXPECT_EQ(pvd[181], 2);
  EXPECT_EQ(pvd[188], 1);
  EXPECT_EQ(pvd[189], 0);
  // Every other byte is zero: no path tables, no dates, no other identifiers.
  for (size_t i = 0; i < pvd.size(); ++i) {
    // These are the ranges covered by the checks above. A field added to the descriptor has to be
    // added here too, or the scan below reports its bytes.
    const bool written = i <= 6 || (i >= 8 && i < 72) || (i >= 80 && i < 88) || (i >= 120 && i < 132) ||
                         (i >= 156 && i < 190) || i == 881;
    if (!written) {
      EXPECT_EQ(pvd[i], 0) << "descriptor byte " << i;
    }
  }

  const Sector terminator = readSector(d.disc, 17);
  EXPECT_EQ(terminator[0], 255);
  EXPECT_EQ(std::string(terminator.begin() + 1, terminator.begin() + 6), "CD001");
  EXPECT_EQ(terminator[6], 1);
  EXPECT_TRUE(std::all_of(terminator.begin() + 7, terminator.end(), [](uint8_t b) { return b == 0; }));

  // DATA's ".." record names the root; its child record carries zero dates.
  const Sector data = readSector(d.disc, 21);
  // A directory starts with two 34-byte records, its own at 0 and its parent's at 34, so the first
  // child begins at 68. The name byte 1 marks the parent record, whose sector must be the root's
  // 20.
  EXPECT_EQ(load32(&data[2]), 21u);
  EXPECT_EQ(data[34 + 32], 1);
  EXPECT_EQ(data[34 + 33], 1);
  EXPECT_EQ(load32(&data[34 + 2]), 20u);
  // Record lengths are rounded up to an even number. "A.BIN;1" has seven characters, so 33 + 7 =
  // 40 needs no filler byte.
  EXPECT_EQ(data[68], 33 + 7 + 0);  // 40: even already
  EXPECT_EQ(std::string(data.begin() + 68 + 33, data.begin() + 68 + 40), "A.BIN;1");
  EXPECT_TRUE(std::all_of(data.begin() + 68 + 18, data.begin() + 68 + 25, [](uint8_t b) { return b == 0; }));

  // Sectors without an extent read as zeros inside the volume and fail beyond it.
  for (uint32_t s : {0u, 15u, 18u, 19u, 25u, 31u}) {
    // 0 to 15 come before the descriptors, 18 and 19 lie between them and the root directory, and
    // 25 to 31 follow the last file up to the volume's 32 sectors.
    const Sector zero = readSector(d.disc, s);
    EXPECT_TRUE(std::all_of(zero.begin(), zero.end(), [](uint8_t b) { return b == 0; })) << s;
  }
  for (uint32_t s : {32u, 1000u, UINT32_MAX}) {
    bool ok = true;
    readSector(d.disc, s, &ok);
    EXPECT_FALSE(ok) << s;
  }
  // The file's second sector holds its last 952 bytes, the rest zero.
  const Sector tail = readSector(d.disc, 23);
  // 3,000 - 2,048 = 952 bytes are left for this sector. The recorded size stays 3,000, so a reader
  // can tell the zero filling from file data.
  EXPECT_EQ(std::string(tail.begin(), tail.begin() + 952), d.aBin.substr(2048));
  EXPECT_TRUE(std::all_of(tail.begin() + 952, tail.end(), [](uint8_t b) { return b == 0; }));
}

TEST(VirtualDiscLayout, IsoinfoDescribesTheVolume) {
  BasicDisc d;
  // Placed beside the "disc" folder and not in it, so the dump cannot become part of the disc it
  // is made from.
  const fs::path image = d.dir.path() / "dump.iso";
  dumpImage(d.disc, image);
  const std::string description = isoinfo({"-d", "-i", image.string()});
  for (const char* line : {"CD-ROM is in ISO 9660 format", "System id: ZANTFORGED", "Volume id: ZANT VIRTUAL DISC",
                           "Logical block size is: 2048", "Volume size is: 32", "Volume set size is: 1"})
    EXPECT_NE(description.find(line), std::string::npos) << line << "\n" << description;
}

// One fixture folder: what it holds and what the disc must show of it.
struct Listed {
  // The parameters hide the members of the same names, so each std::move takes from the parameter.
  // The default for `extracted` keeps the usual three-value rows short.
  Listed(std::string name, std::string isoPath, std::string bytes, std::string extracted = {})
      : name(std::move(name)), isoPath(std::move(isoPath)), bytes(std::move(bytes)), extracted(std::move(extracted)) {}
  std::string name;       // as the launcher lists it (version cut)
  std::string isoPath;    // for isoinfo -x; empty when it cannot be told apart
  std::string bytes;
  std::string extracted;  // what isoinfo -x writes when not `bytes`
};
// `make` fills the folders before the disc exists. `want` lists the files in the order the disc
// shows them, because the comparison goes index by index. `check` may be empty; it runs after all
// reads and therefore sees what the host logged and opened during them.
struct FolderCase {
  const char* label;
  std::function<void(const fs::path& root, const fs::path& overlay)> make;
  std::function<std::vector<Listed>()> want;
  std::function<void(IopVirtualDisc&, PlainDiscHost&, const fs::path& root, const fs::path& overlay)> check;
};

std::string fixedName(const char* prefix, int i, size_t length, const char* suffix) {
  std::string digits = std::to_string(i);
  // The zeros fill the name up to `length`: prefix "file_", suffix ".bin", i = 7 and length 30
  // give 30 - 5 - 4 - 1 = 20 zeros. The parts must fit into `length`, as the unsigned difference
  // would otherwise wrap to a huge count. Equal widths also make name order the same as number
  // order.
  const size_t pad = length - std::strlen(prefix) - std::strlen(suffix) - digits.size();
  return prefix + std::string(pad, '0') + digits + suffix;
}

// Content of the i-th file of a case, so that every file differs.
std::string content(int i) { return patternBytes(size_t(100 + 700 * i), uint32_t(i + 7)); }

std::vector<FolderCase> folderCases() {
  std::vector<FolderCase> cases;
  cases.push_back({"basic",
                   [](const fs::path& root, const fs::path&) {
                     putFile(root / "SYSTEM.CNF", content(0));
                     putFile(root / "DATA" / "a.bin", content(1));
                   },
                   [] {
                     return std::vector<Listed>{{"DATA/A.BIN", "/DATA/A.BIN;1", content(1)},
                                                {"SYSTEM.CNF", "/SYSTEM.CNF;1", content(0)}};
                   },
                   {}});
  cases.push_back({"sixty children of 30-character names",
                   [](const fs::path& root, const fs::path&) {
                     for (int i = 0; i < 60; ++i) putFile(root / fixedName("file_", i, 30, ".bin"), content(i % 5));
                   },
                   [] {
                     std::vector<Listed> want;
                     for (int i = 0; i < 60; ++i) {
                       const std::string name = fixedName("FILE_", i, 30, ".BIN");
                       want.push_back({name, "/" + name + ";1", content(i % 5)});
                     }
                     return want;
                   },
                   [](IopVirtualDisc& disc, PlainDiscHost&, const fs::path&, const fs::path&) {
                     // With ";1" a name has 32 characters, so its record is 65 bytes, rounded up
                     // to 66. Thirty of them after the first 68 bytes end exactly at 2,048, and
                     // the other thirty need a second sector. The directory therefore takes
                     // sectors 20 and 21, and the first file starts at 22.
                     EXPECT_EQ(disc.entries()[0].size, 4096u);
                     EXPECT_EQ(disc.entries()[0].sectorCount, 2u);
                     EXPECT_EQ(disc.entries()[1].firstSector, 22u);
                   }});
  cases.push_back({"folders whose records cross a sector boundary",
                   [](const fs::path& root, const fs::path&) {
                     for (int i = 0; i < 40; ++i) putFile(root / fixedName("dir_", i, 30, "") / "x.bin", content(1));
                   },
                   [] {
                     std::vector<Listed> want;
                     for (int i = 0; i < 40; ++i) {
                       const std::string name = fixedName("DIR_", i, 30, "");
                       want.push_back({name + "/X.BIN", "/" + name + "/X.BIN;1", content(1)});
                     }
                     return want;
                   },
                   [](IopVirtualDisc& disc, PlainDiscHost&, const fs::path&, const fs::path&) {
                     // 30 records of 64 bytes end at 1,988; the 31st starts the second sector.
                     const Sector first = readSector(disc, 20), second = readSector(disc, 21);
                     // The 60 bytes left are too few for a 64-byte record. A record may not cross
                     // a sector boundary, so the rest is zero and a reader has to move on to the
                     // next sector.
                     EXPECT_TRUE(std::all_of(first.begin() + 1988, first.end(), [](uint8_t b) { return b == 0; }));
                     // Folder names carry no version: 33 + 30 = 63, rounded up to 64. The record
                     // here belongs to number 30, the 31st counted from zero.
                     EXPECT_EQ(second[0], 64);
                     EXPECT_EQ(std::string(second.begin() + 33, second.begin() + 63), fixedName("DIR_", 30, 30, ""));
                   }});
  cases.push_back({"accented names",
                   [](const fs::path& root, const fs::path&) {
                     putFile(root / "caf\xC3\xA9.bin", content(2));
                     // The literals are split because a hex escape takes in every hex digit that
                     // follows: without the gap the 'b' of "ber" and the 'a' of "ana" would become
                     // part of the escape.
                     putFile(root / "\xC3\xBC" "ber" / "ma\xC3\xB1" "ana.txt", content(3));
                   },
                   [] {
                     return std::vector<Listed>{{"CAF__.BIN", "/CAF__.BIN;1", content(2)},
                                                {"__BER/MA__ANA.TXT", "/__BER/MA__ANA.TXT;1", content(3)}};
                   },
                   {}});
  cases.push_back({"a name holding ';'",
                   [](const fs::path& root, const fs::path&) {
                     putFile(root / "odd;name.txt", content(4));
                     putFile(root / "plain.txt", content(1));
                   },
                   [] {
                     // The launcher's reader cuts a name at its ';' and lists "ODD", while isoinfo
                     // needs the full name. No ";1" follows it, since the name already holds a
                     // ';'.
                     return std::vector<Listed>{{"ODD", "/ODD;NAME.TXT", content(4)},
                                                {"PLAIN.TXT", "/PLAIN.TXT;1", content(1)}};
                   },
                   [](IopVirtualDisc& disc, PlainDiscHost&, const fs::path&, const fs::path&) {
                     // The text after the ';' is not a number, so the lookup must not cut it off
                     // as a version.
                     const IopVirtualDiscEntry* odd = disc.findEntry("cdrom0:\\ODD;NAME.TXT");
                     ASSERT_NE(odd, nullptr);
                     EXPECT_EQ(odd->isoName, "ODD;NAME.TXT");
                   }});
  cases.push_back({"a case collision",
                   [](const fs::path& root, const fs::path&) {
                     putFile(root / "A.BIN", content(2));
                     putFile(root / "a.bin", content(3));
                     putFile(root / "b.bin", content(1));
                   },
                   [] {
                     // isoinfo writes every record of the name, in record order.
                     return std::vector<Listed>{{"A.BIN", "/A.BIN;1", content(2), content(2) + content(3)},
                                                {"A.BIN", "", content(3)},
                                                {"B.BIN", "/B.BIN;1", content(1)}};
                   },
                   [](IopVirtualDisc& disc, PlainDiscHost& host, const fs::path& root, const fs::path&) {
                     // Either spelling leads to the first of the two entries. The other one stays
                     // on the disc but has no name of its own left, and the single log line names
                     // its host path.
                     const IopVirtualDiscEntry* found = disc.findEntry("a.bin");
                     ASSERT_NE(found, nullptr);
                     EXPECT_EQ(fs::path(found->hostPath), root / "A.BIN");
                     ASSERT_EQ(host.logLines.size(), 1u);
                     EXPECT_NE(host.logLines[0].find((root / "a.bin").string()), std::string::npos) << host.logLines[0];
                     // Both keep their sectors: B.BIN lies after the two.
                     const IopVirtualDiscEntry* b = disc.findEntry("B.BIN");
                     ASSERT_NE(b, nullptr);
                     // 21 is the first sector after the one-sector root directory. The 1,500 bytes
                     // of A.BIN take one sector and the 2,200 bytes of a.bin take two, so B.BIN
                     // starts at 24.
                     EXPECT_EQ(b->firstSector, 21u + 1u + 2u);
                   }});
  cases.push_back({"symbolic links",
                   [](const fs::path& root, const fs::path&) {
                     putFile(root / "SYSTEM.CNF", content(0));
                     putFile(root / "DATA" / "a.bin", content(1));
                     // A link to a file, a link to a folder and a link to nothing: all three must
                     // be left out, although the first two have targets inside the disc folder.
                     fs::create_symlink(root / "SYSTEM.CNF", root / "LINK.CNF");
                     fs::create_directory_symlink(root / "DATA", root / "LINKDIR");
                     fs::create_symlink(root / "missing", root / "DANGLING");
                   },
                   [] {
                     return std::vector<Listed>{{"DATA/A.BIN", "/DATA/A.BIN;1", content(1)},
                                                {"SYSTEM.CNF", "/SYSTEM.CNF;1", content(0)}};
                   },
                   [](IopVirtualDisc& disc, PlainDiscHost&, const fs::path&, const fs::path&) {
                     EXPECT_EQ(disc.entries().size(), 4u);
                     EXPECT_EQ(disc.findEntry("LINK.CNF"), nullptr);
                   }});
  cases.push_back({"an overlay replacement",
                   [](const fs::path& root, const fs::path& overlay) {
                     putFile(root / "SYSTEM.CNF", content(0));
                     putFile(root / "DATA" / "a.bin", content(1));
                     // Spelled with other letter case than DATA/a.bin in the disc folder, so the
                     // replacement has to be matched without regard to case.
                     putFile(overlay / "data" / "A.BIN", content(4));
                     ASSERT_TRUE(DiscOverlay::setFolder(overlay));
                   },
                   [] {
                     return std::vector<Listed>{{"DATA/A.BIN", "/DATA/A.BIN;1", content(4)},
                                                {"SYSTEM.CNF", "/SYSTEM.CNF;1", content(0)}};
                   },
                   [](IopVirtualDisc& disc, PlainDiscHost& host, const fs::path&, const fs::path& overlay) {
                     const IopVirtualDiscEntry* a = disc.findEntry("DATA/A.BIN");
                     ASSERT_NE(a, nullptr);
                     EXPECT_EQ(a->isoName, "A.BIN;1");
                     EXPECT_EQ(a->firstSector, 22u);
                     EXPECT_EQ(a->size, content(4).size());
                     EXPECT_EQ(fs::path(a->hostPath), overlay / "data" / "A.BIN");
                     // The entry keeps its disc name and place while its host path leads to the
                     // overlay. A.BIN is the first file the readers above ask for, so the first
                     // file opened must be the replacement.
                     EXPECT_EQ(host.opened.front(), a->hostPath);
                   }});
  return cases;
}

TEST(VirtualDiscPeers, LauncherReaderAndIsoinfoAgree) {
  for (const FolderCase& c : folderCases()) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path root = dir.path() / "disc", overlay = dir.path() / "overlay";
    fs::create_directories(root);
    c.make(root, overlay);
    PlainDiscHost host(root.string());
    IopVirtualDisc disc(host);
    ASSERT_TRUE(disc.buildVirtualDisc());

    // The launcher's reader lists every file with its size and bytes.
    std::vector<zant::launcher::DiscFile> files;
    std::string error;
    const zant::launcher::ImageReader read = readerOn(disc);
    ASSERT_TRUE(zant::launcher::readIso(read, files, error)) << error;
    const std::vector<Listed> want = c.want();
    ASSERT_EQ(files.size(), want.size());
    // Both lists have the same length by now, and a file's position matters as much as its name:
    // the reader follows the order of the directory records.
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(want[i].name);
      EXPECT_EQ(files[i].name, want[i].name);
      ASSERT_EQ(files[i].size, want[i].bytes.size());
      // Allocated after the size has been compared with the expected one, so a wrong size ends the
      // test before it becomes a huge string.
      std::string bytes(files[i].size, '\0');
      ASSERT_TRUE(read(files[i].offset, bytes.data(), bytes.size()));
      EXPECT_TRUE(sameBytes(bytes, want[i].bytes));
    }

    // isoinfo lists the same files at the same places and extracts them.
    const fs::path image = dir.path() / "dump.iso";
    // Calls buildVirtualDisc a second time on a disc already built. This must not lay it out
    // again: the case collision below expects exactly one log line.
    dumpImage(disc, image);
    const std::vector<zant::test::ListedFile> listed = zant::test::isoinfoFiles(image);
    ASSERT_EQ(listed.size(), files.size());
    for (size_t i = 0; i < listed.size(); ++i) {
      EXPECT_EQ(listed[i].name, files[i].name);
      EXPECT_EQ(listed[i].offset, files[i].offset);
      EXPECT_EQ(listed[i].size, files[i].size);
    }
    for (const Listed& w : want)
      if (!w.isoPath.empty()) {
        EXPECT_TRUE(sameBytes(isoinfo({"-i", image.string(), "-x", w.isoPath}), w.extracted.empty() ? w.bytes : w.extracted))
            << w.isoPath;
      }

    if (c.check) c.check(disc, host, root, overlay);
    // The overlay folder is not tied to this disc, so it is cleared here; otherwise the next
    // folder case would be built with the replacements of the last.
    DiscOverlay::setFolder({});
  }
}

TEST(VirtualDiscLookup, PathsFindTheirEntries) {
  BasicDisc d;
  // The device may be "cdrom" or "cdrom0" in either case, or missing; any other device in the
  // table finds nothing. Both slashes separate, while empty and "." parts are skipped, so
  // "cdrom:/./data//a.bin" comes down to DATA and A.BIN. A ".." is refused even where it would
  // stay on the disc. Versions are ignored, so ";2" still finds ";1". An empty `want` is the
  // root's name, which differs from null.
  const struct {
    const char* path;
    const char* want;  // isoName of the entry found; null for none
  } cases[] = {
      {"cdrom0:\\DATA\\A.BIN;1", "A.BIN;1"},
      {"\\data\\a.bin", "A.BIN;1"},
      {"DATA/A.BIN;2", "A.BIN;1"},
      {"cdrom:/./data//a.bin", "A.BIN;1"},
      {"CDROM0:system.cnf", "SYSTEM.CNF;1"},
      {"cdrom0:\\DATA", "DATA"},
      {"cdrom0:", ""},
      {"cdrom:\\", ""},
      {"", nullptr},
      {"..\\X", nullptr},
      {"DATA\\..\\SYSTEM.CNF", nullptr},
      {"host0:x", nullptr},
      {"host0:SYSTEM.CNF", nullptr},
      {"mc0:DATA/A.BIN", nullptr},
      {"rom0:DATA", nullptr},
      {"C:\\DATA\\A.BIN", nullptr},
      {"DATA/A.BIN/X", nullptr},
      {"DATA/B.BIN", nullptr},
      {"A.BIN", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const IopVirtualDiscEntry* found = d.disc.findEntry(c.path);
    if (c.want == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->isoName, c.want);
    }
  }
  // Compares addresses: the lookup hands out the disc's own entries, not copies, and the root is
  // the first of them.
  EXPECT_EQ(d.disc.findEntry("cdrom0:"), &d.disc.entries()[0]);
  EXPECT_EQ(d.disc.findEntry("DATA/A.BIN"), entryOf(d.disc, d.root / "DATA" / "a.bin"));
}

TEST(VirtualDiscLifecycle, HostFilesOpenAtFirstReadAndCloseAtReset) {
  BasicDisc d;
  const IopVirtualDiscEntry* a = d.disc.findEntry("DATA/A.BIN");
  ASSERT_NE(a, nullptr);
  // The lookup has already built the disc, so laying it out took the size of each file without
  // opening one through the host. Descriptors and directories, read next, are made in memory.
  EXPECT_TRUE(d.host.opened.empty());
  readSector(d.disc, 16);
  readSector(d.disc, 20);
  EXPECT_TRUE(d.host.opened.empty());

  const Sector first = readSector(d.disc, 22), second = readSector(d.disc, 23);
  EXPECT_EQ(std::string(first.begin(), first.end()), d.aBin.substr(0, 2048));
  // Two sectors of one file, but a single open: the file stays open after its first read and is
  // used again.
  EXPECT_EQ(d.host.opened, (std::vector<std::string>{(d.root / "DATA" / "a.bin").string()}));
  EXPECT_EQ(d.host.openCount(), 1u);
  readSector(d.disc, 24);
  EXPECT_EQ(d.host.openCount(), 2u);

  // Closes both files and drops the entries, so the pointer `a` from before must not be used from
  // here on.
  d.disc.reset();
  EXPECT_EQ(d.host.closes, 2);
  EXPECT_EQ(d.host.openCount(), 0u);
  EXPECT_TRUE(d.disc.entries().empty());

  // After the reset the folder is laid out afresh: a file added since is there.
  putFile(d.root / "NEW.BIN", "new");
  // This lookup triggers the new build. NEW.BIN sorts after DATA, so A.BIN keeps sector 22.
  ASSERT_NE(d.disc.findEntry("NEW.BIN"), nullptr);
  readSector(d.disc, 22);
  // `opened` is a history and is not cleared by the reset: A.BIN and SYSTEM.CNF from before, and
  // A.BIN once more because its file had been closed.
  EXPECT_EQ(d.host.opened.size(), 3u);
}

TEST(VirtualDiscLayout, RunsOfSectorsReadAsTheirSectorsOneByOne) {
  BasicDisc d;
  ASSERT_TRUE(d.disc.buildVirtualDisc());
  const uint32_t volume = d.disc.volumeSectors();
  std::vector<uint8_t> single;
  // The sector-by-sector copy is the reference that the runs are compared with, so a run may
  // differ from it in speed but not in any byte.
  for (uint32_t s = 0; s < volume; ++s) {
    const Sector bytes = readSector(d.disc, s);
    single.insert(single.end(), bytes.begin(), bytes.end());
  }
  // Every run inside the volume: descriptors, directories, file extents with
  // their zero tails, the gap after the last file.
  for (uint32_t first = 0; first < volume; ++first) {
    // All 528 runs of the 32 sectors, so each border between a descriptor, a directory, a file and
    // a gap is crossed by runs of many lengths.
    for (uint32_t count = 1; first + count <= volume; ++count) {
      // Filled with 0xCC so that a part the run leaves unwritten differs from the zeros of gaps
      // and file tails.
      std::vector<uint8_t> run(size_t{count} * kDiscSectorBytes, 0xCC);
      ASSERT_TRUE(d.disc.readVirtualSectors(first, count, run.data())) << first << "+" << count;
      ASSERT_TRUE(std::equal(run.begin(), run.end(), single.begin() + ptrdiff_t(first) * kDiscSectorBytes))
          << first << "+" << count;
    }
  }
  // A run reaching past the volume fails; so does one wrapping the sector count.
  std::vector<uint8_t> run(2 * kDiscSectorBytes);
  EXPECT_FALSE(d.disc.readVirtualSectors(volume - 1, 2, run.data()));
  // In 32 bits the end of this run wraps to 1, which would look like a sector inside the volume if
  // the sum were compared without care.
  EXPECT_FALSE(d.disc.readVirtualSectors(UINT32_MAX, 2, run.data()));
}

TEST(VirtualDiscLifecycle, ChangesAfterTheBuildAreNotSeen) {
  BasicDisc d;
  ASSERT_TRUE(d.disc.buildVirtualDisc());
  putFile(d.root / "NEW.BIN", "new");
  EXPECT_EQ(d.disc.findEntry("NEW.BIN"), nullptr);

  // A file that went away after the build fails its reads.
  fs::remove(d.root / "SYSTEM.CNF");
  // SYSTEM.CNF has not been read before, so sector 24 is the read that must open it, and that
  // failure has to reach the caller as false.
  bool ok = true;
  readSector(d.disc, 24, &ok);
  EXPECT_FALSE(ok);
}

TEST(VirtualDiscLifecycle, AMissingRootFailsUntilTheReset) {
  TempDir dir;
  const fs::path root = dir.path() / "disc";
  putFile(dir.path() / "plain-file", "x");
  const struct {
    std::string root;
  } roots[] = {{""}, {root.string()}, {(dir.path() / "plain-file").string()}};
  for (const auto& r : roots) {
    SCOPED_TRACE(r.root);
    PlainDiscHost host(r.root);
    IopVirtualDisc disc(host);
    EXPECT_FALSE(disc.buildVirtualDisc());
    // Even the bare device name finds nothing: a failed build leaves no root entry, and sector 16
    // has no descriptor to return.
    EXPECT_EQ(disc.findEntry("cdrom0:"), nullptr);
    bool ok = true;
    readSector(disc, 16, &ok);
    EXPECT_FALSE(ok);
  }

  // A failed build is not retried until the reset.
  PlainDiscHost host(root.string());
  IopVirtualDisc disc(host);
  EXPECT_FALSE(disc.buildVirtualDisc());
  // Creates the missing folder, so a new scan would now succeed; the next build still fails
  // because the first failure is remembered until reset().
  putFile(root / "SYSTEM.CNF", "x");
  EXPECT_FALSE(disc.buildVirtualDisc());
  disc.reset();
  EXPECT_TRUE(disc.buildVirtualDisc());
  EXPECT_NE(disc.findEntry("SYSTEM.CNF"), nullptr);
}

TEST(VirtualDiscLayout, FilesOf4GiBAndMoreAreSizedAtTheLimit) {
  TempDir dir;
  const fs::path root = dir.path() / "disc";
  fs::create_directories(root);
  // The start of the last whole sector below 4 GiB. Writing 4,096 bytes from there makes the file
  // reach 0x100000800.
  const uint64_t lastSectorOffset = uint64_t(0xFFFFFFFFu) / 2048 * 2048;  // 0xFFFFF800
  const std::string tail = patternBytes(4096, 9);
  {
    std::ofstream big(root / "big.bin", std::ios::binary);
    // Seeking past the end leaves a hole, so on a file system with sparse files the test does not
    // need 4 GiB of storage. The surrounding block closes the stream before the build measures the
    // file.
    big.seekp(std::streamoff(lastSectorOffset));
    big.write(tail.data(), std::streamsize(tail.size()));  // ends 2 KiB past 4 GiB
    ASSERT_TRUE(big.good());
  }
  putFile(root / "small.bin", "after");
  PlainDiscHost host(root.string());
  IopVirtualDisc disc(host);
  ASSERT_TRUE(disc.buildVirtualDisc());

  const IopVirtualDiscEntry* big = disc.findEntry("BIG.BIN");
  const IopVirtualDiscEntry* small = disc.findEntry("SMALL.BIN");
  ASSERT_NE(big, nullptr);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(big->size, 0xFFFFFFFFu);
  // 0xFFFFFFFF bytes round up to 2^21 sectors. Rounding up in 32 bits would fail here: 0xFFFFFFFF
  // + 2,047 wraps to 2,046, which is zero sectors.
  EXPECT_EQ(big->sectorCount, 2097152u);
  EXPECT_EQ(small->firstSector, big->firstSector + 2097152u);
  // The data above the limit gets no sectors, so small.bin follows directly after the recorded
  // extent and ends the volume.
  EXPECT_EQ(disc.volumeSectors(), small->firstSector + 1);

  // The last sector holds the 2,047 bytes below the recorded size.
  const Sector last = readSector(disc, big->firstSector + 2097151u);
  // 0xFFFFFFFF - 0xFFFFF800 = 2,047. The host file goes on past that point, but the sector's last
  // byte lies beyond the recorded size and must read as zero.
  EXPECT_EQ(std::string(last.begin(), last.begin() + 2047), tail.substr(0, 2047));
  EXPECT_EQ(last[2047], 0);
  const Sector after = readSector(disc, small->firstSector);
  EXPECT_EQ(std::string(after.begin(), after.begin() + 5), "after");
}

}  // namespace

namespace {

// Two children a lookup cannot tell apart both keep their place; the first is
// found and the second's host path is reported once.
TEST(VirtualDiscLookup, LookalikeNamesKeepBothAndReportTheSecond) {
  const struct {
    std::string first, second;  // host names, in directory order
  } cases[] = {
      {"A.BIN", "a.bin"},
      {"\xC3\xA8.bin", "\xC3\xA9.bin"},  // both "__.BIN;1"
      {"x", "x;5"},                      // "X;1" and "X;5" compare as "X"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    TempDir dir;
    putFile(dir.path() / c.first, "first");
    putFile(dir.path() / c.second, "second!");
    putFile(dir.path() / "~last.bin", "last");  // '~' sorts after every other name here
    PlainDiscHost host(dir.path().string());
    IopVirtualDisc disc(host);
    ASSERT_TRUE(disc.buildVirtualDisc());
    const std::vector<IopVirtualDiscEntry>& e = disc.entries();
    ASSERT_EQ(e.size(), 4u);
    // The lookup cannot tell the two names apart, so their place in the list decides which one it
    // finds. The order is checked here before the lookups rely on it.
    EXPECT_EQ(fs::path(e[1].hostPath).filename(), c.first);
    EXPECT_EQ(fs::path(e[2].hostPath).filename(), c.second);
    EXPECT_EQ(e[2].firstSector, e[1].firstSector + 1);
    EXPECT_EQ(e[3].firstSector, e[2].firstSector + 1);

    // The loop works on copies of the two entries, but the result is compared with the address of
    // e[1] in the disc's own list: the second entry's exact name leads to the first as well.
    for (const IopVirtualDiscEntry& named : {e[1], e[2]}) EXPECT_EQ(disc.findEntry(named.isoName), &e[1]);
    const Sector second = readSector(disc, e[2].firstSector);
    // The second file cannot be reached by name, yet its sector still delivers its own bytes to a
    // reader that goes by the directory records.
    EXPECT_EQ(std::string(second.begin(), second.begin() + 7), "second!");

    // One line in total: the two lookups above must not report the hidden file again.
    ASSERT_EQ(host.logLines.size(), 1u);
    EXPECT_NE(host.logLines[0].find((dir.path() / c.second).string()), std::string::npos) << host.logLines[0];
  }
}

}  // namespace
