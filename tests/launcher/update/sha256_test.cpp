/*
 * Holds a streaming SHA-256 to fixed digests and to what sha256sum gives for generated files. The
 * fixture's flag sets a switch outside the object before a test and sets it back after, so the
 * same checks run on both implementations. A helper hashes a whole string in one update; the split
 * test feeds the same bytes in pieces and expects the one outside digest both ways.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "launcher/update/sha256.h"
#include "tests/launcher/sha1sum.h"
#include "tests/support/temp_dir.h"

using zant::launcher::Sha256;

namespace {

std::string digestOf(const std::string& s) {
  Sha256 d;
  d.update(s.data(), s.size());
  return d.hexDigest();
}

// Every case runs on the portable rounds and on the default choice, which
// is the processor's SHA instructions where it has them.
class Sha256Rounds : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { zant::launcher::testing::usePortableSha256(GetParam()); }
  void TearDown() override { zant::launcher::testing::usePortableSha256(false); }
};

}  // namespace

TEST_P(Sha256Rounds, KnownVectors) {
  struct Case {
    std::string text;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) EXPECT_EQ(digestOf(c.text), c.digest) << c.text.size() << " bytes";
}

// Our digest of data fed in pieces against sha256sum's digest of the same
// bytes, around the block and padding edges and over many whole blocks.
TEST_P(Sha256Rounds, MatchesSha256sumOnSplitInputs) {
  zant::test::TempDir dir;
  // This xorshift state must not be zero, which would yield nothing but zeros; the fixed start
  // repeats the same bytes and pieces in every run.
  uint32_t seed = 0x2545F491u;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return seed;
  };
  // Padding takes at least 9 bytes of a 64-byte block, so 55 bytes still fit in one block and 56
  // need a second; 119 and 120 are the same edge one block later.
  for (size_t length : {1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 127u, 128u, 4097u, 0x100000u + 3u}) {
    std::string data(length, '\0');
    for (char& c : data) c = char(next());
    const std::string file = dir.file("data" + std::to_string(length));
    zant::test::writeFile(file, data);
    const std::string want = zant::test::sha256sumOf(file);
    EXPECT_EQ(digestOf(data), want) << length;

    // A list covers only the start of longer data. In {7, 57, 1} the first two fill a block
    // together, 7 + 57 = 64, and the 1 opens the next.
    std::vector<std::vector<size_t>> splits = {{1}, {55}, {56}, {63}, {64}, {65}, {64, 64}, {7, 57, 1}};
    std::vector<size_t> random;
    for (size_t done = 0; done < length;) {
      // A piece can be 0, so empty updates are fed too, and the last can run past the end, which
      // the min below cuts off.
      size_t piece = next() % 300;
      random.push_back(piece);
      done += piece;
    }
    splits.push_back(random);
    for (const std::vector<size_t>& pieces : splits) {
      Sha256 d;
      size_t at = 0;
      for (size_t p : pieces) {
        const size_t n = std::min(p, length - at);
        d.update(data.data() + at, n);
        at += n;
      }
      // The rest may be empty: for length 1 and the split {55}, min gives 1 and this update gets 0
      // bytes.
      d.update(data.data() + at, length - at);
      EXPECT_EQ(d.hexDigest(), want) << length << " in " << pieces.size() << " pieces";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rounds, Sha256Rounds, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Portable" : "Default");
                         });
