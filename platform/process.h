#pragma once

namespace zant::platform {

// Flushes the standard streams (C and C++) and ends the process at once:
// neither static destructors nor exit handlers run.
[[noreturn]] void exitNow(int code);

}  // namespace zant::platform
