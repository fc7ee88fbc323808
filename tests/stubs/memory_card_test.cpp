// Memory-card folders, names, file numbers and the card operations with
// their sync state, on temporary card folders.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/card_fixture.h"

namespace zant::test {
namespace {

namespace fs = std::filesystem;
using namespace ps2_stubs;

// Card path resolution, the host folders behind the two ports and the card operations are checked
// on temporary folders. Most tests put their strings into guest memory, run an operation as the
// game would call it, and then compare its result with the files on the host and with a snapshot
// of the card state. That state is shared by both ports where file numbers are concerned, while
// the current directory and the formatted flag are kept per port. Many tables run their rows in
// order on one card, so a row may depend on what earlier rows left behind.
constexpr uint32_t kRead = 1, kWrite = 2, kReadWrite = 3;

TEST(CardPaths, NamesResolveInsideTheCard) {
  struct Row {
    const char* current;
    const char* name;
    const char* card;
  };
  // A prefix of "mc", a digit and a colon is dropped whatever its case, and the rest resolves as
  // usual: "mc0:sub" from "/X" is "/X/sub". Without the colon, "mc0" is an ordinary name. ".." at
  // the root stays at the root, so "../../../etc/passwd" from "/X" ends as "/etc/passwd" inside
  // the card, not on the host.
  const Row rows[] = {
      {"/", "mc0:", "/"},
      {"/", "", "/"},
      {"/", ".", "/"},
      {"/", "mc1:.", "/"},
      {"/X", "MC1:/A/B", "/A/B"},
      {"/X", "mC0:/A/B", "/A/B"},
      {"/", "/../..", "/"},
      {"/X", "../../../etc/passwd", "/etc/passwd"},
      {"/X", "A/./B//C/..", "/X/A/B"},
      {"/", "\\A\\B", "/A/B"},
      {"/X", "mc0", "/X/mc0"},
      {"/X", "mc0:sub", "/X/sub"},
      {"/X/Y", "..", "/X"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.current) + " + " + r.name);
    EXPECT_EQ(resolveCardPathFrom(r.current, r.name), r.card);
  }
  // Both kinds of slash separate, and the empty parts from leading, doubled and trailing ones are
  // dropped.
  EXPECT_EQ(splitCardPath("\\/a//b\\c/"), (std::vector<std::string>{"a", "b", "c"}));
}

class CardFolders : public CardTest {};

TEST_F(CardFolders, PortOneFollowsTheRootsName) {
  const fs::path base = dir.path();
  struct Row {
    fs::path root;
    fs::path port0;
    fs::path port1;
  };
  // A root named mc0 in either case puts port 1 in a sibling called mc1; another name gets
  // "_slot1" appended.
  const Row rows[] = {
      {base / "game" / "MC0", base / "game" / "MC0", base / "game" / "mc1"},
      {base / "cards" / "mine", base / "cards" / "mine", base / "cards" / "mine_slot1"},
      // A trailing separator names the same folder: port 1 stays beside it.
      {base / "cards" / "mine/", base / "cards" / "mine", base / "cards" / "mine_slot1"},
      {base / "cards" / "./x/../mc0/", base / "cards" / "mc0", base / "cards" / "mc1"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.root.string());
    HostPaths::instance().mcRoot = r.root;
    EXPECT_EQ(memoryCardFolder(0), r.port0);
    EXPECT_EQ(memoryCardFolder(1), r.port1);
  }
  // Host paths of card paths stay inside the port folder.
  HostPaths::instance().mcRoot = base / "game" / "mc0";
  // The card root maps to the folder itself, with no trailing separator.
  EXPECT_EQ(memoryCardHostPath(1, "/"), base / "game" / "mc1");
  EXPECT_EQ(memoryCardHostPath(0, resolveCardPathFrom("/", "../../x")), base / "game" / "mc0" / "x");
}

// Operation 0 succeeds in both states, but without a boot ELF path it leaves the host alone; once
// the path is set, the same call makes the folders of both ports.
TEST_F(CardFolders, NothingIsCreatedBeforeTheBootElfIsKnown) {
  fs::remove_all(dir.path() / "game");
  HostPaths::instance().elfPath.clear();
  EXPECT_EQ(runMemoryCardOperation(mem.rdram(), nullptr, 0, {0, 0, 0, 0, 0}), 0);
  EXPECT_FALSE(fs::exists(dir.path() / "game"));
  HostPaths::instance().elfPath = dir.path() / "game" / "BOOT.ELF";
  EXPECT_EQ(runMemoryCardOperation(mem.rdram(), nullptr, 0, {0, 0, 0, 0, 0}), 0);
  EXPECT_TRUE(fs::is_directory(dir.path() / "game" / "mc0"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "game" / "mc1"));
}

class CardFiles : public CardTest {
 protected:
  // Answers a positive file number or a negative error. The port comes from the argument, not from
  // a prefix in the name.
  int32_t open(const std::string& text, uint32_t flags, int port = 0) {
    return run(memoryCardOpen, {uint32_t(port), 0, name(text), flags});
  }
};

// File numbers rise from 1 and are not reused after a close: with 32 files open the next open
// fails with -7, and after number 5 is closed the following open gets 33, not 5. The limit
// therefore counts open files, not numbers handed out.
TEST_F(CardFiles, ThirtyTwoFilesThenNoNumberAndNumbersAfterAClose) {
  for (int i = 1; i <= 32; ++i) ASSERT_EQ(open(std::string("f").append(std::to_string(i)), kWrite | kMcCreate), i);
  EXPECT_EQ(open("f33", kWrite | kMcCreate), -7);
  EXPECT_EQ(snapshotMemoryCardState().openFiles.size(), 32u);
  // The refused f33 has not used up a number.
  EXPECT_EQ(snapshotMemoryCardState().nextFd, 33);
  EXPECT_EQ(run(memoryCardClose, {5}), 0);
  EXPECT_EQ(run(memoryCardClose, {5}), -4);
  EXPECT_EQ(open("f5", kRead), 33);
  // Init closes everything and numbers start again at 1, in ascending order.
  run(memoryCardInit, {});
  writeFile((card(1) / "f2").string(), "2");
  // The second file is opened on port 1 and still gets number 2, because both ports draw from one
  // sequence.
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(open(std::string("f").append(std::to_string(i)), kRead, i == 2 ? 1 : 0), i);
  EXPECT_EQ(open("f4", kRead, 1), -4);  // a failed open takes no number
  const MemoryCardSnapshot snap = snapshotMemoryCardState();
  ASSERT_EQ(snap.openFiles.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(snap.openFiles[size_t(i)].fd, i + 1);
  EXPECT_EQ(snap.openFiles[1].port, 1);
  EXPECT_EQ(snap.openFiles[2].hostPath, card() / "f3");
  EXPECT_EQ(snap.nextFd, 4);
  EXPECT_EQ(snap.ports[1].hostRoot, card(1));
}

// Every file and folder under the card with the file's bytes.
std::vector<std::pair<std::string, std::string>> cardContents(const fs::path& card) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(card))
    out.emplace_back(e.path().lexically_relative(card).string(),
                     e.is_regular_file() ? readFile(e.path().string()) : "/");
  // Directory iteration has no defined order, so the list is sorted to make two snapshots
  // comparable with ==.
  std::sort(out.begin(), out.end());
  return out;
}

