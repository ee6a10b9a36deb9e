#include "fileops/unzip.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/log.h"
#include "fileops/path.h"
#include "support/fail_flush.h"
#include "support/scratch.h"
#include "support/zip_writer.h"
#include "sys/sys.h"

namespace fileops {
namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;

const std::string kDestination = "dest\\IMAGERY";
const std::string kArchive = "data.zip";

// The log header "YYYY/MM/DD HH:MM:SS " before each logged message.
constexpr std::size_t kLogHeaderSize = 20;

// Bytes that Deflate cannot shrink much, so that the data runs through the
// copy buffer several times.
std::string Noise(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t x = 12345;
  for (char& c : bytes) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 23);
  }
  return bytes;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The console and log lines that extracting these files should give.
std::vector<std::string> CompletedLines(const std::vector<std::string>& names) {
  std::vector<std::string> lines;
  for (const std::string& name : names) lines.push_back("     -Completed: " + LastElement(name));
  return lines;
}
std::vector<std::string> UnzippedLines(const std::vector<std::string>& names) {
  std::vector<std::string> lines;
  for (const std::string& name : names) {
    lines.push_back("Unzipped File: " + Join(kDestination, name));
  }
  return lines;
}

struct Outcome {
  sys::Error err;
  std::vector<std::string> console;
  std::vector<std::string> logged;  // without the time header
};

// Extracts the archive to kDestination and collects what was printed and
// logged.
Outcome ExtractArchive(const std::string& archive) {
  Outcome out;
  sys::Handle log = sys::kNoHandle;
  EXPECT_TRUE(sys::Open("run.log", sys::kWrite | sys::kCreate | sys::kTruncate, 0644, &log).ok());
  app::SetLogDestination(log);

  testing::internal::CaptureStdout();
  out.err = Unzip(archive, kDestination);
  out.console = Lines(testing::internal::GetCapturedStdout());

  app::SetLogDestination(sys::kNoHandle);
  sys::Close(log);
  for (const std::string& line : Lines(ReadFile("run.log"))) {
    out.logged.push_back(line.substr(kLogHeaderSize));
  }
  return out;
}

// Writes the archive into the working folder and extracts it.
Outcome Extract(const std::vector<testzip::Member>& entries) {
  const sys::Error written = testzip::WriteFile(kArchive, testzip::Build(entries));
  EXPECT_TRUE(written.ok()) << written.message();
  return ExtractArchive(kArchive);
}

TEST(UnzipTest, ExtractsFilesAndFolders) {
  const std::string big = Noise(2'500'000);
  testing_support::ScratchDir scratch;
  const Outcome out = Extract({
      {.name = "top/", .external_attributes = 0040755u << 16},
      {.name = "top/a.txt", .data = "alpha"},
      {.name = "top/sub/big.bin", .data = big, .method = testzip::kDeflate},
      {.name = "deep/er/c.txt", .data = "gamma", .method = testzip::kDeflate},
      {.name = "empty/", .external_attributes = 0040755u << 16},
      {.name = "zero.txt", .data = ""},
  });

  ASSERT_TRUE(out.err.ok()) << out.err.message();
  EXPECT_EQ(ReadFile("dest/IMAGERY/top/a.txt"), "alpha");
  EXPECT_TRUE(ReadFile("dest/IMAGERY/top/sub/big.bin") == big);
  EXPECT_EQ(ReadFile("dest/IMAGERY/deep/er/c.txt"), "gamma");
  EXPECT_TRUE(fs::is_directory("dest/IMAGERY/empty"));
  EXPECT_TRUE(fs::is_regular_file("dest/IMAGERY/zero.txt"));
  EXPECT_EQ(fs::file_size("dest/IMAGERY/zero.txt"), 0u);
  const std::vector<std::string> files = {"top\\a.txt", "top\\sub\\big.bin", "deep\\er\\c.txt",
                                          "zero.txt"};
  EXPECT_EQ(out.console, CompletedLines(files));
  EXPECT_EQ(out.logged, UnzippedLines(files));
}

