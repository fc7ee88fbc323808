#pragma once

// Reads of words that another thread stores without atomics, for views that
// accept a value a moment old (the debugger's register and context pages).
// Each word is loaded whole; the reader is kept out of the thread
// sanitizer's instrumentation, since the writer is generated code that
// cannot take part in any protocol.

#include <cstdint>

#if defined(__SANITIZE_THREAD__)
#define ZANT_UNSYNCHRONISED_LOAD __attribute__((no_sanitize("thread")))
#define ZANT_UNSYNCHRONISED_READER __attribute__((no_sanitize("thread"), noinline))
#else
#define ZANT_UNSYNCHRONISED_LOAD
#define ZANT_UNSYNCHRONISED_READER
#endif

namespace zant::unsynchronised {

// One word as it is now (relaxed: no tearing, no order). Itself outside the
// sanitizer too: a function of other sanitizer attributes is not inlined.
template <typename T>
ZANT_UNSYNCHRONISED_LOAD inline T loadWord(const T& word) {
  return __atomic_load_n(&word, __ATOMIC_RELAXED);
}

}  // namespace zant::unsynchronised
