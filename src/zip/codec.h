// Raw Deflate decoding and CRC-32, behind one small interface so that the
// backend (zlib, or a faster one where the build finds it) is chosen at
// configure time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zip {

std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t size);

class Inflater {
 public:
  enum class Status { kOk, kStreamEnd, kCorrupt };
  // nullptr when the decoder cannot get its memory.
  static std::unique_ptr<Inflater> Create();
  virtual ~Inflater() = default;
  // Decodes from in into out. Sets *consumed and *produced. kStreamEnd once
  // the final block is done; kCorrupt on bad data. More input is needed when
  // kOk comes back with nothing produced and all input consumed.
  virtual Status Inflate(const std::uint8_t* in, std::size_t in_size, std::size_t* consumed,
                         std::uint8_t* out, std::size_t out_size, std::size_t* produced) = 0;
  // Offset in the compressed data where the damage was found.
  virtual std::uint64_t CorruptOffset() const = 0;
};

}  // namespace zip
