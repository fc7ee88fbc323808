/*
 * Keeps the dlopen handles in opening order and asks them in that order for a name, so the earlier
 * library wins when two define it. Libraries opened before a failing one stay searchable.
 */
#include "platform/shared_library.h"

#include <dlfcn.h>

namespace zant::platform {

bool SharedLibraries::open(std::initializer_list<const char*> names, std::string& error) {
  for (const char* name : names) {
    void* h = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      const char* e = dlerror();
      error = e ? e : std::string(name) + " could not be opened";
      return false;
    }
    handles_.push_back(h);
  }
  return true;
}

void* SharedLibraries::find(const char* name, std::string& error) const {
  for (void* h : handles_) {
    if (void* f = dlsym(h, name)) return f;
  }
  error = std::string("no function ") + name + " in the libraries";
  return nullptr;
}

}  // namespace zant::platform
