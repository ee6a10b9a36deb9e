// The reader with each Deflate backend in turn, and with workers, on
// damaged streams: the error, its offset, and every byte that stands must
// not depend on the way the entry is decoded. This program builds the
// reader with both backends and picks one per run through the build's own
// entry points, which it defines here.
#include <gtest/gtest.h>

#include <filesystem>

#include "deflate/backend.h"
#include "zip_test_util.h"

namespace flate {
namespace {
bool use_isal = false;
}  // namespace

std::unique_ptr<Inflater> Inflater::Create() {
  return use_isal ? CreateIsalInflater() : CreateZlibInflater();
}

std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t size) {
  return use_isal ? IsalCrc32(crc, data, size) : ZlibCrc32(crc, data, size);
}

}  // namespace flate

namespace {

using testzip::Member;
using ziptest::ArchiveTest;

struct Outcome {
  std::string error;
  std::string data;
};

// Reads the archive's first entry; with cut_at, the archive is cut there
// once its directory is read, as a file still being copied may be.
Outcome ReadWith(bool isal, const std::string& bytes, const std::string& path,
                 std::uint64_t cut_at, const flate::Options* options = nullptr) {
  flate::use_isal = isal;
  Outcome outcome;
  EXPECT_TRUE(testzip::WriteFile(path, bytes).ok());
  zip::Archive archive;
  sys::Error err = zip::Open(path, &archive);
  EXPECT_TRUE(err.ok()) << err.message();
  if (!err.ok()) return outcome;
  if (cut_at != 0) std::filesystem::resize_file(ziptest::FsPath(path), cut_at);
  err = ziptest::ReadEntry(archive, archive.entries.at(0), 256 * 1024, &outcome.data, options);
  outcome.error = err.message();
  zip::Close(&archive);
  return outcome;
}

TEST_F(ArchiveTest, BackendsGiveTheSameErrorAndBytes) {
  const std::string text = testzip::RandomWords(79890, 1);
  const std::string deflated = testzip::Deflate(text);

  struct Case {
    std::string title;
    std::string compressed;
    std::uint64_t archive_cut = 0;  // bytes of the data left when the archive is cut
  };
  std::vector<Case> cases;
  // Every way to change the last byte: some make the stream yield a byte or
  // two past the recorded size just before its data runs out.
  for (int flip = 1; flip < 256; ++flip) {
    std::string damaged = deflated;
    damaged.back() = static_cast<char>(damaged.back() ^ flip);
    cases.push_back({"last byte ^ " + std::to_string(flip), damaged});
  }
  // Cut anywhere in the last bytes: the decoders stop in mid-symbol, at the
  // end of the recorded data or at the end of the archive.
  for (std::size_t cut = 1; cut <= 24; ++cut) {
    const std::size_t left = deflated.size() - cut;
    cases.push_back({"cut " + std::to_string(cut) + " bytes short", deflated.substr(0, left)});
    cases.push_back({"archive ends " + std::to_string(cut) + " bytes short", deflated, left});
  }
  // Damage inside the stream, after output of its own.
  for (std::size_t at : {deflated.size() / 3, deflated.size() / 2}) {
    for (int flip : {0x01, 0x10, 0x80, 0xFF}) {
      std::string damaged = deflated;
      damaged[at] = static_cast<char>(damaged[at] ^ flip);
      cases.push_back({"byte " + std::to_string(at) + " ^ " + std::to_string(flip), damaged});
    }
  }

  int past_the_size = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    testzip::Layout layout;
    const std::string bytes = testzip::Build(
        {{.name = "t", .data = text, .method = testzip::kDeflate, .compressed = c.compressed}}, {},
        &layout);
    const std::uint64_t cut_at = c.archive_cut ? layout.entries[0].data_offset + c.archive_cut : 0;
    const std::string path = PathOf("test.zip");
    const Outcome zlib = ReadWith(false, bytes, path, cut_at);
    const Outcome isal = ReadWith(true, bytes, path, cut_at);
    const Outcome workers = ReadWith(true, bytes, path, cut_at, &ziptest::kSmallChunks);
    EXPECT_EQ(isal.error, zlib.error);
    EXPECT_TRUE(isal.data == zlib.data)
        << "ISA-L handed out " << isal.data.size() << " bytes, zlib " << zlib.data.size();
    EXPECT_EQ(workers.error, zlib.error);
    EXPECT_TRUE(workers.data == zlib.data)
        << "workers handed out " << workers.data.size() << " bytes, zlib " << zlib.data.size();
    // The answer is what the stream holds: all complete symbols, up to the
    // recorded size.
    const testzip::Inflated reference = testzip::InflateReference(
        c.archive_cut ? c.compressed.substr(0, c.archive_cut) : c.compressed);
    EXPECT_TRUE(zlib.data == reference.data.substr(0, text.size()));
    if (reference.data.size() > text.size()) {
      EXPECT_EQ(zlib.error, "zip: not a valid zip file");
      ++past_the_size;
    }
  }
  // The table holds the fault it is for.
  EXPECT_GT(past_the_size, 0);
}

}  // namespace
