#pragma once

// What the game's microcode ran that the precompiled tables do not cover,
// for the makers of those tables: the AOT block profile (PS2_VU_AOT_PROFILE:
// every distinct 32-byte window the interpreter ran, one line each) and the
// program profile (PS2_VU_PROGRAM_PROFILE: every VU1 micro memory image
// entered at a pc without a whole precompiled program, with the list of
// those entries). Each profile is one process-wide object behind its own
// lock, made with its switch at first use; the jump-target map that keeps
// repeated VU1 jumps cheap belongs to each host thread. Neither changes how
// the units run.

#include <array>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "vu/vu_programs.h"

class PS2Memory;

class VuAotBlockProfile {
 public:
  // The file is opened (truncated) at the first record.
  explicit VuAotBlockProfile(std::string path);

  // The 32 bytes of microcode at a pair the interpreter is about to run:
  // the header before the first block, then one line per distinct
  // (unit, bytes), flushed at once.
  void record(bool vu1, const uint8_t* bytes);

 private:
  using Key = std::array<uint8_t, 33>;  // unit, then the block
  std::mutex lock_;
  const std::string path_;
  bool opened_ = false;
  std::ofstream out_;
  std::set<Key> blocks_;
};

class VuProgramProfile {
 public:
  // An empty folder turns the profile off. `table` is the linked program
  // table but for tests.
  explicit VuProgramProfile(std::string folder, VuProgramTableView table = linkedProgramTable());

  const std::string& folder() const { return folder_; }

  // No whole program starts at pc of this micro memory: the image's ".code"
  // file (unless one exists) and one line of "entries.txt", once per
  // (image, pc) in this object's life.
  void recordUnknownProgram(const uint8_t* micro, uint32_t size, uint32_t pc);

  // The target of a VU1 JR or JALR under the owner's VU1 microcode: looked
  // up once per target and microcode on the calling thread, and recorded
  // when no whole program starts there.
  void markPairExecuted(PS2Memory* owner, uint32_t targetPc);

 private:
  const std::string folder_;
  const VuProgramTableView table_;
  // Tells this object's jump-target maps from another's on the same thread.
  const uint64_t serial_;
  std::mutex lock_;
  std::set<std::pair<uint64_t, uint32_t>> recorded_;  // (code hash, pc)
};

namespace VuProfile {

// The seams of the execution loop, on the process-wide profiles.
void recordAotBlock(bool vu1, const uint8_t* bytes);
// The text of PS2_VU_PROGRAM_PROFILE, read once (empty: the profile is off).
const std::string& programFolder();
void recordUnknownProgram(const uint8_t* micro, uint32_t microSize, uint32_t pc);
void markPairExecuted(PS2Memory* owner, uint32_t targetPc);

}  // namespace VuProfile
