// The engine's one answer: every stream, sound or damaged, decoded every
// way it can be (calling thread, workers with small chunks, read in small
// and large pieces) gives zlib's bytes and zlib's error, offset included.
#include "deflate/inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "support/deflate_writer.h"
#include "zip_test_util.h"

namespace {

// Raw Deflate with zlib's knobs; flush_every > 0 ends a block there with a
// full flush (an empty stored block, and no copies across it). Unfinished,
// the stream ends after a flush, without a final block.
std::string Compress(const std::string& data, int level, int strategy = Z_DEFAULT_STRATEGY,
                     std::size_t flush_every = 0, bool finish = true) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
  std::string out(deflateBound(&z, data.size()) + 64 + data.size() / 1000 * 8, '\0');
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  std::size_t at = 0;
  for (;;) {
    const std::size_t step =
        flush_every ? std::min(flush_every, data.size() - at) : data.size() - at;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + at));
    z.avail_in = static_cast<uInt>(step);
    at += step;
    const bool last = at == data.size();
    const int result = deflate(&z, last && finish ? Z_FINISH : Z_FULL_FLUSH);
    EXPECT_EQ(result, last && finish ? Z_STREAM_END : Z_OK);
    if (last) break;
  }
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Bytes from a small alphabet: Huffman-coded literals with few matches.
std::string SmallAlphabet(std::size_t size, std::uint32_t seed) {
  std::string out = ziptest::RandomBytes(size, seed);
  for (char& c : out) c = static_cast<char>('A' + (static_cast<unsigned char>(c) & 31));
  return out;
}

// High-entropy bytes: 200 values alike (literal codes of 7 and 8 bits),
// then all 256 with weights 4, 2 and 1 (64, 64 and 128 values: codes of
// 7, 8 and 9 bits).
std::string ManyValues(std::size_t size, std::uint32_t seed) {
  std::string out = ziptest::RandomBytes(2 * size, seed);
  std::string values(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned r = static_cast<unsigned char>(out[2 * i]) |
                       (static_cast<unsigned>(static_cast<unsigned char>(out[2 * i + 1])) << 8);
    const unsigned w = r % 512;
    const unsigned weighted = w < 256 ? w / 4 : w < 384 ? 64 + (w - 256) / 2 : 128 + (w - 384);
    values[i] = static_cast<char>(i < size / 2 ? r % 200 : weighted);
  }
  return values;
}

// 'a' three times as often as 'b'.
std::string TwoLetters(std::size_t size, std::uint32_t seed) {
  std::string out = ziptest::RandomBytes(size, seed);
  for (char& c : out) c = (static_cast<unsigned char>(c) & 3) ? 'a' : 'b';
  return out;
}

// A block of text repeated far apart: copies reach back the whole window,
// so markers from an unknown window live long.
std::string Repeats(std::size_t size, std::uint32_t seed) {
  const std::string unit = ziptest::Words(30000, seed);
  std::string out;
  while (out.size() < size) out += unit;
  out.resize(size);
  return out;
}

// Every way the engine can decode: on the calling thread, and on workers
// with chunks small enough that every speculative path runs on small input:
// boundaries guessed in every chunk, false ones, fixed-code blocks no
// search finds, markers resolved across pieces, workers waiting for memory
// (the second set can hold only a few pieces), damage in a later chunk.
// The last set hands stored blocks and well-compressed data to the backend
// at the stream's start, resumed where the calling thread stands, as the
// default does.
struct Way {
  const char* name;
  flate::Options options;
};
const std::vector<Way>& Ways() {
  static const std::vector<Way> ways = {
      {"calling thread", {}},
      {"1 worker, 4 kB chunks",
       {.workers = 1, .parallel = {.chunk_size = 4096, .piece_size = 4096, .ratio_check = false}}},
      {"3 workers, 1.5 kB chunks, little memory",
       {.workers = 3,
        .parallel = {.chunk_size = 1500, .piece_size = 1024, .memory = 0, .ratio_check = false}}},
      {"2 workers, 20 kB chunks",
       {.workers = 2, .parallel = {.chunk_size = 20000, .piece_size = 64 * 1024}}},
  };
  return ways;
}

