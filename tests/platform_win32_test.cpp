#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>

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
          {platform::kStdoutNotOpen, "I/O error 105"},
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
