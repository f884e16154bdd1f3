#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>

#include "errors.h"
#include "platform.h"
#include "script_writer.h"
#include "temp_dir.h"

namespace {

EInOutError Raised(std::int32_t code) {
  try {
    platform::RaiseError(code);
  } catch (const EInOutError& error) {
    return error;
  }
}

TEST(ErrorMessages, UseWindowsCodesAsTheyAre) {
  const std::pair<int, const char*> cases[] = {
      {ERROR_FILE_NOT_FOUND, "File not found"},
      {ERROR_PATH_NOT_FOUND, "Invalid filename"},
      {ERROR_TOO_MANY_OPEN_FILES, "Too many open files"},
      {ERROR_ACCESS_DENIED, "File access denied"},
      {ERROR_SHARING_VIOLATION, "I/O error 32"},
      {ERROR_DISK_FULL, "I/O error 112"},
      {platform::kStdoutNotOpen, "I/O error 105"},
  };
  for (const auto& [code, message] : cases) {
    const EInOutError error = Raised(code);
    EXPECT_STREQ(error.what(), message) << code;
    EXPECT_EQ(error.Code(), code);
  }
}

using Win32Files = TempDirTest;

TEST_F(Win32Files, AFileHeldWithoutWriteSharingIsASharingViolation) {
  const HANDLE held = CreateFileA("demo_pyr.cfg", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  try {
    WriteScript("pyr", "26_12_11__06_30");
    ADD_FAILURE() << "no error";
  } catch (const EInOutError& error) {
    EXPECT_EQ(error.Code(), ERROR_SHARING_VIOLATION);
  }
  CloseHandle(held);
}

TEST_F(Win32Files, AMissingDirectoryIsAnInvalidFilename) {
  try {
    platform::File::OpenForRewrite("no_such_dir\\demo_sco.cfg");
    ADD_FAILURE() << "no error";
  } catch (const EInOutError& error) {
    EXPECT_STREQ(error.what(), "Invalid filename");
  }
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

TEST(Executable, NameAndOffsetDescribeThisProgram) {
  EXPECT_EQ(platform::ExecutableName(), "demostamp_tests.exe");
  try {
    platform::RaiseError(ERROR_FILE_NOT_FOUND);
  } catch (const Exception& error) {
    const std::uint32_t offset = platform::OffsetInExecutable(error.Place());
    EXPECT_GT(offset, 0u);
    EXPECT_LT(offset, 0x10000000u);
  }
}

}  // namespace
