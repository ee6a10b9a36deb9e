// backend.h against whichever backend the build chose: the CRC-32 that ZIP
// records, and the Inflater's calling contract that the stream relies on,
// whatever sizes of input and output the caller hands it.
#include "deflate/backend.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "deflate/decoder.h"
#include "support/deflate_writer.h"
#include "zip_test_util.h"

namespace {

using flate::Inflater;

// Bit by bit, as ZIP defines the checksum: reflected polynomial 0xEDB88320,
// register preset to all ones and inverted at the end.
std::uint32_t ReferenceCrc32(std::string_view data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

TEST(Crc32, MatchesTheZipChecksumWholeAndInPieces) {
  const std::string big = ziptest::RandomBytes(100003, 7);
  const struct {
    const char* name;
    std::string data;
    std::uint32_t expected;
  } cases[] = {
      {"empty", "", 0},
      {"check string", "123456789", 0xCBF43926u},
      {"odd-sized random data", big, ReferenceCrc32(big)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(flate::Crc32(0, c.data.data(), c.data.size()), c.expected);
    // Pieces of every alignment and length, as Read hands them to it.
    for (std::size_t piece : {1u, 3u, 64u, 4099u}) {
      std::uint32_t crc = 0;
      for (std::size_t at = 0; at < c.data.size(); at += piece) {
        crc = flate::Crc32(crc, c.data.data() + at, std::min(piece, c.data.size() - at));
      }
      EXPECT_EQ(crc, c.expected) << "pieces of " << piece;
    }
  }
}

struct Fed {
  std::string out;
  Inflater::Status last = Inflater::Status::kOk;
  std::uint64_t corrupt_offset = 0;
};

// Feeds compressed in pieces of in_piece bytes and takes output in pieces of
// out_piece bytes, the way zip.cpp drives the decoder, until the stream
// ends or fails. Fails the test when the decoder breaks the contract.
// From byte `at` on, into an inflater made (and maybe resumed) already.
Fed FeedFrom(Inflater* inflater, const std::string& compressed, std::size_t at,
             std::size_t in_piece, std::size_t out_piece) {
  Fed fed;
  std::string buffer(out_piece, '\0');
  for (;;) {
    std::size_t offered = std::min(in_piece, compressed.size() - at);
    std::size_t consumed = 0;
    std::size_t produced = 0;
    fed.last = inflater->Inflate(reinterpret_cast<const std::uint8_t*>(compressed.data()) + at,
                                 offered, &consumed, reinterpret_cast<std::uint8_t*>(buffer.data()),
                                 buffer.size(), &produced);
    EXPECT_LE(consumed, offered);
    EXPECT_LE(produced, buffer.size());
    at += consumed;
    fed.out.append(buffer.data(), produced);
    if (fed.last == Inflater::Status::kCorrupt) {
      fed.corrupt_offset = inflater->TotalIn();
      return fed;
    }
    if (fed.last == Inflater::Status::kStreamEnd) return fed;
    // No progress with input on offer would read as damage.
    if (produced == 0 && consumed == 0) {
      EXPECT_EQ(offered, 0u) << "stalled with input at " << at;
      return fed;  // no input left and no final block
    }
  }
}

Fed Feed(const std::string& compressed, std::size_t in_piece, std::size_t out_piece,
         bool zlib = false) {
  std::unique_ptr<Inflater> inflater = zlib ? flate::CreateZlibInflater() : Inflater::Create();
  EXPECT_NE(inflater, nullptr);
  if (!inflater) return {};
  return FeedFrom(inflater.get(), compressed, 0, in_piece, out_piece);
}

TEST(Inflater, DecodesTheSameWhateverThePieceSizes) {
  const std::string text = ziptest::Words(300000, 11);
  const std::string noise = ziptest::RandomBytes(200000, 12);  // stored blocks
  const std::string small = ziptest::Words(20000, 13);
  const struct {
    const char* name;
    const std::string& data;
    std::size_t in_piece;
    std::size_t out_piece;
  } cases[] = {
      {"text, whole input, large output", text, SIZE_MAX, 1 << 20},
      {"text, byte-sized input", text, 1, 64 * 1024},
      {"text, odd pieces both ways", text, 7, 333},
      {"stored blocks, small pieces", noise, 5, 1000},
      {"stored blocks, whole input, byte-sized output", small, SIZE_MAX, 1},
      {"byte by byte", small, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string compressed = testzip::Deflate(c.data);
    Fed fed = Feed(compressed, c.in_piece, c.out_piece);
    EXPECT_EQ(fed.last, Inflater::Status::kStreamEnd);
    EXPECT_TRUE(fed.out == c.data) << fed.out.size() << " of " << c.data.size() << " bytes";
  }
}

TEST(Inflater, DamagedStreamsReportCorruptWithinTheInput) {
  const struct {
    const char* name;
    std::string compressed;
  } cases[] = {
      // Final block of the reserved type 3.
      {"reserved block type", std::string("\x07\x00\x00\x00", 4)},
      {"stored block lengths disagree", std::string("\x01\x05\x00\x00\x00hello", 10)},
      // Fixed-code block whose first symbol copies from distance 1: nothing
      // has been written yet to copy from.
      {"distance before the start", std::string("\x03\x02\x00", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t in_piece : {std::size_t{1}, SIZE_MAX}) {
      Fed fed = Feed(c.compressed, in_piece, 4096);
      EXPECT_EQ(fed.last, Inflater::Status::kCorrupt) << "pieces of " << in_piece;
      EXPECT_LE(fed.corrupt_offset, c.compressed.size());
    }
  }
}

// Where each block of a sound stream but the last ends: its bit, and the
// output before it.
std::vector<std::pair<std::uint64_t, std::size_t>> BlockEnds(const std::string& compressed) {
  std::vector<std::pair<std::uint64_t, std::size_t>> ends;
  const std::vector<testzip::BlockSpan> blocks = testzip::Blocks(compressed);
  EXPECT_FALSE(blocks.empty());
  for (std::size_t i = 0; i + 1 < blocks.size(); ++i) {
    ends.emplace_back(blocks[i].end_bit, blocks[i].output_end);
  }
  return ends;
}

// The multi-core decoder hands a stream to the backend at a block boundary
// with the window: from every boundary, in odd pieces, each backend must
// write exactly what zlib's whole-stream decode writes past it.
TEST(Inflater, ResumesAtEveryBlockBoundary) {
  const std::string text = ziptest::Words(400000, 31);
  const struct {
    const char* name;
    std::string compressed;
  } cases[] = {
      {"text, fast (blocks end at any bit)", testzip::Deflate(text, true, 1)},
      {"random words, default level", testzip::Deflate(testzip::RandomWords(400000, 33))},
      {"stored blocks", testzip::Deflate(ziptest::RandomBytes(200000, 32))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string whole = testzip::InflateReference(c.compressed).data;
    const auto ends = BlockEnds(c.compressed);
    EXPECT_GE(ends.size(), 3u);
    for (const auto& [bit, output] : ends) {
      SCOPED_TRACE("bit " + std::to_string(bit));
      const unsigned used = bit % 8;
      const auto byte = static_cast<std::uint8_t>(c.compressed[bit / 8]);
      const auto* window = reinterpret_cast<const std::uint8_t*>(whole.data());
      for (bool zlib : {false, true}) {
        std::unique_ptr<Inflater> inflater =
            zlib ? flate::CreateZlibInflater() : Inflater::Create();
        ASSERT_NE(inflater, nullptr);
        ASSERT_TRUE(inflater->Resume(static_cast<std::uint8_t>(byte >> used),
                                     used == 0 ? 0 : 8 - used, window, output));
        const Fed fed =
            FeedFrom(inflater.get(), c.compressed, bit / 8 + (used == 0 ? 0 : 1), 4099, 7777);
        EXPECT_EQ(fed.last, Inflater::Status::kStreamEnd) << (zlib ? "zlib" : "backend");
        EXPECT_TRUE(fed.out == whole.substr(output)) << (zlib ? "zlib" : "backend");
      }
    }
  }
}

// The N of "before offset N" is zlib's count of input taken when it finds
// the damage: the same whatever pieces it is fed in and takes out, so that
// one definition holds for every path that asks zlib for its answer.
TEST(ZlibInflater, DamageOffsetDoesNotDependOnThePieces) {
  const std::string text = ziptest::Words(300000, 5);
  const std::string compressed = testzip::Deflate(text);
  for (std::size_t at : {compressed.size() / 5, compressed.size() / 2, compressed.size() - 40}) {
    for (int flip : {0x01, 0x20, 0xFF}) {
      std::string damaged = compressed;
      damaged[at] = static_cast<char>(damaged[at] ^ flip);
      const Fed whole = Feed(damaged, SIZE_MAX, 1 << 20, true);
      if (whole.last != Inflater::Status::kCorrupt) continue;
      SCOPED_TRACE("byte " + std::to_string(at) + " ^ " + std::to_string(flip));
      for (const auto& [in_piece, out_piece] :
           {std::pair{std::size_t{1}, std::size_t{1}}, std::pair{std::size_t{7}, std::size_t{300}},
            std::pair{std::size_t{256 * 1024}, std::size_t{256 * 1024}}}) {
        const Fed fed = Feed(damaged, in_piece, out_piece, true);
        EXPECT_EQ(fed.corrupt_offset, whole.corrupt_offset) << in_piece << "/" << out_piece;
        EXPECT_TRUE(fed.out == whole.out);
      }
    }
  }
}

}  // namespace
