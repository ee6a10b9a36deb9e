// Windows implementation of the OS layer.
//
// Text is UTF-8 inside the program and UTF-16 only at these calls. Absolute
// paths go to the file APIs in the \\?\ form, so that Windows opens exactly
// the path the program checked: no device names, no stripping of trailing
// dots and spaces, no 260-character limit. Messages show the path as given.
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>

#include "sys/sync.h"
#include "sys/sys.h"

// Documented for drivers as ZwReadFile; the import library has it, the
// user-mode header does not declare it.
extern "C" NTSTATUS NTAPI NtReadFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc,
                                     PVOID apc_context, PIO_STATUS_BLOCK io, PVOID buffer,
                                     ULONG length, PLARGE_INTEGER offset, PULONG key);

namespace sys {
namespace {

std::wstring Widen(std::string_view text) {
  if (text.empty()) return {};
  int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::string Narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size,
                      nullptr, nullptr);
  return text;
}

bool IsDriveAbsolute(std::string_view path) {
  return path.size() >= 3 &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
         path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

std::wstring NativePath(const std::string& path) {
  std::string slashed = path;
  for (char& c : slashed) {
    if (c == '/') c = '\\';
  }
  if (IsDriveAbsolute(slashed)) return L"\\\\?\\" + Widen(slashed);
  return Widen(slashed);
}

HANDLE Native(Handle handle) { return reinterpret_cast<HANDLE>(handle); }

// Older consoles refuse one write larger than the buffer they share with
// the program (about 64 KB), and an illegal-path error can repeat a name of
// 65,535 bytes: what one write does not take goes out in pieces of this
// many UTF-16 units.
constexpr std::size_t kConsolePiece = 8192;

bool IsHighSurrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }

void WriteConsoleText(HANDLE console, std::wstring_view text) {
  DWORD written = 0;
  if (WriteConsoleW(console, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
    if (written >= text.size()) return;
    text.remove_prefix(written);
  }
  while (!text.empty()) {
    std::size_t piece = text.size() < kConsolePiece ? text.size() : kConsolePiece;
    // A character made of two units is never cut in half.
    if (piece < text.size() && IsHighSurrogate(text[piece - 1])) --piece;
    if (!WriteConsoleW(console, text.data(), static_cast<DWORD>(piece), &written, nullptr) ||
        written == 0) {
      return;  // the console takes nothing more
    }
    text.remove_prefix(written < piece ? written : piece);
  }
}

std::string FormattedMessage(DWORD code, DWORD language) {
  wchar_t* buffer = nullptr;
  DWORD size = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, language, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (size == 0 || buffer == nullptr) return {};
  std::wstring text(buffer, size);
  LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) text.pop_back();
  return Narrow(text);
}

}  // namespace

std::string SystemMessage(int code) {
  DWORD error = static_cast<DWORD>(code);
  std::string text = FormattedMessage(error, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  // Then the system's default language; language 0 would prefer the user's.
  if (text.empty()) text = FormattedMessage(error, MAKELANGID(LANG_NEUTRAL, SUBLANG_SYS_DEFAULT));
  if (text.empty()) text = "winapi error #" + std::to_string(error);
  return text;
}

int NotADirectoryCode() { return ERROR_PATH_NOT_FOUND; }

char PathSeparator() { return '\\'; }

LocalTime Now() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

Error HostName(std::string* name) {
  DWORD size = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  std::wstring buffer(size + 1, L'\0');
  size = static_cast<DWORD>(buffer.size());
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buffer.data(), &size)) {
    return SystemError("hostname", "", static_cast<int>(GetLastError()));
  }
  buffer.resize(size);
  *name = Narrow(buffer);
  return {};
}

unsigned ProcessorCount() {
  // Every processor group counts: one group holds at most 64 processors.
  DWORD count = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  if (count == 0) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    count = info.dwNumberOfProcessors;
  }
  return count < 1 ? 1u : static_cast<unsigned>(count);
}

