// The zlib backend of backend.h: raw Deflate (no zlib header) and CRC-32.
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <new>

#include "deflate/backend.h"

namespace flate {
namespace {

// zlib counts in uInt; larger requests are cut into pieces of this size.
constexpr std::size_t kMaxChunk = UINT_MAX;

class ZlibInflater final : public Inflater {
 public:
  ZlibInflater() = default;
  ~ZlibInflater() override {
    if (initialized_) inflateEnd(&stream_);
  }

  bool Init() {
    // Negative window bits: a bare Deflate stream, as ZIP stores it.
    initialized_ = inflateInit2(&stream_, -15) == Z_OK;
    return initialized_;
  }

  Status Inflate(const std::uint8_t* in, std::size_t in_size, std::size_t* consumed,
                 std::uint8_t* out, std::size_t out_size, std::size_t* produced) override {
    std::size_t in_avail = std::min(in_size, kMaxChunk);
    std::size_t out_avail = std::min(out_size, kMaxChunk);
    stream_.next_in = const_cast<Bytef*>(in);
    stream_.avail_in = static_cast<uInt>(in_avail);
    stream_.next_out = out;
    stream_.avail_out = static_cast<uInt>(out_avail);
    int result = inflate(&stream_, Z_NO_FLUSH);
    *consumed = in_avail - stream_.avail_in;
    *produced = out_avail - stream_.avail_out;
    // zlib's own total_in is 32 bits on Windows; keep a 64-bit count.
    total_in_ += *consumed;
    switch (result) {
      case Z_STREAM_END:
        return Status::kStreamEnd;
      case Z_OK:
      case Z_BUF_ERROR:  // no progress possible now: more input is needed
        return Status::kOk;
      default:
        return Status::kCorrupt;
    }
  }

  bool Resume(std::uint8_t bits, unsigned bit_count, const std::uint8_t* window,
              std::size_t window_size) override {
    const std::size_t keep = std::min<std::size_t>(window_size, 32768);
    if (keep > 0 && inflateSetDictionary(&stream_, window + window_size - keep,
                                         static_cast<uInt>(keep)) != Z_OK) {
      return false;
    }
    return inflatePrime(&stream_, static_cast<int>(bit_count), bits) == Z_OK;
  }

  std::uint64_t TotalIn() const override { return total_in_; }

 private:
  z_stream stream_{};
  bool initialized_ = false;
  std::uint64_t total_in_ = 0;
};

}  // namespace

std::uint32_t ZlibCrc32(std::uint32_t crc, const void* data, std::size_t size) {
  return static_cast<std::uint32_t>(
      crc32_z(crc, static_cast<const Bytef*>(data), static_cast<z_size_t>(size)));
}

std::unique_ptr<Inflater> CreateZlibInflater() {
  std::unique_ptr<ZlibInflater> inflater(new (std::nothrow) ZlibInflater());
  if (!inflater || !inflater->Init()) return nullptr;
  return inflater;
}

}  // namespace flate
