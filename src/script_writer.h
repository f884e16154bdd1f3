// The two-line console script written for each tag at every tick.
#pragma once

#include <string>
#include <string_view>

#include "platform.h"

// The tags, in the order their scripts are written within a tick; their number follows.
inline constexpr std::string_view kTags[] = {"sco", "sol", "pyr", "dem", "hev",
                                             "eng", "med", "sni", "spy"};

// Rewrites the tag's script so that the alias autorec starts a recording named after `stamp`
// and the tag. A reader sees the old or the new content, never an empty file once it exists.
// While another program holds the script or a part of it, waits for it, with `hold`'s
// interrupts free between tries. A failure raises EInOutError: one at the open leaves the old
// content, one part way through the write leaves the new bytes written so far followed by the
// rest of the old ones.
void WriteScript(std::string_view tag, std::string_view stamp, const platform::InterruptHold& hold);
