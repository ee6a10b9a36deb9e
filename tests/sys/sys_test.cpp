#include "sys/sys.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "support/scratch.h"
#include "sys/thread.h"

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::ScratchDir;

#ifdef _WIN32
constexpr bool kWindows = true;
constexpr int kNotFound = 2;  // ERROR_FILE_NOT_FOUND
#else
constexpr bool kWindows = false;
constexpr int kNotFound = 2;  // ENOENT
#endif

TEST(SystemMessage, GivesTheSystemTextOrTheCode) {
  const std::string found = sys::SystemMessage(kNotFound);
  ASSERT_FALSE(found.empty());
  EXPECT_NE(found.back(), '\n');
  EXPECT_NE(found.back(), '\r');
  if (kWindows) {
    EXPECT_EQ(sys::SystemMessage(0x2fffffff), "winapi error #805306367");
  } else {
    EXPECT_EQ(found, "No such file or directory");
  }
  EXPECT_EQ(sys::SystemError("remove", "C:\\x", kNotFound).message(), "remove C:\\x: " + found);
  EXPECT_EQ(sys::SystemError("open", std::string("C:\\a\nb\0", 7), kNotFound).message(),
            "open C:\\a\\x0Ab\\x00: " + found);
}

// Exactly the control characters are escaped, byte by byte, at both ends
// of each range; the characters next to the ranges, other UTF-8 and bytes
// that are not UTF-8 stay as they are.
TEST(Printable, EscapesControlCharactersOnly) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"", ""},
      {std::string("\0\x01\x1f \x7e\x7f", 6), "\\x00\\x01\\x1F ~\\x7F"},
      {"a\\b \u00fc \u2028", "a\\b \u00fc \u2028"},
      {"\u0080|\u009f|\u009b[2J", "\\xC2\\x80|\\xC2\\x9F|\\xC2\\x9B[2J"},
      {"\u00a0", "\u00a0"},
      {"\u2029|\u202a|\u202e|\u202f", "\u2029|\\xE2\\x80\\xAA|\\xE2\\x80\\xAE|\u202f"},
      {"\u2065|\u2066|\u2069|\u206a", "\u2065|\\xE2\\x81\\xA6|\\xE2\\x81\\xA9|\u206a"},
      {"report\u202etxt.exe", "report\\xE2\\x80\\xAEtxt.exe"},
      // Cut short or not UTF-8: left alone, and a control after them found.
      {"x\xc2", "x\xc2"},
      {"\xe2\x80", "\xe2\x80"},
      {"\xe2\x80\xc2\x9b", "\xe2\x80\\xC2\\x9B"},
      {"\xc0\x9b\xff", "\xc0\x9b\xff"},
  };
  for (const Case& c : cases) EXPECT_EQ(sys::Printable(c.text), c.shown) << c.shown;
}

TEST(Files, AppendKeepsContentAndCreateTruncateEmpties) {
  ScratchDir scratch;
  testing_support::WriteFile("log.txt", "first\n");
  sys::Handle h;
  ASSERT_TRUE(
      sys::Open("log.txt", sys::kRead | sys::kWrite | sys::kAppend | sys::kCreate, 0666, &h).ok());
  ASSERT_TRUE(sys::Write(h, "second\n", 7, "log.txt").ok());
  sys::Close(h);
  EXPECT_EQ(ReadFile("log.txt"), "first\nsecond\n");

  ASSERT_TRUE(sys::Open("log.txt", sys::kWrite | sys::kCreate | sys::kTruncate, 0666, &h).ok());
  ASSERT_TRUE(sys::Write(h, "x", 1, "log.txt").ok());
  std::uint64_t size = 0;
  ASSERT_TRUE(sys::FileSize(h, "log.txt", &size).ok());
  EXPECT_EQ(size, 1u);
  sys::Close(h);

  char buffer[8];
  std::size_t got = 0;
  ASSERT_TRUE(sys::Open("log.txt", sys::kRead, 0, &h).ok());
  ASSERT_TRUE(sys::ReadAt(h, 0, buffer, sizeof buffer, &got, "log.txt").ok());
  EXPECT_EQ(got, 1u);
  ASSERT_TRUE(sys::ReadAt(h, 5, buffer, sizeof buffer, &got, "log.txt").ok());
  EXPECT_EQ(got, 0u);
  sys::Close(h);
}

