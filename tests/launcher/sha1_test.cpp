/*
 * Checks the Sha1 class and sha1OfFile against digests written out in the tests, against Sha1
 * itself fed the same bytes in other pieces, and against the sha1sum program. digestOf, which
 * hashes a string in a single update, gives the value that several of the other ways are compared
 * with. Test data comes from fixed formulas or a fixed seed, so a failure repeats with the same
 * bytes. The last test also switches the implementation with usePortableSha1 and leaves the switch
 * at false.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "launcher/sha1.h"
#include "tests/launcher/sha1sum.h"
#include "tests/support/temp_dir.h"

using zant::launcher::Sha1;

namespace {
std::string digestOf(const std::string& s) {
  Sha1 d;
  d.update(s.data(), s.size());
  return d.hex();
}
}  // namespace

TEST(Sha1, KnownVectors) {
  EXPECT_EQ(digestOf(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(digestOf("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(digestOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  // 1000000 is 15625 blocks of 64 bytes exactly, so the padding falls into a block of its own.
  EXPECT_EQ(digestOf(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(Sha1, SplitsGiveTheSameDigest) {
  // Padding needs at least 9 bytes: 55 + 9 fills one 64-byte block, while 56 spills into a second.
  // 119 is the same edge one block later.
  for (size_t length : {55u, 56u, 63u, 64u, 65u, 119u, 128u, 200u}) {
    std::string text;
    for (size_t i = 0; i < length; ++i) text.push_back(char('a' + i % 26));
    const std::string whole = digestOf(text);
    Sha1 bytes;
    for (char c : text) bytes.update(&c, 1);
    EXPECT_EQ(bytes.hex(), whole) << length;
    for (size_t cut : {1u, 55u, 56u, 63u, 64u}) {
      // A longer cut would make length - cut wrap around. A cut equal to the length stays in and
      // makes the second update empty.
      if (cut > length) continue;
      Sha1 two;
      two.update(text.data(), cut);
      two.update(text.data() + cut, length - cut);
      EXPECT_EQ(two.hex(), whole) << length << " cut " << cut;
    }
  }
}

TEST(Sha1, OfFile) {
  zant::test::TempDir dir;
  // A missing file gives an empty string, an empty file the digest of no bytes.
  EXPECT_EQ(zant::launcher::sha1OfFile(dir.file("missing")), "");
  zant::test::writeFile(dir.file("empty"), "");
  EXPECT_EQ(zant::launcher::sha1OfFile(dir.file("empty")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // Larger than one 1 MiB read piece, and not a multiple of it.
  std::string big(0x100000 * 2 + 777, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 131 + 7);
  zant::test::writeFile(dir.file("big"), big);
  EXPECT_EQ(zant::launcher::sha1OfFile(dir.file("big")), digestOf(big));
}

// Our digest of data fed in pieces against sha1sum's digest of the same bytes.
TEST(Sha1, MatchesSha1sumOnSplitInputs) {
  zant::test::TempDir dir;
  // Must not be zero: the shifts and xors in next would then give zero for ever.
  uint32_t seed = 0x9E3779B9u;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return seed;
  };
  for (size_t length : {0u, 1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 127u, 128u, 4097u, 0x100000u + 3u}) {
    std::string data(length, '\0');
    for (char& c : data) c = char(next());
    const std::string file = dir.file("data" + std::to_string(length));
    zant::test::writeFile(file, data);
    const std::string want = zant::test::sha1sumOf(file);
    EXPECT_EQ(zant::launcher::sha1OfFile(file), want) << length;

    // Fixed cuts around the block and padding edges, then random piece sizes.
    std::vector<std::vector<size_t>> splits = {{1}, {55}, {56}, {63}, {64}, {65}, {64, 64}, {7, 57, 1}};
    std::vector<size_t> random;
    for (size_t done = 0; done < length;) {
      // From 0 to 299, so empty updates occur too. The last piece may reach past the end and is
      // clipped below.
      size_t piece = next() % 300;
      random.push_back(piece);
      done += piece;
    }
    splits.push_back(random);
    for (const std::vector<size_t>& pieces : splits) {
      Sha1 d;
      size_t at = 0;
      for (size_t p : pieces) {
        const size_t n = std::min(p, length - at);
        d.update(data.data() + at, n);
        at += n;
      }
      // Feeds what the listed pieces leave over: {7, 57, 1} covers 65 bytes, so of 4097 the last
      // 4032 go in here.
      d.update(data.data() + at, length - at);
      EXPECT_EQ(d.hex(), want) << length << " in " << pieces.size() << " pieces";
    }
  }
}

// The portable rounds and the processor's SHA instructions (where it has
// them) give the same digests, over whole-block runs and ragged pieces.
TEST(Sha1, PortableRoundsMatchTheProcessorsOwn) {
  std::string data(3 * 4096 + 77, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char((i * 2654435761u) >> 13);
  struct Mode {
    const char* name;
    bool portable;
  };
  for (const Mode& mode : {Mode{"portable", true}, Mode{"default", false}}) {
    SCOPED_TRACE(mode.name);
    zant::launcher::testing::usePortableSha1(mode.portable);
    EXPECT_EQ(digestOf("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(digestOf(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    zant::test::TempDir dir;
    zant::test::writeFile(dir.file("data"), data);
    const std::string want = zant::test::sha1sumOf(dir.file("data"));
    EXPECT_EQ(digestOf(data), want);
    Sha1 pieces;
    // The step runs 1, 4, 13, 40, 121, 364, 93 and stays within 1 to 1000, so the loop moves on
    // each time.
    for (size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 % 1000 + 1)
      pieces.update(data.data() + at, std::min(step, data.size() - at));
    EXPECT_EQ(pieces.hex(), want);
  }
  zant::launcher::testing::usePortableSha1(false);
}
