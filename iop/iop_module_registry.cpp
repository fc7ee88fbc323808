/*
 * Reduces module paths to keys and uses them to hand out ids for loads that need no code and to
 * count loads per name. Built-in and real IRX loads share one id table and one presence count, but
 * only built-in ones can be found again by name.
 */
#include "iop/iop_module_registry.h"

#include <cstdint>

#include "iop/iop_path.h"

namespace zant::iop {

IopModuleRegistry::IopModuleRegistry() {
  for (std::string_view name : kCoreModules) coreModules_.emplace(name);
}

void IopModuleRegistry::setServiceModules(std::vector<std::string> names) {
  serviceModules_.clear();
  for (const std::string& name : names) {
    std::string key = moduleNameFromPath(name);
    if (!key.empty()) serviceModules_.insert(std::move(key));
  }
}

IopModuleLoad IopModuleRegistry::loadBuiltIn(std::string_view path) {
  IopModuleLoad result{true, -1, -1};
  const std::string key = moduleNameFromPath(path);
  if (key.empty()) return result;
  // Tested before the id lookup, so a name no longer in either set is refused even if it was given
  // an id earlier.
  if (!coreModules_.contains(key) && !serviceModules_.contains(key)) return result;
  if (const auto it = idsByName_.find(key); it != idsByName_.end()) {
    modules_[it->second].references += 1;
    markPresent(key);
    return {true, it->second, 0};
  }
  const int32_t id = nextBuiltInId_;
  // Reached once 0x7FFFFFFF has been handed out; names that already have an id were answered
  // above.
  if (id < 1) return result;
  nextBuiltInId_ = id == INT32_MAX ? INT32_MIN : id + 1;  // past the largest id: none left
  modules_[id] = IopModuleRecord{key, 1, false};
  idsByName_[key] = id;
  markPresent(key);
  return {true, id, 0};
}

void IopModuleRegistry::recordLoaded(int32_t id, std::string_view path) {
  const std::string key = moduleNameFromPath(path);
  if (id <= 0 || key.empty()) return;
  // idsByName_ stays untouched, so a later loadBuiltIn of this name does not return this id.
  modules_[id] = IopModuleRecord{key, 1, true};
  markPresent(key);
}

void IopModuleRegistry::markPresent(const std::string& key) { presence_[key] += 1; }

bool IopModuleRegistry::containsAny(const std::vector<std::string>& names) const {
  if (names.empty()) return true;
  for (const std::string& name : names) {
    if (presence(name) != 0) return true;
  }
  return false;
}

uint32_t IopModuleRegistry::presence(std::string_view path) const {
  const auto it = presence_.find(moduleNameFromPath(path));
  return it == presence_.end() ? 0 : it->second;
}

const IopModuleRecord* IopModuleRegistry::find(int32_t id) const {
  const auto it = modules_.find(id);
  return it == modules_.end() ? nullptr : &it->second;
}

// The core and service name sets survive; pointers obtained from find do not.
void IopModuleRegistry::reset() {
  modules_.clear();
  idsByName_.clear();
  presence_.clear();
  nextBuiltInId_ = kFirstBuiltInId;
}

}  // namespace zant::iop
