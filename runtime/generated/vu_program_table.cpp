// The precompiled VU1 programs plug in here: the recompiler's output replaces
// this file with its sorted records, their check lists and the program
// functions, closed by the terminator. Without it no program is found and
// VU1 runs regions and the interpreter.
#include "vu/vu_programs.h"

const VuProgramRecord vuProgramTable[] = {
    {kVuProgramTerminator, 0, nullptr, nullptr, nullptr},
};
