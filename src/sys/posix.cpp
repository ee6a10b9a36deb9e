// POSIX implementation of the OS layer.
//
// There are no drive letters here: "C:\" maps to the folder fixed at build
// time (MAPDATA_DRIVE_C) and every "\" to "/". The mapping happens only at
// this edge, after the callers' lexical checks.
#include <errno.h>
#ifdef __linux__
#define _GNU_SOURCE 1
#endif
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <limits>
#include <string>

#include "sys/sys.h"
#include "sys/thread.h"

namespace sys {
namespace {

std::string NativePath(const std::string& path) {
  std::string out;
  std::string_view rest = path;
  if (rest.size() >= 2 && (rest[0] == 'C' || rest[0] == 'c') && rest[1] == ':') {
    out = MAPDATA_DRIVE_C;
    rest.remove_prefix(2);
    if (rest.empty() || (rest[0] != '\\' && rest[0] != '/')) out += '/';
  }
  for (char c : rest) out += (c == '\\') ? '/' : c;
  return out;
}

int Fd(Handle handle) { return static_cast<int>(handle); }

}  // namespace

std::string SystemMessage(int code) { return strerror(code); }

int NotADirectoryCode() { return ENOTDIR; }

char PathSeparator() { return '/'; }

LocalTime Now() {
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
          local.tm_hour,        local.tm_min,     local.tm_sec};
}

Error HostName(std::string* name) {
  char buffer[HOST_NAME_MAX + 1] = {};
  if (gethostname(buffer, sizeof buffer - 1) != 0) return SystemError("hostname", "", errno);
  *name = buffer;
  return {};
}

unsigned ProcessorCount() {
  // The processors online (glibc reads /sys/devices/system/cpu/online), not
  // only those in this process's affinity mask.
  const long count = sysconf(_SC_NPROCESSORS_ONLN);
  return count < 1 ? 1u : static_cast<unsigned>(std::min<long>(count, UINT_MAX));
}

