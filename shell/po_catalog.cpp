/*
 * Finds .po files, parses them and merges all files of one language into a single cached
 * catalogue. loadCatalogue drives it: on a cache miss it lists the folders, and each file with a
 * matching tag goes through readCatalogueText, which feeds an EntryReader line by line. The first
 * definition of a message is kept, so the order in which the folders are listed decides which
 * translation is used. A catalogue is filled completely before it enters the cache, and from then
 * on callers hold plain pointers into it.
 */
#include "shell/po_catalog.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <system_error>

#include "platform/ascii.h"
#include "platform/program.h"
#include "shell/plural_formula.h"

namespace zant::lang {

namespace fs = std::filesystem;

// Entries that share a msgid sit in one list and differ by context, so this is a hash lookup and
// then a short scan. The pointer is good only once merging is over, since store() may still grow
// the list.
const PoEntry* PoCatalog::find(const char* context, const char* msgid) const {
  if (!msgid) return nullptr;
  const auto it = entries.find(std::string_view(msgid));
  if (it == entries.end()) return nullptr;
  const std::string_view wanted = context ? std::string_view(context) : std::string_view();
  for (const PoEntry& e : it->second)
    if (e.context == wanted) return &e;
  return nullptr;
}

std::string normalizeTag(std::string_view text) {
  std::string out(text);
  // "pt_BR" and "pt-br" both become "pt-br".
  for (char& c : out) c = c == '_' ? '-' : zant::ascii::lower(c);
  return out;
}

namespace {

// The number at the start of `text` as strtol reads it (leading white space
// and a sign allowed); 0 when no digit starts there. Values far out of range
// only need to stay out of range.
long leadingNumber(std::string_view text) {
  // A string_view has no terminating zero, which strtol needs, so at most 31 bytes are copied and
  // closed with one.
  char buffer[32];
  const size_t n = std::min(text.size(), sizeof buffer - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return std::strtol(buffer, nullptr, 10);
}

// The reader's entry in progress, and where the next quoted text goes.
class EntryReader {
 public:
  explicit EntryReader(PoCatalog& catalog) : catalog_(catalog) {}

  void line(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // A blank line closes the entry. So does a keyword or comment that can only belong to the next
    // one, which lets entries follow each other without blank lines.
    if (s.empty()) return end();
    if (s.starts_with("#~")) return;
    if (s.front() == '#') {
      // Comments precede their message, so one that comes after a msgstr belongs to the next
      // entry. The finished entry is closed first, or a fuzzy mark would fall on it.
      if (hasMsgstr_) end();
      if (s.starts_with("#,") && s.size() >= 5 && s.find("fuzzy") != std::string_view::npos) fuzzy_ = true;
      return;
    }
    if (s.front() == '"') return appendQuoted(s);
    if (s.starts_with("msgctxt")) {
      if (hasMsgid_) end();
      target_ = Target::Context;
    } else if (s.starts_with("msgid_plural")) {
      // Has to be tested before "msgid", which is its prefix. The text gets its own string so that
      // it is not appended to the key.
      target_ = Target::Plural;
    } else if (s.starts_with("msgid")) {
      if (hasMsgid_) end();
      hasMsgid_ = true;
      target_ = Target::Msgid;
    } else if (s.starts_with("msgstr")) {
      long index = 0;
      // Reads at most two characters after the bracket: "msgstr[2]" gives "2]" and so 2, while
      // "msgstr[12]" gives 12, which is then limited to 7. A plain msgstr is form 0.
      if (s.size() > 7 && s[6] == '[') index = leadingNumber(s.substr(7, 2));
      if (index > 7 || index < 0) index = 7;
      // Only grows, so forms that arrive out of order keep their text; skipped indexes stay empty
      // strings.
      if (forms_.size() < size_t(index) + 1) forms_.resize(size_t(index) + 1);
      hasMsgstr_ = true;
      target_ = Target::Form;
      form_ = size_t(index);
    } else {
      // After an unknown keyword, the quoted lines that follow are dropped instead of joining the
      // previous field.
      target_ = Target::None;
      return;
    }
    appendQuoted(s);
  }

  void end() {
    // An entry without both a msgid and a msgstr is discarded. The empty msgid marks the catalogue
    // header.
    if (hasMsgid_ && hasMsgstr_) {
      if (msgid_.empty()) header();
      else store();
    }
    context_.clear();
    msgid_.clear();
    plural_.clear();
    forms_.clear();
    fuzzy_ = hasMsgid_ = hasMsgstr_ = false;
    target_ = Target::None;
  }

 private:
  enum class Target { None, Context, Plural, Msgid, Form };

  std::string* target() {
    switch (target_) {
      case Target::Context: return &context_;
      case Target::Plural: return &plural_;
      case Target::Msgid: return &msgid_;
      // form_ is in range because line() resizes forms_ before it selects this target. The pointer
      // must not outlive a later resize.
      case Target::Form: return &forms_[form_];
      case Target::None: break;
    }
    return nullptr;
  }

  void appendQuoted(std::string_view s) {
    std::string* out = target();
    if (!out) return;
    const size_t open = s.find('"');
    if (open == std::string_view::npos) return;
    for (size_t i = open + 1; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '"') return;
      // A backslash as the last byte of the line is kept as it is, having nothing to escape.
      // Without a closing quote, the text runs to the end of the line.
      if (c != '\\' || i + 1 == s.size()) {
        out->push_back(c);
        continue;
      }
      const char e = s[++i];
      // Any other escaped character stands for itself, which covers \" and \\; numeric escapes are
      // not decoded.
      out->push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e);
    }
  }

