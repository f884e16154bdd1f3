// The platform layer on Linux: descriptors, flock and leases, the kernel's own signal mask, and
// the executable's name and start as Linux keeps them.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <optional>
#include <string_view>

#include "errors.h"
#include "platform.h"
#include "platform_internal.h"

// The linker's mark for the first byte of the loaded executable, in static builds too.
extern "C" const char __executable_start[];  // NOLINT(bugprone-reserved-identifier,cert-dcl*)

namespace platform {
namespace {

// The kernel's own signal set, one bit per signal. The C library's sigset_t calls keep its two
// reserved real-time signals (32 and 33) out of every mask; the system call does not.
using KernelSignals = std::uint64_t;
// The system call takes the kernel's set, one bit for each of signals 1 to 64 on every
// architecture this builds for, and refuses a set of any other size (EINVAL).
static_assert(sizeof(KernelSignals) * 8 == _NSIG - 1, "the kernel's signal set is 64 bits");

constexpr KernelSignals Bit(int signal) {
  return KernelSignals{1} << (signal - 1);
}

// Every signal that ends or stops the process by default is held during a tick. Left free:
// SIGQUIT, the last way out of a tick stuck on a hung file system, and the faults, which must
// act at once. The kernel never holds SIGKILL and SIGSTOP, whatever the mask says.
constexpr KernelSignals kHeld = ~(Bit(SIGQUIT) | Bit(SIGSEGV) | Bit(SIGBUS) | Bit(SIGFPE) |
                                  Bit(SIGILL) | Bit(SIGABRT) | Bit(SIGTRAP) | Bit(SIGSYS));

void SetSignalMask(int how, const KernelSignals& set, KernelSignals* old) {
  if (syscall(SYS_rt_sigprocmask, how, &set, old, sizeof set) != 0) internal::RaiseLastError();
}

}  // namespace

namespace internal {

IoErrorKind ErrorKind(std::int32_t code) {
  switch (code) {
    case ENOENT:
      return IoErrorKind::kFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
      return IoErrorKind::kInvalidFilename;
    case EMFILE:
    case ENFILE:
      return IoErrorKind::kTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
      return IoErrorKind::kAccessDenied;
    // Another program has the file for now: a lock another writer holds, a lease being broken,
    // a full pipe whose reader lags, a terminal nobody reads.
    case EWOULDBLOCK:
      return IoErrorKind::kHeld;
    default:
      return IoErrorKind::kOther;
  }
}

std::int32_t LastErrorCode() {
  return errno;
}

std::ptrdiff_t WriteOnce(FileHandle handle, const char* data, std::size_t size) {
  ssize_t written;
  do {
    written = write(handle, data, size);
  } while (written < 0 && errno == EINTR);
  if (written == 0 && size > 0) {
    errno = ENOSPC;  // as a full device reports it
    return -1;
  }
  return written;
}

FileHandle StandardOutputHandle() {
  return STDOUT_FILENO;
}

const void* ExecutableStart() {
  return __executable_start;
}

}  // namespace internal

std::optional<File> File::OpenForRewrite(const std::string& name) {
  // No O_TRUNC: a reader must never find the file empty, so it is cut only after the write.
  // O_NONBLOCK: a FIFO without reader fails at once (ENXIO) instead of waiting for one, and a
  // lease another program holds (a file server's oplock, an NFS delegation) is broken instead of
  // waited for (EWOULDBLOCK).
  int fd;
  do {
    fd = open(name.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && internal::LastErrorIsHeld()) return std::nullopt;
  if (fd < 0) internal::RaiseLastError();
  File file(fd, true);
  // Another writer of the same script (a second copy of the program in this folder) waits until
  // this rewrite is complete: two rewrites of different lengths interleaved leave a script cut
  // short or padded with zero bytes. The lock ends with the close.
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return file;
    if (internal::LastErrorIsHeld()) return std::nullopt;
    // A file system without locks (ENOLCK, EOPNOTSUPP and the like) is written without one.
    if (errno != EINTR) return file;
  }
}

File File::StandardOutput() {
  if (fcntl(STDOUT_FILENO, F_GETFD) < 0) internal::RaiseError(internal::kStdoutNotOpen);
  return File(STDOUT_FILENO, false);
}

File::~File() {
  if (owned_) (void)close(handle_);
}

void File::CutAt(std::uint64_t size) {
  // A device or a pipe has no length to cut (EINVAL); a regular file always has.
  if (ftruncate(handle_, static_cast<off_t>(size)) < 0 && errno != EINVAL) {
    internal::RaiseLastError();
  }
}

void File::Close() {
  owned_ = false;
  // After EINTR the descriptor is already released on Linux; retrying could close another file.
  if (close(handle_) < 0 && errno != EINTR) internal::RaiseLastError();
}

bool File::IsConsole() const {
  return isatty(handle_) == 1;
}

void InitProcess() {
  // A write to a pipe without reader, or past the file-size limit, must fail with its error
  // code and reach the failure report instead of ending the process silently.
  (void)signal(SIGPIPE, SIG_IGN);
  (void)signal(SIGXFSZ, SIG_IGN);
  (void)ExecutableName();
}

InterruptHold::InterruptHold() {
  SetSignalMask(SIG_BLOCK, kHeld, &outside_);
}

InterruptHold::~InterruptHold() {
  // It may run while an error is on its way out, so it cannot raise one; the kernel took this
  // mask at the hold's start, and a process left with another one is no longer sound.
  if (syscall(SYS_rt_sigprocmask, SIG_SETMASK, &outside_, nullptr, sizeof outside_) != 0) {
    abort();
  }
}

void InterruptHold::PauseWithInterruptsFree() const {
  SetSignalMask(SIG_SETMASK, outside_, nullptr);
  const timespec pause{0, static_cast<long>(internal::kHeldRetryPauseMs) * 1'000'000};
  nanosleep(&pause, nullptr);
  SetSignalMask(SIG_BLOCK, kHeld, nullptr);
}

void KeepReportOnScreen() {}

ClockReading ReadLocalClock() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // tzset picks up a change of TZ or of the system's zone while the program runs.
  tzset();
  tm local{};
  localtime_r(&now.tv_sec, &local);
  return ClockReading{static_cast<std::uint16_t>(local.tm_year + 1900),
                      static_cast<std::uint16_t>(local.tm_mon + 1),
                      static_cast<std::uint16_t>(local.tm_mday),
                      static_cast<std::uint16_t>(local.tm_hour),
                      static_cast<std::uint16_t>(local.tm_min),
                      static_cast<std::uint16_t>(local.tm_sec),
                      static_cast<std::uint16_t>(now.tv_nsec / 1000000)};
}

void SleepMs(std::uint32_t milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  timespec remaining{static_cast<time_t>(milliseconds / 1000),
                     static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&remaining, &remaining) < 0 && errno == EINTR) {
  }
}

std::string internal::ReadExecutableName() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
  std::string_view full;
  if (length > 0 && static_cast<std::size_t>(length) < sizeof path) {
    full = std::string_view(path, static_cast<std::size_t>(length));
    // The kernel's mark for a file already gone is no part of its name.
    constexpr std::string_view kDeleted = " (deleted)";
    if (full.size() > kDeleted.size() && full.substr(full.size() - kDeleted.size()) == kDeleted) {
      full.remove_suffix(kDeleted.size());
    }
  } else {
    // No /proc (a chroot, a small container) or a path too long for it: the path the program
    // was started with names the same file, once its symbolic links are followed as the
    // kernel's name follows them.
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the auxiliary vector holds it as a number
    const auto* const started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (started != nullptr && realpath(started, path) != nullptr) {
      full = path;
    } else {
      full = started != nullptr ? started : "demostamp";
    }
  }
  return std::string(full.substr(full.find_last_of('/') + 1));
}

}  // namespace platform
