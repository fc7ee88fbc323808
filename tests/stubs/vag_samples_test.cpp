// VAG files written here from the block layout: filter-0 files decode as
// ffmpeg decodes them, the predicting filters and the substituted shifts and
// filters give their known answers, and files read through the file library
// are filed at their close under the first read's address.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "stubs/fio_stubs.h"
#include "stubs/vag_samples.h"
#include "tests/support/stub_kit.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "runtime/host_paths.h"

namespace zant::test {
namespace {

using namespace ps2_stubs;

// One 16-byte block before packing. Shift and filter share its first byte, and the 28 nibbles
// become 28 samples.
struct Block {
  uint8_t shift = 0;
  uint8_t filter = 0;
  std::vector<uint8_t> nibbles;  // 28 values 0..15 (fewer: the rest 0)
};

// Writes the highest byte first whatever the host's order; b must already reach at + 3.
void putBigEndian(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v >> 24);
  b[at + 1] = uint8_t(v >> 16);
  b[at + 2] = uint8_t(v >> 8);
  b[at + 3] = uint8_t(v);
}

// A VAG file: the header (magic, data size, rate) and the blocks.
std::vector<uint8_t> vagFile(const std::vector<Block>& blocks, uint32_t rate = 22050, int64_t dataSize = -1) {
  // The first block follows directly at byte 48, so a file of n blocks is 48 + 16n bytes long.
  std::vector<uint8_t> b(48, 0);
  std::memcpy(b.data(), "VAGp", 4);
  putBigEndian(b, 4, 0x20);
  // A negative dataSize stands for the true size, while 0 or more goes into the header unchanged,
  // so a test can state a size that disagrees with the blocks. The parameter has 64 bits so that
  // 0xFFFFFFF0 stays positive.
  putBigEndian(b, 12, dataSize < 0 ? uint32_t(16 * blocks.size()) : uint32_t(dataSize));
  putBigEndian(b, 16, rate);
  for (const Block& block : blocks) {
    uint8_t raw[16] = {};
    raw[0] = uint8_t((block.filter << 4) | block.shift);
    // The earlier sample of a pair takes the low half of the byte: nibbles {0, 3} make raw[2] =
    // 0x30. raw[1] stays 0.
    for (size_t k = 0; k < block.nibbles.size() && k < 28; ++k)
      raw[2 + k / 2] |= uint8_t((block.nibbles[k] & 15) << ((k & 1) ? 4 : 0));
    b.insert(b.end(), raw, raw + 16);
  }
  return b;
}

std::vector<int16_t> decode(const std::vector<uint8_t>& file) {
  const auto sample = decodeVag(file.data(), file.size());
  // EXPECT, because a gtest ASSERT cannot be used in a function that returns a value. A failed
  // decode gives an empty vector, so tests check the size before they index.
  EXPECT_TRUE(sample.has_value());
  return sample ? sample->pcm : std::vector<int16_t>{};
}

// ffmpeg's decoding of the same file, or nothing when it fails.
std::optional<std::vector<int16_t>> ffmpegDecode(const std::vector<uint8_t>& file) {
  TempDir dir;
  const std::string path = dir.file("in.vag");
  writeFile(path, std::string(file.begin(), file.end()));
  const ProcessResult r = runProcess("/usr/bin/ffmpeg", {"ffmpeg", "-v", "error", "-f", "vag", "-i", path, "-f", "s16le", "-"});
  if (r.exitCode != 0) return std::nullopt;
  std::vector<int16_t> pcm(r.out.size() / 2);
  // The s16le output is copied as it stands, which relies on a little-endian host.
  std::memcpy(pcm.data(), r.out.data(), pcm.size() * 2);
  return pcm;
}

// 28 consecutive values wrapping at 16, so each nibble value occurs at least once: start 3 gives
// 3..15, then 0..14.
std::vector<uint8_t> everyNibble(int start) {
  std::vector<uint8_t> n(28);
  for (int k = 0; k < 28; ++k) n[k] = uint8_t((start + k) & 15);
  return n;
}

TEST(VagDecode, FilterZeroBlocksDecodeAsFfmpegDecodesThem) {
  std::vector<Block> blocks;
  // 13 shifts with starts 0, 5, 10 and 15 make 52 blocks, or 1456 samples.
  for (uint8_t shift = 0; shift <= 12; ++shift)
    for (int start = 0; start < 16; start += 5) blocks.push_back({shift, 0, everyNibble(start)});
  const std::vector<uint8_t> file = vagFile(blocks);
  const std::vector<int16_t> ours = decode(file);
  const auto theirs = ffmpegDecode(file);
  ASSERT_TRUE(theirs.has_value());
  ASSERT_EQ(ours.size(), blocks.size() * 28);
  // ffmpeg may return more samples than this decoder; the comparison covers the length of ours.
  ASSERT_GE(theirs->size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) ASSERT_EQ(ours[i], (*theirs)[i]) << "sample " << i;
}

// With filter 0 a sample is the signed nibble times 2^(12 - shift): nibble 8 means -8, which is -8
// at shift 12 and -32768 at shift 0. Index 28 is the first sample of the second block, where the
// prediction from the first block shows.
TEST(VagDecode, KnownAnswers) {
  struct Row {
    const char* what;
    std::vector<Block> blocks;
    size_t index;
    int16_t expected;
  };
  // A value in the last nibble alone leaves s1 set and s2 at 0 for the next block, which isolates
  // the first filter weight. At shift 2 a nibble counts 1024, so 3 gives 3072 and 0xD (-3) gives
  // -3072.
  std::vector<uint8_t> lastMinusOne(28, 0);
  lastMinusOne[27] = 0xF;
  std::vector<uint8_t> lastThree(28, 0), lastMinusThree(28, 0);
  lastThree[27] = 3;
  lastMinusThree[27] = 0xD;
  // In the clamping row both earlier samples are 28672: (122 * 28672 - 60 * 28672 + 32) / 64 =
  // 27776, and adding 7 * 4096 gives 56448, beyond the 16-bit limit. In the last row both are
  // -32768, so the weight -52 contributes +52 * 32768.
  const Row rows[] = {
      {"shift 12, nibble 7", {{12, 0, {7}}}, 0, 7},
      {"shift 12, nibble 8", {{12, 0, {8}}}, 0, -8},
      {"shift 0, nibble 8", {{0, 0, {8}}}, 0, -32768},
      {"shift 0, nibble 7", {{0, 0, {7}}}, 0, 28672},
      {"high nibble is the odd sample", {{12, 0, {0, 3}}}, 1, 3},
      // filter 1 with s1 = -1: (-60 + 32) / 64 is 0 toward zero (a shift would give -1)
      {"filter 1 after -1", {{12, 0, lastMinusOne}, {12, 1, {}}}, 28, 0},
      // filter 1 after 3072: (184320 + 32) / 64 = 2880; after -3072 -2879 (toward zero)
      {"filter 1 after 3072", {{2, 0, lastThree}, {12, 1, {}}}, 28, 2880},
      {"filter 1 after -3072", {{2, 0, lastMinusThree}, {12, 1, {}}}, 28, -2879},
      {"filter 4 clamps", {{0, 0, std::vector<uint8_t>(28, 7)}, {0, 4, {7}}}, 28, 32767},
      {"the state carries over blocks", {{0, 0, std::vector<uint8_t>(28, 8)}, {12, 2, {}}}, 28, (115 * -32768 + 52 * 32768 + 32) / 64},
  };
  for (const Row& row : rows) {
    const std::vector<int16_t> pcm = decode(vagFile(row.blocks));
    ASSERT_GT(pcm.size(), row.index) << row.what;
    EXPECT_EQ(pcm[row.index], row.expected) << row.what;
  }
}

// The leading block of fives at shift 0 leaves both earlier samples at 20480. With a history of
// zeros a predicting filter would add nothing, and a filter wrongly applied for 5 to 7 could pass
// unnoticed.
TEST(VagDecode, ShiftsAbove12AreNineAndFiltersAbove4AreZero) {
  const std::vector<uint8_t> n = everyNibble(3);
  const std::vector<int16_t> nine = decode(vagFile({{0, 0, std::vector<uint8_t>(28, 5)}, {9, 0, n}}));
  for (uint8_t shift : {13, 14, 15})
    EXPECT_EQ(decode(vagFile({{0, 0, std::vector<uint8_t>(28, 5)}, {shift, 0, n}})), nine) << int(shift);
  const std::vector<int16_t> zero = decode(vagFile({{0, 0, std::vector<uint8_t>(28, 5)}, {4, 0, n}}));
  for (uint8_t filter : {5, 6, 7})
    EXPECT_EQ(decode(vagFile({{0, 0, std::vector<uint8_t>(28, 5)}, {4, filter, n}})), zero) << int(filter);
}

TEST(VagDecode, HeadersAndSizes) {
  std::vector<uint8_t> file = vagFile({{12, 0, {1}}, {12, 0, {2}}}, 0);
  auto sample = decodeVag(file.data(), file.size());
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->rate, 44100u) << "rate 0";
  EXPECT_EQ(sample->pcm.size(), 56u);
  std::memcpy(file.data(), "pGAV", 4);
  EXPECT_TRUE(decodeVag(file.data(), file.size())) << "the reversed magic";
  // One byte short of the 48-byte header.
  EXPECT_FALSE(decodeVag(file.data(), 47));
  std::memcpy(file.data(), "VAGx", 4);
  EXPECT_FALSE(decodeVag(file.data(), file.size()));

