#pragma once

// The interface language: every text of the program is written in English
// and is its own key; other languages come from .po catalogues
// (shell/po_catalog.h). This file chooses the language, publishes its
// catalogue and answers lookups. The choice and every catalogue load run
// under one translation lock; once the language is set up, lookups take no
// lock and may come from any thread. Texts handed out stay valid for the rest
// of the process (catalogues are never freed).

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zant::lang {

// Chooses the language from ZANT_UI_LANGUAGE / "launcher.language" the first
// time; afterwards returns at once. Every lookup calls it.
void ensureLoaded();
// Switches to the language a value names ("auto", "system" or empty: the
// automatic choice) under the translation lock and answers the tag now in
// use. The value is not stored in the settings.
std::string setLanguage(const std::string& value);
// The choice itself, for callers that hold the translation lock.
std::string selectLanguage(const std::string& value);
// The translation lock (plain, not recursive): held by the set-up, by every
// choice and by the language list. Nothing under it may call a lookup.
std::mutex& translationLock();
// The tag in use ("en" for English), choosing the language first when needed.
std::string currentLanguage();
// The setting names a language (set and not empty), whatever it names.
bool languageConfigured();
// The translations on offer with their own names, English left out, in the
// order of their tags; loads (and keeps) every catalogue on offer.
std::vector<std::pair<std::string, std::string>> listLanguages();

// Used inside the choice (translation lock held): the tags on offer, the
// catalogue serving a cleaned tag (or null), the value cut at "." / "@",
// trimmed and normalised, and the part of a tag before its first "-".
std::vector<std::string> availableLanguages();
struct PoCatalog;
const PoCatalog* loadBestCatalogue(const std::string& tag);
std::string cleanLanguageValue(const std::string& value);
std::string primarySubtag(const std::string& tag);
// The user's preferred interface languages, most preferred first:
// ZANT_UI_LANGUAGE_SYSTEM split at ":" when set, else LANGUAGE (a colon list),
// LC_ALL, LC_MESSAGES and LANG, leaving out "C" and "POSIX".
std::vector<std::string> preferredLanguages();

// The current language's translation of an English key, or the key itself
// (no catalogue, no entry, empty or null key). Never fails.
const char* translate(const char* key);
// The same for the message kept under a context.
const char* translateInContext(const char* context, const char* key);
// The catalogue's form of a count-dependent text for count by its plural
// rule, else the English form: the singular for 1, the plural otherwise.
const char* translatePlural(unsigned long count, const char* singular, const char* plural);

// The pattern with {1} .. {999} replaced by the arguments (1-based), "{{" as
// "{", and an index without an argument left as written.
std::string format(const std::string& pattern, const std::vector<std::string>& args);

std::string tr(const char* key, const std::string& a);
std::string tr1(const char* key, const char* a);
std::string tr2(const char* key, const std::string& a, const std::string& b);

// Reports a text as untranslated, once per process:
// "[lang] no translation: <text>" on standard error.
void logMissing(const char* text);

// The plural lookup, formatted with {1} = value in decimal.
std::string formatNumberMessage(unsigned long count, const char* singular, const char* plural, int value);

namespace testing {
// Back to the state before the first choice: no language set up, English,
// catalogues forgotten (still allocated), the log switch to be read again.
void resetLanguage();
}  // namespace testing

}  // namespace zant::lang