struct Sample {
  const char* name;
  std::string compressed;
};

std::vector<Sample> Samples() {
  const std::string text = ziptest::Words(300000, 21);
  const std::string noise = ziptest::RandomBytes(150000, 22);
  const std::string letters = SmallAlphabet(250000, 23);
  const std::string repeats = Repeats(200000, 24);
  return {
      {"text, fast", Compress(text, 1)},
      {"text, best", Compress(text, 9)},
      {"text, full flush every 10 kB", Compress(text, 6, Z_DEFAULT_STRATEGY, 10000)},
      {"text, fixed codes only", Compress(text, 6, Z_FIXED)},
      {"small alphabet, fast", Compress(letters, 1)},
      {"small alphabet, Huffman only", Compress(letters, 6, Z_HUFFMAN_ONLY)},
      // Codes of one and two bits: tables of four entries, two literals to
      // most lookups and three lookups between refills.
      {"two letters, Huffman only", Compress(TwoLetters(120000, 25), 6, Z_HUFFMAN_ONLY)},
      {"high-entropy literals, fast", Compress(ManyValues(200000, 26), 1)},
      {"high-entropy literals, Huffman only", Compress(ManyValues(200000, 26), 6, Z_HUFFMAN_ONLY)},
      {"incompressible: stored blocks", Compress(noise, 1)},
      {"stored, then text", Compress(noise + text, 0, Z_DEFAULT_STRATEGY, 150000)},
      {"far repeats", Compress(repeats, 9)},
      {"mixed kinds", Compress(letters.substr(0, 60000) + noise.substr(0, 70000) + text, 6,
                               Z_DEFAULT_STRATEGY, 45000)},
      {"empty", Compress("", 6)},
      {"shorter than a window", Compress(text.substr(0, 5000), 6)},
  };
}

struct Decoded {
  std::string out;    // the bytes that stand
  std::string error;  // empty on success
  bool operator==(const Decoded&) const = default;
};

// Decodes the first `size` bytes of compressed (all of them by default),
// read_size bytes per Read; a size past the end reads as an archive cut
// short.
Decoded Decode(const std::string& compressed, const flate::Options& options, std::size_t read_size,
               std::uint64_t size = UINT64_MAX) {
  Decoded d;
  if (size == UINT64_MAX) size = compressed.size();
  std::unique_ptr<flate::Stream> stream;
  const flate::ReadFn read = testzip::ReaderOf(compressed);
  sys::Error err = flate::Stream::Open(read, size, options, &stream);
  EXPECT_TRUE(err.ok()) << err.message();
  if (!err.ok()) return d;
  std::string buffer(read_size, '\0');
  for (;;) {
    std::size_t got = 0;
    err = stream->Read(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size(), &got);
    if (!err.ok()) {
      EXPECT_EQ(got, 0u);
      d.error = err.message();
      EXPECT_LE(stream->Kept(), d.out.size());
      d.out.resize(stream->Kept());
      std::size_t again = 0;
      EXPECT_EQ(stream->Read(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size(), &again)
                    .message(),
                d.error);
      return d;
    }
    if (got == 0) return d;
    d.out.append(buffer.data(), got);
  }
}

// zlib's answer on the whole stream.
Decoded Answer(const std::string& compressed, std::uint64_t size = UINT64_MAX) {
  const testzip::Inflated zlib =
      testzip::InflateReference(size < compressed.size() ? compressed.substr(0, size) : compressed);
  return {zlib.data, zlib.Error()};
}

