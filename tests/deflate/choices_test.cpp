// The multi-core decoder's choices, read from the counters build's counts
// (sys/counters.h): which streams it hands to the backend and when, and
// that a start which only looks like a block start costs no chunk. Built
// by the counters preset only; the answer itself is checked against zlib
// as everywhere.
#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <string>

#include "deflate/inflate.h"
#include "support/deflate_writer.h"
#include "sys/counters.h"
#include "zip_test_util.h"

namespace {

std::string DecodeAll(const std::string& compressed, const flate::Options& options) {
  std::unique_ptr<flate::Stream> stream;
  EXPECT_TRUE(
      flate::Stream::Open(testzip::ReaderOf(compressed), compressed.size(), options, &stream).ok());
  if (!stream) return "";
  std::string out;
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    std::size_t got = 0;
    const sys::Error err =
        stream->Read(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size(), &got);
    EXPECT_TRUE(err.ok()) << err.message();
    if (!err.ok() || got == 0) return out;
    out.append(buffer.data(), got);
  }
}

// Bytes from 32 letters: Huffman-coded literals, output about 1.6 times
// the input, which the workers decode.
std::string Letters(std::size_t size, std::uint32_t seed) {
  std::string out = ziptest::RandomBytes(size, seed);
  for (char& c : out) c = static_cast<char>('A' + (static_cast<unsigned char>(c) & 31));
  return out;
}

TEST(Choices, TheStreamsStartDecidesWhetherWorkersRun) {
  const std::string letters = Letters(600000, 1);
  const struct {
    const char* name;
    std::string data;
    bool ratio_check;
    std::uint64_t ratio_hand_overs;
    std::uint64_t least_followed;
  } cases[] = {
      {"text goes to the backend", ziptest::Words(600000, 2), true, 1, 0},
      {"stored blocks go to the backend", ziptest::RandomBytes(600000, 3), true, 1, 0},
      {"literal-heavy data stays on the workers", letters, true, 0, 10},
      {"without the check, text stays too", ziptest::Words(600000, 2), false, 0, 1},
  };
  for (const auto& c : cases) {
    for (bool inline_chunks : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (inline_chunks ? ", inline" : ", threads"));
      const std::string compressed = testzip::Deflate(c.data, true, 1);
      const flate::Options options{
          .workers = 2,
          .parallel = {
              .chunk_size = 20000, .ratio_check = c.ratio_check, .inline_chunks = inline_chunks}};
      counters::Reset();
      EXPECT_TRUE(DecodeAll(compressed, options) == c.data);
      EXPECT_EQ(counters::Get(counters::kHandOverRatio), c.ratio_hand_overs);
      if (c.ratio_hand_overs > 0) {
        EXPECT_EQ(counters::Get(counters::kChunkFollowed), 0u);
      } else if (inline_chunks) {
        EXPECT_GE(counters::Get(counters::kChunkFollowed), c.least_followed);
      }
    }
  }
}

// Fixed-code blocks only: no worker finds a start, and once the calling
// thread has passed two chunks and decoded four chunks' worth by itself,
// the backend takes over where it stands.
TEST(Choices, NothingToFollowHandsTheStreamToTheBackend) {
  const std::string data = Letters(300000, 4);
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_FIXED), Z_OK);
  std::string compressed(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(compressed.data());
  z.avail_out = static_cast<uInt>(compressed.size());
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  compressed.resize(z.total_out);
  deflateEnd(&z);
  for (bool inline_chunks : {false, true}) {
    SCOPED_TRACE(inline_chunks ? "inline" : "threads");
    const flate::Options options{
        .workers = 2,
        .parallel = {.chunk_size = 4096, .ratio_check = false, .inline_chunks = inline_chunks}};
    counters::Reset();
    EXPECT_TRUE(DecodeAll(compressed, options) == data);
    EXPECT_EQ(counters::Get(counters::kHandOverAlone), 1u);
    EXPECT_EQ(counters::Get(counters::kChunkFollowed), 0u);
    // Handed over early: the calling thread decoded a small part alone.
    EXPECT_LT(counters::Get(counters::kBytesAlone), data.size() / 4);
  }
}

