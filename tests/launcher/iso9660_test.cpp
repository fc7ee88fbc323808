/*
 * Checks how ISO 9660 images are listed and read back, against images written by genisoimage and
 * xorriso and the listing that isoinfo gives of them. Two fixtures build their images once per
 * suite and share them through static members. The second one's tests change copies of the image's
 * bytes to get what the tools do not write. Many cases go through listImage() on a file and
 * through readIso() on the same bytes in memory, and both have to agree. The remaining tests cover
 * inputs that are not images, folders shared by several records, folders left out at the top, and
 * the conversion of names.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <set>

#include "launcher/disc.h"
#include "tests/support/disc_fixtures.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace zant::launcher;
using zant::test::ListedFile;
using zant::test::RecordAt;

namespace {

// The messages are compared in full, so a change of wording in the launcher has to be made here
// too.
const std::string kNotIso =
    "this is not an ISO 9660 disc image (a .bin/.cue or compressed image has to be converted to .iso)";
const std::string kBadFolders = "the disc image's folders are not those of an ISO 9660 image";
// The whole message when a folder cannot be read. When a file's data is cut, the launcher adds a
// colon and the file's name, and that test spells the text out.
const std::string kCutShort = "the disc image is cut short (an incomplete copy?)";
const std::string kMultiExtent = "the disc image has a file split over several extents, which is not supported";
const std::string kBadName = "the disc image has a file whose name is not one a PlayStation 2 disc has";

// Brings the launcher's entries into the form that isoinfoFiles() gives. A file inside an image
// has no path on the host, so hostPath has to be empty.
std::vector<ListedFile> asListed(const std::vector<DiscFile>& files) {
  std::vector<ListedFile> out;
  for (const DiscFile& f : files) {
    EXPECT_TRUE(f.hostPath.empty()) << f.name;
    out.push_back(ListedFile{f.name, f.offset, f.size});
  }
  return out;
}

// Puts a listing into one string, a line per file, such as "A.BIN@4096+10" for ten bytes at offset
// 4096. Comparing the strings covers order, place and size at once, and a failure prints readable
// lines.
std::string names(const std::vector<ListedFile>& files) {
  std::string out;
  for (const ListedFile& f : files) out += f.name + "@" + std::to_string(f.offset) + "+" + std::to_string(f.size) + "\n";
  return out;
}

// readIso over bytes in memory, the way a patcher's buffer is read.
bool listBytes(const std::string& image, std::vector<DiscFile>& files, std::string& error,
               const GameInfo& game = GameInfo()) {
  const ImageReader reader = [&image](uint64_t offset, void* buffer, uint64_t length) {
    // Written with a subtraction because offset + length could wrap around. The first test keeps
    // the subtraction from going below zero. With 100 bytes, offset 90 and length 20 fail as 20 >
    // 10, while offset 100 with length 0 is allowed.
    if (offset > image.size() || length > image.size() - offset) return false;
    if (length) std::memcpy(buffer, image.data() + offset, length);
    return true;
  };
  // The reader refers to the caller's string and does not outlive this call.
  return readIso(reader, files, error, game);
}

void writeImage(const fs::path& path, const std::string& bytes) { zant::test::putFile(path, bytes); }

using Maker = void (*)(const fs::path&, const fs::path&, const std::vector<std::string>&);

// The label serves twice, in the trace of a failure and as the stem of the image's file name.
struct Tool {
  const char* label;
  Maker make;
};
const Tool kTools[] = {{"genisoimage", &zant::test::makeIsoWithGenisoimage},
                       {"xorriso", &zant::test::makeIsoWithXorriso}};

// Joliet, an El Torito boot record, 31-character names, lower case kept,
// 16 levels of folders without relocation.
const std::vector<std::string> kFullOptions = {"-J", "-l", "-D", "-allow-lowercase", "-b", "boot.img", "-no-emul-boot"};

// deepPath(3) gives "D1/D2/D3". The differing names show in a listing at which level something
// went wrong.
std::string deepPath(int levels) {
  std::string p;
  for (int i = 1; i <= levels; ++i) p += (i > 1 ? "/D" : "D") + std::to_string(i);
  return p;
}

}  // namespace

// Images as the two Debian tools write them, listed like isoinfo lists them.
class IsoToolImages : public ::testing::Test {
 protected:
  // Runs once for the suite, as making the images means running outside tools. The folder is held
  // by pointer so that it can be removed when the suite ends and not at the program's exit.
  static void SetUpTestSuite() {
    dir_ = new zant::test::TempDir();
    const fs::path src = dir_->path() / "src";
    using zant::test::patternBytes;
    // The sizes lie around the 2048-byte sector: empty, 2047, 2048, 2049 and several megabytes.
    // Lower-case names and one without an extension are there for the conversion of names.
    sources_ = {
        {"SYSTEM.CNF", "BOOT2 = cdrom0:\\SLUS_999.17;1\r\nVER = 1.00\r\nVMODE = NTSC\r\n"},
        {"SLUS_999.17", patternBytes(300001, 1)},
        {"data.bin", patternBytes(5000, 2)},
        {"readme", "no extension"},
        {"empty.dat", ""},
        {"A_RATHER_LONG_FILE_NAME_30.DAT", patternBytes(77, 3)},
        {"BIG/LONG.BIN", patternBytes(3 * 1024 * 1024 + 777, 4)},
        {"BIG/S2047.BIN", patternBytes(2047, 5)},
        {"BIG/S2048.BIN", patternBytes(2048, 6)},
        {"BIG/S2049.BIN", patternBytes(2049, 7)},
        {deepPath(16) + "/L16.TXT", "sixteen levels down"},
        {deepPath(8) + "/mid.txt", patternBytes(4096, 8)},
        {"boot.img", patternBytes(2048, 9)},
    };
    // A record takes 33 bytes plus its name, here at least 51, so 80 of them come to over 4,000
    // bytes. Records do not cross a sector's end, which leaves padding that the reader has to step
    // over.
    for (int i = 0; i < 80; ++i) {  // a folder whose records fill more than one sector
      char name[32];
      std::snprintf(name, sizeof name, "MANY/FILE_NUMBER_%02d.BIN", i);
      // Sizes go from 0 for the first file to 79 * 37 = 2923 for the last, and each file has its
      // own pattern number, so mixed-up records show as wrong contents.
      sources_.push_back({name, patternBytes(size_t(i) * 37, 100 + uint32_t(i))});
    }
    for (const auto& [name, bytes] : sources_) zant::test::putFile(src / name, bytes);

    // Kept in an image of its own, because a path that is too deep gets the whole image refused
    // and would take the other files with it.
    const fs::path deep = dir_->path() / "deep17";
    zant::test::putFile(deep / "SYSTEM.CNF", "BOOT2 = cdrom0:\\SLUS_999.17;1\r\n");
    zant::test::putFile(deep / (deepPath(17) + "/LEAF.TXT"), "seventeen");

    for (const Tool& tool : kTools) {
      tool.make(src, dir_->path() / (std::string(tool.label) + ".iso"), kFullOptions);
      tool.make(deep, dir_->path() / (std::string(tool.label) + "-17.iso"), {"-D"});
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // image("xorriso", "-17") names xorriso-17.iso. The pattern has to match the names given in
  // SetUpTestSuite().
  static fs::path image(const char* tool, const char* suffix = "") {
    return dir_->path() / (std::string(tool) + suffix + ".iso");
  }

  static zant::test::TempDir* dir_;
  static std::vector<std::pair<std::string, std::string>> sources_;
};
zant::test::TempDir* IsoToolImages::dir_ = nullptr;
std::vector<std::pair<std::string, std::string>> IsoToolImages::sources_;

// The order matters as well as the contents: files are expected in the order in which the folders'
// records stand.
TEST_F(IsoToolImages, ListsWhatIsoinfoListsInRecordOrder) {
  for (const Tool& tool : kTools) {
    SCOPED_TRACE(tool.label);
    std::vector<DiscFile> files;
    std::string error;
    ASSERT_TRUE(listImage(image(tool.label), files, error)) << error;
    const std::vector<ListedFile> want = zant::test::isoinfoFiles(image(tool.label));
    // Two empty listings would be equal, so the comparison would prove nothing if isoinfo had
    // given no files.
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(names(asListed(files)), names(want));
    // Confirms that the image really has the case it was built for, a folder longer than one
    // sector.
    EXPECT_GT(zant::test::findPath(zant::test::readFile(image(tool.label).string()), "MANY").length, 2048u)
        << "a folder whose records run over sector ends with zero padding";

    // Names written out by hand as well, so the check does not rest on isoinfo alone. They are the
    // upper-case forms of what was put in, such as "readme" listed as README.
    std::set<std::string> listed;
    for (const DiscFile& f : files) listed.insert(f.name);
    for (const char* expected : {"SYSTEM.CNF", "SLUS_999.17", "DATA.BIN", "README", "EMPTY.DAT",
                                 "A_RATHER_LONG_FILE_NAME_30.DAT", "BIG/S2049.BIN",
                                 "D1/D2/D3/D4/D5/D6/D7/D8/D9/D10/D11/D12/D13/D14/D15/D16/L16.TXT",
                                 "MANY/FILE_NUMBER_79.BIN"})
      EXPECT_TRUE(listed.count(expected)) << expected;
  }
}

TEST_F(IsoToolImages, ReadsEveryFileBack) {
  for (const Tool& tool : kTools) {
    SCOPED_TRACE(tool.label);
    DiscListing listing;
    listing.isImage = true;
    listing.path = image(tool.label);
    std::string error;
    ASSERT_TRUE(listImage(listing.path, listing.files, error)) << error;
    for (const auto& [name, bytes] : sources_) {
      std::string discName = name;
      // The cast is needed because toupper() is undefined for negative values, which a plain char
      // may hold.
      for (char& c : discName) c = char(std::toupper(static_cast<unsigned char>(c)));
      // Filled beforehand, so that a read which appended to the buffer instead of replacing its
      // contents would fail.
      std::vector<uint8_t> data{1, 2, 3};
      ASSERT_TRUE(readDiscFile(listing, discName, data)) << discName;
      // Compared inside EXPECT_TRUE so that a failure does not print the contents, which reach
      // 3,146,505 bytes for BIG/LONG.BIN.
      EXPECT_TRUE(std::string(data.begin(), data.end()) == bytes) << discName;
    }
    std::vector<uint8_t> data;
    EXPECT_TRUE(readDiscFile(listing, "data.bin", data)) << "names are looked up upper-cased";
    EXPECT_FALSE(readDiscFile(listing, "NOT_THERE.BIN", data));
    EXPECT_FALSE(readDiscFile(listing, "BIG", data)) << "folders are not files";
  }
}

// The far side of the limit: sixteen levels are listed in the test above, one more is refused for
// the whole image.
TEST_F(IsoToolImages, SeventeenLevelsDeepIsRefused) {
  for (const Tool& tool : kTools) {
    SCOPED_TRACE(tool.label);
    std::vector<DiscFile> files;
    std::string error;
    EXPECT_FALSE(listImage(image(tool.label, "-17"), files, error));
    EXPECT_EQ(error, kBadFolders);
  }
}

// A small image from genisoimage with a boot record and Joliet, then patched
// byte by byte into what the tools never write.
class IsoPatchedImages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new zant::test::TempDir();
    const fs::path src = dir_->path() / "src";
    using zant::test::patternBytes;
    // NAMEX.BIN is the record that most cases alter. Files sort before it and the folder SUB after
    // it, so a walk that ends at it gives a listing that is neither empty nor complete.
    zant::test::putFile(src / "SYSTEM.CNF", "BOOT2 = cdrom0:\\SLUS_999.17;1\r\n");
    zant::test::putFile(src / "FIRST.BIN", patternBytes(100, 1));
    zant::test::putFile(src / "LAST.BIN", patternBytes(200, 2));
    zant::test::putFile(src / "NAMEX.BIN", patternBytes(300, 3));
    zant::test::putFile(src / "SUB/INNER.BIN", patternBytes(400, 4));
    zant::test::putFile(src / "SUB/DEEP/CORE.BIN", patternBytes(5000, 5));
    zant::test::putFile(src / "BOOT.IMG", patternBytes(2048, 6));
    const fs::path iso = dir_->path() / "base.iso";
    zant::test::makeIsoWithGenisoimage(src, iso, {"-J", "-b", "BOOT.IMG", "-no-emul-boot"});
    // The image is kept as a string and its untouched listing beside it. Tests work on copies, as
    // changing either would spoil the cases that follow.
    base_ = zant::test::readFile(iso.string());
    baseline_ = zant::test::isoinfoFiles(iso);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Volume descriptors start at block 16 and hold their type in the first byte: 0 for a boot
  // record, 1 for the primary, 2 for Joliet, 255 for the terminator. Without the cast a signed
  // char would turn 255 into -1 and never match. A missing type throws and so fails the test.
  static size_t blockOfType(const std::string& image, int type) {
    for (size_t b = 16; b < 64; ++b)
      if (static_cast<unsigned char>(image.at(b * 2048)) == type) return b;
    throw std::runtime_error("no descriptor of that type");
  }
  // Whole blocks change places, so the image keeps its length and the extents in its records stay
  // right.
  static void swapBlocks(std::string& image, size_t a, size_t b) {
    std::string t = image.substr(a * 2048, 2048);
    image.replace(a * 2048, 2048, image.substr(b * 2048, 2048));
    image.replace(b * 2048, 2048, t);
  }
  // What a walk has listed when it stops at the named file, which works because the baseline is in
  // record order. A name that is not found gives the whole baseline.
  static std::vector<ListedFile> baselineBefore(const std::string& name) {
    std::vector<ListedFile> out;
    for (const ListedFile& f : baseline_) {
      if (f.name == name) break;
      out.push_back(f);
    }
    return out;
  }

  static zant::test::TempDir* dir_;
  static std::string base_;
  static std::vector<ListedFile> baseline_;
};
zant::test::TempDir* IsoPatchedImages::dir_ = nullptr;
std::string IsoPatchedImages::base_;
std::vector<ListedFile> IsoPatchedImages::baseline_;

TEST_F(IsoPatchedImages, DescriptorsAndRecords) {
  using zant::test::findPath;
  struct Case {
    const char* label;
    std::function<void(std::string&)> patch;
    std::string error;                                  // "" when the listing succeeds
    std::function<std::vector<ListedFile>()> expected;  // for a success
  };
  auto all = [] { return baseline_; };
  auto beforeNamex = [] { return baselineBefore("NAMEX.BIN"); };
  // Returns a patch that gives NAMEX.BIN's record another raw identifier. The text is copied into
  // the patch, which runs later, in the loop.
  auto rename = [](const char* id) {
    return [id = std::string(id)](std::string& image) {
      zant::test::renameRecord(image, findPath(image, "NAMEX.BIN;1"), id);
    };
  };
  // Offsets into a folder's record follow ISO 9660: its own length at 0, the extent at 2, the data
  // length at 10, the flags at 25. A record has 33 fixed bytes and at least one of name, so a
  // length of 33 is too short and ends the folder quietly, without an error. 0x80 in the flags
  // marks a file continued in another extent. 0x4000001 is one byte more than 64 MiB.
  const std::vector<Case> cases = {
      {"unpatched", [](std::string&) {}, "", all},
      {"boot record before the primary",
       [](std::string& i) { swapBlocks(i, blockOfType(i, 1), blockOfType(i, 0)); }, "", all},
      {"Joliet descriptor before the primary",
       [](std::string& i) { swapBlocks(i, blockOfType(i, 1), blockOfType(i, 2)); }, "", all},
      {"terminator before the primary",
       [](std::string& i) { swapBlocks(i, blockOfType(i, 1), blockOfType(i, 255)); }, kNotIso, nullptr},
      {"no CD001 at block 16", [](std::string& i) { i[16 * 2048 + 1] = 'X'; }, kNotIso, nullptr},
      {"image shorter than block 16", [](std::string& i) { i.resize(16 * 2048 + 100); }, kNotIso, nullptr},
      {"record shorter than 34 bytes ends the folder",
       [](std::string& i) { i[findPath(i, "NAMEX.BIN;1").offset] = 33; }, "", beforeNamex},
      {"record running past the folder's length ends it",
       [](std::string& i) {
         const RecordAt root = zant::test::rootOf(i);
         // The record's place within the root folder plus ten bytes. With this as the folder's
         // length, NAMEX.BIN's record begins inside the folder and ends outside it.
         const size_t cut = findPath(i, "NAMEX.BIN;1").offset + 10 - size_t(root.extent) * 2048;
         zant::test::putLe32(i, root.offset + 10, uint32_t(cut));
       },
       "", beforeNamex},
      {"identifier that is only a version", rename(";1"), kBadName, nullptr},
      {"empty identifier", rename(""), kBadName, nullptr},
      {"dot-dot", rename(".."), kBadName, nullptr},
      {"dot-dot with a version", rename("..;1"), kBadName, nullptr},
      {"three dots", rename("...;1"), kBadName, nullptr},
      {"slash", rename("A/B;1"), kBadName, nullptr},
      {"parent through slash", rename("../X;1"), kBadName, nullptr},
      {"backslash", rename("..\\X;1"), kBadName, nullptr},
      {"colon", rename("C:X;1"), kBadName, nullptr},
      {"control byte", rename("A\x1F;1"), kBadName, nullptr},
      {"delete byte", rename("A\x7F;1"), kBadName, nullptr},
      {"byte above 0x7E", rename("\xC3\xA9;1"), kBadName, nullptr},
      {"multi-extent flag",
       [](std::string& i) { i[findPath(i, "NAMEX.BIN;1").offset + 25] |= char(0x80); }, kMultiExtent, nullptr},
      {"folder naming itself",
       [](std::string& i) {
         // DEEP's record in SUB points at SUB's extent: SUB holds itself.
         zant::test::putLe32(i, findPath(i, "SUB/DEEP").offset + 2, findPath(i, "SUB").extent);
       },
       kBadFolders, nullptr},
      {"folder naming the root",
       [](std::string& i) {
         // The same kind of loop but a longer one, from the root through SUB and DEEP back to the
         // root.
         zant::test::putLe32(i, findPath(i, "SUB/DEEP").offset + 2, zant::test::rootOf(i).extent);
       },
       kBadFolders, nullptr},
      {"folder larger than 64 MiB",
       [](std::string& i) { zant::test::putLe32(i, findPath(i, "SUB").offset + 10, 0x4000001); }, kBadFolders,
       nullptr},
      {"root larger than 64 MiB",
       [](std::string& i) { zant::test::putLe32(i, zant::test::rootOf(i).offset + 10, 0x4000001); }, kBadFolders,
       nullptr},
      {"folder extent past the end",
       [](std::string& i) { zant::test::putLe32(i, findPath(i, "SUB").offset + 2, 0x00FFFFFF); }, kCutShort,
       nullptr},
      {"image cut inside a folder",
       [](std::string& i) { i.resize(size_t(findPath(i, "SUB/DEEP").extent) * 2048 + 100); }, kCutShort,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new copy for each case, so the patches do not add up.
    std::string image = base_;
    c.patch(image);
    const fs::path path = dir_->path() / "case.iso";
    writeImage(path, image);

    std::vector<DiscFile> fromFile, fromBytes;
    std::string fileError, bytesError;
    // The file and the bytes in memory have to give the same result, down to the wording of the
    // error.
    const bool fileOk = listImage(path, fromFile, fileError);
    const bool bytesOk = listBytes(image, fromBytes, bytesError);
    if (c.error.empty()) {
      ASSERT_TRUE(fileOk) << fileError;
      ASSERT_TRUE(bytesOk) << bytesError;
      EXPECT_EQ(names(asListed(fromFile)), names(c.expected()));
      EXPECT_EQ(names(asListed(fromBytes)), names(c.expected()));
    } else {
      EXPECT_FALSE(fileOk);
      EXPECT_FALSE(bytesOk);
      EXPECT_EQ(fileError, c.error);
      EXPECT_EQ(bytesError, c.error);
    }
  }
}

TEST_F(IsoPatchedImages, ImageCutShortInsideFileData) {
  // The file whose data ends last; the image is cut one byte into it.
  ListedFile last;
  for (const ListedFile& f : baseline_)
    if (f.offset + f.size > last.offset + last.size) last = f;
  // With one byte of the file kept, a file of a single byte would still be whole and nothing would
  // be cut.
  ASSERT_GT(last.size, 1u);
  // Ends the image one byte into the file's data, so the cut falls inside a file and not between
  // two.
  std::string image = base_.substr(0, last.offset + 1);
  const fs::path path = dir_->path() / "cut.iso";
  writeImage(path, image);

  std::vector<DiscFile> files;
  std::string error;
  // readIso() reads the folders and is not told how long the image is, so it has no reason to
  // object. Comparing the files' ends with the image's length is listImage()'s part.
  EXPECT_TRUE(listBytes(image, files, error)) << "the folders are all there: " << error;
  EXPECT_EQ(files.size(), baseline_.size());

  files.clear();
  EXPECT_FALSE(listImage(path, files, error));
  EXPECT_EQ(error, "the disc image is cut short (an incomplete copy?): " + last.name + " runs past its end");

  // Exactly long enough is whole.
  writeImage(path, base_.substr(0, last.offset + last.size));
  // The exact limit: a file ending at the image's last byte is accepted, even without the padding
  // up to a full sector.
  files.clear();
  EXPECT_TRUE(listImage(path, files, error)) << error;
}

TEST(IsoImage, MissingImageAndNonImages) {
  zant::test::TempDir dir;
  std::vector<DiscFile> files;
  std::string error;
  EXPECT_FALSE(listImage(dir.path() / "absent.iso", files, error));
  EXPECT_EQ(error, "the disc image could not be opened");

  // A raw 2352-byte-sector copy of an image has no CD001 at block 16.
  const fs::path src = dir.path() / "src";
  zant::test::putFile(src / "SYSTEM.CNF", "BOOT2 = cdrom0:\\SLUS_999.17;1\r\n");
  zant::test::makeIsoWithGenisoimage(src, dir.path() / "plain.iso", {});
  const std::string plain = zant::test::readFile(dir.file("plain.iso"));
  std::string raw;
  for (size_t s = 0; s * 2048 < plain.size(); ++s) {
    // A raw sector has 12 bytes of sync, 4 of header, 2048 of data and 288 after them, 2352 in
    // all. The sync needs its length given since it starts with a zero byte. Block 16 at byte
    // 32768 thus falls into raw sector 13, 2192 bytes in, among the zeros after the data.
    raw += std::string("\x00\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x00", 12) + std::string(4, '\x01');
    raw += plain.substr(s * 2048, 2048) + std::string(288, '\0');
  }
  writeImage(dir.path() / "raw.bin", raw);
  EXPECT_FALSE(listImage(dir.path() / "raw.bin", files, error));
  EXPECT_EQ(error, kNotIso);

  // 64 sectors reach well past block 16, so it is the missing signature and not the length that
  // gets this one refused.
  writeImage(dir.path() / "zeros.iso", std::string(64 * 2048, '\0'));
  EXPECT_FALSE(listImage(dir.path() / "zeros.iso", files, error));
  EXPECT_EQ(error, kNotIso);
}

// Folders shared by many records: each level's B record is patched to point
// at its sibling A, so the walk meets A's folder 2^levels times over.
TEST(IsoImage, SharedFoldersAreBoundedPerImage) {
  zant::test::TempDir dir;
  const fs::path src = dir.path() / "src";
  // Builds a chain of sixteen folders named A, each with an empty sibling B, and one file at the
  // bottom.
  std::string chain;
  for (int level = 0; level < 16; ++level) {
    fs::create_directories(src / chain / "B");
    chain += std::string(chain.empty() ? "" : "/") + "A";
  }
  zant::test::putFile(src / chain / "FILE.BIN", "leaf");
  zant::test::makeIsoWithGenisoimage(src, dir.path() / "tree.iso", {"-D"});
  const std::string base = zant::test::readFile(dir.file("tree.iso"));

  // Goes down along the A folders and makes B a second name for A at each level. B needs no
  // patching of its own further down, because its contents are those of A, with their patched
  // records.
  auto shareLevels = [&](int levels) {
    std::string image = base;
    std::string at;
    for (int level = 0; level < levels; ++level) {
      const RecordAt a = zant::test::findPath(image, at.empty() ? "A" : at + "/A");
      const RecordAt b = zant::test::findPath(image, at.empty() ? "B" : at + "/B");
      zant::test::putLe32(image, b.offset + 2, a.extent);
      // The length has to go with the extent, as it tells how much of the folder to read.
      zant::test::putLe32(image, b.offset + 10, a.length);
      at += std::string(at.empty() ? "" : "/") + "A";
    }
    return image;
  };

  std::vector<DiscFile> files;
  std::string error;
  ASSERT_TRUE(listBytes(base, files, error)) << error;
  // The B folders are still empty here, so the one file is reached by one path. It also shows that
  // a depth of sixteen is accepted by itself.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, chain + "/FILE.BIN");

  // A few shared levels are a legal, if odd, image: every path is listed.
  files.clear();
  ASSERT_TRUE(listBytes(shareLevels(3), files, error)) << error;
  // Each shared level doubles the paths, so three give 2 * 2 * 2 = 8.
  EXPECT_EQ(files.size(), 8u);
  EXPECT_EQ(files[0].name, chain + "/FILE.BIN");
  // A comes before B in record order, so the path through B at all three levels is the last.
  // substr(6) drops the first "A/A/A/" from the chain.
  EXPECT_EQ(files[7].name, "B/B/B/" + chain.substr(6) + "/FILE.BIN");

  // Sixteen would be 65,536 copies read from 131,071 folders: refused.
  files.clear();
  // The depth is the same as in the untouched image, so what is refused is the amount of walking
  // and not the nesting.
  EXPECT_FALSE(listBytes(shareLevels(16), files, error));
  EXPECT_EQ(error, kBadFolders);
}

TEST(IsoImage, InstalledGameFoldersAtTheTopAreNotListed) {
  zant::test::TempDir dir;
  const fs::path src = dir.path() / "src";
  zant::test::putFile(src / "SYSTEM.CNF", "BOOT2 = cdrom0:\\SLUS_999.17;1\r\n");
  zant::test::putFile(src / "mc0/SAVE/DATA", "card one");
  zant::test::putFile(src / "MC1/X", "card two");
  zant::test::putFile(src / "SETUP.PARTIAL/Y", "staging");
  zant::test::putFile(src / "altvoice/K_VOICE.BIN", "variant");
  zant::test::putFile(src / "MC1.BIN", "a file, not a card");
  zant::test::putFile(src / "SUB/MC0/KEEP.BIN", "deeper down it is disc data");
  // Lower case is kept in the image, so "mc0" and "altvoice" have to be recognised whatever their
  // case.
  zant::test::makeIsoWithXorriso(src, dir.path() / "x.iso", {"-l", "-allow-lowercase"});

  GameInfo game;
  GameVariant variant;
  variant.key = "altvoice";
  game.variants.push_back(variant);
  GameVariant keyless;  // an empty key names nothing
  game.variants.push_back(keyless);

  std::vector<DiscFile> files;
  std::string error;
  ASSERT_TRUE(listImage(dir.path() / "x.iso", files, error, game)) << error;
  std::set<std::string> listed;
  for (const DiscFile& f : files) listed.insert(f.name);
  // Leaving out needs a folder at the top with exactly such a name. MC1.BIN is a file with a
  // longer name, and MC0 below SUB is not at the top, so both stay.
  EXPECT_EQ(listed, (std::set<std::string>{"MC1.BIN", "SUB/MC0/KEEP.BIN", "SYSTEM.CNF"}));

  files.clear();
  // With no variants described, the card folder is still left out while the variant's folder comes
  // back, so the one rule is fixed and the other depends on the game.
  ASSERT_TRUE(listImage(dir.path() / "x.iso", files, error, GameInfo())) << error;
  listed.clear();
  for (const DiscFile& f : files) listed.insert(f.name);
  EXPECT_TRUE(listed.count("ALTVOICE/K_VOICE.BIN")) << "without that variant the folder is disc data";
  EXPECT_FALSE(listed.count("MC1/X"));
}

// The raw identifier is cut at its first semicolon, loses one dot at the end and is put in upper
// case.
TEST(IsoName, Cases) {
  struct Case {
    std::string id;
    const char* want;
  };
  // "A.B.;1;2" is cut to "A.B." and then loses its dot. With ".." a single dot goes and "."
  // remains, and ";1" leaves nothing. isoName() reports no error for these; in the image tests
  // above such identifiers are refused by the listing.
  const Case cases[] = {
      {"SYSTEM.CNF;1", "SYSTEM.CNF"}, {"SLUS_999.17;1", "SLUS_999.17"}, {"README.;1", "README"},
      {"data;1", "DATA"},             {"DIR", "DIR"},                   {"A.B.;1;2", "A.B"},
      {";1", ""},                     {"..", "."},                      {"x.", "X"},
      {"Mixed_Case.Txt;12", "MIXED_CASE.TXT"},
  };
  // Pointer and length are passed because an identifier in a record is not ended by a zero byte.
  for (const Case& c : cases) EXPECT_EQ(isoName(c.id.data(), c.id.size()), c.want) << c.id;
}
