// Deflate decoding as the format defines it: blocks stored, with fixed
// Huffman codes, or with codes sent in the block header; literals, and
// copies of up to 258 symbols from up to 32 KiB back.
#include "deflate/decoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace flate {
namespace {

// Table entries, 32 bits. Bits 0-4: how many bits of input the entry takes,
// its code and, for a length or distance, the extra bits after it too (for
// a subtable link: the primary bits, which its subtable's entries count
// again). Bit 5 stays clear, so that `e & 63` is that count as a shift
// takes it. Then by kind:
//   literal (bit 7): bits 8-15 a literal, bits 16-23 a second one whose
//     code follows the first's within the primary bits, bits 24-25 how
//     many (1 or 2). One path for both keeps the loop's branches
//     predictable, and both go out in one 16-bit store.
//   link (bit 6): bits 8-11 the subtable's index bits, bits 16-31 where it
//     begins.
//   length or distance (neither, bits 12-13 clear): bits 8-11 the code's
//     own length, where the extra bits begin; bits 16-31 the base value.
//     Where the code and its extra bits fit in the primary bits, each value
//     has entries of its own, which count the extra bits as code: bits
//     16-31 are then the value itself. Bit 14 marks the others, whose extra
//     bits are still to be added.
//   a literal, then a length (literal/length table only, neither flag, bit
//     25 set): bits 8-15 the literal, bits 16-24 the length's value, bits
//     26-29 the literal's code length; bits 0-4 count both codes. Text
//     puts a single literal between matches again and again: as one entry
//     the pair takes the match's path, and the loop does not have to guess
//     which comes next.
//   end of block, bad (neither, bits 12-13 say which).
// Bit 31 marks, in the literal/length table, what the fast loop leaves to
// the careful step: end of block, bad, and lengths whose extra bits are
// still to be added.
// A length or distance is then one subtraction-free step: the base plus the
// entry's bits above the code's, as they stood before it was taken.
constexpr std::uint32_t kLiteralFlag = 0x80;
constexpr std::uint32_t kLinkFlag = 0x40;
constexpr std::uint32_t kEndFlag = 0x1000;
constexpr std::uint32_t kBadFlag = 0x2000;
constexpr std::uint32_t kEndOrBad = kEndFlag | kBadFlag;
constexpr std::uint32_t kExtraFlag = 0x4000;
constexpr std::uint32_t kLiteralFirstFlag = 1u << 25;
constexpr std::uint32_t kSlowFlag = 1u << 31;
constexpr std::uint32_t kBadEntry = kBadFlag | kSlowFlag;

constexpr std::uint32_t LiteralEntry(std::uint32_t literal) {
  return (1u << 24) | (literal << 8) | kLiteralFlag;
}
// Extra bits in bits 0-4 until Build adds the code's length.
constexpr std::uint32_t ValueEntry(std::uint32_t base, std::uint32_t extra) {
  return (base << 16) | (extra ? kExtraFlag : 0) | extra;
}
constexpr std::uint32_t LinkEntry(std::uint32_t offset, unsigned sub_bits, unsigned primary) {
  return (offset << 16) | (sub_bits << 8) | kLinkFlag | primary;
}
// A literal whose code takes literal_bits, then a length whose code and
// extra bits take length_bits.
constexpr std::uint32_t LiteralLengthEntry(std::uint32_t literal, unsigned literal_bits,
                                           std::uint32_t length, unsigned length_bits) {
  return (literal_bits << 26) | kLiteralFirstFlag | (length << 16) | (literal << 8) |
         (literal_bits + length_bits);
}
inline bool IsValue(std::uint32_t e) { return (e & (kLiteralFlag | kLinkFlag | kEndOrBad)) == 0; }
inline unsigned BitsTaken(std::uint32_t e) { return e & 63; }
inline unsigned LiteralCount(std::uint32_t e) { return e >> 24; }
// A symbol's base value, below the flag in bit 31 (bases reach 24577).
inline std::uint32_t BaseOf(std::uint32_t e) { return (e >> 16) & 0x7FFF; }
// A length's or distance's value, from the input bits as they stood before
// the entry took its own: its base plus the bits above its code's.
inline std::size_t ValueOf(std::uint32_t base, std::uint32_t e, std::uint64_t bits) {
  const std::uint64_t taken = bits & ((std::uint64_t{1} << (e & 31)) - 1);
  return base + static_cast<std::size_t>(taken >> ((e >> 8) & 15));
}
inline std::size_t DistanceOf(std::uint32_t e, std::uint64_t bits) {
  return ValueOf(e >> 16, e, bits);
}
// Bits 25-31 of a length entry are flags.
inline std::size_t LengthOf(std::uint32_t e, std::uint64_t bits) {
  return ValueOf((e >> 16) & 0x1FF, e, bits);
}
// A length whose entry holds its value outright.
inline std::size_t ResolvedLength(std::uint32_t e) { return (e >> 16) & 0x1FF; }
// The entry for the next bits, through a subtable where the code is longer
// than the primary bits. At least 15 valid bits must be there.
inline std::uint32_t Lookup(const std::uint32_t* table, std::uint64_t bits, std::uint32_t mask) {
  std::uint32_t e = table[bits & mask];
  if (e & kLinkFlag) {
    e = table[(e >> 16) + ((bits >> (e & 31)) & ((1u << ((e >> 8) & 15)) - 1))];
  }
  return e;
}

constexpr unsigned kLitPrimaryBits = 13;
// How many literal code lengths the look-ahead loop covers (see AheadStep).
constexpr unsigned kAheadSpan = 3;
// Distance tables always have these index bits: 256 entries cost little to
// fill, and the decoding loop masks with a constant.
constexpr unsigned kDistPrimaryBits = 8;
constexpr std::uint32_t kDistMask = (1u << kDistPrimaryBits) - 1;
constexpr unsigned kMaxCodeLength = 15;
constexpr int kLitSymbols = 288;
constexpr int kDistSymbols = 32;

constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint16_t, 30> kDistBase = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<std::uint8_t, 30> kDistExtra = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                                     4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                                     9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// Order in which the header lists the code lengths of the code-length code.
constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                           11, 4,  12, 3, 13, 2, 14, 1, 15};

