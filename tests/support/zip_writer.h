// Builds ZIP archives in memory, so that tests can make exactly the archive
// they need, damaged ones included.
//
//   testzip::Layout layout;
//   std::string bytes = testzip::Build(
//       {{.name = "dir/", .external_attributes = 0040755u << 16},
//        {.name = "dir/a.txt", .data = "hello", .method = testzip::kDeflate}},
//       {}, &layout);
//   bytes[layout.entries[1].data_offset] ^= 0xFF;  // damage the data
//   ASSERT_TRUE(testzip::WriteFile(path, bytes).ok());
//
// Everything is recorded truthfully (sizes, CRC-32, offsets) unless an
// override below says otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/sys.h"

namespace testzip {

inline constexpr std::uint16_t kStored = 0;
inline constexpr std::uint16_t kDeflate = 8;

// Creator systems (high byte of "version made by").
inline constexpr std::uint8_t kMsDos = 0;
inline constexpr std::uint8_t kUnix = 3;

// General-purpose flag bit 3: CRC-32 and sizes follow the data in a data
// descriptor; the local header holds zeros for them.
inline constexpr std::uint16_t kDataDescriptor = 0x0008;
// General-purpose flag bit 0: the data is encrypted. Only the flag is set:
// the data itself is written unencrypted.
inline constexpr std::uint16_t kEncrypted = 0x0001;

struct Member {
  std::string name{};
  std::string data{};  // uncompressed content
  // kStored, or kDeflate (raw Deflate). Any other number is recorded as is,
  // with the data stored uncompressed.
  std::uint16_t method = kStored;
  std::uint8_t creator = kUnix;
  // Unix creators keep the mode in the upper 16 bits; the default is a
  // regular file with mode 0644. MS-DOS creators keep attributes in the low
  // bits (0x01 read-only, 0x10 directory).
  std::uint32_t external_attributes = 0100644u << 16;
  std::uint16_t flags = 0;  // kDataDescriptor adds the descriptor
  bool descriptor_signature = true;  // descriptor starts with 0x08074b50
  std::string local_extra{};  // extra field bytes in the local header only
  std::string central_extra{};  // extra field bytes in the central header only
  // Overrides the 32-bit local-header offset in the central header; a ZIP64
  // archive records it in the ZIP64 extra field.
  std::optional<std::uint64_t> recorded_local_header_offset{};

  // Overrides for damaged archives.
  std::optional<std::string> compressed{};  // written as the data instead of data encoded by method
  std::optional<std::uint32_t> recorded_crc32{};       // everywhere the CRC-32 is recorded
  std::optional<std::uint32_t> descriptor_crc32{};     // in the data descriptor only
  std::optional<std::uint64_t> recorded_uncompressed_size{};
  std::optional<std::uint64_t> recorded_compressed_size{};
  // Flags of one record only, in place of flags (which still decides the
  // data descriptor).
  std::optional<std::uint16_t> local_flags{};
  std::optional<std::uint16_t> central_flags{};
};

struct Options {
  // ZIP64 for everything, however small: ZIP64 extra fields with 0xFFFFFFFF
  // in the 32-bit fields, a ZIP64 end record and its locator.
  bool zip64 = false;
  std::string comment{};  // archive comment, up to 65,535 bytes
};

// Where things landed, for patching damage into the bytes.
struct Layout {
  struct Item {
    std::uint64_t local_header_offset = 0;
    std::uint64_t data_offset = 0;      // first byte of the (compressed) data
    std::uint64_t compressed_size = 0;  // bytes actually written as data
    std::uint64_t descriptor_offset = 0;  // 0 without a data descriptor
  };
  std::vector<Item> entries{};
  std::uint64_t central_directory_offset = 0;
  std::uint64_t central_directory_size = 0;
  std::uint64_t zip64_end_offset = 0;  // 0 without ZIP64
  std::uint64_t end_offset = 0;        // the end-of-central-directory record
};

// Little-endian fields, as every ZIP record stores its numbers.
inline void Put16(std::string* out, std::uint64_t value) {
  for (int i = 0; i < 2; ++i) out->push_back(static_cast<char>(value >> (8 * i)));
}
inline void Put32(std::string* out, std::uint64_t value) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(value >> (8 * i)));
}
inline void Put64(std::string* out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>(value >> (8 * i)));
}

std::string Build(const std::vector<Member>& entries, const Options& options = {},
                  Layout* layout = nullptr);

// Raw Deflate (no zlib header), as ZIP stores it. With final_block false
// the data ends in a full flush instead: whole blocks that damage can follow.
// level is zlib's: -1 its default, 1 the fastest (mostly literals).
std::string Deflate(std::string_view data, bool final_block = true, int level = -1);

// What zlib decodes from raw Deflate data, which may be damaged: the output
// of every complete symbol up to the end of the stream, the damage or the
// end of the data (zlib hands out each symbol as soon as its bits are in).
struct Inflated {
  std::string data;
  enum { kEnd, kCorrupt, kCutShort } outcome = kEnd;
  std::uint64_t total_in = 0;  // compressed bytes taken in when it stopped
  // The program's error text for this outcome ("" at the end).
  std::string Error() const;
};
Inflated InflateReference(std::string_view compressed);

// Deterministic text of random lowercase words: Deflate codes most of it as
// literals, so damage at its end shows in single bytes.
std::string RandomWords(std::size_t size, std::uint32_t seed);

// Creates or replaces the file at path (a path as sys:: takes it).
sys::Error WriteFile(const std::string& path, std::string_view bytes);

}  // namespace testzip
