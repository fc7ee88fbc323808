// Verbs whose own code has not landed yet. Each one is removed from this file
// when its real implementation is added.
#include "launcher/verbs.h"

namespace zant::launcher {

int launcherApp(const std::filesystem::path&, bool) { return -1; }

}  // namespace zant::launcher
