// IOP modules loaded from the EE: by path and from an image in guest memory,
// the arguments, the refusals, the registry's keys and reference counts and
// the "[SIF module]" lines.
//
// The registry lives as long as the process; every test works with ids and
// paths of its own and compares with what the registry held before.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ee/ps2_sif_commands.h"
#include "tests/ee/sif_fixture.h"

namespace zant::test {
namespace {

using ps2_syscalls::SifModuleEntry;

constexpr uint32_t kPath = 0x180000;
constexpr uint32_t kArgs = 0x181000;
constexpr uint32_t kImage = 0x190000;

const SifModuleEntry* findEntry(const ps2_syscalls::SifModuleRegistrySnapshot& s, int32_t id) {
  for (const SifModuleEntry& e : s.entries)
    if (e.id == id) return &e;
  return nullptr;
}

class SifModules : public SifTest {
 public:
  void SetUp() override {
    SifTest::SetUp();
    iop->onLoadModule = [this](const std::string& path, const std::vector<uint8_t>&) {
      overrideRdram.push_back(runtime->iopHost->currentRdram());
      overrideSequence.push_back(runtime->iopHost->currentSequence());
      return answer;
    };
    iop->onLoadModuleBuffer = [this](uint32_t, const std::vector<uint8_t>&) {
      overrideSequence.push_back(runtime->iopHost->currentSequence());
      return answer;
    };
  }
  int32_t loadPath(const std::string& path, uint32_t argSize = 0, uint32_t argAddress = 0) {
    pokeString(kPath, path);
    return call(ps2_stubs::sifLoadModule, kPath, argSize, argAddress);
  }
  IopModuleLoad answer{true, 0, 0};
  std::vector<uint8_t*> overrideRdram;
  std::vector<uint64_t> overrideSequence;
};

TEST(SifModuleKeys, PathsNormaliseToTheirKey) {
  struct Case {
    const char* path;
    const char* key;
  };
  const Case cases[] = {
      {"\\MODULES\\SIO2MAN.IRX;1", "modules/sio2man.irx"},
      {"modules/sio2man.irx", "modules/sio2man.irx"},
      {"cdrom0:\\MODULES\\PADMAN.IRX;1", "cdrom0:/modules/padman.irx"},
      {"rom0:LIBSD", "rom0:libsd"},
      {"//host0:a.irx", "host0:a.irx"},
      {"mod.irx;", "mod.irx;"},
      {"mod.irx;1a", "mod.irx;1a"},
      {"mod.irx;12", "mod.irx"},
      {"a;1;2", "a;1;2"},
      {"\\\\", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ps2_syscalls::sifModuleKey(c.path), c.key) << c.path;
}

TEST_F(SifModules, LoadingAPathAnswersTheIdRegistersItAndLogsIt) {
  answer.moduleId = 4101;
  uint32_t logsBefore = ps2_syscalls::sifModuleRegistry().moduleLogs;
  testing::internal::CaptureStdout();
  const int32_t id = loadPath("cdrom0:\\IRX\\ALPHA.IRX;1");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(id, 4101);
  ASSERT_EQ(iop->moduleRequests.size(), 1u);
  EXPECT_EQ(iop->moduleRequests[0].path, "cdrom0:\\IRX\\ALPHA.IRX;1") << "the path as the guest wrote it";
  EXPECT_TRUE(iop->moduleRequests[0].args.empty());
  EXPECT_EQ(overrideRdram, std::vector<uint8_t*>{rdram});
  EXPECT_NE(overrideSequence.at(0), 0u);
  EXPECT_EQ(runtime->iopHost->currentSequence(), 0u);

  auto s = ps2_syscalls::sifModuleRegistry();
  const SifModuleEntry* e = findEntry(s, 4101);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->path, "cdrom0:\\IRX\\ALPHA.IRX;1");
  EXPECT_EQ(e->key, "cdrom0:/irx/alpha.irx");
  EXPECT_EQ(e->referenceCount, 1u);
  EXPECT_TRUE(e->loaded);
  EXPECT_GE(s.nextId, 4102);
  if (logsBefore < 24) {
    EXPECT_EQ(out, "[SIF module] load-emulated id=4101 ref=1 path=\"cdrom0:\\IRX\\ALPHA.IRX;1\"\n");
    EXPECT_EQ(s.moduleLogs, logsBefore + 1);
  }

  // The same path again, another spelling of it, with the same id: one entry
  // counted twice; the line still shows a reference of 1.
  logsBefore = s.moduleLogs;
  testing::internal::CaptureStdout();
  EXPECT_EQ(loadPath("cdrom0:/irx/alpha.irx"), 4101);
  const std::string again = testing::internal::GetCapturedStdout();
  s = ps2_syscalls::sifModuleRegistry();
  e = findEntry(s, 4101);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->referenceCount, 2u);
  EXPECT_EQ(e->path, "cdrom0:\\IRX\\ALPHA.IRX;1") << "the first spelling stays";
  if (logsBefore < 24) {
    EXPECT_EQ(again, "[SIF module] load-emulated id=4101 ref=1 path=\"cdrom0:/irx/alpha.irx\"\n");
  }