// Opening with truncate or create changes the host as a side effect, so the limit of 32 has to be
// checked before the host file is touched. The rows cover truncating, creating, appending and
// plain reading, at the root and in a folder, and after each one the card's contents must equal
// the snapshot taken before.
TEST_F(CardFiles, AnOpenRefusedForWantOfANumberChangesNothingOnTheCard) {
  writeFile((card() / "keep").string(), std::string(100, 'k'));
  fs::create_directories(card() / "SAVE");
  writeFile((card() / "SAVE" / "data").string(), "saved");
  for (int i = 1; i <= 32; ++i) ASSERT_EQ(open(std::string("f").append(std::to_string(i)), kWrite | kMcCreate), i);
  const auto before = cardContents(card());
  struct Row {
    const char* name;
    uint32_t flags;
  };
  const Row rows[] = {
      {"keep", kWrite | kMcTruncate},       {"keep", kReadWrite | kMcTruncate | kMcCreate},
      {"SAVE/data", kWrite | kMcTruncate},  {"new", kWrite | kMcCreate},
      {"SAVE/new", kReadWrite | kMcCreate}, {"new", kWrite | kMcCreate | kMcAppend},
      {"keep", kWrite | kMcAppend},         {"keep", kRead},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.name) + " " + std::to_string(r.flags));
    EXPECT_EQ(open(r.name, r.flags), -7);
    EXPECT_EQ(cardContents(card()), before);
    const MemoryCardSnapshot snap = snapshotMemoryCardState();
    EXPECT_EQ(snap.openFiles.size(), 32u);
    EXPECT_EQ(snap.nextFd, 33);
  }
  // With a number free again the same open goes through and truncates.
  EXPECT_EQ(run(memoryCardClose, {7}), 0);
  EXPECT_EQ(open("keep", kWrite | kMcTruncate), 33);
  EXPECT_EQ(readFile((card() / "keep").string()), "");
}

