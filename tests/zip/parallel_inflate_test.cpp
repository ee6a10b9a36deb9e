// InflateParallel against InflateSequential: the same bytes, CRC-32 and
// error for every stream, with chunks small enough that the speculative
// paths run on small inputs: boundaries guessed in every chunk, false ones,
// fixed-code blocks no search finds, markers resolved across pieces, a
// worker waiting for the calling thread, damage in a later chunk.
#include "zip/parallel_inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "zip/codec.h"
#include "zip_test_util.h"

namespace {

using zip::InflateResult;
using zip::ParallelInflateOptions;

struct Decoded {
  std::string out;
  InflateResult result;
  std::string error;  // empty on success
};

zip::deflate::ReadFn ReaderOf(const std::string& compressed) {
  return [&compressed](std::uint64_t offset, void* buffer, std::size_t size, std::size_t* got) {
    *got = offset >= compressed.size()
               ? 0
               : static_cast<std::size_t>(std::min<std::uint64_t>(size, compressed.size() - offset));
    std::memcpy(buffer, compressed.data() + offset, *got);
    return sys::Error{};
  };
}

// Decodes the first `size` bytes of compressed (all of them by default);
// a size past the end reads as an archive cut short.
Decoded Decode(const std::string& compressed, const ParallelInflateOptions* options,
               std::uint64_t size = UINT64_MAX) {
  Decoded d;
  const zip::deflate::ReadFn read = ReaderOf(compressed);
  const zip::InflateSink sink = [&](const std::uint8_t* data, std::size_t n) {
    d.out.append(reinterpret_cast<const char*>(data), n);
    return sys::Error{};
  };
  if (size == UINT64_MAX) size = compressed.size();
  const sys::Error err = options ? zip::InflateParallel(read, size, sink, *options, &d.result)
                                 : zip::InflateSequential(read, size, sink, &d.result);
  if (!err.ok()) d.error = err.message();
  return d;
}

void ExpectSame(const Decoded& parallel, const Decoded& sequential) {
  EXPECT_EQ(parallel.error, sequential.error);
  EXPECT_EQ(parallel.out.size(), sequential.out.size());
  EXPECT_TRUE(parallel.out == sequential.out) << "output differs";
  EXPECT_EQ(parallel.result.size, sequential.result.size);
  EXPECT_EQ(parallel.result.crc32, sequential.result.crc32);
}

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
    const std::size_t step = flush_every ? std::min(flush_every, data.size() - at) : data.size() - at;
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

// A block of text repeated far apart: copies reach back the whole window,
// so markers from an unknown window live long.
std::string Repeats(std::size_t size, std::uint32_t seed) {
  const std::string unit = ziptest::Words(30000, seed);
  std::string out;
  while (out.size() < size) out += unit;
  out.resize(size);
  return out;
}

const std::vector<ParallelInflateOptions>& OptionSets() {
  // The last one hands stored blocks and well-compressed data to the
  // sequential decoder after its first chunk, as the default does.
  static const std::vector<ParallelInflateOptions> sets = {
      {.threads = 1, .chunk_size = 4096, .piece_size = 4096, .pieces_per_chunk = 2,
       .ratio_check = false},
      {.threads = 3, .chunk_size = 1500, .piece_size = 1024, .pieces_per_chunk = 1,
       .ratio_check = false},
      {.threads = 2, .chunk_size = 20000, .piece_size = 64 * 1024, .pieces_per_chunk = 4,
       .ratio_check = true},
  };
  return sets;
}

struct Stream {
  const char* name;
  std::string compressed;
};

std::vector<Stream> Streams() {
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
      {"incompressible: stored blocks", Compress(noise, 1)},
      {"stored, then text", Compress(noise + text, 0, Z_DEFAULT_STRATEGY, 150000)},
      {"far repeats", Compress(repeats, 9)},
      {"mixed kinds", Compress(letters.substr(0, 60000) + noise.substr(0, 70000) + text, 6,
                               Z_DEFAULT_STRATEGY, 45000)},
      {"empty", Compress("", 6)},
      {"shorter than a window", Compress(text.substr(0, 5000), 6)},
  };
}

