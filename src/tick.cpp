#include "tick.h"

#include <string>
#include <string_view>

#include "platform.h"
#include "script_writer.h"
#include "stamp.h"

void RunTick(bool with_seconds) {
  // A failed tick frees the interrupts before its report, which may block on a full pipe.
  const platform::InterruptHold hold;
  const std::string stamp = MakeStamp(platform::ReadLocalClock(), with_seconds);
  for (const std::string_view tag : kTags) WriteScript(tag, stamp, hold);
}