// Offsets past what any file can reach are refused before the system sees
// them: on Windows 2^64 - 2 would read from where the last read stopped.
TEST(Files, ReadAtRefusesOffsetsNoFileReaches) {
  ScratchDir scratch;
  testing_support::WriteFile("data.bin", "0123456789");
  sys::Handle h;
  ASSERT_TRUE(sys::Open("data.bin", sys::kRead, 0, &h).ok());
  char buffer[4];
  std::size_t got = 99;
  ASSERT_TRUE(sys::ReadAt(h, 2, buffer, sizeof buffer, &got, "data.bin").ok());
  ASSERT_EQ(got, 4u);
  const std::string refused =
      "read data.bin: " + sys::SystemMessage(kWindows ? 87 : 22);  // invalid parameter, EINVAL
  for (std::uint64_t offset : {std::uint64_t{1} << 63, ~std::uint64_t{0} - 1, ~std::uint64_t{0}}) {
    SCOPED_TRACE(offset);
    got = 99;
    sys::Error e = sys::ReadAt(h, offset, buffer, sizeof buffer, &got, "data.bin");
    EXPECT_EQ(e.message(), refused);
    EXPECT_EQ(got, 0u);
  }
  // The largest offset there is lies past the end of the file.
  got = 99;
  EXPECT_TRUE(sys::ReadAt(h, INT64_MAX, buffer, sizeof buffer, &got, "data.bin").ok());
  EXPECT_EQ(got, 0u);
  sys::Close(h);
}

TEST(Files, NewFileWithoutOwnerWriteIsReadOnlyAndCannotBeTruncated) {
  ScratchDir scratch;
  sys::Handle h;
  ASSERT_TRUE(sys::Open("ro.txt", sys::kWrite | sys::kCreate | sys::kTruncate, 0444, &h).ok());
  sys::Close(h);
  EXPECT_EQ(fs::status("ro.txt").permissions() & fs::perms::owner_write, fs::perms::none);
  // Root ignores permission bits on POSIX, and so does Wine running as root;
  // the Windows tests run Wine as an ordinary user where they can.
  if (kWindows && std::getenv("MAPDATA_WINE_AS_ROOT") == nullptr) {
    sys::Error e = sys::Open("ro.txt", sys::kWrite | sys::kCreate | sys::kTruncate, 0666, &h);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.message().rfind("open ro.txt: ", 0), 0u) << e.message();
  }
}

TEST(Files, ErrorsNameTheOperationAndThePathAsGiven) {
  ScratchDir scratch;
  sys::Handle h;
  sys::Error e = sys::Open("missing\\file.txt", sys::kRead, 0, &h);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.message(), "open missing\\file.txt: " + sys::SystemMessage(kWindows ? 3 : 2));

  testing_support::WriteFile("plain", "");
  e = sys::MakeDir("plain", 0777);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.message().rfind("mkdir plain: ", 0), 0u) << e.message();
}

// The hint keeps the file's length, and an entry that claims more than the
// disk holds (damaged or hostile archive) must not take the free space.
TEST(Files, SizeHintKeepsTheLengthAndNeverTakesTheFreeSpace) {
  ScratchDir scratch;
  const std::uintmax_t free_before = fs::space(".").available;
  const std::uint64_t sizes[] = {1 << 20, free_before + (std::uint64_t{1} << 30)};
  for (std::uint64_t size : sizes) {
    SCOPED_TRACE(size);
    sys::Handle h;
    ASSERT_TRUE(sys::Open("big.bin", sys::kWrite | sys::kCreate | sys::kTruncate, 0666, &h).ok());
    sys::SizeHint(h, size);
    const std::uintmax_t free_after = fs::space(".").available;
    ASSERT_TRUE(sys::Write(h, "abc", 3, "big.bin").ok());
    sys::Close(h);
    EXPECT_EQ(ReadFile("big.bin"), "abc");
    // Others may write to the same disk meanwhile, but never half of it.
    EXPECT_GT(free_after, free_before / 2);
    fs::remove("big.bin");
  }
}

