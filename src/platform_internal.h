// What the platform layer's shared policy (platform_common.cpp) and each platform's own file
// (platform_linux.cpp, platform_win32.cpp) give each other. Nothing outside the platform layer
// and its tests includes this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "errors.h"
#include "platform.h"

namespace platform::internal {

// The code reported when the process has no standard output at all.
inline constexpr std::int32_t kStdoutNotOpen = 105;

// How long a tick that waits for another program pauses, interrupts free, before it tries
// again: a wait that may last for good costs next to nothing, and ends soon after the holder
// lets go.
inline constexpr std::uint32_t kHeldRetryPauseMs = 100;

// Given by each platform.

// What one of the platform's own codes means; kOther for any without a meaning of its own.
IoErrorKind ErrorKind(std::int32_t code);

// errno or GetLastError(): the code of the call that failed last.
std::int32_t LastErrorCode();

// Writes some of `data`; returns how many bytes, or -1 with the last error set. A write that
// moves nothing fails too, as a full disk reports it: retrying would not mend it. Interrupted
// calls are retried.
std::ptrdiff_t WriteOnce(FileHandle handle, const char* data, std::size_t size);

// Standard output as the process has it, open or not.
FileHandle StandardOutputHandle();

// The running executable's file name, looked up afresh.
std::string ReadExecutableName();

// The first byte of the loaded executable, in every kind of build.
const void* ExecutableStart();

// Given by the shared policy.

// Raises EInOutError for one of the platform's own codes, with the meaning ErrorKind gives it,
// as from the place that called it.
[[noreturn]] void RaiseError(std::int32_t code);
// The same for the code of the call that failed last.
[[noreturn]] void RaiseLastError();
// Whether the call that failed last did so only because another program holds the file.
bool LastErrorIsHeld();

}  // namespace platform::internal
