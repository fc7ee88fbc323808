#pragma once

namespace zant::platform {

// Flushes the standard streams (C and C++) and ends the process at once:
// neither static destructors nor exit handlers run. The hook set by
// `setBeforeExit` runs first, on the calling thread.
[[noreturn]] void exitNow(int code);

// What the thread that ends the process has still to say (its per-thread
// reports, which no destructor will print on this road). Set once at
// start-up; null for none.
void setBeforeExit(void (*hook)());

}  // namespace zant::platform
