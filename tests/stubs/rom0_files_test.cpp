/*
 * Checks that different spellings of a rom0 path reduce to one key and that the file map answers
 * to that key. A guest path goes through normaliseRom0Path before Rom0FileMap::find, which matches
 * the key exactly as given.
 */
#include <gtest/gtest.h>

#include <string>

#include "stubs/rom0_files.h"

namespace {

TEST(Rom0Files, Keys) {
  // The prefix goes once and in either case, so "rom0:rom0:x" keeps its second one.
  const std::pair<std::string, std::string> cases[] = {
      {"rom0:ROMVER", "romver"}, {"ROM0:/romver", "romver"}, {"rom0:\\ROMVER", "romver"},
      {"ROMVER", "romver"},      {"rom0:", ""},              {"rom0", "rom0"},
      {"\\/a\\B", "a/b"},        {"rom0:x\\Y", "x/y"},       {"rom0:rom0:x", "rom0:x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normaliseRom0Path(in), want) << in;
}

TEST(Rom0Files, RomverIsTheOnlyFileAndIsRestoredAfterClear) {
  Rom0FileMap map;
  EXPECT_EQ(map.find("romver"), nullptr);
  map.addRomver();
  // Adding twice must still leave one entry.
  map.addRomver();
  ASSERT_EQ(map.size(), 1u);
  const Rom0FileMap::Bytes* bytes = map.find(normaliseRom0Path("rom0:ROMVER"));
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "0200AC20040614");
  EXPECT_EQ(map.find(""), nullptr);
  EXPECT_EQ(map.find("ROMVER"), nullptr);  // lookups take the normalised key

  map.clear();
  EXPECT_EQ(map.find("romver"), nullptr);
  map.addRomver();
  EXPECT_EQ(map.find("romver")->size(), 14u);
}

}  // namespace
