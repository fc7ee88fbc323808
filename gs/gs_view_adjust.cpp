#include "gs/gs_view_adjust.h"

#include "gs/gs_cpu_backend.h"

// No horizontal scale has been handed over yet, so every primitive is drawn
// as it is. The wide-picture rules replace this answer.
bool GsViewAdjust::apply(GSCpuBackend&, const GsPrimitive&) { return false; }
