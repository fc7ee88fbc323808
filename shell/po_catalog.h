#pragma once

// Translation catalogues: the .po files of the language folders, read into one
// PoCatalog per language and kept for the life of the process. Everything here
// runs under the translation lock of shell/lang.h; a catalogue, once in the
// cache, is never changed or freed, so pointers into it may be read from any
// thread without the lock.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zant::lang {

// One stored message.
struct PoEntry {
  std::string context;             // msgctxt; empty when none
  std::vector<std::string> forms;  // msgstr by form index, 1 to 8
};

// One language.
struct PoCatalog {
  // Hash and equality that take a string_view as well, so that a lookup by a
  // C string builds no std::string.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::string tag;      // as the caller spelled it
  std::string ownName;  // the language's own name, else the tag
  std::unordered_map<std::string, std::vector<PoEntry>, TextHash, std::equal_to<>> entries;
  std::string pluralRule = "n != 1";
  int32_t pluralCount = 2;
  bool hasPluralHeader = false;
  bool hasOwnName = false;

  // The entry of msgid with exactly that context (null means the empty one),
  // or null. Bytes are compared as they are.
  const PoEntry* find(const char* context, const char* msgid) const;
};

// A catalogue file: the tag (its name without the extension, as spelled) and
// its full path.
struct CatalogueFile {
  std::string tag;
  std::filesystem::path path;
};

// ASCII letters to lower case and "_" to "-"; nothing else changes.
std::string normalizeTag(std::string_view text);

// The catalogue files of the language folders in the order they are merged:
// each root's own files, then its immediate subfolders by normalised name
// with "zant" last. Roots: ZANT_LANG_DIR split at ";" when set, else "lang"
// beside the program and "lang" in the current folder (once when both are the
// same folder).
std::vector<CatalogueFile> catalogueFiles();

// The catalogue of the tag from the cache, reading every file of that tag
// first when needed; null when none could be read (nothing is cached then).
const PoCatalog* loadCatalogue(const std::string& tag);

// Bytes a catalogue file is read to: the chunk that reaches this is the last.
constexpr size_t kCatalogueReadLimit = 8388608;

// Merges the text of one catalogue file into `catalog` (first definition of
// a message wins; the first accepted Plural-Forms header sets the rule).
void readCatalogueText(std::string_view text, PoCatalog& catalog);
// Reads the file (raw bytes, cut as kCatalogueReadLimit says) and merges it;
// false when it cannot be opened.
bool readCatalogueFile(const std::filesystem::path& path, PoCatalog& catalog);

namespace testing {
// Forgets the cached catalogues (they stay allocated, so texts handed out
// stay valid): the next load reads the folders again.
void retireCatalogues();
}  // namespace testing

}  // namespace zant::lang
