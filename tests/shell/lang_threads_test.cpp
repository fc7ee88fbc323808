// Lookups from several threads while another switches the language: every
// answer is one of the languages' texts, never torn or freed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "shell/lang.h"
#include "tests/shell/lang_support.h"

using zant::test::LangTest;

TEST_F(LangTest, LookupsWhileTheLanguageSwitches) {
  po("de.po", ownName("Deutsch") + "msgid \"Play\"\nmsgstr \"Spielen\"\n\n"
              "msgid \"one\"\nmsgid_plural \"many\"\nmsgstr[0] \"eins\"\nmsgstr[1] \"viele\"\n");
  // The literal is split after \xC3\xA7 because a hex escape takes in every hex digit that
  // follows, and the "a" of "ais" is one.
  po("fr.po", ownName("Fran\xC3\xA7" "ais") + "msgid \"Play\"\nmsgstr \"Jouer\"\n\n"
              "msgid \"one\"\nmsgid_plural \"many\"\nmsgstr[0] \"un\"\nmsgstr[1] \"plusieurs\"\n");
  ::setenv("ZANT_UI_LANGUAGE_SYSTEM", "fr", 1);  // before any thread reads the environment
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<long> lookups{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const char* play = zant::lang::translate("Play");
        const char* many = zant::lang::translatePlural(4, "one", "many");
        const std::string tag = zant::lang::currentLanguage();
        // strcmp gives nonzero for a difference, so a round counts as bad when the text matches
        // none of the three answers. The lookups of one round may come from different languages,
        // as a switch can fall between them; they are not compared with each other.
        if (std::strcmp(play, "Play") && std::strcmp(play, "Spielen") && std::strcmp(play, "Jouer")) ++bad;
        if (std::strcmp(many, "many") && std::strcmp(many, "viele") && std::strcmp(many, "plusieurs")) ++bad;
        if (tag != "en" && tag != "de" && tag != "fr") ++bad;
        ++lookups;
      }
    });
  }
  const char* const order[] = {"de", "fr", "en", "auto"};
  // 400 is a multiple of four, so the last switch is "auto", which the system list set above turns
  // into fr.
  for (int i = 0; i < 400; ++i) zant::lang::setLanguage(order[i % 4]);
  while (lookups.load() < 1000) std::this_thread::yield();
  stop.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(zant::lang::currentLanguage(), "fr");
  ::unsetenv("ZANT_UI_LANGUAGE_SYSTEM");
}
