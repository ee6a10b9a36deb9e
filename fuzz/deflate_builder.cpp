/*
 * Turns an arbitrary byte string into a Deflate stream, well formed or broken, together with the
 * decoder options and read sizes to try on it. Generate takes three setting bytes, then runs ops
 * until the input is used up. Block ops queue literals and copies in a DeflateBuilder, which then
 * encodes the queue as one block. Flips, cuts and trailing bytes wait until the stream is
 * finished, since they need its length and block positions; the chunk size is derived last, from
 * the result. Content noise is seeded from positions and counts, so equal input gives equal
 * output.
 */
#include "deflate_builder.h"

#include <algorithm>
#include <array>

namespace fuzzgen {
namespace {

// The smallest copy length of each length symbol, counted from symbol 257; the table below gives
// the number of extra bits that are added to it. Length 258 has a symbol of its own without extra
// bits.
constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint16_t, 30> kDistanceBase = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<std::uint8_t, 30> kDistanceExtra = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                                         4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                                         9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic header sends the code-length code's lengths. Trailing zeros in this
// order can be left out, which DynamicBlock does.
constexpr std::array<int, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                  11, 4,  12, 3, 13, 2, 14, 1, 15};

// The output a script may build: past 48 KiB (the start check's reach and
// then some), small enough to decode every way many times a second.
constexpr std::uint64_t kMaxOutput = 256 * 1024;

// The index of the last base that value reaches.
template <std::size_t N>
std::size_t SymbolFor(const std::array<std::uint16_t, N>& bases, unsigned value) {
  // Searches down from the top, so value must be at least bases[0] or the index would run below
  // zero. Length 12 passes 13 at index 9 and stops at 11, index 8; the caller sends the remaining
  // 1 as extra bits.
  std::size_t i = N - 1;
  while (bases[i] > value) --i;
  return i;
}

// Makes a complete code incomplete (its longest code shorter than 15 bits
// one bit longer) or oversubscribed (its longest code one bit shorter, or
// one more one-bit code).
void Reshape(Shape shape, std::vector<int>* lengths) {
  std::vector<int>& l = *lengths;
  // One more bit halves a symbol's share of the code space and leaves a gap: lengths 1, 2, 2
  // become 1, 3, 2, which fill 7/8. If no used symbol is shorter than 15 bits, nothing changes.
  if (shape == Shape::kIncomplete) {
    std::size_t pick = l.size();
    for (std::size_t s = 0; s < l.size(); ++s) {
      if (l[s] > 0 && l[s] < 15 && (pick == l.size() || l[s] > l[pick])) pick = s;
    }
    if (pick < l.size()) ++l[pick];
  } else if (shape == Shape::kOversubscribed) {
    // Lengths 1, 2, 2 become 1, 1, 2, which claim 5/4 of the code space. Where the longest is one
    // bit it cannot shrink, since 0 means unused, so an unused symbol gets a one-bit code instead.
    const auto longest = std::max_element(l.begin(), l.end());
    if (*longest > 1) {
      --*longest;
    } else {
      *std::find(l.begin(), l.end(), 0) = 1;
    }
  }
}

// The input, read from the front; past its end every byte is 0.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  // The position moves on even past the end, so at() still differs from read to read there and
  // done() stays true until a Rewind.
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : (++at_, 0); }
  // Low byte first: 0x34, 0x12 gives 0x1234. The separate statement fixes the order of the two
  // reads.
  unsigned Word() {
    const unsigned low = Byte();
    return low | (unsigned{Byte()} << 8);
  }
  bool done() const { return at_ >= size_; }
  std::size_t at() const { return at_; }
  void Rewind(std::size_t at) { at_ = at; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Content bytes: cheap, repeatable noise over an alphabet of the given size.
class Noise {
 public:
  // The low bit is forced on because a zero state would stay zero through every shift and xor in
  // Next.
  explicit Noise(std::size_t seed) : state_(static_cast<std::uint32_t>(seed * 2654435761u) | 1) {}
  std::uint32_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }
  // Alphabet 256 covers all byte values; a smaller one starts at 'A', so 4 gives 'A' to 'D'. It
  // must not be 0, as it is the divisor.
  std::uint8_t Byte(unsigned alphabet) {
    return static_cast<std::uint8_t>((alphabet == 256 ? 0 : 'A') + Next() % alphabet);
  }

 private:
  std::uint32_t state_;
};

