#include <gtest/gtest.h>

#include <random>

#include "launcher/lzari.h"
#include "tests/launcher/lzari_encoder.h"

using zant::launcher::lzariDecode;
using zant::test::LzariToken;

namespace {
std::vector<uint8_t> decoded(const std::vector<uint8_t>& in, size_t n, bool* ok = nullptr) {
  std::vector<uint8_t> out;
  const bool good = lzariDecode(in.data(), in.size(), n, out);
  if (ok) *ok = good;
  return out;
}
}  // namespace

// A stream of zero bits, worked through by hand: the first symbol is the
// 60-byte match at the ring's far end (zeros, stored behind the spaces), its
// position costs 14 bits after the symbol's 8 and the 17 of the start, five
// bytes in all. Each following symbol is the literal that the model update
// has just moved to the last place: 00, 01, 02, 03, taking the stream to 6,
// 7, 8 and 9 bytes.
TEST(Lzari, ZeroBitsDecodeAsWorkedOutByHand) {
  struct Case {
    size_t inputBytes;
    size_t outputLength;
    bool ok;
  };
  const Case cases[] = {
      {0, 1, true},  {0, 60, true}, {0, 61, true},  {0, 63, true},
      {0, 64, false},  // the ninth byte past the end
      {1, 64, true},  {1, 65, false}, {40, 65, true},
  };
  std::vector<uint8_t> want(60, 0);
  for (uint8_t b : {0, 1, 2, 3, 4}) want.push_back(b);
  for (const Case& c : cases) {
    bool ok = false;
    const auto out = decoded(std::vector<uint8_t>(c.inputBytes, 0), c.outputLength, &ok);
    EXPECT_EQ(ok, c.ok) << c.inputBytes << " bytes for " << c.outputLength;
    ASSERT_EQ(out.size(), c.outputLength) << "what was decoded stays in the output";
    EXPECT_TRUE(std::equal(out.begin(), out.end(), want.begin())) << c.outputLength;
  }
}

TEST(Lzari, EmptyOutputNeedsNoInput) {
  std::vector<uint8_t> out{1, 2, 3};
  EXPECT_TRUE(lzariDecode(nullptr, 0, 0, out));
  EXPECT_TRUE(out.empty());
  const std::vector<uint8_t> junk{0xFF, 0x13};
  EXPECT_TRUE(lzariDecode(junk.data(), junk.size(), 0, out));
  EXPECT_TRUE(out.empty());
}

TEST(Lzari, TokenStreamsRoundTrip) {
  using T = LzariToken;
  struct Case {
    const char* what;
    std::vector<T> tokens;
  };
  const Case cases[] = {
      {"literals", {T::lit('S'), T::lit('K'), T::lit(0), T::lit(255)}},
      {"a match before any literal reads the spaces", {T::copy(100, 60), T::lit('x')}},
      {"a match reaching into the zero tail", {T::copy(29, 40)}},
      {"a match across the ring's wrap", {T::lit('a'), T::lit('b'), T::copy(61, 10)}},
      {"a match that reads what it writes", {T::lit('a'), T::lit('b'), T::copy(1, 60), T::copy(0, 3)}},
      {"the longest and shortest positions", {T::lit('q'), T::copy(4095, 3), T::copy(0, 59)}},
  };
  for (const Case& c : cases) {
    const auto stream = zant::test::lzariEncodeTokens(c.tokens);
    const auto want = zant::test::lzariExpand(c.tokens);
    bool ok = false;
    EXPECT_EQ(decoded(stream, want.size(), &ok), want) << c.what;
    EXPECT_TRUE(ok) << c.what;
  }
}

TEST(Lzari, LastMatchStopsAtTheOutputLength) {
  using T = LzariToken;
  const std::vector<T> tokens{T::lit('z'), T::copy(0, 60)};
  const auto stream = zant::test::lzariEncodeTokens(tokens);
  const auto full = zant::test::lzariExpand(tokens);
  for (size_t n : {2u, 30u, 60u, 61u}) {
    bool ok = false;
    const auto out = decoded(stream, n, &ok);
    EXPECT_TRUE(ok) << n;
    EXPECT_EQ(out, std::vector<uint8_t>(full.begin(), full.begin() + ptrdiff_t(n))) << n;
  }
}

// The model halves its counts when their total reaches 0x7FFF: in the update
// of the 32,454th symbol. Streams well past that stay in step only when the
// halving happens at that symbol and in that way.
TEST(Lzari, StaysInStepAcrossTheFrequencyHalving) {
  std::mt19937 rng(7);
  std::vector<LzariToken> tokens;
  for (int i = 0; i < 70000; ++i) {
    const unsigned roll = rng() % 16;
    if (roll == 0) tokens.push_back(LzariToken::copy(rng() % 4096, 3 + rng() % 58));
    else tokens.push_back(LzariToken::lit(uint8_t(roll < 8 ? 'e' + roll : rng())));
  }
  const auto stream = zant::test::lzariEncodeTokens(tokens);
  const auto want = zant::test::lzariExpand(tokens);
  bool ok = false;
  EXPECT_EQ(decoded(stream, want.size(), &ok), want);
  EXPECT_TRUE(ok);

  // Exactly at the edge: 32,453 literals, then symbols whose meaning depends
  // on the halved table.
  std::vector<LzariToken> edge;
  for (int i = 0; i < 32460; ++i) edge.push_back(LzariToken::lit(uint8_t(i % 7 == 0 ? 'a' : i % 251)));
  edge.push_back(LzariToken::copy(5, 17));
  const auto edgeStream = zant::test::lzariEncodeTokens(edge);
  const auto edgeWant = zant::test::lzariExpand(edge);
  EXPECT_EQ(decoded(edgeStream, edgeWant.size()), edgeWant);
}

TEST(Lzari, GreedyEncodedDataRoundTrips) {
  std::string text;
  for (int i = 0; i < 60; ++i) text += "Skorvanhel save block " + std::to_string(i % 9) + "\n";
  std::vector<uint8_t> data(text.begin(), text.end());
  for (int i = 0; i < 300; ++i) data.push_back(uint8_t(i * 37));
  data.insert(data.end(), 500, 0);
  const auto stream = zant::test::lzariEncode(data);
  EXPECT_LT(stream.size(), data.size());
  bool ok = false;
  EXPECT_EQ(decoded(stream, data.size(), &ok), data);
  EXPECT_TRUE(ok);
}

TEST(Lzari, AStreamCutShortFails) {
  std::vector<uint8_t> data;
  std::mt19937 rng(3);
  for (int i = 0; i < 2000; ++i) data.push_back(uint8_t(rng()));
  const auto stream = zant::test::lzariEncode(data);
  std::vector<uint8_t> out;
  EXPECT_FALSE(lzariDecode(stream.data(), stream.size() / 2, data.size(), out));
  EXPECT_LT(out.size(), data.size());
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 100, data.begin())) << "what came before the cut is right";
}
