/*
 * Checks the launcher's text helpers and the message formatter below them. Paths must survive the
 * trip through UTF-8, malformed input must throw, and system errors must read as plain text
 * without a line break. In messages, {n} stands for the nth argument, counted from 1, and a number
 * without an argument stays in the text as written.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "launcher/text.h"
#include "shell/lang.h"

using namespace zant::launcher;

TEST(LauncherText, Utf8PathRoundTrip) {
  const std::string name = "Spiele/\xC3\x9C" "ber \xE6\x97\xA5\xE6\x9C\xAC/\xF0\x9F\x8E\xAE.iso";
  EXPECT_EQ(pathToUtf8(pathFromUtf8(name)), name);
  EXPECT_TRUE(pathFromUtf8("").empty());
  EXPECT_EQ(pathToUtf8(std::filesystem::path()), "");
}

TEST(LauncherText, InvalidUtf8Throws) {
  // In order: a lead byte alone, an overlong slash, a surrogate, a value above U+10FFFF, a byte
  // UTF-8 does not use, and a stray continuation byte.
  for (const char* bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF", "a\x80"}) {
    EXPECT_THROW(pathFromUtf8(bad), std::system_error) << bad;
  }
}

TEST(LauncherText, ErrorTextHasNoTrailingBreak) {
  const std::string t = errorText(std::error_code(EACCES, std::system_category()));
  EXPECT_EQ(t, "Permission denied");
  EXPECT_EQ(errorText(std::make_error_code(std::errc::no_such_file_or_directory)), "No such file or directory");
}

// The two bytes of the umlaut stay as they are, while the z after them is raised.
TEST(LauncherText, UpperAscii) { EXPECT_EQ(toUpperAscii("slus_999.17 \xC3\xA4z"), "SLUS_999.17 \xC3\xA4Z"); }

TEST(LauncherText, MessageHelpers) {
  EXPECT_EQ(tr1("cannot read {1}", nullptr), "cannot read ");
  EXPECT_EQ(tr2s("{2} of {1}", std::string("disc"), "file"), "file of disc");
  EXPECT_EQ(tr6s("{1}{2}{3}{4}{5}{6}{7}", "a", "b", "c", "d", std::string("e"), "f"), "abcdef{7}");
  EXPECT_EQ(trArgs("at {1}", {std::filesystem::path("/x/\xC3\xA9")}), "at /x/\xC3\xA9");
}

TEST(LangFormat, Cases) {
  struct Case {
    const char* pattern;
    std::vector<std::string> args;
    const char* want;
  };
  const Case cases[] = {
      {"{1} and {2}", {"a", "b"}, "a and b"},
      {"{2}{1}{2}", {"x", "y"}, "yxy"},
      {"{{1}}", {"a"}, "{1}}"},
      {"{3}", {"a"}, "{3}"},
      {"{0} {} {x} {", {"a"}, "{0} {} {x} {"},
      {"{1000}", {"a"}, "{1000}"},
      {"{10}", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "ten"}, "ten"},
      {"", {"a"}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(zant::lang::format(c.pattern, c.args), c.want) << c.pattern;
}