Error Open(const std::string& path, unsigned flags, unsigned perm, Handle* handle) {
  DWORD access = 0;
  if (flags & kRead) access |= GENERIC_READ;
  if (flags & kAppend) {
    // Append-only access: every write lands at the end of the file, also
    // when another process appends to the same file.
    access |= FILE_APPEND_DATA;
  } else if (flags & kWrite) {
    access |= GENERIC_WRITE;
  }
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  const DWORD attributes = ((perm & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY) |
                           ((flags & kSequential) ? FILE_FLAG_SEQUENTIAL_SCAN : 0);
  std::wstring native = NativePath(path);

  HANDLE h = INVALID_HANDLE_VALUE;
  if ((flags & kCreate) && (flags & kTruncate)) {
    // Truncate an existing file in place, so it keeps its attributes; create
    // it only when it is missing. Loop in case another process races us.
    for (int attempt = 0; attempt < 8 && h == INVALID_HANDLE_VALUE; ++attempt) {
      h = CreateFileW(native.c_str(), access, share, nullptr, TRUNCATE_EXISTING,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_NOT_FOUND) break;
      h = CreateFileW(native.c_str(), access, share, nullptr, CREATE_NEW, attributes, nullptr);
      if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) break;
    }
  } else {
    DWORD disposition = OPEN_EXISTING;
    if (flags & kCreate) disposition = OPEN_ALWAYS;
    if (flags & kTruncate) disposition = TRUNCATE_EXISTING;
    h = CreateFileW(native.c_str(), access, share, nullptr, disposition, attributes, nullptr);
  }
  if (h == INVALID_HANDLE_VALUE) return SystemError("open", path, static_cast<int>(GetLastError()));
  *handle = reinterpret_cast<Handle>(h);
  return {};
}

void Close(Handle handle) {
  if (handle != kNoHandle) CloseHandle(Native(handle));
}

Error Write(Handle handle, const void* data, std::size_t size, const std::string& path) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(Native(handle), p, chunk, &written, nullptr)) {
      return SystemError("write", path, static_cast<int>(GetLastError()));
    }
    p += written;
    size -= written;
  }
  return {};
}

void AppendRecord(Handle handle, std::string_view text) {
  // Append-only handles already write each record whole at the end on
  // Windows; Wine emulates them less strictly. A lock on one byte far past
  // any real data serialises the appenders without hindering readers.
  OVERLAPPED mutex_byte{};
  mutex_byte.Offset = 0xFFFFFFFE;
  mutex_byte.OffsetHigh = 0x7FFFFFFF;
  const BOOL locked = LockFileEx(Native(handle), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &mutex_byte);
  (void)Write(handle, text.data(), text.size(), "");
  if (locked) UnlockFileEx(Native(handle), 0, 1, 0, &mutex_byte);
}

// Windows has no call that starts the writing of a range without waiting
// for it; its cache manager writes dirty data back on its own within
// seconds, and Flush waits for the rest.
void StartWriteback(Handle /*handle*/, std::uint64_t /*offset*/, std::uint64_t /*size*/) {}

