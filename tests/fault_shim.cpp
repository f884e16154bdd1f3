// Preloaded by the end-to-end tests to stage, every time, faults that a real system shows only
// now and then. Each is chosen by an environment variable:
//   DEMOSTAMP_SHIM_SHORT_WRITES=N  every write moves at most N bytes, as a pipe or file system may
//   DEMOSTAMP_SHIM_WRITE_PAUSE_US=N each write to a script first pauses N microseconds, as a slow
//                                  disk may: a rewrite then lasts long enough to meet another
//   DEMOSTAMP_SHIM_CLOSE_ERRNO=E   closing a script releases it, then fails with errno E, as NFS
//                                  or a full quota may report a lost write only at close
//   DEMOSTAMP_SHIM_FLOCK_ERRNO=E   locking fails with errno E, as on a file system without locks
//   DEMOSTAMP_SHIM_LATE_WRITE_ERRNO=E the first write to a script after part of it went fails
//                                  once with errno E, as a disk may fail a moment and then work
//                                  again
//   DEMOSTAMP_SHIM_ZERO_WRITES=1   every write to a script moves nothing and reports no error, as
//                                  a broken file system may
//   DEMOSTAMP_SHIM_ZERO_STDOUT=1   the same for every write to standard output
//   DEMOSTAMP_SHIM_WRITE_LOG=PATH  each write to a script or to standard output adds a line
//                                  "script SIZE" or "stdout SIZE" to PATH: how the bytes went out
//   DEMOSTAMP_SHIM_LOCK_LOG=PATH   each try at a lock adds a line to PATH
//   DEMOSTAMP_SHIM_SIGMASK_ERRNO=E changing the signal mask fails with errno E
//   DEMOSTAMP_SHIM_SETMASK_ERRNO=E only setting the whole mask fails, with errno E: a hold's
//                                  start is granted and the restore at its end refused
//   DEMOSTAMP_SHIM_SIGNAL=S        the process sends itself signal S once, as it starts writing
//                                  demo_pyr.cfg: in the middle of a tick
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

long Setting(const char* name) {
  const char* value = getenv(name);
  return value ? strtol(value, nullptr, 10) : 0;
}

bool IsScript(int fd) {
  char link[64];
  char path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, path, sizeof path - 1);
  if (length <= 0) return false;
  path[length] = '\0';
  const char* name = strrchr(path, '/');
  name = name ? name + 1 : path;
  const size_t size = strlen(name);
  return strncmp(name, "demo_", 5) == 0 && size > 4 && strcmp(name + size - 4, ".cfg") == 0;
}

void LogWrite(ssize_t (*real)(int, const void*, size_t), int fd, size_t size) {
  static const char* const path = getenv("DEMOSTAMP_SHIM_WRITE_LOG");
  if (path == nullptr) return;
  const char* what = fd == STDOUT_FILENO ? "stdout" : IsScript(fd) ? "script" : nullptr;
  if (what == nullptr) return;
  static const int log = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  char line[64];
  const int length = snprintf(line, sizeof line, "%s %zu\n", what, size);
  real(log, line, static_cast<size_t>(length));
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  static const auto real = Next<ssize_t (*)(int, const void*, size_t)>("write");
  static bool signalled = false;
  const long sig = Setting("DEMOSTAMP_SHIM_SIGNAL");
  if (sig != 0 && !signalled && memmem(data, size, "_pyr\"", 5) != nullptr) {
    signalled = true;
    // Not raise(): the C library refuses to send its own two real-time signals (32, 33).
    syscall(SYS_tgkill, getpid(), gettid(), static_cast<int>(sig));
  }
  LogWrite(real, fd, size);
  const long pause = Setting("DEMOSTAMP_SHIM_WRITE_PAUSE_US");
  if (pause > 0 && IsScript(fd)) usleep(static_cast<useconds_t>(pause));
  static bool failed_late = false;
  const long late = Setting("DEMOSTAMP_SHIM_LATE_WRITE_ERRNO");
  if (late != 0 && !failed_late && IsScript(fd) && lseek(fd, 0, SEEK_CUR) > 0) {
    failed_late = true;
    errno = static_cast<int>(late);
    return -1;
  }
  if (Setting("DEMOSTAMP_SHIM_ZERO_WRITES") != 0 && IsScript(fd)) return 0;
  if (Setting("DEMOSTAMP_SHIM_ZERO_STDOUT") != 0 && fd == STDOUT_FILENO) return 0;
  const long most = Setting("DEMOSTAMP_SHIM_SHORT_WRITES");
  return real(fd, data, most > 0 && size > static_cast<size_t>(most) ? most : size);
}

extern "C" int close(int fd) {
  static const auto real = Next<int (*)(int)>("close");
  const long error = Setting("DEMOSTAMP_SHIM_CLOSE_ERRNO");
  const bool fail = error != 0 && IsScript(fd);
  const int result = real(fd);
  if (!fail) return result;
  errno = static_cast<int>(error);
  return -1;
}

extern "C" int flock(int fd, int operation) {
  static const auto real = Next<int (*)(int, int)>("flock");
  static const char* const log_path = getenv("DEMOSTAMP_SHIM_LOCK_LOG");
  if (log_path != nullptr) {
    static const int log = open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    static const auto write_line = Next<ssize_t (*)(int, const void*, size_t)>("write");
    write_line(log, "lock\n", 5);
  }
  const long error = Setting("DEMOSTAMP_SHIM_FLOCK_ERRNO");
  if (error == 0) return real(fd, operation);
  errno = static_cast<int>(error);
  return -1;
}

extern "C" long syscall(long number, ...) {  // NOLINT(cert-dcl50-cpp): the C library's own form
  static const auto real = Next<long (*)(long, ...)>("syscall");
  va_list list;
  va_start(list, number);
  long args[6];
  for (long& arg : args) arg = va_arg(list, long);
  va_end(list);
  if (number == SYS_rt_sigprocmask) {
    long error = Setting("DEMOSTAMP_SHIM_SIGMASK_ERRNO");
    if (args[0] == SIG_SETMASK && error == 0) error = Setting("DEMOSTAMP_SHIM_SETMASK_ERRNO");
    if (error != 0) {
      errno = static_cast<int>(error);
      return -1;
    }
  }
  return real(number, args[0], args[1], args[2], args[3], args[4], args[5]);
}