constexpr std::array<unsigned, 8> kAlphabets = {1, 2, 4, 16, 64, 128, 256, 256};
constexpr std::array<unsigned, 8> kRunDistances = {1, 2, 3, 4, 7, 258, 1024, 32768};
// Indexed by three bits of the shapes byte, so repeated entries set the odds: five of eight values
// leave the literal code complete. Shapes 0x35 picks entry 5 here, incomplete, and entry 6 below,
// a single distance code.
constexpr std::array<Shape, 8> kLiteralShapes = {
    Shape::kComplete, Shape::kComplete,   Shape::kComplete,   Shape::kComplete,
    Shape::kComplete, Shape::kIncomplete, Shape::kIncomplete, Shape::kOversubscribed};
constexpr std::array<Shape, 8> kDistanceShapes = {
    Shape::kComplete,   Shape::kComplete,       Shape::kComplete, Shape::kComplete,
    Shape::kIncomplete, Shape::kOversubscribed, Shape::kSingle,   Shape::kNone};

// Queues up to 16 items for the block that the caller then writes. In an item byte the low two
// bits are the kind and the upper six, q, its parameters. The noise seed is the read position, so
// a repeated block draws the same noise again.
void Items(Reader* in, DeflateBuilder* b) {
  Noise noise(in->at());
  const unsigned count = in->Byte() % 17;
  for (unsigned i = 0; i < count; ++i) {
    const std::uint8_t item = in->Byte();
    const unsigned q = item >> 2;
    // Asked before each symbol, so one last copy of 258 bytes can carry the output at most 257
    // bytes past the limit.
    const auto room = [&] { return b->output() < kMaxOutput; };
    // The farthest distance that still lands inside the output, capped at Deflate's 32 KiB window.
    // It is 0 while there is no output, which the callers must handle.
    const auto back = [&] {
      return static_cast<unsigned>(std::min<std::uint64_t>(b->output(), 32768));
    };
    switch (item & 3) {
      case kLiterals: {
        // From 1 up to 256 << 7 = 32768 literals.
        const unsigned n = (in->Byte() + 1u) << (q % 8);
        for (unsigned k = 0; k < n && room(); ++k) b->Literal(noise.Byte(kAlphabets[q / 8]));
        break;
      }
      case kCopy: {
        const unsigned length = 3 + in->Byte();
        const unsigned v = in->Word();
        // The distances are worked out anew for each copy, because back() grows with the output.
        // With 100 bytes out and v = 5, the third choice is 106, six bytes before the start, and
        // the fourth is 100, the very first byte. Once the output reaches 32768 bytes, all four
        // are within it.
        for (unsigned k = 0; k <= q / 4 && room(); ++k) {
          static_assert(kMaxOutput > 32768);
          const unsigned distance[4] = {1 + v % 32768, 32768,
                                        std::min(back() + 1 + v % 64, 32768u),  // before the start
                                        std::max(back(), 1u)};
          b->Copy(length, distance[q % 4]);
        }
        break;
      }
      case kRun: {
        const unsigned n = (in->Byte() + 1u) << (2 * (q % 4));
        // Gives the run something to copy. With no output back() is 0, and distance 0 marks a
        // literal in the queue.
        if (b->output() == 0) b->Literal('r');
        for (unsigned k = 0; k < n && room(); ++k) {
          b->Copy(258, std::min(kRunDistances[q / 4 % 8], back()));
        }
        break;
      }
      case kMixed: {
        const unsigned n = in->Byte() + 1u;
        for (unsigned k = 0; k < n && room(); ++k) {
          // One random number serves the whole step: bit 0 chooses literal or copy, bits 1 to 8
          // give a length of 3 to 258, and the bits from 9 up a distance that stays within the
          // output. The test for empty output also keeps the modulo from dividing by zero.
          const std::uint32_t r = noise.Next();
          if (b->output() == 0 || (r & 1)) {
            b->Literal(static_cast<std::uint8_t>(r >> 8));
          } else {
            b->Copy(3 + (r >> 1) % 256, 1 + (r >> 9) % back());
          }
        }
        break;
      }
    }
  }
}

