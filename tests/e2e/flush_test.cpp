// Installed means on disk: the native program's system calls, traced with
// strace, show every extracted file flushed before its "-Completed:" line
// and before it is closed, and the run log flushed before the screen says
// the window may be closed.
#include <cstdlib>

#include "e2e/fixture.h"

namespace e2e {
namespace {

// strace -y shows each descriptor with its file: "fdatasync(3</path>) = 0".
// The last flush counts: a large file is also flushed while it is copied.
long FlushOf(const std::vector<std::string>& trace, const fs::path& file) {
  const std::string descriptor = "<" + fs::weakly_canonical(file).string() + ">) = 0";
  const long data = LastLine(trace, {" fdatasync(", descriptor});
  return data >= 0 ? data : LastLine(trace, {" fsync(", descriptor});
}

TEST_F(Install, FilesAndRunLogReachTheDiskBeforeTheyAreReported) {
  if (TheTarget().wine) GTEST_SKIP() << "traces the native program";
  if (std::system("strace -f -o /dev/null true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "strace is missing or may not trace here";
  }
  // Big enough for the disk to be told to start on it while it is copied.
  std::string imagery(20 << 20, '\0');
  for (std::size_t i = 0; i < imagery.size(); ++i) imagery[i] = static_cast<char>((i * 7919) >> 5);
  WriteArchive(
      "48KRN2024.sid.zip",
      {{.name = "48KRN2024.sid", .data = imagery},
       {.name = "overviews/48KRN2024.sid.ovr", .data = "overview", .method = testzip::kDeflate},
       {.name = "empty.txt", .data = ""}});
  WriteArchive("NEW_MAP_MXD.zip", {{.name = "48CADB.mxd", .data = "map"}});

  const fs::path trace_file = scratch_.path() / "trace.txt";
  e2e::RunOptions options;
  options.run_under = {"strace", "-D", "-f", "-y", "-s", "64", "-o", trace_file.string(),
                       "-e", "trace=openat,write,fdatasync,fsync,sync_file_range,close"};
  RunUntil(kSuccessLastLine, options);
  const std::vector<std::string> trace = TraceOfEndedProgram(trace_file);

  const struct {
    fs::path path;
    std::string name;
  } files[] = {{Imagery() / "48KRN2024.sid", "48KRN2024.sid"},
               {Imagery() / "overviews" / "48KRN2024.sid.ovr", "48KRN2024.sid.ovr"},
               {Imagery() / "empty.txt", "empty.txt"},
               {Documents() / "48CADB.mxd", "48CADB.mxd"}};
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    const std::string descriptor = "<" + fs::weakly_canonical(file.path).string() + ">";
    const long flush = FlushOf(trace, file.path);
    const long last_write = LastLine(trace, {" write(", descriptor});
    const long close = FirstLine(trace, {" close(", descriptor});
    const long completed =
        FirstLine(trace, {" write(1<", "\"     -Completed: " + file.name + "\\n\""});
    ASSERT_GE(flush, 0) << "no flush";
    ASSERT_GE(close, 0) << "no close";
    ASSERT_GE(completed, 0) << "no -Completed: line";
    EXPECT_LT(last_write, flush);
    EXPECT_LT(flush, close);
    EXPECT_LT(flush, completed);
  }
  const std::string big = "<" + fs::weakly_canonical(files[0].path).string() + ">";
  const long writeback = FirstLine(trace, {" sync_file_range(", big});
  EXPECT_GE(writeback, 0) << "the disk was not told to start early";
  EXPECT_LT(writeback, FlushOf(trace, files[0].path));

  const long last_log_line =
      FirstLine(trace, {" write(", "/LOGS/LOG_", "MXD Installation Completed"});
  const long log_flush = FlushOf(trace, OnlyRunLog(workdir_));
  const long may_close = FirstLine(trace, {" write(1<", "You may now close this window."});
  ASSERT_GE(last_log_line, 0);
  ASSERT_GE(log_flush, 0) << "the run log is not flushed";
  ASSERT_GE(may_close, 0);
  EXPECT_LT(last_log_line, log_flush);
  EXPECT_LT(log_flush, may_close);
}

}  // namespace
}  // namespace e2e
