// The in-place progress line on an interactive console. The target file is
// a named pipe that the test drains slowly, so the copy takes seconds
// whatever the disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "e2e/fixture.h"

namespace e2e {
namespace {

// What a terminal shows: each line as the carriage returns overwrote it,
// without the blanks that an erase leaves at its end.
std::vector<std::string> Screen(const std::string& out) {
  std::vector<std::string> lines;
  for (const std::string& raw : Lines(out)) {
    std::string shown;
    std::size_t column = 0;
    for (char c : raw) {
      if (c == '\r') {
        column = 0;
        continue;
      }
      if (column < shown.size()) {
        shown[column] = c;
      } else {
        shown += c;
      }
      ++column;
    }
    while (!shown.empty() && shown.back() == ' ') shown.pop_back();
    lines.push_back(shown);
  }
  return lines;
}

// A named pipe in place of a target file, drained a slice at a time: the
// program's copy into it takes as long as the pace says.
class SlowTarget {
 public:
  SlowTarget(const fs::path& path, std::chrono::milliseconds pause) : path_(path) {
    EXPECT_EQ(mkfifo(path.c_str(), 0644), 0);
    reader_ = std::thread([this, path, pause] {
      int fd = open(path.c_str(), O_RDONLY);
      char buffer[256 * 1024];
      for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
        received_.append(buffer, static_cast<std::size_t>(n));
        std::this_thread::sleep_for(pause);
      }
      close(fd);
    });
  }
  // Call once the program is done with the pipe: returns all it wrote.
  const std::string& Received() {
    // A reader still waiting for a writer that never came is let go.
    int writer = open(path_.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) close(writer);
    if (reader_.joinable()) reader_.join();
    return received_;
  }
  // Leaves no pipe behind, where a later run would wait on it for good.
  ~SlowTarget() {
    Received();
    fs::remove(path_);
  }

 private:
  fs::path path_;
  std::thread reader_;
  std::string received_;
};

TEST_F(Install, LargeEntryShowsProgressOnATerminalThenLeavesTheUsualScreen) {
  if (TheTarget().wine) GTEST_SKIP() << "the slow target is a POSIX named pipe";
  std::string data(8 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 >> 7);
  WriteArchive("48KRN2024.sid.zip", {{.name = "48KRN2024.sid", .data = data}});
  WriteArchive("NEW_MAP_MXD.zip", {{.name = "48CADB.mxd", .data = "map"}});
  SlowTarget target(Imagery() / "48KRN2024.sid", std::chrono::milliseconds(20));

  e2e::RunOptions options;
  options.last_stdout = kSuccessLastLine;
  options.stdout_terminal = true;
  e2e::Result run = e2e::RunProgram(workdir_, options);
  ASSERT_TRUE(run.saw_last_line) << run.out << run.err;
  EXPECT_TRUE(target.Received() == data);

  EXPECT_NE(run.out.find("\r  48KRN2024.sid  "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(" of 8.0 MB  "), std::string::npos) << run.out;
  ExpectLines(Screen(run.out), Concat({kBanner, {Completed("48KRN2024.sid"), Completed("48CADB.mxd")},
                                       kSuccessScreen}));
  for (const std::string& message : LogMessages()) {
    EXPECT_EQ(message.find('%'), std::string::npos) << message;
  }
}

TEST_F(Install, RedirectedOutputNeverShowsProgress) {
  std::string data(8 << 20, 'x');
  WriteArchive("48KRN2024.sid.zip", {{.name = "48KRN2024.sid", .data = data}});
  WriteArchive("NEW_MAP_MXD.zip", {});
  e2e::Result run;
  if (TheTarget().wine) {
    run = RunUntil(kSuccessLastLine);
  } else {
    // Slow enough for a progress line, were one allowed.
    SlowTarget target(Imagery() / "48KRN2024.sid", std::chrono::milliseconds(20));
    run = RunUntil(kSuccessLastLine);
  }
  EXPECT_EQ(run.out.find('\r'), std::string::npos);
  ExpectLines(Lines(run.out), Concat({kBanner, {Completed("48KRN2024.sid")}, kSuccessScreen}));
}

}  // namespace
}  // namespace e2e