  void header() {
    if (catalog_.hasPluralHeader || forms_.empty()) return;
    const std::string_view text = forms_[0];
    if (text.size() < 13) return;
    const size_t at = text.find("Plural-Forms:");
    if (at == std::string_view::npos) return;
    std::string_view field = text.substr(at);
    // Confines the searches below to this one header line.
    field = field.substr(0, field.find('\n'));
    const size_t count = field.find("nplurals=");
    // Cannot match inside "nplurals=", where an "s" comes before the equals sign. From
    // "nplurals=2; plural=(n > 1);" the results are 2 and "(n > 1)".
    const size_t rule = field.find("plural=");
    if (count == std::string_view::npos || rule == std::string_view::npos) return;
    const long nplurals = leadingNumber(field.substr(count + 9, 24));
    std::string expression(field.substr(rule + 7));
    expression = expression.substr(0, expression.find(';'));
    // One trial with n = 1 is enough, because the evaluator reads both sides of every operator and
    // both branches, so a syntax error shows for any n. A rejected header leaves the defaults, and
    // a later file may still set the rule.
    if (nplurals < 1 || nplurals > 8 || !PluralFormula::evaluate(expression.c_str(), 1).valid) return;
    catalog_.pluralCount = int32_t(nplurals);
    catalog_.pluralRule = std::move(expression);
    catalog_.hasPluralHeader = true;
  }

  void store() {
    // Fuzzy or untranslated messages are not stored, so they do not block a definition in a later
    // file.
    if (fuzzy_ || forms_.empty() || forms_[0].empty()) return;
    std::vector<PoEntry>& list = catalog_.entries[msgid_];
    for (const PoEntry& e : list)
      if (e.context == context_) return;
    list.push_back(PoEntry{context_, forms_});
  }

  PoCatalog& catalog_;
  std::string context_, msgid_, plural_;
  std::vector<std::string> forms_;
  bool fuzzy_ = false, hasMsgid_ = false, hasMsgstr_ = false;
  Target target_ = Target::None;
  size_t form_ = 0;
};

// Upper-case extensions count as well. A file named just ".po" has no extension to std::filesystem
// and is left out.
bool isCatalogueName(const fs::path& name) { return normalizeTag(name.extension().string()) == ".po"; }

void appendFolderFiles(const fs::path& folder, std::vector<CatalogueFile>& out) {
  std::vector<CatalogueFile> files;
  std::error_code ec;
  // A missing or unreadable folder simply adds nothing, and an error midway keeps the files found
  // so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (it->is_directory(typeError)) continue;
    const fs::path& path = it->path();
    if (!isCatalogueName(path.filename())) continue;
    files.push_back({path.stem().string(), path});
  }
  // Byte order, the shorter first on a common prefix: std::string's own.
  std::sort(files.begin(), files.end(), [](const CatalogueFile& a, const CatalogueFile& b) {
    // Directory order is unspecified, so sorting makes the merge repeatable. The path decides
    // between equal tags, such as "de.po" and "de.PO".
    return a.tag != b.tag ? a.tag < b.tag : a.path.native() < b.path.native();
  });
  for (CatalogueFile& f : files) out.push_back(std::move(f));
}

