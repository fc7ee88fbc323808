#pragma once

// The disc layer's sectors: its process-wide drive state, the size of the
// configured disc image, the host files that have been given pseudo sector
// numbers (LBNs) far beyond the image, and sector reads from whichever of
// them holds an LBN. A sector is 2048 bytes. The state is process-wide and
// never reset as a whole; one lock, cdvdMutex(), guards it together with
// the image index and the loose indexes.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zant::disc {

inline constexpr uint32_t kCdSectorBytes = 2048;
inline constexpr uint32_t kFirstPseudoLbn = 0x100000;
inline constexpr uint32_t kPseudoLbnCeiling = 0xF0000000;
inline constexpr uint32_t kNoStreamEnd = 0xFFFFFFFF;

// The disc layer's lock. Every function of the layer takes it itself, so
// the library stubs, streaming and the debugger's snapshot may call them
// from any thread; a caller holds it across several calls that must agree
// (a stub's whole body) and while it touches cdvdState() or an index
// directly, and never across a wait of a guest thread. Recursive for that
// reason: the layer's functions call one another under it.
std::recursive_mutex& cdvdMutex();
using CdvdLock = std::lock_guard<std::recursive_mutex>;

struct CdvdState {
  bool initialised = false;
  int32_t lastError = 0;      // of the last sector read or search: 0 or -1
  uint32_t mediaMode = 0;
  uint32_t position = 0;      // the drive's current LBN
  uint32_t streamEnd = kNoStreamEnd;
  uint32_t nextPseudoLbn = kFirstPseudoLbn;
};
// Hold cdvdMutex() while using it.
CdvdState& cdvdState();

// A host file with its sector range: registered files and, for the search,
// files of the image.
struct CdFileRecord {
  std::filesystem::path hostPath;
  uint32_t size = 0;  // 0xFFFFFFFF for 4 GiB and more
  uint32_t firstLbn = 0;
  uint32_t sectors = 0;  // at least 1
};

// The configured image's sector count (its size / 2048); false without an
// image or when it cannot be measured. The size is measured once per path;
// a failed measurement is tried again at the next call.
bool cdImageSectors(uint64_t& sectors);

// Raises the next pseudo LBN to the image's sector count + 16 (at most
// 0xF0000000), so that files registered from now on lie beyond the image.
void keepPseudoLbnsPastImage();

// Gives the host file pseudo LBNs (one free sector after it) and enters it
// under the key. A key already registered keeps its record, which is
// returned. False (last error -1) when the file cannot be measured.
bool registerCdFile(const std::string& key, const std::filesystem::path& host, CdFileRecord& record);
std::optional<CdFileRecord> findRegisteredCdFile(const std::string& key);

// Reads `bytes` bytes of sectors from `lbn` into `destination` from the
// registered file or the image that holds it; what the source does not have
// reads as zeros. Sets the last error; false when no source holds the LBN,
// the request leaves the image, or the file cannot be read.
bool readCdSectors(uint32_t lbn, uint32_t count, void* destination, uint32_t bytes);
bool isCdLbnReadable(uint32_t lbn);

// The image size cache: the path measured, its size (-1 when measuring
// failed) and whether it is valid.
struct CdImageSize {
  std::filesystem::path path;
  int64_t bytes = -1;
  bool valid = false;
};
CdImageSize cdImageSizeCache();
// Every registered file with its key, by first LBN.
std::vector<std::pair<std::string, CdFileRecord>> registeredCdFiles();

// Back to the state at process start, the registered files forgotten (tests).
void resetCdFiles();

}  // namespace zant::disc