std::uint32_t LitSymbolEntry(int symbol) {
  if (symbol < 256) return LiteralEntry(static_cast<std::uint32_t>(symbol));
  if (symbol == 256) return kEndFlag | kSlowFlag;
  if (symbol <= 285) {
    const std::uint32_t extra = kLengthExtra[symbol - 257];
    return ValueEntry(kLengthBase[symbol - 257], extra) | (extra ? kSlowFlag : 0);
  }
  return kBadEntry;  // 286 and 287 take part in the code but never occur
}

std::uint32_t DistSymbolEntry(int symbol) {
  if (symbol < 30) return ValueEntry(kDistBase[symbol], kDistExtra[symbol]);
  return kBadEntry;  // 30 and 31 likewise
}

// A symbol's entry once its code's length is known.
std::uint32_t WithCode(std::uint32_t e, unsigned length) {
  return IsValue(e) ? e + length + (length << 8) : e + length;
}

// Each byte's bits in reverse order.
constexpr std::array<std::uint8_t, 256> kReversedBytes = [] {
  std::array<std::uint8_t, 256> table{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned r = 0;
    for (unsigned i = 0; i < 8; ++i) r |= ((b >> i) & 1) << (7 - i);
    table[b] = static_cast<std::uint8_t>(r);
  }
  return table;
}();

// A code of up to 16 bits, first bit last: by table, not bit by bit, whose
// loop the processor mispredicts at every code's end (hundreds of codes a
// block header).
unsigned Reverse(unsigned code, unsigned length) {
  const unsigned reversed =
      (unsigned{kReversedBytes[code & 0xFF]} << 8) | kReversedBytes[(code >> 8) & 0xFF];
  return reversed >> (16 - length);
}

enum class Completeness { kComplete, kIncomplete, kOversubscribed, kEmpty, kSingle };

Completeness Check(const std::uint8_t* lengths, int n) {
  int count[kMaxCodeLength + 1] = {};
  for (int s = 0; s < n; ++s) ++count[lengths[s]];
  if (count[0] == n) return Completeness::kEmpty;
  int left = 1;
  for (unsigned len = 1; len <= kMaxCodeLength; ++len) {
    left = (left << 1) - count[len];
    if (left < 0) return Completeness::kOversubscribed;
  }
  if (left == 0) return Completeness::kComplete;
  if (count[0] == n - 1 && count[1] == 1) return Completeness::kSingle;
  return Completeness::kIncomplete;
}

// Builds the canonical code of the given lengths into a lookup table. The
// code must be complete, or a single one-bit code; entries no code reaches
// decode as bad.
void Build(const std::uint8_t* lengths, int n, unsigned primary_bits,
           std::uint32_t (*symbol_entry)(int), HuffmanTable* table) {
  int count[kMaxCodeLength + 1] = {};
  for (int s = 0; s < n; ++s) ++count[lengths[s]];
  count[0] = 0;
  unsigned next[kMaxCodeLength + 2] = {};
  unsigned code = 0;
  unsigned max_length = 0;
  for (unsigned len = 1; len <= kMaxCodeLength; ++len) {
    code = (code + count[len - 1]) << 1;
    next[len] = code;
    if (count[len] != 0) max_length = len;
  }
  // The symbols in code order: by length, then by value.
  int at[kMaxCodeLength + 1] = {};
  for (unsigned len = 1; len < kMaxCodeLength; ++len) at[len + 1] = at[len] + count[len];
  std::array<std::uint16_t, kLitSymbols> order;
  for (int s = 0; s < n; ++s) {
    if (lengths[s] != 0) {
      order[static_cast<std::size_t>(at[lengths[s]]++)] = static_cast<std::uint16_t>(s);
    }
  }
  const unsigned sub_bits = max_length > primary_bits ? max_length - primary_bits : 0;
  const std::size_t primary_size = std::size_t{1} << primary_bits;
  table->primary_bits = primary_bits;
  table->entries.resize(primary_size);
  std::uint32_t* const entries = table->entries.data();
  // Codes that fit the primary bits, shortest first: each entry goes at its
  // code reversed, below 2^len, and before each longer length the table so
  // far is copied up, doubling it, so that in the end every index whose low
  // len bits are a code holds its entry (one store a code, not one a slot).
  // Values whose extra bits fit too have an entry each, written last.
  entries[0] = kBadEntry;
  std::size_t filled = 1;
  std::size_t k = 0;
  struct WithExtra {
    std::uint32_t plain;
    unsigned len;
    unsigned reversed;
  };
  std::array<WithExtra, kLitSymbols> with_extra;
  std::size_t extras = 0;
  for (unsigned len = 1; len <= primary_bits; ++len) {
    std::copy(entries, entries + filled, entries + filled);
    filled *= 2;
    for (const std::size_t end = k + static_cast<std::size_t>(count[len]); k < end; ++k) {
      const std::uint32_t plain = symbol_entry(order[k]);
      const unsigned r = Reverse(next[len]++, len);
      entries[r] = WithCode(plain, len);
      const unsigned extra = IsValue(plain) ? plain & 31 : 0;
      if (extra != 0 && len + extra <= primary_bits) with_extra[extras++] = {plain, len, r};
    }
  }
  for (std::size_t j = 0; j < extras; ++j) {
    // The extra bits read as more of the code.
    const auto [plain, len, r] = with_extra[j];
    const unsigned total = len + (plain & 31);
    for (std::uint32_t x = 0; x < (1u << (plain & 31)); ++x) {
      const std::uint32_t value = BaseOf(plain) + x;
      const std::uint32_t resolved = (value << 16) | (total << 8) | total;
      for (std::size_t i = r | (std::size_t{x} << len); i < primary_size;
           i += std::size_t{1} << total) {
        entries[i] = resolved;
      }
    }
  }
  // Longer codes: a subtable under the primary entry of their first bits.
  for (unsigned len = primary_bits + 1; len <= max_length; ++len) {
    for (const std::size_t end = k + static_cast<std::size_t>(count[len]); k < end; ++k) {
      const unsigned r = Reverse(next[len]++, len);
      const std::uint32_t entry = WithCode(symbol_entry(order[k]), len);
      const std::size_t slot = r & (primary_size - 1);
      std::uint32_t link = table->entries[slot];
      if (!(link & kLinkFlag)) {
        const std::size_t offset = table->entries.size();
        table->entries.resize(offset + (std::size_t{1} << sub_bits), kBadEntry);
        link = LinkEntry(static_cast<std::uint32_t>(offset), sub_bits, primary_bits);
        table->entries[slot] = link;
      }
      const std::size_t offset = link >> 16;
      for (std::size_t i = r >> primary_bits; i < (std::size_t{1} << sub_bits);
           i += std::size_t{1} << (len - primary_bits)) {
        table->entries[offset + i] = entry;
      }
    }
  }
}