Error Flush(Handle handle, const std::string& path) {
  if (const FlushFault fault = CurrentFlushFault()) {
    const int code = fault();
    return code == 0 ? Error() : SystemError("write", path, code);
  }
  if (FlushFileBuffers(Native(handle))) return {};
  DWORD error = GetLastError();
  // FlushFileBuffers is documented to need GENERIC_WRITE; the run log is
  // open for appending only. A second handle to the same file with write
  // access flushes the same cached data.
  if (error == ERROR_ACCESS_DENIED) {
    HANDLE writer =
        ReOpenFile(Native(handle), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
    if (writer != INVALID_HANDLE_VALUE) {
      const BOOL flushed = FlushFileBuffers(writer);
      error = flushed ? ERROR_SUCCESS : GetLastError();
      CloseHandle(writer);
      if (flushed) return {};
    }
  }
  return SystemError("write", path, static_cast<int>(error));
}

Error Truncate(Handle handle, std::uint64_t size, const std::string& path) {
  // Sets the end of file without moving the file pointer; the next write
  // (there is none after a failure) would go where it stood.
  FILE_END_OF_FILE_INFO info{};
  info.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (SetFileInformationByHandle(Native(handle), FileEndOfFileInfo, &info, sizeof info)) return {};
  return SystemError("write", path, static_cast<int>(GetLastError()));
}

constexpr NTSTATUS kStatusEndOfFile = static_cast<NTSTATUS>(0xC0000011L);

Error ReadAt(Handle handle, std::uint64_t offset, void* buffer, std::size_t size, std::size_t* got,
             const std::string& path) {
  char* p = static_cast<char*>(buffer);
  std::size_t total = 0;
  constexpr auto kLast = static_cast<std::uint64_t>(INT64_MAX);
  while (total < size) {
    std::uint64_t at = offset + total;
    // File offsets end at 2^63 - 1. Larger values are negative to ReadFile,
    // and two of them (2^64 - 1 and 2^64 - 2) mean "at the end" and "where
    // the last read stopped": such a read would return bytes from elsewhere.
    // Refused with the error Windows gives for a negative offset. No file
    // reaches that far, so a read that would cross it ends there.
    if (at > kLast || at < offset) {
      *got = total;
      return SystemError("read", path, ERROR_INVALID_PARAMETER);
    }
    std::uint64_t left = std::min<std::uint64_t>(size - total, kLast - at);
    if (left == 0) break;
    // A read at an offset without an OVERLAPPED: ReadFile given one also
    // queues a completion packet when the handle has a completion port,
    // and Wine asks its server for that after every read, one round trip
    // each, which waits behind any flush the server is doing. Windows
    // itself reads the same either way.
    const ULONG chunk = left > (1u << 30) ? (1u << 30) : static_cast<ULONG>(left);
    LARGE_INTEGER position;
    position.QuadPart = static_cast<LONGLONG>(at);
    IO_STATUS_BLOCK io{};
    const NTSTATUS status =
        NtReadFile(Native(handle), nullptr, nullptr, nullptr, &io, p + total, chunk, &position,
                   nullptr);
    if (status == kStatusEndOfFile) break;
    if (status < 0) {
      *got = total;
      return SystemError("read", path, static_cast<int>(RtlNtStatusToDosError(status)));
    }
    if (io.Information == 0) break;
    total += io.Information;
  }
  *got = total;
  return {};
}

Error FileSize(Handle handle, const std::string& path, std::uint64_t* size) {
  LARGE_INTEGER value;
  if (!GetFileSizeEx(Native(handle), &value)) {
    return SystemError("stat", path, static_cast<int>(GetLastError()));
  }
  *size = static_cast<std::uint64_t>(value.QuadPart);
  return {};
}

void SizeHint(Handle handle, std::uint64_t size) {
  // Only sizes the volume has ample room for: an archive may claim any size
  // at all. The file's own folder tells which volume it is on.
  std::wstring folder(32768, L'\0');
  DWORD length = GetFinalPathNameByHandleW(Native(handle), folder.data(),
                                           static_cast<DWORD>(folder.size()), 0);
  if (length == 0 || length >= folder.size()) return;
  folder.resize(length);
  std::size_t last = folder.find_last_of(L'\\');
  if (last == std::wstring::npos) return;
  folder.resize(last + 1);
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr)) return;
  if (size == 0 || size > available.QuadPart / 2) return;
  FILE_ALLOCATION_INFO info{};
  info.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
  SetFileInformationByHandle(Native(handle), FileAllocationInfo, &info, sizeof info);
}

Error Stat(const std::string& path, FileStatus* status) {
  DWORD attributes = GetFileAttributesW(NativePath(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return SystemError("stat", path, static_cast<int>(GetLastError()));
  }
  status->is_directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return {};
}

Error MakeDir(const std::string& path, unsigned /*perm: no meaning here*/) {
  if (!CreateDirectoryW(NativePath(path).c_str(), nullptr)) {
    return SystemError("mkdir", path, static_cast<int>(GetLastError()));
  }
  return {};
}

Error Remove(const std::string& path) {
  std::wstring native = NativePath(path);
  if (DeleteFileW(native.c_str())) return {};
  DWORD file_error = GetLastError();
  if (RemoveDirectoryW(native.c_str())) return {};
  DWORD dir_error = GetLastError();
  if (file_error != dir_error) {
    DWORD attributes = GetFileAttributesW(native.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      return SystemError("remove", path, static_cast<int>(GetLastError()));
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      return SystemError("remove", path, static_cast<int>(dir_error));
    }
    if (attributes & FILE_ATTRIBUTE_READONLY) {
      SetFileAttributesW(native.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
      if (DeleteFileW(native.c_str())) return {};
      file_error = GetLastError();
    }
  }
  return SystemError("remove", path, static_cast<int>(file_error));
}

Handle Stdout() { return reinterpret_cast<Handle>(GetStdHandle(STD_OUTPUT_HANDLE)); }
Handle Stderr() { return reinterpret_cast<Handle>(GetStdHandle(STD_ERROR_HANDLE)); }

void WriteText(Handle handle, std::string_view text) {
  DWORD mode;
  if (GetConsoleMode(Native(handle), &mode)) {
    // A console shows UTF-8 correctly only as UTF-16.
    WriteConsoleText(Native(handle), Widen(text));
    return;
  }
  (void)Write(handle, text.data(), text.size(), "");
}

bool IsTerminal(Handle handle) {
  DWORD mode;
  return GetConsoleMode(Native(handle), &mode) != 0;
}

void Exit(int status) { std::exit(status); }

void WaitForever() {
  for (;;) Sleep(INFINITE);
}

void KeepAwake() { SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED); }

void AllowSleep() { SetThreadExecutionState(ES_CONTINUOUS); }

namespace {

// The console input mode ConsoleSelectionOff found, to be put back.
bool input_mode_saved = false;
DWORD saved_input_mode = 0;

}  // namespace

void ConsoleSelectionOff() {
  DWORD mode;
  if (!GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode)) return;
  saved_input_mode = mode;
  input_mode_saved = true;
  // QuickEdit can be changed only together with ENABLE_EXTENDED_FLAGS.
  SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE),
                 (mode | ENABLE_EXTENDED_FLAGS) & ~DWORD{ENABLE_QUICK_EDIT_MODE});
}

