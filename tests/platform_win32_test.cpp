#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <optional>

#include "errors.h"
#include "platform.h"
#include "platform_cases.h"
#include "script_writer.h"
#include "temp_dir.h"

namespace {

using Win32Files = TempDirTest;

TEST_F(Win32Files, AFileHeldWithoutWriteSharingIsASharingViolation) {
  const HANDLE held = CreateFileA("demo_pyr.cfg", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  try {
    (void)WriteScript("pyr", "26_12_11__06_30");
    ADD_FAILURE() << "no error";
  } catch (const EInOutError& error) {
    EXPECT_EQ(error.Code(), ERROR_SHARING_VIOLATION);
  }
  CloseHandle(held);
}

TEST_F(Win32Files, AScriptBeingRewrittenCannotBeDeletedOrRenamed) {
  std::optional<platform::File> file = platform::File::OpenForRewrite("demo_sco.cfg");
  ASSERT_TRUE(file);
  EXPECT_FALSE(DeleteFileA("demo_sco.cfg"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(MoveFileA("demo_sco.cfg", "moved.cfg"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  file->Close();
  EXPECT_TRUE(DeleteFileA("demo_sco.cfg")) << "closed, it is the folder's again";
}

// Makes `handle` the process's standard output for the life of the object.
class StandardOutputAs {
 public:
  explicit StandardOutputAs(HANDLE handle) : saved_(GetStdHandle(STD_OUTPUT_HANDLE)) {
    SetStdHandle(STD_OUTPUT_HANDLE, handle);
  }
  ~StandardOutputAs() { SetStdHandle(STD_OUTPUT_HANDLE, saved_); }
  StandardOutputAs(const StandardOutputAs&) = delete;
  StandardOutputAs& operator=(const StandardOutputAs&) = delete;

 private:
  HANDLE saved_;
};

std::int32_t CodeOf(void (*action)()) {
  try {
    action();
  } catch (const EInOutError& error) {
    return error.Code();
  }
  return 0;
}

TEST_F(Win32Files, NoStandardOutputIsError105) {
  for (const HANDLE none : {HANDLE{nullptr}, INVALID_HANDLE_VALUE}) {
    const StandardOutputAs out(none);
    EXPECT_EQ(CodeOf([] { (void)platform::File::StandardOutput(); }), 105);
  }
}

TEST_F(Win32Files, AFailedWriteReportsItsOwnCode) {
  // A handle open for reading only: the write fails with access denied, not as a full disk.
  Put("read_only", "x");
  const HANDLE reading = CreateFileA("read_only", GENERIC_READ, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reading, INVALID_HANDLE_VALUE);
  {
    const StandardOutputAs out(reading);
    EXPECT_EQ(CodeOf([] { platform::File::StandardOutput().Write("banner", 6); }),
              ERROR_ACCESS_DENIED);
  }
  CloseHandle(reading);
}

TEST_F(Win32Files, APipeOrAFileIsNoConsole) {
  HANDLE read_end;
  HANDLE write_end;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  const HANDLE file =
      CreateFileA("log", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  for (const HANDLE handle : {write_end, file}) {
    const StandardOutputAs out(handle);
    EXPECT_FALSE(platform::File::StandardOutput().IsConsole());
  }
  CloseHandle(file);
  CloseHandle(read_end);
  CloseHandle(write_end);
}

std::uint64_t Ticks(const SYSTEMTIME& time) {
  FILETIME file_time;
  EXPECT_TRUE(SystemTimeToFileTime(&time, &file_time));
  return (std::uint64_t{file_time.dwHighDateTime} << 32) | file_time.dwLowDateTime;
}

TEST(LocalClock, IsTheSystemsLocalTimeToTheMillisecond) {
  SYSTEMTIME before;
  SYSTEMTIME after;
  GetLocalTime(&before);
  const ClockReading clock = platform::ReadLocalClock();
  GetLocalTime(&after);
  const SYSTEMTIME read{clock.year,   clock.month,      0, clock.day, clock.hour, clock.minute,
                        clock.second, clock.millisecond};
  EXPECT_LE(Ticks(before), Ticks(read));
  EXPECT_LE(Ticks(read), Ticks(after));
}

std::uint64_t OwnSize() {
  char path[4096];
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  return std::filesystem::file_size(std::string(path, length));
}

// Opens `name` as another program would, sharing it with every other reader and writer.
bool Opens(const std::string& name, DWORD access) {
  const HANDLE handle = CreateFileA(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  CloseHandle(handle);
  return true;
}

}  // namespace

const PlatformFacts& ThisPlatform() {
  static const PlatformFacts facts{
      {
          {ERROR_FILE_NOT_FOUND, "File not found"},
          {ERROR_PATH_NOT_FOUND, "Invalid filename"},
          {ERROR_TOO_MANY_OPEN_FILES, "Too many open files"},
          {ERROR_ACCESS_DENIED, "File access denied"},
          {ERROR_SHARING_VIOLATION, "I/O error 32"},
          {ERROR_DISK_FULL, "I/O error 112"},
          {105, "I/O error 105"},
      },
      "Invalid filename",
      "demostamp_tests.exe",
      OwnSize(),
  };
  return facts;
}

bool AnotherWriterGetsIn(const std::string& name) {
  return Opens(name, GENERIC_WRITE);
}

bool AnotherReaderGetsIn(const std::string& name) {
  return Opens(name, GENERIC_READ);
}
