// Faults from outside, injected while the real program runs: writes that
// fail part way, an archive that is cut short while it is read or cannot
// be read, folders and files that refuse to be made or written, a run log
// folder that takes no new file. Each run must end on its failure screen
// with the error that names the fault, its run log complete.
//
// Some faults need privileges (file attributes, mounts); where the machine
// does not give them, that case says so and is left out.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "e2e/fixture.h"

namespace e2e {
namespace {

bool Shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A file or folder with the immutable attribute, which refuses changes to
// root as well; taken off again at the end of the scope.
class Immutable {
 public:
  explicit Immutable(const fs::path& path)
      : path_(path), ok_(Shell("chattr +i '" + path.string() + "'")) {}
  ~Immutable() {
    if (ok_) Shell("chattr -i '" + path_.string() + "'");
  }
  bool ok() const { return ok_; }

 private:
  fs::path path_;
  bool ok_;
};

// A small file system mounted on a folder for the scope.
class SmallDisk {
 public:
  SmallDisk(const fs::path& folder, const std::string& size)
      : folder_(folder), ok_(Shell("mount -t tmpfs -o size=" + size + " tmpfs '" + folder.string() + "'")) {}
  ~SmallDisk() {
    if (ok_) Shell("umount -l '" + folder_.string() + "'");
  }
  bool ok() const { return ok_; }

 private:
  fs::path folder_;
  bool ok_;
};

// Compressible bytes that still differ along the file.
std::string MapBytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919) >> 5);
  return bytes;
}

void Skipped(const std::string& what) { std::printf("[ SKIPPED  ] %s\n", what.c_str()); }

class Faults : public Install {
 protected:
  // The run log after the PC name and the removal pass.
  std::vector<std::string> InstallLog() {
    std::vector<std::string> log = LogMessages();
    EXPECT_GE(log.size(), 12u);
    if (log.size() >= 12) log.erase(log.begin(), log.begin() + 12);
    return log;
  }

  e2e::Result RunWith(const e2e::RunOptions& options) { return RunUntil(kFailureLastLine, options); }

  static std::string Unzipped(const std::string& name) {
    return Escape("Unzipped File: C:\\MapData\\IMAGERY\\" + name);
  }

  // The imagery archive's side file is in, then writing the imagery file
  // failed: both entries are reported, then the failure screen with error.
  void ExpectImageryWriteFailed(const e2e::Result& run, const std::string& error) {
    ExpectLines(Lines(run.out),
                Concat({kBanner, {Completed("48KRN2024.sid.xml"), Completed("48KRN2024.sid")},
                        FailureScreen(error)}));
    ExpectLines(InstallLog(),
                {Unzipped("48KRN2024.sid.xml"), Unzipped("48KRN2024.sid"), "Error: " + error});
    EXPECT_EQ(ReadFile(Imagery() / "48KRN2024.sid.xml"), "side file");
  }
};

// The write fails once part of the file is on disk: the entry's lines are
// already out, the part stays, and the failure names the write.
TEST_F(Faults, WriteThatFailsPartWayKeepsThePartAndTheEntrysLines) {
  const std::string data = MapBytes(3 << 20);
  const std::uint64_t limit = (1 << 20) + 100;
  struct Fault {
    std::string title;
    std::string message;  // on Linux
    std::function<bool()> inject;  // false: not possible here
    std::uint64_t file_size_limit;  // 0: none
  };
  std::unique_ptr<SmallDisk> disk;
  const Fault faults[] = {
      {"file-size limit", "File too large", [] { return true; }, limit},
      {"full file system", "No space left on device",
       [&] {
         disk = std::make_unique<SmallDisk>(Imagery(), "512k");
         return disk->ok();
       },
       0},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.title);
    fs::remove_all(workdir_ / "LOGS");
    WriteArchive("48KRN2024.sid.zip",
                 {{.name = "48KRN2024.sid.xml", .data = "side file"},
                  {.name = "48KRN2024.sid", .data = data, .method = testzip::kDeflate}});
    WriteArchive("NEW_MAP_MXD.zip", {});
    if (!fault.inject()) {
      Skipped(fault.title + ": not possible on this machine");
      continue;
    }
    const std::string error =
        Escape("write C:\\MapData\\IMAGERY\\48KRN2024.sid: ") + Message(fault.message);
    e2e::RunOptions options;
    options.file_size_limit = fault.file_size_limit;
    const e2e::Result run = RunWith(options);
    ExpectImageryWriteFailed(run, error);
    const std::string part = ReadFile(Imagery() / "48KRN2024.sid");
    if (fault.file_size_limit != 0) {
      EXPECT_EQ(part.size(), fault.file_size_limit);
    } else {
      EXPECT_GT(part.size(), 0u);
      EXPECT_LT(part.size(), data.size());
    }
    EXPECT_TRUE(data.compare(0, part.size(), part) == 0) << "the part is not the file's start";
    disk.reset();
  }
}

