#include <gtest/gtest.h>

#include <cstring>

#include "launcher/mc_image.h"
#include "tests/launcher/save_fixtures.h"

using namespace zant::launcher;
using zant::test::Bytes;
using zant::test::bytesOf;
using zant::test::dirEntry;
using zant::test::hexBytes;
using zant::test::TestCard;
using zant::test::TestFile;
using zant::test::TestSave;

namespace {

struct Patch {
  size_t offset;
  const char* hex;
};

// A hand-assembled card: 512-byte pages, 2 pages to a cluster (1024 bytes),
// 8 clusters, no spare areas: 8192 bytes.
Bytes handCard() {
  static const Patch patches[] = {
      // superblock, cluster 0
      {0, "53 6f 6e 79 20 50 53 32 20 4d 65 6d 6f 72 79 20 43 61 72 64 20 46 6f 72 6d 61 74 20"},  // magic
      {40, "00 02"},        // page size 512 (u16 at 40)
      {42, "02 00"},        // 2 pages per cluster (u16 at 42)
      {48, "08 00 00 00"},  // 8 clusters (u32 at 48)
      {52, "03 00 00 00"},  // allocation offset: relative 0 is cluster 3 (u32 at 52)
      {56, "05 00 00 00"},  // allocation end: 5 clusters (u32 at 56)
      {60, "00 00 00 00"},  // root at relative 0 (u32 at 60)
      {80, "01 00 00 00"},  // first indirect cluster: 1 (u32 list at 80)
      // cluster 1: the indirect cluster lists table cluster 2
      {1024, "02 00 00 00"},
      // cluster 2: the table, one word per relative cluster
      {2048,
       "01 00 00 80"     // rel 0 -> rel 1 (bit 31 set)
       " ff ff ff ff"    // rel 1: end of the root
       " 03 00 00 80"    // rel 2 -> rel 3
       " ff ff ff ff"    // rel 3: end of the save folder
       " 00 00 00 00"},  // rel 4: bit 31 clear; never read, the file ends in its cluster
      // rel 0 = cluster 3: the root's "." (a folder, 3 entries) and ".."
      {3072, "27 84 00 00 04 00 00 00"},  // 4 entries
      {3072 + 64, "2e"},
      {3584, "26 a4"},
      {3584 + 64, "2e 2e"},
      // rel 1 = cluster 4: the save's folder entry
      {4096, "27 84"},                             // mode 0x8427
      {4096 + 4, "03 00 00 00"},                   // 3 entries
      {4096 + 8, "00 1e 2d 0c 0f 06 e8 07"},       // created 12:45:30, 15 June 2024
      {4096 + 16, "02 00 00 00"},                  // folder at rel 2
      {4096 + 24, "00 01 02 03 04 05 e9 07"},      // modified 03:02:01, 4 May 2025
      {4096 + 64, "42 41 54 45 53 54 2d 30 30 30 30 31 5a 45 44"},  // "BATEST-00001ZED"
      // the next root entry is deleted (bit 0x8000 clear) and must not show
      {4608, "27 04 00 00 02 00 00 00"},
      {4608 + 64, "47 4f 4e 45"},  // "GONE"
      // rel 2 = cluster 5: the save's "." and ".."
      {5120, "27 84"},
      {5120 + 64, "2e"},
      {5632, "26 a4"},
      {5632 + 64, "2e 2e"},
      // rel 3 = cluster 6: the file entry
      {6144, "97 84"},                          // mode 0x8497
      {6144 + 4, "05 00 00 00"},                // 5 bytes
      {6144 + 16, "04 00 00 00"},               // data at rel 4
      {6144 + 64, "44 41 54 41"},               // "DATA"
      // rel 4 = cluster 7: the file's bytes
      {7168, "68 65 6c 6c 6f"},  // "hello"
  };
  Bytes image(8192, 0);
  for (const Patch& p : patches) {
    const Bytes b = hexBytes(p.hex);
    std::memcpy(image.data() + p.offset, b.data(), b.size());
  }
  return image;
}

// Spare areas of 16 bytes after every 512-byte page.
Bytes withSpare(const Bytes& bare, size_t pageSize = 512, size_t spare = 16) {
  Bytes out;
  for (size_t at = 0; at < bare.size(); at += pageSize) {
    out.insert(out.end(), bare.begin() + ptrdiff_t(at), bare.begin() + ptrdiff_t(at + pageSize));
    out.insert(out.end(), spare, 0x5A);
  }
  return out;
}

struct Read {
  bool opened = false;
  bool ok = false;
  std::string error;
  std::vector<Save> saves;
};

Read readCard(const Bytes& image) {
  Read r;
  MemoryCard card;
  r.opened = card.open(image, r.error);
  if (r.opened) r.ok = card.readSaves(r.saves, r.error);
  return r;
}

}  // namespace

