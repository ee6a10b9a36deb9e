// A Deflate decoder of our own, for decoding that starts in the middle of a
// stream: at any block boundary, with or without the 32 KiB that precede
// it. Without them it writes 16-bit symbols, and a back-reference into the
// unknown window copies markers that name the window byte; they are
// replaced once the window is known. The backend in backend.h stays the
// decoder of record for whole streams and for every error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "sys/sys.h"

namespace flate {

constexpr std::size_t kWindowSize = 32768;
constexpr std::size_t kMaxMatch = 258;
// Output buffers hold this many symbols past their capacity: copies are
// made in steps of up to 16 bytes and may write that far beyond a match's
// end.
constexpr std::size_t kCopySlack = 16;
// Symbol values from this one up are markers: kMarker + i stands for byte
// i of the window, where window byte 32767 is the one just before the
// decoding started. Literal bytes are 0-255.
constexpr std::uint16_t kMarker = 0x8000;

// Reads up to size bytes of the compressed stream at offset; *got == 0
// means the stream's bytes end there. Called from several threads at once.
using ReadFn = std::function<sys::Error(std::uint64_t offset, void* buffer, std::size_t size,
                                        std::size_t* got)>;

// A window onto the compressed stream, read in pieces as decoding moves on.
// Bytes past what was read read as zero; callers check Overrun().
class BitInput {
 public:
  BitInput(const ReadFn& read, std::uint64_t stream_size, std::size_t capacity);

  // Absolute position in bits from the stream's start.
  std::uint64_t Position() const { return (base_ << 3) + bit_; }
  // Moves to an absolute bit position. False when the read fails.
  bool Seek(std::uint64_t bit);
  // Makes sure at least `bytes` bytes from the position are in the window,
  // unless the stream ends first. False when a read fails.
  bool Ensure(std::size_t bytes);
  // Bytes available from the position on.
  std::size_t Available() const { return (bit_ >> 3) < size_ ? size_ - (bit_ >> 3) : 0; }
  // True once every byte of the stream has been read into the window.
  bool AtEnd() const { return base_ + size_ >= stream_size_; }
  // True when decoding took bits past the end of what was read.
  bool Overrun() const { return bit_ > (size_ << 3); }

  std::uint64_t Peek() const;  // at least 56 bits from the position
  void Skip(unsigned bits) { bit_ += bits; }
  std::uint32_t Take(unsigned bits) {
    std::uint32_t v = static_cast<std::uint32_t>(Peek() & ((std::uint64_t{1} << bits) - 1));
    bit_ += bits;
    return v;
  }
  void AlignToByte() { bit_ = (bit_ + 7) & ~std::size_t{7}; }
  const std::uint8_t* BytePointer() const { return data_.get() + (bit_ >> 3); }
  // The position within the window, for loops that keep it in a register.
  std::size_t WindowBit() const { return bit_; }
  void SetWindowBit(std::size_t bit) { bit_ = bit; }
  void SkipBytes(std::size_t n) { bit_ += n << 3; }
  // Byte at an absolute stream offset inside the window, for block search.
  std::uint64_t WindowBase() const { return base_; }
  std::size_t WindowSize() const { return size_; }
  const std::uint8_t* WindowData() const { return data_.get(); }

 private:
  bool Fill(std::uint64_t from_byte, std::size_t keep);
  // Zero bytes after the data: a decoder near the end reads up to this far
  // past it before it notices.
  static constexpr std::size_t kPadding = 32;

  const ReadFn& read_;
  std::uint64_t stream_size_;
  std::size_t capacity_;
  std::unique_ptr<std::uint8_t[]> data_;
  std::uint64_t base_ = 0;  // stream offset of data_[0]
  std::size_t size_ = 0;    // bytes read into data_
  std::size_t bit_ = 0;     // position in bits from data_[0]
};

// One Huffman code as a lookup table: a primary table indexed by the next
// bits of input, with subtables for the longer codes.
struct HuffmanTable {
  std::vector<std::uint32_t> entries;
  unsigned primary_bits = 0;
  // Literal/length tables: where non-zero, every literal's code is this
  // many bits long or a little longer, and the decoder looks ahead with
  // the entries of `ahead` (the literals after a literal, three at a time;
  // a power of two of them).
  unsigned ahead_step = 0;
  std::vector<std::uint64_t> ahead;
};

enum class Status {
  kBlockEnd,    // a block ended that was not the last
  kStreamEnd,   // the final block ended
  kOutputFull,  // the output buffer has no room for the longest match
  kCorrupt,     // the data breaks the format
  kInputEnd,    // the stream's bytes ended inside a block
  kReadError,
};

class Decoder {
 public:
  explicit Decoder(BitInput* in);

  // Decodes from the input's position into buf[*pos, cap), reading the next
  // block header first when between blocks. Copies may reach back to
  // buf[0]: what lies before *pos is the window. Returns at the end of the
  // block, or when fewer than kMaxMatch symbols of room are left. The
  // buffer must have kCopySlack symbols past cap.
  template <typename Sym>
  Status Decode(Sym* buf, std::size_t* pos, std::size_t cap);

  // Begins inside a stored block whose length field is at byte `offset`;
  // kBlockEnd when its length fields agree.
  Status StartStored(std::uint64_t offset);
  // Position (in symbols) just past the last copy in 16-bit mode that
  // carried a marker; the caller shifts it when it moves its buffer.
  std::size_t last_marker_end = 0;

 private:
  enum class Kind { kNone, kStored, kHuffman };
  Status ReadHeader();
  Status ReadDynamicTables();
  template <typename Sym>
  Status DecodeHuffman(Sym* buf, std::size_t* pos, std::size_t cap);
  template <typename Sym>
  Status DecodeStored(Sym* buf, std::size_t* pos, std::size_t cap);
  Status EndBlock();

  BitInput* in_;
  Kind kind_ = Kind::kNone;
  bool final_ = false;
  std::size_t stored_left_ = 0;
  HuffmanTable dynamic_lit_;
  HuffmanTable dynamic_dist_;
  const HuffmanTable* lit_ = nullptr;
  const HuffmanTable* dist_ = nullptr;
};

// Where a block may begin, found by looking at the bits alone.
struct BlockStart {
  enum class Kind { kDynamic, kStored } kind;
  // kDynamic: the header's first bit. kStored: the byte of the length field.
  std::uint64_t position;
};

// The first position in [from_bit, to_bit) where a non-final block with a
// dynamic Huffman header that passes every check begins, or a non-final
// stored block's header (zero padding, matching length fields). Returns
// nothing when there is none or a read fails.
std::optional<BlockStart> FindBlockStart(BitInput* in, std::uint64_t from_bit,
                                         std::uint64_t to_bit);

// Of the 64 bit positions from bytes[0]'s first bit (bytes[0..15] read),
// those where a block may begin, as bits: a superset of FindBlockStart's
// finds, from tests that take a few instructions for all 64.
std::uint64_t BlockStartCandidates(const std::uint8_t* bytes);

// True when a non-final stored block whose length field lies at byte
// `offset` begins at bit `bit` (header, then zero padding).
bool StoredBlockBeginsAt(BitInput* in, std::uint64_t bit, std::uint64_t offset);

}  // namespace flate
