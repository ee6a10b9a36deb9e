// The thin layer over the operating system. One implementation per platform:
// posix.cpp and win32.cpp. Everything above this header is portable.
//
// Paths passed in are the program's own paths: Windows form, UTF-8, already
// cleaned by the caller where that matters. Each platform file maps them to
// what its APIs take (\\?\ prefix and UTF-16 on Windows; C:\ to the configured
// drive folder and \ to / on POSIX). Error messages show the path as given,
// its control characters escaped (see Printable).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace sys {

// Success, or a failure that carries its message text.
class [[nodiscard]] Error {
 public:
  Error() = default;
  static Error Failure(std::string message) {
    Error e;
    e.failed_ = true;
    e.message_ = std::move(message);
    return e;
  }
  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }

 private:
  bool failed_ = false;
  std::string message_;
};

// The failure for memory that could not be had. Its text is short enough to
// live inside the error itself (std::string's inline storage): making,
// copying and returning it take no memory.
inline Error OutOfMemory() { return Error::Failure("out of memory"); }

// The system's text for an error code (errno on POSIX, GetLastError codes
// on Windows), without trailing line breaks.
std::string SystemMessage(int code);

// text with each control, format and line-breaking character shown as
// "\xNN" per byte of its UTF-8 form, two upper-case hex digits: the code
// points of General_Category Cc (C0 controls, DEL, C1 controls), Cf
// (bidirectional controls and marks, zero-width characters, the byte order
// mark, the soft hyphen, tag characters, in every plane), Zl and Zp
// (U+2028, U+2029), as escaped_ranges.h lists them; U+202E shows as
// \xE2\x80\xAE. A name or path that is printed or logged cannot break a
// line, forge a log line of its own, move the cursor, hide characters or
// show its characters in another order ("report<U+202E>txt.exe" as
// "reportexe.txt"). Every other byte stays as it is, "\", other UTF-8
// sequences and bytes that are not well-formed UTF-8 included (an overlong
// form of U+200B too). For display only: paths handed to the system stay as
// they are.
std::string Printable(std::string_view text);

// "op path: message" for a system error code, the path as Printable shows
// it: both platform layers build their error texts from paths here only.
inline Error SystemError(std::string_view op, const std::string& path, int code) {
  std::string message(op);
  message += ' ';
  message += Printable(path);
  message += ": ";
  message += SystemMessage(code);
  return Error::Failure(std::move(message));
}

// The code whose message reports that a directory was wanted where a plain
// file stands (ENOTDIR on POSIX, ERROR_PATH_NOT_FOUND on Windows).
int NotADirectoryCode();

// The separator of relative paths that the program builds itself.
char PathSeparator();

struct LocalTime {
  int year;    // e.g. 2024
  int month;   // 1-12
  int day;     // 1-31
  int hour;    // 0-23
  int minute;  // 0-59
  int second;  // 0-60
};
LocalTime Now();

// The physical machine's DNS host name.
Error HostName(std::string* name);

// How many processors the system has online for programs to run on: at
// least 1, whatever the system answers.
unsigned ProcessorCount();

// A file handle; kNoHandle when none is open.
using Handle = std::intptr_t;
inline constexpr Handle kNoHandle = -1;

enum OpenFlags : unsigned {
  kRead = 1u << 0,
  kWrite = 1u << 1,
  kCreate = 1u << 2,    // create the file when it is missing
  kAppend = 1u << 3,    // every write goes to the end of the file
  kTruncate = 1u << 4,  // an existing file is emptied
  // A hint: the file is read mostly from its start to its end. Windows then
  // reads further ahead and drops what lies behind from its cache; Linux
  // already reads ahead far enough, so the hint goes nowhere there.
  kSequential = 1u << 5,
};

// Opens path. perm holds Unix permission bits for a new file; on Windows only
// the owner-write bit counts (without it a new file is read-only).
Error Open(const std::string& path, unsigned flags, unsigned perm, Handle* handle);
void Close(Handle handle);

// Writes all of data with one system call where the system allows it.
// path is only for the error text ("write path: message").
Error Write(Handle handle, const void* data, std::size_t size, const std::string& path);

// Appends text to a file opened with kAppend as one record, with one write:
// other processes appending to the same file at the same moment never split
// it, interleave with it or overwrite it. Failures are ignored.
void AppendRecord(Handle handle, std::string_view text);