TEST_F(CardFiles, AnOpenTheHostRefusesLeavesTheNumbersAsTheyWere) {
  ASSERT_EQ(open("a", kWrite | kMcCreate), 1);
  // A name the host cannot create: the number taken for it is given back.
  EXPECT_EQ(open(std::string(300, 'n'), kWrite | kMcCreate), -4);
  EXPECT_EQ(snapshotMemoryCardState().nextFd, 2);
  EXPECT_EQ(snapshotMemoryCardState().openFiles.size(), 1u);
  EXPECT_EQ(open("b", kWrite | kMcCreate), 2);
}

TEST_F(CardFiles, GetInfoAsksOncePerPort) {
  // Three consecutive guest words receive the type, the free space and the format flag, in that
  // order.
  const uint32_t words = 0x2000;
  auto info = [&](uint32_t port, uint32_t slot) {
    // Filled beforehand so that the zeros expected for a refused port must have been written by
    // the call.
    std::memset(mem.rdram() + words, 0xAA, 12);
    const int32_t r = run(sceMcGetInfo, {port, slot, words, words + 4, words + 8});
    // 64-bit elements hold the signed result and the unsigned guest words side by side without a
    // change of value.
    return std::vector<int64_t>{r, mem.word(words), mem.word(words + 4), mem.word(words + 8)};
  };
  OutputCapture out;
  // The first query of a formatted port answers -1 and later ones 0, with the same three words
  // both times.
  EXPECT_EQ(info(0, 0), (std::vector<int64_t>{-1, 2, 8192, 1}));
  EXPECT_EQ(info(0, 0), (std::vector<int64_t>{0, 2, 8192, 1}));
  EXPECT_EQ(run(memoryCardUnformat, {0, 0}), 0);
  EXPECT_EQ(info(0, 0), (std::vector<int64_t>{-2, 2, 0, 0}));
  EXPECT_EQ(run(memoryCardFormat, {0, 0}), 0);
  // Formatting does not bring back the first-query answer: the result is 0, not -1.
  EXPECT_EQ(info(0, 0), (std::vector<int64_t>{0, 2, 8192, 1}));
  EXPECT_EQ(info(2, 0), (std::vector<int64_t>{-4, 0, 0, 0}));
  EXPECT_EQ(info(1, 1), (std::vector<int64_t>{-4, 0, 0, 0}));
  // The refused query of port 1, slot 1 just before has not counted as this port's first.
  EXPECT_EQ(info(1, 0), (std::vector<int64_t>{-1, 2, 8192, 1}));
  EXPECT_NE(out.out().find("[MC] GetInfo port=0 type=2 free=8192 format=1 result=-1\n"), std::string::npos);
  EXPECT_NE(out.out().find("[MC] GetInfo port=2 type=0 free=0 format=0 result=-4\n"), std::string::npos);
  ASSERT_FALSE(out.log().empty());
}

