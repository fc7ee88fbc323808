#pragma once

// The IOP kernel and the libraries answered natively at import stubs, built
// together against the emulation core's host and memory: threads,
// semaphores, event flags, export tables with loadcore, interrupts, device
// drivers, the hardware timers and the small libraries. The CD/DVD service
// and the SIF side are added by their owner.

#include "iop/iop_emulator.h"

namespace zant::iop::detail {

// Every service of the kernel and the native libraries; `kernel` is a
// NativeIopKernel and `exportTable` a NativeIopExportRegistry.
IopServices makeIopNativeServices(IopHost& host, IopMemory& memory);

}  // namespace zant::iop::detail