void ConsoleSelectionBack() {
  if (!input_mode_saved) return;
  DWORD mode = saved_input_mode;
  // Without the extended flags the mode read at start did not show
  // QuickEdit's state: Windows' defaults, QuickEdit and insert mode on.
  if (!(mode & ENABLE_EXTENDED_FLAGS)) {
    mode |= ENABLE_EXTENDED_FLAGS | ENABLE_QUICK_EDIT_MODE | ENABLE_INSERT_MODE;
  }
  SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), mode);
}

void SetTitle(std::string_view title) {
  if (IsTerminal(Stdout())) SetConsoleTitleW(Widen(title).c_str());
}

namespace {

InterruptHandler interrupt_handler = nullptr;
std::atomic<bool> interrupts_released{false};
std::atomic<bool> interrupting{false};
bool ctrl_c_ignored = false;  // set when our handler could not be added

// Windows calls this on a thread of its own for each console event. After
// a close, log-off or shutdown event it ends the process anyway, about five
// seconds later at most, or at once when the handler returns.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (interrupts_released) return FALSE;  // the default: the process ends
  const char* cause = nullptr;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return TRUE;  // the install goes on
    case CTRL_CLOSE_EVENT:
      cause = "window closed";
      break;
    case CTRL_LOGOFF_EVENT:
      cause = "log-off";
      break;
    case CTRL_SHUTDOWN_EVENT:
      cause = "shutdown";
      break;
    default:
      return FALSE;
  }
  // The first event ends the process; a later one must not return before
  // that, since returning lets Windows end it at once.
  if (interrupting.exchange(true)) {
    for (;;) Sleep(INFINITE);
  }
  interrupt_handler(cause);
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  return TRUE;
}

}  // namespace

Error HoldInterrupts(InterruptHandler on_interrupt) {
  interrupt_handler = on_interrupt;
  if (SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) return {};
  const DWORD code = GetLastError();
  ctrl_c_ignored = SetConsoleCtrlHandler(nullptr, TRUE) != 0;
  return Error::Failure("console handler: " + SystemMessage(static_cast<int>(code)));
}

void ReleaseInterrupts() {
  interrupts_released = true;
  if (ctrl_c_ignored) SetConsoleCtrlHandler(nullptr, FALSE);
}

static_assert(sizeof(SRWLOCK) == sizeof(void*) && sizeof(CONDITION_VARIABLE) == sizeof(void*));

void Mutex::lock() noexcept { AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&lock_)); }
void Mutex::unlock() noexcept { ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&lock_)); }

void CondVar::notify_one() noexcept {
  WakeConditionVariable(reinterpret_cast<PCONDITION_VARIABLE>(&variable_));
}
void CondVar::notify_all() noexcept {
  WakeAllConditionVariable(reinterpret_cast<PCONDITION_VARIABLE>(&variable_));
}
// Without a time limit the wait cannot fail.
void CondVar::wait(std::unique_lock<Mutex>& lock) noexcept {
  SleepConditionVariableSRW(reinterpret_cast<PCONDITION_VARIABLE>(&variable_),
                            reinterpret_cast<PSRWLOCK>(&lock.mutex()->lock_), INFINITE, 0);
}

}  // namespace sys
