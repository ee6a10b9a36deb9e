/*
 * Runs a program in a child process, collects both its output streams and reports how it ended.
 * Spawn sets up the streams and forks; Finish then owns the process and descriptors, reading until
 * an expected ending, the program's end or the deadline, and finally reaps the process and closes
 * the descriptors. RunProgram calls the caller's hooks between the two, while RunConcurrently
 * gives each child its own Finish thread. They share one target, which ParseTarget has to fill
 * before anything is started.
 */
#include "e2e/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace e2e {
namespace {

Target target;

struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

Child Spawn(const std::filesystem::path& workdir, const RunOptions& options) {
  int out[2], err[2];
  if (pipe(err) != 0) return {};
  if (options.stdout_terminal) {
    // out[0] is the terminal's controller side, out[1] the program's side.
    if (openpty(&out[0], &out[1], nullptr, nullptr, nullptr) != 0) return {};
    termios mode;
    tcgetattr(out[1], &mode);
    mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // no LF to CR LF
    tcsetattr(out[1], TCSANOW, &mode);
  } else if (pipe(out) != 0) {
    return {};
  } else if (options.while_output_held && fcntl(out[0], F_SETPIPE_SZ, 4096) < 0) {
    return {};
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (options.stdout_terminal && options.stdin_terminal) {
      dup2(out[1], 0);
    } else {
      // Reads from standard input get end of file at once instead of waiting on the terminal the
      // tests were started from.
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
    }
    close(out[0]);
    close(err[0]);
    if (chdir(workdir.c_str()) != 0) _exit(127);
    if (options.file_size_limit != 0) {
      // An ignored signal and a resource limit both survive exec, so setting them here is enough
      // for them to reach the program.
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{options.file_size_limit, options.file_size_limit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
    }
    const std::string& program = options.program.empty() ? target.binary : options.program;
    // Built from the outside in: with run_under {"strace", "-f"} and Wine, the result is strace -f
    // wine program.
    std::vector<std::string> command = options.run_under;
    if (target.wine) {
      SetWineEnvironment(options.wine_debug);
      command.push_back("wine");
    }
    command.push_back(program);
    std::vector<char*> argv;
    // These pointers refer into the strings of command, so command must not change from here until
    // execvp.
    for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only when exec failed; status 127 then shows up in Result. _exit skips the exit
    // handlers and buffered output copied from the parent.
    _exit(127);
  }
  // While the parent held these write ends, reading would never reach end of file after the
  // program ended.
  close(out[1]);
  close(err[1]);
  return {pid, out[0], err[0]};
}

// CPU time (user + system) of a native process, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The second field is the command name in parentheses, which may itself hold spaces or ")".
  // Counting from the last ")" makes the first field read below number 3.
  auto close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return -1;
  std::istringstream fields(text.substr(close_paren + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) {
      stime = std::stoll(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Peak resident memory of a process, in KiB (VmHWM).
long PeakRssKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Does a single read, and returns false at end of file as well as on an error, including "nothing
// there yet" on a non-blocking descriptor.
bool Drain(int fd, std::string* into) {
  char buffer[65536];
  ssize_t n = read(fd, buffer, sizeof buffer);
  if (n > 0) into->append(buffer, static_cast<std::size_t>(n));
  return n > 0;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  // An empty tail never matches; otherwise an unset last_stdout or or_last_stdout would end the
  // wait at the first output.
  return !tail.empty() && text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

Result Finish(Child child, const RunOptions& options) {
  Result result;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool out_open = true, err_open = true;
  bool reaped = false;
  int status = 0;
  while ((out_open || err_open) && !result.saw_last_line &&
         std::chrono::steady_clock::now() < deadline) {
    // poll skips negative descriptors, so a stream that has ended no longer wakes the loop.
    pollfd fds[2] = {{out_open ? child.out : -1, POLLIN, 0},
                     {err_open ? child.err : -1, POLLIN, 0}};
    // The 100 ms limit lets a silent program's end and the deadline still be noticed.
    if (poll(fds, 2, 100) > 0) {
      if (fds[0].revents && !Drain(child.out, &result.out)) out_open = false;
      if (fds[1].revents && !Drain(child.err, &result.err)) err_open = false;
      result.saw_last_line =
          EndsWith(result.out, options.last_stdout) || EndsWith(result.out, options.or_last_stdout);
    }
    // Another process (a Wine server) may hold the pipes open after the
    // program ended, so its end is watched for directly too.
    if (!result.saw_last_line && waitpid(child.pid, &status, WNOHANG) == child.pid) {
      reaped = true;
      break;
    }
  }
  // The final reads below must stop once the buffers are empty, even if another process still
  // holds the write ends open.
  fcntl(child.out, F_SETFL, O_NONBLOCK);
  fcntl(child.err, F_SETFL, O_NONBLOCK);
  if (result.saw_last_line) {
    // The program is meant to stay open after its last screen: check that
    // it is still there and how much processor time it takes meanwhile.
    double before = CpuSeconds(child.pid);
    std::this_thread::sleep_for(options.linger);
    if (waitpid(child.pid, &status, WNOHANG) == child.pid) {
      reaped = true;
    } else {
      result.running_after_last_line = true;
      result.cpu_seconds_after_last_line = CpuSeconds(child.pid) - before;
      result.peak_rss_kib = PeakRssKib(child.pid);
    }
  }
  if (!reaped) {
    // A program that merely closed both streams before the deadline is not killed, but left to end
    // by itself.
    if (result.running_after_last_line || std::chrono::steady_clock::now() >= deadline) {
      kill(child.pid, SIGKILL);
    }
    waitpid(child.pid, &status, 0);
    // -1 marks a program stopped after its last line, so neither exited nor signal is set for it.
    // One killed at the deadline reports SIGKILL.
    if (result.running_after_last_line) status = -1;
  }
  if (status != -1 && WIFEXITED(status)) {
    result.exited = true;
    result.exit_status = WEXITSTATUS(status);
  }
  if (status != -1 && WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  // Whatever is still buffered in the pipes.
  while (Drain(child.out, &result.out)) {
  }
  while (Drain(child.err, &result.err)) {
  }
  close(child.out);
  close(child.err);
  return result;
}

}  // namespace

const Target& TheTarget() { return target; }

bool ParseTarget(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](const char* name) -> const char* {
      std::size_t n = std::strlen(name);
      // Gives the text after the prefix: "--binary=/tmp/p" yields "/tmp/p".
      return arg.compare(0, n, name) == 0 ? argv[i] + n : nullptr;
    };
    if (const char* v = value("--binary=")) target.binary = v;
    if (const char* v = value("--drive-c=")) target.drive_c = v;
    if (const char* v = value("--file-holder=")) target.file_holder = v;
    if (const char* v = value("--processor-probe=")) target.processor_probe = v;
    if (arg == "--sanitized") target.sanitized = true;
    if (const char* v = value("--wine-prefix=")) {
      target.wine = true;
      target.wine_prefix = v;
      // Arguments apply in order, so a later --drive-c= replaces this folder.
      target.drive_c = std::filesystem::path(v) / "drive_c";
    }
  }
  return !target.binary.empty() && !target.drive_c.empty();
}

void SetWineEnvironment(const std::string& wine_debug) {
  setenv("WINEPREFIX", target.wine_prefix.c_str(), 1);
  setenv("WINEDEBUG", wine_debug.c_str(), 1);
}

Result RunProgram(const std::filesystem::path& workdir, const RunOptions& options) {
  const Child child = Spawn(workdir, options);
  // Both hooks run before Finish computes its deadline, so their time does not count against the
  // timeout.
  if (options.while_output_held) options.while_output_held();
  if (options.while_running) options.while_running(child.pid);
  return Finish(child, options);
}

std::vector<Result> RunConcurrently(const std::filesystem::path& workdir, int count,
                                    const RunOptions& options) {
  std::vector<Child> children;
  // All children are forked before the first thread exists, since a child forked from a threaded
  // process could inherit a locked allocator.
  for (int i = 0; i < count; ++i) children.push_back(Spawn(workdir, options));
  std::vector<Result> results(static_cast<std::size_t>(count));
  std::vector<std::thread> waiters;
  for (int i = 0; i < count; ++i) {
    waiters.emplace_back([&, i] {
      // Each thread writes only its own slot of a vector that is already full size, so no lock is
      // needed.
      results[static_cast<std::size_t>(i)] = Finish(children[static_cast<std::size_t>(i)], options);
    });
  }
  for (auto& w : waiters) w.join();
  return results;
}

std::vector<std::string> Messages(const std::string& log_text) {
  static const std::regex header(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::vector<std::string> messages;
  std::istringstream lines(log_text);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_search(line, m, header)) {
      // The matched header is 20 characters, so "2024/05/01 12:00:00 Done" becomes "Done". Only
      // digits are checked, not whether the date exists.
      messages.push_back(line.substr(static_cast<std::size_t>(m.length(0))));
    } else {
      messages.push_back("BAD HEADER: " + line);
    }
  }
  // getline returns an unterminated last line like any other, so the missing line feed needs its
  // own check.
  if (!log_text.empty() && log_text.back() != '\n') messages.push_back("NO LINE FEED AT END");
  return messages;
}

std::filesystem::path OnlyRunLog(const std::filesystem::path& workdir) {
  std::vector<std::filesystem::path> logs;
  // With an error code, a missing LOGS folder gives an empty listing instead of an exception.
  std::error_code ignored;
  for (auto& entry : std::filesystem::directory_iterator(workdir / "LOGS", ignored)) {
    logs.push_back(entry.path());
  }
  return logs.size() == 1 ? logs[0] : std::filesystem::path();
}

}  // namespace e2e
