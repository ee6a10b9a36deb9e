#include "support/deflate_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <queue>
#include <utility>

namespace testzip {
namespace {

constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                           15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                           67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t kDistanceBase[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                             6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a block header gives the code-length code's lengths.
constexpr int kCodeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                      11, 4,  12, 3, 13, 2, 14, 1, 15};

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "DeflateWriter: %s\n", what);
  std::abort();
}

// The index of the last base that value reaches.
template <std::size_t N>
int SymbolFor(const std::uint16_t (&bases)[N], unsigned value) {
  int i = static_cast<int>(N) - 1;
  while (bases[i] > value) --i;
  return i;
}

}  // namespace

// Huffman code lengths for the symbol counts, none longer than limit. At
// least two symbols get a code (zlib does the same), so the code is always
// complete. While the tree is too deep the counts are halved and it is
// built again, which flattens it.
std::vector<int> CodeLengths(std::vector<std::uint64_t> counts, int limit) {
  std::size_t used = static_cast<std::size_t>(
      std::count_if(counts.begin(), counts.end(), [](std::uint64_t c) { return c > 0; }));
  for (std::size_t s = 0; used < 2 && s < counts.size(); ++s) {
    if (counts[s] == 0) {
      counts[s] = 1;
      ++used;
    }
  }
  for (;;) {
    using Node = std::pair<std::uint64_t, int>;  // weight, node index
    std::priority_queue<Node, std::vector<Node>, std::greater<>> queue;
    std::vector<int> parent(counts.size(), -1);
    for (std::size_t s = 0; s < counts.size(); ++s) {
      if (counts[s] > 0) queue.push({counts[s], static_cast<int>(s)});
    }
    while (queue.size() > 1) {
      const Node a = queue.top();
      queue.pop();
      const Node b = queue.top();
      queue.pop();
      const int joined = static_cast<int>(parent.size());
      parent.push_back(-1);
      parent[static_cast<std::size_t>(a.second)] = joined;
      parent[static_cast<std::size_t>(b.second)] = joined;
      queue.push({a.first + b.first, joined});
    }
    std::vector<int> lengths(counts.size(), 0);
    int deepest = 0;
    for (std::size_t s = 0; s < counts.size(); ++s) {
      if (counts[s] == 0) continue;
      for (int node = parent[s]; node >= 0; node = parent[static_cast<std::size_t>(node)]) {
        ++lengths[s];
      }
      deepest = std::max(deepest, lengths[s]);
    }
    if (deepest <= limit) return lengths;
    for (std::uint64_t& c : counts) c = c > 0 ? (c + 1) / 2 : 0;
  }
}

// Canonical codes for the lengths, bit-reversed: Deflate sends a Huffman
// code from its first bit on, and the bit writer fills from the low end.
std::vector<std::uint32_t> CanonicalCodes(const std::vector<int>& lengths) {
  int count[16] = {};
  for (int length : lengths) ++count[length];
  count[0] = 0;
  std::uint32_t next[16] = {};
  std::uint32_t code = 0;
  for (int bits = 1; bits < 16; ++bits) {
    code = (code + static_cast<std::uint32_t>(count[bits - 1])) << 1;
    next[bits] = code;
  }
  std::vector<std::uint32_t> codes(lengths.size(), 0);
  for (std::size_t s = 0; s < lengths.size(); ++s) {
    const int length = lengths[s];
    if (length == 0) continue;
    const std::uint32_t plain = next[length]++;
    std::uint32_t reversed = 0;
    for (int i = 0; i < length; ++i) reversed |= ((plain >> i) & 1u) << (length - 1 - i);
    codes[s] = reversed;
  }
  return codes;
}

void DeflateWriter::Put(std::uint8_t byte) {
  window_[size_ & 32767] = byte;
  ++size_;
  pending_.push_back(byte);
  if (pending_.size() >= (1u << 20)) {
    crc_ = static_cast<std::uint32_t>(
        ::crc32(crc_, pending_.data(), static_cast<uInt>(pending_.size())));
    pending_.clear();
  }
}

std::uint32_t DeflateWriter::crc32() const {
  return static_cast<std::uint32_t>(
      ::crc32(crc_, pending_.data(), static_cast<uInt>(pending_.size())));
}

void DeflateWriter::Literal(std::uint8_t byte) {
  Put(byte);
  block_.push_back({byte, 0});
  if (block_.size() == kBlockSymbols) WriteBlock(false);
}

void DeflateWriter::Copy(unsigned length, unsigned distance) {
  if (length < 3 || length > 258 || distance < 1 || distance > 32768 || distance > size_) {
    Fail("copy out of range");
  }
  for (unsigned i = 0; i < length; ++i) Put(window_[(size_ - distance) & 32767]);
  block_.push_back({static_cast<std::uint16_t>(length), static_cast<std::uint16_t>(distance)});
  if (block_.size() == kBlockSymbols) WriteBlock(false);
}

void DeflateWriter::EndBlock() {
  if (!block_.empty()) WriteBlock(false);
}

std::string DeflateWriter::Finish() {
  WriteBlock(true);
  return bits_.Finish();
}

void BitWriter::Bits(std::uint32_t value, int count) {
  buffer_ |= static_cast<std::uint64_t>(value) << count_;
  count_ += count;
  while (count_ >= 8) {
    out_.push_back(static_cast<char>(buffer_ & 0xFF));
    buffer_ >>= 8;
    count_ -= 8;
  }
}

