// Catalogue files: the reader against Python's gettext on catalogues msgfmt
// accepts and compiles, and the reader's own rules on what msgfmt refuses or
// the reader adds; the folders and their order.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "shell/lang.h"
#include "shell/po_catalog.h"
#include "tests/shell/lang_support.h"
#include "tests/support/subprocess.h"

namespace fs = std::filesystem;
namespace lang = zant::lang;
using zant::test::LangTest;

namespace {

// Used for the oracle's queries and answers, whose fields are split by tabs and line feeds that
// the messages themselves contain. The loop variable is unsigned because a byte such as 0xC3 could
// otherwise be negative and index before the table; here it gives "c3".
std::string hex(const std::string& s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// A text as a .po quoted string, split over several lines now and then.
std::string quoted(const std::string& s, std::mt19937& rng) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"' || c == '\\') out += '\\', out += c;
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else out += c;
    // True only if this byte and the next are both below 0x80, so a string is never broken inside
    // or beside a multi-byte character. At the last byte the index stays on i, which avoids
    // looking past the text.
    const bool ascii = (static_cast<unsigned char>(c) | static_cast<unsigned char>(s[i + 1 < s.size() ? i + 1 : i])) < 0x80;
    // Closes the string, starts a new line and opens another string, on average at one in nine of
    // the allowed places. The reader has to join the parts without adding anything.
    if (i + 1 < s.size() && ascii && rng() % 9 == 0) out += "\"\n\"";
  }
  return out + "\"";
}

// Texts with the escapes, quotes and UTF-8 the reader has to carry through;
// line feeds only inside, as msgfmt --check asks.
std::string phrase(std::mt19937& rng, const std::string& stem) {
  // The stem comes first and no piece ends in a line feed, so a phrase neither begins nor ends
  // with one. A numbered stem also keeps the msgids distinct, as msgfmt refuses duplicate
  // definitions.
  static const char* const pieces[] = {"file", "\"quoted\"", "back\\slash", "tab\there", "line\nbreak",
                                       "\xC3\xA4rger",  "\xE6\x97\xA5\xE6\x9C\xAC", "{1}", "100%", "#hash"};
  std::string s = stem;
  const int n = 1 + int(rng() % 4);
  for (int i = 0; i < n; ++i) s += " " + std::string(pieces[rng() % std::size(pieces)]);
  return s;
}

struct Rule {
  // Goes into the header as nplurals and sets how many msgstr[] lines a plural message gets; the
  // two must agree or msgfmt --check refuses the file.
  int count;
  const char* expression;
};

struct Generated {
  std::string text;
  std::string queries;                 // for the oracle
  std::vector<std::string> ourAnswers;  // the same queries through zant::lang, in order
};

