#pragma once

// Everything recompiled guest functions include: the guest function shape and
// table, the context, guest calls, the syscall entry, exceptions, the yield
// check, VU0 micro calls, memory access and the write watch.

#include "runtime/function_table.h"
#include "runtime/guest_diagnostics.h"
#include "runtime/guest_memory.h"
#include "runtime/ps2_runtime.h"
#include "runtime/r5900_context.h"
