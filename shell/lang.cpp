/*
 * Picks the interface language and answers text lookups from its catalogue. ensureLoaded makes the
 * first choice from the setting, and setLanguage can make or replace it; both hold the translation
 * lock while selectLanguage matches a value, or the environment's preferences, to a catalogue and
 * publishes the pointer atomically. Lookups go through catalogueInUse, which may trigger the first
 * choice, then read that pointer without the lock; null means English, and the key itself is the
 * answer. The tr helpers and formatNumberMessage pass the text found through format.
 */
#include "shell/lang.h"

#include <atomic>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <unordered_set>

#include "runtime/settings.h"
#include "shell/plural_formula.h"
#include "shell/po_catalog.h"

namespace zant::lang {

namespace {

std::mutex gTranslationLock;
// Set (release) once the language is chosen; the catalogue pointer is
// published (release) after the catalogue is complete and never changes.
constinit std::atomic<bool> gSetUp{false};
constinit std::atomic<bool> gLogMissing{false};
constinit std::atomic<const PoCatalog*> gCurrent{nullptr};
std::string gCurrentTag = "en";  // under the translation lock

// Separate from the translation lock, so reporting a missing text never waits for a catalogue
// load.
std::mutex gReportLock;
std::unordered_set<std::string>& reported() {
  static std::unordered_set<std::string> set;
  return set;
}

const char* languageSetting() { return zant::settings::lookup("ZANT_UI_LANGUAGE", "launcher.language"); }

// ZANT_UI_LANGUAGE_LOG decides the report when it is set; read by whichever
// choice comes first (the lock held).
void readLogSwitch() {
  // Only the first character counts, and an unset variable leaves the switch as it stands.
  if (const char* v = std::getenv("ZANT_UI_LANGUAGE_LOG")) gLogMissing.store(v[0] == '1', std::memory_order_relaxed);
}

bool isAutomatic(const std::string& v) { return v.empty() || v == "auto" || v == "system"; }

// Colon list pieces, empty ones left out.
void splitColons(std::string_view text, std::vector<std::string>& out) {
  // "de::fr" gives "de" and "fr": the second colon is then at position 0, so nothing is added for
  // it.
  while (!text.empty()) {
    const size_t cut = text.find(':');
    if (cut != 0) out.emplace_back(text.substr(0, cut));
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
}

// A locale name that stands for no language: "C" or "POSIX" once cut at "."
// and "@" ("C.UTF-8" too).
bool isPlainLocale(std::string_view v) {
  v = v.substr(0, v.find_first_of(".@"));
  return v == "C" || v == "POSIX";
}

const PoCatalog* catalogueInUse() {
  ensureLoaded();
  return gCurrent.load(std::memory_order_acquire);
}

}  // namespace

std::mutex& translationLock() { return gTranslationLock; }

void ensureLoaded() {
  if (gSetUp.load(std::memory_order_acquire)) return;
  const char* setting = languageSetting();
  const std::string value = setting ? setting : "";
  std::lock_guard<std::mutex> lock(gTranslationLock);
  // Checked again because another thread may have chosen while this one waited; choosing twice
  // could undo a setLanguage call.
  if (gSetUp.load(std::memory_order_relaxed)) return;
  readLogSwitch();
  selectLanguage(value);
  // Set only after selectLanguage has stored the catalogue, so a thread that sees the flag also
  // finds the pointer.
  gSetUp.store(true, std::memory_order_release);
}

std::string setLanguage(const std::string& value) {
  std::lock_guard<std::mutex> lock(gTranslationLock);
  // When this is the first choice, ensureLoaded will later return early, so the log switch has to
  // be read here.
  if (!gSetUp.load(std::memory_order_relaxed)) readLogSwitch();
  std::string tag = selectLanguage(value);
  gSetUp.store(true, std::memory_order_release);
  return tag;
}

std::string cleanLanguageValue(const std::string& value) {
  // Cut before trimming, so blanks left in front of the "." or "@" go too; "de_DE.UTF-8" leaves
  // "de_DE" to normalise.
  std::string v = value.substr(0, value.find_first_of(".@"));
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
  size_t lead = 0;
  while (lead < v.size() && (v[lead] == ' ' || v[lead] == '\t')) ++lead;
  return normalizeTag(std::string_view(v).substr(lead));
}

std::string primarySubtag(const std::string& tag) { return tag.substr(0, tag.find('-')); }

std::vector<std::string> preferredLanguages() {
  std::vector<std::string> out;
  const char* system = std::getenv("ZANT_UI_LANGUAGE_SYSTEM");
  // A non-empty override replaces the other variables entirely, even when it holds only colons and
  // yields an empty list.
  if (system && *system) {
    splitColons(system, out);
    return out;
  }
  std::vector<std::string> named;
  if (const char* list = std::getenv("LANGUAGE")) splitColons(list, named);
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if (const char* v = std::getenv(variable); v && *v) named.emplace_back(v);
  for (std::string& v : named) {
    if (isPlainLocale(v)) continue;
    // Language names are ASCII; any other byte stands as "?".
    for (char& c : v)
      if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<std::string> availableLanguages() {
  std::vector<std::string> tags;
  std::unordered_set<std::string> taken;
  for (const CatalogueFile& file : catalogueFiles()) {
    const std::string key = normalizeTag(file.tag);
    // English needs no catalogue, and a tag spelt "auto" or "system" would clash with the values
    // that mean the automatic choice.
    if (key == "auto" || key == "system" || primarySubtag(key) == "en") continue;
    // Of several files whose tags normalise alike, the first listed is kept, under its own
    // spelling.
    if (!taken.insert(key).second) continue;
    tags.push_back(file.tag);
  }
  std::sort(tags.begin(), tags.end());
  return tags;
}

const PoCatalog* loadBestCatalogue(const std::string& tag) {
  const std::vector<std::string> available = availableLanguages();
  // The whole tag is tried against every catalogue before its primary part: "pt-br" looks for
  // "pt-br", then for "pt".
  for (const std::string& key : {tag, primarySubtag(tag)})
    for (const std::string& listed : available)
      if (normalizeTag(listed) == key) return loadCatalogue(listed);
  return nullptr;
}

std::string selectLanguage(const std::string& value) {
  const std::string v = cleanLanguageValue(value);
  const PoCatalog* chosen = nullptr;
  if (isAutomatic(v)) {
    for (const std::string& candidate : preferredLanguages()) {
      const std::string t = cleanLanguageValue(candidate);
      // English ends the search, since it is always available: with "fr:en:de" and no French
      // catalogue the result is English, not German.
      if (primarySubtag(t) == "en") break;
      const PoCatalog* cat = loadBestCatalogue(t);
      // The automatic choice passes over a catalogue without its own name, as listLanguages does;
      // an explicitly named language is not held to this.
      if (cat && cat->hasOwnName) {
        chosen = cat;
        break;
      }
    }
  } else if (primarySubtag(v) != "en") {
    chosen = loadBestCatalogue(v);
  }
  gCurrent.store(chosen, std::memory_order_release);
  // The catalogue's tag, not the requested one, so a regional request served by a general
  // catalogue reports the general tag.
  gCurrentTag = chosen ? chosen->tag : "en";
  return gCurrentTag;
}

std::string currentLanguage() {
  ensureLoaded();
  std::lock_guard<std::mutex> lock(gTranslationLock);
  return gCurrentTag;
}

bool languageConfigured() { return languageSetting() != nullptr; }

std::vector<std::pair<std::string, std::string>> listLanguages() {
  std::lock_guard<std::mutex> lock(gTranslationLock);
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& tag : availableLanguages())
    if (const PoCatalog* cat = loadCatalogue(tag); cat && cat->hasOwnName) out.emplace_back(tag, cat->ownName);
  return out;
}

const char* translate(const char* key) { return translateInContext(nullptr, key); }

const char* translateInContext(const char* context, const char* key) {
  // In a .po file the empty message id holds the header, so an empty key must not be looked up.
  if (!key || !*key) return key;
  const PoCatalog* cat = catalogueInUse();
  if (!cat) return key;
  if (const PoEntry* e = cat->find(context, key)) return e->forms[0].c_str();
  if (gLogMissing.load(std::memory_order_relaxed)) logMissing(key);
  return key;
}

const char* translatePlural(unsigned long count, const char* singular, const char* plural) {
  const char* english = count == 1 ? singular : plural;
  if (!singular || !*singular) return english;
  const PoCatalog* cat = catalogueInUse();
  if (!cat) return english;
  const PoEntry* e = cat->find(nullptr, singular);
  if (!e) {
    if (gLogMissing.load(std::memory_order_relaxed)) logMissing(english);
    return english;
  }
  const PluralValue rule = PluralFormula::evaluate(cat->pluralRule.c_str(), count);
  uint64_t index;
  // A rule's result is limited to the last declared form: 5 with three forms gives index 2.
  // Without a valid rule the English split applies.
  if (rule.valid) index = std::min<uint64_t>(rule.value, uint64_t(std::max(cat->pluralCount - 1, 0)));
  else index = count != 1 ? 1 : 0;
  // A form that is missing or left empty falls back to English rather than showing nothing.
  if (index < e->forms.size() && !e->forms[index].empty()) return e->forms[index].c_str();
  return english;
}

// A single pass over the pattern: inserted arguments are not scanned again, so a "{1}" inside an
// argument stays as text.
std::string format(const std::string& pattern, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(pattern.size() + 32);
  for (size_t i = 0; i < pattern.size();) {
    char c = pattern[i];
    // Tested before the index, so "{{1}" comes out as "{1}" and is not replaced.
    if (c == '{' && i + 1 < pattern.size() && pattern[i + 1] == '{') {
      out.push_back('{');
      i += 2;
      continue;
    }
    if (c == '{') {
      size_t j = i + 1;
      unsigned index = 0;
      // Reads at most three digits, so the index cannot overflow; "{1000}" stops before its last
      // "0", finds no "}" there and stays as written.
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

namespace {
// The shorthand's pattern: a null key (which callers must not pass) as empty.
std::string translatedPattern(const char* key) {
  const char* t = translate(key);
  return t ? t : "";
}
}  // namespace

std::string tr(const char* key, const std::string& a) { return format(translatedPattern(key), {a}); }
std::string tr1(const char* key, const char* a) { return format(translatedPattern(key), {a ? a : ""}); }
std::string tr2(const char* key, const std::string& a, const std::string& b) {
  return format(translatedPattern(key), {a, b});
}

// count picks the plural form while value is the number shown, so the two may differ.
std::string formatNumberMessage(unsigned long count, const char* singular, const char* plural, int value) {
  const char* form = translatePlural(count, singular, plural);
  return format(form ? form : "", {std::to_string(value)});
}

void logMissing(const char* text) {
  if (!text) return;
  std::lock_guard<std::mutex> lock(gReportLock);
  if (reported().insert(text).second) std::fprintf(stderr, "[lang] no translation: %s\n", text);
}

namespace testing {

void resetLanguage() {
  std::lock_guard<std::mutex> lock(gTranslationLock);
  gSetUp.store(false, std::memory_order_release);
  gCurrent.store(nullptr, std::memory_order_release);
  // Must be cleared here, because readLogSwitch stores nothing when its variable is unset.
  gLogMissing.store(false, std::memory_order_relaxed);
  gCurrentTag = "en";
  zant::lang::testing::retireCatalogues();
}

}  // namespace testing

}  // namespace zant::lang