void ExpectAnswer(const std::string& compressed, std::uint64_t size = UINT64_MAX) {
  const Decoded answer = Answer(compressed, size);
  for (const Way& way : Ways()) {
    for (std::size_t read_size : {std::size_t{1000}, std::size_t{256 * 1024}}) {
      SCOPED_TRACE(std::string(way.name) + ", reads of " + std::to_string(read_size));
      const Decoded d = Decode(compressed, way.options, read_size, size);
      EXPECT_EQ(d.error, answer.error);
      EXPECT_EQ(d.out.size(), answer.out.size());
      EXPECT_TRUE(d.out == answer.out) << "output differs";
    }
  }
}

TEST(InflateStream, SoundStreamsDecodeEveryWay) {
  for (const Sample& sample : Samples()) {
    SCOPED_TRACE(sample.name);
    ASSERT_EQ(Answer(sample.compressed).error, "");
    ExpectAnswer(sample.compressed);
  }
}

TEST(InflateStream, DamageGivesZlibsBytesAndError) {
  const std::string text = ziptest::Words(200000, 31);
  const std::string letters = SmallAlphabet(200000, 32);
  const std::string noise = ziptest::RandomBytes(100000, 33);
  const std::string words = testzip::RandomWords(5000, 34);
  std::vector<Sample> damaged = {
      {"far back", ziptest::kFarBackStream},
      {"reserved block type", std::string("\x07\x00\x00\x00", 4)},
      {"no final block", Compress(noise, 0, Z_DEFAULT_STRATEGY, 30000).substr(0, 60000)},
      // Symbols 286 and 287 take part in the fixed code but never occur, nor
      // do distance codes 30 and 31 (here after a length code).
      {"fixed code, symbol 286", testzip::FixedBlock(words, {{0xC6, 8}})},
      {"fixed code, symbol 287", testzip::FixedBlock(words, {{0xC7, 8}})},
      {"fixed code, distance code 30", testzip::FixedBlock(words, {{1, 7}, {30, 5}})},
      {"fixed code, distance code 31", testzip::FixedBlock(words, {{1, 7}, {31, 5}})},
      // ISA-L writes the copy's first byte where a read ends at the byte
      // before it, and fails only on the next read.
      {"reserved distance code one byte before a read ends",
       testzip::FixedBlock(words.substr(0, 999), {{1, 7}, {30, 5}})},
  };
  for (const Sample& s :
       {Sample{"text", Compress(text, 6)}, Sample{"letters", Compress(letters, 1)},
        Sample{"stored", Compress(noise, 1)}}) {
    for (int percent : {3, 40, 85}) {
      std::string bytes = s.compressed;
      bytes[bytes.size() * percent / 100] ^= 0x5A;
      damaged.push_back({s.name, bytes});
    }
    damaged.push_back({s.name, s.compressed.substr(0, s.compressed.size() / 2)});  // cut short
  }
  // Valid blocks, then a final block of the reserved type where a block
  // begins, well into the stream.
  damaged.push_back(
      {"reserved block type after 200 kB",
       Compress(text, 6, Z_DEFAULT_STRATEGY, 40000, false) + std::string("\x07\x00\x00\x00", 4)});
  // A copy from before the stream's start inside the first 32 KiB, after
  // output of its own, and at the start of a later chunk's window.
  std::string too_far = Compress(text.substr(0, 3000), 6, Z_FIXED);
  too_far[too_far.size() / 2] ^= 0x04;
  damaged.push_back({"copy from before the start", too_far});
  for (const Sample& sample : damaged) {
    SCOPED_TRACE(std::string(sample.name) + ", " + std::to_string(sample.compressed.size()));
    ExpectAnswer(sample.compressed);
  }
  // Archives that end before the recorded size of their data, by a little
  // or by far (a fuzzer's: a recorded size of petabytes).
  const std::string whole = Compress(text, 6);
  const std::string cut = whole.substr(0, whole.size() / 2);
  for (const auto& [name, stream, size] :
       {std::tuple{"cut in half", cut, std::uint64_t{whole.size()}},
        std::tuple{"cut, huge size", cut, std::uint64_t{1} << 50},
        std::tuple{"whole, huge size", whole, std::uint64_t{1} << 50}}) {
    SCOPED_TRACE(name);
    ExpectAnswer(stream, size);
  }
}