  const std::vector<std::string> names = ps2_syscalls::loadedSifModuleNames(1000);
  EXPECT_NE(std::find(names.begin(), names.end(), "cdrom0:/irx/alpha.irx"), names.end());
}

TEST_F(SifModules, AnIdAnsweredAgainUnderAnotherKeyReplacesItsEntry) {
  answer.moduleId = 4201;
  ASSERT_EQ(loadPath("host0:beta.irx"), 4201);
  answer.moduleId = 4202;
  ASSERT_EQ(loadPath("host0:gamma.irx"), 4202);
  // The IOP side answers beta's id for delta: beta's key no longer maps to it.
  answer.moduleId = 4201;
  ASSERT_EQ(loadPath("host0:delta.irx"), 4201);
  auto s = ps2_syscalls::sifModuleRegistry();
  const SifModuleEntry* e = findEntry(s, 4201);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->key, "host0:delta.irx");
  EXPECT_EQ(e->referenceCount, 1u);
  // beta under a new id: a new entry, and delta's entry keeps its place
  // (beta's key no longer led to 4201).
  answer.moduleId = 4203;
  ASSERT_EQ(loadPath("host0:beta.irx"), 4203);
  s = ps2_syscalls::sifModuleRegistry();
  EXPECT_TRUE(findEntry(s, 4201)->loaded);
  EXPECT_TRUE(findEntry(s, 4203)->loaded);
  // gamma's key answered under a new id: the old entry is no longer loaded.
  answer.moduleId = 4204;
  ASSERT_EQ(loadPath("host0:GAMMA.IRX"), 4204);
  s = ps2_syscalls::sifModuleRegistry();
  const SifModuleEntry* old = findEntry(s, 4202);
  ASSERT_NE(old, nullptr);
  EXPECT_FALSE(old->loaded);
  EXPECT_EQ(old->referenceCount, 0u);
  EXPECT_TRUE(findEntry(s, 4204)->loaded);
  EXPECT_GE(s.nextId, 4205);
  const std::vector<std::string> names = ps2_syscalls::loadedSifModuleNames(1000);
  EXPECT_EQ(std::count(names.begin(), names.end(), "host0:gamma.irx"), 1) << "only the loaded entry is named";
}

TEST_F(SifModules, ArgumentsUpToSixtyFourKibibytesAreHandedOver) {
  for (uint32_t i = 0; i < 0x10001; ++i) rdram[kArgs + i] = static_cast<uint8_t>(i * 7);
  answer.moduleId = 4301;
  ASSERT_EQ(loadPath("host0:args.irx", 0x10000, kArgs), 4301);
  ASSERT_EQ(iop->moduleRequests.size(), 1u);
  ASSERT_EQ(iop->moduleRequests[0].args.size(), 0x10000u);
  EXPECT_EQ(std::memcmp(iop->moduleRequests[0].args.data(), rdram + kArgs, 0x10000), 0);

  // Refused before the IOP side is asked: one byte too many, no address, an
  // empty path, no path address.
  EXPECT_EQ(loadPath("host0:args.irx", 0x10001, kArgs), -1);
  EXPECT_EQ(loadPath("host0:args.irx", 4, 0), -1);
  EXPECT_EQ(loadPath("", 0, 0), -1);
  EXPECT_EQ(call(ps2_stubs::sifLoadModule, 0, 0, 0), -1);
  pokeString(kImage, "x");
  EXPECT_EQ(call(ps2_stubs::sifLoadModuleBuffer, kImage, 0x10001, kArgs), -1);
  EXPECT_EQ(call(ps2_stubs::sifLoadModuleBuffer, 0, 0, 0), -1);
  EXPECT_EQ(iop->moduleRequests.size(), 1u);

  // Refusals of the IOP side: not accepted, or an id below 1; nothing is
  // registered and nothing logged.
  const auto before = ps2_syscalls::sifModuleRegistry();
  for (IopModuleLoad refusal : {IopModuleLoad{false, 4302, 0}, IopModuleLoad{true, 0, 0}, IopModuleLoad{true, -1, 0}}) {
    answer = refusal;
    EXPECT_EQ(loadPath("host0:refused.irx"), -1);
    EXPECT_EQ(call(ps2_stubs::sifLoadModuleBuffer, kImage, 0, 0), -1);
  }
  const auto after = ps2_syscalls::sifModuleRegistry();
  EXPECT_EQ(after.entries.size(), before.entries.size());
  EXPECT_EQ(after.moduleLogs, before.moduleLogs);
  EXPECT_EQ(findEntry(after, 4302), nullptr);
}

