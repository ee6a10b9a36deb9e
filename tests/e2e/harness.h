// Starts the program under test (natively or under Wine) in a working
// folder, collects what it prints, and ends it when it does not end itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace e2e {

struct Target {
  std::string binary;
  bool wine = false;
  std::string wine_prefix;
  std::filesystem::path drive_c;  // the folder that stands for C:
  std::string file_holder;        // Windows helper that holds a file open unshared
  std::string processor_probe;    // helper that prints the processor count it sees
  bool sanitized = false;         // built with sanitizers, whose shadow memory is not the program's
};
const Target& TheTarget();
bool ParseTarget(int argc, char** argv);

struct Result {
  std::string out;
  std::string err;
  bool exited = false;   // ended by itself
  int exit_status = -1;  // when exited
  int signal = 0;        // the signal that ended it, SIGKILL when the harness did
  bool saw_last_line = false;
  bool running_after_last_line = false;
  double cpu_seconds_after_last_line = -1;
  long peak_rss_kib = -1;  // high-water mark of resident memory, read at the last line
};

struct RunOptions {
  // Stop waiting once standard output ends with this text; the process is
  // then checked for still running and ended.
  std::string last_stdout;
  // When not empty: stop waiting on this ending as well.
  std::string or_last_stdout;
  std::chrono::milliseconds linger{300};
  std::chrono::seconds timeout{120};
  // Standard output is a terminal (a pseudo-terminal that passes bytes
  // through unchanged) instead of a pipe.
  bool stdout_terminal = false;
  // With stdout_terminal: standard input is that terminal too, so that a
  // Windows program under Wine has a console.
  bool stdin_terminal = false;
  // When not 0: the program's file-size limit, with SIGXFSZ ignored, so that
  // a write past it fails with EFBIG instead of ending the program.
  std::uint64_t file_size_limit = 0;
  // When set: called once the program has started, before anything of its
  // standard output is read. The pipe then holds one page (4096 bytes on
  // x86-64), so the program stops at a known line until this returns.
  std::function<void()> while_output_held{};
  // When set: called with the program's process ID once it has started,
  // while its output is read only by the pipe's buffer (64 KiB). For
  // signals sent in the middle of a run; it may end the process itself.
  std::function<void(int pid)> while_running{};
  // Wine's debug channels for the program (WINEDEBUG).
  std::string wine_debug = "-all";
  // When not empty: the command line the program runs under, its path
  // appended (under Wine: "wine" and its path). The command must run the
  // program as the process it started (as strace -D does), so that the
  // program is the one ended.
  std::vector<std::string> run_under{};
  // When not empty: a helper built for the same target (TheTarget().wine
  // decides how it runs) in place of the program under test.
  std::string program{};
};

// In a child about to run a Windows program: Wine's settings for the test
// prefix (which turns off Wine's extra DLLs for the program under test).
void SetWineEnvironment(const std::string& wine_debug = "-all");

Result RunProgram(const std::filesystem::path& workdir, const RunOptions& options);

// Starts several runs at once in the same working folder and waits for all.
std::vector<Result> RunConcurrently(const std::filesystem::path& workdir, int count,
                                    const RunOptions& options);

// The run log lines with their "YYYY/MM/DD HH:MM:SS " headers checked and
// cut off; a line with a bad header is kept whole with "BAD HEADER: ".
std::vector<std::string> Messages(const std::string& log_text);

// The one run log under workdir/LOGS (empty when there is none or several).
std::filesystem::path OnlyRunLog(const std::filesystem::path& workdir);

}  // namespace e2e
