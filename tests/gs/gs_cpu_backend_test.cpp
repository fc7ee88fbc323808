/*
 * Checks GSCpuBackend one call at a time through its public interface, reading results from
 * memory, from the activity counters and from the change tracker's page stamps. Tests using the
 * fixture get a fresh back end and a zeroed buffer, but the two are not connected until the test
 * calls attachMemory. Stamp and counter checks compare against a value taken just before the call,
 * since both keep growing over a back end's life. The first test needs no object: it pins the
 * order of the virtual functions in GSRasterBackend.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "gs/gs_cpu_backend.h"

namespace {

// Slot of a virtual function in the vtable (Itanium C++ ABI: a pointer to a
// virtual member holds 1 + its byte offset).
template <typename F>
std::size_t slotOf(F member) {
  // The ABI stores such a pointer as two words, the function part and an adjustment to this; the
  // copy below relies on exactly that size.
  static_assert(sizeof(member) == 2 * sizeof(std::uintptr_t));
  std::uintptr_t raw[2];
  std::memcpy(raw, &member, sizeof raw);
  // With 8-byte pointers, the third entry lies at byte offset 16 and is held as 17, so (17 - 1) /
  // 8 gives slot 2.
  return (raw[0] - 1) / sizeof(void*);
}

TEST(BackendInterface, OperationsInSlotOrder) {
  // Slots 0 and 1 are the two destructor entries.
  const std::size_t slots[] = {
      slotOf(&GSRasterBackend::attachMemory), slotOf(&GSRasterBackend::reset),
      slotOf(&GSRasterBackend::drawPrimitive), slotOf(&GSRasterBackend::loadClut),
      slotOf(&GSRasterBackend::startTransfer), slotOf(&GSRasterBackend::upload),
      slotOf(&GSRasterBackend::finish), slotOf(&GSRasterBackend::textureFlush),
      slotOf(&GSRasterBackend::sync), slotOf(&GSRasterBackend::outputFrame),
      slotOf(&GSRasterBackend::fillRect), slotOf(&GSRasterBackend::readBack),
      slotOf(&GSRasterBackend::readPixel), slotOf(&GSRasterBackend::writePixel),
      slotOf(&GSRasterBackend::snapshotMemory), slotOf(&GSRasterBackend::transferStatus),
  };
  // The first listed operation must sit in slot 2 and the sixteenth in slot 17. A virtual function
  // inserted or moved among them shifts those behind it and fails here.
  for (std::size_t i = 0; i < std::size(slots); ++i) EXPECT_EQ(slots[i], i + 2) << "operation " << i + 2;
}

// Members are destroyed in reverse order, so the back end goes before the buffer it may still
// point to; keep vram declared first.
class CpuBackend : public ::testing::Test {
 protected:
  std::vector<std::uint8_t> vram = std::vector<std::uint8_t>(kGsLocalMemorySize, 0);
  std::unique_ptr<GSCpuBackend> backend = std::make_unique<GSCpuBackend>();
};

TEST_F(CpuBackend, ConstructedOnA64ByteBoundaryAndReset) {
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(backend.get()) % 64, 0u);
  EXPECT_EQ(backend->memory(), nullptr);
  EXPECT_TRUE(backend->pageCacheEmpty());
  // The internal reset stamped every page once.
  EXPECT_EQ(backend->changeTracking().changeStamp, 2u);
  EXPECT_EQ(backend->changeTracking().pageContentStamp[300], 2u);
}

TEST_F(CpuBackend, AttachNeedsFourMebibytesAndKeepsTheOldBindingOtherwise) {
  backend->attachMemory(vram.data(), kGsLocalMemorySize);
  std::vector<std::uint8_t> small(2 * 1024 * 1024);
  // The exception is caught by hand because its text is checked too, not just its type.
  try {
    backend->attachMemory(small.data(), static_cast<std::uint32_t>(small.size()));
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "GS CPU backend requires at least 4 MiB of VRAM");
  }
  // The refused call must change neither pointer nor size; a size check made after storing them
  // would fail here.
  EXPECT_EQ(backend->memory(), vram.data());
  EXPECT_EQ(backend->memorySize(), kGsLocalMemorySize);

  // Null detaches, whatever the size.
  backend->attachMemory(nullptr, 0);
  EXPECT_EQ(backend->memory(), nullptr);
  EXPECT_EQ(backend->memorySize(), 0u);
}

TEST_F(CpuBackend, WithoutMemoryNothingIsDoneAndReadsAreZero) {
  backend->attachMemory(nullptr, 0);
  GsPrimitive p;
  // Vertices are given so that the missing memory is the only reason left to drop the primitive.
  p.vertexCount = 3;
  backend->drawPrimitive(p);
  EXPECT_EQ(backend->activity().primitivesDrawn, 0u);
  backend->writePixel(GsPsm::CT32, 0, 1, 0, 0, 5);
  EXPECT_EQ(backend->readPixel(GsPsm::CT32, 0, 1, 0, 0), 0u);
  EXPECT_EQ(backend->readPixelCached(GsPsm::CT32, 0, 1, 0, 0), 0u);
  EXPECT_EQ(backend->readPixelRaw(GsPsm::CT32, 0, 1, 0, 0), 0u);
  // Starting with five bytes shows that the vector is emptied, not merely left alone.
  std::vector<std::uint8_t> snapshot(5, 1);
  backend->snapshotMemory(snapshot);
  EXPECT_TRUE(snapshot.empty());
}

TEST_F(CpuBackend, DrawPrimitiveTakesPrimitivesWithVertices) {
  backend->attachMemory(vram.data(), kGsLocalMemorySize);
  GsPrimitive p;
  backend->drawPrimitive(p);  // no vertices
  EXPECT_EQ(backend->activity().primitivesDrawn, 0u);
  p.vertexCount = 1;
  backend->drawPrimitive(p);
  EXPECT_EQ(backend->activity().primitivesDrawn, 1u);
}

TEST_F(CpuBackend, SyncWaitsOnlyForModesWithBitsBesidesBitOne) {
  struct Case {
    std::uint8_t mode;
    bool waits;
  };
  // Clearing bit one decides: 2 leaves 0 and only hands over, while 3 leaves 1 and waits.
  const Case cases[] = {{0, false}, {2, false}, {1, true}, {3, true}, {4, true}, {0x80, true}};
  for (const Case& c : cases) {
    // Held by value, so that the difference after the call counts this case alone.
    const GSCpuBackend::Activity before = backend->activity();
    backend->sync(c.mode);
    const GSCpuBackend::Activity after = backend->activity();
    EXPECT_EQ(after.fullFlushes - before.fullFlushes, c.waits ? 1u : 0u) << unsigned{c.mode};
    EXPECT_EQ(after.handOvers - before.handOvers, c.waits ? 0u : 1u) << unsigned{c.mode};
  }
  const std::uint64_t handOvers = backend->activity().handOvers;
  backend->finish();
  // Finishing hands queued work over once, as a sync that does not wait does.
  EXPECT_EQ(backend->activity().handOvers, handOvers + 1);
}

TEST_F(CpuBackend, TransferStatusWithoutATransfer) {
  const TransferStatus s = backend->transferStatus();
  EXPECT_EQ(s.state, 3u);
  EXPECT_EQ(s.pixels, 0u);
  EXPECT_EQ(s.done, 0u);
  EXPECT_EQ(s.bytesLeftToRead, 0u);
}

TEST_F(CpuBackend, WritePixelStampsItsPagesAndWrites) {
  backend->attachMemory(vram.data(), kGsLocalMemorySize);
  GsChangeTracker& t = backend->changeTracking();
  const std::uint64_t start = t.changeStamp;
  // Block 96 is the start of page 3 at 32 blocks a page, and x = 70 lies beyond the 64 pixels of a
  // CT32 page, hence page 4.
  backend->writePixel(GsPsm::CT32, 32 * 3, 0, 70, 0, 0xCAFEF00D);  // width 0 counts as 1 for the stamps
  EXPECT_EQ(t.changeStamp, start + 1);
  EXPECT_EQ(t.pageContentStamp[4], start + 1);  // page 3 + one page right
  EXPECT_EQ(t.pageRenderStamp[4], start + 1);
  EXPECT_EQ(t.pageWriteStamp[4], start + 1);
  EXPECT_EQ(t.pageContentStamp[5], start);
  EXPECT_EQ(backend->readPixel(GsPsm::CT32, 32 * 3, 0, 70, 0), 0xCAFEF00Du);

  // A start block inside a page stamps the page after it too.
  backend->writePixel(GsPsm::CT16, 32 * 9 + 1, 1, 0, 0, 7);
  EXPECT_EQ(t.pageContentStamp[9], start + 2);
  EXPECT_EQ(t.pageContentStamp[10], start + 2);

  // A negative coordinate stamps nothing but still writes (in its low 16 bits).
  backend->writePixel(GsPsm::CT32, 0, 1, 0, -1, 0x11223344);
  for (std::uint32_t p = 0; p < kGsPageCount; ++p) ASSERT_LE(t.pageWriteStamp[p], start + 2) << p;
  // In 16 bits, -1 is 0xFFFF, so reading at that row finds the value.
  EXPECT_EQ(backend->readPixelRaw(GsPsm::CT32, 0, 1, 0, 0xFFFF), 0x11223344u);
}

TEST_F(CpuBackend, CachedReadsAreStaleUntilTextureFlush) {
  backend->attachMemory(vram.data(), kGsLocalMemorySize);
  backend->writePixelRaw(GsPsm::T8, 0, 2, 3, 3, 0x41);
  EXPECT_EQ(backend->readPixelCached(GsPsm::T8, 0, 2, 3, 3), 0x41u);
  EXPECT_FALSE(backend->pageCacheEmpty());
  // The raw write goes past the page cache, so the copy made by the first cached read keeps the
  // old 0x41.
  backend->writePixelRaw(GsPsm::T8, 0, 2, 3, 3, 0x42);
  EXPECT_EQ(backend->readPixelCached(GsPsm::T8, 0, 2, 3, 3), 0x41u);
  backend->textureFlush();
  backend->textureFlush();  // harmless twice
  EXPECT_TRUE(backend->pageCacheEmpty());
  EXPECT_EQ(backend->readPixelCached(GsPsm::T8, 0, 2, 3, 3), 0x42u);
  // No GS pixel format has this code, and the cached read answers zero.
  EXPECT_EQ(backend->readPixelCached(0x09, 0, 2, 3, 3), 0u);
  // The cached read of 0x42 filled the cache again, so this reset has something to drop.
  backend->reset();
  EXPECT_TRUE(backend->pageCacheEmpty());
}

TEST_F(CpuBackend, ResetStampsEveryPageAndForgetsUploadedContent) {
  backend->attachMemory(vram.data(), kGsLocalMemorySize);
  GsChangeTracker& t = backend->changeTracking();
  // Nonzero values are planted by hand so that clearing them is visible.
  t.blockContentHash[77] = 123;
  t.blockGpuWordMask[77] = 1;
  t.blockGpuMaskStamp[77] = 9;
  const std::uint64_t before = t.changeStamp;
  backend->reset();
  EXPECT_EQ(t.changeStamp, before + 1);
  EXPECT_EQ(t.pageWriteStamp[0], before + 1);
  EXPECT_EQ(t.pageContentStamp[511], before + 1);
  EXPECT_EQ(t.blockContentHash[77], 0u);
  EXPECT_EQ(t.blockGpuWordMask[77], 0u);
  EXPECT_EQ(t.blockGpuMaskStamp[77], 0u);
  // The memory itself is not touched by a reset.
  backend->writePixelRaw(GsPsm::CT32, 0, 1, 0, 0, 99);
  backend->reset();
  EXPECT_EQ(backend->readPixelRaw(GsPsm::CT32, 0, 1, 0, 0), 99u);
}

TEST_F(CpuBackend, SnapshotCopiesAllMemory) {
  // The step is slightly more than 4096, so the marks drift through the 4 KiB pieces: offset 4099
  // holds 3, offset 8198 holds 6.
  for (std::size_t i = 0; i < vram.size(); i += 4099) vram[i] = static_cast<std::uint8_t>(i);
  backend->attachMemory(vram.data(), kGsLocalMemorySize);
  std::vector<std::uint8_t> snapshot;
  backend->snapshotMemory(snapshot);
  EXPECT_TRUE(snapshot == vram);
}

TEST_F(CpuBackend, PublishedMemoryIsProcessWide) {
  // The pointer outlives any one back end, so this holds only if earlier tests in the process put
  // null back, as this one does at its end.
  EXPECT_EQ(gsPublishedLocalMemory(), nullptr);
  gsPublishLocalMemory(vram.data());
  EXPECT_EQ(gsPublishedLocalMemory(), vram.data());
  gsPublishLocalMemory(nullptr);
  EXPECT_EQ(gsPublishedLocalMemory(), nullptr);
}

}  // namespace
