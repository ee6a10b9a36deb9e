// Raw Deflate built block by block from a fuzz input, so that the inflate
// fuzzer spends its time on streams of the shapes that matter to the
// engine rather than on random bytes zlib refuses at once: stored blocks of
// any length, fixed codes, dynamic codes that are complete, incomplete or
// oversubscribed (one distance code, none), copies from exactly 32 KiB and
// from before the stream's start, long runs of 258-byte copies; then bits
// flipped, the stream cut short, or bytes after its final block that look
// like block headers. The input also picks the decoder's settings, chunk
// sizes among them taken from the stream's own length and block positions,
// so that chunk edges, block starts and the data's end meet.
//
// The input is a script: three setting bytes, then operations (Op below),
// each an op byte and its arguments. Bytes past the input's end read as 0,
// so every input is a script. Script writes one, for the seed corpus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "deflate/inflate.h"
#include "support/deflate_writer.h"

namespace fuzzgen {

// A code as the block header sends it.
enum class Shape : std::uint8_t {
  kComplete,        // from the symbol counts, as encoders build it
  kIncomplete,      // one code a bit longer: code space left over
  kOversubscribed,  // one code a bit shorter
  kSingle,          // distances only: one code of one bit
  kNone,            // distances only: no code at all (the block has no copies)
};

// Writes blocks from the symbols given since the last block.
class DeflateBuilder {
 public:
  void Literal(std::uint8_t byte);
  // length 3-258, distance 1-32768; a distance past the output so far
  // reaches before the stream's start.
  void Copy(unsigned length, unsigned distance);
  void StoredBlock(bool final, std::string_view bytes);
  void FixedBlock(bool final);
  void DynamicBlock(bool final, Shape literals, Shape distances);
  // Any bits at all, least significant first: junk between blocks.
  void RawBits(std::uint32_t value, int count) { bits_.Bits(value, count); }

  std::uint64_t output() const { return output_; }  // the pending symbols' bytes included
  std::uint64_t bits() const { return bits_.size(); }
  // The first bit of every block, in order.
  const std::vector<std::uint64_t>& block_starts() const { return block_starts_; }
  std::string Finish() { return bits_.Finish(); }

 private:
  struct Symbol {
    std::uint16_t length_or_literal;
    std::uint16_t distance;  // 0 for a literal
  };
  void Header(bool final, unsigned type);
  void Symbols(const std::vector<std::uint32_t>& literal_codes,
               const std::vector<int>& literal_lengths,
               const std::vector<std::uint32_t>& distance_codes,
               const std::vector<int>& distance_lengths);

  testzip::BitWriter bits_;
  std::vector<Symbol> block_;
  std::uint64_t output_ = 0;
  std::vector<std::uint64_t> block_starts_;
};

// The stream a script makes and the ways to decode it.
struct Generated {
  std::string stream;
  std::uint64_t output = 0;  // bytes the blocks hold, damage aside
  flate::Options options;    // the multi-core decoder's, on threads or inline
  std::size_t read_sizes[2] = {};
};

Generated Generate(const std::uint8_t* data, std::size_t size);

// Op bytes: bits 0-2 the kind, bit 3 the final-block flag, bits 4-7 an
// argument `a`. Arguments follow in the bytes after.
enum Op : std::uint8_t {
  kStored = 0,   // length (2 bytes); content's alphabet from a
  kFixed = 1,    // items
  kDynamic = 2,  // shapes byte (literal shape in bits 0-2, distance in 3-5), items
  kFlip = 3,     // place (2 bytes, anchored by a % 4): a bit flipped
  kCut = 4,      // place: the stream ends there
  kTrail = 5,    // count byte, pattern bytes: bytes after the stream (kind a % 4)
  kRaw = 6,      // a + 1 bytes written as they are, unaligned
  kRepeat = 7,   // the last block op again, a + 1 times
  kFinal = 8,
};
// Items of a Huffman block: a count byte, then each an item byte (bits
// 0-1 the kind, bits 2-7 q) and its arguments.
enum Item : std::uint8_t {
  kLiterals = 0,  // count byte; (m + 1) << q % 8 literals from an alphabet picked by q / 8
  kCopy = 1,      // length - 3, distance (2 bytes) read as q % 4 says; q / 4 + 1 times
  kRun = 2,       // count byte: (m + 1) << 2 * (q % 4) copies of 258 from distance q / 4 % 8
  kMixed = 3,     // count byte: literals and copies of every length and distance
};
// Where kFlip and kCut land, by a % 4: at block (v & 255) plus v >> 8 bits;
// at v / 65536 of the stream; v bits before its end; at bit v.
enum Anchor : std::uint8_t { kBlock = 0, kFraction = 1, kFromEnd = 2, kAbsolute = 3 };
// What kTrail appends: count bytes of zeros or noise (times 1, 16, 64 or
// 256 by a / 4); a dynamic block header's first bytes (3 pattern bytes
// give its fields) then count % 16 more; a stored block's length fields
// (2 pattern bytes), then count more.
enum Trail : std::uint8_t { kZeros = 0, kNoise = 1, kDynamicHeader = 2, kStoredHeader = 3 };
// Setting bytes: s0 bits 0-1 workers - 1, bit 2 the smallest memory
// budget, bit 3 the ratio check, bits 4-6 the read sizes; s1 bits 0-2 the
// chunk rule (see Generate), bits 3-7 its parameter; s2 bits 0-1 the
// piece size, bits 2-7 a signed adjustment of the chunk size.

// Writes a script.
class Script {
 public:
  Script(std::uint8_t s0, std::uint8_t s1, std::uint8_t s2) { Byte(s0).Byte(s1).Byte(s2); }
  Script& Byte(unsigned b) {
    bytes_.push_back(static_cast<char>(b));
    return *this;
  }
  Script& Word(unsigned w) { return Byte(w & 0xFF).Byte(w >> 8); }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace fuzzgen