TEST(SifModulesWithoutRuntime, AnswerMinusOne) {
  std::vector<uint8_t> rdram(0x2000000, 0);
  std::memcpy(rdram.data() + kPath, "host0:x.irx", 12);
  R5900Context c;
  ee_context::setGpr32(c, 4, kPath);
  ps2_syscalls::SifLoadModule(rdram.data(), &c, nullptr);
  EXPECT_EQ(c.r[2].s64[0], -1);
  ee_context::setGpr32(c, 4, kImage);
  ps2_stubs::sifLoadModuleBuffer(rdram.data(), &c, nullptr);
  EXPECT_EQ(c.r[2].s64[0], -1);
  PS2Runtime runtime;  // no IOP side
  ps2_stubs::sifLoadModuleBuffer(rdram.data(), &c, &runtime);
  EXPECT_EQ(c.r[2].s64[0], -1);
}

TEST_F(SifModules, ImagesAreNamedByAHashOfTheirFirstTwoKibibytes) {
  // The name of 2,048 zero bytes, computed independently from the hash's
  // definition: start value, then per byte XOR and multiply by the prime.
  uint64_t h = 0x14650fb0739d0383ull;
  for (int i = 0; i < 2048; ++i) h *= 0x100000001b3ull;
  char expected[40];
  std::snprintf(expected, sizeof expected, "iopbuf:fnv64:%016llx", static_cast<unsigned long long>(h));
  std::memset(rdram + kImage, 0, 0x1000);
  EXPECT_EQ(ps2_syscalls::sifModuleBufferName(rdram, kImage), expected);
  EXPECT_EQ(std::string(expected).size(), 29u);

  // Two images equal in their first 2,048 bytes share the name and key.
  for (uint32_t i = 0; i < 2048; ++i) rdram[kImage + i] = rdram[kImage + 0x4000 + i] = static_cast<uint8_t>(i ^ 0x5A);
  rdram[kImage + 2048] = 1;
  rdram[kImage + 0x4000 + 2048] = 2;
  const std::string name = ps2_syscalls::sifModuleBufferName(rdram, kImage);
  EXPECT_EQ(ps2_syscalls::sifModuleBufferName(rdram, kImage + 0x4000), name);
  rdram[kImage + 2047] ^= 1;
  EXPECT_NE(ps2_syscalls::sifModuleBufferName(rdram, kImage), name);
  rdram[kImage + 2047] ^= 1;
  // The bytes wrap at the end of RDRAM.
  EXPECT_EQ(ps2_syscalls::sifModuleBufferName(rdram, 0x1FFFFF00u), ps2_syscalls::sifModuleBufferName(rdram, 0x81FFFF00u));

  answer.moduleId = 4401;
  const uint32_t logsBefore = ps2_syscalls::sifModuleRegistry().moduleLogs;
  testing::internal::CaptureStdout();
  EXPECT_EQ(call(ps2_stubs::sifLoadModuleBuffer, kImage, 4, kArgs), 4401);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(iop->moduleRequests.size(), 1u);
  EXPECT_EQ(iop->moduleRequests[0].eeAddress, kImage);
  EXPECT_EQ(iop->moduleRequests[0].args.size(), 4u);
  EXPECT_NE(overrideSequence.at(0), 0u);
  answer.moduleId = 4401;
  EXPECT_EQ(call(ps2_stubs::sifLoadModuleBuffer, kImage + 0x4000, 0, 0), 4401);
  const auto s = ps2_syscalls::sifModuleRegistry();
  const SifModuleEntry* e = findEntry(s, 4401);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->path, name);
  EXPECT_EQ(e->key, name);
  EXPECT_EQ(e->referenceCount, 2u) << "the same name twice is one module";
  if (logsBefore < 24) {
    EXPECT_EQ(out, "[SIF module] load-buffer-emulated id=4401 ref=1 path=\"" + name + "\"\n");
  }
}

TEST_F(SifModules, AtMostTwentyFourLinesArePrinted) {
  int32_t id = 4500;
  // Use up what is left of the budget, then two more loads.
  while (ps2_syscalls::sifModuleRegistry().moduleLogs < 24) {
    answer.moduleId = ++id;
    ASSERT_EQ(loadPath("host0:fill" + std::to_string(id) + ".irx"), id);
  }
  testing::internal::CaptureStdout();
  for (int i = 0; i < 2; ++i) {
    answer.moduleId = ++id;
    EXPECT_EQ(loadPath("host0:late" + std::to_string(id) + ".irx"), id);
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("[SIF module]"), std::string::npos) << out;
  EXPECT_EQ(ps2_syscalls::sifModuleRegistry().moduleLogs, 24u);
  EXPECT_NE(findEntry(ps2_syscalls::sifModuleRegistry(), id), nullptr) << "still registered";
}

}  // namespace
}  // namespace zant::test
