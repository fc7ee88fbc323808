// Call recording over the translated references: bursts and sampling, the
// record files read back by a reader of the tests' own, failed writes, and
// the records of check mode's mismatches.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "native/native_record.h"
#include "tests/native/reference_rig.h"
#include "tests/support/temp_dir.h"

namespace zant::test {
namespace {

using namespace zant::native;

constexpr uint32_t kFrom = 0x00190000;  // copy_word's words
constexpr uint32_t kTo = 0x00190100;

// A record and its base image read back: every state, and main memory
// before and after the call rebuilt from the base and the page lists.
struct RecordedState {
  R5900Context ctx;
  std::vector<uint8_t> scratchpad, vu0Data, vu0Code, vif0;
  std::vector<std::pair<uint32_t, uint32_t>> registers;
};
struct CallRecord {
  std::string magic;
  uint32_t version = 0, function = 0, base = 0, cycles = 0, outcome = 0, contextSize = 0, vif0Size = 0;
  RecordedState before, after;
  uint32_t vu0CodeWrites = 0, dmaStarts = 0;
  // `pagesBefore` counts the pages that differ from the base image, `pagesAfter` those that differ
  // from memory before the call.
  uint32_t pagesBefore = 0, pagesAfter = 0;
  std::vector<uint8_t> mainBefore, mainAfter;
};

// Reads strictly front to back, so the order of the calls in `readRecord` is the layout of the
// file. A failed read raises nothing here; the stream stays failed until `good` is asked.
class RecordReader {
 public:
  explicit RecordReader(const std::string& path) : in_(path, std::ios::binary) {}
  uint32_t u32() {
    // Starting from zero makes a read past the end give 0, which also ends the loops that take
    // their count from here.
    uint32_t v = 0;
    in_.read(reinterpret_cast<char*>(&v), 4);
    return v;
  }
  std::vector<uint8_t> bytes(size_t n) {
    std::vector<uint8_t> b(n);
    in_.read(reinterpret_cast<char*>(b.data()), std::streamsize(n));
    return b;
  }
  void state(RecordedState& s, uint32_t contextSize, uint32_t vif0Size) {
    const std::vector<uint8_t> image = bytes(contextSize);
    // The smaller of the two sizes keeps the copy inside both buffers if the file states another
    // context size.
    std::memcpy(&s.ctx, image.data(), std::min<size_t>(contextSize, sizeof s.ctx));
    s.scratchpad = bytes(0x4000);
    s.vu0Data = bytes(0x1000);
    s.vu0Code = bytes(0x1000);
    s.vif0 = bytes(vif0Size);
    for (uint32_t n = u32(); n > 0; --n) {
      // Read in a statement of its own: as two arguments of one call, address and value could be
      // read in either order.
      const uint32_t address = u32();
      s.registers.emplace_back(address, u32());
    }
  }
  uint32_t pages(std::vector<uint8_t>& main) {
    const uint32_t count = u32();
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t page = u32();
      // Lays one page over the image in place: page 0x180 goes to 0x180 x 4096 = 0x180000. The
      // number has to be below 0x2000, the page count of the 32 MB image.
      in_.read(reinterpret_cast<char*>(main.data() + size_t(page) * 4096), 4096);
    }
    return count;
  }
  bool good() const { return in_.good(); }
  // Peeking at the end sets the stream's end flag, after which `good` is false, so `good` has to
  // be asked first.
  bool atEnd() { return in_.peek() == std::char_traits<char>::eof(); }

