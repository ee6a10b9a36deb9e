// Test helper for the Windows build: opens the file named by its argument
// without sharing it with anyone, says "held" on standard output, and keeps
// the handle until it is ended. Meanwhile every other open of that file
// fails with a sharing violation, as behind another program that locks it.
//
//   hold_file.exe C:\MapData\IMAGERY\48KRN2024.sid
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fputs("usage: hold_file <path>\n", stderr);
    return 2;
  }
  HANDLE file = CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "hold_file: cannot open the file (error %lu)\n", GetLastError());
    return 1;
  }
  std::fputs("held\n", stdout);
  std::fflush(stdout);
  Sleep(INFINITE);
  return 0;
}