// One block op and its arguments.
void Block(std::uint8_t op, Reader* in, DeflateBuilder* b) {
  // The final bit goes into the block's header and does not end the script: later ops still append
  // blocks behind it.
  const bool final = (op & kFinal) != 0;
  const unsigned a = op >> 4;
  switch (op & 7) {
    case kStored: {
      // The length is read even when the output is full, so the script is parsed the same way; the
      // block is then written empty. A block begun just under the limit can pass it by almost 64
      // KiB.
      const unsigned length = in->Word();
      std::string bytes(b->output() < kMaxOutput ? length : 0, '\0');
      Noise noise(in->at());
      for (char& c : bytes) c = static_cast<char>(noise.Byte(kAlphabets[a % 8]));
      b->StoredBlock(final, bytes);
      break;
    }
    case kFixed:
      Items(in, b);
      b->FixedBlock(final);
      break;
    case kDynamic: {
      const std::uint8_t shapes = in->Byte();
      Items(in, b);
      b->DynamicBlock(final, kLiteralShapes[shapes & 7], kDistanceShapes[(shapes >> 3) & 7]);
      break;
    }
  }
}

// What happens to the stream once its blocks are written, in order.
struct After {
  std::uint8_t op;
  unsigned v = 0;      // kFlip, kCut: the place
  unsigned count = 0;  // kTrail
  std::uint8_t pattern[3] = {};
};

// Gives a bit index into the stream. It may lie past the end, so the callers check or clamp it.
std::uint64_t Place(const After& after, const std::string& stream,
                    const std::vector<std::uint64_t>& starts) {
  const std::uint64_t bits = stream.size() * 8;
  switch ((after.op >> 4) % 4) {
    case kBlock:
      // The low byte of v picks a block, the high byte moves up to 255 bits on from its start:
      // 0x0502 with ten blocks is five bits into the third.
      return starts.empty() ? after.v : starts[(after.v & 255) % starts.size()] + (after.v >> 8);
    case kFraction:
      return bits * after.v / 65536;
    case kFromEnd:
      // v = 0 is the last bit; a v that reaches beyond the first bit gives bit 0.
      return bits > after.v ? bits - 1 - after.v : 0;
    default:
      return after.v;
  }
}

// Each step works on the stream as the steps before left it, so a place counted from the end
// includes bytes already appended. The block starts stay those of the finished stream and may lie
// past the end after a cut.
void Apply(const After& after, const std::vector<std::uint64_t>& starts, std::string* stream) {
  const unsigned a = after.op >> 4;
  switch (after.op & 7) {
    case kFlip: {
      const std::uint64_t bit = Place(after, *stream, starts);
      if (bit < stream->size() * 8) (*stream)[bit / 8] ^= static_cast<char>(1 << (bit % 8));
      break;
    }
    case kCut:
      // Cuts at a whole byte. The minimum keeps resize from lengthening the stream when the place
      // is past its end.
      stream->resize(std::min<std::uint64_t>(stream->size(), Place(after, *stream, starts) / 8));
      break;
    case kTrail: {
      static constexpr unsigned kTimes[4] = {1, 16, 64, 256};
      Noise noise(stream->size() + after.count);
      const std::uint8_t* p = after.pattern;
      switch (a % 4) {
        case kZeros:
          stream->append(after.count * kTimes[a / 4], '\0');
          break;
        case kNoise:
          for (unsigned i = 0; i < after.count * kTimes[a / 4]; ++i) {
            stream->push_back(static_cast<char>(noise.Byte(256)));
          }
          break;
        case kDynamicHeader: {
          // Not final, dynamic codes, HLIT and HDIST within bounds, HCLEN
          // as the pattern says: what the block search takes for a header.
          const unsigned bits = 4 | (p[0] % 30) << 3 | (p[1] % 30) << 8 | (p[2] & 15) << 13;
          // The fields take 17 bits, so HCLEN's top bit lands in bit 0 of the third byte, and the
          // pattern's upper seven bits fill the rest with the first code-length lengths. Pattern
          // 0, 0, 10 gives bits 0x14004 and the bytes 04, 40, 0B.
          stream->push_back(static_cast<char>(bits & 0xFF));
          stream->push_back(static_cast<char>((bits >> 8) & 0xFF));
          stream->push_back(static_cast<char>((bits >> 16) | (p[2] & 0xFE)));
          // The low four bits of count say how many bytes follow, the next bit whether they are
          // noise or zeros.
          for (unsigned i = 0; i < after.count % 16; ++i) {
            stream->push_back(static_cast<char>(after.count & 16 ? noise.Byte(256) : 0));
          }
          break;
        }
        case kStoredHeader: {
          const unsigned length = p[0] | p[1] << 8;
          const char fields[5] = {0, static_cast<char>(p[0]), static_cast<char>(p[1]),
                                  static_cast<char>(~p[0]), static_cast<char>(~p[1])};
          stream->append(fields, 5);
          // At most count bytes follow, so a larger length promises more than this step appends:
          // length 1000 with count 200 gets 200.
          for (unsigned i = 0; i < after.count && i < length; ++i) {
            stream->push_back(static_cast<char>(noise.Byte(256)));
          }
          break;
        }
      }
      break;
    }
  }
}

}  // namespace