 private:
  std::ifstream in_;
};

std::vector<uint8_t> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

CallRecord readRecord(const std::filesystem::path& folder, const std::string& name) {
  CallRecord r;
  RecordReader in((folder / name).string());
  const std::vector<uint8_t> magic = in.bytes(4);
  r.magic.assign(magic.begin(), magic.end());
  r.version = in.u32();
  r.function = in.u32();
  r.base = in.u32();
  r.cycles = in.u32();
  r.outcome = in.u32();
  r.contextSize = in.u32();
  r.vif0Size = in.u32();
  in.state(r.before, r.contextSize, r.vif0Size);
  in.state(r.after, r.contextSize, r.vif0Size);
  r.vu0CodeWrites = in.u32();
  r.dmaStarts = in.u32();
  char base[32];
  std::snprintf(base, sizeof base, "base_%03u.bin", r.base);
  r.mainBefore = readFile(folder / base);
  EXPECT_EQ(r.mainBefore.size(), 0x2000000u) << base;
  // Gives the page lists the full 32 MB to write into even when the base is missing or short; the
  // expectation above reports that without ending the test.
  r.mainBefore.resize(0x2000000);
  r.pagesBefore = in.pages(r.mainBefore);
  // The second page list holds what changed during the call, so it is laid over memory before the
  // call and not over the base.
  r.mainAfter = r.mainBefore;
  r.pagesAfter = in.pages(r.mainAfter);
  EXPECT_TRUE(in.good()) << name;
  EXPECT_TRUE(in.atEnd()) << name;
  return r;
}

std::set<std::string> filesIn(const std::filesystem::path& folder) {
  std::set<std::string> names;
  if (std::filesystem::exists(folder))
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// `kind` is empty for a sampled call. Function 0x190000 with kind `mismatch` and number 2 gives
// `00190000_mismatch00002.rec`.
std::string recordName(uint32_t function, const char* kind, uint32_t number) {
  char name[64];
  std::snprintf(name, sizeof name, "%08x_%s%05u.rec", function, kind, number);
  return name;
}

class RecordTest : public ReferenceTest {
 public:
  void SetUp() override {
    ReferenceTest::SetUp();
    // The recorder's state outlives a test, so it is cleared on both sides; record and base
    // numbers then start at 1 in every test.
    native::testing::resetRecording();
    useFolder(dir.path().string());
  }
  void TearDown() override {
    native::testing::resetRecording();
    ReferenceTest::TearDown();
  }
  void useFolder(const std::string& folder) {
    NativeSettings& s = nativeSettings();
    s.recordFolder = folder;
    s.recordCalls = 6;
    s.recordEvery = 1198;
    s.recordFrom = 0;
    s.recordBursts = 8;
    dispatchSettings.recording = true;
  }
  // A slot that only records (mode off).
  NativeSlot& recordOnly(uint32_t index, const char* name) {
    NativeSlot& s = installAt(index, name, nullptr, nullptr);
    s.record = true;
    return s;
  }
  void copyOnce(uint32_t value) {
    poke32(kFrom, value);
    ctx->pc = entryOf("copy_word");
    setGpr64(ctx, 31, 0x00300000);
    setGpr64(ctx, 29, 0x001F0000);
    setGpr64(ctx, 4, kFrom);
    setGpr64(ctx, 5, kTo);
    runtime->lookupFunction(ctx->pc)(rdram, ctx, runtime.get());
    // Holds whether or not the call was sampled: recording must not change what the function does.
    EXPECT_EQ(peek32(kTo), value);
  }

  TempDir dir;
};

TEST_F(RecordTest, ABurstRecordsEachFunctionsFirstCallThenAboutOneInThreeUpToItsNumber) {
  NativeSlot& add = recordOnly(0, "add_index");
  NativeSlot& copy = recordOnly(1, "copy_word");
  ::testing::internal::CaptureStderr();
  // The expected samples: the first call of each function in the burst, then
  // those whose step of the generator has (x >> 24) % 3 == 0, up to six each.
  uint32_t x = 12345, number = 0;
  uint32_t taken[2] = {0, 0};
  std::set<std::string> expected = {"base_001.bin"};
  for (int call = 0; call < 60; ++call) {
    const int which = call % 2;
    if (taken[which] < 6) {
      // Both functions draw from this one generator, and a first call uses up a step too, although
      // it is taken regardless. A function that has its six samples takes no more steps, so the
      // order of the calls decides which ones are sampled.
      x = x * 1664525u + 1013904223u;
      if (taken[which] == 0 || (x >> 24) % 3 == 0) {
        ++taken[which];
        expected.insert(recordName(which == 0 ? add.callee.address : copy.callee.address, "", ++number));
      }
    }
    if (which == 0)
      callOnce(3);
    else
      copyOnce(uint32_t(call));
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[native] recording from emu=0.00s (base_001.bin)\n");
  EXPECT_EQ(filesIn(dir.path()), expected);
  EXPECT_EQ(add.recorded, 6u);
  EXPECT_EQ(copy.recorded, 6u);
  EXPECT_EQ(add.calls, 30u);
  EXPECT_EQ(add.recompiledCalls, 30u - 6u) << "a recorded call is not counted as a run of the recompiled function";
}

TEST_F(RecordTest, TheReaderRebuildsEveryRecordedStateAndMainMemoryBeforeAndAfter) {
  recordOnly(0, "add_index");
  runtime->memory.storeIORegister(0x10008010, 0x1234);
  runtime->memory.scratchpad[0x20] = 0x5A;
  ::testing::internal::CaptureStderr();
  struct Seen {
    R5900Context ctxBefore, ctxAfter;
    std::vector<uint8_t> mainBefore, mainAfter;
  };
  std::vector<Seen> seen;
  // Calls 1 and 4 of the burst are sampled; the second record's memory
  // before differs from the base by the pages changed since.
  for (uint32_t call = 1; call <= 4; ++call) {
    Seen s;
    poke32(0x00200000 + 4096 * call, call);  // a page of its own changed before each call
    setUpCall(2 + call);
    // Memory and context are copied between `setUpCall` and `runCall`, so they hold the state in
    // which the function is entered.
    s.mainBefore.assign(rdram, rdram + 0x2000000);
    s.ctxBefore = *ctx;
    runCall(2 + call);
    s.ctxAfter = *ctx;
    s.mainAfter.assign(rdram, rdram + 0x2000000);
    seen.push_back(std::move(s));
  }
  ::testing::internal::GetCapturedStderr();
  const struct {
    uint32_t number;
    // References into `seen` hold only while the vector no longer grows, so this table comes after
    // the loop.
    const Seen& call;
    uint32_t cycles;
  } records[] = {{1, seen[0], 32 * 2}, {2, seen[3], 32 * 5}};
  for (const auto& rec : records) {
    SCOPED_TRACE(rec.number);
    const CallRecord r = readRecord(dir.path(), recordName(address, "", rec.number));
    EXPECT_EQ(r.magic, "NREC");
    EXPECT_EQ(r.version, 1u);
    EXPECT_EQ(r.function, address);
    EXPECT_EQ(r.base, 1u);
    // The cycles come to 32 x (words - 1): call 1 has 3 words and takes 64, call 4 has 6 and takes
    // 160.
    EXPECT_EQ(r.cycles, rec.cycles);
    EXPECT_EQ(r.outcome, 0u);
    EXPECT_EQ(r.contextSize, sizeof(R5900Context));
    EXPECT_EQ(r.vif0Size, 92u);
    EXPECT_EQ(std::memcmp(&r.before.ctx, &rec.call.ctxBefore, sizeof(R5900Context)), 0);
    EXPECT_EQ(std::memcmp(&r.after.ctx, &rec.call.ctxAfter, sizeof(R5900Context)), 0);
    EXPECT_TRUE(r.mainBefore == rec.call.mainBefore);
    EXPECT_TRUE(r.mainAfter == rec.call.mainAfter);
    EXPECT_EQ(r.pagesAfter, 1u) << "the page of the words";
    EXPECT_EQ(r.before.scratchpad[0x20], 0x5A);
    EXPECT_NE(std::find(r.before.registers.begin(), r.before.registers.end(), std::make_pair(0x10008010u, 0x1234u)),
              r.before.registers.end());
  }
  EXPECT_EQ(readRecord(dir.path(), recordName(address, "", 1)).pagesBefore, 0u) << "the burst's base is this call's";
  EXPECT_EQ(readRecord(dir.path(), recordName(address, "", 2)).pagesBefore, 4u)
      << "the pages changed before calls 2 to 4 and the words' page";
}

TEST_F(RecordTest, ACallThatYieldsInsideIsRecordedWithOutcomeOne) {
  NativeSlot& s = recordOnly(0, "add_index");
  // The call goes on after the first answer and leaves at the second, with 64 cycles run instead
  // of the 128 that five words take to the end.
  scheduler->answers = {false, true};
  ::testing::internal::CaptureStderr();
  callOnce(5);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ctx->pc, address + 8);
  const CallRecord r = readRecord(dir.path(), recordName(address, "", 1));
  EXPECT_EQ(r.outcome, 1u);
  EXPECT_EQ(r.cycles, 64u);
  EXPECT_EQ(r.after.ctx.pc, address + 8) << "the state at the moment the thread left";
  EXPECT_EQ(s.recorded, 1u);
  guestThreadState.unwinding = false;
}

TEST_F(RecordTest, AMissingFolderGivesOneLineAndNoRecords) {
  const std::string missing = (dir.path() / "missing").string();
  useFolder(missing);
  NativeSlot& s = recordOnly(0, "add_index");
  ::testing::internal::CaptureStderr();
  for (uint32_t n = 1; n <= 4; ++n) callOnce(n + 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[native] cannot write " + missing + "/base_001.bin: nothing is recorded\n");
  EXPECT_EQ(s.recorded, 0u);
  EXPECT_EQ(s.recompiledCalls, 4u);
  // The first failure empties this setting, and the later calls run unrecorded without another
  // line.
  EXPECT_TRUE(nativeSettings().recordFolder.empty());
  EXPECT_TRUE(filesIn(dir.path()).empty());
}

// Runs `work` in a child process whose standard error goes to `errors`;
// true when the child ended normally with status 0.
template <typename Work>
bool inChild(const std::string& errors, Work&& work) {
  // Text still buffered here would be copied by the fork and could then be written by both
  // processes.
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (std::freopen(errors.c_str(), "w", stderr) == nullptr) _exit(3);
    // A write over the size limit raises SIGXFSZ, which would end the child. With the signal
    // ignored the write fails with an error instead, which is the case under test.
    signal(SIGXFSZ, SIG_IGN);
    work();
    std::fflush(stderr);
    // `_exit` runs no destructors or exit handlers, so the child does not remove the temporary
    // folder the parent still uses. The parent's test cannot see failures noted in the child, so
    // they travel as the exit status.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void limitFileSize(rlim_t bytes) {
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  // Lowers the soft limit alone. It holds for the whole process, so this belongs in a child.
  limit.rlim_cur = bytes;
  setrlimit(RLIMIT_FSIZE, &limit);
}

TEST_F(RecordTest, WritesThatFailAfterTheFileOpenedStopRecordingAtABaseAndDropARecord) {
  recordOnly(0, "add_index");
  const std::string errors = dir.file("errors.txt");
  // A folder of its own keeps `errors.txt` out of the file lists compared below.
  const std::filesystem::path folder = dir.path() / "records";
  std::filesystem::create_directory(folder);
  useFolder(folder.string());

  // The child inherits the slot and settings made before the fork. What it changes, such as the
  // emptied folder setting, ends with it, so the second child starts with recording on again.
  ASSERT_TRUE(inChild(errors, [&] {
    // 1 MB is less than the 32 MB base image, so the file opens and its writes then fail.
    limitFileSize(1 << 20);
    for (uint32_t n = 1; n <= 4; ++n) callOnce(n + 1);
    EXPECT_TRUE(nativeSettings().recordFolder.empty());
  }));
  std::string text;
  for (uint8_t c : readFile(errors)) text += char(c);
  EXPECT_EQ(text, "[native] cannot write " + folder.string() + "/base_001.bin: nothing is recorded\n");
  EXPECT_TRUE(filesIn(folder).empty()) << "the cut base image is removed";

  // The base goes through; the limit then cuts the burst's second record.
  ASSERT_TRUE(inChild(errors, [&] {
    callOnce(2);
    // A record holds the 16 KB scratchpad twice, so 4096 bytes are sure to cut the next one.
    limitFileSize(4096);
    for (uint32_t n = 2; n <= 4; ++n) callOnce(n + 1);
    EXPECT_EQ(slots[0].recorded, 1u);
  }));
  text.clear();
  for (uint8_t c : readFile(errors)) text += char(c);
  EXPECT_EQ(text, "[native] recording from emu=0.00s (base_001.bin)\n[native] cannot write " + folder.string() + "/" +
                      recordName(address, "", 2) + ": the record is left out\n");
  EXPECT_EQ(filesIn(folder), (std::set<std::string>{"base_001.bin", recordName(address, "", 1)}));
}

TEST_F(RecordTest, AMismatchRecordTakesTheNextBaseAndLaterRecordsReferToIt) {
  NativeSlot& s = install();
  s.record = true;
  fault = Fault::kExtraCycle;
  ::testing::internal::CaptureStderr();
  // Calls 1 and 4 are the burst's samples, and calls 2 and 3 fail the check. All four share one
  // run of record numbers, while each mismatch also writes a base of its own, 2 and 3.
  for (int call = 1; call <= 4; ++call) callOnce(3);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string mismatch2 = recordName(address, "mismatch", 2);
  EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"base_001.bin", "base_002.bin", "base_003.bin",
                                                        recordName(address, "", 1), mismatch2,
                                                        recordName(address, "mismatch", 3), recordName(address, "", 4)}));
  EXPECT_NE(err.find("[native]     the call is in " + dir.path().string() + "/" + mismatch2 + "\n"), std::string::npos)
      << err;
  EXPECT_EQ(s.mismatches, 2u);
  EXPECT_EQ(s.recorded, 4u);

  const CallRecord m = readRecord(dir.path(), mismatch2);
  EXPECT_EQ(m.base, 2u);
  // The base was taken for this very call, so no page differs from it yet.
  EXPECT_EQ(m.pagesBefore, 0u);
  EXPECT_EQ(m.pagesAfter, 1u) << "the footprint's page the reference changed";
  EXPECT_EQ(m.cycles, 64u);
  for (uint32_t i = 0; i < 3; ++i) {
    uint32_t before, after;
    std::memcpy(&before, m.mainBefore.data() + 0x00180000 + 4 * i, 4);
    std::memcpy(&after, m.mainAfter.data() + 0x00180000 + 4 * i, 4);
    // The words start as 100, 200 and 300 and each has its index added, which gives 100, 201 and
    // 302.
    EXPECT_EQ(before, 100 * (i + 1));
    EXPECT_EQ(after, 100 * (i + 1) + i);
  }
  EXPECT_EQ(readRecord(dir.path(), recordName(address, "", 4)).base, 3u);
}

}  // namespace
}  // namespace zant::test
