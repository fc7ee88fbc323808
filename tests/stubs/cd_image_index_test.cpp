// The disc image's index against images genisoimage and xorriso make at test
// time and isoinfo's listing of them, with a second layer and damaged
// directories patched into the bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/ascii.h"
#include "platform/iso9660_records.h"
#include "runtime/host_paths.h"
#include "stubs/cd_files.h"
#include "stubs/cd_image_index.h"
#include "tests/support/disc_fixtures.h"
#include "tests/support/stub_kit.h"
#include "tests/support/temp_dir.h"

namespace zant::test {
namespace {

using namespace zant::disc;
namespace fs = std::filesystem;

struct Indexed {
  std::string path;
  uint32_t lbn, size, layer;
  bool operator==(const Indexed&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Indexed& e) {
  return os << e.path << " @" << e.lbn << " +" << e.size << " L" << e.layer;
}

class CdImageIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = HostPaths::instance();
    resetCdFiles();
    resetCdIsoIndex();
  }
  void TearDown() override {
    HostPaths::instance() = saved;
    resetCdFiles();
    resetCdIsoIndex();
  }

  // A tree with nested folders, names with numbers and a path deeper than
  // the index goes.
  fs::path tree() {
    const fs::path root = dir.path() / "tree";
    putFile(root / "SYSTEM.CNF", "BOOT2 = cdrom0:\\SLES_000.00;1\n");
    putFile(root / "MOVIE" / "OP_001.PSS", patternBytes(5000, 1));
    putFile(root / "MOVIE" / "OPENING.PSS", patternBytes(2048, 2));
    putFile(root / "DATA" / "SUB" / "FOO.BIN", patternBytes(10, 3));
    fs::path deep = root;
    for (int i = 1; i <= 10; ++i) {
      deep /= std::string("D").append(std::to_string(i));
      putFile(deep / std::string("F").append(std::to_string(i)).append(".BIN"), patternBytes(size_t(i), uint32_t(i)));
    }
    return root;
  }
  // What the index should hold: isoinfo's files, lower-cased, without those
  // more than 8 folders below the root.
  static std::vector<Indexed> expected(const fs::path& image, uint32_t base = 0, uint32_t layer = 0) {
    std::vector<Indexed> out;
    for (const ListedFile& f : isoinfoFiles(image)) {
      if (std::count(f.name.begin(), f.name.end(), '/') > kCdIndexMaxDepth) continue;
      out.push_back(Indexed{zant::ascii::toLowerCopy(f.name), base + uint32_t(f.offset / 2048), uint32_t(f.size), layer});
    }
    return out;
  }
  static std::vector<Indexed> indexed() {
    std::vector<Indexed> out;
    for (const CdIsoEntry& e : cdIsoIndex().entries) out.push_back(Indexed{e.path, e.lbn, e.size, e.layer});
    return out;
  }
  void use(const fs::path& image) {
    HostPaths::instance().cdImage = image;
    resetCdIsoIndex();
    resetCdFiles();
    buildCdIsoIndex();
  }

