// The executor for the window's graphics interface.
#include "gpu/gs_gpu_renderer.h"

namespace GSGpu {

// Seam: the OpenGL executor plugs in here; until it does, no interface has
// one and the renderer reports that it could not start.
std::unique_ptr<Executor> makeExecutorForApi() { return nullptr; }

}  // namespace GSGpu
