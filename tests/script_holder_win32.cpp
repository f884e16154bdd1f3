// Holds a file as another Windows program may (a second copy, a backup client, an editor): open
// without sharing, so that no other program can open it at all. Says "held" once it holds the
// file, and lets go when a line (or the end) comes on its standard input.
// usage: script_holder FILE
#include <windows.h>

#include <cstdio>

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fputs("usage: script_holder FILE\n", stderr);
    return 2;
  }
  const HANDLE held =
      CreateFileA(argv[1], GENERIC_READ, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "script_holder: cannot open %s: error %lu\n", argv[1], GetLastError());
    return 1;
  }
  std::puts("held");
  std::fflush(stdout);
  char line[64];
  (void)std::fgets(line, sizeof line, stdin);
  CloseHandle(held);
  return 0;
}
