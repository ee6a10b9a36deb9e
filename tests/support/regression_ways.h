// The settings under which the raw Deflate streams in fuzz/corpus once
// decoded differently from zlib or read out of bounds, each on worker
// threads and with its chunks run inline on the calling thread, and the
// backend alone. Chunk sizes are fixed ones, or taken from the stream's
// size: two chunks, or a last chunk of its final 8 bytes (where a block
// search meets the data's end), within the chunk sizes the engine admits
// (an archive may claim any compressed size). The inflate fuzzer replays raw streams
// with them; regressions_test decodes every stream in fuzz/corpus with
// them. Add the settings of every new find.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "deflate/inflate.h"

namespace testzip {

struct Decoded {
  std::string out;  // the bytes that stand
  std::string error;
  bool operator==(const Decoded&) const = default;
};

// A stream read through the engine to its end or its failure, in reads of
// read_size: the bytes that stand (Kept) and the error text.
inline Decoded DecodeStream(const flate::ReadFn& read, std::uint64_t size,
                            const flate::Options& options, std::size_t read_size) {
  Decoded d;
  std::unique_ptr<flate::Stream> stream;
  sys::Error err = flate::Stream::Open(read, size, options, &stream);
  std::string buffer(read_size, '\0');
  while (err.ok()) {
    std::size_t got = 0;
    err = stream->Read(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size(), &got);
    if (err.ok() && got == 0) break;
    if (err.ok()) d.out.append(buffer.data(), got);
  }
  if (!err.ok() && stream) d.out.resize(std::min<std::uint64_t>(d.out.size(), stream->Kept()));
  d.error = err.message();
  return d;
}

struct DecodeWay {
  std::string name;
  flate::Options options;
  std::size_t read_size;
};

inline std::vector<DecodeWay> RegressionWays(std::uint64_t stream_size) {
  constexpr std::size_t kHalves = 0, kLast8 = 1;  // chunk sizes from the stream's size
  struct Setting {
    const char* name;
    unsigned workers;
    std::size_t chunk, piece, memory;
    bool ratio_check;
    std::size_t read_size;
  };
  static constexpr Setting kSettings[] = {
      {"3 workers, chunks of 5000", 3, 5000, 128 << 10, 12 << 20, true, 65536},
      {"2 workers, chunks of 4000, pieces of 4096", 2, 4000, 4096, 12 << 20, true, 4096},
      {"1 worker, chunks of 1000, pieces of 300", 1, 1000, 300, 12 << 20, true, 300},
      {"3 workers, chunks of 700, least memory, no ratio check", 3, 700, 300, 0, false, 7},
      {"3 workers, two chunks, pieces of 300", 3, kHalves, 300, 1 << 20, false, 4096},
      {"3 workers, a last chunk of 8 bytes, pieces of 300", 3, kLast8, 300, 1 << 20, false, 4096},
      // Pieces with room for one longest match only: pieces of fewer
      // symbols (now refused) left workers handing out empty pieces or the
      // calling thread ending the stream early.
      {"2 workers, chunks of 64, the smallest pieces", 2, 64, flate::kSmallestPiece, 12 << 20,
       false, 4096},
      {"2 workers, chunks of 300, the smallest pieces", 2, 300, flate::kSmallestPiece, 12 << 20,
       false, 300},
  };
  std::vector<DecodeWay> ways = {{"alone", {}, 4096}, {"alone, reads of 7", {}, 7}};
  for (bool inline_chunks : {false, true}) {
    for (const Setting& s : kSettings) {
      flate::Options options;
      options.workers = s.workers;
      std::uint64_t chunk = s.chunk;
      if (s.chunk == kHalves) chunk = stream_size / 2 + 1;
      if (s.chunk == kLast8) chunk = stream_size > 8 ? stream_size - 8 : 8;
      chunk = std::clamp<std::uint64_t>(chunk, flate::kSmallestChunk, flate::kLargestChunk);
      options.parallel = {.chunk_size = static_cast<std::size_t>(chunk),
                          .piece_size = s.piece,
                          .memory = s.memory,
                          .ratio_check = s.ratio_check,
                          .inline_chunks = inline_chunks};
      ways.push_back(
          {std::string(s.name) + (inline_chunks ? ", inline" : ", threads"), options, s.read_size});
    }
  }
  return ways;
}

}  // namespace testzip
