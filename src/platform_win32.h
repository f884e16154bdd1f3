// What Windows alone gives its tests beyond the platform interface: the parts of
// KeepReportOnScreen they reach.
#pragma once

#include "platform.h"

namespace platform::internal {

// Whether the console closes with the program: Windows opened it for this program alone (no
// shell or terminal on it), it has a window, and standard output goes there.
bool ConsoleClosesWithProgram();
// Reads `input` until a carriage return or a line feed, or until it has nothing more to give.
void WaitForEnter(FileHandle input);

}  // namespace platform::internal