  HostPaths saved;
  TempDir dir;
};

TEST_F(CdImageIndex, IndexesAsIsoinfoListsDownToEightFolders) {
  const fs::path root = tree();
  struct Maker {
    const char* name;
    void (*make)(const fs::path&, const fs::path&, const std::vector<std::string>&);
  };
  for (const Maker& m : {Maker{"genisoimage", makeIsoWithGenisoimage}, Maker{"xorriso", makeIsoWithXorriso}}) {
    SCOPED_TRACE(m.name);
    const fs::path image = dir.path() / (std::string(m.name) + ".iso");
    m.make(root, image, {"-D"});
    use(image);
    const std::vector<Indexed> want = expected(image);
    EXPECT_EQ(indexed(), want);
    EXPECT_NE(std::find_if(want.begin(), want.end(), [](const Indexed& e) { return e.path == "movie/op_001.pss"; }),
              want.end());
    EXPECT_EQ(std::count_if(want.begin(), want.end(), [](const Indexed& e) { return e.path.rfind("d1/", 0) == 0; }),
              8);  // F1 to F8; F9 and F10 lie 9 and 10 folders down
    // Built once per image path; registered files come after the image.
    uint64_t sectors = 0;
    ASSERT_TRUE(cdImageSectors(sectors));
    CdFileRecord r;
    ASSERT_TRUE(registerCdFile("x", image, r));
    EXPECT_EQ(r.firstLbn, std::max<uint64_t>(kFirstPseudoLbn, sectors + 16));
  }
}

TEST_F(CdImageIndex, ASecondLayerAtVMinusSixteen) {
  const fs::path root = tree();
  const fs::path first = dir.path() / "first.iso", second = dir.path() / "second.iso";
  makeIsoWithGenisoimage(root, first, {"-D"});
  fs::remove(root / "SYSTEM.CNF");
  makeIsoWithGenisoimage(root / "MOVIE", second, {});

  // 4,000 sectors: the first layer says it has 2,000, the second starts at 1,984.
  std::string bytes = readFile(first.string());
  ASSERT_LT(bytes.size(), 1984u * 2048);
  putLe32(bytes, 16 * 2048 + 80, 2000);
  bytes.resize(4000 * 2048, '\0');
  const std::string layer1 = readFile(second.string());
  bytes.replace(1984 * 2048, layer1.size(), layer1);
  const fs::path dual = dir.path() / "dual.iso";
  writeFile(dual.string(), bytes);

  use(dual);
  std::vector<Indexed> want = expected(first);
  for (const Indexed& e : expected(second, 1984, 1)) want.push_back(e);
  EXPECT_EQ(indexed(), want);

  // A volume as large as the image has no second layer.
  bytes.resize(2000 * 2048);
  writeFile(dual.string(), bytes);
  use(dual);
  EXPECT_EQ(indexed(), expected(first));
}

TEST_F(CdImageIndex, DamagedDirectoriesGivePartialIndexes) {
  const fs::path root = dir.path() / "flat";
  for (int i = 0; i < 80; ++i) putFile(root / ("FILE" + std::to_string(1000 + i) + ".BIN"), "x");
  putFile(root / "SUB" / "INNER.BIN", "y");
  const fs::path image = dir.path() / "flat.iso";
  makeIsoWithGenisoimage(root, image, {});
  const std::string pristine = readFile(image.string());
  const RecordAt rootDir = rootOf(pristine);
  ASSERT_GT(rootDir.length, 2048u) << "the root's records fill more than one sector";
  const std::vector<Indexed> all = expected(image);
  const size_t rootStart = size_t(rootDir.extent) * 2048;

  struct Case {
    const char* name;
    const char* record;  // the root record patched
    int patch;           // 0: length byte 0; 33: length byte 33; -1: extent = the root's
  };
  const Case cases[] = {
      {"a zero length byte skips the rest of its sector", "FILE1003.BIN;1", 0},
      {"a record of length 33 ends the directory", "FILE1003.BIN;1", 33},
      {"a folder naming the root is walked once", "SUB", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = pristine;
    const RecordAt rec = findRecord(bytes, rootDir, c.record);
    if (c.patch >= 0)
      bytes[rec.offset] = char(c.patch);
    else
      putLe32(bytes, rec.offset + 2, rootDir.extent);
    const fs::path patched = dir.path() / "patched.iso";
    writeFile(patched.string(), bytes);
    use(patched);

    // A file stays when the root record it hangs from (its own, or its
    // folder's) is still walked.
    auto rootRecordOf = [&](const std::string& path) {
      const size_t slash = path.find('/');
      std::string id = slash == std::string::npos ? path + ";1" : path.substr(0, slash);
      for (char& ch : id) ch = char(std::toupper(static_cast<unsigned char>(ch)));
      return findRecord(pristine, rootDir, id);
    };
    auto sectorOf = [&](const RecordAt& r) { return (r.offset - rootStart) / 2048; };
    std::vector<Indexed> want;
    for (const Indexed& e : all) {
      const RecordAt mine = rootRecordOf(e.path);
      bool kept;
      if (c.patch == -1)
        kept = e.path.rfind("sub/", 0) != 0;
      else if (c.patch == 0)
        kept = mine.offset < rec.offset || sectorOf(mine) != sectorOf(rec);
      else
        kept = mine.offset < rec.offset;
      if (kept) want.push_back(e);
    }
    EXPECT_LT(want.size(), all.size());
    EXPECT_EQ(indexed(), want);
  }
}

// Every directory sector from 18 on starts a folder "D" running to the end
// of the image, after `files` file records: each folder's walk meets every
// record after it, so an uncapped index grows with the square of the image.
std::string nestedToTheEnd(uint32_t sectors, int files) {
  std::string image = handMadeImage(sectors, 18, (sectors - 18) * 2048);
  for (uint32_t s = 18; s < sectors; ++s) {
    size_t at = size_t(s) * 2048;
    for (int f = 0; f < files; ++f) {
      char name[32];
      std::snprintf(name, sizeof name, "F%03u_%02d.BIN;1", s, f);
      at = putDirectoryRecord(image, at, s, 1, false, name);
    }
    if (s + 1 < sectors) putDirectoryRecord(image, at, s + 1, (sectors - s - 1) * 2048, true, "D");
  }
  return image;
}

TEST_F(CdImageIndex, FoldersRunningToTheEndStopAtTheImagesSizeWithOneLine) {
  const uint32_t sectors = 200;  // 400 KiB
  const fs::path image = dir.path() / "nested.iso";
  writeFile(image.string(), nestedToTheEnd(sectors, 30));
  OutputCapture output;
  use(image);
  const std::string err = output.err();
  // The root's walk reads the whole image; the first folder after the
  // root's own files would read past it.
  std::vector<Indexed> want;
  for (int f = 0; f < 30; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "f018_%02d.bin", f);
    want.push_back(Indexed{name, 18, 1, 0});
  }
  EXPECT_EQ(indexed(), want);
  EXPECT_EQ(err, "[disc] " + image.string() +
                     ": its directories together run past the image's size; the index keeps the 30 files "
                     "found before\n");
  // Built once: the next search asks nothing of the image again.
  OutputCapture again;
  buildCdIsoIndex();
  EXPECT_EQ(again.err(), "");
  EXPECT_EQ(cdIsoIndex().entries.size(), 30u);
}

TEST_F(CdImageIndex, AnImageNamingMoreRecordsThanAnyImageMayKeepsTheFirstOnes) {
  // Eleven folders of 4 MiB, each sector full of file records: more than
  // 2^20 records in all, within the image's size.
  const uint32_t folders = 11, folderSectors = kCdIndexMaxDirectoryBytes / 2048, first = 19;
  const uint32_t sectors = first + folders * folderSectors;
  std::string image = handMadeImage(sectors, 18, 2048);
  // One folder's records, the same in every folder.
  std::string folder(size_t(folderSectors) * 2048, '\0');
  uint32_t perFolder = 0;
  for (uint32_t s = 0; s < folderSectors; ++s)
    for (size_t at = size_t(s) * 2048; at % 2048 + 40 <= 2048; ++perFolder) {
      char name[16];
      std::snprintf(name, sizeof name, "%05X;1", perFolder & 0xFFFFF);
      at = putDirectoryRecord(folder, at, first, 1, false, name);
    }
  size_t rootAt = 18 * 2048;
  for (uint32_t d = 0; d < folders; ++d) {
    const uint32_t extent = first + d * folderSectors;
    rootAt = putDirectoryRecord(image, rootAt, extent, folderSectors * 2048, true, "D" + std::to_string(d));
    image.replace(size_t(extent) * 2048, folder.size(), folder);
  }
  ASSERT_GT(uint64_t{folders} * (perFolder + 1), zant::iso::kIsoMaxImageEntries);
  const fs::path path = dir.path() / "many.iso";
  writeFile(path.string(), image);
  OutputCapture output;
  use(path);
  const std::string err = output.err();
  // Every record counts, the folders' own included: the walk stops inside
  // the folder whose records pass the cap.
  const uint64_t started = (zant::iso::kIsoMaxImageEntries - 1) / (perFolder + 1) + 1;
  ASSERT_EQ(cdIsoIndex().entries.size() + started, zant::iso::kIsoMaxImageEntries);
  EXPECT_EQ(cdIsoIndex().entries.front().path, "d0/00000");
  EXPECT_EQ(cdIsoIndex().entries.back().path.rfind("d" + std::to_string(started - 1) + "/", 0), 0u);
  EXPECT_EQ(err, "[disc] " + path.string() + ": its directories name more than 1048576 records; the index keeps the " +
                     std::to_string(cdIsoIndex().entries.size()) + " files found before\n");
}

TEST_F(CdImageIndex, NoImageOrNotAnImageGivesAnEmptyIndex) {
  use("");
  EXPECT_TRUE(cdIsoIndex().built);
  EXPECT_TRUE(cdIsoIndex().entries.empty());
  use(dir.path() / "missing.iso");
  EXPECT_TRUE(cdIsoIndex().entries.empty());
  writeFile(dir.file("zeros.iso"), std::string(40 * 2048, '\0'));
  use(dir.path() / "zeros.iso");
  EXPECT_TRUE(cdIsoIndex().entries.empty());
  // Files still come after that image.
  CdFileRecord r;
  ASSERT_TRUE(registerCdFile("z", dir.path() / "zeros.iso", r));
  EXPECT_EQ(r.firstLbn, kFirstPseudoLbn);
}

}  // namespace
}  // namespace zant::test
