#pragma once

// Libraries opened when a road first needs them rather than at the program's
// start, their functions looked up by name. What each road loads this way is
// never loaded by the roads that do not use it.

#include <initializer_list>
#include <string>
#include <vector>

namespace zant::platform {

class SharedLibraries {
 public:
  // Opens each of `names` in turn (kept open for the process's life); false
  // with `error` at the first that cannot be opened.
  bool open(std::initializer_list<const char*> names, std::string& error);
  // The function `name` from the first of the libraries that has it; null,
  // with `error`, when none has.
  void* find(const char* name, std::string& error) const;

 private:
  std::vector<void*> handles_;
};

}  // namespace zant::platform