TEST(Remove, FilesReadOnlyFilesAndEmptyDirectories) {
  ScratchDir scratch;
  testing_support::WriteFile("plain", "x");
  testing_support::WriteFile("readonly", "x");
  fs::permissions("readonly",
                  fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  fs::create_directory("empty");
  fs::create_directories("full/child");

  for (const char* path : {"plain", "readonly", "empty"}) {
    sys::Error e = sys::Remove(path);
    EXPECT_TRUE(e.ok()) << path << ": " << e.message();
    EXPECT_FALSE(fs::exists(path)) << path;
  }

  sys::Error full = sys::Remove("full");
  ASSERT_FALSE(full.ok());
  const std::string not_empty = kWindows ? sys::SystemMessage(145) : "Directory not empty";
  EXPECT_EQ(full.message(), "remove full: " + not_empty);

  sys::Error missing = sys::Remove("missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "remove missing: " + sys::SystemMessage(kNotFound));
}

TEST(Stat, TellsDirectoriesFromFiles) {
  ScratchDir scratch;
  fs::create_directory("dir");
  testing_support::WriteFile("file", "");
  sys::FileStatus status;
  ASSERT_TRUE(sys::Stat("dir", &status).ok());
  EXPECT_TRUE(status.is_directory);
  ASSERT_TRUE(sys::Stat("file", &status).ok());
  EXPECT_FALSE(status.is_directory);
  EXPECT_FALSE(sys::Stat("none", &status).ok());
}

// Linux lists the processors online as ranges: "0-3", "0,2-5".
unsigned CountOnline(const std::string& list) {
  unsigned count = 0;
  std::istringstream ranges(list);
  std::string range;
  while (std::getline(ranges, range, ',')) {
    const auto dash = range.find('-');
    const unsigned first = static_cast<unsigned>(std::stoul(range.substr(0, dash)));
    const unsigned last = dash == std::string::npos
                              ? first
                              : static_cast<unsigned>(std::stoul(range.substr(dash + 1)));
    count += last - first + 1;
  }
  return count;
}

// The count is of the processors online, which the parallel decoder sizes its
// workers by: never fewer than this process may run on, and on Linux exactly
// the system's list, whatever the affinity mask.
TEST(ProcessorCount, CountsTheProcessorsOnline) {
  const unsigned count = sys::ProcessorCount();
  EXPECT_GE(count, 1u);
  EXPECT_GE(count, std::thread::hardware_concurrency());
  if (!kWindows) {
    EXPECT_EQ(count, CountOnline(ReadFile("/sys/devices/system/cpu/online")));
  }
}

#ifndef _WIN32
// Windows' console events cannot be sent from a test; the end-to-end tests
// send Ctrl+C under Wine. Each case here ends its process: death tests.
void PrintCause(std::string_view cause) {
  std::fprintf(stderr, "cause: %.*s\n", static_cast<int>(cause.size()), cause.data());
}

bool RefuseEveryThread() { return true; }

TEST(InterruptsDeathTest, HangupAndTerminateCallTheHandlerThenEndTheProcess) {
  const struct {
    int signal_number;
    const char* cause;
  } cases[] = {{SIGHUP, "cause: terminal closed"}, {SIGTERM, "cause: terminated"}};
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          (void)sys::HoldInterrupts(PrintCause);
          kill(getpid(), c.signal_number);
          for (;;) pause();
        },
        testing::KilledBySignal(c.signal_number), c.cause);
  }
}

// Without a thread to wait for signals, Ctrl+C is ignored all the same.
TEST(InterruptsDeathTest, CtrlCIsIgnoredUntilReleased) {
  for (const bool threads : {true, false}) {
    SCOPED_TRACE(threads ? "with threads" : "without threads");
    EXPECT_EXIT(
        {
          if (!threads) sys::SetThreadStartFault(RefuseEveryThread);
          if (sys::HoldInterrupts(PrintCause).ok() != threads) std::_Exit(3);
          kill(getpid(), SIGINT);
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          sys::ReleaseInterrupts();
          std::fprintf(stderr, "released\n");
          kill(getpid(), SIGINT);
          for (;;) pause();
        },
        testing::KilledBySignal(SIGINT), "^released\n$");
  }
}
#endif

}  // namespace
