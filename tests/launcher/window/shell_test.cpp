// The shell helpers against stand-in zenity and xdg-open scripts placed first
// on PATH, which record the argument vectors they were given.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "launcher/window/shell.h"
#include "tests/support/temp_dir.h"

namespace zl = zant::launcher;
using zant::test::TempDir;

namespace {

// Stand-ins on PATH for the duration of a test; the rest of PATH stays after.
class ShellTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // getenv gives null when PATH is unset, and a std::string must not be built from null, so an
    // empty string stands in.
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
    setenv("PATH", (dir_.path().string() + ":" + oldPath_).c_str(), 1);
    // The scripts run as child processes and learn where to write from this inherited variable.
    setenv("ZANT_TEST_RECORD", record().c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    unsetenv("ZANT_TEST_RECORD");
  }

  // A tool that writes each argument followed by a zero byte into the
  // record, then runs `rest`.
  void tool(const std::string& name, const std::string& rest) {
    const std::string file = dir_.file(name);
    // The redirection truncates, so each run replaces the record of the run before. It also
    // creates the file when there are no arguments, which lets recorded() tell that a tool ran at
    // all.
    zant::test::writeFile(file, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$ZANT_TEST_RECORD\"\n" +
                                    rest + "\n");
    chmod(file.c_str(), 0755);
  }

  std::string record() const { return dir_.file("record"); }
  bool recorded() const {
    struct stat st;
    return stat(record().c_str(), &st) == 0;
  }
  std::vector<std::string> recordedArgs() const {
    std::vector<std::string> args;
    const std::string bytes = zant::test::readFile(record());
    size_t start = 0;
    // An argument can't contain a zero byte, so the split is exact even with spaces or newlines
    // inside. For the bytes "a", 0, "b c", 0 the first zero at i = 1 yields "a" and moves start to
    // 2, and the next yields "b c".
    for (size_t i = 0; i < bytes.size(); ++i)
      if (bytes[i] == '\0') {
        args.push_back(bytes.substr(start, i - start));
        start = i + 1;
      }
    return args;
  }

  // Reaps the link openers as the frames would, up to a few seconds.
  static void reapAll() {
    // At most 400 waits of 10 ms, about four seconds. Running out of turns is not reported here,
    // so the caller checks childrenRunning itself.
    for (int i = 0; i < 400 && zl::childrenRunning() > 0; ++i) {
      zl::reapChildren();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  TempDir dir_;
  std::string oldPath_;
};

TEST_F(ShellTools, LinksReachTheOpenerAsOneArgument) {
  tool("xdg-open", "exit 0");
  // A shell would split this at the semicolon and the spaces and run the touch, leaving a file
  // behind as evidence.
  const std::string url = "https://example.com/a;b $(touch " + dir_.file("pwned") + ") c d";
  zl::openLink(url);
  // The opener runs on its own, so the record is complete only once the child has ended.
  reapAll();
  EXPECT_EQ(zl::childrenRunning(), 0);
  EXPECT_EQ(recordedArgs(), std::vector<std::string>{url});
  struct stat st;
  EXPECT_NE(stat(dir_.file("pwned").c_str(), &st), 0) << "nothing ran the address as a command";
}

TEST_F(ShellTools, OnlySecureAddressesAreOpened) {
  tool("xdg-open", "exit 0");
  // Besides other schemes, the list has a prefix one slash short, an empty string and an
  // upper-case scheme: the match is exact and case-sensitive.
  for (const char* url : {"http://example.com/", "https:/", "", "ftp://example.com", "HTTPS://example.com"}) {
    zl::openLink(url);
    EXPECT_EQ(zl::childrenRunning(), 0) << url;
    EXPECT_FALSE(recorded()) << url;
  }
}

TEST_F(ShellTools, DialogArgumentsAndItsAnswer) {
  // The answer ends in a newline, which must be gone from the path while the space inside it
  // stays.
  tool("zenity", "printf '/discs/my game.iso\\n'");
  const std::vector<std::filesystem::path> file = zl::pickFile(nullptr, "Choose the disc");
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0], "/discs/my game.iso");
  const std::vector<std::string> args = recordedArgs();
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], "--file-selection");
  EXPECT_EQ(args[1], "--title=Choose the disc");
  // rfind with position 0 can match only at the start, so this is a prefix test and further
  // patterns may follow.
  EXPECT_EQ(args[2].rfind("--file-filter=Disc images (*.iso) | *.iso", 0), 0u) << args[2];
  EXPECT_EQ(args[3], "--file-filter=All files | *");

  tool("zenity", "printf '/discs/folder\\n'");
  EXPECT_EQ(zl::pickFolder(nullptr, "Choose the folder"), "/discs/folder");
  EXPECT_EQ(recordedArgs(), (std::vector<std::string>{"--file-selection", "--directory", "--title=Choose the folder"}));
}

TEST_F(ShellTools, CancelledOrFailedDialogsAddNothing) {
  struct Case {
    const char* name;
    const char* body;
  };
  // The second case shows that a failing exit status outweighs a printed path, the last that
  // success without output is still no choice.
  const Case cases[] = {
      {"cancelled", "exit 1"},
      {"cancelled with output", "printf '/x.iso\\n'; exit 1"},
      {"failed", "exit 5"},
      {"no answer", "exit 0"},
  };
  for (const Case& c : cases) {
    tool("zenity", c.body);
    EXPECT_TRUE(zl::pickFile(nullptr, "t").empty()) << c.name;
    EXPECT_TRUE(zl::pickFolder(nullptr, "t").empty()) << c.name;
  }
}

TEST_F(ShellTools, DialogsNeedADisplayAndZenity) {
  const char* display = std::getenv("DISPLAY");
  // Copied at once, because the setenv below may invalidate the pointer getenv returned.
  const std::string keep = display ? display : "";
  tool("zenity", "exit 1");
  setenv("DISPLAY", ":99", 1);
  EXPECT_TRUE(zl::hasFileDialogs());
  unsetenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // With a Wayland display in the environment dialogs may still be possible, so the check is made
  // only without one. An empty value counts as unset.
  if (!wayland || !*wayland) {
    EXPECT_FALSE(zl::hasFileDialogs());
  }
  setenv("DISPLAY", ":99", 1);
  // PATH now names only a directory this test never makes, so zenity can't be found although a
  // display is set.
  setenv("PATH", dir_.file("elsewhere").c_str(), 1);
  EXPECT_FALSE(zl::hasFileDialogs());
  if (display)
    setenv("DISPLAY", keep.c_str(), 1);
  else
    unsetenv("DISPLAY");
}

}  // namespace