Error Open(const std::string& path, unsigned flags, unsigned perm, Handle* handle) {
  int oflags = O_CLOEXEC;
  if ((flags & kRead) && (flags & kWrite)) {
    oflags |= O_RDWR;
  } else if (flags & kWrite) {
    oflags |= O_WRONLY;
  } else {
    oflags |= O_RDONLY;
  }
  if (flags & kCreate) oflags |= O_CREAT;
  if (flags & kAppend) oflags |= O_APPEND;
  if (flags & kTruncate) oflags |= O_TRUNC;
  int fd;
  do {
    fd = open(NativePath(path).c_str(), oflags, static_cast<mode_t>(perm));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SystemError("open", path, errno);
  *handle = fd;
  return {};
}

void Close(Handle handle) {
  if (handle != kNoHandle) close(Fd(handle));
}

Error Write(Handle handle, const void* data, std::size_t size, const std::string& path) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(Fd(handle), p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("write", path, errno);
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// O_APPEND writes to a regular file are atomic on POSIX systems.
void AppendRecord(Handle handle, std::string_view text) {
  (void)Write(handle, text.data(), text.size(), "");
}

void StartWriteback(Handle handle, std::uint64_t offset, std::uint64_t size) {
#ifdef __linux__
  // Queues the range for writing and returns; the disk works on it while
  // the copy goes on.
  (void)sync_file_range(Fd(handle), static_cast<off_t>(offset), static_cast<off_t>(size),
                        SYNC_FILE_RANGE_WRITE);
#else
  (void)handle;
  (void)offset;
  (void)size;
#endif
}

Error Flush(Handle handle, const std::string& path) {
  if (const FlushFault fault = CurrentFlushFault()) {
    const int code = fault();
    return code == 0 ? Error() : SystemError("write", path, code);
  }
  int result;
  do {
    result = fdatasync(Fd(handle));
  } while (result != 0 && errno == EINTR);
  // EINVAL: a pipe or a device in the file's place, with no disk below it
  // for the data to reach.
  if (result != 0 && errno != EINVAL) return SystemError("write", path, errno);
  return {};
}

Error Truncate(Handle handle, std::uint64_t size, const std::string& path) {
  int result;
  do {
    result = ftruncate(Fd(handle), static_cast<off_t>(size));
  } while (result != 0 && errno == EINTR);
  if (result != 0) return SystemError("write", path, errno);
  return {};
}

Error ReadAt(Handle handle, std::uint64_t offset, void* buffer, std::size_t size, std::size_t* got,
             const std::string& path) {
  char* p = static_cast<char*>(buffer);
  std::size_t total = 0;
  constexpr auto kLast = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  while (total < size) {
    // An offset past the largest off_t would turn negative on the way in:
    // refused with the error pread gives for one. No file reaches that far,
    // so a read that would cross it ends there, as at the end of a file.
    const std::uint64_t at = offset + total;
    if (at > kLast || at < offset) {
      *got = total;
      return SystemError("read", path, EINVAL);
    }
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(size - total, kLast - at));
    if (want == 0) break;
    ssize_t n = pread(Fd(handle), p + total, want, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      *got = total;
      return SystemError("read", path, errno);
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  *got = total;
  return {};
}

Error FileSize(Handle handle, const std::string& path, std::uint64_t* size) {
  struct stat st {};
  if (fstat(Fd(handle), &st) != 0) return SystemError("stat", path, errno);
  *size = static_cast<std::uint64_t>(st.st_size);
  return {};
}

void SizeHint(Handle handle, std::uint64_t size) {
#ifdef __linux__
  // Only sizes the file system has ample room for: fallocate keeps all it
  // took before running out, and an archive may claim any size at all.
  struct statvfs space {};
  if (size == 0 || fstatvfs(Fd(handle), &space) != 0) return;
  if (size > static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize / 2) return;
  // Reserve the blocks without changing the file's length, so that a copy
  // that fails part way leaves exactly the bytes it wrote.
  (void)fallocate(Fd(handle), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
#else
  (void)handle;
  (void)size;
#endif
}

Error Stat(const std::string& path, FileStatus* status) {
  struct stat st {};
  if (stat(NativePath(path).c_str(), &st) != 0) return SystemError("stat", path, errno);
  status->is_directory = S_ISDIR(st.st_mode);
  return {};
}

Error MakeDir(const std::string& path, unsigned perm) {
  if (mkdir(NativePath(path).c_str(), static_cast<mode_t>(perm)) != 0) {
    return SystemError("mkdir", path, errno);
  }
  return {};
}

Error Remove(const std::string& path) {
  std::string native = NativePath(path);
  if (unlink(native.c_str()) == 0) return {};
  int unlink_error = errno;
  if (rmdir(native.c_str()) == 0) return {};
  int rmdir_error = errno;
  // Report what explains the failure: rmdir's error for a directory,
  // unlink's for anything else.
  struct stat st {};
  if (lstat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return SystemError("remove", path, rmdir_error);
  }
  return SystemError("remove", path, unlink_error);
}

Handle Stdout() { return STDOUT_FILENO; }
Handle Stderr() { return STDERR_FILENO; }

void WriteText(Handle handle, std::string_view text) {
  (void)Write(handle, text.data(), text.size(), "");
}

bool IsTerminal(Handle handle) { return isatty(Fd(handle)) == 1; }

void Exit(int status) { std::exit(status); }

void WaitForever() {
  for (;;) pause();
}

// Sleep, the console's selection and its title are Windows matters.
void KeepAwake() {}
void AllowSleep() {}
void ConsoleSelectionOff() {}
void ConsoleSelectionBack() {}
void SetTitle(std::string_view /*title*/) {}

namespace {

InterruptHandler interrupt_handler = nullptr;
std::atomic<bool> interrupts_released{false};
// Set when SIGINT is ignored in place of the waiting thread: what it was.
bool sigint_replaced = false;
struct sigaction sigint_before {};

sigset_t InterruptSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGTERM);
  return signals;
}

// Ends the process as the signal itself would have.
[[noreturn]] void EndBySignal(int signal_number) {
  signal(signal_number, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(signal_number);
  _exit(128 + signal_number);
}

// Every thread blocks the three signals, so they wait here for sigwait: the
// handler runs as ordinary code, free to take locks and memory. Signals
// that come while it runs stay pending, and the process ends after it.
void WaitForInterrupts() {
  const sigset_t signals = InterruptSignals();
  for (;;) {
    int signal_number = 0;
    if (sigwait(&signals, &signal_number) != 0) continue;
    if (interrupts_released) EndBySignal(signal_number);
    if (signal_number == SIGINT) continue;  // the install goes on
    interrupt_handler(signal_number == SIGHUP ? "terminal closed" : "terminated");
    EndBySignal(signal_number);
  }
}

}  // namespace

Error HoldInterrupts(InterruptHandler on_interrupt) {
  interrupt_handler = on_interrupt;
  const sigset_t signals = InterruptSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread waiter;
  Error started = StartThread(WaitForInterrupts, &waiter);
  if (!started.ok()) {
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigint_replaced = sigaction(SIGINT, &ignore, &sigint_before) == 0;
    return started;
  }
  waiter.detach();
  return {};
}

void ReleaseInterrupts() {
  interrupts_released = true;
  if (sigint_replaced) sigaction(SIGINT, &sigint_before, nullptr);
}

}  // namespace sys
