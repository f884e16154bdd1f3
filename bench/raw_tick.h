// The floor the program is measured against: one tick written with raw system calls and
// snprintf, no stream, no strings, no error objects.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string_view>

#include "script_writer.h"

// The mask the floor holds for a tick: every signal sigfillset sets, less the quit key and the
// faults, the same eight that the Linux platform leaves free.
inline sigset_t RawInterruptSignals() {
  sigset_t set;
  sigfillset(&set);
  for (const int left_free : {SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS}) {
    sigdelset(&set, left_free);
  }
  return set;
}

// Returns false when a system call failed.
inline bool RawTick(const sigset_t& interrupts, bool with_seconds) {
  // Blocked for the whole tick, so an interrupt waits until every script is written or one fails.
  pthread_sigmask(SIG_BLOCK, &interrupts, nullptr);
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  tzset();
  tm local;
  localtime_r(&now.tv_sec, &local);
  char stamp[40];
  // Two-digit year from 2000 on, through a 16-bit wrap: 2024-03-05 14:07 gives 24_03_05__14_07, 15
  // characters, and 1999 gives 65535.
  const int length =
      std::snprintf(stamp, sizeof stamp, "%02u_%02d_%02d__%02d_%02d",
                    static_cast<unsigned>(static_cast<std::uint16_t>(local.tm_year + 1900 - 2000)),
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
  // Seconds are appended at that length, so 9 seconds makes 24_03_05__14_07_09.
  if (with_seconds) std::snprintf(stamp + length, sizeof stamp - length, "_%02d", local.tm_sec);
  bool ok = true;
  for (const std::string_view tag : kTags) {
    const int tag_size = static_cast<int>(tag.size());
    char name[16];
    // With "demo_" and ".cfg" around it, only a tag of up to six characters fits the 16-byte name
    // whole.
    std::snprintf(name, sizeof name, "demo_%.*s.cfg", tag_size, tag.data());
    char content[128];
    const int size = std::snprintf(content, sizeof content,
                                   "alias autorec \"stop; record %s_%.*s\"\r\ntry_rec\r\n", stamp,
                                   tag_size, tag.data());
    // No O_TRUNC, as in the program: the length is cut only after the write, and the lock here is
    // waited for, not tried.
    const int fd = open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0 || flock(fd, LOCK_EX) != 0 ||
        write(fd, content, static_cast<std::size_t>(size)) != size || ftruncate(fd, size) != 0 ||
        close(fd) != 0) {
      ok = false;
      break;
    }
  }
  // Unblocked on failure too, so a waiting interrupt acts before the result returns.
  pthread_sigmask(SIG_UNBLOCK, &interrupts, nullptr);
  return ok;
}
