#include "gs/gs_texture_copies.h"

#include <cstring>

#include "gs/gs_cpu_backend.h"
#include "gs/gs_gpu_bridge.h"
#include "gs/gs_raster_job.h"
#include "gs/gs_reference.h"

namespace {

constexpr std::uint64_t kDecodeKeyConstant = 0x243F6A8885A308D3ull;
constexpr std::uint64_t kClutHashSeed = 0x13198A2E03707344ull;

bool isIndexedClass(std::uint8_t texelClass) { return texelClass >= 3 && texelClass <= 7; }
bool isFourBitClass(std::uint8_t texelClass) { return texelClass >= 5 && texelClass <= 7; }
bool isClut16(std::uint8_t cpsm) { return cpsm == GsPsm::CT16 || cpsm == GsPsm::CT16S; }

std::uint64_t clutWord(const std::uint16_t* clut, std::uint32_t firstEntry) {
  std::uint64_t word;
  std::memcpy(&word, clut + firstEntry, sizeof word);
  return word;
}

}  // namespace

std::uint64_t gsWholeClutHash(GSCpuBackend& backend) {
  if (backend.wholeClutHashGeneration != backend.clutGeneration) {
    std::uint64_t c = kClutHashSeed;
    for (std::uint32_t entry = 0; entry < 512; entry += 4) c = gsMix29(c, clutWord(backend.clut, entry));
    backend.wholeClutHash = c;
    backend.wholeClutHashGeneration = backend.clutGeneration;
  }
  return backend.wholeClutHash;
}

std::uint64_t textureDecodeKey(GSCpuBackend& backend, const RasterJob& job) {
  std::uint64_t result = kDecodeKeyConstant;
  if (isIndexedClass(job.texelClass)) {
    std::uint64_t d = (std::uint64_t{job.cpsm} << 8 | job.csm) << 8 | job.csa;
    if (isFourBitClass(job.texelClass)) {
      d += std::uint64_t{1} << 32;
      // The 16 entries at CSA: 32 bytes, and for a 32-bit CLUT the 32 bytes
      // of their upper halves 512 bytes further on.
      const std::uint16_t* clut = backend.clutEntries();
      const std::uint32_t first = isClut16(job.cpsm) ? (job.csa % 32u) * 16 : (job.csa % 16u) * 16;
      for (std::uint32_t e = 0; e < 16; e += 4) d = gsMix29(d, clutWord(clut, first + e));
      if (!isClut16(job.cpsm))
        for (std::uint32_t e = 0; e < 16; e += 4) d = gsMix29(d, clutWord(clut, 256 + first + e));
    } else {
      d = gsHashMix(d ^ gsWholeClutHash(backend));
    }
    result = gsHashMix(d ^ kDecodeKeyConstant);
  }
  if (job.texelClass != 0) {
    const std::uint64_t texa = (std::uint64_t{job.ta0} << 8 | job.ta1) << 8 | job.aem;
    result = gsHashMix(result ^ texa);
  }
  return result;
}

const std::uint32_t* findOrBuildPalette(GSCpuBackend& backend, const RasterJob& job) {
  const std::uint64_t key = textureDecodeKey(backend, job);
  auto& palettes = backend.paletteMap.palettes;
  if (auto it = palettes.find(key); it != palettes.end()) return it->second.get();
  if (palettes.size() >= kGsPaletteMapLimit) {
    // Queued jobs may still read these palettes on raster threads: they are
    // finished before the map lets go of them.
    backend.flushRasterPool("sync");
    palettes.clear();
  }
  const std::uint32_t count = isFourBitClass(job.texelClass) ? 16 : 256;
  auto colours = std::make_unique<std::uint32_t[]>(count);
  for (std::uint32_t i = 0; i < count; ++i)
    colours[i] = referenceClutLookup(backend, *job.context, i, job.cpsm, job.csm, job.csa, job.texturePsm);
  const std::uint32_t* result = colours.get();
  palettes.emplace(key, std::move(colours));
  return result;
}

void trimDecodedCopies(GSCpuBackend& backend) {
  GsDecodedCopyCache& cache = backend.decodedCopies;
  constexpr std::uint64_t kLimit = 0x10000000, kKeep = 0x8000000;
  if (cache.totalBytes <= kLimit) return;
  backend.flushRasterPool("sync");
  ++cache.generation;
  for (const std::uint64_t age : {2000000ull, 200000ull, 20000ull, 2000ull}) {
    if (cache.totalBytes <= kKeep) break;
    for (auto it = cache.copies.begin(); it != cache.copies.end();) {
      if (it->second->lastUse + age < cache.uses) {
        if (it->second->gpuSurface != 0 && backend.gpuBridge) backend.gpuBridge->destroySurface(it->second->gpuSurface);
        cache.totalBytes -= it->second->bytes;
        it = cache.copies.erase(it);
      } else {
        ++it;
      }
    }
  }
}

const GsDecodedCopy* findBlockCopy(GSCpuBackend&, RasterJob&, std::uint64_t, std::uint64_t,
                                   std::atomic<std::uint64_t>& missCounter) {
  missCounter.fetch_add(1, std::memory_order_relaxed);
  return nullptr;
}
