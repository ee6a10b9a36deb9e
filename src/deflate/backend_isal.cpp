// The ISA-L backend of backend.h: raw Deflate and CRC-32 with the vector
// instructions the processor has (picked by the library at run time).
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstdint>
#include <new>

#include "deflate/backend.h"

namespace flate {
namespace {

// ISA-L counts in uint32_t; larger requests are cut into pieces of this size.
constexpr std::size_t kMaxChunk = UINT32_MAX;

class IsalInflater final : public Inflater {
 public:
  IsalInflater() {
    isal_inflate_init(&state_);
    state_.crc_flag = ISAL_DEFLATE;  // a bare Deflate stream, as ZIP stores it
  }

  Status Inflate(const std::uint8_t* in, std::size_t in_size, std::size_t* consumed,
                 std::uint8_t* out, std::size_t out_size, std::size_t* produced) override {
    std::size_t in_avail = std::min(in_size, kMaxChunk);
    std::size_t out_avail = std::min(out_size, kMaxChunk);
    state_.next_in = const_cast<std::uint8_t*>(in);
    state_.avail_in = static_cast<std::uint32_t>(in_avail);
    state_.next_out = out;
    state_.avail_out = static_cast<std::uint32_t>(out_avail);
    int result = isal_inflate(&state_);
    // The library can report more input left than it was given: it gives
    // back read-ahead from earlier calls, and some damaged input makes the
    // count wrap around. All of this call's input is then taken as used.
    *consumed = state_.avail_in <= in_avail ? in_avail - state_.avail_in : in_avail;
    *produced = out_avail - state_.avail_out;
    total_in_ += *consumed;
    // Negative results are damaged data. Of the others, only "needs a
    // dictionary" cannot happen to a bare stream; treat it as damage too.
    if (result < 0 || result == ISAL_NEED_DICT) return Status::kCorrupt;
    // Done only once the last block is decoded and all of it handed out.
    if (state_.block_state == ISAL_BLOCK_FINISH) return Status::kStreamEnd;
    return Status::kOk;
  }

  bool Resume(std::uint8_t bits, unsigned bit_count, const std::uint8_t* window,
              std::size_t window_size) override {
    const std::size_t keep = std::min<std::size_t>(window_size, ISAL_DEF_HIST_SIZE);
    if (keep > 0 &&
        isal_inflate_set_dict(&state_, const_cast<std::uint8_t*>(window + window_size - keep),
                              static_cast<std::uint32_t>(keep)) != COMP_OK) {
      return false;
    }
    // The library's own bit buffer: what it holds is read before next_in.
    state_.read_in = bits & ((1u << bit_count) - 1);
    state_.read_in_length = static_cast<std::int32_t>(bit_count);
    return true;
  }

  std::uint64_t TotalIn() const override { return total_in_; }

 private:
  inflate_state state_{};
  std::uint64_t total_in_ = 0;
};

}  // namespace

std::uint32_t IsalCrc32(std::uint32_t crc, const void* data, std::size_t size) {
  // Same convention as zlib's crc32: pre- and post-inverted, 0 to start.
  return crc32_gzip_refl(crc, static_cast<const unsigned char*>(data), size);
}

std::unique_ptr<Inflater> CreateIsalInflater() {
  return std::unique_ptr<Inflater>(new (std::nothrow) IsalInflater());
}

}  // namespace flate