// The catalogue of one rule: singular messages, some also under a context,
// plural messages with every form, fuzzy ones, obsolete ones and comments.
std::string generate(const Rule& rule, unsigned seed, std::vector<std::string>* singular,
                     std::vector<std::string>* contexts, std::vector<std::pair<std::string, std::string>>* plural) {
  // A fixed seed gives the same catalogue on every run, so a failing query can be reproduced.
  std::mt19937 rng(seed);
  std::ostringstream po;
  po << "# A generated catalogue.\nmsgid \"\"\nmsgstr \"\"\n"
     << "\"Project-Id-Version: zant 1\\n\"\n\"Report-Msgid-Bugs-To: \\n\"\n"
     << "\"POT-Creation-Date: 2026-01-01 00:00+0000\\n\"\n\"PO-Revision-Date: 2026-01-02 00:00+0000\\n\"\n"
     << "\"Last-Translator: Tester <t@example.org>\\n\"\n\"Language-Team: Test <t@example.org>\\n\"\n"
     << "\"Language: xx\\n\"\n\"MIME-Version: 1.0\\n\"\n\"Content-Type: text/plain; charset=UTF-8\\n\"\n"
     << "\"Content-Transfer-Encoding: 8bit\\n\"\n\"Plural-Forms: nplurals=" << rule.count
     << "; plural=" << rule.expression << ";\\n\"\n\n";
  for (int i = 0; i < 120; ++i) {
    const std::string id = phrase(rng, "Message " + std::to_string(i));
    // Kinds 0 and 1 are fuzzy, 2 is a plain message, 3 is a message repeated under a context, 4 is
    // a plural and 5 is obsolete.
    const int kind = int(rng() % 6);
    if (rng() % 4 == 0) po << "# translator's note\n";
    // The word "fuzzy" stands in an extracted comment, not in a "#," flag line, so it must not
    // cause the message to be dropped.
    if (rng() % 4 == 0) po << "#. extracted, not fuzzy at all\n";
    if (rng() % 3 == 0) po << "#: src/file.cpp:" << i << "\n";
    if (kind == 0) po << "#, fuzzy\n";
    if (kind == 1) po << "#, no-wrap, fuzzy\n";
    if (kind <= 3) {
      po << "msgid " << quoted(id, rng) << "\nmsgstr " << quoted(phrase(rng, "Nachricht"), rng) << "\n\n";
      // Fuzzy ids are queried too: both sides should answer with the msgid itself, which shows
      // that the entry was left out.
      singular->push_back(id);
      if (kind == 3) {
        // The same msgid a second time with another translation: a reader that ignored msgctxt
        // would mix up the two.
        po << "msgctxt \"menu\"\nmsgid " << quoted(id, rng) << "\nmsgstr " << quoted(phrase(rng, "Men\xC3\xBC"), rng)
           << "\n\n";
        contexts->push_back(id);
      }
    } else if (kind == 4) {
      const std::string many = phrase(rng, "Messages " + std::to_string(i));
      po << "msgid " << quoted(id, rng) << "\nmsgid_plural " << quoted(many, rng) << "\n";
      for (int f = 0; f < rule.count; ++f)
        po << "msgstr[" << f << "] " << quoted(phrase(rng, "Form " + std::to_string(f)), rng) << "\n";
      po << "\n";
      plural->emplace_back(id, many);
    } else {
      po << "#~ msgid \"Obsolete " << i << "\"\n#~ msgstr \"Veraltet\"\n\n";
      // Asked for although the entry is commented out, so a reader that took in "#~" lines would
      // answer "Veraltet" and differ from the oracle.
      singular->push_back("Obsolete " + std::to_string(i));
    }
  }
  return po.str();
}

}  // namespace

