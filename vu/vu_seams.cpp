/*
 * Keeps one process-wide copy of the hooks, all null until installed.
 */
#include "vu/vu_seams.h"

namespace {

constinit VuSeams gSeams{};

}  // namespace

void installVuSeams(const VuSeams& seams) { gSeams = seams; }

const VuSeams& vuSeams() { return gSeams; }