// A disk that takes every write and fails as the data goes out to it: an
// ext4 file system on a loop device whose backing file lies on a small
// tmpfs. Without the flush, the run would call the file installed.
class FailingDisk {
 public:
  FailingDisk(const fs::path& backing, const fs::path& folder)
      : backing_(backing), folder_(folder) {
    fs::create_directories(backing);
    const std::string image = (backing / "disk.img").string();
    backing_ok_ = Shell("mount -t tmpfs -o size=1m tmpfs '" + backing.string() + "'");
    ok_ = backing_ok_ && Shell("truncate -s 64M '" + image + "'") &&
          Shell("mkfs.ext4 -q -F '" + image + "'") &&
          Shell("mount -o loop,noinit_itable '" + image + "' '" + folder.string() + "'");
  }
  ~FailingDisk() {
    if (ok_) Shell("umount '" + folder_.string() + "'");
    if (backing_ok_) Shell("umount -l '" + backing_.string() + "'");
  }
  bool ok() const { return ok_; }

 private:
  fs::path backing_;
  fs::path folder_;
  bool backing_ok_ = false;
  bool ok_ = false;
};

// 3 MiB is flushed after its last write only; 20 MiB is also flushed while
// it is copied: whichever flush sees the failure, the run reports it alike.
TEST_F(Faults, DiskThatFailsWhenTheDataGoesOutFailsTheWrite) {
  for (const std::size_t size : {std::size_t{3} << 20, std::size_t{20} << 20}) {
    SCOPED_TRACE(size);
    fs::remove_all(workdir_ / "LOGS");
    const FailingDisk disk(scratch_.path() / "backing", Imagery());
    if (!disk.ok()) GTEST_SKIP() << "loop devices or mounts are not possible on this machine";
    WriteArchive("48KRN2024.sid.zip",
                 {{.name = "48KRN2024.sid.xml", .data = "side file"},
                  {.name = "48KRN2024.sid", .data = MapBytes(size), .method = testzip::kDeflate}});
    WriteArchive("NEW_MAP_MXD.zip", {});
    const std::string error = Escape("write C:\\MapData\\IMAGERY\\48KRN2024.sid: ") +
                              Message("No space left on device");
    const e2e::Result run = RunWith({});
    ExpectImageryWriteFailed(run, error);
  }
}

// The archive is cut short after the program read its directory. The
// program is held at a known entry by its own output: nothing reads it, so
// it stops once a page of it is written, and the cut comes meanwhile.
TEST_F(Faults, ArchiveCutShortWhileReadStopsAtTheMissingPart) {
  if (sysconf(_SC_PAGESIZE) != 4096) GTEST_SKIP() << "the held output is counted in 4 KiB pages";
  // 19 lines of 218 bytes after the 87-byte banner fill more than a page,
  // and the first one fits: the program stops before entry 20, after its
  // first "Unzipped File:" line showed that it read the directory.
  std::vector<testzip::Member> entries;
  std::vector<std::string> names;
  for (int i = 1; i <= 19; ++i) {
    names.push_back(std::to_string(100 + i) + std::string(197, 'e'));
    entries.push_back({.name = names.back(), .data = "entry " + std::to_string(i)});
  }
  const std::string last = MapBytes(1000);
  entries.push_back({.name = "last.sid", .data = last});
  testzip::Layout layout;
  const std::string archive = testzip::Build(entries, {}, &layout);

  struct Cut {
    std::string title;
    std::uint64_t at;
    std::string error;
    bool last_reported;  // its copy began: its lines are out
    std::string last_part;  // what is on disk of it: its target is made before its header is read
  };
  const Cut cuts[] = {
      {"at the last entry's header", layout.entries[19].local_header_offset, "EOF", false, ""},
      {"inside the last entry's data", layout.entries[19].data_offset + 300, "unexpected EOF", true,
       last.substr(0, 300)},
  };
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.title);
    fs::remove_all(workdir_ / "LOGS");
    WriteFile(workdir_ / "48KRN2024.sid.zip", archive);
    WriteArchive("NEW_MAP_MXD.zip", {});
    e2e::RunOptions options;
    options.while_output_held = [&] {
      const std::string first = "Unzipped File: C:\\MapData\\IMAGERY\\" + names[0];
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (ReadFile(e2e::OnlyRunLog(workdir_)).find(first) == std::string::npos &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      fs::resize_file(workdir_ / "48KRN2024.sid.zip", cut.at);
    };
    const e2e::Result run = RunWith(options);

    std::vector<std::string> screen = kBanner;
    std::vector<std::string> log;
    for (const std::string& name : names) {
      screen.push_back(Completed(name));
      log.push_back(Unzipped(name));
    }
    if (cut.last_reported) {
      screen.push_back(Completed("last.sid"));
      log.push_back(Unzipped("last.sid"));
    }
    screen = Concat({screen, FailureScreen(cut.error)});
    log.push_back("Error: " + cut.error);
    ExpectLines(Lines(run.out), screen);
    ExpectLines(InstallLog(), log);
    EXPECT_TRUE(fs::is_regular_file(Imagery() / "last.sid"));
    EXPECT_EQ(ReadFile(Imagery() / "last.sid"), cut.last_part);
    EXPECT_EQ(ReadFile(Imagery() / names[18]), "entry 19");
  }
}

