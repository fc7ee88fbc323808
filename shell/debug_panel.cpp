#include "shell/debug_panel.h"

#include <cstdlib>

// The overlay's user interface is not built yet: these keep the panel's state
// rules so the hooks behave the same once it is.
void DebugPanel::init(DebugPanel* state) {
  if (!state || state->initialised) return;
  const char* v = std::getenv("ZANT_DEBUG_PANEL");
  if (v && v[0] == '0') state->open = false;
  state->initialised = true;
}

void DebugPanel::draw(DebugPanel* state, PS2Runtime* runtime) {
  (void)runtime;
  if (!state || !state->initialised) return;
  if (state->memoryBytes < 16) state->memoryBytes = 16;
  if (state->memoryBytes > 4096) state->memoryBytes = 4096;
}

void DebugPanel::shutdown(DebugPanel* state) {
  if (!state || !state->initialised) return;
  state->initialised = false;
}
