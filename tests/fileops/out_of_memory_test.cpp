// Unzip and its copy engine when memory or a thread is refused at any one
// point: every run ends as it would have without the fault, files and all,
// or with a failure value; never with an exception or an abort, and never
// with a file left open. support/fail_alloc makes the k-th allocation or
// thread start fail, for k = 1, 2, ... until a run no longer comes to the
// k-th.
#include "fileops/unzip.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/log.h"
#include "fileops/copy_engine.h"
#include "fileops/progress.h"
#include "support/fail_alloc.h"
#include "support/scratch.h"
#include "support/zip_writer.h"
#include "sys/sys.h"
#include "zip/zip.h"

namespace fileops {
namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;

const std::string kArchive = "data.zip";
const std::string kDestination = "dest\\IMAGERY";

// A folder, small files stored and deflated, and an entry large enough for
// the copy engine's reader thread. The damaged one, if any, fails its
// checksum after all of its bytes.
std::vector<testzip::Member> Members(std::string_view damaged = "") {
  std::vector<testzip::Member> members = {
      {.name = "maps/", .external_attributes = 0040755u << 16},
      {.name = "maps/a.txt", .data = "alpha"},
      {.name = "maps/big.sid",
       .data = testzip::RandomWords(CopyEngine::kThreadedFrom + 4096, 7),
       .method = testzip::kDeflate},
      {.name = "maps/layers/b.lyr", .data = "beta", .method = testzip::kDeflate},
  };
  for (testzip::Member& member : members) {
    if (member.name == damaged) member.recorded_crc32 = 0x12345678u;
  }
  return members;
}

struct Case {
  const char* name;
  std::vector<testzip::Member> members;
  std::string error;  // when nothing fails; empty: success
};

// Failures make their texts as they go: on the calling thread, and on the
// reader thread.
std::vector<Case> Cases() {
  return {{"intact", Members(), ""},
          {"small entry damaged", Members("maps/layers/b.lyr"), "zip: checksum error"},
          {"large entry damaged", Members("maps/big.sid"), "zip: checksum error"}};
}

// Files this process holds open, as Linux lists them; -1 on Windows (under
// Wine the list holds Wine's own files too), where a file left open shows
// as one that cannot be removed.
long OpenDescriptors() {
#ifdef _WIN32
  return -1;
#else
  std::error_code ec;
  fs::directory_iterator listing("/proc/self/fd", ec);
  if (ec) return -1;
  return static_cast<long>(std::distance(listing, fs::directory_iterator()));
#endif
}

struct Run {
  sys::Error err;
  bool injected = false;
  std::string escaped;  // what an exception out of Unzip said
};

// One extraction into an empty destination, armed with arm(k) only while
// Unzip runs.
Run ExtractArmed(void (*arm)(std::uint64_t), std::uint64_t k) {
  std::error_code ec;
  fs::remove_all("dest", ec);
  EXPECT_FALSE(ec) << "k = " << k << ": a file is still open? " << ec.message();
  Run run;
  testing::internal::CaptureStdout();
  arm(k);
  try {
    run.err = Unzip(kArchive, kDestination);
    run.injected = testing_support::Disarm();
  } catch (const std::exception& e) {
    run.injected = testing_support::Disarm();
    run.escaped = e.what();
  }
  testing::internal::GetCapturedStdout();
  return run;
}

// Runs Unzip with the k-th event failing for k = 1, 2, ... until it runs
// through without the k-th. Every run ends as it would without the fault,
// all files in place, or with a failure; returns the runs' failures that
// differ from the case's own, by message.
std::multiset<std::string> ExtractFailingEach(const Case& c, void (*arm)(std::uint64_t)) {
  SCOPED_TRACE(c.name);
  const sys::Error written = testzip::WriteFile(kArchive, testzip::Build(c.members));
  EXPECT_TRUE(written.ok()) << written.message();
  sys::Handle log = sys::kNoHandle;
  EXPECT_TRUE(sys::Open("run.log", sys::kWrite | sys::kAppend | sys::kCreate, 0644, &log).ok());
  app::SetLogDestination(log);

  std::multiset<std::string> failures;
  const long open_before = OpenDescriptors();
  for (std::uint64_t k = 1; k < 100000; ++k) {
    const Run run = ExtractArmed(arm, k);
    if (!run.escaped.empty()) {
      ADD_FAILURE() << "k = " << k << ": an exception left Unzip: " << run.escaped;
      break;
    }
    EXPECT_EQ(OpenDescriptors(), open_before) << "k = " << k;
    if (run.err.message() != c.error) {
      EXPECT_TRUE(run.injected) << "k = " << k << ": " << run.err.message();
      EXPECT_FALSE(run.err.ok()) << "k = " << k;
      failures.insert(run.err.message());
    } else {
      // Every file up to the damaged one, which has all of its bytes.
      for (const testzip::Member& member : c.members) {
        if (member.name.back() == '/') continue;
        EXPECT_TRUE(ReadFile("dest/IMAGERY/" + member.name) == member.data)
            << "k = " << k << ": " << member.name;
        if (member.recorded_crc32) break;
      }
    }
    if (!run.injected) {
      EXPECT_EQ(run.err.message(), c.error);
      EXPECT_GT(k, 1u) << "nothing to fail";
      std::cout << c.name << ": " << k - 1 << " runs with a failure injected, "
                << failures.size() << " ended in another failure\n";
      break;
    }
    if (testing::Test::HasFailure()) break;  // one k's report is enough
  }

  app::SetLogDestination(sys::kNoHandle);
  sys::Close(log);
  std::error_code ec;
  EXPECT_TRUE(fs::remove(kArchive, ec)) << "the archive is still open? " << ec.message();
  return failures;
}

TEST(OutOfMemory, UnzipEndsAsBeforeOrFailsWhicheverAllocationFails) {
  for (const Case& c : Cases()) {
    testing_support::ScratchDir scratch;
    for (const std::string& message :
         ExtractFailingEach(c, &testing_support::FailAllocationAfter)) {
      EXPECT_TRUE(message == "out of memory" || message == "zip: out of memory") << message;
    }
  }
}

TEST(OutOfMemory, UnzipCopiesOnTheCallingThreadWhenNoThreadStarts) {
  for (const Case& c : Cases()) {
    testing_support::ScratchDir scratch;
    EXPECT_TRUE(ExtractFailingEach(c, &testing_support::FailThreadStartAfter).empty());
  }
}

// The write fails (the target is open for reading only), while the reader
// thread may have the ring full, and its failure's text takes memory: the
// copy ends with that failure or with "out of memory", the reader stopped.
TEST(OutOfMemory, CopyEndsWithTheWriteFailureWhicheverAllocationFails) {
  testing_support::ScratchDir scratch;
  const std::string data = testzip::RandomWords(CopyEngine::kThreadedFrom + 4096, 9);
  const std::string bytes =
      testzip::Build({{.name = "f", .data = data, .method = testzip::kDeflate}});
  ASSERT_TRUE(testzip::WriteFile(kArchive, bytes).ok());
  ASSERT_TRUE(testzip::WriteFile("out.bin", "").ok());
  zip::Archive archive;
  ASSERT_TRUE(zip::Open(kArchive, &archive).ok());
  // With the reader thread, and on the calling thread.
  for (const std::uint64_t threaded_from : {CopyEngine::kThreadedFrom, ~std::uint64_t{0}}) {
    CopyEngine engine({.threaded_from = threaded_from});
    std::string write_error;  // from the first run, which nothing fails
    for (std::uint64_t k = 0; k < 100000; ++k) {
      sys::Handle h = sys::kNoHandle;
      ASSERT_TRUE(sys::Open("out.bin", sys::kRead, 0, &h).ok());
      zip::Stream stream;
      ASSERT_TRUE(zip::OpenEntry(archive, archive.entries[0], &stream).ok());
      ProgressLine progress(false);
      if (k > 0) testing_support::FailAllocationAfter(k);
      sys::Error err;
      std::string escaped;
      try {
        err = engine.Copy(&stream, data.size(), h, "out.bin", &progress);
      } catch (const std::exception& e) {
        escaped = e.what();
      }
      const bool injected = testing_support::Disarm();
      sys::Close(h);
      zip::CloseEntry(&stream);
      ASSERT_EQ(escaped, "") << "k = " << k;
      if (k == 0) {
        write_error = err.message();
        ASSERT_EQ(write_error.rfind("write out.bin: ", 0), 0u) << write_error;
      }
      EXPECT_TRUE(err.message() == write_error || err.message() == "out of memory")
          << "k = " << k << ": " << err.message();
      if (k > 0 && !injected) break;
    }
  }
  zip::Close(&archive);
}

// The end record claims 65,535 entries, and a directory large enough for
// them in which only the first record is real. It is refused at the
// missing second record, before the list takes memory for the rest.
TEST(OutOfMemory, AnEntryCountBeyondTheRecordsCostsNoMemory) {
  testing_support::ScratchDir scratch;
  constexpr std::uint64_t kClaimed = 65535;
  constexpr std::uint64_t kCentralHeaderSize = 46;
  testzip::Layout layout;
  const std::string real = testzip::Build({{.name = "a.txt", .data = "alpha"}}, {}, &layout);
  std::string bytes = real.substr(0, layout.end_offset);
  bytes.append(kClaimed * kCentralHeaderSize - layout.central_directory_size, '\0');
  testzip::Put32(&bytes, 0x06054b50);
  testzip::Put16(&bytes, 0);  // this disk
  testzip::Put16(&bytes, 0);  // the directory's disk
  testzip::Put16(&bytes, kClaimed);
  testzip::Put16(&bytes, kClaimed);
  testzip::Put32(&bytes, kClaimed * kCentralHeaderSize);
  testzip::Put32(&bytes, layout.central_directory_offset);
  testzip::Put16(&bytes, 0);  // comment length
  ASSERT_TRUE(testzip::WriteFile(kArchive, bytes).ok());

  zip::Archive archive;
  testing_support::FailAllocationsOver(1 << 20);
  const sys::Error err = zip::Open(kArchive, &archive);
  EXPECT_FALSE(testing_support::Disarm()) << "an allocation over 1 MiB";
  EXPECT_EQ(err.message(), "zip: not a valid zip file");
}

}  // namespace
}  // namespace fileops
