#pragma once

// Which IOP modules the game has loaded, and which may be "loaded" without
// code because the IOP core or a built-in service answers them. Names are
// kept in key form (moduleNameFromPath: last path element, lower case,
// without ".irx"). Owned by the IOP facade's state; game thread only.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "iop/iop_subsystem.h"

namespace zant::iop {

struct IopModuleRecord {
  std::string name;
  uint32_t references = 0;
  bool physical = false;  // a real IRX the core loaded, not a built-in provider
};

class IopModuleRegistry {
 public:
  static constexpr int32_t kFirstBuiltInId = 0x40000000;
  // The modules the IOP core answers natively, in registration order.
  static constexpr std::string_view kCoreModules[] = {
      "sysmem",  "loadcore", "intrman",  "sifman",   "sifcmd",   "sifinit", "ioman",   "iomanx",
      "modload", "stdio",    "sysclib",  "thbase",   "thevent",  "thsemap", "thmsgbx", "timrman",
      "vblank",  "secrman",  "sio2man",  "xsio2man", "sio2d",    "padman",  "xpadman", "mcman",
      "xmcman",  "mcserv",   "libsd",    "cdvdman",  "cdvdfsv",  "dev9",    "usbd",    "usbhdfsd",
      "udnl",    "fileio",   "poweroff", "netman",   "ps2ip",    "dbcman",  "dbcm"};

  IopModuleRegistry();

  // Replaces the names the built-in services declare.
  void setServiceModules(std::vector<std::string> names);
  // A load that found no IRX: a built-in id when the core or a service
  // answers the name, else {accepted, -1, -1}.
  IopModuleLoad loadBuiltIn(std::string_view path);
  // A real IRX loaded by the core under its own id.
  void recordLoaded(int32_t id, std::string_view path);
  void markPresent(const std::string& key);
  // True for an empty list, or when one of the names was loaded since reset.
  bool containsAny(const std::vector<std::string>& names) const;
  void reset();

  const IopModuleRecord* find(int32_t id) const;
  uint32_t presence(std::string_view path) const;
  size_t moduleCount() const { return modules_.size(); }

 private:
  std::unordered_set<std::string> coreModules_;
  std::unordered_set<std::string> serviceModules_;
  std::unordered_map<int32_t, IopModuleRecord> modules_;
  std::unordered_map<std::string, int32_t> idsByName_;
  std::unordered_map<std::string, uint32_t> presence_;
  int32_t nextBuiltInId_ = kFirstBuiltInId;
};

}  // namespace zant::iop
