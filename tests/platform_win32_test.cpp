#include "platform_win32.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include "errors.h"
#include "expected_errors.h"
#include "held_script.h"
#include "import_patch_win32.h"
#include "platform.h"
#include "platform_cases.h"
#include "platform_internal.h"
#include "script_writer.h"
#include "temp_dir.h"

namespace {

using Win32Files = TempDirTest;

// What `file` holds, read through the handle another program holds it by.
std::string ReadThrough(HANDLE file) {
  SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  char content[256];
  DWORD got = 0;
  if (!ReadFile(file, content, sizeof content, &got, nullptr)) return "(unreadable)";
  return std::string(content, got);
}

TEST_F(Win32Files, AScriptAnotherProgramHoldsIsLeftAsItIsUntilItLetsGo) {
  // Open without sharing, as another program (a second copy, an editor) may keep it.
  const DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;
  for (const DWORD access : {DWORD{GENERIC_READ}, kReadWrite}) {
    SCOPED_TRACE(access == GENERIC_READ ? "reading" : "writing");
    Put("demo_pyr.cfg", "an older and longer script, held by another program");
    const HANDLE held = CreateFileA("demo_pyr.cfg", access, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(WaitsForTheHolder(
        "pyr", "an older and longer script, held by another program",
        [held] { return ReadThrough(held); }, [held] { CloseHandle(held); }));
    EXPECT_EQ(Read("demo_pyr.cfg"),
              "alias autorec \"stop; record 26_12_11__06_30_pyr\"\r\ntry_rec\r\n");
  }
}

TEST(ErrorKind, ALockedPartIsHeldAsAFileOpenWithoutSharingIs) {
  // wine does not enforce a lock on a part of a file at WriteFile, so no call here can fail
  // with 33; Windows does, and the script is then waited for as for a sharing violation.
  EXPECT_EQ(platform::internal::ErrorKind(ERROR_LOCK_VIOLATION), IoErrorKind::kHeld);
  EXPECT_EQ(platform::internal::ErrorKind(ERROR_SHARING_VIOLATION), IoErrorKind::kHeld);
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

TEST_F(Win32Files, NoStandardOutputIsError105) {
  for (const HANDLE none : {HANDLE{nullptr}, INVALID_HANDLE_VALUE}) {
    SCOPED_TRACE(none == nullptr ? "no handle" : "INVALID_HANDLE_VALUE");
    const StandardOutputAs out(none);
    EXPECT_THAT([] { (void)platform::File::StandardOutput(); }, RaisesCode(105));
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
    EXPECT_THAT([] { platform::File::StandardOutput().Write("banner", 6); },
                RaisesCode(ERROR_ACCESS_DENIED));
  }
  CloseHandle(reading);
}

// Stand-ins the import table is given: the calls fail as a failing disk or system would.
BOOL WINAPI SizeUnreadable(HANDLE /*file*/, PLARGE_INTEGER /*size*/) {
  SetLastError(ERROR_IO_DEVICE);
  return FALSE;
}
BOOL WINAPI HandlerRefused(PHANDLER_ROUTINE /*handler*/, BOOL /*add*/) {
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return FALSE;
}

TEST_F(Win32Files, ASizeThatCannotBeReadIsAnErrorOnlyForADiskFile) {
  const ImportPatch patch("GetFileSizeEx", reinterpret_cast<const void*>(&SizeUnreadable));
  ASSERT_TRUE(patch.Made());
  std::optional<platform::File> file = platform::File::OpenForRewrite("demo_sco.cfg");
  ASSERT_TRUE(file);
  EXPECT_THAT([&file] { file->CutAt(0); }, RaisesCode(ERROR_IO_DEVICE));
  file->Close();
  // A pipe has no size and nothing to cut.
  HANDLE read_end;
  HANDLE write_end;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  {
    const StandardOutputAs out(write_end);
    EXPECT_NO_THROW(platform::File::StandardOutput().CutAt(0));
  }
  CloseHandle(read_end);
  CloseHandle(write_end);
}

TEST(InitProcess, ARefusedConsoleHandlerIsReported) {
  // Without it, a Ctrl+C would cut a tick short.
  const ImportPatch patch("SetConsoleCtrlHandler", reinterpret_cast<const void*>(&HandlerRefused));
  ASSERT_TRUE(patch.Made());
  EXPECT_THAT([] { platform::InitProcess(); }, RaisesCode(ERROR_NOT_ENOUGH_MEMORY));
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

TEST_F(Win32Files, APipeOrAFileIsNoConsole) {
  HANDLE read_end;
  HANDLE write_end;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  const HANDLE file =
      CreateFileA("log", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  for (const HANDLE handle : {write_end, file}) {
    SCOPED_TRACE(handle == file ? "a file" : "a pipe");
    const StandardOutputAs out(handle);
    EXPECT_FALSE(platform::File::StandardOutput().IsConsole());
  }
  CloseHandle(file);
  CloseHandle(read_end);
  CloseHandle(write_end);
}

// A console of the test's own for the life of the object, as Windows opens one for a program
// started with a double-click, made standard output.
class OwnConsole {
 public:
  OwnConsole() {
    FreeConsole();
    made_ = AllocConsole() != FALSE;
    output_ = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  ~OwnConsole() {
    if (output_ != INVALID_HANDLE_VALUE) CloseHandle(output_);
    FreeConsole();
  }
  OwnConsole(const OwnConsole&) = delete;
  OwnConsole& operator=(const OwnConsole&) = delete;
  bool Made() const { return made_ && output_ != INVALID_HANDLE_VALUE; }
  HANDLE Output() const { return output_; }

 private:
  bool made_;
  HANDLE output_;
};

TEST(ConsoleClosesWithProgram, OnlyOnAConsoleOfItsOwnThatItsOutputGoesTo) {
  const OwnConsole console;
  if (!console.Made()) GTEST_SKIP() << "no console can be made here";
  HANDLE read_end;
  HANDLE write_end;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  {
    const StandardOutputAs out(console.Output());
    // Windows gives such a console a window; wine with no display gives it none, and then
    // nobody could press Enter.
    if (GetConsoleWindow() != nullptr) {
      EXPECT_TRUE(platform::internal::ConsoleClosesWithProgram()) << "alone on its own console";
    } else {
      EXPECT_FALSE(platform::internal::ConsoleClosesWithProgram()) << "a console with no window";
    }
  }
  {
    const StandardOutputAs out(write_end);
    EXPECT_FALSE(platform::internal::ConsoleClosesWithProgram()) << "output to a pipe";
  }
  {
    // A second process on the console, as the shell that started the program would be.
    const StandardOutputAs out(console.Output());
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION shell{};
    char command[] = "cmd.exe /c pause";
    ASSERT_TRUE(CreateProcessA(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &shell));
    DWORD attached[4];
    for (int i = 0; i < 500 && GetConsoleProcessList(attached, 4) < 2; ++i) Sleep(10);
    EXPECT_FALSE(platform::internal::ConsoleClosesWithProgram()) << "a console shared with another";
    TerminateProcess(shell.hProcess, 0);
    WaitForSingleObject(shell.hProcess, INFINITE);
    CloseHandle(shell.hProcess);
    CloseHandle(shell.hThread);
  }
  CloseHandle(read_end);
  CloseHandle(write_end);
}

TEST(WaitForEnter, EndsAtALineEndOfEitherKindOrAtTheEndOfInput) {
  // A console's Enter is a carriage return; a terminal's, under wine, a line feed alone.
  struct Input {
    const char* what;
    std::string typed;
    bool closed;
    std::string left;
  };
  const Input cases[] = {
      {"a carriage return", "ok\rafter", false, "after"},
      {"a line feed", "ok\nafter", false, "after"},
      {"the end of input", "no line end", true, ""},
  };
  for (const Input& c : cases) {
    SCOPED_TRACE(c.what);
    HANDLE read_end;
    HANDLE write_end;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
    DWORD wrote = 0;
    ASSERT_TRUE(
        WriteFile(write_end, c.typed.data(), static_cast<DWORD>(c.typed.size()), &wrote, nullptr));
    if (c.closed) CloseHandle(write_end);
    platform::internal::WaitForEnter(read_end);
    if (!c.closed) {
      CloseHandle(write_end);
      char rest[64];
      DWORD got = 0;
      ReadFile(read_end, rest, sizeof rest, &got, nullptr);
      EXPECT_EQ(std::string(rest, got), c.left) << "read past the line end";
    }
    CloseHandle(read_end);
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
          // An open that creates the file finds no missing file; a process is not let run out
          // of handles; a sharing or lock violation at a script is waited for, not raised; a
          // disk is not filled.
          {ERROR_FILE_NOT_FOUND, "File not found"},
          {ERROR_TOO_MANY_OPEN_FILES, "Too many open files"},
          {ERROR_SHARING_VIOLATION, "I/O error 32"},
          {ERROR_LOCK_VIOLATION, "I/O error 33"},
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