void appendRootFiles(const fs::path& root, std::vector<CatalogueFile>& out) {
  appendFolderFiles(root, out);
  struct Sub {
    std::string key;
    fs::path path;
  };
  std::vector<Sub> subs;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (it->is_directory(typeError)) subs.push_back({normalizeTag(it->path().filename().string()), it->path()});
  }
  std::sort(subs.begin(), subs.end(), [](const Sub& a, const Sub& b) {
    const bool aLast = a.key == "zant", bLast = b.key == "zant";
    // When just one of the two is "zant", the other goes first. Its files therefore only fill in
    // messages that the root's earlier files left undefined.
    if (aLast != bLast) return bLast;
    return a.key < b.key;
  });
  for (const Sub& s : subs) appendFolderFiles(s.path, out);
}

// The same folder by file identity; either one that cannot be examined
// counts as different.
bool sameFolder(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::vector<fs::path> catalogueRoots() {
  std::vector<fs::path> roots;
  const char* named = std::getenv("ZANT_LANG_DIR");
  // A non-empty variable replaces the default folders altogether. Empty pieces are skipped, so
  // "a;;b" gives a and b, and ";" alone gives no root at all.
  if (named && *named) {
    std::string_view rest(named);
    while (!rest.empty()) {
      const size_t cut = rest.find(';');
      const std::string_view piece = rest.substr(0, cut);
      if (!piece.empty()) roots.emplace_back(std::string(piece));
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
    return roots;
  }
  // Asked once: the program does not move while it runs.
  static const fs::path programFolder = [] {
    const fs::path program = zant::platform::programPath();
    return program.empty() ? fs::path() : program.parent_path();
  }();
  const fs::path local = "lang";
  if (!programFolder.empty()) {
    roots.push_back(programFolder / "lang");
    if (!sameFolder(roots.back(), local)) roots.push_back(local);
  } else {
    roots.push_back(local);
  }
  return roots;
}

// Normalised tag -> catalogue; only grows. Retired catalogues stay allocated.
std::map<std::string, std::unique_ptr<PoCatalog>>& cache() {
  static std::map<std::string, std::unique_ptr<PoCatalog>> c;
  return c;
}
std::vector<std::unique_ptr<PoCatalog>>& retired() {
  static std::vector<std::unique_ptr<PoCatalog>> r;
  return r;
}

}  // namespace

std::vector<CatalogueFile> catalogueFiles() {
  std::vector<CatalogueFile> files;
  for (const fs::path& root : catalogueRoots()) appendRootFiles(root, files);
  return files;
}

void readCatalogueText(std::string_view text, PoCatalog& catalog) {
  // Left in place, the byte order mark would hide the keyword on the first line.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  EntryReader reader(catalog);
  for (;;) {
    const size_t lf = text.find('\n');
    reader.line(text.substr(0, lf));
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  // Stores the last entry, which need not be followed by a blank line.
  reader.end();
}

bool readCatalogueFile(const fs::path& path, PoCatalog& catalog) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  std::string text;
  constexpr size_t kChunk = 65536;
  char chunk[kChunk];
  // Tested before each read: with full chunks, 128 of them reach the limit. A read error ends the
  // loop like the end of the file, and what was read is still merged.
  while (text.size() < kCatalogueReadLimit) {
    const size_t got = std::fread(chunk, 1, kChunk, f);
    if (got == 0) break;
    text.append(chunk, got);
  }
  std::fclose(f);
  readCatalogueText(text, catalog);
  return true;
}

const PoCatalog* loadCatalogue(const std::string& tag) {
  const std::string key = normalizeTag(tag);
  auto& c = cache();
  if (const auto it = c.find(key); it != c.end()) return it->second.get();
  auto catalog = std::make_unique<PoCatalog>();
  catalog->tag = tag;
  bool read = false;
  for (const CatalogueFile& file : catalogueFiles())
    if (normalizeTag(file.tag) == key && readCatalogueFile(file.path, *catalog)) read = true;
  if (!read) return nullptr;
  const PoEntry* own = catalog->find("language", "English");
  if (own && !own->forms.empty() && !own->forms[0].empty()) {
    catalog->ownName = own->forms[0];
    catalog->hasOwnName = true;
  } else {
    // The name falls back to the spelling used by the first caller, as later spellings of the same
    // key get this cached catalogue.
    catalog->ownName = tag;
  }
  // The map owns the catalogue through a unique_ptr, so its address stays the same as more
  // languages are added.
  return c.emplace(key, std::move(catalog)).first->second.get();
}

namespace testing {

void retireCatalogues() {
  // Moving the unique_ptr changes the owner but not the address. The map must then be cleared, or
  // loadCatalogue would find the emptied pointers and return null.
  for (auto& [key, catalog] : cache()) retired().push_back(std::move(catalog));
  cache().clear();
}

}  // namespace testing

}  // namespace zant::lang
