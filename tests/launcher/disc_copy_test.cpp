// Copying a disc's files with their digests, from an image and from a folder
// of the synthetic disc.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "launcher/disc_copy.h"
#include "launcher/driver.h"
#include "tests/support/disc_fixtures.h"
#include "tests/launcher/install_fixtures.h"
#include "tests/launcher/sha1sum.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace zant::launcher;
using zant::test::syntheticDisc;
using zant::test::TempDir;

namespace {

// The launcher functions called here without a game record rely on the one set through
// setGameInfo, so each test runs between a SetUp that points it at the synthetic disc's record and
// a TearDown that clears it.
class DiscCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    game_ = syntheticDisc().game();
    // The launcher gets the address of game_, not a value, so the record has to be a member that
    // lives as long as the test. TearDown resets the pointer before the fixture and its game_ are
    // destroyed.
    zant::launcher::testing::setGameInfo(&game_);
  }
  void TearDown() override { zant::launcher::testing::setGameInfo(nullptr); }

  // Uses EXPECT because a gtest ASSERT can't return from a function with a result; after a failed
  // listing the test goes on with whatever readDisc left in the listing.
  DiscListing listed(const fs::path& path) {
    DiscListing listing;
    std::string error;
    EXPECT_TRUE(readDisc(path, listing, error)) << error;
    return listing;
  }

  GameInfo game_;
  TempDir dir_;
};

// One progress report: the bytes copied so far over all files together, and the total to copy.
struct Call {
  uint64_t copied, total;
};

uint64_t bytesBelow(const fs::path& folder) {
  uint64_t total = 0;
  // The directory iterator throws on a missing folder, so a copy that never made its destination
  // counts as 0 bytes.
  if (!fs::exists(folder)) return 0;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) total += e.file_size();
  return total;
}

}  // namespace

TEST_F(DiscCopyTest, CopiesEveryFileWithItsDigestAndProgressPerPiece) {
  const auto& disc = syntheticDisc();
  for (const fs::path& source : {disc.plainImage, disc.plainFolder}) {
    for (bool withDigests : {true, false}) {
      SCOPED_TRACE(source.filename().string() + (withDigests ? " with digests" : " without digests"));
      const DiscListing listing = listed(source);
      const fs::path dest = dir_.path() / "dest";
      // All four rounds share one temporary folder; without this, files left by an earlier round
      // could make a later copy look complete.
      fs::remove_all(dest);
      std::vector<Call> calls;
      DigestMap digests;
      std::string error;
      // Answering true lets the copy go on. A null digest pointer asks for a copy without digests.
      ASSERT_TRUE(copyDiscFiles(
          listing, dest, [&](uint64_t c, uint64_t t) { calls.push_back({c, t}); return true; }, error,
          withDigests ? &digests : nullptr))
          << error;
      EXPECT_TRUE(zant::test::sameFiles(zant::test::readTree(dest), disc.plain));

      if (withDigests) {
        ASSERT_EQ(digests.size(), disc.plain.size());
        // The digest is compared with that of the file as written, so it vouches for the bytes in
        // the destination and not just for those read from the source.
        for (const auto& [name, bytes] : disc.plain)
          EXPECT_EQ(digests[name], zant::test::sha1sumOf((dest / name).string())) << name;
      } else {
        EXPECT_TRUE(digests.empty());
      }

      // One call per piece of at most 4 MiB; an empty file makes none.
      size_t pieces = 0;
      // Rounds up per file: 0 bytes give 0 pieces, 1 byte gives 1, exactly kCopyPiece gives 1 and
      // one byte more gives 2. Pieces never span two files, so the sum is taken file by file.
      for (const DiscFile& f : listing.files) pieces += (f.size + kCopyPiece - 1) / kCopyPiece;
      ASSERT_EQ(calls.size(), pieces);
      uint64_t last = 0;
      for (const Call& c : calls) {
        EXPECT_EQ(c.total, listing.totalBytes);
        // Strictly greater, with last starting at 0: even the first report must come after some
        // bytes were copied, and no report may repeat a count.
        EXPECT_GT(c.copied, last);
        EXPECT_LE(c.copied - last, kCopyPiece);
        last = c.copied;
      }
      EXPECT_EQ(last, listing.totalBytes);
    }
  }
}

TEST_F(DiscCopyTest, CancelStopsAfterThePieceInHand) {
  const auto& disc = syntheticDisc();
  for (const fs::path& source : {disc.plainImage, disc.plainFolder}) {
    // Stops once at the very first report and once after some pieces have already gone through.
    for (size_t stopAt : {1u, 3u}) {
      SCOPED_TRACE(source.filename().string() + " at call " + std::to_string(stopAt));
      const DiscListing listing = listed(source);
      const fs::path dest = dir_.path() / "dest";
      fs::remove_all(dest);
      size_t calls = 0;
      uint64_t lastCopied = 0;
      std::string error;
      EXPECT_FALSE(copyDiscFiles(
          listing, dest,
          [&](uint64_t c, uint64_t) {
            lastCopied = c;
            // With stopAt 3 the first two calls answer true and the third false; with stopAt 1 the
            // first call already refuses.
            return ++calls < stopAt;
          },
          error));
      EXPECT_EQ(error, "cancelled");
      // A higher count would mean the copy asked again after it was told to stop.
      EXPECT_EQ(calls, stopAt);
      // Exactly what was reported reached the folder, and nothing after it.
      EXPECT_EQ(bytesBelow(dest), lastCopied);
    }
  }
}

