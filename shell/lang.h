#pragma once

#include <string>
#include <vector>

namespace zant::lang {

// The current language's translation of an English key, or the key itself
// (no catalogue loaded, no entry, empty key). Never fails.
const char* translate(const char* key);

// The pattern with {1} .. {999} replaced by the arguments (1-based), "{{" as
// "{", and an index without an argument left as written.
std::string format(const std::string& pattern, const std::vector<std::string>& args);

std::string tr(const char* key, const std::string& a);
std::string tr1(const char* key, const char* a);
std::string tr2(const char* key, const std::string& a, const std::string& b);

}  // namespace zant::lang