// The backend takes over at the first chunk's end when the stream begins
// with stored data; where that is within the first 32 KiB, a later copy may
// reach back past the stream's start, which the backend must not take as
// bytes of a window it was never given.
TEST(InflateStream, HandOverNearTheStartKeepsZlibsAnswer) {
  const std::string stored = std::string("\x00\x14\x00\xeb\xff", 5) + std::string(20, 'x');
  // A copy of 3 bytes from 33 back (length code 257, distance code 10 and
  // its four extra bits) after 20 bytes of output.
  const std::string too_far = stored + testzip::FixedBlock("", {{1, 7}, {10, 5}, {0, 4}});
  // The same after 2,000 literals of its own: 2,049 back (distance code 22,
  // ten extra bits).
  const std::string text = testzip::RandomWords(2000, 71);
  const std::string too_far_later = stored + testzip::FixedBlock(text, {{1, 7}, {22, 5}, {0, 10}});
  const std::string sound = stored + testzip::FixedBlock(text, {{1, 7}, {3, 5}});
  for (const std::string& compressed : {too_far, too_far_later, sound}) {
    const Decoded answer = Answer(compressed);
    for (const bool inline_chunks : {false, true}) {
      SCOPED_TRACE(inline_chunks ? "inline" : "threads");
      const flate::Options options{
          .workers = 2,
          .parallel = {.chunk_size = 16, .piece_size = 4096, .inline_chunks = inline_chunks}};
      const Decoded d = Decode(compressed, options, 1000);
      EXPECT_EQ(d.error, answer.error);
      EXPECT_TRUE(d.out == answer.out) << "output differs";
    }
  }
}

// Every single-byte change of a stream's first bytes, the region where a
// copy can reach before the start: the bytes that are not the stream's never
// stand, whatever the decoder wrote.
TEST(InflateStream, EarlyDamageNeverKeepsForeignBytes) {
  const std::string compressed = Compress(testzip::RandomWords(40000, 61), 6);
  for (std::size_t at = 2; at < 60; at += 3) {
    for (int flip : {0x01, 0x08, 0x40}) {
      std::string damaged = compressed;
      damaged[at] = static_cast<char>(damaged[at] ^ flip);
      SCOPED_TRACE("byte " + std::to_string(at) + " ^ " + std::to_string(flip));
      const Decoded answer = Answer(damaged);
      const Decoded d = Decode(damaged, {}, 1000);
      EXPECT_EQ(d.error, answer.error);
      EXPECT_TRUE(d.out == answer.out) << d.out.size() << " bytes, zlib " << answer.out.size();
    }
  }
}

// One dynamic block whose literal/length code does not fill its code space:
// 'a', 'b' and the block's end have codes of two bits, and 11 is no code.
// Then "abab", 11 where unused_code, and the end.
std::string IncompleteCodeBlock(bool unused_code) {
  testzip::BitWriter w;
  w.Bits(1, 1);   // final
  w.Bits(2, 2);   // dynamic codes
  w.Bits(0, 5);   // 257 literal/length codes
  w.Bits(0, 5);   // 1 distance code
  w.Bits(14, 4);  // 18 code length codes
  static constexpr int kOrder[18] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1};
  for (int symbol : kOrder) w.Bits(symbol == 0 ? 1 : (symbol == 1 || symbol == 2) ? 2 : 0, 3);
  // Code length code: 0 is "0", 1 is "10", 2 is "11".
  auto length = [&](int l) { l == 0 ? w.Code(0, 1) : w.Code(l == 1 ? 2 : 3, 2); };
  for (int symbol = 0; symbol < 257; ++symbol) {
    length(symbol == 'a' || symbol == 'b' || symbol == 256 ? 2 : 0);
  }
  length(1);  // the one distance code
  for (char c : std::string("abab")) w.Code(c == 'a' ? 0 : 1, 2);
  if (unused_code) w.Code(3, 2);
  w.Code(2, 2);  // end of block
  return w.Finish();
}

