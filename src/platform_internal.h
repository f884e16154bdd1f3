// What each platform file gives the shared core in platform.cpp: its raw calls, its table of
// error codes and its last error. Nothing outside the platform layer includes this.
#pragma once

#include <cstddef>
#include <cstdint>

#include "errors.h"

namespace platform::internal {

struct ErrorMeaning {
  std::int32_t code;
  IoErrorKind kind;
};

struct ErrorTable {
  const ErrorMeaning* begin;
  const ErrorMeaning* end;
};

// The platform's codes that have a meaning of their own; any other is "I/O error N".
ErrorTable ErrorMeanings();

// errno or GetLastError(): the code of the call that failed last.
std::int32_t LastErrorCode();

// The code of a write that moved no byte and reported no error, which retrying would not mend.
extern const std::int32_t kNoProgressCode;

std::intptr_t StdoutHandle();
// False when the process was started without standard output.
bool StdoutIsOpen();

// Writes some of `data`; returns how many bytes, or -1 with the last error set. Interrupted
// calls are retried.
std::ptrdiff_t WriteOnce(std::intptr_t handle, const char* data, std::size_t size);

// Raises EInOutError for the last error, as from the place that called it.
[[noreturn]] void RaiseLastError();

// Returns false, with the last error set, when the system reports an error at close. The handle
// is released either way.
bool CloseHandle(std::intptr_t handle);

// The first byte of the loaded executable, in every kind of build.
const void* ExecutableStart();

}  // namespace platform::internal
