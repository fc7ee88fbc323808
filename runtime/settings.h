#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Copies trimmed of white space (isspace, byte by byte) and lower-cased byte
// by byte (tolower in the default locale).
std::string trimWhitespace(const std::string& text);
std::string lowercaseAscii(const std::string& text);

namespace zant::settings {

// One parsed line, for the writer.
struct IniLine {
  std::string section;  // lower-case section name of a section line, else ""
  std::string key;      // lower-case key of a key line, else ""
  bool isSection = false;
};

struct Store {
  std::mutex mutex;
  std::deque<std::string> values;                     // only grows: handed-out pointers stay valid
  std::map<std::string, const char*> overrides;       // key -> current value (into `values`)
  std::vector<std::string> changed;                   // keys changed since the last save, in order
};

using FileMap = std::map<std::string, std::string>;
using Pair = std::pair<std::string, std::string>;

// A setting's value by precedence: value set in this run (empty = unset), then
// the environment variable (set and not empty), then "settings.ini" (not
// empty). Null when unset. Either argument may be null.
const char* lookup(const char* envName, const char* key);

// The looked-up value as a truth: "on", "yes", "true" (any case) or a number
// other than 0; unset gives defaultValue.
bool flag(const char* envName, const char* key, bool defaultValue);

// The in-run change. A value that holds ';', '#', CR or LF, or a key with an
// empty name on either side of its '.', cannot be kept by the file: it is
// refused with one line on standard error and the previous value stays.
void set(const char* key, const char* value);

// Writes the changed keys into the file through replaceFile. True on success
// or when nothing had changed.
bool save();

// The sibling every replace of a settings file writes first.
inline constexpr char kNewSuffix[] = ".new";

// Replaces a settings file whole: the text is written beside it (its name
// followed by ".new"), flushed to the drive and renamed over it, so that the
// file is always the old one or the new one, never a short one. False, with
// the sibling removed, when a step fails.
bool replaceFile(const std::string& file, const std::string& text);

// ZANT_SETTINGS when set and not empty, else "settings.ini"; fixed at first use.
const char* path();

// The game's default settings text: its section-qualified keys and their
// values become the defaults templateDefault answers. Called once at start-up;
// a later call replaces the earlier defaults.
void loadTemplateDefaults(const std::string& text);

// The value the default settings text gives a key ("section.key"), or "".
std::string templateDefault(const char* key);

// The reader and the writer share one line model: lines of any length split
// at '\n'; what follows the first ';', '#' or NUL byte of a line is never
// read; a header opens its section ("[]" the empty one again) for the lines
// up to the next header; a later line with the same full key is the one read.
// The merge changes the line the reader takes a key from (a missing key goes
// after the last line of its section's first block, a missing section at the
// end) and keeps every other line byte for byte.
FileMap loadFile();
std::string mergeChanges(const std::string& text, const std::vector<Pair>& pairs);
IniLine parseLine(const std::string& line);
const char* overrideValue(const char* key);
Store& store();

namespace testing {
// Forgets the file map, the path, every override and the changed keys, so a
// test can start from a clean process state. Not for use while other threads
// read settings.
void reset();
}  // namespace testing

}  // namespace zant::settings