// The literal/length table's shape: its index bits (up to `limit`, enough
// for the longest code) and its shortest literal code. Where two of the
// shortest literal codes fit in `limit` bits, the table takes that many, so
// that the commonest literals come two to a lookup (base64 text: codes of 6
// and 7 bits, whose longest may be only 9). Where they do not (literals of
// 7 bits and more), a table of the longest code's size is the cheapest to
// build. A block with few symbols, whose codes are all short, builds a
// table of a few entries instead of thousands: a stream of many small
// blocks costs its header reads, not a full table each.
struct LitShape {
  unsigned bits;
  unsigned shortest_literal;
  // The shortest literal code, or length code with its extra bits.
  unsigned shortest_second;
  unsigned longest_literal;
  unsigned longest;
};

LitShape LitTableShape(const std::uint8_t* lengths, unsigned limit) {
  unsigned longest = 0;
  unsigned shortest_literal = kMaxCodeLength;
  unsigned longest_literal = 0;
  unsigned shortest_length = 2 * kMaxCodeLength;
  for (int s = 0; s < kLitSymbols; ++s) {
    longest = std::max<unsigned>(longest, lengths[s]);
    if (lengths[s] == 0) continue;
    if (s < 256) {
      shortest_literal = std::min<unsigned>(shortest_literal, lengths[s]);
      longest_literal = std::max<unsigned>(longest_literal, lengths[s]);
    }
    if (s > 256 && s <= 285) {
      shortest_length =
          std::min<unsigned>(shortest_length, lengths[s] + kLengthExtra[s - 257]);
    }
  }
  const unsigned pair_bits = 2 * shortest_literal;
  const unsigned bits = pair_bits <= limit ? std::max(longest, pair_bits) : longest;
  return {std::clamp(bits, 1u, limit), shortest_literal,
          std::min(shortest_literal, shortest_length), longest_literal, longest};
}

// Where no two literals share an entry, no code needs a subtable, and every
// literal's code is one of kAheadSpan lengths, the symbol after a literal
// begins one of kAheadSpan fixed numbers of bits on: the fast loop looks up
// the literals there all at once (BuildAhead), before it knows the
// literal's length, and one literal's lookup then overlaps the next one's
// instead of waiting for it (high-entropy data: codes of 7 and 8 bits, or 8
// and 9). The loop is built for shortest codes of 7 and 8 bits: shorter
// ones pair up in the table, and after longer ones too few literals fit
// between refills. 0: not so.
unsigned AheadStep(const LitShape& shape) {
  const bool pairs = 2 * shape.shortest_literal <= shape.bits;
  const bool links = shape.longest > shape.bits;
  if (pairs || links || shape.longest_literal == 0) return 0;
  if (shape.longest_literal - shape.shortest_literal >= kAheadSpan) return 0;
  if (shape.shortest_literal < 7 || shape.shortest_literal > 8) return 0;
  return shape.shortest_literal;
}

// A look-ahead table's candidates: the literal/length table's literal
// entries again, 21 bits each, three to a 64-bit entry. Bits 0-5 the
// code's length; bits 6-11 which of the next entry's three follows it
// (kCandidateBits times the code's length less the step); bits 12-19 the
// literal; bit 20 set. 0 for anything but a literal (a length, the block's
// end, a bad code): the loop then looks the symbol up in the table.
constexpr unsigned kCandidateBits = 21;
constexpr std::uint32_t kCandidateMask = (1u << kCandidateBits) - 1;
constexpr std::uint32_t kCandidateLiteral = 1u << 20;

std::uint32_t CandidateOf(std::uint32_t e, unsigned step) {
  if (!(e & kLiteralFlag)) return 0;
  const unsigned length = BitsTaken(e);
  return length | ((kCandidateBits * (length - step)) << 6) | (((e >> 8) & 0xFF) << 12) |
         kCandidateLiteral;
}

// The candidates after a literal of a look-ahead table: entry j holds, in
// its three fields, the literals whose codes begin 0, 1 and 2 bits into j
// (where the literal before took step, step + 1 or step + 2 bits). j spans
// the longest literal code and as many bits as the longest is longer than
// the shortest, so every literal that can follow is there whole (fields
// that no literal's length picks go unused); the table's index bits are
// at least the longest code's, so its entry for those bits is the
// symbol's.
void BuildAhead(HuffmanTable* table, unsigned step, unsigned longest_literal) {
  table->ahead_step = step;
  if (step == 0) return;
  const std::size_t primary = std::size_t{1} << table->primary_bits;
  std::array<std::uint32_t, std::size_t{1} << kLitPrimaryBits> candidates;
  for (std::size_t i = 0; i < primary; ++i) candidates[i] = CandidateOf(table->entries[i], step);
  const unsigned bits = longest_literal + (longest_literal - step);
  const std::uint32_t mask = (1u << table->primary_bits) - 1;
  table->ahead.resize(std::size_t{1} << bits);
  static_assert(kAheadSpan == 3);
  for (std::uint32_t j = 0; j < (1u << bits); ++j) {
    table->ahead[j] = candidates[j & mask] |
                      (std::uint64_t{candidates[(j >> 1) & mask]} << kCandidateBits) |
                      (std::uint64_t{candidates[(j >> 2) & mask]} << (2 * kCandidateBits));
  }
}

