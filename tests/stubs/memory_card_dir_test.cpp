// The card directory listing: entries, order, patterns, dates and the guest
// table; and a save written through the card operations as the launcher's
// save list sees it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/save_commands.h"
#include "launcher/save_model.h"
#include "runtime/game_info.h"
#include "tests/support/card_fixture.h"

namespace zant::test {
namespace {

namespace fs = std::filesystem;
using namespace ps2_stubs;

// The card directory call is run against a temporary card folder, and the 64-byte entries it
// writes into guest memory are decoded and checked. The fixture fills the card, list() marks the
// table and makes the call, and entries() and names() read back as many slots as the result
// counts, so they have to follow the list() whose table they decode. The pattern matcher and the
// name order are also tested directly, without a card. The last test goes the other way round: it
// writes a save through the card operations and looks for it in the launcher's output.
struct Entry {
  std::string name;
  uint16_t mode;
  uint32_t size;
  zant::launcher::SaveTime created, modified;
};

// The root of this card lists as five entries: ".", "..", two folders and icon.sys. The folder
// names differ in case so that an order by raw bytes, which would put BETA before alpha, shows up
// as a failure.
class CardListing : public CardTest {
 protected:
  static constexpr uint32_t kTable = 0x200000;

  void SetUp() override {
    CardTest::SetUp();
    fs::create_directories(card() / "BETA");
    fs::create_directories(card() / "alpha");
    writeFile((card() / "icon.sys").string(), std::string(964, 'i'));
    writeFile((card() / "alpha" / "data").string(), "12345");
  }

  // Lists into the table (cleared to 0xEE first); answers the result.
  int32_t list(const std::string& text, int32_t max, uint32_t table = kTable, uint32_t port = 0) {
    // The fill covers 16 entries at kTable, whatever table is passed, so a slot that still begins
    // with 0xEE was not written.
    std::memset(mem.rdram() + kTable, 0xEE, 64 * 16);
    return run(memoryCardGetDir, {port, 0, name(text), 0, uint32_t(max), table});
  }
  std::vector<Entry> entries(int count) const {
    std::vector<Entry> out;
    for (int i = 0; i < count; ++i) {
      // Within an entry the creation time is at 0, the modification time at 8, the size at 16, the
      // mode at 20 and the name at 32.
      const uint8_t* e = mem.rdram() + kTable + i * 64;
      Entry x;
      // strnlen stops at the 32 bytes of the name field, so a name without a terminator cannot run
      // on into the next entry.
      x.name.assign(reinterpret_cast<const char*>(e + 32), strnlen(reinterpret_cast<const char*>(e + 32), 32));
      std::memcpy(&x.mode, e + 20, 2);
      std::memcpy(&x.size, e + 16, 4);
      x.created = zant::launcher::cardTimeAt(e);
      x.modified = zant::launcher::cardTimeAt(e + 8);
      out.push_back(x);
    }
    return out;
  }
  std::vector<std::string> names(int32_t result) const {
    std::vector<std::string> out;
    for (const Entry& e : entries(result)) out.push_back(e.name);
    return out;
  }
};

TEST_F(CardListing, RootInNameOrderWithAttributesAndSizes) {
  OutputCapture out;
  ASSERT_EQ(list("/*", 10), 5);
  const std::vector<Entry> got = entries(5);
  const char* order[] = {".", "..", "alpha", "BETA", "icon.sys"};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(order[i]);
    EXPECT_EQ(got[size_t(i)].name, order[i]);
    // The first four are folders and the fifth a file; the two modes differ just in bits 0x20 and
    // 0x10.
    EXPECT_EQ(got[size_t(i)].mode, i < 4 ? 0x80A3 : 0x8093);
    EXPECT_EQ(got[size_t(i)].size, i < 4 ? 0u : 964u);
    EXPECT_EQ(got[size_t(i)].created, got[size_t(i)].modified);
    EXPECT_FALSE(got[size_t(i)].created.unset());
  }
  // Bytes not named by the layout stay zero, the name padded with zeros.
  const uint8_t* e = mem.rdram() + kTable + 4 * 64;
  // 22 to 31 lie between the mode and the name, and 40 is the byte right after the eight
  // characters of "icon.sys".
  for (int off : {0, 22, 23, 24, 28, 31, 40, 63}) EXPECT_EQ(e[off], 0) << off;
  EXPECT_EQ(mem.rdram()[kTable + 5 * 64], 0xEE);
  EXPECT_EQ(out.out(), "[MC] GetDir port=0 '/*' maxent=10 -> result=5\n");
  EXPECT_EQ(snapshotMemoryCardState().lastCmd, kMcCmdGetDir);

