// A compiled guest program whose C-library and DMA-library calls go to the
// runtime's stubs, bound at the addresses its linker script gives them.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "guest/disc_calls/guest_code.h"
#include "guest/library_calls/guest_code.h"
#include "runtime/host_paths.h"
#include "stubs/cd_files.h"
#include "stubs/cd_image_index.h"
#include "stubs/cd_loose_index.h"
#include "stubs/cd_stubs.h"
#include "tests/support/disc_fixtures.h"
#include "tests/support/temp_dir.h"
#include "stubs/library_entries.h"
#include "stubs/memory_string_stubs.h"
#include "tests/support/dma_peers.h"
#include "tests/support/stub_kit.h"
#include "tests/toolchain/guest_machine.h"

namespace zant::test {
namespace {

namespace clib = ps2_stubs::clib;
using zant::xlate::ElfFile;

// Compiled guest programs run on an emulated machine with their library calls bound to the
// runtime's stubs, and the words they leave in guest memory are compared with host-side
// expectations. Each test loads an ELF, looks up its symbols, binds the stubs to those addresses,
// runs the program until it breaks and then reads results[]. Binding has to come before the run,
// since the guest calls bare addresses. The last word read is a guest address, so it is taken off
// before the comparison and used to find the data in RDRAM.
TEST(LibraryProgram, CopiesSearchesComparesAndSendsThroughTheStubs) {
  resetStubCounters();
  dmaPeers().reset();
  const ElfFile elf = ElfFile::read(ZT_GUEST_library_calls_ELF);
  zt::GuestMachine::installProgram(zt_library_calls::installFunctionTable);
  zt::GuestMachine machine;
  machine.load(elf);

  // An unknown symbol records a failure and yields 0, so the remaining lookups still run and
  // report their own names.
  auto at = [&](const char* symbol) {
    auto s = elf.symbol(symbol);
    EXPECT_TRUE(s.has_value()) << symbol;
    return s ? s->value : 0;
  };
  // The C library at the script's addresses; the DMA library's own table
  // already names the same addresses as the script.
  const GuestEntry entries[] = {
      guestEntry<clib::strcpy>(at("strcpy")),         guestEntry<clib::strncpy>(at("strncpy")),
      guestEntry<clib::strcat>(at("strcat")),         guestEntry<clib::strlen>(at("strlen")),
      guestEntry<clib::strcmp>(at("strcmp")),         guestEntry<clib::strcasecmp>(at("strcasecmp")),
      guestEntry<clib::strchr>(at("strchr")),         guestEntry<clib::strrchr>(at("strrchr")),
      guestEntry<clib::strstr>(at("strstr")),         guestEntry<clib::memcmp>(at("memcmp")),
      guestEntry<clib::memchr>(at("memchr")),         guestEntry<clib::memcpy>(at("lib_memcpy")),
      guestEntry<clib::memset>(at("lib_memset")),     guestEntry<clib::memmove>(at("lib_memmove")),
  };
  ASSERT_TRUE(bindGuestEntries(entries));
  ASSERT_TRUE(ps2_stubs::bindConsoleLibraryEntries());
  // These three are not in entries[], so the test checks that the console table holds an entry at
  // the very address the guest will call.
  for (const char* name : {"dmaGetChannel", "sceDmaSend", "dmaSync"}) {
    bool bound = false;
    for (const GuestEntry& e : ps2_stubs::consoleLibraryEntries()) bound = bound || e.address == at(name);
    EXPECT_TRUE(bound) << name;
  }

  zt::RunResult run;
  {
    OutputCapture quiet;  // the send's trace line
    run = machine.run(static_cast<uint32_t>(elf.entry()));
  }
  ASSERT_EQ(run.ended, zt::Ended::Break);

  const uint32_t results = at("results");
  std::vector<uint32_t> got(20);
  for (uint32_t i = 0; i < got.size(); ++i) got[i] = machine.read32(results + 4 * i);
  const uint32_t chain = got[19];
  got.pop_back();
  // The guest's strncpy of "abc" with length 8 pads with zeros, which leaves just 'c' in the top
  // byte. The 127 is 0x80 minus 0x01 with bytes taken as unsigned; signed bytes would give a
  // negative number. The first sync in mode 1 answers 1 and the next one 0.
  const std::vector<uint32_t> expected = {
      1,   12, 13, uint32_t('c') << 24, 4, 9, 7, 1, 5,  // copies, appends and searches
      1,   1,  1,  127,                                  // comparisons
      0x7878797A,                                        // "xxxxxyz": memset, memcpy, then memmove by one
      0x10009000, 0, 1, 0, 0,                            // the channel, the send and the syncs
  };
  EXPECT_EQ(got, expected);

  // The chain's one quadword of data reached VIF1.
  std::vector<uint8_t> delivered;
  for (const PeerEvent& e : dmaPeers().only(PeerEvent::Vif1)) delivered.insert(delivered.end(), e.bytes.begin(), e.bytes.end());
  // The mask turns the guest address into an offset within 32 MiB of RDRAM, and the 16 skips the
  // CNT tag, which is not part of the delivered data.
  const uint8_t* data = machine.rdram() + (chain & 0x1FFFFFF) + 16;
  EXPECT_EQ(delivered, std::vector<uint8_t>(data, data + 16));
}

TEST(LibraryProgram, FindsAndReadsAFileOfADiscImage) {
  // The image, made now: DATA/PATTERN.BIN of 5,000 bytes.
  TempDir dir;
  // 5,000 bytes fill two sectors of 2,048 and 904 bytes of a third, so the guest's rounding is
  // exercised: (5000 + 2047) / 2048 = 3 sectors, which is also the size of its buffer.
  std::string pattern(5000, '\0');
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = char(i * 7 + 3);
  putFile(dir.path() / "tree" / "DATA" / "PATTERN.BIN", pattern);
  makeIsoWithGenisoimage(dir.path() / "tree", dir.path() / "disc.iso", {});
  const HostPaths saved = HostPaths::instance();
  HostPaths::instance().cdImage = dir.path() / "disc.iso";
  // Nothing is put in this folder, so the file has to be found through the image.
  HostPaths::instance().cdRoot = dir.path() / "empty";
  zant::disc::resetCdFiles();
  zant::disc::resetCdIsoIndex();
  zant::disc::resetCdLooseIndexes();

  const ElfFile elf = ElfFile::read(ZT_GUEST_disc_calls_ELF);
  zt::GuestMachine::installProgram(zt_disc_calls::installFunctionTable);
  zt::GuestMachine machine;
  machine.load(elf);
  auto at = [&](const char* symbol) {
    auto s = elf.symbol(symbol);
    EXPECT_TRUE(s.has_value()) << symbol;
    return s ? s->value : 0;
  };
  const GuestEntry entries[] = {guestEntry<ps2_stubs::sceCdSearchFile>(at("sceCdSearchFile")),
                                guestEntry<ps2_stubs::sceCdRead>(at("sceCdRead")),
                                guestEntry<ps2_stubs::discGetError>(at("discGetError"))};
  ASSERT_TRUE(bindGuestEntries(entries));
  zt::RunResult run;
  {
    OutputCapture quiet;  // the search's lines
    run = machine.run(static_cast<uint32_t>(elf.entry()));
  }
  HostPaths::instance() = saved;
  ASSERT_EQ(run.ended, zt::Ended::Break);

  std::vector<uint32_t> got(8);
  for (uint32_t i = 0; i < got.size(); ++i) got[i] = machine.read32(at("results") + 4 * i);
  const uint32_t buffer = got[7] & 0x1FFFFFF;
  got.pop_back();
  // The third word packs characters 0, 1, 10 and 11 of the found name: "PATTERN.BIN" has 11
  // characters, so index 10 is 'N' and index 11 the terminating zero. The last three words are the
  // count of wrong bytes, the failed search for MISSING.BIN and the error word read after it.
  const std::vector<uint32_t> expected = {1, 5000, uint32_t('P') << 24 | uint32_t('A') << 16 | uint32_t('N') << 8, 1, 0,
                                          0, uint32_t(-1)};
  EXPECT_EQ(got, expected);
  // Compares the bytes from the host side too, so the result does not rest on the guest's own
  // count alone.
  EXPECT_EQ(std::memcmp(machine.rdram() + buffer, pattern.data(), pattern.size()), 0);
  zant::disc::resetCdFiles();
  zant::disc::resetCdIsoIndex();
  zant::disc::resetCdLooseIndexes();
}

}  // namespace
}  // namespace zant::test