// Where a literal's code leaves room in the primary bits for the whole code
// of a second literal, or of a length whose entries hold its value, one
// lookup yields both. The second code begins after the first, which takes
// at least the shortest literal's bits; the first leaves room for at least
// the shortest second code: both single entries lie below 2^(bits -
// shortest second). Those entries, copied before the table is rewritten,
// give each short literal's code (the one index below 2^length that holds
// it) and every second one.
void PairSymbols(HuffmanTable* table, const LitShape& shape) {
  const unsigned bits = table->primary_bits;
  if (shape.shortest_literal + shape.shortest_second > bits) return;  // no pair fits
  const unsigned room = bits - shape.shortest_second;
  std::uint32_t* const entries = table->entries.data();
  std::array<std::uint32_t, std::size_t{1} << (kLitPrimaryBits - 1)> single;
  std::copy(entries, entries + (std::size_t{1} << room), single.begin());
  for (std::size_t code = 0; code < (std::size_t{1} << room); ++code) {
    const std::uint32_t first = single[code];
    const unsigned used = BitsTaken(first);
    if (!(first & kLiteralFlag) || used > room || (code >> used) != 0) continue;
    const std::uint32_t literal = (first >> 8) & 0xFF;
    const std::uint32_t pair = (2u << 24) | (literal << 8) | kLiteralFlag | used;
    const unsigned left = bits - used;
    for (std::size_t next = 0; next < (std::size_t{1} << left); ++next) {
      const std::uint32_t second = single[next];
      const unsigned second_bits = BitsTaken(second);
      if (second_bits > left) continue;
      std::uint32_t& entry = entries[code | (next << used)];
      if (second & kLiteralFlag) {
        entry = pair + (((second & 0xFF00) << 8) | second_bits);
      } else if (IsValue(second) && !(second & kSlowFlag)) {
        entry = LiteralLengthEntry(literal, used, second >> 16, second_bits);
      }
    }
  }
}

struct FixedTables {
  HuffmanTable lit;
  HuffmanTable dist;
  FixedTables() {
    std::uint8_t lengths[kLitSymbols];
    std::fill(lengths, lengths + 144, 8);
    std::fill(lengths + 144, lengths + 256, 9);
    std::fill(lengths + 256, lengths + 280, 7);
    std::fill(lengths + 280, lengths + 288, 8);
    const LitShape shape = LitTableShape(lengths, kLitPrimaryBits);
    Build(lengths, kLitSymbols, shape.bits, LitSymbolEntry, &lit);
    PairSymbols(&lit, shape);
    BuildAhead(&lit, AheadStep(shape), shape.longest_literal);
    std::fill(lengths, lengths + kDistSymbols, 5);
    Build(lengths, kDistSymbols, kDistPrimaryBits, DistSymbolEntry, &dist);
  }
};

const FixedTables& Fixed() {
  static const FixedTables tables;
  return tables;
}

// The dynamic header's code lengths, checked as the decoder of record
// would; shared by decoding and by the block search.
enum class HeaderCheck { kOk, kBad, kInputEnd };

HeaderCheck ReadCodeLengths(BitInput* in, std::uint8_t* lit_lengths, int* lit_count,
                            std::uint8_t* dist_lengths, int* dist_count) {
  const int hlit = static_cast<int>(in->Take(5)) + 257;
  const int hdist = static_cast<int>(in->Take(5)) + 1;
  const int hclen = static_cast<int>(in->Take(4)) + 4;
  if (hlit > 286 || hdist > 30) return HeaderCheck::kBad;
  std::uint8_t cl_lengths[19] = {};
  for (int i = 0; i < hclen; ++i)
    cl_lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(in->Take(3));
  if (Check(cl_lengths, 19) != Completeness::kComplete) return HeaderCheck::kBad;
  HuffmanTable cl_table;
  Build(
      cl_lengths, 19, 7,
      [](int s) { return LiteralEntry(static_cast<std::uint32_t>(s)); }, &cl_table);

  std::uint8_t lengths[286 + 30];
  const int total = hlit + hdist;
  for (int i = 0; i < total;) {
    if (in->Overrun()) return HeaderCheck::kInputEnd;
    const std::uint32_t e = cl_table.entries[in->Peek() & 127];
    in->Skip(BitsTaken(e));
    const unsigned symbol = (e >> 8) & 0xFF;
    if (symbol < 16) {
      lengths[i++] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    std::uint8_t value = 0;
    int repeat = 0;
    if (symbol == 16) {
      if (i == 0) return HeaderCheck::kBad;
      value = lengths[i - 1];
      repeat = 3 + static_cast<int>(in->Take(2));
    } else if (symbol == 17) {
      repeat = 3 + static_cast<int>(in->Take(3));
    } else {
      repeat = 11 + static_cast<int>(in->Take(7));
    }
    if (repeat > total - i) return HeaderCheck::kBad;
    std::fill(lengths + i, lengths + i + repeat, value);
    i += repeat;
  }
  if (in->Overrun()) return HeaderCheck::kInputEnd;
  if (lengths[256] == 0) return HeaderCheck::kBad;  // no end-of-block code
  std::fill(lit_lengths, lit_lengths + kLitSymbols, 0);
  std::copy(lengths, lengths + hlit, lit_lengths);
  std::fill(dist_lengths, dist_lengths + kDistSymbols, 0);
  std::copy(lengths + hlit, lengths + total, dist_lengths);
  *lit_count = hlit;
  *dist_count = hdist;
  // Only codes real encoders write: complete ones, and for distances also
  // none at all or a single one.
  if (Check(lit_lengths, kLitSymbols) != Completeness::kComplete) return HeaderCheck::kBad;
  const Completeness dist = Check(dist_lengths, kDistSymbols);
  if (dist == Completeness::kIncomplete || dist == Completeness::kOversubscribed) {
    return HeaderCheck::kBad;
  }
  return HeaderCheck::kOk;
}

// The longest dynamic header: 17 bits, 19 code-length codes of 3 bits and
// 316 code lengths of up to 7 + 7 bits.
constexpr std::size_t kMaxHeaderBytes = 1024;

template <typename Sym>
inline void CopyMatch(Sym* out, std::size_t distance, std::size_t length) {
  const Sym* from = out - distance;
  constexpr std::size_t kWide = 16 / sizeof(Sym);
  constexpr std::size_t kNarrow = 8 / sizeof(Sym);
  // Steps of 16 or 8 bytes, each reading what lies at least that far back,
  // so overlapping copies come out right; up to one step less a symbol is
  // written past the match: the buffer has kCopySlack to spare. Most copies
  // in text are shorter than 16 bytes: one step, and no loop whose end the
  // processor must guess.
  if (distance >= kWide) {
    std::memcpy(out, from, 16);
    for (std::size_t i = kWide; i < length; i += kWide) std::memcpy(out + i, from + i, 16);
    return;
  }
  if (distance >= kNarrow) {
    for (std::size_t i = 0; i < length; i += kNarrow) std::memcpy(out + i, from + i, 8);
    return;
  }
  if (distance == 1) {  // a run of one symbol
    std::fill(out, out + length, from[0]);
    return;
  }
  for (std::size_t i = 0; i < length; ++i) out[i] = from[i];
}

}  // namespace

