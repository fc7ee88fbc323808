/*
 * Checks that prompt textures in guest memory are swapped for icons of the chosen style and put
 * back again. The fixture plants uploads of its own in rdram, registers their pixel hashes as
 * rows, and lets simulated pad reads drive a walk that goes round memory a megabyte at a time.
 * What the walk finds is kept as locations, so a later style change needs one read instead of a
 * whole round. Device, device name and key labels come from globals behind plain functions, which
 * SetUp resets before each test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gamemodule/button_prompts.h"
#include "gamemodule/game_attach.h"
#include "platform/fnv1a.h"
#include "tests/support/contract_fixture.h"

namespace {

using namespace skorvanhel2;
using skorvanhel2::testing::PromptRow;

int gDevice = -2;
std::string gDeviceName;
int testDevice() { return gDevice; }
std::string testDeviceName() { return gDeviceName; }
// Cross and circle may be bound to the same key or to two.
bool gSameKeys = false;
// Cross (0x4000) gets "Q" in both modes; only circle (0x2000) changes, so gSameKeys alone decides
// whether the two icons look alike.
const char* testLabel(uint16_t mask) {
  if (mask == 0x2000) return gSameKeys ? "Q" : "E";
  return "Q";
}

// The game's upload of one texture in guest memory: the transfer header, the
// pixels, then (after `gap` bytes) the palette's header and its 64 bytes.
struct Upload {
  uint32_t at;  // the header
  uint32_t width, height;
  std::vector<uint8_t> pixels;
  std::vector<uint8_t> palette;
  uint32_t gap = 0;

  uint32_t image() const { return at + 64; }
  // For the cross at 0x400148 the image starts at 0x400188 and its 352 bytes end at 0x4002E8. With
  // no gap the palette's header sits there and the palette itself at 0x400328.
  uint32_t paletteAddress() const { return image() + uint32_t(pixels.size()) + gap + 64; }
  // Covers the pixels only, so uploads that differ just in palette share a hash.
  uint64_t hash() const { return zant::fnv1a(pixels.data(), pixels.size()); }
};

// The first eight bytes hold the width in the low half and the height in the high half: 32 by 22
// gives 0x0000001600000020. The register numbers at 8 and 24 are what the walk's test looks for;
// the rest stays zero.
void writeHeader(uint8_t* rdram, uint32_t at, uint32_t width, uint32_t height) {
  std::memset(rdram + at, 0, 64);
  const uint64_t size = uint64_t(height) << 32 | width, trxreg = 0x52, trxdir = 0x53;
  std::memcpy(rdram + at, &size, 8);
  std::memcpy(rdram + at + 8, &trxreg, 8);
  std::memcpy(rdram + at + 24, &trxdir, 8);
}

// Two pixels share a byte, hence width * height / 2. The seed shifts the byte pattern, so uploads
// of one size still get different hashes.
Upload makeUpload(uint32_t at, uint32_t width, uint32_t height, uint8_t seed) {
  Upload u{at, width, height, std::vector<uint8_t>(width * height / 2), std::vector<uint8_t>(64)};
  for (size_t i = 0; i < u.pixels.size(); ++i) u.pixels[i] = uint8_t(i * 7 + seed);
  for (size_t i = 0; i < 64; ++i) u.palette[i] = uint8_t(i * 3 + seed);
  return u;
}

// The bytes of the gap are not written and keep whatever memory held before.
void place(uint8_t* rdram, const Upload& u) {
  writeHeader(rdram, u.at, u.width, u.height);
  std::memcpy(rdram + u.image(), u.pixels.data(), u.pixels.size());
  // The palette travels as an upload of its own, 8 by 2 entries of four bytes, which makes the 64
  // bytes copied next.
  writeHeader(rdram, u.paletteAddress() - 64, 8, 2);
  std::memcpy(rdram + u.paletteAddress(), u.palette.data(), 64);
}

class ButtonPrompts : public zant::test::ContractTest {
 public:
  // Our own textures in the game's four kinds, spread over the walk (at
  // steps of both parities within a run of the walk's test).
  Upload cross = makeUpload(0x400148, 32, 22, 1);
  // In steps of 8 bytes, cross and l1 lie at the odd numbers 0x80029 and 0x200001, pad and up at
  // even ones.
  Upload l1 = makeUpload(0x1000008, 48, 30, 2);
  Upload pad = makeUpload(0x1FFE000, 48, 30, 3);
  Upload up = makeUpload(0x1FFEF80, 8, 10, 4);  // its header in the walk's last step

  void SetUp() override {
    ContractTest::SetUp();
    gDevice = -2;
    gDeviceName.clear();
    gSameKeys = false;
    skorvanhel2::testing::setPromptInputs({&testDevice, &testDeviceName, &testLabel});
    setPromptStyle("auto");
    rows = {{"cross", cross.hash(), 32, 22, PromptKind::Button, 0x4000},
            {"l1", l1.hash(), 48, 30, PromptKind::Button, 0x400},
            {"directions", pad.hash(), 48, 30, PromptKind::DirectionPad, 0},
            {"up", up.hash(), 8, 10, PromptKind::Direction, 0x10}};
    // The rows carry the hashes of this fixture's uploads, so only those textures are known to the
    // walk until TearDown resets it without them.
    skorvanhel2::testing::resetPrompts(&rows);
  }
  void TearDown() override {
    skorvanhel2::testing::setPromptInputs({});
    skorvanhel2::testing::resetPrompts();
    setPromptStyle("auto");
    ContractTest::TearDown();
  }

  // Throws on an unknown name, so a misspelt one fails the test instead of handing out a wrong
  // row.
  PromptTexture& row(const char* name) {
    for (PromptTexture& t : promptTextures())
      if (std::string(t.name) == name) return t;
    throw std::runtime_error(name);
  }
  // One call stands for one pad read of the game, and moves the walk on by 0x100000 bytes when the
  // style calls for icons.
  void padReads(int n) {
    for (int i = 0; i < n; ++i) replacePromptTextures(rdram);
  }
  bool holds(const Upload& u, const std::vector<uint8_t>& pixels, const uint8_t* palette) const {
    return std::memcmp(rdram + u.image(), pixels.data(), pixels.size()) == 0 &&
           std::memcmp(rdram + u.paletteAddress(), palette, 64) == 0;
  }
  bool holdsOwn(const Upload& u) const { return holds(u, u.pixels, u.palette.data()); }
  // Builds the expected icon afresh from the row and style, then compares pixels and palette, so a
  // half-done replacement does not pass.
  bool holdsIcon(const Upload& u, const char* name, int style) {
    const PromptIconImage icon = buildPromptIcon(row(name), style);
    return holds(u, icon.pixels, icon.palette);
  }
  void placeAll() {
    for (const Upload* u : {&cross, &l1, &pad, &up}) place(rdram, *u);
  }

  std::vector<PromptRow> rows;
};

TEST_F(ButtonPrompts, TheWalkFindsEveryTextureWithin28PadReadsAndReplacesIt) {
  placeAll();
  setPromptStyle("keyboard");
  // From 0x400000, 27 reads of 0x100000 bytes reach 0x1F00000. Cross and l1 lie below that, pad
  // and up above it.
  padReads(27);
  EXPECT_TRUE(holdsIcon(cross, "cross", kPromptKeyboard));
  EXPECT_TRUE(holdsIcon(l1, "l1", kPromptKeyboard));
  EXPECT_TRUE(holdsOwn(pad));  // the last megabyte is not walked yet
  EXPECT_TRUE(holdsOwn(up));
  EXPECT_EQ(skorvanhel2::testing::promptScanCursor(), 0x1F00000u);
  // The 28th read covers the last megabyte and takes the cursor back to the start.
  padReads(1);
  EXPECT_EQ(skorvanhel2::testing::promptScanCursor(), 0x400000u);
  EXPECT_TRUE(holdsIcon(pad, "directions", kPromptKeyboard));
  EXPECT_TRUE(holdsIcon(up, "up", kPromptKeyboard));
  for (const char* name : {"cross", "l1", "directions", "up"}) {
    // Stops the test here on a miss, because the next line reads the first location.
    ASSERT_EQ(row(name).locations.size(), 1u) << name;
    EXPECT_EQ(row(name).locations[0].style, kPromptKeyboard) << name;
  }
  // A second walk finds nothing new.
  padReads(28);
  for (const char* name : {"cross", "l1", "directions", "up"}) EXPECT_EQ(row(name).locations.size(), 1u) << name;
}

TEST_F(ButtonPrompts, TheWalkTakesEveryUploadAtAnyStepAmongRandomBytes) {
  // The fixed seed gives the same bytes and the same planted copies on every run.
  std::mt19937 random(11);
  for (uint32_t a = 0x400000; a < 0x500000; a += 4) {
    const uint32_t v = random();
    std::memcpy(rdram + a, &v, 4);
  }
  // Near misses at every step of a few runs: one of the two bytes only.
  for (uint32_t a = 0x4F0000; a < 0x4F0400; a += 8) rdram[a + ((a / 8) % 2 == 0 ? 8 : 24)] = (a / 8) % 2 == 0 ? 0x52 : 0x53;
  std::set<uint32_t> planted;
  // The 1792 slots end at 0x4E0000, clear of the near misses at 0x4F0000.
  for (uint32_t slot = 0; slot < 0xE0000 / 512; ++slot) {
    if (random() % 4 != 0) continue;
    Upload copy = up;
    // A copy takes 232 bytes (64 + 40 + 64 + 64) and starts at most 248 into its slot, so it ends
    // by 480 of 512 and never runs into the next one.
    copy.at = 0x400000 + slot * 512 + 8 * (random() % 32);
    place(rdram, copy);
    planted.insert(copy.image());
  }
  ASSERT_GT(planted.size(), 100u);
  setPromptStyle("keyboard");
  // One read is enough, as all copies lie within the walk's first megabyte.
  padReads(1);
  // As sets, the two compare whatever the order of finding; a missed copy and a false find both
  // make them differ.
  std::set<uint32_t> found;
  for (const PromptLocation& l : row("up").locations) found.insert(l.image);
  EXPECT_EQ(found, planted);
}

TEST_F(ButtonPrompts, PlayStationRestoresTheGamesBytesEverywhere) {
  placeAll();
  setPromptStyle("keyboard");
  padReads(28);
  setPromptStyle("playstation");
  // A single read restores all four, since their locations are already known.
  padReads(1);
  for (const Upload* u : {&cross, &l1, &pad, &up}) EXPECT_TRUE(holdsOwn(*u)) << std::hex << u->at;
}

TEST_F(ButtonPrompts, XboxAndSwitchKeepTheDirectionPadsOwnLookAndTheKeyboardReplacesIt) {
  placeAll();
  for (const char* style : {"xbox", "switch"}) {
    setPromptStyle(style);
    // The second style starts from memory that holds the first one's icons, so this also covers
    // going from one icon to another.
    padReads(28);
    const int s = parsePromptStyle(style);
    EXPECT_TRUE(holdsIcon(cross, "cross", s)) << style;
    EXPECT_TRUE(holdsIcon(l1, "l1", s)) << style;
    EXPECT_TRUE(holdsOwn(pad)) << style;
    EXPECT_TRUE(holdsOwn(up)) << style;
  }
  setPromptStyle("keyboard");
  padReads(1);  // the locations are known: no walk needed
  EXPECT_TRUE(holdsIcon(pad, "directions", kPromptKeyboard));
  EXPECT_TRUE(holdsIcon(up, "up", kPromptKeyboard));
  EXPECT_TRUE(holdsIcon(cross, "cross", kPromptKeyboard));
}

// The limit counts from the end of the pixels to the palette's header. With the pixels ending at
// 0x4002E8, a header at 0x4003E8 (gap 256) is taken and one at 0x4003F0 (gap 264) is not.
TEST_F(ButtonPrompts, ThePaletteMustFollowWithin256Bytes) {
  struct Case {
    uint32_t gap;
    bool taken;
  };
  for (const Case& c : {Case{0, true}, Case{256, true}, Case{264, false}, Case{1024, false}}) {
    skorvanhel2::testing::resetPrompts(&rows);
    // Without this, the palette header left by the case with no gap would still follow the pixels
    // when a wider gap is tried.
    std::memset(rdram + 0x400000, 0, 0x2000);
    Upload u = cross;
    u.gap = c.gap;
    place(rdram, u);
    setPromptStyle("xbox");
    padReads(1);
    EXPECT_EQ(row("cross").locations.size(), c.taken ? 1u : 0u) << c.gap;
    EXPECT_EQ(holdsIcon(u, "cross", kPromptXbox), c.taken) << c.gap;
    EXPECT_EQ(holdsOwn(u), !c.taken) << c.gap;
  }
}

TEST_F(ButtonPrompts, MemoryReusedForOtherDataIsDroppedAndANewUploadIsFoundAgain) {
  placeAll();
  setPromptStyle("xbox");
  padReads(28);
  ASSERT_TRUE(holdsIcon(cross, "cross", kPromptXbox));
  // The game puts something else there, header and all kept.
  std::memset(rdram + cross.image(), 0xEE, cross.pixels.size());
  // The kept location no longer matches what memory holds, so it must be dropped with neither the
  // icon nor the original written over the new data.
  padReads(1);
  EXPECT_TRUE(row("cross").locations.empty());
  for (size_t i = 0; i < cross.pixels.size(); ++i) ASSERT_EQ(rdram[cross.image() + i], 0xEE) << i;
  // It uploads the texture anew: the walk comes round and replaces it.
  place(rdram, cross);
  // The read above left the cursor at 0x500000, past the cross. It takes 27 reads to finish the
  // round and one more to reach the cross again.
  padReads(28);
  EXPECT_EQ(row("cross").locations.size(), 1u);
  EXPECT_TRUE(holdsIcon(cross, "cross", kPromptXbox));
}

// A copied icon is known by its hash. When cross and circle show the same key their icons hash
// alike, so a copy could belong to either row and is left alone.
TEST_F(ButtonPrompts, ACopyOfAReplacementIsTakenUnlessRowsOfItsSizeShareItsImage) {
  for (bool same : {false, true}) {
    gSameKeys = same;
    Upload circle = makeUpload(0x440000, 32, 22, 9);
    std::vector<PromptRow> two = {rows[0], {"circle", circle.hash(), 32, 22, PromptKind::Button, 0x2000}};
    skorvanhel2::testing::resetPrompts(&two);
    // Clears both megabytes in use, including the copy the first pass left at 0x480000.
    std::memset(rdram + 0x400000, 0, 0x200000);
    place(rdram, cross);
    place(rdram, circle);
    setPromptStyle("keyboard");
    padReads(1);
    ASSERT_TRUE(holdsIcon(cross, "cross", kPromptKeyboard)) << same;
    ASSERT_TRUE(holdsIcon(circle, "circle", kPromptKeyboard)) << same;
    EXPECT_EQ(row("cross").images[kPromptKeyboard].hash == row("circle").images[kPromptKeyboard].hash, same);
    // The game copies the replaced cross elsewhere, with a palette.
    Upload copy = cross;
    copy.at = 0x480000;
    // Takes the pixels from memory, where they are the icon by now, while the palette stays the
    // cross's original one.
    copy.pixels.assign(rdram + cross.image(), rdram + cross.image() + cross.pixels.size());
    place(rdram, copy);
    padReads(28);
    EXPECT_EQ(row("cross").locations.size(), same ? 1u : 2u) << same;
    EXPECT_EQ(row("circle").locations.size(), 1u) << same;
  }
}

TEST_F(ButtonPrompts, PlayStationFromTheStartTouchesNothing) {
  placeAll();
  setPromptStyle("playstation");
  const uint64_t before = zant::fnv1a(rdram, 0x2000000);
  // More than two full rounds, had the walk been running; the cursor check below shows it never
  // left its start.
  padReads(60);
  EXPECT_EQ(zant::fnv1a(rdram, 0x2000000), before);
  EXPECT_EQ(skorvanhel2::testing::promptScanCursor(), 0x400000u);
  for (const PromptTexture& t : promptTextures()) EXPECT_TRUE(t.locations.empty()) << t.name;
  // Auto with no device bound yet is PlayStation too.
  setPromptStyle("auto");
  padReads(2);
  EXPECT_EQ(zant::fnv1a(rdram, 0x2000000), before);
}

TEST_F(ButtonPrompts, AutoFollowsTheDeviceInUseAndItsName) {
  struct Case {
    int device;
    const char* name;
    int style;
  };
  // -1 means the keyboard, and other negative numbers give PlayStation whatever the name says.
  // From 0 up the name decides, ignoring case: "Pro Controller" must match as a whole, as "Pro
  // Controller 2" falls back to PlayStation.
  const Case cases[] = {
      {-1, "", kPromptKeyboard},
      {-2, "", kPromptPlayStation},  // no source bound yet
      {-7, "Xbox 360 Controller", kPromptPlayStation},
      {0, "Xbox Wireless Controller", kPromptXbox},
      {1, "Xbox 360 Controller", kPromptXbox},
      {2, "XInput Gamepad (GLFW)", kPromptXbox},
      {0, "Pro Controller", kPromptSwitch},
      {0, "PRO CONTROLLER", kPromptSwitch},
      {0, "Pro Controller 2", kPromptPlayStation},
      {3, "Joy-Con (L)", kPromptSwitch},
      {0, "Nintendo Switch Pro Controller", kPromptSwitch},
      {0, "Switch Online Controller", kPromptSwitch},
      {0, "PS4 Controller", kPromptPlayStation},
      {0, "", kPromptPlayStation},
  };
  for (const Case& c : cases) {
    gDevice = c.device;
    gDeviceName = c.name;
    EXPECT_EQ(detectPromptStyle(), c.style) << c.device << " " << c.name;
  }
  // A style chosen in the menu wins over the device.
  gDevice = -1;
  setPromptStyle("switch");
  EXPECT_EQ(detectPromptStyle(), kPromptSwitch);
}

TEST_F(ButtonPrompts, TheMappingDatabaseListsThoseNamesForLinux) {
  std::ifstream db(std::string(ZANT_SOURCE_DIR) + "/tests/data/gamecontrollerdb/gamecontrollerdb.txt");
  ASSERT_TRUE(db.good());
  std::stringstream text;
  text << db.rdbuf();
  std::istringstream lines(text.str());
  bool pro = false, ps4 = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("platform:Linux") == std::string::npos) continue;
    const size_t comma = line.find(',');
    // The name stands between the first and second comma. In "id,PS4 Controller,a:b0" they are at
    // 2 and 17, so 14 characters are taken from position 3.
    const std::string name = line.substr(comma + 1, line.find(',', comma + 1) - comma - 1);
    pro = pro || name == "Nintendo Switch Pro Controller";
    ps4 = ps4 || name == "PS4 Controller";
  }
  EXPECT_TRUE(pro);
  EXPECT_TRUE(ps4);
}

}  // namespace
