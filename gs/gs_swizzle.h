#pragma once

// Addressing of GS local memory: where pixel (x, y) of a buffer lies, for each
// storage format, its base block pointer and its width; and the per-format
// pixel readers and writers built on it.
//
// Units: a block pointer (BP) counts 256-byte blocks, a buffer width (BW)
// counts 64-pixel units. Local memory is 512 pages of 8 KiB, 32 blocks each.
// Every address is taken modulo 4 MiB.

#include <cstdint>

#include "gs/gs_types.h"

// A one-page copy of local memory for the cached readers.
struct GsPageCache {
  alignas(64) std::uint8_t bytes[kGsPageBytes];
  std::uint32_t key = 0xFFFFFFFFu;  // byte address of the cached page; all ones = empty

  void invalidate() { key = 0xFFFFFFFFu; }
};

// The addressing descriptor of one buffer in one storage format.
struct GsSwizzle {
  const std::uint16_t* table = nullptr;  // the format's arrangement for the start block; null = none
  std::uint32_t basePage = 0;            // BP >> 5
  std::uint32_t widthInPages = 1;
  std::uint8_t pageWidthLog2 = 6;
  std::uint8_t pageHeightLog2 = 5;
  std::uint8_t unitsPerPageLog2 = 11;
  std::uint8_t bitsPerPixel = 32;
  std::uint8_t spansTwoPages = 0;        // the buffer starts inside a page

  static GsSwizzle make(std::uint32_t psm, std::uint32_t bp, std::uint32_t bw);
  // The page a buffer based at block bp starts in. Of two buffers with one
  // format and width whose bases lie at the same block of their pages, the
  // swizzles differ only by it.
  static std::uint32_t basePageOf(std::uint32_t bp) { return bp >> 5; }
  static bool sameBlockInPage(std::uint32_t bp, std::uint32_t otherBp) { return ((bp ^ otherBp) & 31) == 0; }

  // Unit (word, 16-bit half, byte or nibble) of pixel (x, y), counted from the
  // start of local memory, not yet wrapped. Needs a table.
  std::uint32_t unitAt(std::uint32_t x, std::uint32_t y) const {
    const std::uint32_t page = basePage + widthInPages * (y >> pageHeightLog2) + (x >> pageWidthLog2);
    const std::uint32_t inPage = ((y & ((1u << pageHeightLog2) - 1)) << pageWidthLog2) |
                                 (x & ((1u << pageWidthLog2) - 1));
    return (page << unitsPerPageLog2) + table[inPage];
  }

  // Byte address of pixel (x, y) modulo 4 MiB (for 4-bit units the byte that
  // holds the nibble; for T8H/T4HL/T4HH the word's first byte).
  std::uint32_t byteAddress(std::uint32_t x, std::uint32_t y) const {
    return ((unitAt(x, y) * bitsPerPixel) >> 3) & (kGsLocalMemorySize - 1);
  }
};

// The swizzle last made at one place that makes them often (a job's frame,
// depth or texture). A swizzle depends only on (psm, bp, bw) and on the
// arrangement tables, which never change once built, so a kept one never
// goes stale: nothing invalidates it. Owned like its owner's other state
// (the back end's: the drawing thread, under its lock).
struct GsSwizzleSlot {
  GsSwizzle swizzle;
  std::uint32_t psm = 0, bp = 0, bw = 0;
  bool filled = false;

  const GsSwizzle& get(std::uint32_t psmNow, std::uint32_t bpNow, std::uint32_t bwNow) {
    if (!filled || psmNow != psm || bpNow != bp || bwNow != bw) [[unlikely]] {
      // A base moved by whole pages (a texture change, mostly) moves only
      // the page; the rest needs the whole swizzle.
      if (filled && psmNow == psm && bwNow == bw && swizzle.table && GsSwizzle::sameBlockInPage(bpNow, bp))
        swizzle.basePage = GsSwizzle::basePageOf(bpNow);
      else
        swizzle = GsSwizzle::make(psmNow, bpNow, bwNow);
      psm = psmNow;
      bp = bpNow;
      bw = bwNow;
      filled = true;
    }
    return swizzle;
  }
};

// True for the 13 storage formats that have an arrangement.
bool gsHasArrangement(std::uint32_t psm);

// Builds every arrangement table for every start block, once per process.
// GsSwizzle::make and the getters below call it.
void gsBuildAddressingTables();

// Pixel access functions. They read only the low 16 bits of BP, BW, x and y.
using GsPixelReader = std::uint32_t (*)(const std::uint8_t* memory, std::uint32_t bp, std::uint32_t bw,
                                        std::uint32_t x, std::uint32_t y);
using GsPixelWriter = void (*)(std::uint8_t* memory, std::uint32_t bp, std::uint32_t bw, std::uint32_t x,
                               std::uint32_t y, std::uint32_t value);
// Reads through the one-page cache when one is given, else straight from memory.
using GsCachedPixelReader = std::uint32_t (*)(const std::uint8_t* memory, std::uint32_t bp, std::uint32_t bw,
                                              std::uint32_t x, std::uint32_t y, GsPageCache* cache);
// Row forms: `count` pixels of row y from column x, one 32-bit value per pixel
// (the format's low bits), for bulk work.
using GsRowWriter = void (*)(std::uint8_t* memory, std::uint32_t bp, std::uint32_t bw, std::uint32_t x,
                             std::uint32_t y, std::uint32_t count, const std::uint32_t* values);
using GsRowReader = void (*)(const std::uint8_t* memory, std::uint32_t bp, std::uint32_t bw, std::uint32_t x,
                             std::uint32_t y, std::uint32_t count, std::uint32_t* values);

// The functions of a PSM (taken modulo 64). Formats without an arrangement
// read 0 and write nothing.
GsPixelReader gsPixelReader(std::uint32_t psm);
GsPixelWriter gsPixelWriter(std::uint32_t psm);
GsCachedPixelReader gsCachedPixelReader(std::uint32_t psm);
GsRowWriter gsRowWriter(std::uint32_t psm);
GsRowReader gsRowReader(std::uint32_t psm);
