/*
 * Checks how saves are read from ordinary host folders: what kind of source a folder is taken for,
 * which entries become saves or files, in what order, and with which error text. Each test builds
 * its own tree in a fresh TempDir with put(), opens it through the launcher's functions and
 * compares names, kinds and messages. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "launcher/mc_folder.h"
#include "launcher/save_commands.h"
#include "tests/support/temp_dir.h"

using namespace zant::launcher;
namespace fs = std::filesystem;

namespace {

// Creates the parent folders first, so one call can lay down a card, a save and a file together.
void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  zant::test::writeFile(p.string(), bytes);
}

// Keeps the order of s.files, so comparing the result checks the sorting as well as the contents.
std::vector<std::string> fileNames(const Save& s) {
  std::vector<std::string> out;
  for (const SaveFile& f : s.files) out.push_back(f.name);
  return out;
}

std::vector<std::string> saveNames(const SaveSource& s) {
  std::vector<std::string> out;
  for (const Save& v : s.saves) out.push_back(v.name);
  return out;
}

}  // namespace

// Sub-folders alone make a card, the superblock entry makes a PCSX2 card, and a plain file without
// that entry makes the folder itself a save.
TEST(FolderCards, KindsOfFolder) {
  zant::test::TempDir dir;
  const fs::path plain = dir.path() / "plain";
  // B is written before A, so the expected order is not simply the order of creation.
  put(plain / "BATEST-B" / "data", "b");
  put(plain / "BATEST-A" / "data", "a");
  put(plain / "_pcsx2_index", "index");  // bookkeeping, not a plain file
  const SaveSource a = openSaveFolder(plain);
  EXPECT_EQ(a.kind, "a memory card's folder");
  EXPECT_EQ(saveNames(a), (std::vector<std::string>{"BATEST-A", "BATEST-B"}));

  const fs::path marked = dir.path() / "marked";
  put(marked / "BATEST-A" / "data", "a");
  put(marked / "_pcsx2_superblock", "sb");
  put(marked / "stray.txt", "with the marker a stray file does not make a save folder");
  const SaveSource b = openSaveFolder(marked);
  EXPECT_EQ(b.kind, "a PS2 memory card (PCSX2's folder card)");
  EXPECT_EQ(saveNames(b), (std::vector<std::string>{"BATEST-A"}));

  // A marker of another type still counts.
  const fs::path markedDir = dir.path() / "marked-dir";
  fs::create_directories(markedDir / "_pcsx2_superblock");
  EXPECT_EQ(openSaveFolder(markedDir).kind, "a PS2 memory card (PCSX2's folder card)");

  const fs::path stray = dir.path() / "BATEST-STRAY";
  // notes.txt is what turns this folder into a save. The inner folder then counts neither as a
  // save nor as a file.
  put(stray / "BATEST-INNER" / "data", "not read");
  put(stray / "notes.txt", "n");
  put(stray / "_pcsx2_meta", "skipped");
  const SaveSource c = openSaveFolder(stray);
  EXPECT_EQ(c.kind, "a save's folder");
  ASSERT_EQ(c.saves.size(), 1u);
  EXPECT_EQ(c.saves[0].name, "BATEST-STRAY");
  EXPECT_EQ(fileNames(c.saves[0]), (std::vector<std::string>{"notes.txt"}));
  // The test sets no modes, so these are the values a plain host folder and file are given. They
  // differ only in two bits: 0x20 is set for the save, 0x10 for the file.
  EXPECT_EQ(c.saves[0].mode, 0x8427);
  EXPECT_EQ(c.saves[0].files[0].mode, 0x8417);
  EXPECT_TRUE(c.saves[0].created.unset());

  // An empty folder is a card without saves and not a failure, so an empty list has to be told
  // apart from an error by the error text.
  const fs::path empty = dir.path() / "empty";
  fs::create_directory(empty);
  const SaveSource d = openSaveFolder(empty);
  EXPECT_EQ(d.kind, "a memory card's folder");
  EXPECT_TRUE(d.saves.empty());
  EXPECT_TRUE(d.error.empty());
}

TEST(FolderCards, NameOrderIsByUtf16CodeUnits) {
  zant::test::TempDir dir;
  const fs::path save = dir.path() / "BATEST-ORDER";
  // U+10000 is a surrogate pair (0xD800 ...) in UTF-16 and sorts before
  // U+FFFD (0xFFFD), though its UTF-8 bytes sort after.
  const std::string supplementary = "\xF0\x90\x80\x80";
  const std::string replacement = "\xEF\xBF\xBD";
  // Each file holds its own name as its data, so the check after the read also shows that sorting
  // keeps names and contents together.
  for (const std::string& n : {std::string("a"), std::string("B"), replacement, supplementary, std::string("_x"),
                               std::string("\xC3\xA9")})
    put(save / n, n);
  fs::create_directory(save / "sub");  // sub-folders of a save are not read
  Save s;
  std::string error;
  ASSERT_TRUE(readSaveFolder(save, s, error)) << error;
  // The first code units rise as 0x42, 0x5F, 0x61, 0xE9, 0xD800, 0xFFFD, so capitals come before
  // the underscore and small letters after it.
  EXPECT_EQ(fileNames(s), (std::vector<std::string>{"B", "_x", "a", "\xC3\xA9", supplementary, replacement}));
  for (const SaveFile& f : s.files) EXPECT_EQ(std::string(f.data.begin(), f.data.end()), f.name);

  EXPECT_TRUE(hostNameLess("B", "a"));
  EXPECT_TRUE(hostNameLess(supplementary, replacement));
  EXPECT_TRUE(hostNameLess("ab", "abc"));
  // A name must not be less than itself, as std::sort requires of a comparison.
  EXPECT_FALSE(hostNameLess("a", "a"));
}

TEST(FolderCards, SaveFolderEdges) {
  zant::test::TempDir dir;
  // No regular files: a save without files.
  fs::create_directories(dir.path() / "BATEST-NONE" / "inner");
  Save s;
  std::string error;
  ASSERT_TRUE(readSaveFolder(dir.path() / "BATEST-NONE", s, error));
  EXPECT_EQ(s.name, "BATEST-NONE");
  EXPECT_TRUE(s.files.empty());

  // A trailing separator leaves the name empty, which the name check refuses.
  put(dir.path() / "BATEST-T" / "f", "x");
  // The folder exists and holds a file, so the refusal comes from the name alone.
  const SaveSource t = openSaveSource(dir.path().string() + "/BATEST-T/");
  EXPECT_EQ(t.error, "the save \"\" has a name a card cannot have");
  EXPECT_TRUE(t.saves.empty());

  // A folder that is not there.
  EXPECT_FALSE(readSaveFolder(dir.path() / "gone", s, error));
  // The tail is the system's own wording for a missing entry, so this match depends on the
  // platform's message text.
  EXPECT_EQ(error, "cannot read " + (dir.path() / "gone").string() + ": No such file or directory");
}

TEST(FolderCards, LinksAreFollowedAndBrokenOnesIgnored) {
  zant::test::TempDir dir;
  const fs::path card = dir.path() / "card";
  put(dir.path() / "elsewhere" / "BATEST-LINKED" / "data", "linked");
  fs::create_directories(card);
  fs::create_directory_symlink(dir.path() / "elsewhere" / "BATEST-LINKED", card / "BATEST-LINKED");
  // The target is never created. Were the link counted as a plain file, the card would be taken
  // for a save's folder, which the kind check below would catch.
  fs::create_symlink(dir.path() / "nowhere", card / "broken");
  const SaveSource s = openSaveFolder(card);
  EXPECT_EQ(s.kind, "a memory card's folder");
  ASSERT_EQ(saveNames(s), (std::vector<std::string>{"BATEST-LINKED"}));
  EXPECT_EQ(s.saves[0].files.size(), 1u);
}

TEST(FolderCards, ImportStagingEntriesAreNeverSaves) {
  zant::test::TempDir dir;
  const fs::path card = dir.path() / "card";
  put(card / "BATEST-A" / "data", "a");
  put(card / stagingName("BATEST-A") / "data", "half written");
  // BATEST-B exists only in its set-aside form, so the list below must not show it under either
  // name.
  put(card / setAsideName("BATEST-B") / "data", "set aside");
  // The same rule one level down: a staged file inside a real save is left out of its files.
  put(card / "BATEST-A" / stagingName("x"), "a staged file");
  const SaveSource s = openSaveFolder(card);
  EXPECT_TRUE(s.error.empty()) << s.error;
  ASSERT_EQ(saveNames(s), (std::vector<std::string>{"BATEST-A"}));
  EXPECT_EQ(fileNames(s.saves[0]), (std::vector<std::string>{"data"}));
  // Staging names are names no card can hold, so no real save is mistaken for one.
  EXPECT_FALSE(isCardName(stagingName("BATEST-A")));
  EXPECT_FALSE(isCardName(setAsideName("BATEST-A")));
  EXPECT_TRUE(isStagingName(stagingName("X")));
  // The ending alone does not make a staging name.
  EXPECT_FALSE(isStagingName("X.new"));
  EXPECT_FALSE(isStagingName("X.old"));
}

TEST(FolderCards, OneBadSaveSpoilsTheWholeCard) {
  zant::test::TempDir dir;
  const fs::path card = dir.path() / "card";
  // This save is valid and sorts before the bad one, so a reader that kept what it had already
  // read would fail the empty check.
  put(card / "BATEST-A" / "data", "a");
  put(card / std::string(32, 'L') / "data", "long");
  const SaveSource s = openSaveSource(card);
  EXPECT_EQ(s.error, "the save \"" + std::string(32, 'L') + "\" has a name a card cannot have");
  EXPECT_TRUE(s.saves.empty());

  // A file too large to hold saves, as a sparse file.
  const fs::path big = dir.path() / "bigcard" / "BATEST-BIG" / "huge";
  put(big, "");
  // The file has to exist before truncate can stretch it. The size is 1 GiB plus one byte, reached
  // without writing any data.
  ASSERT_EQ(::truncate(big.c_str(), off_t(0x40000001)), 0);
  put(dir.path() / "bigcard" / "BATEST-A" / "data", "a");
  const SaveSource b = openSaveSource(dir.path() / "bigcard");
  // The message gives the full path of the file, where the name error above gives only the save's
  // name.
  EXPECT_EQ(b.error, big.string() + " is too large to hold saves");
  EXPECT_TRUE(b.saves.empty());
}

TEST(FolderCards, ReadFileBytes) {
  zant::test::TempDir dir;
  std::vector<uint8_t> out;
  std::string error;
  // The length is passed because the first byte is zero, and without it the string would be empty.
  // The line ending and 0x1A would show up any text-mode translation.
  const std::string bytes("\x00\x01\r\n\x1a\xff", 6);
  put(dir.path() / "f", bytes);
  ASSERT_TRUE(readFileBytes(dir.path() / "f", out, error));
  EXPECT_EQ(std::string(out.begin(), out.end()), bytes);

  EXPECT_FALSE(readFileBytes(dir.path() / "missing", out, error));
  EXPECT_EQ(error, "cannot read " + (dir.path() / "missing").string() + ": No such file or directory");

  const fs::path limit = dir.path() / "limit";
  put(limit, "");
  ASSERT_EQ(::truncate(limit.c_str(), off_t(0x40000001)), 0);
  EXPECT_FALSE(readFileBytes(limit, out, error));
  EXPECT_EQ(error, limit.string() + " is too large to hold saves");

  EXPECT_FALSE(readFileBytes(dir.path(), out, error));
  // rfind with position 0 tests only the start of the message, which leaves the system's reason
  // for refusing a folder open.
  EXPECT_EQ(error.rfind("cannot read " + dir.path().string() + ": ", 0), 0u) << error;
}