BitInput::BitInput(const ReadFn& read, std::uint64_t stream_size, std::size_t capacity)
    : read_(read),
      stream_size_(stream_size),
      capacity_(capacity),
      data_(new std::uint8_t[capacity + kPadding]) {
  std::memset(data_.get(), 0, capacity + kPadding);
}

std::uint64_t BitInput::Peek() const {
  std::uint64_t v;
  std::memcpy(&v, data_.get() + (bit_ >> 3), sizeof v);  // little-endian hosts only
  return v >> (bit_ & 7);
}

bool BitInput::Fill(std::uint64_t from_byte, std::size_t keep) {
  // keep bytes at from_byte are already in the window: move them to the front.
  if (keep > 0 && from_byte != base_) {
    std::memmove(data_.get(), data_.get() + (from_byte - base_), keep);
  }
  base_ = from_byte;
  size_ = keep;
  while (size_ < capacity_ && base_ + size_ < stream_size_) {
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(capacity_ - size_, stream_size_ - base_ - size_));
    std::size_t got = 0;
    if (!read_(base_ + size_, data_.get() + size_, want, &got).ok()) return false;
    if (got == 0) {
      stream_size_ = base_ + size_;  // the archive ends early: so does the stream
      break;
    }
    size_ += got;
  }
  std::memset(data_.get() + size_, 0, kPadding);
  return true;
}

bool BitInput::Seek(std::uint64_t bit) {
  const std::uint64_t byte = bit >> 3;
  if (byte >= base_ && byte < base_ + size_) {
    bit_ = static_cast<std::size_t>(bit - (base_ << 3));
    return true;
  }
  bit_ = static_cast<std::size_t>(bit & 7);
  return Fill(byte, 0);
}

bool BitInput::Ensure(std::size_t bytes) {
  if (Available() >= bytes || AtEnd()) return true;
  const std::uint64_t byte = base_ + (bit_ >> 3);
  const std::size_t keep = Available();
  bit_ &= 7;
  return Fill(byte, keep);
}

Decoder::Decoder(BitInput* in) : in_(in) {}

Status Decoder::ReadHeader() {
  if (!in_->Ensure(kMaxHeaderBytes)) return Status::kReadError;
  final_ = in_->Take(1) != 0;
  const unsigned type = in_->Take(2);
  if (type == 0) {
    in_->AlignToByte();
    const std::uint32_t len = in_->Take(16);
    const std::uint32_t nlen = in_->Take(16);
    if (in_->Overrun()) return Status::kInputEnd;
    if ((len ^ 0xFFFF) != nlen) return Status::kCorrupt;
    stored_left_ = len;
    kind_ = Kind::kStored;
    return Status::kBlockEnd;
  }
  if (type == 1) {
    lit_ = &Fixed().lit;
    dist_ = &Fixed().dist;
    kind_ = Kind::kHuffman;
    return in_->Overrun() ? Status::kInputEnd : Status::kBlockEnd;
  }
  if (type == 2) return ReadDynamicTables();
  return Status::kCorrupt;
}

Status Decoder::ReadDynamicTables() {
  std::uint8_t lit_lengths[kLitSymbols];
  std::uint8_t dist_lengths[kDistSymbols];
  int lit_count = 0;
  int dist_count = 0;
  const HeaderCheck check =
      ReadCodeLengths(in_, lit_lengths, &lit_count, dist_lengths, &dist_count);
  if (check == HeaderCheck::kInputEnd) return Status::kInputEnd;
  if (check == HeaderCheck::kBad) return Status::kCorrupt;
  const LitShape shape = LitTableShape(lit_lengths, kLitPrimaryBits);
  Build(lit_lengths, kLitSymbols, shape.bits, LitSymbolEntry, &dynamic_lit_);
  PairSymbols(&dynamic_lit_, shape);
  BuildAhead(&dynamic_lit_, AheadStep(shape), shape.longest_literal);
  Build(dist_lengths, kDistSymbols, kDistPrimaryBits, DistSymbolEntry, &dynamic_dist_);
  lit_ = &dynamic_lit_;
  dist_ = &dynamic_dist_;
  kind_ = Kind::kHuffman;
  return Status::kBlockEnd;
}

Status Decoder::StartStored(std::uint64_t offset) {
  if (!in_->Seek(offset << 3) || !in_->Ensure(4)) return Status::kReadError;
  const std::uint32_t len = in_->Take(16);
  const std::uint32_t nlen = in_->Take(16);
  if (in_->Overrun()) return Status::kInputEnd;
  if ((len ^ 0xFFFF) != nlen) return Status::kCorrupt;
  final_ = false;
  stored_left_ = len;
  kind_ = Kind::kStored;
  return Status::kBlockEnd;
}

Status Decoder::EndBlock() {
  kind_ = Kind::kNone;
  return final_ ? Status::kStreamEnd : Status::kBlockEnd;
}

template <typename Sym>
Status Decoder::Decode(Sym* buf, std::size_t* pos, std::size_t cap) {
  if (kind_ == Kind::kNone) {
    const Status header = ReadHeader();
    if (header != Status::kBlockEnd) return header;
  }
  if (kind_ == Kind::kStored) return DecodeStored(buf, pos, cap);
  return DecodeHuffman(buf, pos, cap);
}

template <typename Sym>
Status Decoder::DecodeStored(Sym* buf, std::size_t* pos, std::size_t cap) {
  while (stored_left_ > 0) {
    if (*pos == cap) return Status::kOutputFull;
    if (in_->Available() == 0) {
      if (in_->AtEnd()) return Status::kInputEnd;
      if (!in_->Ensure(1)) return Status::kReadError;
      continue;
    }
    const std::size_t n = std::min({stored_left_, cap - *pos, in_->Available()});
    const std::uint8_t* from = in_->BytePointer();
    if constexpr (sizeof(Sym) == 1) {
      std::memcpy(buf + *pos, from, n);
    } else {
      std::copy(from, from + n, buf + *pos);
    }
    in_->SkipBytes(n);
    *pos += n;
    stored_left_ -= n;
  }
  return EndBlock();
}

namespace {

// The bit register of the Huffman loop: at least 56 bits after Refill,
// taken from the low end. Only the low 6 bits of count are the count: an
// entry's bits above its first 6 may be subtracted along with them, which
// saves masking them off.
struct BitRegister {
  const std::uint8_t* next;  // first byte not yet in bits
  std::uint64_t bits = 0;
  std::uint32_t count = 0;