TEST(MemoryCardImage, HandAssembledCardWithAndWithoutSpareAreas) {
  for (bool spare : {false, true}) {
    const Bytes image = spare ? withSpare(handCard()) : handCard();
    MemoryCard card;
    std::string error;
    ASSERT_TRUE(card.open(image, error)) << error;
    EXPECT_EQ(card.pageStride(), spare ? 528u : 512u);
    EXPECT_EQ(card.clusterSize(), 1024u);
    std::vector<Save> saves;
    ASSERT_TRUE(card.readSaves(saves, error)) << error;
    ASSERT_EQ(saves.size(), 1u);
    const Save& s = saves[0];
    EXPECT_EQ(s.name, "BATEST-00001ZED");
    EXPECT_EQ(s.mode, 0x8427);
    EXPECT_EQ(s.created, (SaveTime{30, 45, 12, 15, 6, 2024}));
    EXPECT_EQ(s.modified, (SaveTime{1, 2, 3, 4, 5, 2025}));
    ASSERT_EQ(s.files.size(), 1u);
    EXPECT_EQ(s.files[0].name, "DATA");
    EXPECT_EQ(s.files[0].mode, 0x8497);
    EXPECT_EQ(std::string(s.files[0].data.begin(), s.files[0].data.end()), "hello");
  }
}

TEST(MemoryCardImage, ReadsEveryGeometryTheSuperblockAllows) {
  struct Case {
    uint16_t pageSize, pagesPerCluster;
    uint32_t clusters;
  };
  const Case cases[] = {{512, 2, 64}, {512, 1, 40}, {1024, 1, 32}, {2048, 4, 12}, {8192, 16, 12}, {512, 2, 8192}};
  std::string big(70000, 0);
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + i / 251);
  for (const Case& c : cases) {
    TestCard card({c.pageSize, c.pagesPerCluster, c.clusters});
    std::vector<TestSave> saves = {
        {"BATEST-1", 0x8427, {1, 2, 3, 4, 5, 2006}, {6, 7, 8, 9, 10, 2007},
         {{"icon.sys", std::string(964, 'i')}, {"empty", ""}, {"exact", std::string(card.clusterSize(), 'x')}}},
        {"BATEST-2", 0x8427, {}, {}, {{"one", "1"}}},
    };
    if (uint64_t(c.clusters) * card.clusterSize() > 200000) saves[1].files.push_back({"big", big});
    card.build(saves);
    for (bool spare : {true, false}) {
      const Read r = readCard(card.image(spare));
      const std::string what = std::to_string(c.pageSize) + "x" + std::to_string(c.pagesPerCluster) +
                               (spare ? " spare" : " bare");
      ASSERT_TRUE(r.ok) << what << ": " << r.error;
      ASSERT_EQ(r.saves.size(), saves.size()) << what;
      for (size_t i = 0; i < saves.size(); ++i) {
        EXPECT_EQ(r.saves[i].name, saves[i].name) << what;
        ASSERT_EQ(r.saves[i].files.size(), saves[i].files.size()) << what;
        for (size_t j = 0; j < saves[i].files.size(); ++j) {
          const SaveFile& f = r.saves[i].files[j];
          EXPECT_EQ(f.name, saves[i].files[j].name) << what;
          EXPECT_EQ(std::string(f.data.begin(), f.data.end()), saves[i].files[j].data) << what << " " << f.name;
          EXPECT_EQ(f.mode, 0x8497);
        }
      }
      EXPECT_EQ(r.saves[0].created, (SaveTime{1, 2, 3, 4, 5, 2006}));
      EXPECT_EQ(r.saves[0].modified, (SaveTime{6, 7, 8, 9, 10, 2007}));
    }
  }
}