// A stored block whose payload holds bytes that look like the next stored
// block's header (length fields that agree): a search from inside the
// payload finds them before the real boundary. Their block decodes whole,
// then what follows is damage (a reserved block type) or a final block
// that ends before the data does; neither start may stand.
std::string FalseStoredStarts(const std::string& literals_stream, std::string* data) {
  std::string out;
  for (int unit = 0; unit < 24; ++unit) {
    out += literals_stream;
    std::string payload = ziptest::RandomBytes(3000, 100 + unit);
    for (std::size_t at = 200; at + 40 < payload.size(); at += 400) {
      // Header byte, LEN 16, NLEN, 16 bytes, then the next "header".
      std::string fake("\x00\x10\x00\xEF\xFF", 5);
      fake += std::string(16, 'x');
      fake += unit % 2 ? std::string("\x07", 1) : std::string("\x03\x00", 2);
      payload.replace(at, fake.size(), fake);
    }
    out += std::string("\x00", 1);  // a stored block, not final
    out += static_cast<char>(payload.size() & 0xFF);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(~payload.size() & 0xFF);
    out += static_cast<char>((~payload.size() >> 8) & 0xFF);
    out += payload;
    *data += payload;
  }
  return out;
}

TEST(Choices, StartsThatOnlyLookLikeBlocksCostNoChunk) {
  const std::string letters = Letters(8000, 5);
  // Whole blocks that end in a full flush: they join with anything after.
  const std::string literals_stream = testzip::Deflate(letters, false, 1);
  std::string data;
  std::string compressed;
  for (int round = 0; round < 3; ++round) {
    std::string part;
    compressed += FalseStoredStarts(literals_stream, &part);
    for (int unit = 0; unit < 24; ++unit) data += letters + part.substr(unit * 3000, 3000);
  }
  compressed += testzip::Deflate(letters, true, 1);
  data += letters;
  ASSERT_TRUE(testzip::InflateReference(compressed).data == data);
  // Chunks of a few units of blocks: each has a real start to find.
  for (std::size_t chunk : {1777u, 4096u}) {
    SCOPED_TRACE("chunks of " + std::to_string(chunk));
    const flate::Options options{
        .workers = 2,
        .parallel = {.chunk_size = chunk, .ratio_check = false, .inline_chunks = true}};
    counters::Reset();
    EXPECT_TRUE(DecodeAll(compressed, options) == data);
    EXPECT_EQ(counters::Get(counters::kChunkLostFalseStart), 0u);
    EXPECT_GT(counters::Get(counters::kRetry), 0u);  // the fakes were found, and passed over
    EXPECT_GT(counters::Get(counters::kChunkFollowed), 20u);
    EXPECT_EQ(counters::Get(counters::kHandOverAlone), 0u);
  }
}

// Stored blocks whose payload is one false stored header after another
// (00 | 00 FF | FF 00: a length of 65,280 that agrees with its complement),
// each leading 64 KiB on to the reserved block type 07: every start found
// copies 64 KiB, then fails. A chunk gives up after a bounded amount of
// such work instead of trying each one (tens of thousands per chunk).
TEST(Choices, StartsThatFailCostAChunkABoundedAmount) {
  std::string payload;
  for (int i = 0; i < 10922; ++i) payload += std::string("\x00\x00\xFF\xFF\x00\x07", 6);
  payload += '\x07';  // 65,533 bytes: a landing past the next header is a 07 too
  std::string compressed;
  std::string data;
  for (int block = 0; block < 12; ++block) {
    const std::size_t n = payload.size();
    compressed += std::string("\x00", 1);
    compressed += {static_cast<char>(n & 0xFF), static_cast<char>(n >> 8),
                   static_cast<char>(~n & 0xFF), static_cast<char>((~n >> 8) & 0xFF)};
    compressed += payload;
    data += payload;
  }
  compressed += std::string("\x01\x00\x00\xFF\xFF", 5);
  ASSERT_TRUE(testzip::InflateReference(compressed).data == data);
  const flate::Options options{
      .workers = 2,
      .parallel = {.chunk_size = 256 * 1024, .ratio_check = false, .inline_chunks = true}};
  counters::Reset();
  EXPECT_TRUE(DecodeAll(compressed, options) == data);
  EXPECT_GT(counters::Get(counters::kRetry), 0u);
  EXPECT_LT(counters::Get(counters::kRetry), 100u);
}

}  // namespace
