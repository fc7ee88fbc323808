/*
 * Answers setting lookups from in-run changes, the environment and an INI file, and writes the
 * in-run changes back. The file is parsed once, at the first lookup that gets as far as it, and
 * that map then stays. set puts a change into the store, where lookup finds it first through a
 * hook, so a saved change is seen through its override and not by reading the file again. save
 * merges the changed keys into the file's current text and replaces the file whole. Reader and
 * writer share one line parser, so they agree on which line holds a key.
 */
#include "runtime/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "platform/files.h"
#include "platform/steps.h"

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
// Null until the first set, so lookups before that skip the store and its mutex.
std::atomic<OverrideHook> overrideHook{nullptr};

std::mutex loadMutex;                        // guards the two lazily built items below
std::atomic<const FileMap*> fileMap{nullptr};
std::atomic<const std::string*> settingsPath{nullptr};

// The acquire load pairs with the release store below, so a thread that sees the pointer also sees
// the finished map. The second load, under the mutex, keeps two threads from each building one.
// The map is not changed afterwards, which lets lookup hand out pointers into its strings.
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

// Where the part of a line the reader reads ends: at the first ';', '#' or
// NUL byte at or after `from`.
size_t readableEnd(const std::string& line, size_t from = 0) {
  for (size_t i = from; i < line.size(); ++i)
    if (line[i] == ';' || line[i] == '#' || line[i] == '\0') return i;
  return std::string::npos;
}

// The text the reader reads of a line, trimmed.
std::string readable(const std::string& line) {
  const size_t end = readableEnd(line);
  return trimWhitespace(end == std::string::npos ? line : line.substr(0, end));
}

// The size is tested first because front and back need a non-empty string, and parse takes size -
// 2 characters from between the brackets.
bool isSectionText(const std::string& t) { return t.size() >= 2 && t.front() == '[' && t.back() == ']'; }

bool isBlank(const std::string& line) { return trimWhitespace(line).empty(); }

// One line as both the reader and the writer see it.
struct ParsedLine {
  IniLine line;
  std::string value;  // of a key line
};

// Only the first '=' splits, so "a=b=c" has the value "b=c". " Volume = 80 ; loud" gives the key
// "volume" and the value "80"; the value keeps its case. A line without '=' leaves the key empty,
// which forEachSetting skips.
ParsedLine parse(const std::string& raw) {
  ParsedLine out;
  const std::string t = readable(raw);
  if (isSectionText(t)) {
    out.line.isSection = true;
    out.line.section = lowercaseAscii(trimWhitespace(t.substr(1, t.size() - 2)));
    return out;
  }
  const size_t eq = t.find('=');
  if (eq == std::string::npos) return out;
  out.line.key = lowercaseAscii(trimWhitespace(t.substr(0, eq)));
  out.value = trimWhitespace(t.substr(eq + 1));
  return out;
}

// The file's lines, of any length: split at each '\n', a '\r' before it
// dropped (and noted in `crlf`). Text that ends with a line end gives no
// empty last line.
std::vector<std::string> splitLines(const std::string& text, bool* crlf) {
  // For example "a\r\n\nb" gives "a", "" and "b", with crlf set by the first line.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
      if (crlf) *crlf = true;
    }
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Calls f(line index, full key, value) for every setting line, in order, with
// the section each header opens ("[]" opens the empty one again). A later
// line with the same full key is the one the reader keeps.
template <class F>
void forEachSetting(const std::vector<std::string>& lines, F&& f) {
  std::string section;
  for (size_t i = 0; i < lines.size(); ++i) {
    const ParsedLine p = parse(lines[i]);
    if (p.line.isSection) {
      section = p.line.section;
      continue;
    }
    if (p.line.key.empty()) continue;
    // A dotted key before any header and a plain key under that header share one full key:
    // "audio.volume" there equals "volume" under [audio].
    f(i, section.empty() ? p.line.key : section + "." + p.line.key, p.value);
  }
}