TEST(UnzipTest, LaterEntryOfTheSameNameWins) {
  testing_support::ScratchDir scratch;
  const Outcome out = Extract({
      {.name = "x.txt", .data = "first, and longer"},
      {.name = "x.txt", .data = "second"},
  });

  ASSERT_TRUE(out.err.ok()) << out.err.message();
  EXPECT_EQ(ReadFile("dest/IMAGERY/x.txt"), "second");
  EXPECT_EQ(out.console, CompletedLines({"x.txt", "x.txt"}));
}

TEST(UnzipTest, EmptyArchiveDoesNothing) {
  testing_support::ScratchDir scratch;
  const Outcome out = Extract({});

  ASSERT_TRUE(out.err.ok()) << out.err.message();
  EXPECT_FALSE(fs::exists("dest"));
  EXPECT_TRUE(out.console.empty());
  EXPECT_TRUE(out.logged.empty());
}

TEST(UnzipTest, MissingArchiveFails) {
  testing_support::ScratchDir scratch;
  testing::internal::CaptureStdout();
  const sys::Error err = Unzip("missing.zip", kDestination);

  EXPECT_EQ(err.message().rfind("open missing.zip: ", 0), 0u) << err.message();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(fs::exists("dest"));
}

// Each archive fails part way; what was done before the failure stays.
TEST(UnzipTest, StopsAtTheFirstFailure) {
  struct FileWant {
    std::string path;                    // under the scratch folder, "/" separated
    std::optional<std::string> content;  // nullopt: only that the file is there
  };
  struct Case {
    std::string title;
    std::vector<testzip::Member> entries;
    std::string error;                   // the whole message, or its start ending in "..."
    std::vector<std::string> completed;  // entry names reported as extracted
    std::vector<FileWant> files;
    std::vector<std::string> absent;
  };
  const std::string data = Noise(5000);
  const std::string deflated = testzip::Deflate(data);
  std::string not_a_header(30, '\0');
  not_a_header[6] = '\x01';  // the flags' place: encrypted
  const std::string mkdir_f =
      sys::SystemError("mkdir", "dest\\IMAGERY\\f", sys::NotADirectoryCode()).message();
  const Case cases[] = {
      {"checksum mismatch in the third entry",
       {{.name = "a.txt", .data = "alpha"},
        {.name = "b.txt", .data = "beta", .method = testzip::kDeflate},
        {.name = "c.txt", .data = "gamma", .recorded_crc32 = 0x12345678u},
        {.name = "d.txt", .data = "delta"}},
       "zip: checksum error",
       {"a.txt", "b.txt", "c.txt"},
       {{"dest/IMAGERY/a.txt", "alpha"},
        {"dest/IMAGERY/b.txt", "beta"},
        {"dest/IMAGERY/c.txt", {}}},
       {"dest/IMAGERY/d.txt"}},
      {"unsupported method",
       {{.name = "u.bin", .data = "data", .method = 99}},
       "zip: unsupported compression algorithm",
       {},
       {{"dest/IMAGERY/u.bin", ""}},
       {}},
      {"deflate data cut short",
       {{.name = "cut.bin",
         .data = data,
         .method = testzip::kDeflate,
         .compressed = deflated.substr(0, deflated.size() / 2)}},
       "unexpected EOF",
       {"cut.bin"},
       {{"dest/IMAGERY/cut.bin", {}}},
       {}},
      {"corrupt deflate data",
       {{.name = "bad.bin",
         .data = data,
         .method = testzip::kDeflate,
         .compressed = std::string(64, '\xff')}},
       "flate: corrupt input before offset ...",
       {"bad.bin"},
       {{"dest/IMAGERY/bad.bin", {}}},
       {}},
      {"data descriptor with another CRC-32",
       {{.name = "dd.txt",
         .data = "descriptor",
         .flags = testzip::kDataDescriptor,
         .descriptor_crc32 = 0xdeadbeefu}},
       "zip: checksum error",
       {"dd.txt"},
       {{"dest/IMAGERY/dd.txt", {}}},
       {}},
      // Its encryption flag is set, but what the central record points at
      // is no local header: that fails once the target is open, as any bad
      // local header does, not as encryption.
      {"local header without its signature",
       {{.name = "h.bin", .data = not_a_header, .recorded_local_header_offset = 30 + 5}},
       "zip: not a valid zip file",
       {},
       {{"dest/IMAGERY/h.bin", ""}},
       {}},
      {"folder entry where a file stands",
       {{.name = "f", .data = "plain"}, {.name = "f/", .external_attributes = 0040755u << 16}},
       mkdir_f,
       {"f"},
       {{"dest/IMAGERY/f", "plain"}},
       {}},
      {"file below a file",
       {{.name = "f", .data = "plain"}, {.name = "f/g.txt", .data = "g"}},
       mkdir_f,
       {"f"},
       {{"dest/IMAGERY/f", "plain"}},
       {}},
      {"name climbing out",
       {{.name = "a/../../x.sid", .data = "x"}, {.name = "ok.txt", .data = "ok"}},
       "dest\\x.sid: illegal file path",
       {},
       {},
       {"dest"}},
      {"name that is the destination itself",
       {{.name = "/", .external_attributes = 0040755u << 16}},
       "dest\\IMAGERY: illegal file path",
       {},
       {},
       {"dest"}},
      {"name holding a NUL byte",
       {{.name = std::string("a\0b.txt", 7), .data = "x"}},
       "dest\\IMAGERY\\a\\x00b.txt: illegal file path",
       {},
       {},
       {"dest"}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    testing_support::ScratchDir scratch;  // a clean folder for each case
    const Outcome out = Extract(c.entries);

    ASSERT_FALSE(out.err.ok());
    if (c.error.ends_with("...")) {
      const std::string start = c.error.substr(0, c.error.size() - 3);
      EXPECT_EQ(out.err.message().substr(0, start.size()), start) << out.err.message();
    } else {
      EXPECT_EQ(out.err.message(), c.error);
    }
    EXPECT_EQ(out.console, CompletedLines(c.completed));
    for (const FileWant& file : c.files) {
      EXPECT_TRUE(fs::is_regular_file(file.path)) << file.path;
      if (file.content) {
        EXPECT_EQ(ReadFile(file.path), *file.content) << file.path;
      }
    }
    for (const std::string& path : c.absent) EXPECT_FALSE(fs::exists(path)) << path;
  }
}

// A flush that fails is the file's write failing, whichever flush it is:
// one of those the copy engine makes every 8 MiB while a large file is
// copied (a disk reports a failed write-back to one flush only, so the
// flush after the last write may find nothing wrong), or that one. The
// file still gets every byte and its lines, and nothing after it is
// extracted. A failure of the copy itself, found after the failed flush,
// is the one reported.
TEST(UnzipTest, FailedFlushFailsTheWriteAfterEveryByteIsWritten) {
  using testing_support::FlushedBy;
  constexpr std::size_t kFlushStep = 8 << 20;  // the copy engine's
  // 28 MiB: flushed at 8, 16 and 24 MiB while it is copied, then after its
  // last write.
  const std::string big = Noise(3 * kFlushStep + kFlushStep / 2);
  struct Case {
    const char* title;
    FlushedBy by;
    std::uint64_t k;  // the k-th flush that `by` makes fails
    bool damaged;     // the recorded CRC-32 is wrong: the copy fails at the end
  };
  const Case cases[] = {
      {"first flush, while copying", FlushedBy::kOtherThreads, 1, false},
      {"a middle flush, while copying", FlushedBy::kOtherThreads, 2, false},
      {"last flush, after the last write", FlushedBy::kThisThread, 1, false},
      {"a flush while copying, then damage", FlushedBy::kOtherThreads, 2, true},
  };
  const int code = testing_support::IoErrorCode();
  const std::string flush_error = "write dest\\IMAGERY\\big.sid: " + sys::SystemMessage(code);

  testing_support::ScratchDir scratch;
  const testzip::Member after = {.name = "after.txt", .data = "after"};
  for (const bool damaged : {false, true}) {
    const std::optional<std::uint32_t> crc32 =
        damaged ? std::optional<std::uint32_t>(0x12345678u) : std::nullopt;
    const sys::Error written = testzip::WriteFile(
        damaged ? "damaged.zip" : "intact.zip",
        testzip::Build({{.name = "big.sid", .data = big, .recorded_crc32 = crc32}, after}));
    ASSERT_TRUE(written.ok()) << written.message();
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // On a machine busy with other work, the copy may end before the thread
    // that flushes while it copies had the processor for the flush chosen:
    // such a run made no such flush, and is made again.
    constexpr int kRuns = 20;
    Outcome out;
    bool injected = false;
    for (int run = 0; run < kRuns && !injected; ++run) {
      fs::remove_all("dest");
      testing_support::FailFlushAfter(c.k, c.by, code);
      out = ExtractArchive(c.damaged ? "damaged.zip" : "intact.zip");
      injected = testing_support::DisarmFlush();
    }
    ASSERT_TRUE(injected) << kRuns << " runs made no such flush";

    EXPECT_EQ(out.err.message(), c.damaged ? "zip: checksum error" : flush_error);
    EXPECT_TRUE(ReadFile("dest/IMAGERY/big.sid") == big) << "the file is not whole";
    EXPECT_EQ(out.console, CompletedLines({"big.sid"}));
    EXPECT_EQ(out.logged, UnzippedLines({"big.sid"}));
    EXPECT_FALSE(fs::exists("dest/IMAGERY/after.txt"));
  }
}

// An encrypted file is refused before anything is made for it: a file
// already at its target keeps its bytes, and its folder is not made. Stored
// or Deflate, the data used to be written out as if it were plain, and the
// flag in the local header alone went unseen.
TEST(UnzipTest, EncryptedFileIsRefusedBeforeItsTargetIsTouched) {
  struct Marked {
    std::string where;
    std::uint16_t local;
    std::uint16_t central;
  };
  const Marked marks[] = {{"both records", testzip::kEncrypted, testzip::kEncrypted},
                          {"local header only", testzip::kEncrypted, 0},
                          {"central record only", 0, testzip::kEncrypted}};
  for (const Marked& mark : marks) {
    for (const std::uint16_t method : {testzip::kStored, testzip::kDeflate}) {
      for (const std::string name : {"old.sid", "new/e.sid"}) {
        SCOPED_TRACE(name + ", method " + std::to_string(method) + ", " + mark.where);
        testing_support::ScratchDir scratch;
        fs::create_directories("dest/IMAGERY");
        testing_support::WriteFile("dest/IMAGERY/old.sid", "old bytes");
        const Outcome out = Extract({
            {.name = "a.txt", .data = "alpha"},
            // A folder carries no data: marked encrypted, it is made all the same.
            {.name = "locked/",
             .external_attributes = 0040755u << 16,
             .local_flags = mark.local,
             .central_flags = mark.central},
            {.name = name,
             .data = "ciphertext",
             .method = method,
             .local_flags = mark.local,
             .central_flags = mark.central},
            {.name = "b.txt", .data = "beta"},
        });

        EXPECT_EQ(out.err.message(), "zip: unsupported encryption");
        EXPECT_EQ(out.console, CompletedLines({"a.txt"}));
        EXPECT_EQ(out.logged, UnzippedLines({"a.txt"}));
        EXPECT_EQ(ReadFile("dest/IMAGERY/a.txt"), "alpha");
        EXPECT_TRUE(fs::is_directory("dest/IMAGERY/locked"));
        EXPECT_EQ(ReadFile("dest/IMAGERY/old.sid"), "old bytes");
        EXPECT_FALSE(fs::exists("dest/IMAGERY/new"));
        EXPECT_FALSE(fs::exists("dest/IMAGERY/b.txt"));
      }
    }
  }
}

// Control characters in a name are shown as \xNN on the console, in the run
// log and in error texts: a line feed or carriage return in a name could
// otherwise forge a line. The file keeps its name as stored.
TEST(UnzipTest, ControlCharactersInNamesAreShownEscaped) {
  const std::string name = "dir\x1f/a\nb\r\x1b[2J\x7f.txt";
  const std::string shown_folder = "dest\\IMAGERY\\dir\\x1F";
  const std::string shown_file = "a\\x0Ab\\x0D\\x1B[2J\\x7F.txt";
  testing_support::ScratchDir scratch;
  const Outcome out = Extract({{.name = name, .data = "x"}});

  if (sys::PathSeparator() == '/') {
    ASSERT_TRUE(out.err.ok()) << out.err.message();
    EXPECT_EQ(out.console, std::vector<std::string>{"     -Completed: " + shown_file});
    EXPECT_EQ(out.logged,
              std::vector<std::string>{"Unzipped File: " + shown_folder + "\\" + shown_file});
    EXPECT_EQ(ReadFile("dest/IMAGERY/" + name), "x");
  } else {
    // Windows takes no control characters in names: the folder fails, and
    // its error text shows it escaped.
    EXPECT_EQ(out.err.message().rfind("mkdir " + shown_folder + ": ", 0), 0u)
        << out.err.message();
    EXPECT_TRUE(out.console.empty());
  }
}

TEST(UnzipTest, FilesGetOnlyThePermissionBits) {
  struct Case {
    std::string name;
    std::uint8_t creator;
    std::uint32_t external_attributes;
    unsigned want;  // permission bits
  };
  const Case cases[] = {
      {"unix-ro.txt", testzip::kUnix, 0100444u << 16, 0444},
      {"setuid", testzip::kUnix, 0104755u << 16, 0755},
      {"setgid-sticky", testzip::kUnix, 0103777u << 16, 0777},
      {"dos-ro.txt", testzip::kMsDos, 0x01, 0444},
      {"dos.txt", testzip::kMsDos, 0x20, 0666},
      // An NTFS creator's attributes give no mode: the file gets no
      // permission bits, so on Windows it is read-only.
      {"ntfs.txt", 10, 0x20, 0},
  };
  std::vector<testzip::Member> entries;
  for (const Case& c : cases) {
    entries.push_back({.name = c.name,
                       .data = "x",
                       .creator = c.creator,
                       .external_attributes = c.external_attributes});
  }
  testing_support::ScratchDir scratch;
  const Outcome out = Extract(entries);
  ASSERT_TRUE(out.err.ok()) << out.err.message();

  const bool posix = sys::PathSeparator() == '/';
  for (const Case& c : cases) {
    const fs::path path = fs::path("dest/IMAGERY") / c.name;
    const unsigned got = static_cast<unsigned>(fs::status(path).permissions());
    if (posix) {
      // The umask may take bits away, never add them; it leaves the owner's.
      EXPECT_EQ(got & ~c.want, 0u) << c.name << std::oct << " got " << got;
      EXPECT_EQ(got & 0700, c.want & 0700) << c.name << std::oct << " got " << got;
    } else {
      // Windows keeps only whether the file is read-only.
      EXPECT_EQ(got & 0200, c.want & 0200) << c.name << std::oct << " got " << got;
    }
  }
}

// A symbolic link in the archive is not made as a link: it would let later
// entries write through it to anywhere.
TEST(UnzipTest, SymbolicLinkBecomesPlainFile) {
  testing_support::ScratchDir scratch;
  const Outcome out =
      Extract({{.name = "link", .data = "../../outside", .external_attributes = 0120777u << 16}});

  ASSERT_TRUE(out.err.ok()) << out.err.message();
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status("dest/IMAGERY/link")));
  EXPECT_EQ(ReadFile("dest/IMAGERY/link"), "../../outside");
}

// Folders are made from the top down in a loop. A path of 40,000 folders
// below a plain file fails at that file; made by recursion, one call per
// folder, it ran out of stack first.
TEST(MakeDirAllTest, MakesEveryFolderAndStopsAtAFileInTheWay) {
  testing_support::ScratchDir scratch;
  ASSERT_TRUE(MakeDirAll("top\\mid/low", 0755).ok());
  EXPECT_TRUE(fs::is_directory("top/mid/low"));
  EXPECT_TRUE(MakeDirAll("top\\mid", 0755).ok());

  testing_support::WriteFile("top/file", "plain");
  std::string deep = "top\\file";
  for (int i = 0; i < 40'000; ++i) deep += "\\d";
  const sys::Error err = MakeDirAll(deep, 0755);
  EXPECT_EQ(err.message(),
            sys::SystemError("mkdir", "top\\file", sys::NotADirectoryCode()).message());
  EXPECT_EQ(ReadFile("top/file"), "plain");
}

}  // namespace
}  // namespace fileops
