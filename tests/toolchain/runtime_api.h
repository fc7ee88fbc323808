#pragma once

// The runtime side of the guest-code contract, as translated test programs
// and the test loop see it.
#include "tests/toolchain/standin/guest_code.h"