// Each catalogue passes msgfmt --check; compiled, every lookup answers what
// Python's gettext answers on the .mo (fuzzy entries dropped by both).
TEST_F(LangTest, LookupsAgreeWithPythonGettextOnTheCompiledCatalogue) {
  const Rule rules[] = {
      {2, "n != 1"},
      {3, "n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2"},
      {6, "n==0 ? 0 : n==1 ? 1 : n==2 ? 2 : n%100>=3 && n%100<=10 ? 3 : n%100>=11 ? 4 : 5"},
      {5, "n==1 ? 0 : n==2 ? 1 : (n>2 && n<7) ? 2 :(n>6 && n<11) ? 3 : 4"},
      {1, "0"},
  };
  // The counts sit around the places where the rules change: 11, 12 and 111 are the teens the
  // Slavic rule treats apart, while 1000001 ends in 1 and takes its form 0.
  const unsigned long counts[] = {0, 1, 2, 3, 4, 5, 7, 11, 12, 21, 22, 25, 101, 102, 111, 1000001};
  unsigned seed = 1;
  for (const Rule& rule : rules) {
    SCOPED_TRACE(rule.expression);
    // Each rule gets a tag of its own, x1 to x5, because loaded catalogues are cached by tag; a
    // shared one could answer with the previous rule's messages. The tag must be built before
    // seed++ below.
    const std::string tag = "x" + std::to_string(seed);
    std::vector<std::string> singular, contexts;
    std::vector<std::pair<std::string, std::string>> plural;
    const fs::path path = po(tag + ".po", generate(rule, seed++, &singular, &contexts, &plural));
    const std::string mo = (dir.path() / (tag + ".mo")).string();
    const auto compiled = zant::test::runProcess(ZANT_MSGFMT, {ZANT_MSGFMT, "--check", "-o", mo, path.string()});
    ASSERT_EQ(compiled.exitCode, 0) << compiled.err;

    // The tag comes from the file name, not from the header, which says "xx" in all five
    // catalogues.
    ASSERT_EQ(lang::setLanguage(tag), tag);
    std::string queries;
    std::vector<std::string> ours;
    // An id in no catalogue, to compare what both sides return for an unknown message.
    singular.push_back("Never defined");
    for (const std::string& id : singular) {
      // A query is the kind, the context and the id, separated by tabs. "-" means no context and
      // cannot be mistaken for one, since it is not a hex digit. The answer of zant::lang is
      // stored in the same step, which keeps the two lists in the same order.
      queries += "s\t-\t" + hex(id) + "\n";
      ours.push_back(lang::translate(id.c_str()));
    }
    for (const std::string& id : contexts) {
      queries += "s\t" + hex("menu") + "\t" + hex(id) + "\n";
      ours.push_back(lang::translateInContext("menu", id.c_str()));
    }
    for (const auto& [one, many] : plural)
      for (unsigned long n : counts) {
        // Both the singular and the plural id are sent, because a message with no translation
        // falls back to one of them depending on the count.
        queries += "p\t-\t" + hex(one) + "\t" + hex(many) + "\t" + std::to_string(n) + "\n";
        ours.push_back(lang::translatePlural(n, one.c_str(), many.c_str()));
      }
    const std::string queryFile = (dir.path() / (tag + ".queries")).string();
    zant::test::writeFile(queryFile, queries);
    const auto oracle = zant::test::runProcess(
        ZANT_PYTHON3, {ZANT_PYTHON3, ZANT_SOURCE_DIR "/tests/shell/oracles/mo_lookups.py", mo, queryFile});
    ASSERT_EQ(oracle.exitCode, 0) << oracle.err;
    std::istringstream answers(oracle.out);
    std::istringstream asked(queries);
    int translated = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
      std::string answer, query;
      // Fatal, so output that ends early is reported once instead of as a mismatch for every query
      // left.
      ASSERT_TRUE(std::getline(answers, answer));
      std::getline(asked, query);
      EXPECT_EQ(hex(ours[i]), answer) << "query " << query;
      // The msgids start with "Message", "Obsolete" or "Never", so these two prefixes appear only
      // when a translation was found. Without this count, two sides that both found nothing would
      // agree and pass.
      translated += ours[i].starts_with("Nachricht") || ours[i].starts_with("Form");
    }
    EXPECT_GT(translated, 20);  // the comparison met real translations
  }
}