TEST(MemoryCardImage, DamageIsRefusedWithItsText) {
  const std::string notCard = "not a PS2 memory card";
  const std::string firstPage = "the memory card's first page is damaged";
  const std::string cutShort = "the memory card's file is cut short";
  const std::string root = "the memory card's root folder is damaged";
  const std::string save = "the save BATEST-00001ZED on the memory card is damaged";
  struct Case {
    const char* what;
    void (*change)(Bytes&);
    std::string error;  // empty: read fine
  };
  const Case cases[] = {
      {"shorter than the superblock", [](Bytes& b) { b.resize(339); }, notCard},
      {"magic without its blank", [](Bytes& b) { b[27] = 'X'; }, notCard},
      {"page size 511", [](Bytes& b) { zant::test::putLe16(b, 40, 511); }, firstPage},
      {"page size 8193", [](Bytes& b) { zant::test::putLe16(b, 40, 8193); }, firstPage},
      {"no pages per cluster", [](Bytes& b) { zant::test::putLe16(b, 42, 0); }, firstPage},
      {"17 pages per cluster", [](Bytes& b) { zant::test::putLe16(b, 42, 17); }, firstPage},
      {"768-byte clusters",
       [](Bytes& b) {
         zant::test::putLe16(b, 40, 768);
         zant::test::putLe16(b, 42, 1);
       },
       firstPage},
      {"no clusters", [](Bytes& b) { zant::test::putLe32(b, 48, 0); }, firstPage},
      {"no allocation end", [](Bytes& b) { zant::test::putLe32(b, 56, 0); }, firstPage},
      {"allocation offset at the card's end", [](Bytes& b) { zant::test::putLe32(b, 52, 8); }, firstPage},
      {"exactly the bare size", [](Bytes&) {}, ""},
      {"one byte less than the bare size", [](Bytes& b) { b.pop_back(); }, cutShort},
      {"bytes beyond the last cluster, short of the spare layout", [](Bytes& b) { b.resize(b.size() + 255, 0xCC); }, ""},
      {"as many bytes as the spare layout", [](Bytes& b) { b.resize(b.size() + 256, 0xCC); }, root},
      {"root's first entry not \".\"", [](Bytes& b) { b[3072 + 64] = 'x'; }, root},
      {"root's \".\" not a folder", [](Bytes& b) { b[3072] = 0x17; }, root},
      {"root chain ends early", [](Bytes& b) { zant::test::putLe32(b, 2048, 0xFFFFFFFF); }, root},
      {"root claims more entries than the card holds", [](Bytes& b) { zant::test::putLe32(b, 3072 + 4, 17); },
       root},
      {"root claims 65,537 entries", [](Bytes& b) { zant::test::putLe32(b, 3072 + 4, 65537); }, root},
      {"root cluster past the card", [](Bytes& b) { zant::test::putLe32(b, 60, 5); }, root},
      {"save folder chain has bit 31 clear", [](Bytes& b) { zant::test::putLe32(b, 2048 + 8, 0x00000003); }, save},
      {"save folder chain leaves the allocation area", [](Bytes& b) { zant::test::putLe32(b, 2048 + 8, 0x80000009); },
       save},
      {"file chain loops on itself past the hop limit",
       [](Bytes& b) {
         zant::test::putLe32(b, 6144 + 4, 7168);
         zant::test::putLe32(b, 2048 + 16, 0x80000004);
       },
       save},
      {"file ending at a cluster boundary with a junk link",
       [](Bytes& b) {
         zant::test::putLe32(b, 6144 + 4, 1024);
         zant::test::putLe32(b, 2048 + 16, 0x12345678);
       },
       ""},
      {"file of 64 MiB and a byte", [](Bytes& b) { zant::test::putLe32(b, 6144 + 4, 0x4000001); }, save},
      {"file longer than its chain", [](Bytes& b) { zant::test::putLe32(b, 6144 + 4, 1025); }, save},
      {"indirect cluster past the card", [](Bytes& b) { zant::test::putLe32(b, 80, 99); }, root},
      {"table cluster past the card", [](Bytes& b) { zant::test::putLe32(b, 1024, 99); }, root},
      {"last cluster's link is junk", [](Bytes& b) { zant::test::putLe32(b, 2048 + 16, 0x12345678); }, ""},
  };
  for (const Case& c : cases) {
    Bytes image = handCard();
    c.change(image);
    const Read r = readCard(image);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok) << c.what << ": " << r.error;
      EXPECT_EQ(r.saves.size(), 1u) << c.what;
    } else {
      EXPECT_FALSE(r.ok) << c.what;
      EXPECT_EQ(r.error, c.error) << c.what;
      EXPECT_TRUE(r.saves.empty()) << c.what;
    }
  }
}

