// CopyEngine: the file gets exactly the bytes of the entry's stream that
// stand before its first failure, and the failure itself, whether the copy
// runs on the calling thread or with the reader thread, and whether the
// entry is decoded there or on workers.
#include "fileops/copy_engine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fileops/progress.h"
#include "support/scratch.h"
#include "support/deflate_writer.h"
#include "support/zip_writer.h"
#include "sys/sys.h"
#include "zip/zip.h"

namespace fileops {
namespace {

using testing_support::ReadFile;

constexpr std::size_t kMiB = 1 << 20;
const std::string kArchive = "data.zip";
const std::string kTarget = "out.bin";

struct Outcome {
  std::string bytes;
  std::string error;  // empty: success
};

// What the stream hands out read by read and keeps, as the reference.
Outcome ReadSequentially(const zip::Archive& archive) {
  zip::Stream stream;
  Outcome out;
  sys::Error err = zip::OpenEntry(archive, archive.entries[0], &stream);
  std::vector<char> buffer(100000);
  while (err.ok()) {
    std::size_t got = 0;
    err = zip::Read(&stream, buffer.data(), buffer.size(), &got);
    if (err.ok() && got == 0) break;
    out.bytes.append(buffer.data(), got);
  }
  out.error = err.message();
  out.bytes.resize(std::min<std::uint64_t>(out.bytes.size(), zip::KeptSize(stream)));
  zip::CloseEntry(&stream);
  return out;
}

// Copies the archive's first entry into kTarget, opened with open_flags.
Outcome CopyWithEngine(const zip::Archive& archive, CopyEngine* engine, unsigned open_flags,
                       const flate::Options* decode) {
  sys::Handle h = sys::kNoHandle;
  EXPECT_TRUE(sys::Open(kTarget, open_flags, 0644, &h).ok());
  zip::Stream stream;
  EXPECT_TRUE(zip::OpenEntry(archive, archive.entries[0], &stream, decode).ok());
  ProgressLine progress(false);
  const sys::Error err =
      engine->Copy(&stream, archive.entries[0].uncompressed_size, h, kTarget, &progress);
  sys::Close(h);
  zip::CloseEntry(&stream);
  return {ReadFile(kTarget), err.message()};
}

// The ways an entry can be copied: on the calling thread (small entries),
// with the reader thread, and with the entry decoded on workers.
struct CopySetup {
  const char* name;
  CopyEngine::Options engine;
  const flate::Options* decode;
};
std::vector<CopySetup> EngineSetups() {
  static const flate::Options small_chunks{
      .workers = 2,
      .parallel = {.chunk_size = 16 * 1024, .piece_size = 16 * 1024, .ratio_check = false}};
  return {{"default", {}, nullptr},
          {"reader thread", {.threaded_from = 0}, nullptr},
          {"workers", {.threaded_from = 0}, &small_chunks}};
}

struct Case {
  const char* name;
  testzip::Member entry;
  // Flips a byte this far before the end of the compressed data; 0: none.
  std::uint64_t damage_from_end = 0;
  bool fails = false;
};

std::vector<Case> Cases() {
  const std::string words = testzip::RandomWords(3 * kMiB, 7);
  return {
      {"empty", {.name = "f"}},
      {"less than one buffer", {.name = "f", .data = words.substr(0, 1000)}},
      // Exactly fills the ring once: the end comes in a slot of its own.
      {"four whole buffers", {.name = "f", .data = words.substr(0, kMiB)}},
      {"stored, many buffers", {.name = "f", .data = words}},
      {"deflate, many buffers", {.name = "f", .data = words, .method = testzip::kDeflate}},
      {"deflate damaged after many buffers",
       {.name = "f", .data = words, .method = testzip::kDeflate},
       200,
       true},
      {"wrong CRC-32 after every byte",
       {.name = "f", .data = words, .method = testzip::kDeflate, .recorded_crc32 = 1},
       0,
       true},
      {"more data than recorded",
       {.name = "f", .data = words, .recorded_uncompressed_size = 2 * kMiB + 5},
       0,
       true},
      {"deflate, more data than recorded",
       {.name = "f", .data = words, .method = testzip::kDeflate,
        .recorded_uncompressed_size = 2 * kMiB + 5},
       0,
       true},
      {"deflate, less data than recorded",
       {.name = "f", .data = words, .method = testzip::kDeflate,
        .recorded_uncompressed_size = 3 * kMiB + 5},
       0,
       true},
      {"deflate with a descriptor",
       {.name = "f", .data = words, .method = testzip::kDeflate,
        .flags = testzip::kDataDescriptor}},
      // ISA-L writes the first byte of a copy with a reserved distance code
      // into the last byte of a buffer, and fails only on the next: the
      // file must not keep it.
      {"reserved distance code where a buffer ends",
       {.name = "f", .data = words.substr(0, 256 * 1024 - 1), .method = testzip::kDeflate,
        .compressed = testzip::FixedBlock(words.substr(0, 256 * 1024 - 1), {{1, 7}, {30, 5}})},
       0,
       true},
      // The stream stops short of its final block, 100 bytes early.
      {"deflate cut short",
       {.name = "f", .data = words, .method = testzip::kDeflate,
        .compressed = testzip::Deflate(words).substr(0, testzip::Deflate(words).size() - 100)},
       0,
       true},
  };
}

TEST(CopyEngineTest, FileHoldsWhatTheStreamHandsOutBeforeItsFailure) {
  testing_support::ScratchDir scratch;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    testzip::Layout layout;
    std::string bytes = testzip::Build({c.entry}, {}, &layout);
    if (c.damage_from_end != 0) {
      const auto& item = layout.entries[0];
      bytes[item.data_offset + item.compressed_size - c.damage_from_end] ^= 0x55;
    }
    ASSERT_TRUE(testzip::WriteFile(kArchive, bytes).ok());
    zip::Archive archive;
    ASSERT_TRUE(zip::Open(kArchive, &archive).ok());

    const Outcome expected = ReadSequentially(archive);
    EXPECT_EQ(!expected.error.empty(), c.fails) << expected.error;
    for (const CopySetup& setup : EngineSetups()) {
      SCOPED_TRACE(setup.name);
      CopyEngine engine(setup.engine);
      const Outcome got = CopyWithEngine(archive, &engine,
                                         sys::kWrite | sys::kCreate | sys::kTruncate, setup.decode);
      EXPECT_EQ(got.error, expected.error);
      EXPECT_EQ(got.bytes.size(), expected.bytes.size());
      EXPECT_TRUE(got.bytes == expected.bytes) << "the file differs from the stream's bytes";
    }
    zip::Close(&archive);
  }
}

// The writer fails at its first buffer while the reader has the ring full
// and waits (the decoder's workers with it): the reader must be
// told to stop, and the write's failure wins over the damage later in the
// data.
TEST(CopyEngineTest, WriteFailureStopsTheReader) {
  testing_support::ScratchDir scratch;
  testzip::Layout layout;
  std::string bytes = testzip::Build(
      {{.name = "f", .data = testzip::RandomWords(3 * kMiB, 9), .method = testzip::kDeflate}},
      {}, &layout);
  bytes[layout.entries[0].data_offset + layout.entries[0].compressed_size - 200] ^= 0x55;
  ASSERT_TRUE(testzip::WriteFile(kArchive, bytes).ok());
  ASSERT_TRUE(testzip::WriteFile(kTarget, "").ok());
  zip::Archive archive;
  ASSERT_TRUE(zip::Open(kArchive, &archive).ok());
  for (const CopySetup& setup : EngineSetups()) {
    if (setup.engine.threaded_from != 0) continue;
    SCOPED_TRACE(setup.name);
    CopyEngine engine(setup.engine);
    const Outcome got = CopyWithEngine(archive, &engine, sys::kRead, setup.decode);
    EXPECT_EQ(got.error.rfind("write " + kTarget + ": ", 0), 0u) << got.error;
    EXPECT_EQ(got.bytes, "");
  }
  zip::Close(&archive);
}

}  // namespace
}  // namespace fileops
