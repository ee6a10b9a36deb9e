// Shared pieces of the ZIP reader tests: a private temp folder per test,
// whole-entry reads, and byte patching for damaged archives.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "support/zip_writer.h"
#include "zip/zip.h"

namespace ziptest {

// Found by fuzzing: a Deflate stream whose copy reaches too far back (zlib
// stops at byte 53), on which ISA-L reported more input left than it had been
// given, so that the damage offset wrapped around to near 2^64.
inline const std::string kFarBackStream(
    "\xed\xcb\xb9\x0d\x80\x40\x0c\x45\xc1\x9c\x2a\x7e\x6b\x16\x6b\xd0"
    "\x8a\xc3\xc8\x6b\x41\xfb\x50\x06\xc1\xcb\x26\x99\xea\xbb\xeb\xb0"
    "\x4b\x19\xd6\x94\xfd\xf6\x54\xc5\x73\x7e\x6c\xab\x6b\x0e\x1b\xa5"
    "\xdd\x33\xd7\x12\xe9\xa3\xa6\x22\x10\x08\x04\x02\x81\x40\x20\x10"
    "\x08\xff\x0c",
    67);

inline std::string Utf8(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

inline std::filesystem::path FsPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir_ = std::filesystem::temp_directory_path() /
           ("mapdata_zip_" + std::to_string(random()) + "_" + std::to_string(random()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string PathOf(std::string_view name) const { return Utf8(dir_ / name); }

  // Writes bytes to a file in the temp folder and returns its path.
  std::string Save(std::string_view bytes, std::string_view name = "test.zip") {
    std::string path = PathOf(name);
    sys::Error err = testzip::WriteFile(path, bytes);
    EXPECT_TRUE(err.ok()) << err.message();
    return path;
  }

  std::filesystem::path dir_;
};

// Multi-core decoding in chunks so small that the test fixtures span many.
inline const flate::Options kSmallChunks{
    .workers = 2,
    .parallel = {.chunk_size = 1500, .piece_size = 1024, .ratio_check = false}};

// Reads one entry to its end, buffer_size bytes per call; stops at the first
// error, and then keeps only the bytes that stand (zip::KeptSize), as the
// copy engine does with the file. After the end, a further Read must still
// report the end. options: how a Deflate entry is decoded.
inline sys::Error ReadEntry(const zip::Archive& archive, const zip::Entry& entry,
                            std::size_t buffer_size, std::string* out,
                            const flate::Options* options = nullptr) {
  out->clear();
  zip::Stream stream;
  sys::Error err = zip::OpenEntry(archive, entry, &stream, options);
  if (!err.ok()) return err;
  std::string buffer(buffer_size, '\0');
  for (;;) {
    std::size_t got = 0;
    err = zip::Read(&stream, buffer.data(), buffer.size(), &got);
    if (!err.ok()) {
      EXPECT_EQ(got, 0u) << "bytes handed out with an error";
      out->resize(std::min<std::uint64_t>(out->size(), zip::KeptSize(stream)));
      break;
    }
    if (got == 0) {
      err = zip::Read(&stream, buffer.data(), buffer.size(), &got);
      EXPECT_TRUE(err.ok() && got == 0) << "a Read after the end did not report the end";
      break;
    }
    EXPECT_LE(got, buffer.size());
    out->append(buffer.data(), got);
  }
  zip::CloseEntry(&stream);
  return err;
}

inline void Patch16(std::string* bytes, std::uint64_t offset, std::uint32_t value) {
  for (int i = 0; i < 2; ++i) (*bytes)[offset + i] = static_cast<char>(value >> (8 * i));
}
inline void Patch32(std::string* bytes, std::uint64_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) (*bytes)[offset + i] = static_cast<char>(value >> (8 * i));
}
inline void Patch64(std::string* bytes, std::uint64_t offset, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) (*bytes)[offset + i] = static_cast<char>(value >> (8 * i));
}

// Deterministic bytes that Deflate cannot shrink.
inline std::string RandomBytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 engine(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(engine());
  return out;
}

// Deterministic text that Deflate shrinks to roughly a third.
inline std::string Words(std::size_t size, std::uint32_t seed) {
  static constexpr std::string_view kWords[] = {"tile ", "map ", "road ", "river ", "town ",
                                                "ridge ", "coast ", "lake ", "forest\n"};
  std::mt19937 engine(seed);
  std::string out;
  out.reserve(size + 8);
  while (out.size() < size) out += kWords[engine() % std::size(kWords)];
  out.resize(size);
  return out;
}

}  // namespace ziptest