TEST_F(DiscCopyTest, FailuresNameTheirFile) {
  const auto& disc = syntheticDisc();
  struct Case {
    const char* name;
    // Chooses what is copied into the work folder: the image as disc.iso, or the whole folder tree
    // as disc.
    bool image;
    // Spoils the copied source after it was listed; answers the message.
    std::function<std::string(const fs::path& source, DiscListing& listing, fs::path& dest)> spoil;
  };
  const Case cases[] = {
      {"image cut short inside its last file", true,
       [](const fs::path& source, DiscListing& listing, fs::path&) {
         // Last by position in the image, not by place in the list. Empty files are passed over,
         // since cutting the image at one would take no data from it.
         const DiscFile* lastFile = &listing.files[0];
         for (const DiscFile& f : listing.files)
           if (f.offset > lastFile->offset && f.size > 0) lastFile = &f;
         // Leaves 10 bytes of that file, so the files before it stay whole and the read runs short
         // inside this one.
         fs::resize_file(source, lastFile->offset + 10);
         return "a read failed in " + lastFile->name + " (the disc image is cut short?)";
       }},
      {"image gone", true,
       [](const fs::path& source, DiscListing&, fs::path&) {
         fs::remove(source);
         return std::string("the disc image could not be opened");
       }},
      {"folder file that shrank", false,
       [](const fs::path& source, DiscListing&, fs::path&) {
         // The listing still holds the old size, so the copy expects more than the 1000 bytes that
         // are left.
         fs::resize_file(source / "VOICE/EV000.VAG", 1000);
         return std::string("a read failed in VOICE/EV000.VAG");
       }},
      {"folder file gone", false,
       [](const fs::path& source, DiscListing&, fs::path&) {
         fs::remove(source / "DATA/MENU.BIN");
         return "could not read " + (source / "DATA/MENU.BIN").string();
       }},
      {"destination below a file", true,
       [](const fs::path&, DiscListing& listing, fs::path& dest) {
         // With a regular file where the destination folder should be, nothing can be created
         // below it, and the first file listed is the one named.
         zant::test::writeFile(dest.string(), "a file");
         return "could not write " + (dest / listing.files[0].name).string();
       }},
      {"a full drive", false,
       [](const fs::path&, DiscListing& listing, fs::path& dest) {
         const DiscFile& first = listing.files[0];
         fs::create_directories((dest / first.name).parent_path());
         // On Linux /dev/full can be opened but fails writes with "no space left", so the copy
         // meets a full drive through the link at its first target.
         fs::create_symlink("/dev/full", dest / first.name);
         return "a write failed for " + (dest / first.name).string() + " (is the drive full?)";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case spoils its own copy; the synthetic disc is shared with the other tests and must
    // stay whole.
    TempDir work;
    fs::path source = work.path() / (c.image ? "disc.iso" : "disc");
    fs::copy(c.image ? disc.plainImage : disc.plainFolder, source, fs::copy_options::recursive);
    DiscListing listing = listed(source);
    fs::path dest = work.path() / "dest";
    // Has to run after the listing is made, so that the listing describes the source as it was
    // before the damage.
    const std::string want = c.spoil(source, listing, dest);
    std::string error;
    EXPECT_FALSE(copyDiscFiles(listing, dest, [](uint64_t, uint64_t) { return true; }, error));
    EXPECT_EQ(error, want);
  }
}

// The two entries get the same name but keep their own offset and size, so they still read
// different data. They are copied in list order, and the second replaces the first in both the
// folder and the digest map.
TEST_F(DiscCopyTest, TwoFilesOfOneNameLeaveTheLaterOne) {
  const auto& disc = syntheticDisc();
  const DiscListing full = listed(disc.plainImage);
  DiscListing listing = full;
  listing.files.clear();
  listing.totalBytes = 0;
  std::string second;
  for (const char* name : {"VOICE/EV001.VAG", "DATA/MENU.BIN"}) {
    for (const DiscFile& f : full.files) {
      if (f.name != name) continue;
      DiscFile twin = f;
      twin.name = "DUP.BIN";
      listing.files.push_back(twin);
      listing.totalBytes += f.size;
    }
    second = disc.plain.at(name);
  }
  // Makes sure both names were found on the disc; with only one entry the test would prove nothing
  // about duplicates.
  ASSERT_EQ(listing.files.size(), 2u);
  DigestMap digests;
  std::string error;
  ASSERT_TRUE(copyDiscFiles(listing, dir_.path() / "dest", [](uint64_t, uint64_t) { return true; }, error, &digests))
      << error;
  EXPECT_EQ(zant::test::readFile((dir_.path() / "dest" / "DUP.BIN").string()), second);
  EXPECT_EQ(digests, (DigestMap{{"DUP.BIN", zant::test::sha1Text(second)}}));
}

TEST(DiscNames, PlainRelativeNamesOnly) {
  struct Case {
    const char* name;
    bool plain;
  };
  // A name is refused when it is empty, starts or ends with a slash, or has an empty, "." or ".."
  // part, since such names could lead outside the destination folder. Dots within a part are fine,
  // so "A..B" and "..." pass.
  const Case cases[] = {
      {"SYSTEM.CNF", true}, {"DATA/MAP/FIELD.BIN", true}, {"A..B", true},  {"...", true},
      {"", false},          {"/ETC/X", false},            {"A//B", false}, {"A/", false},
      {"..", false},        {"../X", false},              {"A/../B", false}, {"./A", false},
      {"A/.", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isPlainDiscName(c.name), c.plain) << c.name;
}