TEST(MemoryCardImage, SpareLayoutNeedsTheFullSize) {
  const Bytes spare = withSpare(handCard());
  MemoryCard card;
  std::string error;
  ASSERT_TRUE(card.open(spare, error));
  EXPECT_EQ(card.pageStride(), 528u);
  // One byte short of the full size: read as bare pages, which for this
  // image puts the root in the wrong place.
  Bytes cut(spare.begin(), spare.end() - 1);
  ASSERT_TRUE(card.open(cut, error));
  EXPECT_EQ(card.pageStride(), 512u);
}

TEST(MemoryCardImage, LoopingFileChainIsRefusedAfterTheAllocationEnd) {
  TestCard card({512, 2, 16});
  card.build({{"BATEST-LOOP", 0x8427, {}, {}, {{"f", std::string(3000, 'f')}}}});
  const uint32_t first = card.fileCluster(0, 0);
  // f's three clusters: the last one links back to the first.
  card.setLink(first + 2, 0x80000000u | first);
  const Bytes image = card.image();
  // Its own length still reads (the final link is never followed) ...
  EXPECT_TRUE(readCard(image).ok);
  // ... a longer claim runs round the loop until the hop limit.
  MemoryCard mc;
  std::string error;
  ASSERT_TRUE(mc.open(image, error));
  std::vector<uint8_t> out;
  const uint64_t limit = (uint64_t(card.allocEnd()) + 1) * card.clusterSize();
  EXPECT_TRUE(mc.readChain(first, limit, out));
  EXPECT_EQ(out.size(), limit);
  EXPECT_FALSE(mc.readChain(first, limit + 1, out));
}

// A crafted card can make many entries share one chain. What a card yields in
// total is held to what it can store.
TEST(MemoryCardImage, SharedChainsCannotDemandMoreThanTheCardHolds) {
  // One save whose two files share one 12 KiB chain: 24 KiB from a 32 KiB card.
  TestCard card({512, 2, 32});
  card.build({{"BATEST-S", 0x8427, {}, {}, {{"a", std::string(12 * 1024, 'a')}, {"b", "b"}}}});
  const uint32_t folder = card.saveCluster(0);
  const uint32_t data = card.fileCluster(0, 0);
  // b points at a's chain with a's length: each save reads 24 KiB.
  card.putEntry(folder, 3, dirEntry(0x8497, 12 * 1024, data, "b"));
  const Read one = readCard(card.image());
  ASSERT_TRUE(one.ok) << one.error;
  EXPECT_EQ(one.saves[0].files[1].data.size(), 12u * 1024);

  // A second root entry pointing at the same folder: 48 KiB from a 32 KiB card.
  TestCard twice({512, 2, 32});
  twice.build({{"BATEST-S", 0x8427, {}, {}, {{"a", std::string(12 * 1024, 'a')}, {"b", "b"}}}},
              {dirEntry(0x8427, 4, 0, "BATEST-T")});
  const uint32_t folder2 = twice.saveCluster(0);
  const uint32_t data2 = twice.fileCluster(0, 0);
  twice.putEntry(folder2, 3, dirEntry(0x8497, 12 * 1024, data2, "b"));
  twice.putEntry(twice.rootCluster(), 3, dirEntry(0x8427, 4, folder2, "BATEST-T"));
  const Read r = readCard(twice.image());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "the save BATEST-T on the memory card is damaged");
  EXPECT_TRUE(r.saves.empty());
}

TEST(MemoryCardImage, SharedFoldersCannotDemandMoreEntriesThanTheCardHolds) {
  // 16 clusters of 1024 bytes hold 32 entries. The root's 9 and five saves of
  // 4 fit; the sixth save, all naming the same folder, does not.
  TestCard card({512, 2, 16});
  std::vector<Bytes> extra;
  for (int i = 0; i < 6; ++i) extra.push_back(dirEntry(0x8427, 4, 0, "BATEST-" + std::to_string(i)));
  card.build({{"BATEST-X", 0x8427, {}, {}, {{"a", ""}, {"b", ""}}}}, extra);
  const uint32_t folder = card.saveCluster(0);
  for (int i = 0; i < 6; ++i) card.putEntry(card.rootCluster(), 3 + size_t(i), dirEntry(0x8427, 4, folder, "BATEST-" + std::to_string(i)));
  const Read r = readCard(card.image());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "the save BATEST-4 on the memory card is damaged");
}

