/*
 * Keeps the process-wide bindings and trace level; the bindings are a plain struct without
 * synchronisation, the level a relaxed atomic that orders nothing else.
 */
#include "vu/vu_host.h"

#include <atomic>

namespace {

constinit VuHostBindings gBindings{};
constinit std::atomic<int> gXgkickTraceLevel{0};

}  // namespace

void bindVuHost(const VuHostBindings& bindings) { gBindings = bindings; }

const VuHostBindings& vuHost() { return gBindings; }

void setVuXgkickTraceLevel(int level) { gXgkickTraceLevel.store(level, std::memory_order_relaxed); }

int vuXgkickTraceLevel() { return gXgkickTraceLevel.load(std::memory_order_relaxed); }
