/*
 * Runs Linux-only tests of the platform layer inside a temporary folder, and supplies the answers
 * and probes that the shared platform tests ask for. Most tests set up a real situation (a full
 * device, a FIFO, a lock taken with flock, a pseudo-terminal that nobody reads, a changed TZ).
 * They then call WriteScript, File::OpenForRewrite, RunTick or ReadLocalClock and check the error
 * code and message that are raised, or the bytes, inode and mode that result. The classes
 * FileHandleLimit and Zone change state for the whole process and put it back in their
 * destructors.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>

#include "errors.h"
#include "expected_errors.h"
#include "held_script.h"
#include "platform.h"
#include "platform_cases.h"
#include "script_writer.h"
#include "temp_dir.h"
#include "tick.h"

namespace {

using LinuxFiles = TempDirTest;

// Makes the process's file handle limit `most` for the life of the object.
class FileHandleLimit {
 public:
  // Only the soft limit changes. The hard limit stays as it was, so the destructor may raise the
  // soft limit back without privilege.
  explicit FileHandleLimit(rlim_t most) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    const rlimit limit{most, saved_.rlim_max};
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  ~FileHandleLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  FileHandleLimit(const FileHandleLimit&) = delete;
  FileHandleLimit& operator=(const FileHandleLimit&) = delete;

 private:
  rlimit saved_{};
};

// A plain function, not a capturing lambda, so that it fits the function-pointer fields of
// FailedCall.
void WriteSco() {
  const platform::InterruptHold hold;
  WriteScript("sco", "26_12_11__06_30", hold);
}

// One provoked failure. arrange prepares the folder, then call is run twice, once to check the
// code and once to check the message, so it must fail the same way both times.
struct FailedCall {
  const char* what;
  void (*arrange)();
  void (*call)();
  int code;
  const char* message;
};

TEST_F(LinuxFiles, EachFailureIsReportedWithItsCodeAndMeaning) {
  const FailedCall cases[] = {
      {"a full device", [] { std::filesystem::create_symlink("/dev/full", "demo_sco.cfg"); },
       WriteSco, ENOSPC, "I/O error 28"},
      // Waiting for a reader could hold the tick, interrupts held, for good.
      {"a FIFO without reader", [] { mkfifo("demo_sco.cfg", 0666); }, WriteSco, ENXIO,
       "I/O error 6"},
      {"a folder of that name", [] { std::filesystem::create_directory("demo_sco.cfg"); }, WriteSco,
       EISDIR, "File access denied"},
      {"a file where a folder should be", [] { Put("file", "x"); },
       [] { (void)platform::File::OpenForRewrite("file/demo_sco.cfg"); }, ENOTDIR,
       "Invalid filename"},
      {"a name too long", [] {},
       [] { (void)platform::File::OpenForRewrite(std::string(300, 'x')); }, ENAMETOOLONG,
       "Invalid filename"},
      {"a removed folder",
       [] {
         // The process is left in a folder that no longer exists, so creating demo_sco.cfg there
         // fails with ENOENT.
         std::filesystem::create_directory("gone");
         std::filesystem::current_path("gone");
         std::filesystem::remove("../gone");
       },
       WriteSco, ENOENT, "File not found"},
  };
  // A handle to the temporary folder itself, so that fchdir can return there after the case that
  // moves into a folder it then removes.
  const int here = open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(here, 0);
  for (const FailedCall& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    EXPECT_THAT(c.call, RaisesCode(c.code));
    EXPECT_THAT(c.call, RaisesMessage(c.message));
    ASSERT_EQ(fchdir(here), 0);
    // Clears whatever arrange left under the script's name (a link, a FIFO or a folder) before the
    // next case.
    std::filesystem::remove_all("demo_sco.cfg");
  }
  close(here);
}

TEST_F(LinuxFiles, RunningOutOfFileHandlesIsReported) {
  if (getenv("DEMOSTAMP_SANITIZED") != nullptr) {
    GTEST_SKIP() << "the sanitizers' own checks need file handles";
  }
  // A soft limit of 0: the descriptors already open stay open, and any new open fails with EMFILE.
  const FileHandleLimit none(0);
  const auto open = [] { (void)platform::File::OpenForRewrite("demo_sco.cfg"); };
  EXPECT_THAT(open, RaisesCode(EMFILE));
  EXPECT_THAT(open, RaisesMessage("Too many open files"));
}

TEST_F(LinuxFiles, ARewriteKeepsTheSameFile) {
  // The old content is longer than the 59-byte script, so reading back exactly the script shows
  // that the file was cut to the new length.
  Put("target", "a much longer old content than the new script will have, by far............");
  chmod("target", 0640);
  // The script's name is a symbolic link, and a hard link shares the target's inode, so both must
  // see the content that was written in place.
  std::filesystem::create_symlink("target", "demo_sol.cfg");
  std::filesystem::create_hard_link("target", "hard_link");
  struct stat before {};
  stat("target", &before);

  const platform::InterruptHold hold;
  WriteScript("sol", "26_12_11__06_30", hold);

  const std::string expected = "alias autorec \"stop; record 26_12_11__06_30_sol\"\r\ntry_rec\r\n";
  EXPECT_TRUE(std::filesystem::is_symlink("demo_sol.cfg"));
  EXPECT_EQ(Read("target"), expected);
  EXPECT_EQ(Read("hard_link"), expected);
  struct stat after {};
  stat("target", &after);
  // Same inode and same 0640 mode: the target was rewritten where it stands, not replaced by a new
  // file.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
}

// Passes only if WriteScript raises nothing when the script's name leads to a character device,
// and the name is still a link afterwards.
TEST_F(LinuxFiles, ADeviceNeedsNoCut) {
  std::filesystem::create_symlink("/dev/null", "demo_dem.cfg");
  const platform::InterruptHold hold;
  WriteScript("dem", "26_12_11__06_30", hold);
  EXPECT_TRUE(std::filesystem::is_symlink("demo_dem.cfg"));
}

TEST_F(LinuxFiles, ANewScriptIsOpenToAllButTheUmask) {
  for (const mode_t mask : {0000, 0002, 0022, 0077}) {
    SCOPED_TRACE(mask);
    const mode_t previous = umask(mask);
    const platform::InterruptHold hold;
    WriteScript("eng", "26_12_11__06_30", hold);
    umask(previous);
    struct stat written {};
    ASSERT_EQ(stat("demo_eng.cfg", &written), 0);
    // The new file's mode is 0666 less the mask: for example 0022 gives 0644, and 0077 gives 0600.
    EXPECT_EQ(written.st_mode & 0777, 0666 & ~mask);
    std::filesystem::remove("demo_eng.cfg");
  }
}

TEST_F(LinuxFiles, AScriptAnotherProcessHoldsIsLeftAsItIsUntilItLetsGo) {
  // An exclusive lock is what a second copy of the program holds; a shared one shows that the
  // rewrite's own lock is exclusive.
  for (const int held : {LOCK_EX, LOCK_SH}) {
    SCOPED_TRACE(held == LOCK_EX ? "exclusive" : "shared");
    Put("demo_sni.cfg", "old");
    // Another open file description, as another process would have.
    const int other = open("demo_sni.cfg", O_RDONLY);
    ASSERT_GE(other, 0);
    // flock locks belong to an open file description, so this lock conflicts with the writer's own
    // open even within one process. Closing `other` drops it.
    ASSERT_EQ(flock(other, held), 0);
    EXPECT_TRUE(WaitsForTheHolder(
        "sni", "old", [] { return Read("demo_sni.cfg"); }, [other] { close(other); }));
    EXPECT_EQ(Read("demo_sni.cfg"),
              "alias autorec \"stop; record 26_12_11__06_30_sni\"\r\ntry_rec\r\n");
  }
}

TEST_F(LinuxFiles, AWriteThatWouldWaitIsHeldLikeALockedScript) {
  // A FIFO whose reader has not caught up: the write would block, so it waits with interrupts
  // free, as for a script another program locks on Windows.
  ASSERT_EQ(mkfifo("demo_sco.cfg", 0666), 0);
  const int reader = open("demo_sco.cfg", O_RDONLY | O_NONBLOCK);
  const int filler = open("demo_sco.cfg", O_WRONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_GE(filler, 0);
  std::size_t filled = 0;
  // The first pass writes nothing (wrote is 0). After that, one byte is written at a time until
  // the non-blocking write returns -1 because the pipe is full, so `filled` counts the pipe's
  // capacity.
  for (ssize_t wrote = 0; wrote >= 0; wrote = write(filler, "x", 1)) {
    filled += static_cast<std::size_t>(wrote);
  }
  // Reads back exactly the filler's bytes, retrying while the non-blocking read finds nothing.
  // That frees room for the script and leaves only the script's 59 bytes for the read below.
  const auto drain_filler = [reader, filled] {
    std::string drained(filled, '\0');
    for (std::size_t got = 0; got < filled;) {
      const ssize_t now = read(reader, drained.data() + got, filled - got);
      if (now > 0) got += static_cast<std::size_t>(now);
    }
  };
  EXPECT_TRUE(WaitsForTheHolder(
      "sco", "", [] { return std::string(); }, drain_filler));
  char script[128];
  EXPECT_EQ(read(reader, script, sizeof script), 59);
  close(filler);
  close(reader);
}

TEST_F(LinuxFiles, AWriteHeldPartWayWaitsForTheRest) {
  // A terminal nobody reads takes part of a script, then no more: the rest is written once the
  // reader catches up, so the terminal gets every script whole, each once.
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(grantpt(terminal), 0);
  ASSERT_EQ(unlockpt(terminal), 0);
  // The follower side is put into raw mode, so no echo or output processing changes the 59-byte
  // scripts on their way through.
  const std::string follower = ptsname(terminal);
  const int settings = open(follower.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(settings, 0);
  termios raw{};
  ASSERT_EQ(tcgetattr(settings, &raw), 0);
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(settings, TCSANOW, &raw), 0);
  std::filesystem::create_symlink(follower, "demo_sco.cfg");
  // More scripts than the terminal holds: one of them is taken only in part.
  constexpr int kScripts = 1000;
  std::atomic<int> written{0};
  std::exception_ptr failure;
  std::thread writer([&] {
    try {
      const platform::InterruptHold hold;
      for (; written < kScripts; ++written) WriteScript("sco", "26_12_11__06_30", hold);
    } catch (...) {
      failure = std::current_exception();
      // A count above kScripts tells the watching loop that the writer is done, and it makes the
      // EXPECT_LT below fail.
      written = kScripts + 1;
    }
  });
  // Samples the count every 300 ms until it stops changing, that is, until the writer is blocked
  // on the full terminal or has finished.
  for (int seen = -1; seen != written;) {
    seen = written;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_LT(written, kScripts) << "the terminal took every script without a wait";
  std::string got;
  char chunk[4096];
  // Reads until all 1000 scripts (59,000 bytes) have arrived. Once the reader catches up, the
  // blocked writer goes on and its remaining scripts arrive during this loop.
  while (got.size() < 59u * kScripts) {
    pollfd ready{terminal, POLLIN, 0};
    if (poll(&ready, 1, 2000) <= 0) break;  // nothing more comes
    const ssize_t now = read(terminal, chunk, sizeof chunk);
    if (now <= 0) break;
    got.append(chunk, static_cast<std::size_t>(now));
  }
  writer.join();
  EXPECT_FALSE(failure) << "a write held part way raised instead of waiting";
  const std::string script = "alias autorec \"stop; record 26_12_11__06_30_sco\"\r\ntry_rec\r\n";
  EXPECT_EQ(got.size(), 59u * kScripts);
  std::size_t whole = 0;
  while (whole < kScripts && got.compare(whole * 59, 59, script) == 0) ++whole;
  EXPECT_EQ(whole, std::size_t{kScripts}) << "a script cut, doubled or lost in the stream";
  close(settings);
  close(terminal);
}

TEST_F(LinuxFiles, ATickWaitsForAScriptAnotherProcessHoldsThenWritesAllNine) {
  Put("demo_sol.cfg", "old");
  const int other = open("demo_sol.cfg", O_RDONLY);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX), 0);
  // The tick runs on its own thread because it blocks on the locked demo_sol.cfg until
  // close(other) below.
  std::thread tick([] { RunTick(false); });
  // The first script comes; the second waits for the lock.
  while (Read("demo_sco.cfg").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(Read("demo_sol.cfg"), "old");
  close(other);  // releases the lock
  tick.join();
  const std::string first = Read("demo_sco.cfg");
  for (const std::string_view tag : kTags) {
    const std::string name = "demo_" + std::string(tag) + ".cfg";
    // The first 44 bytes are `alias autorec "stop; record ` (28), the 15-character stamp and the
    // underscore after it. So all nine scripts must carry the stamp of the first one.
    EXPECT_EQ(Read(name).substr(0, 44), first.substr(0, 44)) << "one stamp: " << name;
  }
}

// Sets TZ for the life of the object, and puts back what was there.
class Zone {
 public:
  explicit Zone(const char* zone) {
    const char* old = getenv("TZ");
    had_zone_ = old != nullptr;
    if (had_zone_) saved_ = old;
    // Set only changes the environment without calling tzset, so ReadLocalClock has to notice the
    // new TZ on its own. FollowsAChangeOfZone depends on this.
    Set(zone);
  }
  ~Zone() {
    if (had_zone_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // After TZ is put back, tzset makes the C library's time functions use it again for later
    // tests.
    tzset();
  }
  Zone(const Zone&) = delete;
  Zone& operator=(const Zone&) = delete;
  static void Set(const char* zone) { setenv("TZ", zone, 1); }

 private:
  bool had_zone_ = false;
  std::string saved_;
};

TEST(LocalClock, FollowsAChangeOfZone) {
  ClockReading utc{};
  ClockReading east{};
  {
    const Zone zone("UTC0");
    utc = platform::ReadLocalClock();
    Zone::Set("XYZ-5");  // five hours east of UTC
    east = platform::ReadLocalClock();
  }
  const int utc_minutes = utc.hour * 60 + utc.minute;
  const int east_minutes = east.hour * 60 + east.minute;
  // The difference is wrapped into 0..1439 to allow for a change of day: UTC 22:10 (1330) and east
  // 03:10 (190) give -1140, then 300.
  const int difference = ((east_minutes - utc_minutes) % 1440 + 1440) % 1440;
  EXPECT_TRUE(difference == 300 || difference == 301) << difference;  // a minute may turn
}

std::int64_t Milliseconds(const timespec& time) {
  // Sub-millisecond nanoseconds are cut off, the same precision as the clock reading it is
  // compared with.
  return std::int64_t{time.tv_sec} * 1000 + time.tv_nsec / 1000000;
}

TEST(LocalClock, ReadsTheTimeToTheMillisecond) {
  timespec before{};
  timespec after{};
  ClockReading clock{};
  {
    const Zone zone("XYZ-5");
    clock_gettime(CLOCK_REALTIME, &before);
    clock = platform::ReadLocalClock();
    clock_gettime(CLOCK_REALTIME, &after);
  }
  // Back to milliseconds since the epoch, the zone's five hours taken off again.
  struct tm fields {};
  fields.tm_year = clock.year - 1900;
  fields.tm_mon = clock.month - 1;
  fields.tm_mday = clock.day;
  fields.tm_hour = clock.hour;
  fields.tm_min = clock.minute;
  fields.tm_sec = clock.second;
  // timegm reads the local fields as if they were UTC. Taking off the zone's 5 hours gives the
  // true time since the epoch: a local 05:00:00 comes back as 00:00:00 UTC.
  const std::int64_t read = (std::int64_t{timegm(&fields)} - 5 * 3600) * 1000 + clock.millisecond;
  EXPECT_LE(Milliseconds(before), read);
  EXPECT_LE(read, Milliseconds(after));
  EXPECT_LT(clock.millisecond, 1000);
}

}  // namespace

// Built once, on first call. The file size of /proc/self/exe is the upper bound that RaiseError's
// offsets are checked against.
const PlatformFacts& ThisPlatform() {
  static const PlatformFacts facts{
      {
          // The whole system out of handles, a protected file (root may write it), a read-only
          // file system, and codes without a meaning of their own.
          {ENFILE, "Too many open files"},
          {EACCES, "File access denied"},
          {EPERM, "File access denied"},
          {EROFS, "File access denied"},
          {EWOULDBLOCK, "I/O error 11"},
          {EPIPE, "I/O error 32"},
          {105, "I/O error 105"},
          {-3, "I/O error -3"},
      },
      "File not found",
      "demostamp_tests",
      std::filesystem::file_size("/proc/self/exe"),
  };
  return facts;
}

bool AnotherWriterGetsIn(const std::string& name) {
  // Writers take turns through the lock: one that gets the lock gets in.
  const int fd = open(name.c_str(), O_WRONLY);
  // A non-blocking exclusive flock fails while the rewrite holds its lock, and an open that fails
  // also counts as kept out.
  const bool in = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (fd >= 0) close(fd);
  return in;
}

bool AnotherReaderGetsIn(const std::string& name) {
  const int fd = open(name.c_str(), O_RDONLY);
  if (fd < 0) return false;
  char byte;
  // A read of 0 bytes (an empty file) still counts as getting in. Only an error keeps a reader
  // out.
  const bool in = read(fd, &byte, 1) >= 0;
  close(fd);
  return in;
}
