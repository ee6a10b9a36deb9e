// Deflate decoding as the format defines it: blocks stored, with fixed
// Huffman codes, or with codes sent in the block header; literals, and
// copies of up to 258 symbols from up to 32 KiB back.
#include "deflate/decoder.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace flate {
namespace {

// Table entries: bits 0-3 code length (for a subtable link: the primary
// bits), bits 4-7 extra bits to read after the code (for a subtable link:
// its index bits), bits 8-11 the kind, bits 16-31 the value.
// A literal entry holds one literal, or two (first in the low byte) whose
// codes together fit the primary bits; its extra-bits field says how many,
// its code length is theirs added. One path for both keeps the decoding
// loop's branches predictable.
enum EntryKind : std::uint32_t {
  kLiteral = 0,
  kLengthOrDistance = 1,
  kEnd = 2,
  kLink = 3,
  kBad = 4
};

constexpr std::uint32_t MakeEntry(std::uint32_t kind, std::uint32_t value, std::uint32_t extra) {
  return (value << 16) | (kind << 8) | (extra << 4);
}
inline unsigned CodeLength(std::uint32_t e) { return e & 15; }
inline unsigned ExtraBits(std::uint32_t e) { return (e >> 4) & 15; }
inline std::uint32_t KindOf(std::uint32_t e) { return (e >> 8) & 15; }
inline std::uint32_t ValueOf(std::uint32_t e) { return e >> 16; }

constexpr unsigned kLitPrimaryBits = 13;
constexpr unsigned kDistPrimaryBits = 8;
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
  if (symbol < 256) return MakeEntry(kLiteral, static_cast<std::uint32_t>(symbol), 1);
  if (symbol == 256) return MakeEntry(kEnd, 0, 0);
  if (symbol <= 285) {
    return MakeEntry(kLengthOrDistance, kLengthBase[symbol - 257], kLengthExtra[symbol - 257]);
  }
  return MakeEntry(kBad, 0, 0);  // 286 and 287 take part in the code but never occur
}

std::uint32_t DistSymbolEntry(int symbol) {
  if (symbol < 30) return MakeEntry(kLengthOrDistance, kDistBase[symbol], kDistExtra[symbol]);
  return MakeEntry(kBad, 0, 0);  // 30 and 31 likewise
}

unsigned Reverse(unsigned code, unsigned length) {
  unsigned r = 0;
  for (unsigned i = 0; i < length; ++i) {
    r = (r << 1) | (code & 1);
    code >>= 1;
  }
  return r;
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
  unsigned max_length = 0;
  for (int s = 0; s < n; ++s) {
    ++count[lengths[s]];
    max_length = std::max<unsigned>(max_length, lengths[s]);
  }
  count[0] = 0;
  unsigned next[kMaxCodeLength + 2] = {};
  unsigned code = 0;
  for (unsigned len = 1; len <= kMaxCodeLength; ++len) {
    code = (code + count[len - 1]) << 1;
    next[len] = code;
  }
  const unsigned sub_bits = max_length > primary_bits ? max_length - primary_bits : 0;
  const std::size_t primary_size = std::size_t{1} << primary_bits;
  table->primary_bits = primary_bits;
  table->entries.assign(primary_size, MakeEntry(kBad, 0, 0) | 1);
  for (int s = 0; s < n; ++s) {
    const unsigned len = lengths[s];
    if (len == 0) continue;
    const unsigned r = Reverse(next[len]++, len);
    const std::uint32_t entry = symbol_entry(s) | len;
    if (len <= primary_bits) {
      for (std::size_t i = r; i < primary_size; i += std::size_t{1} << len)
        table->entries[i] = entry;
      continue;
    }
    const std::size_t slot = r & (primary_size - 1);
    std::uint32_t link = table->entries[slot];
    if (KindOf(link) != kLink) {
      const std::size_t offset = table->entries.size();
      table->entries.resize(offset + (std::size_t{1} << sub_bits), MakeEntry(kBad, 0, 0) | 1);
      link = MakeEntry(kLink, static_cast<std::uint32_t>(offset), sub_bits) | primary_bits;
      table->entries[slot] = link;
    }
    const std::size_t offset = ValueOf(link);
    for (std::size_t i = r >> primary_bits; i < (std::size_t{1} << sub_bits);
         i += std::size_t{1} << (len - primary_bits)) {
      table->entries[offset + i] = entry;
    }
  }
}