// A folder in the archive's place opens on Linux and fails at the first
// read; Windows refuses to open it as a file.
TEST_F(Faults, ArchiveThatIsAFolderCannotBeRead) {
  for (const char* name : {"first-file-inside", "second-file-inside", "third-file-inside"}) {
    fs::create_directories(workdir_ / "48KRN2024.sid.zip");
    WriteFile(workdir_ / "48KRN2024.sid.zip" / name, "x");
  }
  WriteArchive("NEW_MAP_MXD.zip", {});
  const std::string error = TheTarget().wine ? "open 48KRN2024\\.sid\\.zip: .+"
                                             : Escape("read 48KRN2024.sid.zip: Is a directory");
  const e2e::Result run = RunWith({});
  ExpectLines(Lines(run.out), Concat({kBanner, FailureScreen(error)}));
  ExpectLines(InstallLog(), {"Error: " + error});
}

TEST_F(Faults, DestinationFolderThatCannotBeMadeStopsTheRun) {
  struct Fault {
    std::string title;
    std::string error;
    std::function<bool()> inject;
  };
  std::unique_ptr<Immutable> frozen;
  const Fault faults[] = {
      {"a plain file in its place", Escape("mkdir C:\\MapData: ") + Message("Not a directory"),
       [&] {
         fs::remove_all(drive_ / "MapData");
         WriteFile(drive_ / "MapData", "not a folder");
         return true;
       }},
      {"a parent that takes no new folder",
       Escape("mkdir C:\\MapData\\IMAGERY: ") + Message("Operation not permitted"),
       [&] {
         fs::remove_all(drive_ / "MapData");
         fs::create_directories(drive_ / "MapData");
         frozen = std::make_unique<Immutable>(drive_ / "MapData");
         return frozen->ok();
       }},
  };
  WriteArchive("48KRN2024.sid.zip", {{.name = "48KRN2024.sid", .data = "imagery"}});
  WriteArchive("NEW_MAP_MXD.zip", {});
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.title);
    fs::remove_all(workdir_ / "LOGS");
    if (!fault.inject()) {
      Skipped(fault.title + ": not possible on this machine");
      continue;
    }
    const e2e::Result run = RunWith({});
    ExpectLines(Lines(run.out), Concat({kBanner, FailureScreen(fault.error)}));
    ExpectLines(InstallLog(), {"Error: " + fault.error});
    frozen.reset();
    fs::remove_all(drive_ / "MapData");
  }
}

// Starts the Windows helper that holds path open without sharing; ends it
// at the end of the scope.
class HeldOpen {
 public:
  explicit HeldOpen(const std::string& windows_path) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      SetWineEnvironment();
      execlp("wine", "wine", TheTarget().file_holder.c_str(), windows_path.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    // "held" and a line end, which Windows writes as CR LF.
    char said[4] = {};
    held_ = read(out[0], said, 4) == 4 && std::string(said, 4) == "held";
    close(out[0]);
  }
  ~HeldOpen() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

// The target exists and refuses to be opened for writing: nothing of the
// entry is reported, and the file keeps what it had.
TEST_F(Faults, TargetThatCannotBeOpenedStopsBeforeItsData) {
  const std::string target = "C:\\MapData\\IMAGERY\\48KRN2024.sid";
  struct Fault {
    std::string title;
    std::string error;
    std::function<bool()> inject;
  };
  std::unique_ptr<Immutable> frozen;
  std::unique_ptr<HeldOpen> holder;
  const Fault faults[] = {
      {"immutable", Escape("open " + target + ": ") + Message("Operation not permitted"),
       [&] {
         frozen = std::make_unique<Immutable>(Imagery() / "48KRN2024.sid");
         return frozen->ok();
       }},
      // A read-only file: Windows refuses to open it for writing. Root may
      // write any file (Wine run as root too), so this needs another user.
      {"read-only", Escape("open " + target + ": ") + Message("Permission denied"),
       [&] {
         if (geteuid() == 0) return false;
         fs::permissions(Imagery() / "48KRN2024.sid", fs::perms::owner_read | fs::perms::group_read);
         return true;
       }},
      // Linux has no locks that bind a writer; Windows programs hold files
      // open without sharing.
      {"held open without sharing by another program", Escape("open " + target + ": ") + ".+",
       [&] {
         if (!TheTarget().wine || TheTarget().file_holder.empty()) return false;
         holder = std::make_unique<HeldOpen>(target);
         EXPECT_TRUE(holder->held()) << "the helper could not hold the file";
         return holder->held();
       }},
  };
  WriteArchive("48KRN2024.sid.zip", {{.name = "48KRN2024.sid", .data = "new imagery"}});
  WriteArchive("NEW_MAP_MXD.zip", {});
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.title);
    fs::remove_all(workdir_ / "LOGS");
    WriteFile(Imagery() / "48KRN2024.sid", "old imagery");
    if (!fault.inject()) {
      Skipped(fault.title + ": not possible with this build or machine");
      continue;
    }
    const e2e::Result run = RunWith({});
    ExpectLines(Lines(run.out), Concat({kBanner, FailureScreen(fault.error)}));
    ExpectLines(InstallLog(), {"Error: " + fault.error});
    frozen.reset();
    holder.reset();
    EXPECT_EQ(ReadFile(Imagery() / "48KRN2024.sid"), "old imagery");
    fs::permissions(Imagery() / "48KRN2024.sid", fs::perms::owner_all, fs::perm_options::add);
  }
}

