#include "shell/lang.h"

namespace zant::lang {

const char* translate(const char* key) {
  // Catalogues are not loaded yet: every key stands for itself.
  return key ? key : "";
}

std::string format(const std::string& pattern, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(pattern.size());
  for (size_t i = 0; i < pattern.size();) {
    char c = pattern[i];
    if (c == '{' && i + 1 < pattern.size() && pattern[i + 1] == '{') {
      out.push_back('{');
      i += 2;
      continue;
    }
    if (c == '{') {
      size_t j = i + 1;
      unsigned index = 0;
      while (j < pattern.size() && j - i <= 3 && pattern[j] >= '0' && pattern[j] <= '9')
        index = index * 10 + unsigned(pattern[j++] - '0');
      const size_t digits = j - i - 1;
      if (digits >= 1 && digits <= 3 && j < pattern.size() && pattern[j] == '}' && index >= 1 &&
          index <= args.size()) {
        out += args[index - 1];
        i = j + 1;
        continue;
      }
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

const char* translatePlural(unsigned long count, const char* singular, const char* plural) {
  // Without a catalogue the English rule: one, or many.
  const char* form = count == 1 ? singular : plural;
  return form ? form : "";
}

std::string tr(const char* key, const std::string& a) { return format(translate(key), {a}); }
std::string tr1(const char* key, const char* a) { return format(translate(key), {a ? a : ""}); }
std::string tr2(const char* key, const std::string& a, const std::string& b) {
  return format(translate(key), {a, b});
}

}  // namespace zant::lang
