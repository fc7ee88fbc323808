#pragma once

// The runtime side of the guest-code contract, as translated test programs
// and the test loop see it.
#include "runtime/guest_code.h"