  unsigned Count() const { return count & 63; }
  void Refill() {
    std::uint64_t v;
    std::memcpy(&v, next, sizeof v);  // little-endian hosts only
    bits |= v << (count & 63);
    next += (~count & 63) >> 3;
    count |= 56;
  }
  // Takes the bits an entry says it takes.
  void Take(std::uint32_t entry) {
    bits >>= entry & 63;
    count -= entry;
  }
  void Consume(unsigned n) {
    bits >>= n;
    count -= n;
  }
};

// In 16-bit mode, a copy of length at out that may have come from where
// markers lie notes where the last one that carried any ends. Every marker
// lies before last_marker_end, so a copy from at or past it carries none.
template <typename Sym>
inline void NoteMarkers(const Sym* buf, const Sym* out, std::size_t length, std::size_t distance,
                        std::size_t* last_marker_end) {
  if constexpr (sizeof(Sym) == 2) {
    const std::size_t pos = static_cast<std::size_t>(out - buf);
    if (pos - distance >= *last_marker_end) return;
    Sym seen = 0;
    for (std::size_t i = 0; i < length; ++i) seen |= out[i];
    if (seen >= 256) *last_marker_end = pos + length;
  }
}

// Both literals of an entry go out, whether it holds one or two: past a
// single one the room is there, and the next symbol overwrites it.
template <typename Sym>
inline void PutLiterals(Sym* out, std::uint32_t e) {
  if constexpr (sizeof(Sym) == 1) {
    const std::uint16_t both = static_cast<std::uint16_t>(e >> 8);
    std::memcpy(out, &both, sizeof both);  // little-endian hosts only
  } else {
    out[0] = static_cast<Sym>((e >> 8) & 0xFF);
    out[1] = static_cast<Sym>((e >> 16) & 0xFF);
  }
}

// Takes a look-ahead literal (see AheadStep) whose candidate is c, and
// gives the candidate after it. The three it may be come in one entry,
// looked up from the bits as they stood before the literal's, which does
// not wait for c; c's own length picks one by a shift.
template <unsigned kStep>
inline std::uint32_t TakeAhead(BitRegister* r, std::uint32_t c, const std::uint64_t* ahead,
                               std::uint32_t ahead_mask) {
  const std::uint64_t next = ahead[(r->bits >> kStep) & ahead_mask];
  r->Take(c);  // c's length is in its low 6 bits, as in an entry
  return static_cast<std::uint32_t>(next >> ((c >> 6) & 63)) & kCandidateMask;
}

// What the fast loop works on, handed in and back by value so that the
// loop keeps all of it in registers.
template <typename Sym>
struct LoopState {
  Sym* out;
  BitRegister r;
  std::uint32_t e;  // the next literal/length entry, looked up already
  std::size_t last_marker_end;
};

// The fast loop, while the register's bits are all the input's (the refill
// reads 8 bytes ahead: next stays below in_limit) and the output has room
// for the longest match and a literal before it (out stays below
// out_limit). Each round starts with at least 49 bits: two literal entries
// of up to 15 bits each and the lookup after them, or a length (with a
// literal before it, 13 bits in all) and a distance (15 + 13 bits), fit
// without a refill between. (A third literal entry per round took fewer
// instructions but mispredicted more branches, and more time.) It stops
// before an end of block, a bad code or a copy from before the output,
// which the careful step decodes again.
//
// With kStep the table is a look-ahead one whose shortest literal code
// takes kStep bits (HuffmanTable::ahead_step); 0: any table.
template <unsigned kStep, typename Sym>
inline LoopState<Sym> FastLoop(LoopState<Sym> s, Sym* const buf, Sym* const out_limit,
                               const std::uint8_t* const in_limit, const std::uint32_t* const lit,
                               const std::uint32_t lit_mask, const std::uint32_t* const dist,
                               const std::uint64_t* const ahead, const std::uint32_t ahead_mask) {
  Sym* out = s.out;
  BitRegister r = s.r;
  std::uint32_t e = s.e;
  std::size_t last_marker_end = s.last_marker_end;
  for (;;) {
    // The rounds that surely stay within both limits, counted down instead
    // of both limits tested each round (one register more for the rounds'
    // own work): a refill moves next on by at most 7 bytes, a round writes
    // at most kMaxMatch + 1 symbols.
    const std::size_t in_rounds =
        r.next < in_limit ? static_cast<std::size_t>(in_limit - r.next + 6) / 7 : 0;
    const std::size_t out_rounds =
        out < out_limit ? static_cast<std::size_t>(out_limit - out + kMaxMatch) / (kMaxMatch + 1)
                        : 0;
    std::size_t rounds = std::min(in_rounds, out_rounds);
    if (rounds == 0) break;
    do {
      if (e & kLiteralFlag) {
        if constexpr (kStep != 0) {
          // Round after round while literals follow, as many a round as
          // fit in the 56 bits: the codes before the last take up to
          // kStep + 2 bits each, and the last looks up to kStep + kStep + 4
          // bits further.
          constexpr unsigned kPerRound = (56 - (2 * kStep + 4)) / (kStep + 2) + 1;
          std::uint32_t c = CandidateOf(e, kStep);
          for (;;) {
            for (unsigned i = 0; i < kPerRound && (c & kCandidateLiteral); ++i) {
              *out++ = static_cast<Sym>((c >> 12) & 0xFF);
              c = TakeAhead<kStep>(&r, c, ahead, ahead_mask);
            }
            r.Refill();
            if (!(c & kCandidateLiteral) || rounds == 1) break;
            --rounds;
          }
          e = Lookup(lit, r.bits, lit_mask);
          continue;
        }
        r.Take(e);
        PutLiterals(out, e);
        out += LiteralCount(e);
        e = Lookup(lit, r.bits, lit_mask);
        if (e & kLiteralFlag) {
          r.Take(e);
          PutLiterals(out, e);
          out += LiteralCount(e);
          e = Lookup(lit, r.bits, lit_mask);
        }
        r.Refill();
        continue;
      }
      // Lengths whose extra bits did not fit in the table are rare: the
      // careful step decodes them.
      if (e & kSlowFlag) return {out, r, e, last_marker_end};
      const std::uint64_t after_length = r.bits >> (e & 63);
      const std::uint32_t d = Lookup(dist, after_length, kDistMask);
      if (d & kEndOrBad) return {out, r, e, last_marker_end};
      // A literal may come first: it goes out either way, and a match
      // without one overwrites it.
      const std::size_t literal_first = (e >> 25) & 1;
      const std::size_t length = ResolvedLength(e);
      const std::size_t distance = DistanceOf(d, after_length);
      if (distance > static_cast<std::size_t>(out - buf) + literal_first) {
        return {out, r, e, last_marker_end};
      }
      r.Take(e);
      r.Take(d);
      out[0] = static_cast<Sym>((e >> 8) & 0xFF);
      out += literal_first;
      // The next entry before the copy, which does not wait for it: of the
      // 56 bits, at most 41 are taken, and 15 are enough for a lookup.
      e = Lookup(lit, r.bits, lit_mask);
      CopyMatch(out, distance, length);
      NoteMarkers(buf, out, length, distance, &last_marker_end);
      out += length;
      r.Refill();
    } while (--rounds != 0);
  }
  return {out, r, e, last_marker_end};
}

}  // namespace