// Starts writing [offset, offset + size) of a file open for writing to the
// disk and returns without waiting for it, so that data written long ago is
// not still waiting when Flush is called. Advisory: failures are ignored,
// and Flush reports what did not reach the disk.
void StartWriteback(Handle handle, std::uint64_t offset, std::uint64_t size);

// Returns once the file's data, and what is needed to read it back, is on
// stable storage: a power cut after this loses none of it. A failure is a
// failed write: "write path: message".
Error Flush(Handle handle, const std::string& path);

// For tests: while a fault is set, Flush asks it in place of the system and
// reports its answer as the system's: 0, the data is on disk; any other
// value, the system error code the flush failed with ("write path:
// message"). nullptr (the default): every flush goes to the system.
using FlushFault = int (*)();
void SetFlushFault(FlushFault fault);
FlushFault CurrentFlushFault();

// Cuts the file back to its first size bytes. A failure is a failed write:
// "write path: message".
Error Truncate(Handle handle, std::uint64_t size, const std::string& path);

// Reads up to size bytes at offset; *got < size only at the end of the file.
Error ReadAt(Handle handle, std::uint64_t offset, void* buffer, std::size_t size, std::size_t* got,
             const std::string& path);

Error FileSize(Handle handle, const std::string& path, std::uint64_t* size);

// Tells the file system how large a new file will be, so it can lay it out
// in one piece. Purely advisory: failures are ignored, and a size that would
// take much of the free space is not passed on (an archive may lie).
void SizeHint(Handle handle, std::uint64_t size);

struct FileStatus {
  bool is_directory = false;
};
Error Stat(const std::string& path, FileStatus* status);

// Creates one directory; its parent must exist.
Error MakeDir(const std::string& path, unsigned perm);

// Removes a file, or else an empty directory (read-only files included).
Error Remove(const std::string& path);

// Standard streams. WriteText sends one line with one write; to a console it
// goes as Unicode text, elsewhere as the bytes it is.
Handle Stdout();
Handle Stderr();
void WriteText(Handle handle, std::string_view text);
bool IsTerminal(Handle handle);

[[noreturn]] void Exit(int status);

// What a long install needs from the PC it runs on. Each is best effort: a
// refusal by the system leaves the install to run as it would without it.

// Keeps the system from sleeping when idle until AllowSleep; the display
// may still turn off. Closing a laptop's lid or pressing the power button
// still sends it to sleep. (POSIX: nothing to do.)
void KeepAwake();
void AllowSleep();

// Turns the console's mouse selection (QuickEdit) off, so that a click in
// the window cannot stop every console write, and with them the install,
// until a key is pressed. Only when standard input is a console; the rest
// of the console's mode is kept. (POSIX: nothing to do.)
void ConsoleSelectionOff();
// Puts back the mode ConsoleSelectionOff found, so that text on the final
// screen can be selected and copied.
void ConsoleSelectionBack();

// The console window's title, as the taskbar shows it. Only when standard
// output is a console. (POSIX: nothing to do.)
void SetTitle(std::string_view title);

// Called once when the run is ended from outside, on a thread of its own
// (never inside a signal handler), with the cause: "window closed",
// "log-off", "shutdown" (Windows), "terminal closed" (SIGHUP),
// "terminated" (SIGTERM). The process ends when it returns.
using InterruptHandler = void (*)(std::string_view cause);

// From here until ReleaseInterrupts: Ctrl+C and Ctrl+Break (SIGINT) are
// ignored; closing the window, logging off and shutting down (SIGHUP and
// SIGTERM) call on_interrupt, then end the process. A second event while
// on_interrupt runs changes nothing. Call it before any other thread is
// started: those threads must inherit the blocked signals. On failure
// (no thread to wait for signals) Ctrl+C is still ignored, and the rest end
// the process as they did before.
Error HoldInterrupts(InterruptHandler on_interrupt);

// From here on, each of those events ends the process as it would without
// HoldInterrupts, Ctrl+C included.
void ReleaseInterrupts();

// Blocks the calling thread for good without using the processor. The
// process then ends only from outside (window closed, Ctrl+C, a signal).
[[noreturn]] void WaitForever();

}  // namespace sys
