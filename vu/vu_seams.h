#pragma once

// Hooks of the execution loop for the parts of the vector units that plug in
// beside the interpreter: whole precompiled VU1 programs, the capture files
// and the profiles. Each is empty until its part installs it; an empty hook
// is skipped. They are set once, before any unit runs.

#include <cstdint>

class PS2Memory;
class VuCore;
struct VuRegisterBlock;

// What a whole-program attempt came to.
enum class VuProgramAttempt : uint8_t {
  NoProgram,   // no precompiled program starts at pc
  Ended,       // the microprogram ended inside precompiled code
  HandedBack,  // precompiled code handed back at the unit's pc
};

struct VuSeams {
  // Looks a whole precompiled VU1 program up at the unit's pc (keyed on the
  // microcode write counter) and runs it up to the cycle limit.
  VuProgramAttempt (*runProgram)(VuCore& core, const uint8_t* micro, uint32_t microSize, uint64_t cycleLimit,
                                 uint64_t writeCounter) = nullptr;
  // No program starts at this pc.
  void (*recordUnknownProgram)(const uint8_t* micro, uint32_t microSize, uint32_t pc) = nullptr;
  // The 32 bytes of microcode at a pair the interpreter is about to run.
  void (*recordAotBlock)(bool vu1, const uint8_t* bytes) = nullptr;
  // The target of a VU1 JR or JALR.
  void (*markPairExecuted)(PS2Memory* owner, uint32_t targetPc) = nullptr;
  // Writes the capture of a microprogram start into the folder.
  void (*writeCapture)(const char* folder, bool vu1, const uint8_t* micro, uint32_t microSize, uint64_t writeCounter,
                       const uint8_t* data, uint32_t dataSize, const VuRegisterBlock& registers) = nullptr;
  // Pairs run by one `VuCore::execute` call, for the calling thread's region
  // profile; installed only while region profiling is on.
  void (*addProfileTotal)(uint8_t unitIndex, uint64_t pairs) = nullptr;
};

void installVuSeams(const VuSeams& seams);
const VuSeams& vuSeams();