// The primary table's index bits for a code: up to `limit`, and no more
// than its longest code needs. A block with few symbols then builds a table
// of a few entries instead of thousands: a stream of many small blocks
// costs its header reads, not a full table each.
unsigned PrimaryBits(const std::uint8_t* lengths, int n, unsigned limit) {
  const unsigned longest = *std::max_element(lengths, lengths + n);
  return std::clamp(longest, 1u, limit);
}

// Where a literal's code leaves room in the primary bits for a second
// literal's whole code, one lookup yields both.
// Goes from the top down: the second code's entry, at i >> used, lies
// below i and still holds a single literal.
void PairLiterals(HuffmanTable* table) {
  std::uint32_t* const single = table->entries.data();
  for (std::size_t i = std::size_t{1} << table->primary_bits; i-- > 0;) {
    const std::uint32_t first = single[i];
    if (KindOf(first) != kLiteral) continue;
    const unsigned used = CodeLength(first);
    const std::uint32_t second = single[i >> used];
    if (KindOf(second) != kLiteral || used + CodeLength(second) > table->primary_bits) continue;
    table->entries[i] = MakeEntry(kLiteral, ValueOf(first) | (ValueOf(second) << 8), 2) |
                        (used + CodeLength(second));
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
    Build(lengths, kLitSymbols, kLitPrimaryBits, LitSymbolEntry, &lit);
    PairLiterals(&lit);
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
      [](int s) { return MakeEntry(kLiteral, static_cast<std::uint32_t>(s), 0); }, &cl_table);

  std::uint8_t lengths[286 + 30];
  const int total = hlit + hdist;
  for (int i = 0; i < total;) {
    if (in->Overrun()) return HeaderCheck::kInputEnd;
    const std::uint32_t e = cl_table.entries[in->Peek() & 127];
    in->Skip(CodeLength(e));
    const unsigned symbol = ValueOf(e);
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
  constexpr std::size_t kStep = 8 / sizeof(Sym);
  if (distance >= kStep) {
    // Eight bytes at a time, each step reading what lies at least eight
    // bytes back, so overlapping copies come out right. Up to seven bytes
    // past the match are written: the buffer has kCopySlack to spare.
    for (std::size_t i = 0; i < length; i += kStep) std::memcpy(out + i, from + i, 8);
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
  Build(lit_lengths, kLitSymbols, PrimaryBits(lit_lengths, kLitSymbols, kLitPrimaryBits),
        LitSymbolEntry, &dynamic_lit_);
  PairLiterals(&dynamic_lit_);
  Build(dist_lengths, kDistSymbols, PrimaryBits(dist_lengths, kDistSymbols, kDistPrimaryBits),
        DistSymbolEntry, &dynamic_dist_);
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

// The bit register of the Huffman loop: at least 56 bits after Refill,
// taken from the low end.
struct BitRegister {
  const std::uint8_t* next;  // first byte not yet in bits
  std::uint64_t bits = 0;
  unsigned count = 0;

  void Refill() {
    std::uint64_t v;
    std::memcpy(&v, next, sizeof v);  // little-endian hosts only
    bits |= v << count;
    next += (63 - count) >> 3;
    count |= 56;
  }
  void Consume(unsigned n) {
    bits >>= n;
    count -= n;
  }
};

template <typename Sym>
Status Decoder::DecodeHuffman(Sym* buf, std::size_t* pos_io, std::size_t cap) {
  // A literal/length code with its extra bits and a distance code with its
  // extra bits take at most 48 bits: one refill per symbol. Everything the
  // loop reads lives in locals: stores to the output could alias fields of
  // the input or the tables and force reloads.
  std::size_t pos = *pos_io;
  const std::uint32_t* const lit = lit_->entries.data();
  const std::uint32_t* const dist = dist_->entries.data();
  const unsigned lit_bits = lit_->primary_bits;
  const unsigned dist_bits = dist_->primary_bits;
  const std::uint32_t lit_mask = (1u << lit_bits) - 1;
  const std::uint32_t dist_mask = (1u << dist_bits) - 1;
  const std::uint8_t* data = nullptr;
  std::size_t end_bit = 0;
  const std::uint8_t* fast_end = nullptr;
  BitRegister r{nullptr};
  auto load = [&] {
    data = in_->WindowData();
    end_bit = in_->WindowSize() * 8;
    fast_end = data + (in_->WindowSize() >= 8 ? in_->WindowSize() - 8 : 0);
    r = BitRegister{data + (in_->WindowBit() >> 3)};
    r.Refill();
    r.Consume(in_->WindowBit() & 7);
  };
  auto position = [&] { return static_cast<std::size_t>(r.next - data) * 8 - r.count; };
  // The next literal/length entry is looked up before the refill that
  // follows a symbol: at least 41 bits are left then, more than a code
  // needs, and the lookup need not wait for the refill's load.
  auto next_entry = [&] {
    std::uint32_t e = lit[r.bits & lit_mask];
    if (KindOf(e) == kLink)
      e = lit[ValueOf(e) + ((r.bits >> lit_bits) & ((1u << ExtraBits(e)) - 1))];
    return e;
  };
  load();
  std::uint32_t e = next_entry();
  Status status = Status::kInputEnd;
  for (;;) {
    if (cap - pos < kMaxMatch) {
      status = Status::kOutputFull;
      break;
    }
    const bool careful = r.next >= fast_end;
    if (careful && !in_->AtEnd()) {
      in_->SetWindowBit(position());
      if (!in_->Ensure(64 * 1024)) {
        status = Status::kReadError;
        break;
      }
      load();
      e = next_entry();
      continue;
    }
    const std::uint32_t kind = KindOf(e);
    if (kind == kLiteral) {
      r.Consume(CodeLength(e));
      if (careful && position() > end_bit) break;
      // Both bytes always: past a single literal the room is there, and
      // the next symbol overwrites it.
      buf[pos] = static_cast<Sym>(ValueOf(e) & 0xFF);
      buf[pos + 1] = static_cast<Sym>(ValueOf(e) >> 8);
      pos += ExtraBits(e);
      e = next_entry();
      r.Refill();
      continue;
    }
    if (kind == kEnd) {
      r.Consume(CodeLength(e));
      if (careful && position() > end_bit) break;
      kind_ = Kind::kNone;
      status = final_ ? Status::kStreamEnd : Status::kBlockEnd;
      break;
    }
    if (kind != kLengthOrDistance) {
      status = Status::kCorrupt;
      break;
    }
    r.Consume(CodeLength(e));
    const std::size_t length = ValueOf(e) + (r.bits & ((1u << ExtraBits(e)) - 1));
    r.Consume(ExtraBits(e));
    e = dist[r.bits & dist_mask];
    if (KindOf(e) == kLink)
      e = dist[ValueOf(e) + ((r.bits >> dist_bits) & ((1u << ExtraBits(e)) - 1))];
    if (KindOf(e) != kLengthOrDistance) {
      status = Status::kCorrupt;
      break;
    }
    r.Consume(CodeLength(e));
    const std::size_t distance = ValueOf(e) + (r.bits & ((1u << ExtraBits(e)) - 1));
    r.Consume(ExtraBits(e));
    if (careful && position() > end_bit) break;
    if (distance > pos) {
      status = Status::kCorrupt;  // reaches before anything written
      break;
    }
    CopyMatch(buf + pos, distance, length);
    if constexpr (sizeof(Sym) == 2) {
      Sym seen = 0;
      for (std::size_t i = 0; i < length; ++i) seen |= buf[pos + i];
      if (seen >= 256) last_marker_end = pos + length;
    }
    pos += length;
    r.Refill();
    e = next_entry();
  }
  in_->SetWindowBit(position());
  *pos_io = pos;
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

std::optional<BlockStart> FindBlockStart(BitInput* in, std::uint64_t from_bit,
                                         std::uint64_t to_bit) {
  // Scans in windows; each candidate is checked with the bits alone.
  constexpr std::size_t kLookahead = kMaxHeaderBytes + 8;
  std::uint8_t lit_lengths[kLitSymbols];
  std::uint8_t dist_lengths[kDistSymbols];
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
    for (; bit < stop; ++bit) {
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
          return BlockStart{BlockStart::Kind::kDynamic, bit};
        }
        in->Seek(bit);
      }
      // A stored block: its length fields at a byte boundary, the header's
      // three zero bits and zero padding just before it. The header may
      // begin up to 10 bits earlier; all of that must lie in the range, so
      // that the block before it ends in the range too.
      if ((bit & 7) == 0 && bit >= from_bit + 10) {
        // The checks above may have moved the window (near the stream's
        // end they seek past it): bring in the byte before the length
        // fields again. Past the data the window reads as zeros.
        if (!in->Seek(bit - 8) || !in->Ensure(5)) return std::nullopt;
        const std::uint8_t* p = in->BytePointer() + 1;
        const unsigned len = p[0] | (p[1] << 8);
        const unsigned nlen = p[2] | (p[3] << 8);
        if (len != 0 && len == (nlen ^ 0xFFFF) && (p[-1] & 0xE0) == 0) {
          return BlockStart{BlockStart::Kind::kStored, bit >> 3};
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace flate
