// One tick of the update loop: a stamp from one clock reading, written into the nine scripts.
#pragma once

// Reads the clock once and rewrites the nine scripts, in the order of kTags, with its stamp.
// Interrupts wait meanwhile, so that they never leave the scripts with different stamps; only
// while another program holds a script do they act, between tries at it. Raises EInOutError
// for the first script that cannot be written.
void RunTick(bool with_seconds);
