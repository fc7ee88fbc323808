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

// The form of a count-dependent text for count: the catalogue's by its plural
// rule, else the singular for 1 and the plural otherwise.
const char* translatePlural(unsigned long count, const char* singular, const char* plural);

std::string tr(const char* key, const std::string& a);
std::string tr1(const char* key, const char* a);
std::string tr2(const char* key, const std::string& a, const std::string& b);

}  // namespace zant::lang
