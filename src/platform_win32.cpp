// The platform layer on Windows: handles and share modes, the console's control events, and the
// executable as the loader keeps it.
#include "platform_win32.h"

#include <windows.h>

#include <optional>
#include <string>
#include <type_traits>

#include "errors.h"
#include "platform.h"
#include "platform_internal.h"

namespace platform {

static_assert(std::is_same_v<FileHandle, HANDLE>, "platform.h names HANDLE's type");

namespace {

// Held by the update loop for the length of a tick, and taken for good by an interrupt. Ready
// from the start, with nothing to set up.
SRWLOCK tick_lock = SRWLOCK_INIT;

// Runs on a thread of its own: waits for the tick in progress, keeps the next one from
// starting, and lets the default action end the process.
BOOL WINAPI OnInterrupt(DWORD) {
  AcquireSRWLockExclusive(&tick_lock);
  return FALSE;
}

// Ends a failed run's wait for Enter: Ctrl+C, or the window closed, must not turn the failure
// into the interrupt's own status.
BOOL WINAPI EndAsFailed(DWORD) {
  ExitProcess(EXIT_FAILURE);
}

}  // namespace

namespace internal {

IoErrorKind ErrorKind(std::int32_t code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
      return IoErrorKind::kFileNotFound;
    case ERROR_PATH_NOT_FOUND:
      return IoErrorKind::kInvalidFilename;
    case ERROR_TOO_MANY_OPEN_FILES:
      return IoErrorKind::kTooManyOpenFiles;
    case ERROR_ACCESS_DENIED:
      return IoErrorKind::kAccessDenied;
    // Another program has the file open without sharing it, or has locked a part of it: a
    // second copy, a backup or sync client, an editor. Each lets go in time.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return IoErrorKind::kHeld;
    default:
      return IoErrorKind::kOther;
  }
}

std::int32_t LastErrorCode() {
  return static_cast<std::int32_t>(GetLastError());
}

std::ptrdiff_t WriteOnce(FileHandle handle, const char* data, std::size_t size) {
  // WriteFile takes a 32-bit count; Windows has no interrupted calls to retry.
  const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  DWORD written = 0;
  if (!WriteFile(handle, data, chunk, &written, nullptr)) return -1;
  if (written == 0 && size > 0) {
    SetLastError(ERROR_DISK_FULL);
    return -1;
  }
  return static_cast<std::ptrdiff_t>(written);
}

FileHandle StandardOutputHandle() {
  return GetStdHandle(STD_OUTPUT_HANDLE);
}

const void* ExecutableStart() {
  return GetModuleHandleA(nullptr);
}

std::string ReadExecutableName() {
  // The loader keeps the path it started the program from; it may be longer than MAX_PATH, so
  // the buffer grows until the whole of it fits.
  std::string path(MAX_PATH, '\0');
  for (;;) {
    const DWORD length = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return "demostamp.exe";
    if (length < path.size()) {
      path.resize(length);
      return path.substr(path.find_last_of("\\/") + 1);
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace internal

std::optional<File> File::OpenForRewrite(const std::string& name) {
  // OPEN_ALWAYS, not CREATE_ALWAYS: a reader must never find the file empty, so it is cut only
  // after the write. The share mode lets readers in and keeps other writers out; a script that
  // another program has open for writing fails with a sharing violation, and is tried again.
  HANDLE handle = CreateFileA(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE && internal::LastErrorIsHeld()) return std::nullopt;
  if (handle == INVALID_HANDLE_VALUE) internal::RaiseLastError();
  return File(handle, true);
}

File File::StandardOutput() {
  HANDLE handle = internal::StandardOutputHandle();
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    internal::RaiseError(internal::kStdoutNotOpen);
  }
  return File(handle, false);
}

File::~File() {
  if (owned_) (void)CloseHandle(handle_);
}

void File::Close() {
  owned_ = false;
  if (!CloseHandle(handle_)) internal::RaiseLastError();
}

void File::CutAt(std::uint64_t size) {
  // Only a longer old file is cut: setting the end where it already is lets a reader see a
  // stray byte now and then. A console, a pipe or a device has no size and nothing to cut; a
  // disk file whose size cannot be read is an error like any other.
  LARGE_INTEGER current;
  if (!GetFileSizeEx(handle_, &current)) {
    const std::int32_t code = internal::LastErrorCode();
    if (GetFileType(handle_) != FILE_TYPE_DISK) return;
    internal::RaiseError(code);
  }
  if (static_cast<std::uint64_t>(current.QuadPart) <= size) return;
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFilePointerEx(handle_, end, nullptr, FILE_BEGIN)) internal::RaiseLastError();
  if (!SetEndOfFile(handle_)) internal::RaiseLastError();
}

bool File::IsConsole() const {
  return GetFileType(handle_) == FILE_TYPE_CHAR;
}

void InitProcess() {
  // Without the handler, a Ctrl+C would cut a tick short, as a refused signal mask would on
  // Linux: the run ends with the report instead.
  if (!SetConsoleCtrlHandler(OnInterrupt, TRUE)) internal::RaiseLastError();
  (void)ExecutableName();
}

InterruptHold::InterruptHold() {
  AcquireSRWLockExclusive(&tick_lock);
}

InterruptHold::~InterruptHold() {
  ReleaseSRWLockExclusive(&tick_lock);
}

void InterruptHold::PauseWithInterruptsFree() const {
  ReleaseSRWLockExclusive(&tick_lock);
  Sleep(internal::kHeldRetryPauseMs);
  AcquireSRWLockExclusive(&tick_lock);
}

bool internal::ConsoleClosesWithProgram() {
  // A console that Windows opened for this program alone, as for a double-click, has no other
  // process on it (cmd.exe or a terminal would be one) and goes with it. One without a window
  // (a program started hidden) has nobody to press Enter. GetConsoleMode tells the console
  // itself from another character device, such as NUL.
  DWORD processes[2];
  DWORD mode = 0;
  return GetConsoleProcessList(processes, 2) == 1 && GetConsoleWindow() != nullptr &&
         GetConsoleMode(internal::StandardOutputHandle(), &mode);
}

void internal::WaitForEnter(FileHandle input) {
  // Key by key, not line by line: a terminal's Enter may come as a line feed alone, which a
  // console's line input never ends a line with. Ctrl+C still reaches the handlers.
  DWORD mode = 0;
  const bool console = GetConsoleMode(input, &mode);
  if (console) SetConsoleMode(input, ENABLE_PROCESSED_INPUT);
  char byte = 0;
  DWORD got = 0;
  while (byte != '\r' && byte != '\n') {
    if (!ReadFile(input, &byte, 1, &got, nullptr) || got == 0) break;
  }
  if (console) SetConsoleMode(input, mode);
}

void KeepReportOnScreen() {
  if (!internal::ConsoleClosesWithProgram()) return;
  SetConsoleCtrlHandler(EndAsFailed, TRUE);
  constexpr char kPrompt[] = "\r\nPress Enter to close this window.";
  WriteStdoutIgnoringFailure(kPrompt, sizeof kPrompt - 1);
  internal::WaitForEnter(GetStdHandle(STD_INPUT_HANDLE));
}

ClockReading ReadLocalClock() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return ClockReading{now.wYear,   now.wMonth,  now.wDay,         now.wHour,
                      now.wMinute, now.wSecond, now.wMilliseconds};
}

void SleepMs(std::uint32_t milliseconds) {
  Sleep(milliseconds);
}

}  // namespace platform