TEST_F(LangTest, ReaderRulesBeyondMsgfmt) {
  lang::PoCatalog c;
  // One text packs many rules. It opens with a byte order mark and CRLF line ends. Obsolete lines
  // between a msgid and its msgstr do not end the entry, so "split" still becomes "geteilt". Only
  // the first quoted string on a line counts. Of two definitions without a context the first
  // stays, and the msgstr after the closing comment belongs to nothing.
  lang::readCatalogueText(
      "\xEF\xBB\xBFmsgid \"bom\"\r\nmsgstr \"BOM\"\r\n\r\n"
      "msgid \"one\"\nmsgid_plural \"many\"\nmsgstr[0] \"eins\"\nmsgstr[1] \"\"\n\n"
      "msgid \"nine\"\nmsgstr[9] \"seven\"\n\n"
      "msgid \"spaced\"\nmsgstr [1] \"zero\"\n\n"
      "#. fuzzy, said the extractor\nmsgid \"extracted\"\nmsgstr \"kept\"\n\n"
      "#, c-format, fuzzy\nmsgid \"flagged\"\nmsgstr \"dropped\"\n\n"
      "msgid \"split\"\n#~ msgid \"old\"\n#~ msgstr \"alt\"\nmsgstr \"ge\"\n\"teilt\"\n\n"
      "msgid \"jo\"\n\"ined\"\nmsgstr \"zu\" \"ignored after the quote\"\n\"sammen\"\n\n"
      "msgid \"empty\"\nmsgstr \"\"\n\n"
      "msgid \"esc\"\nmsgstr \"a\\\"b\\\\c\\nd\\te\\x\\101\\\n\n"
      "msgid \"menu\"\nmsgstr \"Men\xC3\xBC\"\n\nmsgctxt \"menu\"\nmsgid \"menu\"\nmsgstr \"Speisekarte\"\n"
      "msgid \"menu\"\nmsgstr \"second definition\"\n"
      "# a comment ends the entry that has a msgstr\nmsgstr \"orphan\"\n",
      c);
  struct Case {
    const char* context;
    const char* msgid;
    std::vector<std::string> forms;  // empty: not stored
  };
  // In "spaced" the blank before the bracket makes the index unread, so the text lands in form 0.
  // In "esc" an unknown escape loses its backslash and keeps its letter, so \x\101 becomes x101,
  // and the backslash that ends the unclosed line is kept. A null context and an empty one find
  // the same message.
  const Case cases[] = {
      {nullptr, "bom", {"BOM"}},
      {nullptr, "one", {"eins", ""}},
      {nullptr, "nine", {}},  // form 0 empty: msgstr[9] is form 7
      {nullptr, "spaced", {"zero"}},
      {nullptr, "extracted", {"kept"}},
      {nullptr, "flagged", {}},
      {nullptr, "old", {}},
      {nullptr, "split", {"geteilt"}},
      {nullptr, "joined", {"zusammen"}},
      {nullptr, "empty", {}},
      {nullptr, "esc", {"a\"b\\c\nd\tex101\\"}},
      {nullptr, "menu", {"Men\xC3\xBC"}},
      {"", "menu", {"Men\xC3\xBC"}},
      {"menu", "menu", {"Speisekarte"}},
      {"other", "menu", {}},
  };
  for (const Case& k : cases) {
    const lang::PoEntry* e = c.find(k.context, k.msgid);
    if (k.forms.empty()) {
      EXPECT_EQ(e, nullptr) << k.msgid;
    } else {
      // Fatal because the next line dereferences the entry.
      ASSERT_NE(e, nullptr) << k.msgid;
      EXPECT_EQ(e->forms, k.forms) << k.msgid;
    }
  }
  lang::PoCatalog nine;
  // Here form 0 has text, so the entry is stored, unlike "nine" above. The forms between 0 and 7
  // are filled with empty strings.
  lang::readCatalogueText("msgid \"nine\"\nmsgstr \"n\"\nmsgstr[9] \"seven\"\nmsgstr[-1] \"also\"\n", nine);
  ASSERT_NE(nine.find(nullptr, "nine"), nullptr);
  // Both out-of-range indices name form 7: the second extends it.
  EXPECT_EQ(nine.find(nullptr, "nine")->forms,
            (std::vector<std::string>{"n", "", "", "", "", "", "", "sevenalso"}));
}

