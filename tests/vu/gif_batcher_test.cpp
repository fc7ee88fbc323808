// The GIF path batcher: what an added packet records, what is dropped, and
// the order a flush hands packets to the sink in.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vu/gif_batcher_services.h"

namespace {

// One batch entry to add: path, kind of path-3 packet, DIRECTHL flag.
struct Item {
  uint8_t path;
  uint32_t flg = 0;  // of the first tag
  bool hl = false;
};

constexpr Item P1{1};
constexpr Item P2{2};
constexpr Item HL{2, 0, true};
constexpr Item IMG{3, 2};
constexpr Item OTHER{3, 0};

// A 16-byte packet: the tag's FLG and, in its high half, the item's index.
std::vector<uint8_t> packetFor(const Item& item, uint32_t index) {
  std::vector<uint8_t> p(16);
  const uint64_t lo = uint64_t(item.flg) << 58;
  std::memcpy(p.data(), &lo, 8);
  std::memcpy(p.data() + 8, &index, 4);
  return p;
}

class Batcher : public ::testing::Test {
 public:
  void SetUp() override {
    batcher.sink = [this](const uint8_t* data, uint32_t size) {
      uint32_t index;
      std::memcpy(&index, data + 8, 4);
      order.push_back(index);
      sizes.push_back(size);
    };
  }
  // Adds the items in order and flushes; the indexes in the sink's order.
  std::vector<uint32_t> flushOf(const std::vector<Item>& items) {
    order.clear();
    for (uint32_t i = 0; i < items.size(); ++i) {
      const std::vector<uint8_t> p = packetFor(items[i], i);
      batcher.add(items[i].path, p.data(), 16, items[i].hl);
    }
    batcher.flush();
    return order;
  }

