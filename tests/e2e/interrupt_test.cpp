// Ended from outside in the middle of an install. Natively: SIGHUP and
// SIGTERM while a large file is written leave a last run-log line saying
// where the install stopped, flushed after the line and before the file;
// SIGINT is ignored until the final wait, where it ends the program. Under
// Wine, which turns SIGINT into Ctrl+C but has no close button: Ctrl+C the
// same way, and the order of the calls that keep the PC awake, turn the
// console's selection off and set the window title, from Wine's relay trace.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "e2e/fixture.h"

namespace e2e {
namespace {

constexpr std::uint64_t kLargeSize = 256u << 20;
// The signal goes out once this much of the large file is on disk: well
// inside it, however fast the disk.
constexpr std::uint64_t kSignalAfter = 16u << 20;

// Compresses well and shows where each byte belongs: block i of 64 KiB
// holds the byte i % 251.
std::string LargeContent() {
  std::string data(kLargeSize, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i >> 16) % 251);
  return data;
}

std::uint64_t SizeOf(const fs::path& file) {
  std::error_code ignored;
  const std::uintmax_t size = fs::file_size(file, ignored);
  return size == static_cast<std::uintmax_t>(-1) ? 0 : size;
}

class Interrupt : public Install {
 protected:
  void SetUp() override {
    Install::SetUp();
    static const std::string content = LargeContent();
    static const std::string archive =
        testzip::Build({{.name = "48KRN2024.sid", .data = content, .method = testzip::kDeflate}});
    content_ = &content;
    WriteFile(workdir_ / "48KRN2024.sid.zip", archive);
    WriteArchive("NEW_MAP_MXD.zip", {{.name = "48CADB.mxd", .data = "map"}});
  }

  fs::path LargeTarget() const { return Imagery() / "48KRN2024.sid"; }

  // Sends the signal once the large file is being written.
  void SignalMidFile(int pid, int signal_number) const {
    ASSERT_TRUE(
        WaitFor([&] { return SizeOf(LargeTarget()) >= kSignalAfter; }, std::chrono::seconds(60)));
    kill(pid, signal_number);
  }

  std::string RunLogText() const {
    const fs::path log = OnlyRunLog(workdir_);
    return log.empty() ? std::string() : ReadFile(log);
  }

  // What the large file holds is exactly the start of its content.
  void ExpectStartOfLargeContent(std::uint64_t at_least) const {
    const std::string written = ReadFile(LargeTarget());
    EXPECT_GE(written.size(), at_least);
    EXPECT_LE(written.size(), kLargeSize);
    EXPECT_TRUE(written == content_->substr(0, written.size())) << "the bytes written differ";
  }

  const std::string* content_ = nullptr;
};

TEST_F(Interrupt, HangupOrTerminateMidFileLogsWhereTheInstallStopped) {
  if (TheTarget().wine) GTEST_SKIP() << "Wine has no close button to press";
  const bool traced = std::system("strace -f -o /dev/null true >/dev/null 2>&1") == 0;
  const struct {
    int signal_number;
    std::string cause;
  } cases[] = {{SIGHUP, "terminal closed"}, {SIGTERM, "terminated"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    fs::remove_all(workdir_ / "LOGS");
    fs::remove(LargeTarget());
    const fs::path trace_file = scratch_.path() / "trace.txt";
    RunOptions options;
    options.timeout = std::chrono::seconds(120);
    // Twice: the second, while the first is handled, changes nothing.
    options.while_running = [&](int pid) {
      SignalMidFile(pid, c.signal_number);
      kill(pid, c.signal_number);
    };
    if (traced) {
      options.run_under = {"strace", "-D",
                           "-f",     "-y",
                           "-s",     "200",
                           "-o",     trace_file.string(),
                           "-e",     "trace=write,fdatasync,fsync"};
    }
    const Result run = RunProgram(workdir_, options);
    EXPECT_EQ(run.signal, c.signal_number) << run.out << run.err;
    EXPECT_EQ(run.err, "");

    const std::string line = "Error: install interrupted (" + c.cause +
                             ") while extracting C:\\MapData\\IMAGERY\\48KRN2024.sid";
    // Whole and last, with its line feed: Messages marks a missing one.
    const std::vector<std::string> messages = Messages(RunLogText());
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), line);
    EXPECT_EQ(messages.size(), 1 + 11 + 1u) << Joined(messages);
    ExpectStartOfLargeContent(kSignalAfter);

    if (!traced) continue;
    // The line, then the log's flush, then the file's (a large file is also
    // flushed while it is copied: those flushes come before). strace -y shows
    // each descriptor with its file: "fdatasync(3</path>) = 0".
    const std::vector<std::string> trace = TraceOfEndedProgram(trace_file);
    const std::string log = "<" + fs::weakly_canonical(OnlyRunLog(workdir_)).string() + ">";
    const std::string target = "<" + fs::weakly_canonical(LargeTarget()).string() + ">";
    const long written = FirstLine(trace, {" write(", "install interrupted"});
    const long log_flushed = FirstLine(trace, {" fdatasync(", log});
    const long target_flushed = FirstLine(trace, {" fdatasync(", target}, log_flushed);
    ASSERT_GE(written, 0) << "no interrupt line in the trace:\n" << Joined(trace);
    ASSERT_GE(log_flushed, 0) << "the run log is not flushed";
    EXPECT_GT(log_flushed, written);
    EXPECT_GT(target_flushed, log_flushed);
  }
}

