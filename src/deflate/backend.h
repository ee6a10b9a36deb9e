// Raw Deflate decoding and CRC-32 behind one small interface, so that the
// backend (zlib, or ISA-L where the build finds it) is chosen at configure
// time. zlib is always linked: its answer on damaged data is the one the
// program gives (see inflate.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace flate {

class Inflater {
 public:
  enum class Status { kOk, kStreamEnd, kCorrupt };
  // The build's backend; nullptr when the decoder cannot get its memory.
  static std::unique_ptr<Inflater> Create();
  virtual ~Inflater() = default;
  // Decodes from in into out. Sets *consumed and *produced. kStreamEnd once
  // the final block is done; kCorrupt on bad data. More input is needed when
  // kOk comes back with nothing produced and all input consumed.
  virtual Status Inflate(const std::uint8_t* in, std::size_t in_size, std::size_t* consumed,
                         std::uint8_t* out, std::size_t out_size, std::size_t* produced) = 0;
  // Before the first Inflate: go on from a block boundary inside a stream
  // instead of its start. The stream's next bits are the bit_count (0-7)
  // low bits of `bits`, then the input Inflate is given; window holds the
  // bytes decoded before the boundary (the last 32 KiB of it count). False
  // when the backend refuses them.
  virtual bool Resume(std::uint8_t bits, unsigned bit_count, const std::uint8_t* window,
                      std::size_t window_size) = 0;
  // Compressed bytes taken in so far. For zlib, after kCorrupt: the offset
  // just past the byte that holds the last bit it read, whatever the pieces
  // it was fed in.
  virtual std::uint64_t TotalIn() const = 0;
};

// The build's CRC-32 (ZIP's: pre- and post-inverted, 0 to start).
std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t size);

// Each backend under its own name, so that one program can hold both: the
// build's choice forwards to one of them, and tests compare them.
std::unique_ptr<Inflater> CreateZlibInflater();
std::uint32_t ZlibCrc32(std::uint32_t crc, const void* data, std::size_t size);
std::unique_ptr<Inflater> CreateIsalInflater();  // where the build has ISA-L
std::uint32_t IsalCrc32(std::uint32_t crc, const void* data, std::size_t size);

}  // namespace flate