TEST_F(LangTest, PluralHeaders) {
  // Builds a header entry, on request with a fuzzy flag: unlike an ordinary message, a fuzzy
  // header is still used.
  auto header = [](const std::string& fields, bool fuzzy = false) {
    return std::string(fuzzy ? "#, fuzzy\n" : "") + "msgid \"\"\nmsgstr \"\"\n\"Language: xx\\n\"\n" + fields + "\n";
  };
  struct Case {
    std::vector<std::string> headers;  // read in order, one file each
    int count;
    const char* rule;
  };
  // A count of 0 or 9, a rule that does not parse and a missing rule each leave the default of two
  // forms with "n != 1". A refused header does not block a later one, but once one is accepted,
  // later headers change nothing.
  const Case cases[] = {
      {{header("\"Plural-Forms: nplurals=3; plural=n%10==1 ? 0 : n ? 1 : 2;\\n\"")}, 3, "n%10==1 ? 0 : n ? 1 : 2"},
      {{header("\"Plural-Forms: nplurals=9; plural=n%9;\\n\"")}, 2, "n != 1"},
      {{header("\"Plural-Forms: nplurals=0; plural=0;\\n\"")}, 2, "n != 1"},
      {{header("\"Plural-Forms: nplurals=2; plural=n = 1;\\n\"")}, 2, "n != 1"},
      {{header("\"Plural-Forms: nplurals=2;\\n\"")}, 2, "n != 1"},
      {{header("\"Plural-Forms: nplurals= 1; plural=0;\\n\"", true)}, 1, "0"},
      {{header("\"Plural-Forms: nplurals=9; plural=0;\\n\""), header("\"Plural-Forms: nplurals=2; plural=n>1;\\n\"")},
       2,
       "n>1"},
      {{header("\"Plural-Forms: nplurals=2; plural=n>1;\\n\""),
        header("\"Plural-Forms: nplurals=3; plural=n%3;\\n\"")},
       2,
       "n>1"},
  };
  for (const Case& k : cases) {
    lang::PoCatalog c;
    // All headers of a case go into the same catalogue, as they do when several files of one
    // language are merged.
    for (const std::string& h : k.headers) lang::readCatalogueText(h, c);
    EXPECT_EQ(c.pluralCount, k.count) << k.headers[0];
    EXPECT_EQ(c.pluralRule, k.rule) << k.headers[0];
    // No case has an accepted header with the rule "n != 1", so that rule in the table stands for
    // the default left in place.
    EXPECT_EQ(c.hasPluralHeader, std::string(k.rule) != "n != 1");
    EXPECT_TRUE(c.entries.empty());  // the header is no message
  }
}

TEST_F(LangTest, TheReadStopsAtTheChunkThatReachesEightMiB) {
  std::string text = "msgid \"early\"\nmsgstr \"E\"\n\n# ";
  // The filler continues the "# " comment, so it adds bytes but no message, and brings the text to
  // 40 bytes below the limit.
  text.append(lang::kCatalogueReadLimit - text.size() - 40, 'x');
  // These 27 bytes end 13 below the limit. Line feeds then fill up to one byte below it, and the
  // line feed that opens the next piece is the last byte inside, so "late" starts exactly at the
  // limit.
  text += "\nmsgid \"edge\"\nmsgstr \"cut\"\n";  // the last message before the limit
  while (text.size() < lang::kCatalogueReadLimit - 1) text += '\n';
  text += "\nmsgid \"late\"\nmsgstr \"L\"\n";
  const fs::path path = po("big.po", text);
  lang::PoCatalog c;
  ASSERT_TRUE(lang::readCatalogueFile(path, c));
  ASSERT_NE(c.find(nullptr, "early"), nullptr);
  ASSERT_NE(c.find(nullptr, "edge"), nullptr);
  EXPECT_EQ(c.find(nullptr, "late"), nullptr);
  // A file that cannot be opened is reported by the return value, whereas one cut off at the limit
  // still counts as read.
  EXPECT_FALSE(lang::readCatalogueFile(dir.path() / "missing.po", c));
}