TEST(MemoryCardImage, RootEntriesThatAreNotSavesArePassedOver) {
  TestCard card;
  card.build({{"BATEST-KEEP", 0x8427, {}, {}, {{"zero", ""}}}},
             {
                 dirEntry(0x8427 | 0x0800, 2, 0, "BATEST-HIDDEN-A"),
                 dirEntry(0x8427 | 0x1000, 2, 0, "BATEST-HIDDEN-B"),
                 dirEntry(0x8497, 5, 0, "BATEST-PLAIN-FILE"),
                 dirEntry(0x0427, 2, 0, "BATEST-DELETED"),
                 dirEntry(0x8427, 2, 0, "."),
                 dirEntry(0x8427, 2, 0, ".."),
             });
  const Read r = readCard(card.image());
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.saves.size(), 1u);
  EXPECT_EQ(r.saves[0].name, "BATEST-KEEP");
  ASSERT_EQ(r.saves[0].files.size(), 1u);
  EXPECT_TRUE(r.saves[0].files[0].data.empty());
}

TEST(MemoryCardImage, EmptyRootHasNoSaves) {
  for (uint32_t rootLength : {0u, 2u}) {
    TestCard card;
    card.build({});
    card.putEntry(card.rootCluster(), 0, dirEntry(0x8427, rootLength, 0, "."));
    const Read r = readCard(card.image());
    EXPECT_TRUE(r.ok) << rootLength << ": " << r.error;
    EXPECT_TRUE(r.saves.empty());
  }
}

TEST(MemoryCardImage, EntryNamesAndTimes) {
  Bytes e = dirEntry(0x8497, 77, 9, "", {11, 22, 23, 31, 12, 1999}, {0, 0, 0, 1, 1, 2000});
  std::memset(e.data() + 64, 'N', 32);  // no NUL: all 32 bytes
  e[8] = 0xEE;                          // the unread first byte of a time
  const CardEntry c = parseCardEntry(e.data());
  EXPECT_EQ(c.mode, 0x8497);
  EXPECT_EQ(c.length, 77u);
  EXPECT_EQ(c.cluster, 9u);
  EXPECT_EQ(c.name, std::string(32, 'N'));
  EXPECT_FALSE(isCardName(c.name));
  EXPECT_EQ(c.created, (SaveTime{11, 22, 23, 31, 12, 1999}));
  EXPECT_EQ(c.modified, (SaveTime{0, 0, 0, 1, 1, 2000}));
  e[64 + 5] = 0;
  EXPECT_EQ(parseCardEntry(e.data()).name, "NNNNN");
}

TEST(SaveNames, CardNameRule) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"", false},
      {".", false},
      {"..", false},
      {"...", true},
      {".hidden", true},
      {std::string(31, 'a'), true},
      {std::string(32, 'a'), false},
      {"tab\there", false},
      {"nl\x01", false},
      {"\x7f", true},
      {"\x82\xa0\x82\xa2", true},  // Shift-JIS bytes
      {"\xff\x80", true},
      {"BASLUS-00000", true},
      {"a/b", false},
      {"a\\b", false},
      {"a:b", false},
      {"a*b", false},
      {"a?b", false},
      {"a\"b", false},
      {"a<b", false},
      {"a>b", false},
      {"a|b", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(isCardName(c.name), c.ok) << c.name;
}

TEST(SaveNames, CheckNamesTheFirstFailure) {
  Save s;
  s.name = "BATEST";
  s.files.resize(3);
  s.files[0].name = "ok";
  s.files[1].name = "../up";
  s.files[2].name = "";
  std::string error;
  EXPECT_FALSE(checkSaveNames(s, error));
  EXPECT_EQ(error, "the save BATEST has a file named \"../up\", which a card cannot have");
  s.name = "..";
  EXPECT_FALSE(checkSaveNames(s, error));
  EXPECT_EQ(error, "the save \"..\" has a name a card cannot have");
  s.name = "BATEST";
  s.files.resize(1);
  error.clear();
  EXPECT_TRUE(checkSaveNames(s, error));
  EXPECT_TRUE(error.empty());
}
