// The AOT block profile and the program profile, and their process-wide
// instances.

#include "vu/vu_coverage_profiles.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/fnv1a.h"
#include "vu/vu_host.h"

namespace {

// 16384 bytes at 8 bytes a pair make 2048 pairs, the size of the jump-target bitmap and the reason
// for the 2047 mask on its index.
constexpr uint32_t kVu1MicroBytes = 16384;

// One bit per pair index of VU1 micro memory, for the microcode (write
// counter) of one profile object.
struct JumpTargets {
  // Profile serials start at 1, so the 0 of a fresh thread's map matches no profile and the first
  // use resets it.
  uint64_t profileSerial = 0;
  uint64_t writeCounter = 0;
  uint64_t seen[2048 / 64] = {};
};

thread_local constinit JumpTargets tJumpTargets{};

constinit std::atomic<uint64_t> gProfileSerials{0};

std::string hashText(uint64_t hash) {
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, hash);
  return text;
}

}  // namespace

VuAotBlockProfile::VuAotBlockProfile(std::string path) : path_(std::move(path)) {}

void VuAotBlockProfile::record(bool vu1, const uint8_t* bytes) {
  std::lock_guard<std::mutex> hold(lock_);
  // The flag is set before the open, so a failed open is not tried again: later calls leave at the
  // stream test below.
  if (!opened_) {
    opened_ = true;
    out_.open(path_, std::ios::out | std::ios::trunc);
  }
  if (!out_) return;
  if (blocks_.empty()) out_ << "VU-BLOCKS 1\n";
  Key key;
  // The unit is part of the key, so the same 32 bytes run on both units give two lines.
  key[0] = vu1 ? 1 : 0;
  std::memcpy(key.data() + 1, bytes, 32);
  if (!blocks_.insert(key).second) return;
  // The longest line is the unit digit plus four times a space and 16 hex digits, 69 characters,
  // so it fits with its terminator.
  char line[96];
  int at = std::snprintf(line, sizeof line, "%u", vu1 ? 1u : 0u);
  for (unsigned k = 0; k < 4; ++k) {
    uint64_t word;
    std::memcpy(&word, bytes + 8 * k, 8);
    at += std::snprintf(line + at, sizeof line - static_cast<size_t>(at), " %" PRIx64, word);
  }
  out_ << line << '\n';
  out_.flush();
}

VuProgramProfile::VuProgramProfile(std::string folder, VuProgramTableView table)
    : folder_(std::move(folder)), table_(table), serial_(gProfileSerials.fetch_add(1) + 1) {}

void VuProgramProfile::recordUnknownProgram(const uint8_t* micro, uint32_t size, uint32_t pc) {
  if (folder_.empty() || micro == nullptr) return;
  std::lock_guard<std::mutex> hold(lock_);
  const uint64_t hash = zant::fnv1a(micro, size);
  // The pair goes into the set before any file is written, so a failed write is not repeated for
  // it in this object's life.
  if (!recorded_.emplace(hash, pc).second) return;

  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(folder_, ec);
  const std::string hex = hashText(hash);
  const fs::path image = fs::path(folder_) / ("vu1-" + hex + ".code");
  std::error_code statusError;
  // The link itself is examined, not its target, so even a dangling link counts as an existing
  // image and is not written through.
  const fs::file_status status = fs::symlink_status(image, statusError);
  if (statusError || !fs::exists(status)) {
    std::ofstream out(image, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(micro), static_cast<std::streamsize>(size));
  }
  // Appending keeps the lines of earlier processes, so an entry can appear again after a restart.
  std::ofstream entries(fs::path(folder_) / "entries.txt", std::ios::out | std::ios::app);
  char pcText[16];
  std::snprintf(pcText, sizeof pcText, "%x", static_cast<unsigned>(pc));
  entries << hex << ' ' << pcText << '\n';
}

void VuProgramProfile::markPairExecuted(PS2Memory* owner, uint32_t targetPc) {
  if (owner == nullptr || folder_.empty()) return;
  const auto query = vuHost().ownerUnit;
  if (query == nullptr) return;
  const VuOwnerUnit unit = query(owner, 1);
  if (unit.microMemory == nullptr) return;
  const uint64_t counter = unit.microcodeWrites != nullptr ? unit.microcodeWrites->load(std::memory_order_relaxed) : 0;

  JumpTargets& map = tJumpTargets;
  // A map filled for another profile or for older microcode says nothing about this one, so it is
  // cleared before the test.
  if (map.profileSerial != serial_ || map.writeCounter != counter) {
    map.profileSerial = serial_;
    map.writeCounter = counter;
    std::memset(map.seen, 0, sizeof map.seen);
  }
  // For example, targetPc 0x208 gives index 65: bit 1 of seen[1].
  const uint32_t index = (targetPc / 8) & 2047;
  const uint64_t bit = 1ull << (index & 63);
  if ((map.seen[index / 64] & bit) != 0) return;
  // The bit is set whatever the lookup finds, so covered targets skip the search next time too.
  map.seen[index / 64] |= bit;

  const auto* pairs = reinterpret_cast<const uint64_t*>(unit.microMemory);
  if (findPrecompiledProgram(pairs, kVu1MicroBytes, targetPc, counter, table_) == nullptr) {
    recordUnknownProgram(unit.microMemory, kVu1MicroBytes, targetPc);
  }
}

namespace VuProfile {

namespace {

VuProgramProfile& programProfile() {
  static VuProgramProfile profile(programFolder());
  return profile;
}

}  // namespace

void recordAotBlock(bool vu1, const uint8_t* bytes) {
  static VuAotBlockProfile profile([] {
    const char* path = std::getenv("PS2_VU_AOT_PROFILE");
    return std::string(path != nullptr ? path : "");
  }());
  profile.record(vu1, bytes);
}

const std::string& programFolder() {
  static const std::string folder = [] {
    const char* text = std::getenv("PS2_VU_PROGRAM_PROFILE");
    return std::string(text != nullptr ? text : "");
  }();
  return folder;
}

void recordUnknownProgram(const uint8_t* micro, uint32_t microSize, uint32_t pc) {
  // Tested before programProfile(), so the profile object is never built from here while the
  // switch is off.
  if (programFolder().empty()) return;
  programProfile().recordUnknownProgram(micro, microSize, pc);
}

void markPairExecuted(PS2Memory* owner, uint32_t targetPc) {
  if (owner == nullptr || programFolder().empty()) return;
  programProfile().markPairExecuted(owner, targetPc);
}

}  // namespace VuProfile