  GifBatcher batcher;
  std::vector<uint32_t> order;
  std::vector<uint32_t> sizes;
};

TEST_F(Batcher, AddRecordsPathAndKind) {
  struct Case {
    const char* name;
    uint8_t path;
    uint32_t flg;
    bool hl;
    bool fromDirectHl, path3Image;
  } cases[] = {
      {"path 3 image", 3, 2, false, false, true},      {"path 3 flg 3 is no image", 3, 3, false, false, false},
      {"path 3 packed", 3, 0, false, false, false},    {"path 2 directhl", 2, 0, true, true, false},
      {"path 2 direct", 2, 2, false, false, false},    {"path 1 ignores the flag", 1, 2, true, false, false},
      {"path 3 ignores the flag", 3, 0, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    batcher.batch.clear();
    const std::vector<uint8_t> p = packetFor({c.path, c.flg, c.hl}, 7);
    batcher.add(c.path, p.data(), 16, c.hl);
    ASSERT_EQ(batcher.batch.size(), 1u);
    const GifBatchEntry& e = batcher.batch[0];
    EXPECT_EQ(e.path, c.path);
    EXPECT_EQ(e.fromDirectHl, c.fromDirectHl);
    EXPECT_EQ(e.path3Image, c.path3Image);
    EXPECT_EQ(e.bytes, p);
  }
}

TEST_F(Batcher, ShortNullAndSinklessPacketsAreDropped) {
  const std::vector<uint8_t> p = packetFor(OTHER, 1);
  batcher.add(3, p.data(), 15, false);
  batcher.add(3, nullptr, 16, false);
  EXPECT_TRUE(batcher.empty());
  batcher.flush();
  EXPECT_TRUE(order.empty());

  GifBatcher::Sink sink = batcher.sink;
  batcher.sink = nullptr;
  batcher.add(3, p.data(), 16, false);
  EXPECT_TRUE(batcher.empty());

  // A flush without a sink keeps what waits.
  batcher.sink = sink;
  batcher.add(3, p.data(), 16, false);
  batcher.sink = nullptr;
  batcher.flush();
  EXPECT_EQ(batcher.batch.size(), 1u);
  batcher.sink = sink;
  batcher.flush();
  EXPECT_EQ(order, std::vector<uint32_t>{1});
  EXPECT_TRUE(batcher.empty());
}

TEST_F(Batcher, EntriesAreCopiesAndEmptyOnesAreSkipped) {
  std::vector<uint8_t> p = packetFor(OTHER, 1);
  p.resize(48, 0xAB);
  batcher.add(3, p.data(), 48, false);
  p.assign(p.size(), 0);
  batcher.batch.push_back(GifBatchEntry{3, false, false, {}});
  batcher.flush();
  EXPECT_EQ(order, std::vector<uint32_t>{1});
  EXPECT_EQ(sizes, std::vector<uint32_t>{48});
}

struct OrderCase {
  std::string name;
  std::vector<Item> items;
  std::vector<uint32_t> expected;
};

class BatcherOrder : public Batcher, public ::testing::WithParamInterface<OrderCase> {};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

TEST_P(BatcherOrder, FlushHandsPacketsOutInThisOrder) {
  EXPECT_EQ(flushOf(GetParam().items), GetParam().expected);
  EXPECT_TRUE(batcher.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rule, BatcherOrder,
    ::testing::Values(OrderCase{"path1_goes_first", {OTHER, P1}, {1, 0}},
                      OrderCase{"direct_goes_before_an_image", {IMG, P2}, {1, 0}},
                      OrderCase{"directhl_stays_behind_an_image", {IMG, HL}, {0, 1}},
                      OrderCase{"directhl_goes_before_other_path3", {OTHER, HL}, {1, 0}},
                      OrderCase{"directhl_to_the_front_when_the_first_is_no_image", {OTHER, IMG, HL}, {2, 0, 1}},
                      OrderCase{"directhl_stops_behind_the_nearest_image", {IMG, OTHER, HL}, {0, 2, 1}},
                      OrderCase{"directhl_behind_images_on_both_sides", {IMG, OTHER, IMG, HL}, {0, 1, 2, 3}},
                      OrderCase{"path3_keeps_its_order", {OTHER, IMG, OTHER, IMG}, {0, 1, 2, 3}},
                      OrderCase{"paths_in_order", {IMG, P2, P1}, {2, 1, 0}},
                      OrderCase{"one_entry", {OTHER}, {0}}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return info.param.name; });

// Batches above 32 entries go through the merge of sorted runs; for the
// batches that occur (path-3 packets and one packet of path 1 or 2) the
// order is the same as below 32 wherever the rule settles it.
TEST_F(Batcher, LongBatchesKeepThePath3OrderAndMoveTheLastPacket) {
  struct Case {
    const char* name;
    size_t path3;
    Item last;
    bool images;  // alternate IMAGE and other path-3 packets
  } cases[] = {
      {"33 with path 1", 32, P1, true},
      {"41 with path 1", 40, P1, true},
      {"65 with direct", 64, P2, true},
      {"70 with directhl and no images", 69, HL, false},
      {"200 with path 1", 199, P1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Item> items;
    for (size_t i = 0; i < c.path3; ++i) items.push_back(c.images && i % 3 == 1 ? IMG : OTHER);
    items.push_back(c.last);
    std::vector<uint32_t> expected{static_cast<uint32_t>(c.path3)};
    for (uint32_t i = 0; i < c.path3; ++i) expected.push_back(i);
    EXPECT_EQ(flushOf(items), expected);
  }
}

// A long batch of mixed paths comes out ordered by path, each path in its
// submission order (the merges are stable).
TEST_F(Batcher, LongMixedBatchIsStableByPath) {
  std::vector<Item> items;
  const Item cycle[] = {OTHER, P2, P1, OTHER, P1, P2, OTHER};
  for (int i = 0; i < 150; ++i) items.push_back(cycle[(i * 5 + i / 7) % 7]);
  std::vector<uint32_t> expected;
  for (uint8_t path : {1, 2, 3})
    for (uint32_t i = 0; i < items.size(); ++i)
      if (items[i].path == path) expected.push_back(i);
  EXPECT_EQ(flushOf(items), expected);
}

}  // namespace
