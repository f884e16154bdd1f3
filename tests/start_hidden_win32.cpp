// Starts a program as a service or a scheduled task would: on a console of its own that has no
// window, so that nobody could ever type into it. Ends with the program's exit status.
// usage: start_hidden PROGRAM [ARGUMENT ...]
#include <windows.h>

#include <cstdio>
#include <string>

int main(int argc, char* argv[]) {
  if (argc < 2) {
    std::fputs("usage: start_hidden PROGRAM [ARGUMENT ...]\n", stderr);
    return 2;
  }
  std::string command;
  for (int i = 1; i < argc; ++i) {
    command += i > 1 ? " \"" : "\"";
    command += argv[i];
    command += '"';
  }
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &startup, &started)) {
    std::fprintf(stderr, "start_hidden: cannot start %s: error %lu\n", argv[1], GetLastError());
    return 2;
  }
  WaitForSingleObject(started.hProcess, INFINITE);
  DWORD status = 2;
  GetExitCodeProcess(started.hProcess, &status);
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  return static_cast<int>(status);
}
