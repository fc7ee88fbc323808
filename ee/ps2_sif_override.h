#pragma once

// The IOP host adapter's guest-memory override for the length of one scope:
// while it stands, the IOP side reaches EE memory through the given RDRAM.

#include "iop/iop_subsystem.h"

namespace ps2_sif {

class ScopedIopMemory {
 public:
  ScopedIopMemory(PS2IopHostAdapter* adapter, uint8_t* rdram, R5900Context* context = nullptr) {
    if (adapter) PS2IopHostAdapter::beginGuestMemoryOverride(*adapter, guard_, context, rdram);
  }
  ~ScopedIopMemory() { PS2IopHostAdapter::endGuestMemoryOverride(guard_); }
  ScopedIopMemory(const ScopedIopMemory&) = delete;
  ScopedIopMemory& operator=(const ScopedIopMemory&) = delete;

 private:
  PS2IopHostAdapter::GuestMemoryOverride guard_;
};

}  // namespace ps2_sif