  // data size 0: an empty sample; a size promising 4 GiB with 1 KiB present: the 64 blocks there
  const auto empty = vagFile({{12, 0, {1}}}, 8000, 0);
  ASSERT_TRUE(decodeVag(empty.data(), empty.size()));
  EXPECT_TRUE(decodeVag(empty.data(), empty.size())->pcm.empty());
  const auto huge = vagFile(std::vector<Block>(64, Block{12, 0, {1}}), 8000, 0xFFFFFFF0);
  // Without its last 5 bytes the final block has 11 of 16, so 63 blocks remain whole.
  const auto partial = decodeVag(huge.data(), huge.size() - 5);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->pcm.size(), 63u * 28) << "a block not wholly present is not decoded";
  // Guards against reserving by the header's size, which would ask for about 268 million blocks of
  // 28 samples.
  EXPECT_LE(partial->pcm.capacity(), 64u * 28) << "room reserved for the bytes present only";
  // 17 bytes round up to two blocks, and both are present in the file.
  const auto odd = vagFile({{12, 0, {1}}, {12, 0, {1}}}, 8000, 17);
  EXPECT_EQ(decodeVag(odd.data(), odd.size())->pcm.size(), 56u) << "a partial block counts as one";
}

// A 1 kHz tone encoded with the best filter and shift per block (judged by
// this decoder), then decoded by both: the differences are reported.
TEST(VagDecode, ToneAgainstFfmpeg) {
  std::vector<int16_t> tone(28 * 200);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = int16_t(std::lround(20000 * std::sin(2 * M_PI * 1000 * i / 44100.0)));
  std::vector<Block> blocks;
  std::vector<int16_t> decodedSoFar;
  // Tries the 5 filters with 13 shifts for each block, 65 candidates, and keeps the one with the
  // smallest summed absolute error.
  for (size_t b = 0; b * 28 < tone.size(); ++b) {
    Block best;
    int64_t bestError = INT64_MAX;
    for (uint8_t filter = 0; filter <= 4; ++filter) {
      for (uint8_t shift = 0; shift <= 12; ++shift) {
        static constexpr int w[5][2] = {{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}};
        // The history comes from decoded output and not from the tone. The decoder predicts from
        // its own output too, so rounding errors are corrected in later samples instead of adding
        // up unseen.
        int32_t s1 = decodedSoFar.empty() ? 0 : decodedSoFar.back();
        int32_t s2 = decodedSoFar.size() < 2 ? 0 : decodedSoFar[decodedSoFar.size() - 2];
        Block candidate{shift, filter, std::vector<uint8_t>(28)};
        int64_t error = 0;
        for (int k = 0; k < 28; ++k) {
          // Must stay the same arithmetic as the decoder's, including division toward zero;
          // otherwise the errors compared here would not be those of the decoded block.
          const int32_t prediction = (w[filter][0] * s1 + w[filter][1] * s2 + 32) / 64;
          const int32_t scale = 1 << (12 - shift);
          int32_t n = int32_t(std::lround(double(tone[b * 28 + k] - prediction) / scale));
          // A nibble holds -8..7. A candidate whose scale is too small saturates here and loses
          // through its larger error.
          n = std::clamp(n, -8, 7);
          // Two's complement in four bits: -3 is stored as 13.
          candidate.nibbles[k] = uint8_t(n & 15);
          const int32_t out = std::clamp(n * scale + prediction, -32768, 32767);
          error += std::abs(out - tone[b * 28 + k]);
          s2 = s1;
          s1 = out;
        }
        // The strict comparison keeps the earlier candidate on a tie, so the lower filter wins,
        // then the lower shift.
        if (error < bestError) {
          bestError = error;
          best = candidate;
        }
      }
    }
    blocks.push_back(best);
    // Decodes from the first block again, since a block's result depends on the samples before it.
    decodedSoFar = decode(vagFile(blocks, 44100));
  }
  const auto file = vagFile(blocks, 44100);
  const std::vector<int16_t> ours = decode(file);
  const auto theirs = ffmpegDecode(file);
  ASSERT_TRUE(theirs.has_value());
  ASSERT_GE(theirs->size(), ours.size());
  int largest = 0, fromTone = 0;
  for (size_t i = 0; i < ours.size(); ++i) {
    largest = std::max(largest, std::abs(ours[i] - (*theirs)[i]));
    fromTone = std::max(fromTone, std::abs(ours[i] - tone[i]));
  }
  // The difference from ffmpeg is printed and recorded without a limit; the assertion below bounds
  // the distance from the tone.
  std::printf("1 kHz tone at 20000: largest difference from ffmpeg %d, from the tone %d\n", largest, fromTone);
  RecordProperty("largestDifferenceFromFfmpeg", largest);
  EXPECT_LT(fromTone, 2000) << "the encoder itself works";
}