// zlib refuses such a code, and so does every way of the engine, wherever
// the block lies: in the first 32 KiB, where zlib checks the start, just
// past them, and well into the stream, where workers take part. A code the
// set lacks ends in the same answer.
TEST(InflateStream, IncompleteCodeIsRefusedEveryWayAnywhere) {
  const std::string text = ziptest::Words(120000, 71);
  for (std::size_t before_size : {0, 20000, 40000, 120000}) {
    const std::string before =
        Compress(text.substr(0, before_size), 6, Z_DEFAULT_STRATEGY, 30000, false);
    SCOPED_TRACE("after " + std::to_string(before_size) + " bytes");
    const std::string sound = before + IncompleteCodeBlock(false);
    ASSERT_EQ(Answer(sound).error,
              "flate: corrupt input before offset " + std::to_string(before.size() + 42));
    ExpectAnswer(sound);
    ExpectAnswer(before + IncompleteCodeBlock(true));
  }
}

// Every setting works or is refused: outside its range Open fails with the
// reason and makes no stream, whatever the worker count; at the edges of
// the ranges, a stream sound and damaged decodes to zlib's answer, on
// threads and inline. The first two are the settings that once hung the
// workers and ended a stream early without an error.
TEST(InflateStream, SettingsOutsideTheirRangeAreRefused) {
  const std::string compressed = Compress(ziptest::Words(20000, 81), 6);
  std::string damaged = compressed;
  damaged[damaged.size() / 2] ^= 0x10;
  struct Case {
    const char* name;
    unsigned workers;
    flate::ParallelOptions parallel;
    const char* error;  // nullptr: opens
  };
  const Case cases[] = {
      {"pieces of 256", 2, {.chunk_size = 64, .piece_size = 256},
       "flate: options: piece size 256 is outside 258 to 1048576"},
      {"pieces of 241, no workers", 0, {.chunk_size = 300, .piece_size = 241},
       "flate: options: piece size 241 is outside 258 to 1048576"},
      {"pieces of 1 MiB + 1", 2, {.piece_size = (1 << 20) + 1},
       "flate: options: piece size 1048577 is outside 258 to 1048576"},
      {"chunks of 15", 2, {.chunk_size = 15},
       "flate: options: chunk size 15 is outside 16 to 1073741824"},
      {"chunks of 1 GiB + 1", 1, {.chunk_size = (std::size_t{1} << 30) + 1},
       "flate: options: chunk size 1073741825 is outside 16 to 1073741824"},
      {"17 workers", 17, {}, "flate: options: workers 17 is outside 1 to 16"},
      {"memory 1 GiB + 1", 1, {.memory = (std::size_t{1} << 30) + 1},
       "flate: options: memory 1073741825 is outside 0 to 1073741824"},
      {"the smallest", 16, {.chunk_size = 16, .piece_size = 258, .memory = 0}, nullptr},
      {"the largest", 16,
       {.chunk_size = std::size_t{1} << 30, .piece_size = 1 << 20, .memory = std::size_t{1} << 30},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<flate::Stream> stream;
    const sys::Error err = flate::Stream::Open(testzip::ReaderOf(compressed), compressed.size(),
                                               {.workers = c.workers, .parallel = c.parallel},
                                               &stream);
    EXPECT_EQ(err.message(), c.error ? c.error : "");
    EXPECT_EQ(stream != nullptr, c.error == nullptr);
    if (c.error) continue;
    for (const std::string& input : {compressed, damaged}) {
      for (bool inline_chunks : {false, true}) {
        flate::Options options{.workers = c.workers, .parallel = c.parallel};
        options.parallel.inline_chunks = inline_chunks;
        const Decoded d = Decode(input, options, 4096);
        const Decoded answer = Answer(input);
        EXPECT_EQ(d.error, answer.error);
        EXPECT_TRUE(d.out == answer.out) << "output differs";
      }
    }
  }
}

}  // namespace