void BitWriter::Code(std::uint32_t code, int length) {
  for (int i = length; i-- > 0;) Bits((code >> i) & 1, 1);
}

std::string BitWriter::Finish() {
  if (count_ > 0) Bits(0, 8 - count_);
  return std::move(out_);
}

std::string FixedBlock(std::string_view literals,
                       std::initializer_list<std::pair<std::uint32_t, unsigned>> codes) {
  BitWriter w;
  auto literal = [&](unsigned char c) {
    c < 144 ? w.Code(0x30 + c, 8) : w.Code(0x190 + c - 144, 9);
  };
  w.Bits(1, 1);  // final
  w.Bits(1, 2);  // fixed codes
  for (unsigned char c : literals) literal(c);
  for (const auto& [value, length] : codes) w.Code(value, static_cast<int>(length));
  for (int i = 0; i < 40; ++i) literal('x');
  w.Code(0, 7);  // end of block
  return w.Finish();
}

void DeflateWriter::WriteBlock(bool final) {
  std::vector<std::uint64_t> literal_counts(286, 0), distance_counts(30, 0);
  for (const Symbol& s : block_) {
    if (s.distance == 0) {
      ++literal_counts[s.length_or_literal];
    } else {
      ++literal_counts[257 + static_cast<std::size_t>(SymbolFor(kLengthBase, s.length_or_literal))];
      ++distance_counts[static_cast<std::size_t>(SymbolFor(kDistanceBase, s.distance))];
    }
  }
  ++literal_counts[256];  // end of block
  const std::vector<int> literal_lengths = CodeLengths(literal_counts, 15);
  const std::vector<int> distance_lengths = CodeLengths(distance_counts, 15);
  std::size_t literal_used = 286, distance_used = 30;
  while (literal_lengths[literal_used - 1] == 0) --literal_used;
  while (distance_lengths[distance_used - 1] == 0) --distance_used;

  // Both codes' lengths in one sequence, runs of zeros as symbols 17 and 18.
  std::vector<int> sequence(literal_lengths.begin(),
                            literal_lengths.begin() + static_cast<long>(literal_used));
  sequence.insert(sequence.end(), distance_lengths.begin(),
                  distance_lengths.begin() + static_cast<long>(distance_used));
  std::vector<std::pair<int, int>> header;  // code-length symbol, its extra bits' value
  std::vector<std::uint64_t> header_counts(19, 0);
  for (std::size_t i = 0; i < sequence.size();) {
    std::size_t run = 1;
    while (sequence[i] == 0 && i + run < sequence.size() && sequence[i + run] == 0 && run < 138)
      ++run;
    if (sequence[i] == 0 && run >= 11) {
      header.push_back({18, static_cast<int>(run - 11)});
    } else if (sequence[i] == 0 && run >= 3) {
      header.push_back({17, static_cast<int>(run - 3)});
    } else {
      run = 1;
      header.push_back({sequence[i], 0});
    }
    ++header_counts[static_cast<std::size_t>(header.back().first)];
    i += run;
  }
  const std::vector<int> header_lengths = CodeLengths(header_counts, 7);
  const std::vector<std::uint32_t> header_codes = CanonicalCodes(header_lengths);
  int header_used = 19;
  while (header_used > 4 &&
         header_lengths[static_cast<std::size_t>(kCodeLengthOrder[header_used - 1])] == 0) {
    --header_used;
  }

  Bits(final ? 1 : 0, 1);
  Bits(2, 2);  // dynamic Huffman codes
  Bits(static_cast<std::uint32_t>(literal_used - 257), 5);
  Bits(static_cast<std::uint32_t>(distance_used - 1), 5);
  Bits(static_cast<std::uint32_t>(header_used - 4), 4);
  for (int i = 0; i < header_used; ++i) {
    Bits(static_cast<std::uint32_t>(header_lengths[static_cast<std::size_t>(kCodeLengthOrder[i])]),
         3);
  }
  for (const auto& [symbol, extra] : header) {
    const auto s = static_cast<std::size_t>(symbol);
    Bits(header_codes[s], header_lengths[s]);
    if (symbol == 17) Bits(static_cast<std::uint32_t>(extra), 3);
    if (symbol == 18) Bits(static_cast<std::uint32_t>(extra), 7);
  }

  const std::vector<std::uint32_t> literal_codes = CanonicalCodes(literal_lengths);
  const std::vector<std::uint32_t> distance_codes = CanonicalCodes(distance_lengths);
  for (const Symbol& s : block_) {
    if (s.distance == 0) {
      Bits(literal_codes[s.length_or_literal], literal_lengths[s.length_or_literal]);
      continue;
    }
    const int length_symbol = SymbolFor(kLengthBase, s.length_or_literal);
    const auto l = static_cast<std::size_t>(257 + length_symbol);
    Bits(literal_codes[l], literal_lengths[l]);
    Bits(s.length_or_literal - kLengthBase[length_symbol], kLengthExtra[length_symbol]);
    const int distance_symbol = SymbolFor(kDistanceBase, s.distance);
    const auto d = static_cast<std::size_t>(distance_symbol);
    Bits(distance_codes[d], distance_lengths[d]);
    Bits(s.distance - kDistanceBase[distance_symbol], kDistanceExtra[distance_symbol]);
  }
  Bits(literal_codes[256], literal_lengths[256]);
  block_.clear();
}

}  // namespace testzip
