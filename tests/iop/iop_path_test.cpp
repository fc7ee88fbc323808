#include <gtest/gtest.h>

#include <string>

#include "iop/iop_path.h"

namespace {

using K = IopPathKind;

struct ParseCase {
  std::string input;
  IopPath want;
};

TEST(IopPath, ParsesDevicesPrefixesAndSuffixes) {
  const ParseCase cases[] = {
      // The six device prefixes, any case; the relative part keeps its case.
      {"HOST0:Data/x.bin", {K::host, "host0", "Data/x.bin"}},
      {"host:/a\\b", {K::host, "host", "a/b"}},
      {"cdrom0:\\\\DATA\\FILE.BIN;1", {K::cdrom, "cdrom0", "DATA/FILE.BIN"}},
      {"CdRom:\\A.BIN;12", {K::cdrom, "cdrom", "A.BIN"}},
      {"mc0:/BASLUS/icon.sys", {K::mc, "mc0", "BASLUS/icon.sys"}},
      {"Rom0:ROMVER", {K::rom, "rom0", "ROMVER"}},
      // "host0:" is tried before "host:", so "host0:x" is never host with "0:x".
      {"host0:x", {K::host, "host0", "x"}},
      {"cdrom0:x", {K::cdrom, "cdrom0", "x"}},
      // Nothing after the device.
      {"mc0:", {K::mc, "mc0", ""}},
      {"rom0:", {K::rom, "rom0", ""}},
      {"host0:///", {K::host, "host0", ""}},
      // No device at all: a disc path.
      {"\\DATA\\FILE.BIN;1", {K::cdrom, "cdrom0", "DATA/FILE.BIN"}},
      {"MODULES/SIO2MAN.IRX", {K::cdrom, "cdrom0", "MODULES/SIO2MAN.IRX"}},
      // Drive paths are native and kept whole.
      {"C:\\games\\x.irx;1", {K::native, "native", "C:\\games\\x.irx;1"}},
      {"z:/x", {K::native, "native", "z:/x"}},
      // A colon that is neither a known device nor a drive path.
      {"C:x.irx", {K::none, "", ""}},
      {"1:/x", {K::none, "", ""}},
      {"pfs0:file", {K::none, "", ""}},
      {"mc1:/save/x", {K::none, "", ""}},
      {"host1:x", {K::none, "", ""}},
      {"hos:x", {K::none, "", ""}},
      {"DATA/A:B", {K::none, "", ""}},
      {"", {K::none, "", ""}},
      // Version suffixes: only ';' followed by digits to the end goes.
      {"x;", {K::cdrom, "cdrom0", "x;"}},
      {"x;1a", {K::cdrom, "cdrom0", "x;1a"}},
      {"A;B1", {K::cdrom, "cdrom0", "A;B1"}},
      {"a;1;2", {K::cdrom, "cdrom0", "a;1"}},
      {"host0:dir\\;7", {K::host, "host0", "dir/"}},
  };
  for (const ParseCase& c : cases) {
    IopPath got = parseIopPath(c.input);
    EXPECT_EQ(got.kind, c.want.kind) << c.input;
    EXPECT_EQ(got.device, c.want.device) << c.input;
    EXPECT_EQ(got.relative, c.want.relative) << c.input;
  }
}

TEST(IopPath, ParsesTextThatIsNotTerminated) {
  const char buffer[] = {'h', 'o', 's', 't', '0', ':', 'A', ';', '1', 'X', 'Y'};
  IopPath got = parseIopPath(std::string_view(buffer, 9));
  EXPECT_EQ(got, (IopPath{K::host, "host0", "A"}));
}

TEST(IopPath, NormalisesRelativePathsInPlace) {
  const std::pair<std::string, std::string> cases[] = {
      {"\\\\a\\b\\c", "a/b/c"}, {"//x//y", "x//y"},   {"FILE.BIN;1", "FILE.BIN"}, {"FILE.BIN;", "FILE.BIN;"},
      {";1", ""},               {"a;b;1", "a;b"},     {"/", ""},                  {"", ""},
  };
  for (const auto& [in, want] : cases) {
    std::string path = in;
    normalizeIopRelativePath(path);
    EXPECT_EQ(path, want) << in;
  }
}

TEST(IopPath, ModuleNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"rom0:SIO2MAN", "sio2man"},
      {"host0:modules\\SIO2MAN.IRX", "sio2man"},
      {"cdrom0:\\MODULES\\sio2man.irx;1", "sio2man"},
      {"C:\\games\\Pad.IRX", "pad"},
      {"MODULES/.irx", ".irx"},
      {"a.irx.irx", "a.irx"},
      {"x.IRXX", "x.irxx"},
      {"rom0:", ""},
      {"pfs0:x.irx", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(moduleNameFromPath(in), want) << in;
}

}  // namespace