// The run log cannot be made: the program ends at once with status 1 and
// the reason on standard error, before it touches anything.
TEST_F(Faults, RunLogFolderThatTakesNoNewFileEndsWithStatusOne) {
  fs::create_directories(workdir_ / "LOGS");
  WriteFile(Imagery() / "48KRN2017.sid", "old");
  const Immutable frozen(workdir_ / "LOGS");
  if (!frozen.ok()) GTEST_SKIP() << "chattr +i is not possible on this machine";
  const e2e::Result run = e2e::RunProgram(workdir_, {});
  ExpectRunLogNotOpened(run, "Operation not permitted");
  EXPECT_TRUE(fs::is_empty(workdir_ / "LOGS"));
  EXPECT_EQ(ReadFile(Imagery() / "48KRN2017.sid"), "old");
}

// The program under an address-space limit (ulimit -v), raised in 256 KiB
// steps from where it cannot load to where it runs through. What it cannot
// have on the way (its copy buffers, the reader thread's stack) ends the
// run on its failure screen, the error also the run log's last line, or is
// done without; a run never ends in an abort.
TEST_F(Faults, AddressSpaceLimitEndsOnAScreenNeverInAnAbort) {
  if (TheTarget().wine) GTEST_SKIP() << "Wine reserves far more address space than the program";
  WriteArchive("48KRN2024.sid.zip",
               {{.name = "48KRN2024.sid.xml", .data = "side file"},
                {.name = "48KRN2024.sid", .data = MapBytes(3 << 20), .method = testzip::kDeflate}});
  WriteArchive("NEW_MAP_MXD.zip", {{.name = "48CADB.mxd", .data = "map"}});
  auto run_limited = [&](std::uint64_t kib) {
    fs::remove_all(workdir_ / "LOGS");
    e2e::RunOptions options;
    options.last_stdout = kSuccessLastLine;
    options.or_last_stdout = kFailureLastLine;
    options.run_under = {"bash", "-c", "ulimit -v " + std::to_string(kib) + " && exec \"$0\""};
    return e2e::RunProgram(workdir_, options);
  };
  constexpr std::uint64_t kAmpleKib = 64 * 1024;
  if (!run_limited(kAmpleKib).out.ends_with(kSuccessLastLine)) {
    GTEST_SKIP() << "the program does not run in 64 MiB (a sanitizer build?)";
  }
  int failure_screens = 0;
  for (std::uint64_t kib = 2048; kib < kAmpleKib; kib += 256) {
    SCOPED_TRACE("ulimit -v " + std::to_string(kib));
    const e2e::Result run = run_limited(kib);
    if (run.out.empty()) {
      // Not loaded, or start-up failed: it ends with a status.
      EXPECT_TRUE(run.exited) << run.err;
      continue;
    }
    ASSERT_TRUE(run.saw_last_line) << run.out << run.err;
    EXPECT_TRUE(run.running_after_last_line);
    EXPECT_EQ(run.err, "");
    if (run.out.ends_with(kSuccessLastLine)) break;
    ++failure_screens;
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_GE(lines.size(), 5u);
    const std::vector<std::string> screen(lines.end() - 5, lines.end());
    ExpectLines(screen, FailureScreen(".+"));
    ASSERT_TRUE(screen[0].starts_with("Error:  "));
    const std::vector<std::string> log = LogMessages();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "Error: " + screen[0].substr(std::string("Error:  ").size()));
  }
  EXPECT_GT(failure_screens, 0) << "no limit let it load but not run through";
}

}  // namespace
}  // namespace e2e