TEST_F(CardFiles, SyncHandsTheLastResultOverOnce) {
  const uint32_t cmd = 0x3000, res = 0x3004;
  auto sync = [&] {
    // The marker covers both output words, so the tests can see that a sync with nothing pending
    // answers -1 and leaves them alone.
    mem.put(cmd, "\x11\x11\x11\x11\x22\x22\x22\x22", 8);
    R5900Context ctx = stubContext({0, cmd, res});
    sceMcSync(mem.rdram(), &ctx, nullptr);
    return std::vector<int64_t>{v0(ctx), int32_t(mem.word(cmd)), int32_t(mem.word(res))};
  };
  EXPECT_EQ(sync(), (std::vector<int64_t>{-1, 0x11111111, 0x22222222}));
  const int32_t fd = open("save.dat", kWrite | kMcCreate);
  OutputCapture out;
  EXPECT_EQ(sync(), (std::vector<int64_t>{1, kMcCmdOpen, fd}));
  EXPECT_EQ(out.out(), "[MC] Sync cmd=2 result=" + std::to_string(fd) + "\n");
  // The sync above has consumed the result, so a second one finds nothing.
  EXPECT_EQ(sync(), (std::vector<int64_t>{-1, 0x11111111, 0x22222222}));
  open("save.dat", kRead);
  // Init drops the result of the open before it, and leaves none of its own for the next sync.
  run(memoryCardInit, {});
  EXPECT_EQ(sync(), (std::vector<int64_t>{-1, 0x11111111, 0x22222222}));
  // A numbered operation is pending for the game's next sync too.
  runMemoryCardOperation(mem.rdram(), nullptr, 14, {0, 0, name("DIR"), 0, 0});
  EXPECT_EQ(sync(), (std::vector<int64_t>{1, kMcCmdMkdir, 0}));
}

TEST_F(CardFiles, OpenRows) {
  fs::create_directories(card() / "SAVE");
  writeFile((card() / "SAVE" / "data").string(), "0123456789");
  struct Row {
    const char* name;
    uint32_t flags;
    int32_t result;  // 1: a file number
    bool existsAfter;
  };
  // Create takes effect just together with the write bit, so both "fresh" rows fail with -4 and
  // leave no file. Folders answer -5 whatever the flags, and a create does not make an absent
  // parent folder. An existing file opens even with flags 0.
  const Row rows[] = {
      {"/", kRead, -5, true},
      {"mc0:", kReadWrite | kMcCreate, -5, true},
      {"SAVE", kRead, -5, true},
      {"missing", kRead, -4, false},
      {"NOPE/new", kWrite | kMcCreate, -4, false},
      {"fresh", kRead | kMcCreate, -4, false},
      {"fresh", 0 | kMcCreate, -4, false},
      {"SAVE/data", 0, 1, true},
      {"mc1:/SAVE/new", kWrite | kMcCreate, 1, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const int32_t got = open(r.name, r.flags);
    // 1 in the table means success; the actual number depends on how many rows opened a file
    // before.
    if (r.result == 1) {
      EXPECT_GT(got, 0);
    } else {
      EXPECT_EQ(got, r.result);
    }
    // Always looks on port 0, which also proves that "mc1:/SAVE/new" was created there.
    EXPECT_EQ(fs::exists(memoryCardHostPath(0, resolveCardPathFrom("/", r.name))), r.existsAfter);
  }
  EXPECT_EQ(open("x", kRead, 2), -4);
  EXPECT_EQ(run(memoryCardOpen, {0, 1, name("SAVE/data"), kRead}), -4);
}

TEST_F(CardFiles, WriteModesKeepOrTruncate) {
  struct Row {
    uint32_t flags;
    std::string after;
  };
  const std::string hundred(100, 'a');
  // Ten 'b' are written to a file of a hundred 'a'. Plain writing starts at 0 and leaves the other
  // 90, truncating leaves just the ten, and appending makes 110 bytes. Create on an existing file
  // does not shorten it.
  const Row rows[] = {
      {kWrite, std::string(10, 'b') + std::string(90, 'a')},
      {kWrite | kMcTruncate, std::string(10, 'b')},
      {kWrite | kMcAppend, hundred + std::string(10, 'b')},
      {kReadWrite | kMcCreate, std::string(10, 'b') + std::string(90, 'a')},
  };
  std::memset(mem.rdram() + 0x4000, 'b', 10);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.flags);
    writeFile((card() / "f").string(), hundred);
    const int32_t fd = open("f", r.flags);
    ASSERT_GT(fd, 0);
    EXPECT_EQ(run(memoryCardWrite, {uint32_t(fd), 0x4000, 10}), 10);
    // Read before the close, so the written bytes must already have reached the host file.
    EXPECT_EQ(readFile((card() / "f").string()), r.after);
    EXPECT_EQ(run(memoryCardClose, {uint32_t(fd)}), 0);
  }
}