TEST_F(Interrupt, CtrlCIsIgnoredUntilTheFinalWait) {
  RunOptions options;
  options.timeout = std::chrono::seconds(120);
  options.while_running = [&](int pid) {
    SignalMidFile(pid, SIGINT);
    // The last log line is flushed just before the final wait begins.
    ASSERT_TRUE(WaitFor(
        [&] { return RunLogText().find("MXD Installation Completed") != std::string::npos; },
        std::chrono::seconds(100)));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(pid, SIGINT);
  };
  const Result run = RunProgram(workdir_, options);
  // Ended by Ctrl+C itself, long before the harness would have.
  EXPECT_NE(run.signal, SIGKILL);
  if (!TheTarget().wine) {
    EXPECT_EQ(run.signal, SIGINT);
  }
  EXPECT_TRUE(run.out.ends_with(kSuccessLastLine)) << run.out;
  const std::vector<std::string> messages = Messages(RunLogText());
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "MXD Installation Completed");
  for (const std::string& message : messages) {
    EXPECT_EQ(message.find("interrupted"), std::string::npos) << message;
  }
  EXPECT_EQ(SizeOf(LargeTarget()), kLargeSize);
  ExpectStartOfLargeContent(kLargeSize);
}

// One call of the program's main thread in Wine's relay trace, which the
// test prefix limits to the calls listed in its RelayInclude setting:
// "0024:Call KERNEL32.SetConsoleMode(0000000c,000001b7) ret=14000299e",
// and for CreateFileW the handle it returned.
struct Call {
  std::string name;
  std::string arguments;
  std::string handle;
};

std::vector<Call> MainThreadCalls(const std::string& trace) {
  // The main thread is the one that opens the run log.
  const std::regex call_line(R"(^([0-9a-f]{4}):Call KERNEL32\.(\w+)\((.*)\) ret=[0-9a-f]+$)");
  const std::regex ret_line(R"(^([0-9a-f]{4}):Ret  KERNEL32\.CreateFileW\(\) retval=([0-9a-f]+) )");
  std::string main_thread;
  std::vector<Call> calls;
  for (const std::string& line : Lines(trace)) {
    std::smatch m;
    if (std::regex_match(line, m, call_line)) {
      if (main_thread.empty() && m[2] == "CreateFileW" &&
          m[3].str().find("L\"LOGS\\\\LOG_") != std::string::npos) {
        main_thread = m[1];
      }
      if (m[1] == main_thread) calls.push_back({m[2], m[3], ""});
    } else if (std::regex_search(line, m, ret_line) && m[1] == main_thread && !calls.empty()) {
      calls.back().handle = m[2];
    }
  }
  return calls;
}

long FirstCall(const std::vector<Call>& calls, const std::string& name,
               const std::string& in_arguments) {
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].name == name && calls[i].arguments.find(in_arguments) != std::string::npos)
      return static_cast<long>(i);
  }
  return -1;
}
long LastCall(const std::vector<Call>& calls, const std::string& name,
              const std::string& in_arguments) {
  for (std::size_t i = calls.size(); i > 0; --i) {
    if (calls[i - 1].name == name && calls[i - 1].arguments.find(in_arguments) != std::string::npos)
      return static_cast<long>(i - 1);
  }
  return -1;
}

