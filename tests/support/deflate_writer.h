// Writes raw Deflate data symbol by symbol, for streams that zlib never
// makes: copies from exactly 32 KiB back (zlib reaches at most 32,506 bytes
// back), long runs of copies of one length, whatever shape a test needs.
//
//   testzip::DeflateWriter writer;
//   for (char c : text) writer.Literal(c);
//   writer.Copy(258, 32768);
//   std::string deflated = writer.Finish();  // writer.size(), writer.crc32()
//
// Every block carries its own Huffman codes, built from its symbol counts
// as zlib builds them: complete codes, two distance codes at least. A block
// ends after kBlockSymbols symbols, or where EndBlock is called.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deflate/decoder.h"

namespace testzip {

// A Deflate stream held in memory, read as the engine reads an entry's
// data; reads past its end find nothing. compressed must outlive it.
inline flate::ReadFn ReaderOf(const std::string& compressed) {
  return [&compressed](std::uint64_t offset, void* buffer, std::size_t size, std::size_t* got) {
    *got =
        offset >= compressed.size()
            ? 0
            : static_cast<std::size_t>(std::min<std::uint64_t>(size, compressed.size() - offset));
    std::memcpy(buffer, compressed.data() + offset, *got);
    return sys::Error{};
  };
}

// The blocks of a sound stream, in order, as our decoder reads it: where
// each begins and ends, in bits, and the output before its end. Empty when
// the stream does not decode to its end.
struct BlockSpan {
  std::uint64_t begin_bit;
  std::uint64_t end_bit;
  std::size_t output_end;
};
inline std::vector<BlockSpan> Blocks(const std::string& compressed) {
  std::vector<BlockSpan> blocks;
  const flate::ReadFn read = ReaderOf(compressed);
  flate::BitInput in(read, compressed.size(), compressed.size());
  if (!in.Seek(0)) return {};
  flate::Decoder decoder(&in);
  std::vector<std::uint8_t> out(4 << 20);
  std::size_t pos = 0;
  for (std::uint64_t begin = 0;;) {
    const flate::Status status = decoder.Decode(out.data(), &pos, out.size() - flate::kCopySlack);
    if (status != flate::Status::kBlockEnd && status != flate::Status::kStreamEnd) return {};
    blocks.push_back({begin, in.Position(), pos});
    if (status == flate::Status::kStreamEnd) return blocks;
    begin = in.Position();
  }
}

// Deflate's bit order: Bits puts a value least significant bit first, as
// header fields and extra bits go; Code puts a Huffman code most
// significant bit first.
class BitWriter {
 public:
  void Bits(std::uint32_t value, int count);
  void Code(std::uint32_t code, int length);
  // Bits written so far.
  std::uint64_t size() const { return out_.size() * 8 + static_cast<std::uint64_t>(count_); }
  // The bytes, the last one padded with zero bits; the writer is used up.
  std::string Finish();

 private:
  std::string out_;
  std::uint64_t buffer_ = 0;
  int count_ = 0;
};

// Huffman code lengths for the symbol counts, none longer than limit; at
// least two symbols get a code (as zlib does), so the code is complete.
std::vector<int> CodeLengths(std::vector<std::uint64_t> counts, int limit);
// The canonical codes for the lengths, bit-reversed for BitWriter::Bits.
std::vector<std::uint32_t> CanonicalCodes(const std::vector<int>& lengths);

// A final fixed-code Deflate block: the literals, then the given codes
// (value and length in bits, most significant bit first; symbols the
// format reserves, say), then 40 literals more and the block's end.
std::string FixedBlock(std::string_view literals,
                       std::initializer_list<std::pair<std::uint32_t, unsigned>> codes);

class DeflateWriter {
 public:
  static constexpr std::size_t kBlockSymbols = 16384;

  void Literal(std::uint8_t byte);
  // length 3-258; distance 1-32768 and at most the output so far.
  void Copy(unsigned length, unsigned distance);
  void EndBlock();
  // Ends the stream with a final block; the writer is then used up.
  std::string Finish();

  // What the stream decodes to so far.
  std::uint64_t size() const { return size_; }
  std::uint32_t crc32() const;

 private:
  struct Symbol {
    std::uint16_t length_or_literal;  // literal 0-255, or a copy's length 3-258
    std::uint16_t distance;           // 0 for a literal
  };
  void Put(std::uint8_t byte);
  void WriteBlock(bool final);
  void Bits(std::uint32_t value, int count) { bits_.Bits(value, count); }

  std::vector<Symbol> block_;
  BitWriter bits_;
  std::vector<std::uint8_t> window_ = std::vector<std::uint8_t>(32768);
  std::uint64_t size_ = 0;
  std::uint32_t crc_ = 0;
  std::vector<std::uint8_t> pending_;  // output not yet in crc_
};

}  // namespace testzip