FileMap parseText(const std::string& text) {
  FileMap map;
  forEachSetting(splitLines(text, nullptr),
                 [&](size_t, const std::string& key, const std::string& value) { map[key] = value; });
  return map;
}


// A key the file can hold: a name, and a section before its first '.' when it
// has one. Other keys never read back as themselves.
bool isWritableKey(const std::string& key) {
  // ".x" and "x." are refused. Only the first '.' separates the section, so "a.b.c" is the name
  // "b.c" in section "a".
  if (key.empty()) return false;
  const size_t dot = key.find('.');
  return dot == std::string::npos || (dot > 0 && dot + 1 < key.size());
}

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
  std::string text;
  // Uses pathRule and not path(): theFileMap calls this with loadMutex held, and path() may lock
  // that same mutex.
  if (!zant::platform::readWholeFile(pathRule(), text)) return {};
  return parseText(text);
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
  FileMap map = parseText(text);
  TemplateDefaults& t = templateDefaults();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.values = std::move(map);
}

std::string templateDefault(const char* key) {
  if (!key) return {};
  TemplateDefaults& t = templateDefaults();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.values.find(key);
  // Returns a copy made under the lock, since a later loadTemplateDefaults replaces the whole map.
  return it == t.values.end() ? std::string() : it->second;
}

const char* overrideValue(const char* key) {
  if (!key) return nullptr;
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.overrides.find(key);
  // The pointer may outlive the lock because the text lives in `values`, a deque that grows only
  // at its end and so never moves its elements. Null means no override, while "" is an override
  // that unsets the key.
  return it == s.overrides.end() ? nullptr : it->second;
}