unsigned long ModeArgument(const Call& call) {
  return std::stoul(call.arguments.substr(call.arguments.find(',') + 1), nullptr, 16);
}

// What Wine cannot show (sleep, a blocked console, the close button), the
// calls show: the PC is kept awake and the console's selection is off from
// before the first file is written until after the last one and the run log
// are on disk; the title follows the install.
TEST_F(Install, KeepsThePcAwakeAndTheConsoleFreeWhileInstalling) {
  if (!TheTarget().wine) GTEST_SKIP() << "the Windows calls, traced by Wine";
  WriteArchive(
      "48KRN2024.sid.zip",
      {{.name = "48KRN2024.sid", .data = std::string(100000, 'x'), .method = testzip::kDeflate}});
  WriteArchive("NEW_MAP_MXD.zip", {{.name = "48CADB.mxd", .data = "map"}});
  RunOptions options;
  // A console: standard input and output on a terminal.
  options.stdout_terminal = true;
  options.stdin_terminal = true;
  options.wine_debug = "+relay";
  // Into a file: a trace held in the standard error pipe until the run ends
  // would fill it and stop the program.
  const fs::path trace_file = scratch_.path() / "relay.txt";
  options.run_under = {"sh", "-c", "exec \"$@\" 2>\"" + trace_file.string() + "\"", "sh"};
  options.while_running = [&](int pid) {
    EXPECT_TRUE(WaitFor(
        [&] {
          const fs::path log = OnlyRunLog(workdir_);
          return !log.empty() &&
                 ReadFile(log).find("MXD Installation Completed") != std::string::npos;
        },
        std::chrono::seconds(60)));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    kill(pid, SIGKILL);
  };
  RunProgram(workdir_, options);
  const std::vector<Call> calls = MainThreadCalls(ReadFile(trace_file));
  ASSERT_FALSE(calls.empty()) << "no relay trace of the program";

  const long log_open = FirstCall(calls, "CreateFileW", "LOG_");
  const std::string log_handle = calls[static_cast<std::size_t>(log_open)].handle;
  const long handler = FirstCall(calls, "SetConsoleCtrlHandler", ",00000001");
  const long awake = FirstCall(calls, "SetThreadExecutionState", "80000001");
  const long selection_off = FirstCall(calls, "SetConsoleMode", "");
  const long first_target = FirstCall(calls, "CreateFileW", "MapData");
  long last_target_flush = -1;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].name == "FlushFileBuffers" && calls[i].arguments != log_handle) {
      last_target_flush = static_cast<long>(i);
    }
  }
  const long selection_back = LastCall(calls, "SetConsoleMode", "");
  const long log_flush = LastCall(calls, "FlushFileBuffers", log_handle);
  const long sleep_allowed = FirstCall(calls, "SetThreadExecutionState", "80000000");
  const long file_title =
      FirstCall(calls, "SetConsoleTitleW", "L\"mapdata-update: 48KRN2024.sid 0%\"");
  const long completed_title =
      FirstCall(calls, "SetConsoleTitleW", "L\"mapdata-update: completed\"");
  for (long index : {handler, awake, selection_off, first_target, last_target_flush, selection_back,
                     log_flush, sleep_allowed, file_title, completed_title}) {
    ASSERT_GE(index, 0);
  }
  EXPECT_LT(log_open, handler);
  EXPECT_LT(handler, awake);
  EXPECT_LT(awake, first_target);
  EXPECT_LT(selection_off, first_target);
  EXPECT_LT(first_target, file_title);
  EXPECT_LT(last_target_flush, selection_back);
  EXPECT_LT(selection_back, log_flush);
  EXPECT_LT(log_flush, sleep_allowed);
  EXPECT_LT(sleep_allowed, completed_title);

  // Off: QuickEdit (0x40) cleared, the extended flags (0x80) set, the rest
  // kept; back: the mode as it was.
  ASSERT_NE(selection_off, selection_back);
  const unsigned long off = ModeArgument(calls[static_cast<std::size_t>(selection_off)]);
  const unsigned long back = ModeArgument(calls[static_cast<std::size_t>(selection_back)]);
  EXPECT_EQ(off & 0xC0, 0x80u);
  EXPECT_EQ(back & 0x40, 0x40u);
  EXPECT_EQ(off & ~0x40ul, back & ~0x40ul);
}

}  // namespace
}  // namespace e2e
