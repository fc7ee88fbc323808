/*
 * Checks how the registry answers load requests for modules that are built in instead of read from
 * an image. A path is reduced to a plain key, which is looked up among the core names and those
 * declared by services; a match gets an id or one more reference, anything else gets -1. Modules
 * loaded from real images are recorded beside them under their own ids, and presence queries count
 * both kinds.
 */
#include "iop/iop_module_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zant::iop::IopModuleRegistry;

// Refused loads are checked here as well: they still count as accepted, with -1 for both id and
// start result.
void expectLoad(const IopModuleLoad& load, int32_t id, int32_t start) {
  EXPECT_TRUE(load.accepted);
  EXPECT_EQ(load.moduleId, id);
  EXPECT_EQ(load.extra, start);
}

TEST(IopModuleRegistry, CoreNamesInOrder) {
  ASSERT_EQ(std::size(IopModuleRegistry::kCoreModules), 39u);
  EXPECT_EQ(IopModuleRegistry::kCoreModules[0], "sysmem");
  EXPECT_EQ(IopModuleRegistry::kCoreModules[18], "sio2man");
  EXPECT_EQ(IopModuleRegistry::kCoreModules[27], "cdvdman");
  EXPECT_EQ(IopModuleRegistry::kCoreModules[38], "dbcm");
  IopModuleRegistry registry;
  int32_t expected = IopModuleRegistry::kFirstBuiltInId;
  for (std::string_view name : IopModuleRegistry::kCoreModules) {
    SCOPED_TRACE(std::string(name));
    // Ids are handed out in order of first request, so walking the list from its start gives
    // consecutive numbers.
    expectLoad(registry.loadBuiltIn("rom0:" + std::string(name)), expected++, 0);
  }
}

TEST(IopModuleRegistry, BuiltInLoadsByKeyForm) {
  IopModuleRegistry registry;
  expectLoad(registry.loadBuiltIn("rom0:PADMAN"), 0x40000000, 0);
  // A repeated request returns the same id and adds a reference; no second entry appears.
  expectLoad(registry.loadBuiltIn("rom0:PADMAN"), 0x40000000, 0);
  ASSERT_NE(registry.find(0x40000000), nullptr);
  EXPECT_EQ(registry.find(0x40000000)->references, 2u);
  EXPECT_EQ(registry.find(0x40000000)->name, "padman");
  EXPECT_FALSE(registry.find(0x40000000)->physical);

  // Three spellings of one module reach one entry.
  for (const char* path : {"rom0:SIO2MAN", "host0:modules\\SIO2MAN.IRX", "cdrom0:\\MODULES\\sio2man.irx;1"}) {
    SCOPED_TRACE(path);
    // Device, folders, extension, version suffix and letter case all drop out of the key, leaving
    // "sio2man" each time.
    expectLoad(registry.loadBuiltIn(path), 0x40000001, 0);
  }
  EXPECT_EQ(registry.find(0x40000001)->references, 3u);
  EXPECT_EQ(registry.presence("sio2man"), 3u);
  EXPECT_EQ(registry.moduleCount(), 2u);

  // Names nobody answers, and paths without a name, stay unloaded.
  for (const char* path : {"host0:custom.irx", "", "bogus:", "rom0:"}) {
    SCOPED_TRACE(path);
    expectLoad(registry.loadBuiltIn(path), -1, -1);
  }
  EXPECT_EQ(registry.moduleCount(), 2u);
}

TEST(IopModuleRegistry, ServiceNamesAndPhysicalModules) {
  IopModuleRegistry registry;
  expectLoad(registry.loadBuiltIn("host0:xmcserv.irx"), -1, -1);
  // Declared names are reduced to keys like load paths, so the second one answers to "sdrdrv".
  registry.setServiceModules({"XMCSERV", "cdrom0:\\SND\\SDRDRV.IRX;1", ""});
  expectLoad(registry.loadBuiltIn("rom0:XMCSERV"), 0x40000000, 0);
  expectLoad(registry.loadBuiltIn("sdrdrv"), 0x40000001, 0);
  // The new list replaces the old one, so an empty list withdraws both names.
  registry.setServiceModules({});
  expectLoad(registry.loadBuiltIn("rom0:SDRDRV"), -1, -1);
  expectLoad(registry.loadBuiltIn("rom0:XMCSERV"), -1, -1);  // its earlier id does not bring it back
}

TEST(IopModuleRegistry, PhysicalRecordThenBuiltInRequest) {
  IopModuleRegistry registry;
  registry.recordLoaded(3, "cdrom0:\\MODULES\\MCMAN.IRX;1");
  ASSERT_NE(registry.find(3), nullptr);
  EXPECT_TRUE(registry.find(3)->physical);
  EXPECT_EQ(registry.find(3)->name, "mcman");
  // The recorded module under id 3 does not answer this request: a built-in entry with its own id
  // is added, and presence counts the two together.
  expectLoad(registry.loadBuiltIn("rom0:MCMAN"), 0x40000000, 0);
  EXPECT_NE(registry.find(3), nullptr);
  EXPECT_EQ(registry.presence("mcman"), 2u);
  // An id of 0 and a path without a name are both ignored, so the count stays at 2.
  registry.recordLoaded(0, "cdrom0:\\X.IRX");
  registry.recordLoaded(4, "bogus:");
  EXPECT_EQ(registry.moduleCount(), 2u);
}

TEST(IopModuleRegistry, PresenceAndReset) {
  IopModuleRegistry registry;
  // An empty list asks for nothing and is therefore satisfied, even by an empty registry.
  EXPECT_TRUE(registry.containsAny({}));
  EXPECT_FALSE(registry.containsAny({"mcserv", "xmcserv"}));
  registry.loadBuiltIn("rom0:XMCSERV");  // not a core name: refused until a service declares it
  EXPECT_FALSE(registry.containsAny({"mcserv", "xmcserv"}));
  registry.setServiceModules({"xmcserv"});
  registry.loadBuiltIn("rom0:XMCSERV");
  EXPECT_TRUE(registry.containsAny({"mcserv", "xmcserv"}));
  // Queries are reduced to keys too, so a full path works as well as a bare name.
  EXPECT_TRUE(registry.containsAny({"host0:XMCSERV.IRX"}));
  registry.recordLoaded(7, "host0:libsd.irx");
  EXPECT_TRUE(registry.containsAny({"libsd"}));

  registry.reset();
  EXPECT_FALSE(registry.containsAny({"mcserv", "xmcserv", "libsd"}));
  EXPECT_EQ(registry.moduleCount(), 0u);
  // Numbering starts over after a reset, so an id kept from before may now name another module.
  expectLoad(registry.loadBuiltIn("rom0:SIFCMD"), 0x40000000, 0);
  expectLoad(registry.loadBuiltIn("rom0:XMCSERV"), 0x40000001, 0);  // service names survive a reset
}

}  // namespace