const char* lookup(const char* envName, const char* key) {
  if (key) {
    if (OverrideHook hook = overrideHook.load(std::memory_order_acquire)) {
      // Any override ends the search here: an empty one makes the setting unset even when the
      // environment or the file has a value.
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
  // Text that does not start with a number reads as 0, so "off" and "no" are false, while "0.5" is
  // true.
  return std::atof(v) != 0.0;
}

void set(const char* key, const char* value) {
  if (!key || !*key) return;
  if (!isWritableKey(key)) {
    std::fprintf(stderr, "[settings] %s not changed: a key needs a name on both sides of its '.'\n", key);
    return;
  }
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
  // The new text is added and the old one left in place, because callers may still hold a pointer
  // to the earlier value.
  s.values.emplace_back(value);
  s.overrides[key] = s.values.back().c_str();
  if (std::find(s.changed.begin(), s.changed.end(), key) == s.changed.end()) s.changed.emplace_back(key);
  overrideHook.store(&overrideValue, std::memory_order_release);
}

bool save() {
  Store& s = store();
  std::vector<Pair> pairs;
  {
    // The pairs are copied so that the file is read and written without the store's mutex, and
    // lookups and set need not wait for the drive.
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const std::string& key : s.changed) {
      auto it = s.overrides.find(key);
      pairs.emplace_back(key, it == s.overrides.end() ? "" : it->second);
    }
  }
  if (pairs.empty()) return true;

  const std::string target = path();
  std::string text;
  zant::platform::readWholeFile(target, text);  // a file that does not open reads as empty text
  if (!replaceFile(target, mergeChanges(text, pairs))) return false;

  // set may have run during the write. If "70" was written and the override is now "80", the key
  // stays in `changed` and the next save writes it.
  std::lock_guard<std::mutex> lock(s.mutex);
  for (const Pair& p : pairs) {
    auto it = s.overrides.find(p.first);
    if (it == s.overrides.end() || p.second != it->second) continue;  // changed again meanwhile
    s.changed.erase(std::remove(s.changed.begin(), s.changed.end(), p.first), s.changed.end());
  }
  return true;
}

bool replaceFile(const std::string& file, const std::string& text) {
  const std::string sibling = file + kNewSuffix;
  const int fd = ::open(sibling.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = true;
  for (size_t done = 0; ok && done < text.size();) {
    // write may take fewer bytes than it was given, so the loop goes on from `done`; a call
    // interrupted by a signal is simply repeated.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += size_t(n);
  }
  // The data must be on the drive before the rename, or a crash could leave the file's name on a
  // short file.
  ok = ok && ::fsync(fd) == 0;
  // close stands first in the condition so that the descriptor is closed even after an earlier
  // step failed.
  ok = (::close(fd) == 0) && ok;
  if (ok) {
    zant::platform::stepReached("settings written beside");
    ok = std::rename(sibling.c_str(), file.c_str()) == 0;
  }
  if (!ok) {
    std::remove(sibling.c_str());
    return false;
  }
  // The rename itself reaches the drive with the folder.
  std::filesystem::path folder = std::filesystem::path(file).parent_path();
  // A bare file name has no parent path, so "." is opened. Failing to open the folder does not
  // fail the replace, because the new file is already in place.
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

IniLine parseLine(const std::string& line) { return parse(line).line; }

// Pairs are applied one after another to the same lines, and each searches afresh, because an
// insertion moves later lines. A section added for one pair is thus found by the next.
std::string mergeChanges(const std::string& text, const std::vector<Pair>& pairs) {
  bool crlf = false;
  std::vector<std::string> lines = splitLines(text, &crlf);

  for (const Pair& pair : pairs) {
    const std::string& key = pair.first;
    const std::string& value = pair.second;
    if (!isWritableKey(key)) continue;
    const size_t dot = key.find('.');
    const std::string section = dot == std::string::npos ? std::string() : key.substr(0, dot);
    const std::string name = dot == std::string::npos ? key : key.substr(dot + 1);

    // The line the reader takes the key from, when there is one.
    size_t at = std::string::npos;
    // The search runs through to the end so that the last match wins, as it does in parseText.
    forEachSetting(lines, [&](size_t i, const std::string& full, const std::string&) {
      if (full == key) at = i;
    });
    if (at != std::string::npos) {
      // A setting line's '=' stands before anything the reader skips.
      const std::string& old = lines[at];
      const size_t eq = old.find('=');
      std::string head = old.substr(0, eq);
      while (!head.empty() && (head.back() == ' ' || head.back() == '\t')) head.pop_back();
      std::string tail;
      // The tail keeps the comment and the blanks before it: setting 70 in "Volume = 80 ; loud"
      // gives the head "Volume", the tail " ; loud" and the line "Volume = 70 ; loud".
      const size_t c = readableEnd(old, eq + 1);
      if (c != std::string::npos) {
        size_t from = c;
        while (from > eq + 2 && (old[from - 1] == ' ' || old[from - 1] == '\t')) --from;
        tail = old.substr(from);
      }
      lines[at] = head + " = " + value + tail;
      continue;
    }

    // The section's first block: [begin, end).
    bool found = section.empty();
    // For the empty section `found` starts true, so its block runs from the first line to the
    // first header. For a named one, the next header of any name ends the block.
    size_t begin = 0, end = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
      const IniLine p = parseLine(lines[i]);
      if (!p.isSection) continue;
      if (found) {
        end = i;
        break;
      }
      if (p.section == section) {
        found = true;
        begin = i + 1;
      }
    }

    if (!found) {
      if (!lines.empty() && !isBlank(lines.back())) lines.emplace_back();
      lines.push_back("[" + section + "]");
      lines.push_back(name + " = " + value);
      continue;
    }
    // Blank lines closing the block stay below the new line. With "[audio]", "volume = 80", "",
    // "[video]" the block is [1, 3) and the line goes in at 2. A block with nothing but blanks
    // takes it directly at its start.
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
  // Pointers obtained earlier from path() or from the file map dangle after this. `values` is left
  // alone, so pointers to override texts stay valid.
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
