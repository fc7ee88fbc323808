// Host input and interface translation on their hot roads: a pad poll as the
// pad library and the menu make it, a lookup in the chosen catalogue, a plural
// lookup through a three-form rule, and reading a 1 MiB catalogue.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/input.h"
#include "shell/input.h"
#include "shell/lang.h"
#include "shell/po_catalog.h"

namespace fs = std::filesystem;

namespace {

// A catalogue folder for the process, removed at exit.
struct CatalogueFolder {
  fs::path path;
  CatalogueFolder() {
    // mkdtemp writes the final name over the X characters, so it needs a buffer of its own that
    // can be changed.
    std::string pattern = (fs::temp_directory_path() / "zant-lang-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~CatalogueFolder() {
    // With an error code remove_all reports a failure here instead of throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// About `bytes` of catalogue: a three-form header, then messages of the
// launcher's size with a context now and then.
std::string catalogueText(size_t bytes) {
  // The plural rule picks form 0 for 1 and 21, form 1 for 2 and 22, and form 2 for 5, 11 and 12.
  std::string po =
      "msgid \"\"\nmsgstr \"\"\n\"Content-Type: text/plain; charset=UTF-8\\n\"\n"
      "\"Plural-Forms: nplurals=3; plural=n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || "
      "n%100>=20) ? 1 : 2;\\n\"\n\nmsgctxt \"language\"\nmsgid \"English\"\nmsgstr \"Polski\"\n\n"
      "msgid \"{1} file\"\nmsgid_plural \"{1} files\"\nmsgstr[0] \"{1} plik\"\nmsgstr[1] \"{1} pliki\"\n"
      "msgstr[2] \"{1} plikow\"\n\n";
  // Stops at the first message that reaches `bytes`, so the text may run over by part of one
  // message but never ends inside one.
  for (int i = 0; po.size() < bytes; ++i) {
    const std::string n = std::to_string(i);
    if (i % 7 == 0) po += "msgctxt \"heading\"\n";
    // The translation is split over two quoted lines, so the reader also has to join continued
    // strings.
    po += "#: launcher/page.cpp:" + n + "\nmsgid \"Message number " + n + " of the settings page\"\n" +
          "msgstr \"Wiadomosc numer " + n + " strony \"\n\"ustawien\"\n\n";
  }
  return po;
}

CatalogueFolder& folder() {
  static CatalogueFolder f;
  return f;
}

void chooseBenchLanguage() {
  // The static runs the set-up once per process; the translation benchmarks share the chosen
  // catalogue, whichever comes first.
  static const bool ready = [] {
    // The temporary stream closes at the end of this statement, so the file is complete before
    // setLanguage() looks for it.
    std::ofstream(folder().path / "pl.po") << catalogueText(1 << 20);
    ::setenv("ZANT_LANG_DIR", folder().path.c_str(), 1);
    return zant::lang::setLanguage("pl") == "pl";
  }();
  if (!ready) std::fprintf(stderr, "the bench catalogue was not chosen\n");
}

// The first poll chooses the device and prints its line: not into the figures.
void firstPollQuietly(zant::input::HostInput& input, uint8_t* data) {
  // Text already buffered has to leave before descriptor 2 is swapped, and the poll's own line has
  // to be flushed before it is swapped back, or either would end up in the wrong place.
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) ::dup2(null, 2);
  input.pollPad(data);
  std::fflush(stderr);
  if (saved >= 0) ::dup2(saved, 2);
  for (int fd : {saved, null})
    if (fd >= 0) ::close(fd);
}

}  // namespace

static void BM_PollPadKeyboardAndMouse(benchmark::State& state) {
  zant::input::HostInput input;
  uint8_t data[8] = {};
  firstPollQuietly(input, data);
  zant::input::bindHostPadSource(&input);
  for (auto _ : state) benchmark::DoNotOptimize(zant::input::pollPad(data));
  // The source is bound by address and `input` ends with this function, so it is unbound first.
  zant::input::bindHostPadSource(nullptr);
}
BENCHMARK(BM_PollPadKeyboardAndMouse);

static void BM_PollPadGamepadWithDeadZone(benchmark::State& state) {
  zant::platform::testing::FakePad pad;
  pad.axes[0] = 0.4f;
  pad.axes[3] = -0.7f;
  pad.buttons[zant::platform::kGamepadButtonRightFaceDown] = true;
  // The fake pad has to be in place before the first poll, which chooses the device.
  zant::platform::testing::setFakePad(0, pad);
  zant::input::liveDeadZone.store(15.0f);
  zant::input::HostInput input;
  uint8_t data[8] = {};
  firstPollQuietly(input, data);
  zant::input::bindHostPadSource(&input);
  for (auto _ : state) benchmark::DoNotOptimize(zant::input::pollPad(data));
  zant::input::bindHostPadSource(nullptr);
  // The dead zone and the fake pad are process-wide, so both are put back for the benchmarks that
  // follow.
  zant::input::liveDeadZone.store(-1.0f);
  zant::platform::testing::clearFakePad(0);
}
BENCHMARK(BM_PollPadGamepadWithDeadZone);

static void BM_Translate(benchmark::State& state) {
  chooseBenchLanguage();
  // 4321 % 7 is 2, so this message was written without a context. At roughly 125 bytes a message,
  // 1 MiB holds about 8000, enough to include it.
  const char* key = "Message number 4321 of the settings page";
  for (auto _ : state) benchmark::DoNotOptimize(zant::lang::translate(key));
}
BENCHMARK(BM_Translate);

static void BM_TranslateMissing(benchmark::State& state) {
  chooseBenchLanguage();
  const char* key = "A text the catalogue does not hold";
  for (auto _ : state) benchmark::DoNotOptimize(zant::lang::translate(key));
}
BENCHMARK(BM_TranslateMissing);

static void BM_TranslatePluralThreeForms(benchmark::State& state) {
  chooseBenchLanguage();
  unsigned long n = 0;
  // Counts run from 0 to 199 and start over, so all three forms are chosen, with the exceptions 11
  // to 14 and 111 to 114 among them.
  for (auto _ : state) benchmark::DoNotOptimize(zant::lang::translatePlural(n++ % 200, "{1} file", "{1} files"));
}
BENCHMARK(BM_TranslatePluralThreeForms);

static void BM_ReadOneMiBCatalogue(benchmark::State& state) {
  const fs::path file = folder().path / "read.po";
  std::ofstream(file) << catalogueText(1 << 20);
  for (auto _ : state) {
    // A new catalogue for each pass, so building and freeing its entries is part of the time.
    zant::lang::PoCatalog c;
    zant::lang::readCatalogueFile(file, c);
    benchmark::DoNotOptimize(c.entries.size());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fs::file_size(file)));
}
BENCHMARK(BM_ReadOneMiBCatalogue)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