template <typename Sym>
Status Decoder::DecodeHuffman(Sym* buf, std::size_t* pos_io, std::size_t cap) {
  const std::uint32_t* const lit = lit_->entries.data();
  const std::uint32_t* const dist = dist_->entries.data();
  const std::uint32_t lit_mask = (1u << lit_->primary_bits) - 1;
  Sym* const out_limit = buf + (cap >= kMaxMatch ? cap - kMaxMatch : 0);
  const std::uint8_t* data = nullptr;
  std::size_t end_bit = 0;
  const std::uint8_t* in_limit = nullptr;
  LoopState<Sym> s{buf + *pos_io, BitRegister{nullptr}, 0, last_marker_end};
  BitRegister& r = s.r;
  auto load = [&] {
    data = in_->WindowData();
    end_bit = in_->WindowSize() * 8;
    in_limit = data + (in_->WindowSize() >= 8 ? in_->WindowSize() - 8 : 0);
    r = BitRegister{data + (in_->WindowBit() >> 3)};
    r.Refill();
    r.Consume(in_->WindowBit() & 7);
    s.e = Lookup(lit, r.bits, lit_mask);
  };
  auto position = [&] { return static_cast<std::size_t>(r.next - data) * 8 - r.Count(); };
  load();
  Status status = Status::kInputEnd;
  const std::uint64_t* const ahead = lit_->ahead.data();
  // Used only where ahead_step is set, when the table is not empty.
  const std::uint32_t ahead_mask = static_cast<std::uint32_t>(lit_->ahead.size()) - 1;
  for (;;) {
    switch (lit_->ahead_step) {  // see AheadStep
      case 7:
        s = FastLoop<7>(s, buf, out_limit, in_limit, lit, lit_mask, dist, ahead, ahead_mask);
        break;
      case 8:
        s = FastLoop<8>(s, buf, out_limit, in_limit, lit, lit_mask, dist, ahead, ahead_mask);
        break;
      default:
        s = FastLoop<0>(s, buf, out_limit, in_limit, lit, lit_mask, dist, ahead, ahead_mask);
        break;
    }
    // The careful step: one symbol, near the ends of the input and the
    // output, and wherever the fast loop stopped.
    std::uint32_t e = s.e;
    Sym*& out = s.out;
    if (out > out_limit || cap < kMaxMatch) {
      status = Status::kOutputFull;
      break;
    }
    const bool careful = r.next >= in_limit;
    if (careful && !in_->AtEnd()) {
      in_->SetWindowBit(position());
      if (!in_->Ensure(64 * 1024)) {
        status = Status::kReadError;
        break;
      }
      load();
      continue;
    }
    if (e & kLiteralFlag) {
      r.Take(e);
      if (careful && position() > end_bit) break;
      PutLiterals(out, e);
      out += LiteralCount(e);
      s.e = Lookup(lit, r.bits, lit_mask);
      r.Refill();
      continue;
    }
    if (e & kLiteralFirstFlag) {  // its literal alone, as if it had an entry of its own
      r.Consume((e >> 26) & 15);
      if (careful && position() > end_bit) break;
      *out++ = static_cast<Sym>((e >> 8) & 0xFF);
      s.e = Lookup(lit, r.bits, lit_mask);
      r.Refill();
      continue;
    }
    if (e & kEndFlag) {
      r.Take(e);
      if (careful && position() > end_bit) break;
      kind_ = Kind::kNone;
      status = final_ ? Status::kStreamEnd : Status::kBlockEnd;
      break;
    }
    if (e & kBadFlag) {
      status = Status::kCorrupt;
      break;
    }
    const std::size_t length = LengthOf(e, r.bits);
    r.Take(e);
    const std::uint32_t d = Lookup(dist, r.bits, kDistMask);
    if (d & kEndOrBad) {
      status = Status::kCorrupt;
      break;
    }
    const std::size_t distance = DistanceOf(d, r.bits);
    r.Take(d);
    if (careful && position() > end_bit) break;
    if (distance > static_cast<std::size_t>(out - buf)) {
      status = Status::kCorrupt;  // reaches before anything written
      break;
    }
    CopyMatch(out, distance, length);
    NoteMarkers(buf, out, length, distance, &s.last_marker_end);
    out += length;
    r.Refill();
    s.e = Lookup(lit, r.bits, lit_mask);
  }
  in_->SetWindowBit(position());
  last_marker_end = s.last_marker_end;
  *pos_io = static_cast<std::size_t>(s.out - buf);
  return status;
}

template Status Decoder::Decode(std::uint8_t*, std::size_t*, std::size_t);
template Status Decoder::Decode(std::uint16_t*, std::size_t*, std::size_t);

bool StoredBlockBeginsAt(BitInput* in, std::uint64_t bit, std::uint64_t offset) {
  if (((bit + 3 + 7) >> 3) != offset) return false;
  if (!in->Seek(bit) || !in->Ensure(8)) return false;
  return in->Available() >= 1 && in->Take(3) == 0;
}

namespace {

// The cheap part of the header check, before the full one: the code-length
// code (up to 19 lengths of 3 bits from bit 17 on) must be complete.
bool CodeLengthCodeComplete(BitInput* in, std::uint64_t bit) {
  in->Seek(bit + 13);
  std::uint64_t v = in->Peek();
  const unsigned count = static_cast<unsigned>(v & 15) + 4;
  v >>= 4;
  unsigned sum = 0;
  for (unsigned i = 0; i < count; ++i) {
    if (i == 14) {  // past the first peek's reliable bits
      in->Seek(bit + 17 + 42);
      v = in->Peek();
    }
    const unsigned len = static_cast<unsigned>(v & 7);
    v >>= 3;
    if (len) sum += 128u >> len;
  }
  in->Seek(bit);
  return sum == 128;
}

}  // namespace

