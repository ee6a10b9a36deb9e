// Times the Windows file flags the program could use, on the program's own
// access pattern: a file written in 256 KiB pieces from a page-aligned
// buffer and flushed, with and without FILE_FLAG_WRITE_THROUGH; then read
// back in 256 KiB pieces, with and without FILE_FLAG_SEQUENTIAL_SCAN.
//
//   file_flags.exe FOLDER [MiB] [rounds]    (default 1024 MiB, 3 rounds)
//
// Each variant runs once per round, in turn; the written file is deleted
// after each write. The file read is written once before the first round.
// Prints each run and the median per variant.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr DWORD kPiece = 256 * 1024;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "file_flags: %s failed (error %lu)\n", what, GetLastError());
  std::exit(1);
}

double WriteFile(const std::wstring& path, unsigned long long bytes, DWORD flags, char* buffer) {
  const auto start = std::chrono::steady_clock::now();
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) Fail("CreateFileW for writing");
  for (unsigned long long done = 0; done < bytes; done += kPiece) {
    DWORD wrote = 0;
    if (!::WriteFile(h, buffer, kPiece, &wrote, nullptr) || wrote != kPiece) Fail("WriteFile");
  }
  if (!FlushFileBuffers(h)) Fail("FlushFileBuffers");
  CloseHandle(h);
  return Seconds(start);
}

double ReadFile(const std::wstring& path, DWORD flags, char* buffer) {
  const auto start = std::chrono::steady_clock::now();
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) Fail("CreateFileW for reading");
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h, buffer, kPiece, &got, nullptr)) Fail("ReadFile");
    if (got == 0) break;
  }
  CloseHandle(h);
  return Seconds(start);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: file_flags FOLDER [MiB] [rounds]\n");
    return 2;
  }
  const std::wstring path = std::wstring(argv[1]) + L"\\file_flags.tmp";
  const std::wstring read_path = std::wstring(argv[1]) + L"\\file_flags_read.tmp";
  const unsigned long long bytes = (argc > 2 ? _wtoi64(argv[2]) : 1024) << 20;
  const int rounds = argc > 3 ? _wtoi(argv[3]) : 3;
  char* buffer = static_cast<char*>(
      VirtualAlloc(nullptr, kPiece, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (buffer == nullptr) Fail("VirtualAlloc");
  for (DWORD i = 0; i < kPiece; ++i) buffer[i] = static_cast<char>(i * 2654435761u >> 24);

  struct Variant {
    const char* name;
    bool write;
    DWORD flags;
    std::vector<double> times;
  };
  std::vector<Variant> variants = {
      {"write, flush", true, 0, {}},
      {"write-through, flush", true, FILE_FLAG_WRITE_THROUGH, {}},
      {"read", false, 0, {}},
      {"read, sequential scan", false, FILE_FLAG_SEQUENTIAL_SCAN, {}},
  };
  WriteFile(read_path, bytes, 0, buffer);
  for (int round = 0; round < rounds; ++round) {
    for (Variant& v : variants) {
      double t = 0;
      if (v.write) {
        t = WriteFile(path, bytes, v.flags, buffer);
        DeleteFileW(path.c_str());
      } else {
        t = ReadFile(read_path, v.flags, buffer);
      }
      v.times.push_back(t);
      std::printf("round %d  %-24s %7.2f s\n", round + 1, v.name, t);
    }
  }
  DeleteFileW(read_path.c_str());
  std::printf("\n%llu MiB, median of %d rounds\n", bytes >> 20, rounds);
  for (const Variant& v : variants) std::printf("%-24s %7.2f s\n", v.name, Median(v.times));
  return 0;
}
