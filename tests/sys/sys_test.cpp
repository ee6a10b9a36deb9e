#include "sys/sys.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "support/scratch.h"
#include "sys/sync.h"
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

// Exactly the controls, format characters (in UTF-8 forms of 2, 3 and 4
// bytes) and U+2028/U+2029 are escaped, byte by byte, at both ends of each
// range; the characters next to the ranges, other UTF-8 and bytes that are
// not well-formed UTF-8 stay as they are.
TEST(Printable, EscapesControlAndFormatCharactersOnly) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"", ""},
      {std::string("\0\x01\x1f \x7e\x7f", 6), "\\x00\\x01\\x1F ~\\x7F"},
      {"\u0080|\u009f|\u009b[2J", "\\xC2\\x80|\\xC2\\x9F|\\xC2\\x9B[2J"},
      {"a\\b \u00fc \u00a0 \U0010ffff", "a\\b \u00fc \u00a0 \U0010ffff"},
      // Soft hyphen, Arabic letter mark.
      {"\u00ac|\u00ad|\u00ae", "\u00ac|\\xC2\\xAD|\u00ae"},
      {"\u061b|\u061c|\u061d", "\u061b|\\xD8\\x9C|\u061d"},
      // Zero-width space to right-to-left mark.
      {"\u200a|\u200b|\u200e|\u200f|\u2010",
       "\u200a|\\xE2\\x80\\x8B|\\xE2\\x80\\x8E|\\xE2\\x80\\x8F|\u2010"},
      // Line and paragraph separators, then the embeddings and overrides.
      {"\u2027|\u2028|\u2029|\u202a|\u202e|\u202f",
       "\u2027|\\xE2\\x80\\xA8|\\xE2\\x80\\xA9|\\xE2\\x80\\xAA|\\xE2\\x80\\xAE|\u202f"},
      {"report\u202etxt.exe", "report\\xE2\\x80\\xAEtxt.exe"},
      // Word joiner to invisible plus, a gap (unassigned), the isolates
      // and the deprecated shaping controls.
      {"\u205f|\u2060|\u2064|\u2065|\u2066|\u2069|\u206f|\u2070",
       "\u205f|\\xE2\\x81\\xA0|\\xE2\\x81\\xA4|\u2065|\\xE2\\x81\\xA6|\\xE2\\x81\\xA9|"
       "\\xE2\\x81\\xAF|\u2070"},
      {"\ufeffmap\ufefe", "\\xEF\\xBB\\xBFmap\ufefe"},
      // Four bytes: a plane-1 format character, the plane-14 tags.
      {"\U000110bc|\U000110bd", "\U000110bc|\\xF0\\x91\\x82\\xBD"},
      {"\U000e0001|\U000e0020|\U000e0041|\U000e007f|\U000e0080|\U000e0100",
       "\\xF3\\xA0\\x80\\x81|\\xF3\\xA0\\x80\\xA0|\\xF3\\xA0\\x81\\x81|\\xF3\\xA0\\x81\\xBF|"
       "\U000e0080|\U000e0100"},
      // Cut short or not UTF-8: left alone, and a character after them
      // found.
      {"x\xc2", "x\xc2"},
      {"\xe2\x80", "\xe2\x80"},
      {"\xe2\x80\xc2\x9b", "\xe2\x80\\xC2\\x9B"},
      {"\xff\xef\xbb\xbf", "\xff\\xEF\\xBB\\xBF"},
      {"\xf3\xa0\x81\xf3\xa0\x81\x81", "\xf3\xa0\x81\\xF3\\xA0\\x81\\x81"},
      // Overlong forms of ESC, U+200B and the soft hyphen, a surrogate, past
      // U+10FFFF, continuation bytes of U+200B alone.
      {"\xc0\x9b|\xf0\x82\x80\x8b|\xe0\x82\xad|\xed\xa0\x80|\xf4\x90\x80\x80|\x80\x8b",
       "\xc0\x9b|\xf0\x82\x80\x8b|\xe0\x82\xad|\xed\xa0\x80|\xf4\x90\x80\x80|\x80\x8b"},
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
  // A handle without read access: the system's own refusal.
  sys::Handle writer;
  ASSERT_TRUE(sys::Open("data.bin", sys::kWrite, 0, &writer).ok());
  got = 99;
  EXPECT_EQ(sys::ReadAt(writer, 0, buffer, sizeof buffer, &got, "data.bin").message(),
            "read data.bin: " + sys::SystemMessage(kWindows ? 5 : 9));  // access denied, EBADF
  EXPECT_EQ(got, 0u);
  sys::Close(writer);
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

// Two threads take turns through one mutex and condition variable, each
// waking the other: a lost wake-up hangs the test, a turn taken out of
// order breaks the count.
TEST(Sync, ThreadsTakeTurnsWithoutLosingAWakeUp) {
  constexpr int kTurns = 20000;
  sys::Mutex mutex;
  sys::CondVar changed;
  int turn = 0;
  int out_of_order = 0;
  auto take_turns = [&](int parity) {
    for (int i = 0; i < kTurns; ++i) {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return turn % 2 == parity; });
      if (turn != 2 * i + parity) ++out_of_order;
      ++turn;
      changed.notify_all();
    }
  };
  std::thread other(take_turns, 1);
  take_turns(0);
  other.join();
  EXPECT_EQ(turn, 2 * kTurns);
  EXPECT_EQ(out_of_order, 0);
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