// Runs the file stubs on a temporary folder served as host0. Host paths and captures outlive a
// single test, so both are put back in TearDown.
class VagFilingTest : public StubRuntimeTest {
 protected:
  void SetUp() override {
    StubRuntimeTest::SetUp();
    resetVagCaptures();
    saved = HostPaths::instance();
    HostPaths::instance().hostRoot = dir.path();
  }
  void TearDown() override {
    HostPaths::instance() = saved;
    resetVagCaptures();
    StubRuntimeTest::TearDown();
  }
  // Places the path with its terminating zero at guest address 0x1000 and returns the stub's
  // result, the descriptor on success.
  int32_t open(const std::string& name) {
    const std::string path = "host0:" + name;
    std::memcpy(rdram + 0x1000, path.c_str(), path.size() + 1);
    return v0(call(fioOpen, {0x1000, kFioRead}));
  }
  HostPaths saved;
  TempDir dir;
};

// The file has 48 + 400 * 16 = 6448 bytes, so reads of 2048 return 2048 three times, then 304,
// then 0. The first goes to 0x80200000, and the sample is expected under 0x200000, without the
// high address bit.
TEST_F(VagFilingTest, AFileReadInPiecesIsFiledAtItsCloseUnderTheFirstReadsAddress) {
  std::vector<Block> blocks;
  for (int i = 0; i < 400; ++i) blocks.push_back({uint8_t(i % 13), 0, everyNibble(i)});
  const auto file = vagFile(blocks, 32000);
  writeFile(dir.file("se.vag"), std::string(file.begin(), file.end()));
  const int32_t fd = open("se.vag");
  ASSERT_GE(fd, 3);
  const uint32_t d = static_cast<uint32_t>(fd);
  uint32_t at = 0x80200000;
  for (;;) {
    const int32_t n = v0(call(fioRead, {d, at, 2048}));
    ASSERT_GE(n, 0);
    if (n == 0) break;
    at += static_cast<uint32_t>(n);
  }
  {
    // The scope releases the mutex before fioClose, which files into this same cache.
    std::lock_guard lock(runtime->soundSamples.mutex);
    EXPECT_TRUE(runtime->soundSamples.byAddress.empty()) << "nothing before the close";
  }
  EXPECT_EQ(v0(call(fioClose, {d})), 0);
  SoundSampleCache& cache = runtime->soundSamples;
  std::lock_guard lock(cache.mutex);
  ASSERT_EQ(cache.byAddress.count(0x200000), 1u);
  EXPECT_EQ(cache.byAddress[0x200000].sample.pcm, decode(file));
  EXPECT_EQ(cache.byAddress[0x200000].sample.rate, 32000u);
  EXPECT_EQ(cache.lastCachedAddress, 0x200000u);
  ASSERT_EQ(cache.keysByVoice.size(), 1u);
  EXPECT_EQ(cache.keysByVoice[0], 0x200000u);
}

