// The place in the executable that called a routine, for the failure report. Only a routine that
// is never inlined has a caller of its own, so the two go together.
#pragma once

#define DEMOSTAMP_NOINLINE __attribute__((noinline))
#define DEMOSTAMP_CALLER() __builtin_return_address(0)
