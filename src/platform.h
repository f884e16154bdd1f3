// Everything the program needs from the operating system, behind one interface with one
// implementation per platform. Failures raise EInOutError with the platform's own error code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "clock_reading.h"

namespace platform {

// Each platform's own handle to an open file: a descriptor on Linux, a HANDLE on Windows
// (written as the type it is, so that <windows.h> stays in the Windows file).
#ifdef _WIN32
using FileHandle = void*;
#else
using FileHandle = int;
#endif

// While one exists, interrupts (Ctrl+C and its kin) wait; one that arrived takes effect when it
// ends, whether the tick it guards completed or failed. Its end blocks again just what was
// blocked before it.
class InterruptHold {
 public:
  InterruptHold();
  ~InterruptHold();
  InterruptHold(const InterruptHold&) = delete;
  InterruptHold& operator=(const InterruptHold&) = delete;

  // Lets interrupts act for a pause (internal::kHeldRetryPauseMs), then holds them again: how a
  // tick waits for another program, which may keep it waiting for good.
  void PauseWithInterruptsFree() const;

 private:
#ifndef _WIN32
  // The kernel's signal mask the hold replaced, put back at its end and during a pause.
  std::uint64_t outside_ = 0;
#endif
};

// A file opened for writing, or standard output.
class File {
 public:
  // Opens an existing file without truncating it, or creates it, for writing only, never
  // waiting. No other writer gets at the file until it is closed: a share mode where the
  // platform has them, an exclusive lock elsewhere. Returns nothing while another program holds
  // the file (its lock, a lease, a share mode that keeps writers out), for the caller to try
  // again.
  static std::optional<File> OpenForRewrite(const std::string& name);
  // Raises EInOutError with code 105 when the process has no standard output.
  static File StandardOutput();

  File(File&& other) noexcept : handle_(other.handle_), owned_(other.owned_) {
    other.owned_ = false;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File& operator=(File&&) = delete;
  // Releases a file that an error left open, without testing the result.
  ~File();

  // Writes every byte, continuing short writes; a write that moves nothing is an error.
  void Write(const char* data, std::size_t size);
  // The same, but stops where another program holds the write up, at the first byte or part
  // way, and returns how many bytes went: a lock on a part of the file (Windows' locks keep
  // every other writer out), a full pipe whose reader lags, a terminal nobody reads.
  std::size_t WriteUntilHeld(const char* data, std::size_t size);
  // Makes the file end at `size`; the bytes before it are already written.
  void CutAt(std::uint64_t size);
  void Close();
  // A console is written out at every line end; a file or pipe only when its buffer fills.
  bool IsConsole() const;

 private:
  File(FileHandle handle, bool owned) : handle_(handle), owned_(owned) {}
  FileHandle handle_;
  bool owned_;
};

// The failure report's way out: writes what standard output takes, continuing short writes, and
// gives up silently at the first write that fails or moves nothing.
void WriteStdoutIgnoringFailure(const char* data, std::size_t size) noexcept;

// Makes a failed write end in the failure report rather than in a silent death by signal, lets
// an interrupt from the console wait for the tick in progress, and takes note of the
// executable's name (see ExecutableName).
void InitProcess();

// After a failed run's report: where the program's window would close with it unread (Windows
// opened a console for this program alone, as for a double-click), asks for Enter and waits
// for it, or for the end of input; an interrupt ends the wait too. Does nothing anywhere else:
// a terminal, a shared console, a pipe or a file outlives the program.
void KeepReportOnScreen();

ClockReading ReadLocalClock();

// Pauses for `milliseconds`; 0 only yields the processor.
void SleepMs(std::uint32_t milliseconds);

// The running executable's file name without its directory, as it was when the program started.
std::string ExecutableName();

// The low 32 bits of `place`'s distance from the start of the loaded executable; 0 for none.
std::uint32_t OffsetInExecutable(const void* place);

}  // namespace platform