// The text in front is exactly 16 bytes, so the first read holds no magic and the second begins
// with it. The sample therefore belongs to 0x310000, and nothing is filed for 0x300000.
TEST_F(VagFilingTest, ACaptureStartsAtTheFirstReadWithTheMagic) {
  std::string bytes = "not a sound file";
  const auto file = vagFile({{12, 0, {5}}});
  bytes.append(file.begin(), file.end());
  writeFile(dir.file("mixed.bin"), bytes);
  const uint32_t d = static_cast<uint32_t>(open("mixed.bin"));
  EXPECT_EQ(v0(call(fioRead, {d, 0x300000, 16})), 16);
  // A short read: 4096 bytes are asked for and the remaining 64 arrive.
  EXPECT_EQ(v0(call(fioRead, {d, 0x310000, 4096})), static_cast<int32_t>(file.size()));
  call(fioClose, {d});
  std::lock_guard lock(runtime->soundSamples.mutex);
  ASSERT_EQ(runtime->soundSamples.byAddress.count(0x310000), 1u);
  EXPECT_EQ(runtime->soundSamples.byAddress.size(), 1u);
}

// Filing i uses address 0x20000000 + 0x100 * i and is found under 0x100 * i. The lists by voice
// hold 32 entries, so the 33rd filing pushes out i = 0: the front becomes 0x100 and the back 32 *
// 0x100 = 0x2000. The map by address still has the first one, at key 0.
TEST(VagFiling, TheThirtyThirdFilingLeavesRecentButNotByAddress) {
  SoundSampleCache cache;
  for (uint32_t i = 0; i < 33; ++i) {
    SoundSample s;
    s.pcm = {int16_t(i)};
    s.rate = 8000;
    fileSoundSample(cache, 0x20000000u + 0x100 * i, s);
  }
  EXPECT_EQ(cache.samplesByVoice.size(), 32u);
  ASSERT_EQ(cache.keysByVoice.size(), 32u);
  EXPECT_EQ(cache.keysByVoice.front(), 0x100u);
  EXPECT_EQ(cache.samplesByVoice.front().pcm[0], 1);
  EXPECT_EQ(cache.keysByVoice.back(), 0x2000u);
  EXPECT_EQ(cache.byAddress.size(), 33u);
  EXPECT_EQ(cache.byAddress.at(0).sample.pcm[0], 0);
  EXPECT_EQ(cache.lastCachedAddress, 0x2000u);
}

}  // namespace
}  // namespace zant::test