std::uint64_t BlockStartCandidates(const std::uint8_t* bytes) {
  std::uint64_t lo;
  std::uint64_t hi;
  std::memcpy(&lo, bytes, sizeof lo);  // little-endian hosts only
  std::memcpy(&hi, bytes + 8, sizeof hi);
  // at(k): bit j is the stream's bit j + k, for the 64 positions at once.
  const auto at = [&](unsigned k) { return k == 0 ? lo : (lo >> k) | (hi << (64 - k)); };
  // A dynamic header: bit 0 clear (not final), bits 1-2 the type 2, and
  // neither HLIT (bits 3-7) nor HDIST (bits 8-12) 30 or 31, whose upper
  // four bits are all set.
  const std::uint64_t dynamic = ~at(0) & ~at(1) & at(2) & ~(at(4) & at(5) & at(6) & at(7)) &
                                ~(at(9) & at(10) & at(11) & at(12));
  // A stored block's length fields at byte j: its first byte the
  // complement of its third. Bytes that are 0 after the XOR mark them, each
  // found exactly (no carry crosses a byte: the high bits are masked off).
  std::uint64_t two_on;
  std::memcpy(&two_on, bytes + 2, sizeof two_on);
  const std::uint64_t x = lo ^ two_on ^ ~std::uint64_t{0};
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7F;
  const std::uint64_t zero_bytes = ~(((x & kLow7) + kLow7) | x) & ~kLow7;
  return dynamic | (zero_bytes >> 7);
}

namespace {

enum class Verdict { kNo, kFound, kReadError };

// Whether a block begins at bit: the full checks, in their order.
Verdict BlockStartAt(BitInput* in, std::uint64_t bit, std::uint64_t from_bit, BlockStart* found) {
  std::uint8_t lit_lengths[kLitSymbols];
  std::uint8_t dist_lengths[kDistSymbols];
  in->Seek(bit);
  const std::uint64_t head = in->Peek();
  // Non-final (bit 0 clear), dynamic (type 2: bits 1-2 are 0, 1),
  // HLIT <= 29, HDIST <= 29.
  if ((head & 7) == 4 && ((head >> 3) & 31) <= 29 && ((head >> 8) & 31) <= 29 &&
      CodeLengthCodeComplete(in, bit)) {
    in->Seek(bit + 3);
    int lit_count = 0;
    int dist_count = 0;
    if (ReadCodeLengths(in, lit_lengths, &lit_count, dist_lengths, &dist_count) ==
            HeaderCheck::kOk &&
        !in->Overrun()) {
      *found = BlockStart{BlockStart::Kind::kDynamic, bit};
      return Verdict::kFound;
    }
    in->Seek(bit);
  }
  // A stored block: its length fields at a byte boundary, the header's
  // three zero bits and zero padding just before it. The header may begin
  // up to 10 bits earlier; all of that must lie in the range, so that the
  // block before it ends in the range too.
  if ((bit & 7) == 0 && bit >= from_bit + 10) {
    // The checks above may have moved the window (near the stream's end
    // they seek past it): bring in the byte before the length fields
    // again. Past the data the window reads as zeros.
    if (!in->Seek(bit - 8) || !in->Ensure(5)) return Verdict::kReadError;
    const std::uint8_t* p = in->BytePointer() + 1;
    const unsigned len = p[0] | (p[1] << 8);
    const unsigned nlen = p[2] | (p[3] << 8);
    if (len != 0 && len == (nlen ^ 0xFFFF) && (p[-1] & 0xE0) == 0) {
      *found = BlockStart{BlockStart::Kind::kStored, bit >> 3};
      return Verdict::kFound;
    }
  }
  return Verdict::kNo;
}

}  // namespace

std::optional<BlockStart> FindBlockStart(BitInput* in, std::uint64_t from_bit,
                                         std::uint64_t to_bit) {
  // Scans in windows; each candidate is checked with the bits alone.
  constexpr std::size_t kLookahead = kMaxHeaderBytes + 8;
  for (std::uint64_t bit = from_bit; bit < to_bit;) {
    // Two bytes before the position stay in the window for the stored check,
    // so that it seldom has to read them in again.
    const std::uint64_t back = bit >= from_bit + 16 ? 16 : 0;
    if (!in->Seek(bit - back) || !in->Ensure(kLookahead * 2)) return std::nullopt;
    const std::uint64_t window_end_bit = (in->WindowBase() + in->WindowSize()) << 3;
    if (in->AtEnd() && bit >= window_end_bit) return std::nullopt;  // past the data
    // Positions whose header lies wholly in the window, or all that remain.
    std::uint64_t stop = to_bit;
    if (!in->AtEnd()) stop = std::min(stop, window_end_bit - (kLookahead << 3));
    if (stop <= bit) stop = bit + 1;
    while (bit < stop) {
      // 64 positions at a time from a byte boundary: the few that pass the
      // cheap tests get the full checks. Where the 16 bytes that takes are
      // not all in the window (a check moved it, or the data ends), one
      // position is checked as it is.
      const std::uint64_t group = bit & ~std::uint64_t{7};
      const std::uint64_t byte = group >> 3;
      const std::uint64_t base = in->WindowBase();
      std::uint64_t candidates;
      std::uint64_t next;
      if (byte >= base && byte + 16 <= base + in->WindowSize()) {
        candidates = BlockStartCandidates(in->WindowData() + (byte - base));
        candidates &= ~std::uint64_t{0} << (bit - group);
        if (stop - group < 64) candidates &= (std::uint64_t{1} << (stop - group)) - 1;
        next = std::min(group + 64, stop);
      } else {
        candidates = std::uint64_t{1} << (bit - group);
        next = bit + 1;
      }
      for (; candidates != 0; candidates &= candidates - 1) {
        const std::uint64_t at = group + static_cast<unsigned>(std::countr_zero(candidates));
        BlockStart found{};
        const Verdict verdict = BlockStartAt(in, at, from_bit, &found);
        if (verdict == Verdict::kFound) return found;
        if (verdict == Verdict::kReadError) return std::nullopt;
      }
      bit = next;
    }
  }
  return std::nullopt;
}

}  // namespace flate