// Queues the byte; nothing reaches the stream until a fixed or dynamic block is written. Distance
// 0 is what marks a literal.
void DeflateBuilder::Literal(std::uint8_t byte) {
  block_.push_back({byte, 0});
  ++output_;
}

// Length must be 3 to 258 and distance 1 to 32768, the ranges the symbol tables cover. A distance
// beyond the output so far is accepted, which is how Items makes copies from before the start.
void DeflateBuilder::Copy(unsigned length, unsigned distance) {
  block_.push_back({static_cast<std::uint16_t>(length), static_cast<std::uint16_t>(distance)});
  output_ += length;
}

void DeflateBuilder::Header(bool final, unsigned type) {
  // Block starts are kept in bits, since a block can begin in the middle of a byte.
  block_starts_.push_back(bits_.size());
  bits_.Bits(final ? 1 : 0, 1);
  bits_.Bits(type, 2);
}

void DeflateBuilder::StoredBlock(bool final, std::string_view bytes) {
  Header(final, 0);
  // Pads to a byte boundary: after a header at bit 0, three bits are used and five zeros follow.
  // The outer modulo gives 0 instead of 8 when the position is already aligned.
  bits_.Bits(0, static_cast<int>((8 - bits_.size() % 8) % 8));
  // The length field has 16 bits, so bytes may hold at most 65535; Block keeps to this by reading
  // the length from two bytes.
  const auto length = static_cast<std::uint32_t>(bytes.size());
  bits_.Bits(length, 16);
  bits_.Bits(~length & 0xFFFF, 16);
  for (char c : bytes) bits_.Bits(static_cast<std::uint8_t>(c), 8);
  output_ += bytes.size();
}

void DeflateBuilder::FixedBlock(bool final) {
  Header(final, 1);
  // Symbols 286 and 287 are never sent but must be in the table: canonical numbering starts the
  // 9-bit codes after all 8-bit ones, at 400, and without these two it would start at 396.
  std::vector<int> literal_lengths(288, 8);
  std::fill(literal_lengths.begin() + 144, literal_lengths.begin() + 256, 9);
  std::fill(literal_lengths.begin() + 256, literal_lengths.begin() + 280, 7);
  const std::vector<int> distance_lengths(30, 5);
  Symbols(testzip::CanonicalCodes(literal_lengths), literal_lengths,
          testzip::CanonicalCodes(distance_lengths), distance_lengths);
}

