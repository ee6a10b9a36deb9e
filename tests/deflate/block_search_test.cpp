// The block search: its cheap first pass over 64 positions at a time, and
// the search as a whole on real streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "deflate/decoder.h"
#include "support/deflate_writer.h"
#include "support/zip_writer.h"
#include "zip_test_util.h"

namespace {

// The first pass must pass every position that meets its tests, or the
// search would step over real block starts: each position checked bit by
// bit against the same tests, on random bytes and on bytes made to pass.
TEST(BlockSearch, FirstPassKeepsEveryPositionItsTestsPass) {
  std::mt19937 random(7);
  for (int round = 0; round < 20000; ++round) {
    std::uint8_t bytes[16];
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    if (round % 4 == 1) {  // a stored block's length fields at byte round % 8
      const unsigned j = (round / 4) % 8;
      bytes[j + 2] = static_cast<std::uint8_t>(~bytes[j]);
    }
    if (round % 4 == 2) {  // a dynamic header's first 13 bits at bit round % 64
      const unsigned at = (round / 4) % 64;
      const std::uint64_t head = 4 | ((random() % 30) << 3) | ((random() % 30) << 8);
      for (unsigned i = 0; i < 13; ++i) {
        const unsigned bit = at + i;
        bytes[bit / 8] = static_cast<std::uint8_t>((bytes[bit / 8] & ~(1u << (bit % 8))) |
                                                   (((head >> i) & 1) << (bit % 8)));
      }
    }
    const auto bit = [&](unsigned i) { return (bytes[i / 8] >> (i % 8)) & 1u; };
    std::uint64_t expected = 0;
    for (unsigned at = 0; at < 64; ++at) {
      std::uint64_t head = 0;
      for (unsigned i = 0; i < 13; ++i) head |= std::uint64_t{bit(at + i)} << i;
      const bool dynamic = (head & 7) == 4 && ((head >> 3) & 31) <= 29 && ((head >> 8) & 31) <= 29;
      const bool stored = at % 8 == 0 && (bytes[at / 8] ^ bytes[at / 8 + 2]) == 0xFF;
      if (dynamic || stored) expected |= std::uint64_t{1} << at;
    }
    ASSERT_EQ(flate::BlockStartCandidates(bytes), expected) << "round " << round;
  }
}

// Where each dynamic block of a sound stream begins.
std::vector<std::uint64_t> DynamicBlockStarts(const std::string& compressed) {
  std::vector<std::uint64_t> starts;
  const flate::ReadFn read = testzip::ReaderOf(compressed);
  flate::BitInput in(read, compressed.size(), compressed.size());
  for (const testzip::BlockSpan& block : testzip::Blocks(compressed)) {
    EXPECT_TRUE(in.Seek(block.begin_bit));
    if ((in.Peek() & 7) == 4) starts.push_back(block.begin_bit);  // non-final, type 2
  }
  return starts;
}

// From a block's first bit, the search finds that bit.
TEST(BlockSearch, FindsEveryDynamicBlockStartOfARealStream) {
  const std::string compressed = testzip::Deflate(testzip::RandomWords(1000000, 5), true, 1);
  const std::vector<std::uint64_t> starts = DynamicBlockStarts(compressed);
  ASSERT_GE(starts.size(), 8u);
  const flate::ReadFn read = testzip::ReaderOf(compressed);
  flate::BitInput in(read, compressed.size(), 64 * 1024);
  for (std::uint64_t start : starts) {
    const auto found = flate::FindBlockStart(&in, start, compressed.size() * 8);
    ASSERT_TRUE(found.has_value()) << "block at bit " << start;
    EXPECT_EQ(found->kind, flate::BlockStart::Kind::kDynamic);
    EXPECT_EQ(found->position, start);
  }
}

// A search over a long range finds the first position a search of that
// position alone finds: none is stepped over where the 64-position groups,
// the range's ends or the input window's end fall (a small window here,
// so that the search crosses its end hundreds of times).
TEST(BlockSearch, LongSearchesFindTheFirstPositionThatPassesAlone) {
  const std::string compressed = testzip::Deflate(testzip::RandomWords(1000000, 9), true, 1);
  const std::uint64_t end = std::min<std::uint64_t>(compressed.size() * 8, 1500000);
  const flate::ReadFn read = testzip::ReaderOf(compressed);
  flate::BitInput in(read, compressed.size(), 2100);
  std::vector<std::uint64_t> passing;  // dynamic headers: one position alone never finds stored
  for (std::uint64_t bit = 0; bit < end; ++bit) {
    const auto alone = flate::FindBlockStart(&in, bit, bit + 1);
    if (!alone) continue;
    ASSERT_EQ(alone->position, bit);
    passing.push_back(bit);
  }
  ASSERT_GE(passing.size(), 8u);
  for (std::uint64_t from = 0; from < end; from += 331) {
    const auto next = std::lower_bound(passing.begin(), passing.end(), from);
    const auto found = flate::FindBlockStart(&in, from, end);
    if (found && found->kind == flate::BlockStart::Kind::kStored) {
      EXPECT_TRUE(next == passing.end() || found->position * 8 < *next) << "from " << from;
      continue;
    }
    ASSERT_EQ(found.has_value(), next != passing.end()) << "from " << from;
    if (found) {
      EXPECT_EQ(found->position, *next) << "from " << from;
    }
  }
}

}  // namespace
