// Each platform's own handle to an open file, chosen once: a descriptor on POSIX, a HANDLE on
// Windows (written as the type it is, so that <windows.h> stays in the Windows files).
#pragma once

namespace platform {

#ifdef _WIN32
using FileHandle = void*;
#else
using FileHandle = int;
#endif

}  // namespace platform