// First fits the queued copies to the distance shape, then counts symbols, builds and reshapes
// both codes, and writes the header and the symbols from the same reshaped lengths. The fitting
// has to come before the counting, or the counts would not match what is written.
void DeflateBuilder::DynamicBlock(bool final, Shape literals, Shape distances) {
  // Copies the distance code cannot carry: none at all, or all within the
  // one code's range.
  std::size_t single = 0;
  for (const Symbol& s : block_) {
    if (s.distance != 0) {
      single = SymbolFor(kDistanceBase, s.distance);
      break;
    }
  }
  for (Symbol& s : block_) {
    if (s.distance == 0) continue;
    if (distances == Shape::kNone) {
      // The whole copy becomes one literal, so a copy of 258 takes 257 off the output count.
      output_ -= s.length_or_literal - 1u;
      s = {'n', 0};
    } else if (distances == Shape::kSingle) {
      // The first copy's distance chooses the code, and the others are clamped into its range. If
      // the first is 10, the code covers 9 to 12: 100 becomes 12 and 1 becomes 9. Lengths stay, so
      // the output count does too.
      const unsigned top = kDistanceBase[single] + (1u << kDistanceExtra[single]) - 1;
      s.distance =
          static_cast<std::uint16_t>(std::clamp<unsigned>(s.distance, kDistanceBase[single], top));
    }
  }
  std::vector<std::uint64_t> literal_counts(286, 0), distance_counts(30, 0);
  for (const Symbol& s : block_) {
    if (s.distance == 0) {
      ++literal_counts[s.length_or_literal];
    } else {
      ++literal_counts[257 + SymbolFor(kLengthBase, s.length_or_literal)];
      ++distance_counts[SymbolFor(kDistanceBase, s.distance)];
    }
  }
  // The end-of-block symbol is sent once per block and needs a code even when the queue is empty.
  ++literal_counts[256];
  std::vector<int> literal_lengths = testzip::CodeLengths(literal_counts, 15);
  Reshape(literals, &literal_lengths);
  std::vector<int> distance_lengths(30, 0);
  if (distances == Shape::kSingle) {
    distance_lengths[single] = 1;
  } else if (distances != Shape::kNone) {
    distance_lengths = testzip::CodeLengths(distance_counts, 15);
    Reshape(distances, &distance_lengths);
  }

  // Trailing unused symbols are dropped, but the header stores the counts less 257 and less 1, so
  // neither may go below that. With no distance code at all, a single zero length is still sent.
  std::size_t literal_used = 286, distance_used = 30;
  while (literal_used > 257 && literal_lengths[literal_used - 1] == 0) --literal_used;
  while (distance_used > 1 && distance_lengths[distance_used - 1] == 0) --distance_used;
  // Both codes' lengths in one sequence: runs of zeros as symbols 17 and
  // 18, repeats of the length before as 16.
  std::vector<int> sequence(literal_lengths.begin(),
                            literal_lengths.begin() + static_cast<long>(literal_used));
  // A run may cross from the literal lengths into the distance lengths, which Deflate allows.
  sequence.insert(sequence.end(), distance_lengths.begin(),
                  distance_lengths.begin() + static_cast<long>(distance_used));
  std::vector<std::pair<int, int>> header;  // code-length symbol, its extra bits' value
  // Symbol 16 repeats the length before it, so the first of a run is sent plainly. Ten lengths of
  // 8 become 8, then 16 for six more, then 16 for three. For 140 zeros, 18 covers 138 and the last
  // two are sent one by one.
  for (std::size_t i = 0; i < sequence.size();) {
    std::size_t run = 1;
    while (i + run < sequence.size() && sequence[i + run] == sequence[i] && run < 138) ++run;
    if (sequence[i] == 0 && run >= 11) {
      header.push_back({18, static_cast<int>(run - 11)});
    } else if (sequence[i] == 0 && run >= 3) {
      run = std::min<std::size_t>(run, 10);
      header.push_back({17, static_cast<int>(run - 3)});
    } else if (i > 0 && sequence[i] == sequence[i - 1] && run >= 3) {
      run = std::min<std::size_t>(run, 6);
      header.push_back({16, static_cast<int>(run - 3)});
    } else {
      run = 1;
      header.push_back({sequence[i], 0});
    }
    i += run;
  }
  std::vector<std::uint64_t> header_counts(19, 0);
  for (const auto& [symbol, extra] : header) ++header_counts[static_cast<std::size_t>(symbol)];
  // At most 7 bits, because the header gives each of these lengths three bits.
  const std::vector<int> header_lengths = testzip::CodeLengths(header_counts, 7);
  const std::vector<std::uint32_t> header_codes = testzip::CanonicalCodes(header_lengths);
  int header_used = 19;
  while (header_used > 4 &&
         header_lengths[static_cast<std::size_t>(kCodeLengthOrder[header_used - 1])] == 0) {
    --header_used;
  }

  Header(final, 2);
  bits_.Bits(static_cast<std::uint32_t>(literal_used - 257), 5);
  bits_.Bits(static_cast<std::uint32_t>(distance_used - 1), 5);
  bits_.Bits(static_cast<std::uint32_t>(header_used - 4), 4);
  for (int i = 0; i < header_used; ++i) {
    bits_.Bits(
        static_cast<std::uint32_t>(header_lengths[static_cast<std::size_t>(kCodeLengthOrder[i])]),
        3);
  }
  for (const auto& [symbol, extra] : header) {
    const auto s = static_cast<std::size_t>(symbol);
    bits_.Bits(header_codes[s], header_lengths[s]);
    if (symbol >= 16)
      bits_.Bits(static_cast<std::uint32_t>(extra), symbol == 16 ? 2 : symbol == 17 ? 3 : 7);
  }
  Symbols(testzip::CanonicalCodes(literal_lengths), literal_lengths,
          testzip::CanonicalCodes(distance_lengths), distance_lengths);
}