TEST_F(CardFiles, ReadSeekFlushAndGuestRanges) {
  writeFile((card() / "f").string(), "abcdefghij");
  const int32_t fd = open("f", kReadWrite);
  const auto f = uint32_t(fd);
  struct Row {
    Stub stub;
    std::initializer_list<uint32_t> args;
    int32_t result;
  };
  // The rows share one file position. After the seek to 3, reading four bytes moves it to 7; one
  // further is 8, and two before the end of ten is 8 again, so a request for 16 gets the last two
  // and the next gets 0. A read of zero bytes answers 0 even for an unknown file number.
  const Row rows[] = {
      {memoryCardRead, {99, 0x5000, 0}, 0},
      {memoryCardRead, {99, 0x5000, 16}, -4},
      {memoryCardSeek, {f, 3, 7}, 3},  // an unknown origin seeks from the start
      {memoryCardRead, {f, 0x5000, 4}, 4},
      {memoryCardSeek, {f, 1, 1}, 8},
      {memoryCardSeek, {f, uint32_t(-2), 2}, 8},
      {memoryCardRead, {f, 0x5000, 16}, 2},
      {memoryCardRead, {f, 0x5000, 16}, 0},
      {memoryCardSeek, {f, uint32_t(-20), 0}, -5},
      {memoryCardSeek, {99, 0, 0}, -4},
      {memoryCardFlush, {f}, 0},
      {memoryCardFlush, {99}, -4},
      // Ranges crossing the end of RDRAM or the scratchpad move nothing.
      {memoryCardRead, {f, 0x1FFFFF8, 16}, -5},
      {memoryCardWrite, {f, 0x70003FF8, 16}, -5},
  };
  int i = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(i++);
    EXPECT_EQ(run(r.stub, r.args), r.result);
  }
  // The first read put "defg" here, and the later read of "ij" replaced its first two bytes.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(mem.rdram() + 0x5000), 4), "ijfg");
  EXPECT_EQ(readFile((card() / "f").string()), "abcdefghij");
  EXPECT_EQ(mem.rdram()[0x1FFFFF8], 0);
}

TEST_F(CardFiles, ARefusedSeekLeavesThePositionWhereItWas) {
  writeFile((card() / "f").string(), "abcdefghij");
  const auto f = uint32_t(open("f", kReadWrite));
  ASSERT_GT(int32_t(f), 0);
  struct Row {
    int32_t offset;
    uint32_t origin;
  };
  // Past 2 GiB from each origin, and before the start.
  const Row rows[] = {{INT32_MAX, 1}, {INT32_MAX, 2}, {INT32_MAX - 2, 1}, {-20, 1}, {-11, 2}, {-1, 0}};
  // Changes with each row, so a byte written by an earlier row cannot satisfy the check.
  char mark = 'A';
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.offset) + " from " + std::to_string(r.origin));
    ASSERT_EQ(run(memoryCardSeek, {f, 4, 0}), 4);
    EXPECT_EQ(run(memoryCardSeek, {f, uint32_t(r.offset), r.origin}), -5);
    mem.rdram()[0x4000] = uint8_t(mark);
    EXPECT_EQ(run(memoryCardWrite, {f, 0x4000, 1}), 1);
    ASSERT_EQ(fs::file_size(card() / "f"), 10u);
    // The mark lands at offset 4, which shows that the refused seek did not move the position; a
    // moved one would change another byte or the file's size.
    EXPECT_EQ(readFile((card() / "f").string()), std::string("abcd") + mark + "fghij");
    // A seek by 0 from the current position reports it: 4 plus the one byte written.
    EXPECT_EQ(run(memoryCardSeek, {f, 0, 1}), 5);
    ++mark;
  }
}

