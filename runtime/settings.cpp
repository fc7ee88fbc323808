#include "runtime/settings.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

std::string trimWhitespace(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

std::string lowercaseAscii(const std::string& text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

namespace zant::settings {
namespace {

using OverrideHook = const char* (*)(const char*);
std::atomic<OverrideHook> overrideHook{nullptr};

std::mutex loadMutex;                        // guards the two lazily built items below
std::atomic<const FileMap*> fileMap{nullptr};
std::atomic<const std::string*> settingsPath{nullptr};

const FileMap& theFileMap() {
  const FileMap* map = fileMap.load(std::memory_order_acquire);
  if (map) return *map;
  std::lock_guard<std::mutex> lock(loadMutex);
  map = fileMap.load(std::memory_order_relaxed);
  if (!map) {
    map = new FileMap(loadFile());
    fileMap.store(map, std::memory_order_release);
  }
  return *map;
}

std::string pathRule() {
  const char* env = std::getenv("ZANT_SETTINGS");
  return (env && *env) ? std::string(env) : std::string("settings.ini");
}

// The text before the first ';' or '#'.
std::string cutComment(const std::string& line) {
  size_t c = line.find_first_of(";#");
  return c == std::string::npos ? line : line.substr(0, c);
}

bool isSectionText(const std::string& t) { return t.size() >= 2 && t.front() == '[' && t.back() == ']'; }

bool isBlank(const std::string& line) { return trimWhitespace(line).empty(); }

}  // namespace

Store& store() {
  static Store* s = new Store();  // lives for the process: pointers into it are handed out
  return *s;
}

const char* path() {
  const std::string* p = settingsPath.load(std::memory_order_acquire);
  if (p) return p->c_str();
  std::lock_guard<std::mutex> lock(loadMutex);
  p = settingsPath.load(std::memory_order_relaxed);
  if (!p) {
    p = new std::string(pathRule());
    settingsPath.store(p, std::memory_order_release);
  }
  return p->c_str();
}

FileMap loadFile() {
  FileMap map;
  const std::string file = pathRule();
  FILE* f = std::fopen(file.c_str(), "r");
  if (!f) return map;
  std::string section;
  char buffer[1024];
  while (std::fgets(buffer, sizeof buffer, f)) {
    const std::string line = trimWhitespace(cutComment(buffer));
    if (isSectionText(line)) {
      section = lowercaseAscii(trimWhitespace(line.substr(1, line.size() - 2)));
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = lowercaseAscii(trimWhitespace(line.substr(0, eq)));
    if (key.empty()) continue;
    std::string value = trimWhitespace(line.substr(eq + 1));
    map[section.empty() ? key : section + "." + key] = std::move(value);
  }
  std::fclose(f);
  return map;
}

namespace {
struct TemplateDefaults {
  std::mutex mutex;
  FileMap values;
};
TemplateDefaults& templateDefaults() {
  static TemplateDefaults* t = new TemplateDefaults();
  return *t;
}
}  // namespace

void loadTemplateDefaults(const std::string& text) {
  FileMap map;
  std::string section;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = trimWhitespace(cutComment(text.substr(start, nl - start)));
    start = nl + 1;
    if (isSectionText(line)) {
      section = lowercaseAscii(trimWhitespace(line.substr(1, line.size() - 2)));
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = lowercaseAscii(trimWhitespace(line.substr(0, eq)));
    if (key.empty()) continue;
    map[section.empty() ? key : section + "." + key] = trimWhitespace(line.substr(eq + 1));
  }
  TemplateDefaults& t = templateDefaults();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.values = std::move(map);
}

std::string templateDefault(const char* key) {
  if (!key) return {};
  TemplateDefaults& t = templateDefaults();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.values.find(key);
  return it == t.values.end() ? std::string() : it->second;
}

const char* overrideValue(const char* key) {
  if (!key) return nullptr;
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.overrides.find(key);
  return it == s.overrides.end() ? nullptr : it->second;
}

const char* lookup(const char* envName, const char* key) {
  if (key) {
    if (OverrideHook hook = overrideHook.load(std::memory_order_acquire)) {
      if (const char* v = hook(key)) return *v ? v : nullptr;
    }
  }
  if (envName) {
    const char* env = std::getenv(envName);
    if (env && *env) return env;
  }
  if (!key) return nullptr;
  const FileMap& map = theFileMap();
  auto it = map.find(key);
  if (it == map.end() || it->second.empty()) return nullptr;
  return it->second.c_str();
}

bool flag(const char* envName, const char* key, bool defaultValue) {
  const char* v = lookup(envName, key);
  if (!v) return defaultValue;
  const std::string lower = lowercaseAscii(v);
  if (lower == "on" || lower == "yes" || lower == "true") return true;
  return std::atof(v) != 0.0;
}

void set(const char* key, const char* value) {
  if (!key || !*key) return;
  if (!value) value = "";
  if (std::strpbrk(value, ";#\r\n")) {
    std::fprintf(stderr,
                 "[settings] %s not changed: a value holding ';', '#' or a line break cannot be kept "
                 "in settings.ini\n",
                 key);
    return;
  }
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.values.emplace_back(value);
  s.overrides[key] = s.values.back().c_str();
  if (std::find(s.changed.begin(), s.changed.end(), key) == s.changed.end()) s.changed.emplace_back(key);
  overrideHook.store(&overrideValue, std::memory_order_release);
}

bool save() {
  Store& s = store();
  std::vector<Pair> pairs;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const std::string& key : s.changed) {
      auto it = s.overrides.find(key);
      pairs.emplace_back(key, it == s.overrides.end() ? "" : it->second);
    }
  }
  if (pairs.empty()) return true;

  const std::string target = path();
  std::string text;
  if (FILE* in = std::fopen(target.c_str(), "rb")) {
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) text.append(chunk, n);
    std::fclose(in);
  }
  const std::string merged = mergeChanges(text, pairs);

  const std::string sibling = target + ".new";
  FILE* out = std::fopen(sibling.c_str(), "wb");
  if (!out) return false;
  bool ok = std::fwrite(merged.data(), 1, merged.size(), out) == merged.size();
  ok = (std::fclose(out) == 0) && ok;
  if (ok) ok = std::rename(sibling.c_str(), target.c_str()) == 0;
  if (!ok) {
    std::remove(sibling.c_str());
    return false;
  }

  std::lock_guard<std::mutex> lock(s.mutex);
  for (const Pair& p : pairs) {
    auto it = s.overrides.find(p.first);
    if (it == s.overrides.end() || p.second != it->second) continue;  // changed again meanwhile
    s.changed.erase(std::remove(s.changed.begin(), s.changed.end(), p.first), s.changed.end());
  }
  return true;
}

IniLine parseLine(const std::string& line) {
  IniLine out;
  const std::string t = trimWhitespace(cutComment(line));
  if (isSectionText(t)) {
    out.isSection = true;
    out.section = lowercaseAscii(trimWhitespace(t.substr(1, t.size() - 2)));
    return out;
  }
  size_t eq = t.find('=');
  if (eq != std::string::npos) out.key = lowercaseAscii(trimWhitespace(t.substr(0, eq)));
  return out;
}

std::string mergeChanges(const std::string& text, const std::vector<Pair>& pairs) {
  std::vector<std::string> lines;
  bool crlf = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
      crlf = true;
    }
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }

  for (const Pair& pair : pairs) {
    const std::string& key = pair.first;
    const std::string& value = pair.second;
    size_t dot = key.find('.');
    const std::string section = dot == std::string::npos ? std::string() : key.substr(0, dot);
    const std::string name = dot == std::string::npos ? key : key.substr(dot + 1);

    // The section's lines: [begin, end).
    bool found = false;
    size_t begin = 0, end = lines.size();
    if (section.empty()) {
      found = true;
      for (size_t i = 0; i < lines.size(); ++i) {
        if (parseLine(lines[i]).isSection) {
          end = i;
          break;
        }
      }
    } else {
      for (size_t i = 0; i < lines.size(); ++i) {
        IniLine p = parseLine(lines[i]);
        if (p.isSection && p.section == section) {
          found = true;
          begin = i + 1;
          end = lines.size();
          for (size_t j = begin; j < lines.size(); ++j) {
            if (parseLine(lines[j]).isSection) {
              end = j;
              break;
            }
          }
          break;
        }
      }
    }

    if (!found) {
      if (!lines.empty() && !isBlank(lines.back())) lines.emplace_back();
      lines.push_back("[" + section + "]");
      lines.push_back(name + " = " + value);
      continue;
    }

    bool replaced = false;
    for (size_t i = begin; i < end; ++i) {
      IniLine p = parseLine(lines[i]);
      if (p.isSection || p.key != name) continue;
      const std::string& old = lines[i];
      size_t eq = old.find('=');
      std::string head = old.substr(0, eq);
      while (!head.empty() && (head.back() == ' ' || head.back() == '\t')) head.pop_back();
      std::string tail;
      size_t c = old.find_first_of(";#", eq + 1);
      if (c != std::string::npos) {
        size_t from = c;
        while (from - 1 > eq + 1 && (old[from - 1] == ' ' || old[from - 1] == '\t')) --from;
        tail = old.substr(from);
      }
      lines[i] = head + " = " + value + tail;
      replaced = true;
      break;
    }
    if (replaced) continue;

    size_t insertAt = begin;
    for (size_t i = end; i > begin; --i) {
      if (!isBlank(lines[i - 1])) {
        insertAt = i;
        break;
      }
    }
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insertAt), name + " = " + value);
  }

  const char* lineEnd = crlf ? "\r\n" : "\n";
  std::string out;
  for (const std::string& line : lines) {
    out += line;
    out += lineEnd;
  }
  return out;
}

namespace testing {
void reset() {
  std::lock_guard<std::mutex> lock(loadMutex);
  delete fileMap.exchange(nullptr);
  delete settingsPath.exchange(nullptr);
  overrideHook.store(nullptr);
  Store& s = store();
  std::lock_guard<std::mutex> storeLock(s.mutex);
  s.overrides.clear();
  s.changed.clear();
}
}  // namespace testing

}  // namespace zant::settings