TEST(InflateParallel, DecodesEveryStreamAsTheSequentialDecoder) {
  for (const Stream& stream : Streams()) {
    SCOPED_TRACE(stream.name);
    const Decoded sequential = Decode(stream.compressed, nullptr);
    EXPECT_EQ(sequential.error, "");
    for (const ParallelInflateOptions& options : OptionSets()) {
      SCOPED_TRACE("chunk " + std::to_string(options.chunk_size));
      ExpectSame(Decode(stream.compressed, &options), sequential);
    }
  }
}

TEST(InflateParallel, DamageGivesTheSequentialErrorAndOutput) {
  const std::string text = ziptest::Words(200000, 31);
  const std::string letters = SmallAlphabet(200000, 32);
  const std::string noise = ziptest::RandomBytes(100000, 33);
  // The far-back case a fuzzer found for zip::Read, and hand-made damage.
  std::vector<Stream> damaged = {
      {"far back", ziptest::kFarBackStream},
      {"reserved block type", std::string("\x07\x00\x00\x00", 4)},
      {"no final block", Compress(noise, 0, Z_DEFAULT_STRATEGY, 30000).substr(0, 60000)},
  };
  for (const Stream& s : {Stream{"text", Compress(text, 6)}, Stream{"letters", Compress(letters, 1)},
                          Stream{"stored", Compress(noise, 1)}}) {
    for (int percent : {3, 40, 85}) {
      std::string bytes = s.compressed;
      bytes[bytes.size() * percent / 100] ^= 0x5A;
      damaged.push_back({s.name, bytes});
    }
    damaged.push_back({s.name, s.compressed.substr(0, s.compressed.size() / 2)});  // cut short
  }
  // Bytes flipped at 3, 40 and 85 % (in stored data or literals that may
  // still decode), streams cut in half, valid blocks, then a final block of the reserved type where a block
  // begins, well into the stream.
  damaged.push_back({"reserved block type after 200 kB",
                     Compress(text, 6, Z_DEFAULT_STRATEGY, 40000, false) +
                         std::string("\x07\x00\x00\x00", 4)});
  for (const Stream& stream : damaged) {
    SCOPED_TRACE(std::string(stream.name) + ", " + std::to_string(stream.compressed.size()));
    const Decoded sequential = Decode(stream.compressed, nullptr);
    for (const ParallelInflateOptions& options : OptionSets()) {
      SCOPED_TRACE("chunk " + std::to_string(options.chunk_size));
      ExpectSame(Decode(stream.compressed, &options), sequential);
    }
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
    const Decoded sequential = Decode(stream, nullptr, size);
    for (const ParallelInflateOptions& options : OptionSets()) {
      ExpectSame(Decode(stream, &options, size), sequential);
    }
  }
}

TEST(InflateParallel, SinkErrorStopsTheDecode) {
  const std::string compressed = Compress(SmallAlphabet(300000, 41), 1);
  const zip::deflate::ReadFn read = ReaderOf(compressed);
  std::uint64_t received = 0;
  bool called_after_error = false;
  const zip::InflateSink sink = [&](const std::uint8_t*, std::size_t n) {
    if (received >= 100000) called_after_error = true;
    received += n;
    return received >= 100000 ? sys::Error::Failure("write x: disk full") : sys::Error{};
  };
  InflateResult result;
  const sys::Error err = zip::InflateParallel(read, compressed.size(), sink, OptionSets()[1], &result);
  EXPECT_EQ(err.message(), "write x: disk full");
  EXPECT_FALSE(called_after_error);
}

TEST(Crc32Combine, EqualsTheChecksumOfBothParts) {
  const std::string data = ziptest::RandomBytes(70001, 51);
  for (std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, data.size() - 1,
                            data.size()}) {
    const std::uint32_t a = zip::Crc32(0, data.data(), split);
    const std::uint32_t b = zip::Crc32(0, data.data() + split, data.size() - split);
    EXPECT_EQ(zip::Crc32Combine(a, b, data.size() - split), zip::Crc32(0, data.data(), data.size()))
        << "split at " << split;
  }
}

}  // namespace