TEST_F(CardFiles, FolderOperationRows) {
  fs::create_directories(card() / "FULL");
  writeFile((card() / "FULL" / "x").string(), "x");
  fs::create_directories(card() / "EMPTY");
  writeFile((card() / "file").string(), "12345");
  struct Row {
    const char* what;
    Stub stub;
    std::string a;
    std::string b;
    int32_t result;
  };
  // The order matters. EMPTY is deleted and then found absent, and FULL/x becomes "moved", which
  // the last row renames over "file". Making a folder that exists counts as success, but a file of
  // that name gives -5. Deleting a folder with contents gives -6 and keeps it, which the later
  // rename out of FULL relies on.
  const Row rows[] = {
      {"delete root", memoryCardDelete, "/", "", -4},
      {"delete full folder", memoryCardDelete, "FULL", "", -6},
      {"delete empty folder", memoryCardDelete, "EMPTY", "", 0},
      {"delete missing", memoryCardDelete, "EMPTY", "", -4},
      {"mkdir existing", memoryCardMkdir, "FULL", "", 0},
      {"mkdir over a file", memoryCardMkdir, "file", "", -5},
      {"mkdir missing parent", memoryCardMkdir, "A/B", "", -4},
      {"mkdir", memoryCardMkdir, "A", "", 0},
      {"set info", memoryCardSetFileInfo, "file", "", 0},
      {"set info missing", memoryCardSetFileInfo, "none", "", -4},
      {"ent space root", memoryCardGetEntSpace, "/", "", 1024},
      {"ent space empty name", memoryCardGetEntSpace, "", "", 1024},
      {"ent space file", memoryCardGetEntSpace, "file", "", -4},
      {"rename into missing folder", memoryCardRename, "file", "NOPE/file", -4},
      {"rename missing", memoryCardRename, "none", "other", -4},
      {"rename", memoryCardRename, "FULL/x", "moved", 0},
      {"rename over a file", memoryCardRename, "moved", "file", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The empty name for the entry-space query is passed as guest address 0 instead of a pointer
    // to an empty string. The second argument of name() keeps the two strings of a rename apart in
    // guest memory.
    const uint32_t a = r.a.empty() && r.stub == memoryCardGetEntSpace ? 0 : name(r.a, 0);
    EXPECT_EQ(run(r.stub, {0, 0, a, name(r.b, 1)}), r.result);
  }
  // "file" held "12345" before; the "x" shows that the rename replaced it.
  EXPECT_EQ(readFile((card() / "file").string()), "x");
  EXPECT_FALSE(fs::exists(card() / "moved"));
  EXPECT_TRUE(fs::is_directory(card() / "A"));
  EXPECT_EQ(run(memoryCardMkdir, {1, 1, name("Z")}), -4);
}

TEST_F(CardFiles, ChdirWritesTheCurrentDirectory) {
  fs::create_directories(card() / "SAVE" / "SUB");
  writeFile((card() / "SAVE" / "f").string(), "f");
  const uint32_t out = 0x6000;
  auto chdir = [&](uint32_t port, uint32_t slot, const char* text) {
    // The filler has no zero byte in it, so the string read back below ends where the call put its
    // terminator.
    std::memset(mem.rdram() + out, 0x55, 32);
    // A null text passes address 0, which leaves the directory as it is and reports it.
    const int32_t r = run(memoryCardChdir, {port, slot, text ? name(text) : 0, out});
    return std::make_pair(r, std::string(reinterpret_cast<const char*>(mem.rdram() + out)));
  };
  OutputCapture capture;
  EXPECT_EQ(chdir(0, 0, "SAVE"), std::make_pair(0, std::string("/SAVE")));
  // A file is no valid target, but the buffer still receives the directory that stays current.
  EXPECT_EQ(chdir(0, 0, "f"), std::make_pair(-4, std::string("/SAVE")));
  EXPECT_EQ(chdir(0, 0, nullptr), std::make_pair(0, std::string("/SAVE")));
  EXPECT_EQ(chdir(0, 0, "SUB/../SUB"), std::make_pair(0, std::string("/SAVE/SUB")));
  // A port that does not exist reports "/" along with the error.
  EXPECT_EQ(chdir(3, 0, "SAVE"), std::make_pair(-4, std::string("/")));
  EXPECT_EQ(capture.out().substr(0, capture.out().find('\n')), "[MC] Chdir port=0 'SAVE' -> result=0 cwd='/SAVE'");
  // The current directory gone: the empty name fails and the directory stays.
  fs::remove_all(card() / "SAVE");
  EXPECT_EQ(chdir(0, 0, ""), std::make_pair(-4, std::string("/SAVE/SUB")));
  run(memoryCardUnformat, {0, 0});
  EXPECT_EQ(chdir(0, 0, "/"), std::make_pair(-2, std::string("/")));
  // A path buffer whose text would cross the end of RDRAM is left alone.
  R5900Context ctx = stubContext({1, 0, name("/"), 0x1FFFFFF});
  memoryCardChdir(mem.rdram(), &ctx, nullptr);
  EXPECT_EQ(mem.rdram()[0x1FFFFFF], 0);
}

// An unformatted port answers -2 to opens and mkdirs until it is formatted again. Formatting
// leaves its folder present but empty and closes the files open on that port; the other port keeps
// its open file and its contents.
TEST_F(CardFiles, FormatEmptiesThePortAndClosesItsFiles) {
  fs::create_directories(card() / "SAVE");
  writeFile((card(1) / "keep").string(), "k");
  const int32_t a = open("SAVE/a", kWrite | kMcCreate);
  const int32_t b = open("other", kWrite | kMcCreate, 1);
  EXPECT_EQ(run(memoryCardUnformat, {0, 0}), 0);
  EXPECT_EQ(open("SAVE/a", kRead), -2);
  EXPECT_EQ(run(memoryCardMkdir, {0, 0, name("X")}), -2);
  EXPECT_EQ(run(memoryCardFormat, {0, 0}), 0);
  EXPECT_TRUE(fs::is_directory(card()));
  EXPECT_TRUE(fs::is_empty(card()));
  const MemoryCardSnapshot snap = snapshotMemoryCardState();
  ASSERT_EQ(snap.openFiles.size(), 1u);
  EXPECT_EQ(snap.openFiles[0].fd, b);
  EXPECT_NE(a, b);
  EXPECT_TRUE(fs::exists(card(1) / "keep"));
  EXPECT_EQ(run(memoryCardFormat, {0, 1}), -4);
  EXPECT_EQ(run(memoryCardFormat, {2, 0}), -4);
}

// Operations 0-14 through the numbered path leave the card state and the
// pending flag exactly as the game's own calls do.
TEST_F(CardFiles, NumberedPathMatchesTheStubs) {
  struct Step {
    uint32_t number;
    Stub stub;
    uint32_t args[5];
  };
  // Each string gets its own index in name(), since they must all stay in guest memory through
  // both passes.
  const uint32_t dirName = name("SAVE", 1), fileName = name("SAVE/f", 2), words = 0x7000;
  std::memset(mem.rdram() + 0x7100, 'z', 8);
  // The file steps name file number 1 outright, which holds because init restarts the numbering
  // and one file is opened. The second chdir goes back to the root; otherwise the relative
  // "SAVE/f" would resolve below /SAVE.
  const Step steps[] = {
      {0, memoryCardInit, {}},
      {1, sceMcGetInfo, {0, 0, words, words + 4, words + 8}},
      {14, memoryCardMkdir, {0, 0, dirName}},
      {8, memoryCardChdir, {0, 0, dirName, 0x7200}},
      {8, memoryCardChdir, {0, 0, name("/", 3), 0}},
      {2, memoryCardOpen, {0, 0, fileName, kReadWrite | kMcCreate}},
      {6, memoryCardWrite, {1, 0x7100, 8}},
      {7, memoryCardFlush, {1}},
      {4, memoryCardSeek, {1, 2, 0}},
      {5, memoryCardRead, {1, 0x7300, 4}},
      {9, memoryCardGetDir, {0, 0, name("SAVE/*", 4), 0, 10}},
      {10, memoryCardSetFileInfo, {0, 0, fileName}},
      {3, memoryCardClose, {1}},
      {11, memoryCardDelete, {0, 0, fileName}},
      {13, memoryCardUnformat, {1, 0}},
      {12, memoryCardFormat, {1, 0}},
  };
  struct Outcome {
    int32_t result, lastCmd, nextFd;
    std::string cwd;
    bool formatted1, fileThere;
    size_t open;
  };
  auto outcome = [&](int32_t result) {
    const MemoryCardSnapshot s = snapshotMemoryCardState();
    return Outcome{result, s.lastCmd, s.nextFd, s.ports[0].currentDir, s.ports[1].formatted,
                   fs::exists(card() / "SAVE" / "f"), s.openFiles.size()};
  };
  // Takes the state's lock to read the flag, which is compared after each step next to the values
  // of the snapshot.
  auto pending = [] {
    MemoryCardState& state = memoryCardState();
    std::lock_guard<std::mutex> hold(state.lock);
    return state.pending;
  };
  std::vector<std::pair<Outcome, bool>> direct, numbered;
  // The first pass calls the stubs with a guest context and takes the result from the card state;
  // the second goes through the operation numbers and uses the returned value. Both start from an
  // empty card so that their outcomes can be compared step by step.
  for (int pass = 0; pass < 2; ++pass) {
    fs::remove_all(card());
    fs::create_directories(card());
    {
      MemoryCardState& state = memoryCardState();
      std::lock_guard<std::mutex> hold(state.lock);
      // GetInfo answers -1 on a port's first query and 0 later, so a flag left over from the first
      // pass could make the second differ.
      for (auto& port : state.ports) port.infoAsked = false;
    }
    for (const Step& s : steps) {
      int32_t r;
      if (pass == 0) {
        R5900Context ctx = stubContext({s.args[0], s.args[1], s.args[2], s.args[3], s.args[4]});
        s.stub(mem.rdram(), &ctx, nullptr);
        r = snapshotMemoryCardState().lastResult;
      } else {
        r = runMemoryCardOperation(mem.rdram(), nullptr, s.number, s.args);
      }
      (pass == 0 ? direct : numbered).emplace_back(outcome(r), pending());
    }
  }
  ASSERT_EQ(direct.size(), numbered.size());
  for (size_t i = 0; i < direct.size(); ++i) {
    SCOPED_TRACE(steps[i].number);
    EXPECT_EQ(direct[i].first.result, numbered[i].first.result);
    EXPECT_EQ(direct[i].first.lastCmd, numbered[i].first.lastCmd);
    EXPECT_EQ(direct[i].first.nextFd, numbered[i].first.nextFd);
    EXPECT_EQ(direct[i].first.cwd, numbered[i].first.cwd);
    EXPECT_EQ(direct[i].first.formatted1, numbered[i].first.formatted1);
    EXPECT_EQ(direct[i].first.fileThere, numbered[i].first.fileThere);
    EXPECT_EQ(direct[i].first.open, numbered[i].first.open);
    EXPECT_EQ(direct[i].second, numbered[i].second);
  }
  // The listing counts ".", ".." and f and, with no table, copies nothing.
  EXPECT_EQ(direct[10].first.result, 3);
  // With a table address of 0, a listing that ignored the special case would write its three
  // entries at the start of RDRAM.
  EXPECT_TRUE(std::all_of(mem.rdram(), mem.rdram() + 3 * kMcDirEntryBytes, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(direct[5].first.result, 1);
  // Step 9 reads four bytes after the seek to 2, well inside the eight written by step 6.
  EXPECT_EQ(direct[9].first.result, 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(mem.rdram() + 0x7300), 4), "zzzz");
  // 15 and above run nothing.
  const MemoryCardSnapshot before = snapshotMemoryCardState();
  // Both numbers lie outside 0 to 14: they answer -1 and the last command stays as it was.
  EXPECT_EQ(runMemoryCardOperation(mem.rdram(), nullptr, 15, {0, 0, dirName, 0, 0}), -1);
  EXPECT_EQ(runMemoryCardOperation(mem.rdram(), nullptr, 0xFFFFFFFF, {}), -1);
  EXPECT_EQ(snapshotMemoryCardState().lastCmd, before.lastCmd);
  EXPECT_EQ(memoryCardOperationStub(15), nullptr);
}

}  // namespace
}  // namespace zant::test