TEST_F(LangTest, FolderOrderAndMerge) {
  // Created out of order, so the sorted listing cannot come from the order of creation. The top
  // folder's files are listed first, then those of its subfolders.
  po("b.po", "");
  po("a.po", "");
  po("de.po", "msgid \"Play\"\nmsgstr \"Spielen\"\n");
  po("zant/de.po", "msgid \"Play\"\nmsgstr \"Los\"\n\nmsgid \"Quit\"\nmsgstr \"Beenden\"\n");
  // With a capital letter, to show that folders sort without regard to case: by byte value "Beta"
  // would come before "alpha".
  po("Beta/c.po", "");
  po("alpha/z.po", "");
  // The mixed case of both name and extension must not matter: the file is listed and serves the
  // tag "de".
  po("alpha/DE.Po", "msgid \"Quit\"\nmsgstr \"Schluss\"\n");
  po("alpha/notes.txt", "");
  // A folder with a catalogue's name must not be listed as a file. The file created next lies two
  // levels down, which is deeper than the search goes.
  fs::create_directories(dir.path() / "x.po");
  po("alpha/deep/d.po", "");
  std::vector<std::string> listed;
  for (const lang::CatalogueFile& f : lang::catalogueFiles())
    listed.push_back(fs::relative(f.path, dir.path()).string());
  EXPECT_EQ(listed,
            (std::vector<std::string>{"a.po", "b.po", "de.po", "alpha/DE.Po", "alpha/z.po", "Beta/c.po", "zant/de.po"}));

  // Taken before loadCatalogue and held while its pointer is in use, down to the end of the test.
  std::lock_guard<std::mutex> lock(lang::translationLock());
  // Three files are merged for this tag in the listed order, and the first to define a message
  // wins.
  const lang::PoCatalog* de = lang::loadCatalogue("de");
  ASSERT_NE(de, nullptr);
  EXPECT_STREQ(de->find(nullptr, "Play")->forms[0].c_str(), "Spielen");  // lang/de.po over lang/zant/de.po
  EXPECT_STREQ(de->find(nullptr, "Quit")->forms[0].c_str(), "Schluss");  // alpha before zant
  EXPECT_EQ(lang::loadCatalogue("DE"), de);                              // cached by the normalised tag
  EXPECT_EQ(lang::loadCatalogue("fr"), nullptr);
  EXPECT_EQ(lang::normalizeTag("pt_BR"), "pt-br");
  // Only ASCII letters are lowered and "_" becomes "-"; the two bytes of the capital umlaut pass
  // through unchanged.
  EXPECT_EQ(lang::normalizeTag("PT_br.\xC3\x84"), "pt-br.\xC3\x84");
}

TEST_F(LangTest, SeveralRootsAndAMissingOne) {
  zant::test::TempDir second;
  po("de.po", "msgid \"Play\"\nmsgstr \"Spielen\"\n");
  zant::test::writeFile((second.path() / "de.po").string(), "msgid \"Play\"\nmsgstr \"Los\"\n\nmsgid \"Quit\"\nmsgstr \"Ende\"\n");
  // A missing folder, an empty item between the two semicolons, then two real roots, with the
  // second folder ahead of the fixture's own.
  const std::string roots = "/nonexistent/lang;;" + second.path().string() + ";" + dir.path().string();
  ::setenv("ZANT_LANG_DIR", roots.c_str(), 1);
  // The missing root and the empty item add nothing and stop nothing. Both files named de.po are
  // listed, since they lie in different roots.
  EXPECT_EQ(lang::catalogueFiles().size(), 2u);
  EXPECT_EQ(lang::setLanguage("de"), "de");
  // The earlier root wins: "Los" comes from the second folder, although the fixture's folder has
  // "Spielen".
  EXPECT_STREQ(lang::translate("Play"), "Los");
  EXPECT_STREQ(lang::translate("Quit"), "Ende");
}

TEST_F(LangTest, TheDefaultRootsAreTheProgramsFolderAndTheCurrentOne) {
  ::unsetenv("ZANT_LANG_DIR");
  // The literal is split after \xA7 because a hex escape takes in every hex digit that follows,
  // and the "a" of "ais" is one.
  po("lang/fr.po", ownName("Fran\xC3\xA7" "ais"));
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  const auto files = lang::catalogueFiles();
  // The current folder belongs to the whole process, so it is restored before the assertions: a
  // fatal one would return early and leave later tests in the temporary folder.
  fs::current_path(before);
  ASSERT_FALSE(files.empty());
  // The last entry is checked, not the total, since the program's own folder is searched first and
  // may hold catalogues too.
  EXPECT_EQ(files.back().tag, "fr");
  // The path stays relative to the current folder, so it leads to the file only while that folder
  // is current.
  EXPECT_EQ(files.back().path, fs::path("lang") / "fr.po");
}
