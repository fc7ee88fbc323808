// The disc folder's leaf and loose maps.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "stubs/cd_loose_index.h"
#include "stubs/cd_paths.h"
#include "tests/support/stub_kit.h"
#include "tests/support/temp_dir.h"

namespace zant::test {
namespace {

using namespace zant::disc;
namespace fs = std::filesystem;

// Builds the leaf and loose maps over a disc folder made in a temporary directory and checks what
// their keys lead to. The maps are process-wide, so they are reset on both sides of a test. Files
// go in through put, which returns the host path that a lookup must give back, and they have to be
// there before the first build of their folder.
class CdLooseIndex : public ::testing::Test {
 protected:
  void SetUp() override { resetCdLooseIndexes(); }
  void TearDown() override { resetCdLooseIndexes(); }
  fs::path put(const std::string& relative) {
    const fs::path p = dir.path() / "disc" / relative;
    fs::create_directories(p.parent_path());
    writeFile(p.string(), relative);
    return p;
  }
  TempDir dir;
};

TEST_F(CdLooseIndex, LeafAndLooseKeysFirstFileWins) {
  const fs::path a = put("A/Movie/OP_001.PSS");
  const fs::path b = put("B/op_01.pss");
  const fs::path c = put("Data/F007.BIN;1");
  const fs::path d = put("data/f7.bin");
  put(";1");  // a name that normalises to nothing
  // The link leads back to the folder that holds it. A walk that followed it would add keys such
  // as z_loop/b/op_1.pss, which the last row expects to be absent.
  fs::create_directory_symlink(dir.path() / "disc", dir.path() / "disc" / "Z_loop");

  const fs::path root = dir.path() / "disc";
  const std::string guestKey = cdLooseKeyOfGuestName("cdrom0:\\DATA\\F0007.BIN;1");
  OutputCapture out;
  buildCdLooseIndexes(root);
  EXPECT_NE(out.err().find(";1 is left out of the disc folder's loose names"), std::string::npos) << out.err();
  const CdLooseIndexes& i = cdLooseIndexes();
  EXPECT_EQ(i.root, root);
  struct Row {
    const std::unordered_map<std::string, fs::path>& map;
    const char* key;
    fs::path file;  // empty: absent
  };
  // Leaf keys are the bare file name in lower case, with zeros and version kept. Loose keys keep
  // the folders but drop the version and leading zeros, so OP_001 becomes op_1. Data/F007.BIN;1
  // and data/f7.bin therefore share data/f7.bin, and the first of them holds it.
  const Row rows[] = {
      {i.leaf, "op_001.pss", a},          {i.leaf, "op_01.pss", b},         {i.leaf, "f007.bin;1", c},
      {i.loose, "a/movie/op_1.pss", a},   {i.loose, "b/op_1.pss", b},       {i.loose, "data/f7.bin", c},
      {i.loose, guestKey.c_str(), c},
      {i.leaf, "f7.bin", d},               {i.loose, "z_loop/b/op_1.pss", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.key);
    auto it = r.map.find(r.key);
    if (r.file.empty()) {
      EXPECT_EQ(it, r.map.end());
    } else {
      ASSERT_NE(it, r.map.end());
      EXPECT_EQ(it->second, r.file);
    }
  }

  // Built once per folder: a file added later is not seen.
  put("late.bin");
  buildCdLooseIndexes(root);
  EXPECT_EQ(cdLooseIndexes().leaf.count("late.bin"), 0u);
  // A missing folder leaves the maps empty.
  buildCdLooseIndexes(dir.path() / "none");
  EXPECT_TRUE(cdLooseIndexes().leaf.empty());
  // The flag is set for a missing folder too, so empty maps do not mean that no build has run.
  EXPECT_TRUE(cdLooseIndexes().built);
}

}  // namespace
}  // namespace zant::test
