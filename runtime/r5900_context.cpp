/*
 * Resets the register record and enters exceptions purely by changing its COP0 fields, delay-slot
 * flag and pc.
 */
#include "runtime/r5900_context.h"

#include <cstring>

void R5900Context::reset() {
  std::memset(static_cast<void*>(this), 0, sizeof *this);
  vu0_q = 1.0f;
  vf[0].f[3] = 1.0f;
  cop0_random = 47;
  cop0_status = kStatusIe | kStatusEie;
  cop0_prid = kPrid;
  in_delay_slot = false;
  branch_pc = 0;
}

void R5900Context::enterException(uint32_t code, bool refill) {
  cop0_epc = in_delay_slot ? branch_pc : pc;
  cop0_cause = (cop0_cause & ~(kCauseExcCodeMask | kCauseBd)) | ((code & 0x1Fu) << 2) | (in_delay_slot ? kCauseBd : 0u);
  cop0_status |= kStatusExl;
  // EPC and Cause.BD above are both taken from this flag, so it is cleared after them.
  in_delay_slot = false;
  if (cop0_status & kStatusBev)
    pc = kBootExceptionVector;
  else if (refill)
    pc = kRefillVector;
  else
    pc = kGeneralExceptionVector;
}