// Writes the queue, then end-of-block, and empties the queue for the next block. A copy of length
// 12 at distance 10 goes out as symbol 265 with 1 in one extra bit, then distance symbol 6 with 1
// in two extra bits.
void DeflateBuilder::Symbols(const std::vector<std::uint32_t>& literal_codes,
                             const std::vector<int>& literal_lengths,
                             const std::vector<std::uint32_t>& distance_codes,
                             const std::vector<int>& distance_lengths) {
  for (const Symbol& s : block_) {
    if (s.distance == 0) {
      bits_.Bits(literal_codes[s.length_or_literal], literal_lengths[s.length_or_literal]);
      continue;
    }
    const std::size_t l = SymbolFor(kLengthBase, s.length_or_literal);
    bits_.Bits(literal_codes[257 + l], literal_lengths[257 + l]);
    bits_.Bits(s.length_or_literal - kLengthBase[l], kLengthExtra[l]);
    const std::size_t d = SymbolFor(kDistanceBase, s.distance);
    bits_.Bits(distance_codes[d], distance_lengths[d]);
    bits_.Bits(s.distance - kDistanceBase[d], kDistanceExtra[d]);
  }
  bits_.Bits(literal_codes[256], literal_lengths[256]);
  block_.clear();
}

Generated Generate(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  // Missing bytes read as 0. s0 holds the workers (bits 0 and 1), memory (bits 2 and 7), ratio
  // check (bit 3) and read sizes (bits 4 to 6); s1 the chunk rule and its parameter p; s2 the
  // piece size and the chunk adjustment.
  const std::uint8_t s0 = in.Byte(), s1 = in.Byte(), s2 = in.Byte();
  DeflateBuilder b;
  std::vector<After> after;
  std::size_t last_block = 0;
  bool any_block = false;
  while (!in.done()) {
    const std::size_t at = in.at();
    const std::uint8_t op = in.Byte();
    const unsigned a = op >> 4;
    switch (op & 7) {
      case kStored:
      case kFixed:
      case kDynamic:
        Block(op, &in, &b);
        // The place of the op byte itself, so that a repeat reads the op and its arguments again.
        last_block = at;
        any_block = true;
        break;
      case kRepeat:
        // Runs a + 1 times, and not at all before the first block. The reader must go back to next
        // each time, or the script would go on from inside the old block. Copies can still differ
        // between repeats, since some distances depend on the output so far.
        for (unsigned i = 0; i <= a && any_block; ++i) {
          const std::size_t next = in.at();
          in.Rewind(last_block);
          Block(in.Byte(), &in, &b);
          in.Rewind(next);
        }
        break;
      case kRaw:
        for (unsigned i = 0; i <= a; ++i) b.RawBits(in.Byte(), 8);
        break;
      case kFlip:
      case kCut:
        after.push_back({op, in.Word()});
        break;
      case kTrail: {
        After trail{op, 0, in.Byte()};
        // Reads just the pattern bytes this kind of trail uses; the others stay 0.
        const unsigned pattern = a % 4 == kDynamicHeader ? 3 : a % 4 == kStoredHeader ? 2 : 0;
        for (unsigned i = 0; i < pattern; ++i) trail.pattern[i] = in.Byte();
        after.push_back(trail);
        break;
      }
    }
  }

  Generated g;
  g.stream = b.Finish();
  // The count kept while building; flips, cuts and trailing bytes applied below do not change it.
  g.output = b.output();
  const std::uint64_t trail_start = g.stream.size();
  for (const After& step : after) Apply(step, b.block_starts(), &g.stream);

  // Chunk sizes from the stream's length, a block's start, the trailing
  // bytes' start, or fixed ones; then moved by a few bytes either way.
  const std::uint64_t length = g.stream.size();
  const std::vector<std::uint64_t>& starts = b.block_starts();
  const unsigned p = s1 >> 3;
  const auto start_byte = [&](std::size_t i) {
    return starts.empty() ? length / 2 : starts[i % starts.size()] / 8;
  };
  static constexpr std::uint64_t kFixedChunks[8] = {48, 300, 1000, 4000, 5000, 16384, 32768, 65536};
  std::uint64_t chunk = 0;
  switch (s1 & 7) {
    case 0:
      chunk = length / (2 + p % 8);
      break;
    case 1:
      chunk = start_byte(p);
      break;
    case 2:
      chunk = start_byte(p) / 2;
      break;
    case 3:
      // With 1000 bytes and p = 4 the chunk is 995, leaving five for the last.
      chunk = length > p + 1 ? length - p - 1 : 1;
      break;  // a last chunk of p + 1 bytes
    case 4:
      chunk = kFixedChunks[p % 8];
      break;
    case 5:
      // Counts back from the last block. Without blocks the index wraps around, but start_byte
      // does not use it then.
      chunk = start_byte(starts.size() - 1 - p % std::max<std::size_t>(starts.size(), 1));
      break;
    case 6:
      chunk = trail_start;
      break;
    default:
      chunk = length / (2 + p);
      break;
  }
  // From -32 to 31. The chunk size is unsigned, so a reduction larger than the chunk is caught and
  // gives 0: 10 less 32 would otherwise wrap to a huge number.
  const int adjust = (s2 >> 2) - 32;
  chunk = adjust < 0 && chunk < static_cast<std::uint64_t>(-adjust) ? 0 : chunk + adjust;
  // At most 16 chunks: each search takes a 256 KiB input window. Never
  // below the smallest chunk the engine admits, nor above the largest.
  chunk =
      std::max<std::uint64_t>(chunk, std::max<std::uint64_t>(flate::kSmallestChunk, length / 16));
  // Applied last, so the upper limit wins over the floor of a sixteenth of the length.
  chunk = std::min<std::uint64_t>(chunk, flate::kLargestChunk);

  // The edges of each setting's range are among the choices.
  static constexpr std::size_t kPieces[4] = {flate::kSmallestPiece, 1024, 4096,
                                             flate::kLargestPiece};
  static constexpr unsigned kWorkers[4] = {1, 2, 3, flate::kMostWorkers};
  static constexpr std::size_t kReads[8][2] = {{65536, 4096}, {7, 300},    {300, 65536},
                                               {4096, 7},     {262144, 1}, {1, 262144},
                                               {4096, 4096},  {65536, 300}};
  g.options.workers = kWorkers[s0 & 3];
  g.options.parallel.chunk_size = static_cast<std::size_t>(chunk);
  g.options.parallel.piece_size = kPieces[s2 & 3];
  // 0: as few buffers as may be.
  g.options.parallel.memory = s0 & 4 ? 0 : s0 & 0x80 ? flate::kLargestMemory : 1 << 20;
  g.options.parallel.ratio_check = (s0 & 8) != 0;
  for (int i = 0; i < 2; ++i) {
    // A byte per read over a long output would only be slow.
    const std::size_t read = kReads[(s0 >> 4) & 7][i];
    g.read_sizes[i] = read == 1 && g.output > 65536 ? 7 : read;
  }
  return g;
}

}  // namespace fuzzgen
