/*
 * Checks the way from a disc's boot path to the window title. The path is cut to its file name,
 * the name becomes a serial, the serial is looked up in a title table, and the title is built from
 * what was found unless ZANT_WINDOW_TITLE replaces it. Most checks use a small table of their own,
 * so that the expected rows are known here.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "runtime/boot.h"
#include "runtime/title_table.h"

namespace {
const TitleRow kRows[] = {
    {"SLES-50001", "First Disc"},     {"?", "Unknown disc A"},           {"SLUS-20002", "Second Disc (USA)"},
    {"SLES-50001", "First Disc v2"},  {"?", "Unknown disc B"},           {"SCPS-10003", "Dritte Scheibe \xC3\xA4"},
};
}

TEST(TitleTable, FirstRowWinsAndLookupIsExact) {
  TitleTable table(kRows);
  // Six rows give four entries: the second SLES-50001 and the second "?" are dropped.
  EXPECT_EQ(table.size(), 4u);
  EXPECT_STREQ(table.find("SLES-50001"), "First Disc");
  EXPECT_STREQ(table.find("?"), "Unknown disc A");
  EXPECT_STREQ(table.find("SCPS-10003"), "Dritte Scheibe \xC3\xA4");
  for (const char* miss : {"sles-50001", "SLES_50001", " SLES-50001", "SLES-50001 ", "", "SLUS-99917"})
    EXPECT_EQ(table.find(miss), nullptr) << miss;
}

TEST(TitleTable, ProductTableHasNoRowForTheGame) {
  EXPECT_EQ(titleForSerial("SLUS-99917"), nullptr);
  EXPECT_EQ(titleForSerial(""), nullptr);
}

TEST(BootNames, SerialFromBootName) {
  // Only the first underscore becomes a dash and only the first dot goes, so A_B_C.D.E gives
  // A-B_CD.E.
  const std::pair<const char*, const char*> cases[] = {
      {"SLUS_999.17", "SLUS-99917"}, {"slus_999.17", "SLUS-99917"}, {"A_B_C.D.E", "A-B_CD.E"},
      {"plain", "PLAIN"},            {"", ""},                      {"x.y", "XY"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(serialFromBootName(in), want) << in;
}

TEST(BootNames, WindowTitleRule) {
  unsetenv("ZANT_WINDOW_TITLE");
  TitleTable table(kRows);
  EXPECT_EQ(bootNameOfPath("game/SLUS_999.17"), "SLUS_999.17");
  EXPECT_EQ(bootNameOfPath("C:\\games\\sles_500.01"), "sles_500.01");
  EXPECT_EQ(bootNameOfPath("game/"), "");
  EXPECT_EQ(windowTitleFor("SLUS_999.17", table), "Zant-Forge | SLUS_999.17");
  EXPECT_EQ(windowTitleFor("sles_500.01", table), "Zant-Forge | First Disc | sles_500.01");
  EXPECT_EQ(windowTitleFor("", table), "Zant-Forge | ");
  // An empty variable counts as unset: the built title comes back.
  setenv("ZANT_WINDOW_TITLE", "", 1);
  EXPECT_EQ(windowTitleFor("SLUS_999.17", table), "Zant-Forge | SLUS_999.17");
  setenv("ZANT_WINDOW_TITLE", "My Title", 1);
  EXPECT_EQ(windowTitleFor("sles_500.01", table), "My Title");
  unsetenv("ZANT_WINDOW_TITLE");
}
