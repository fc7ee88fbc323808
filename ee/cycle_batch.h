#pragma once

// A clock fed EE cycles in batches: every charge adds to a pending counter,
// and the clock's owner runs once that counter reaches its batch threshold.
// The EE scheduler feeds the IOP's clock this way on every charge of guest
// code. The two counters belong to the owner, which may change either between
// charges; they stay valid for its lifetime. Game thread only.

#include <cstdint>

namespace ee {

struct CycleBatch {
  uint64_t* pending = nullptr;
  const uint64_t* threshold = nullptr;

  bool bound() const { return pending != nullptr && threshold != nullptr; }
  // The owner must run now.
  bool due() const { return *pending >= *threshold; }
  // Adds n cycles and answers whether the owner must run now.
  bool charge(uint64_t n) const {
    *pending += n;
    return due();
  }
};

}  // namespace ee