  // A limit below the number of matches cuts the listing, and the result is then the number
  // copied, not the number found.
  EXPECT_EQ(list("/*", 2), 2);
  EXPECT_EQ(names(2), (std::vector<std::string>{".", ".."}));
  EXPECT_EQ(mem.rdram()[kTable + 2 * 64], 0xEE);
  for (int32_t max : {0, -3}) {
    EXPECT_EQ(list("/*", max), 0);
    EXPECT_EQ(mem.rdram()[kTable], 0xEE);
  }
}

TEST_F(CardListing, NamesAndPatterns) {
  fs::create_directories(card() / "BETA" / "sub");
  struct Row {
    const char* name;
    std::vector<std::string> listed;  // empty with result: -4 when missing folder
    int32_t result;
  };
  // A plain folder name lists its contents, while a pattern that matches a folder lists the folder
  // itself. No match in an existing folder is 0, but an absent parent is -4. "*.*" needs a real
  // dot, so alpha and BETA drop out. The "mc1:" prefix does not change the port: the call passes
  // port 0 and finds the BETA/sub made there.
  const Row rows[] = {
      {"/alpha", {".", "..", "data"}, 3},
      {"alpha/data", {"data"}, 1},
      {"/nothing", {}, 0},
      {"/nofolder/x", {}, -4},
      {"/A*", {}, 0},
      {"/?lpha", {"alpha"}, 1},
      {"*ha", {"alpha"}, 1},
      {"/*.*", {".", "..", "icon.sys"}, 3},
      {"/***", {".", "..", "alpha", "BETA", "icon.sys"}, 5},
      {"/BETA/../alpha/?ata", {"data"}, 1},
      {"mc1:/BETA", {".", "..", "sub"}, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(list(r.name, 10), r.result);
    if (r.result > 0) {
      EXPECT_EQ(names(r.result), r.listed);
    }
  }
  // The empty name lists the current directory.
  run(memoryCardChdir, {0, 0, name("alpha"), 0});
  EXPECT_EQ(list("", 10), 3);
  EXPECT_EQ(names(3), (std::vector<std::string>{".", "..", "data"}));
}

TEST(CardPatterns, MatchAndOrder) {
  struct Row {
    const char* pattern;
    const char* name;
    bool match;
  };
  // Matching respects case and must cover the whole name, so "a*b" fails on "ab_". "*a" on "aaa"
  // needs the star to take "aa", which means the first 'a' that fits cannot be final.
  const Row rows[] = {
      {"A*", "alpha", false}, {"?lpha", "alpha", true}, {"*ha", "alpha", true}, {"*.*", "BETA", false},
      {"*", "", true},        {"**", "", true},         {"", "", true},          {"", "a", false},
      {"a*b*c", "aXbYbc", true}, {"a*b", "ab_", false}, {"?", "", false},       {"*a", "aaa", true},
  };
  for (const Row& r : rows) EXPECT_EQ(matchCardPattern(r.pattern, r.name), r.match) << r.pattern << " " << r.name;
  // By raw bytes 'a' (0x61) would come after 'B' (0x42), so this holds just because letter case is
  // ignored in the order.
  EXPECT_TRUE(cardEntryNameLess("alpha", "BETA"));
  EXPECT_TRUE(cardEntryNameLess("ab", "abc"));
  EXPECT_FALSE(cardEntryNameLess("abc", "ABC"));
  EXPECT_TRUE(cardEntryNameLess("_", "a"));   // 0x5F before 0x61, even though 'A' is 0x41
  EXPECT_TRUE(cardEntryNameLess("Z", "\xE0"));  // bytes compare unsigned
}

TEST_F(CardListing, LongNamesTablesAndUnformattedPorts) {
  const std::string forty(40, 'n');
  writeFile((card() / "alpha" / forty).string(), "x");
  ASSERT_EQ(list("alpha/n*", 10), 1);
  const uint8_t* e = mem.rdram() + kTable;
  // The name field holds 31 characters and a terminator, so the 40-character name loses its last
  // nine.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(e + 32)), std::string(31, 'n'));
  for (int i = 63; i >= 32 + 31; --i) EXPECT_EQ(e[i], 0);

  // A table whose entries would cross the end of RDRAM or the scratchpad.
  std::memset(mem.rdram() + 0x1FFFFC0, 0xEE, 64);
  // The table starts 64 bytes before the end of RDRAM. One entry would fit but five need 320
  // bytes, and the call refuses as a whole instead of writing the first.
  EXPECT_EQ(run(memoryCardGetDir, {0, 0, name("/*"), 0, 10, 0x1FFFFC0}), -5);
  EXPECT_EQ(mem.rdram()[0x1FFFFC0], 0xEE);
  EXPECT_EQ(run(memoryCardGetDir, {0, 0, name("/*"), 0, 10, 0x70003FC0}), -5);
  // Table 0: the count only.
  EXPECT_EQ(run(memoryCardGetDir, {0, 0, name("/*"), 0, 10, 0}), 5);
  EXPECT_EQ(run(memoryCardGetDir, {2, 0, name("/*"), 0, 10, kTable}), -4);
  EXPECT_EQ(run(memoryCardGetDir, {0, 1, name("/*"), 0, 10, kTable}), -4);

  fs::remove_all(card(1));
  run(memoryCardUnformat, {1, 0});
  // Removed again after the unformat, so that the last check tells whether the listing itself
  // creates the folder.
  fs::remove_all(card(1));
  EXPECT_EQ(list("/*", 10, kTable, 1), -2);
  EXPECT_FALSE(fs::exists(card(1)));
}

TEST_F(CardListing, DatesAreLocalTimesOfTheHostEntries) {
  const char* oldTz = std::getenv("TZ");
  // Copied into a string because the setenv below may invalidate the pointer getenv returned.
  const std::string saved = oldTz ? oldTz : "";
  setenv("TZ", "UTC-2", 1);  // two hours east of UTC
  tzset();
  // 2021-03-04 05:06:07 UTC.
  const timeval times[2] = {{1614834367, 0}, {1614834367, 900000}};
  ASSERT_EQ(utimes((card() / "icon.sys").c_str(), times), 0);
  const std::time_t before = std::time(nullptr);
  ASSERT_EQ(list("/*", 10), 5);
  const std::vector<Entry> got = entries(5);
  // 05:06:07 UTC becomes 07:06:07 local time, and the 0.9 seconds of the modification time do not
  // round the 7 up.
  EXPECT_EQ(got[4].created, (zant::launcher::SaveTime{7, 6, 7, 4, 3, 2021}));
  // "." carries the time of the call.
  uint8_t now[8];
  fillCardDateTime(before, now);
  const zant::launcher::SaveTime dot = got[0].created, call = zant::launcher::cardTimeAt(now);
  // Minutes and seconds are not compared, since the clock may move on between taking the time and
  // listing.
  EXPECT_EQ(dot.year, call.year);
  EXPECT_EQ(dot.day, call.day);
  EXPECT_EQ(dot.hour, call.hour);
  if (oldTz) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST_F(CardListing, StagingFoldersOfAnImportAreNotListed) {
  fs::create_directories(card() / zant::launcher::stagingName("BETA"));
  fs::create_directories(card() / zant::launcher::setAsideName("alpha"));
  // The two extra folders do exist on the host, yet the count stays at five.
  ASSERT_EQ(list("/*", 10), 5);
  EXPECT_EQ(names(5), (std::vector<std::string>{".", "..", "alpha", "BETA", "icon.sys"}));
}

// A save the game writes through the card operations into an install base's
// card folder is one the launcher's save list shows.
TEST_F(CardListing, ASaveWrittenByTheGameIsListedByTheLauncher) {
  // Starts from an empty card so that the save written below is the one the launcher can report.
  fs::remove_all(card());
  run(memoryCardInit, {});
  EXPECT_EQ(run(memoryCardMkdir, {0, 0, name("BASLUS-99999")}), 0);
  const int32_t fd = run(memoryCardOpen, {0, 0, name("mc0:/BASLUS-99999/data.bin"), 2 | kMcCreate});
  ASSERT_GT(fd, 0);
  std::memset(mem.rdram() + 0x300000, 's', 1500);
  EXPECT_EQ(run(memoryCardWrite, {uint32_t(fd), 0x300000, 1500}), 1500);
  EXPECT_EQ(run(memoryCardClose, {uint32_t(fd)}), 0);
  GameInfo game;
  game.title = "Probe";
  game.id = "probe";
  std::ostringstream out, err;
  EXPECT_EQ(zant::launcher::listSaves(dir.path(), {}, game, out, err), 0);
  EXPECT_NE(out.str().find("BASLUS-99999"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("in 1 file"), std::string::npos) << out.str();
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace zant::test
