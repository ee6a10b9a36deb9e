// One Deflate stream decoded on several cores. The compressed bytes are cut
// into chunks; a worker finds the first block boundary in its chunk and
// decodes from there before the 32 KiB window it needs is known, keeping
// back-references into that window as markers. The calling thread decodes
// the first chunk itself, then takes the chunks in order: a chunk counts
// only when the one before it ended exactly where it began, and its markers
// are then replaced with the window, now known. Where no chunk begins, the
// calling thread decodes on by itself.
//
// Where the workers would not pay (text, stored data, nothing to follow)
// the decoder hands the stream to the backend at a block boundary, with
// the window (kHandOver). It gives no verdict on damage: at the first sign
// of it (or of anything it does not handle, or a shortage of memory) it
// stops, and the stream's own decode takes over past what went out
// (inflate.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "deflate/decoder.h"

namespace flate {

// Every setting has a range (the constants below); inside it every value
// gives the one answer, outside it Start refuses the options and
// Stream::Open fails with OptionsProblem's text. The ranges are what the
// design admits, not what is fast: the program itself uses the defaults.
struct ParallelOptions {
  unsigned workers = 4;  // 1 to kMostWorkers
  // Compressed bytes per chunk, kSmallestChunk to kLargestChunk. Each chunk
  // a worker searches takes an input window of its own, so chunks far
  // smaller than that window cost more than they decode.
  std::size_t chunk_size = 4 << 20;
  // Decoded symbols per piece handed from a worker to the calling thread
  // while markers remain; pieces of plain bytes hold twice as many.
  // kSmallestPiece to kLargestPiece: a piece must have room for the
  // longest match, or the decoder could never write into it.
  std::size_t piece_size = 128 << 10;
  // All pieces in existence at once, in bytes, whatever the stream: 0 to
  // kLargestMemory. A budget below the least the workers need (two buffers
  // each, and two for the chunk the output waits for) is raised to it. The
  // program sets it by the worker count (ParallelMemory).
  std::size_t memory = 12 << 20;
  // When the stream's start holds stored blocks, or its output is more
  // than twice its input, hand it to the backend before any worker
  // starts: such data decodes faster on the backend alone than on our
  // decoder over a few workers.
  bool ratio_check = true;
  // For tests and fuzzing: no worker thread starts; the calling thread
  // itself searches and decodes a chunk when it first asks for it, so that
  // what a search finds does not depend on thread timing. A chunk whose
  // pieces outgrow the budget stops there, as a worker's stops when memory
  // runs out.
  bool inline_chunks = false;
};

constexpr unsigned kMostWorkers = 16;
constexpr std::size_t kSmallestChunk = 16;
constexpr std::size_t kLargestChunk = std::size_t{1} << 30;
constexpr std::size_t kSmallestPiece = kMaxMatch;
constexpr std::size_t kLargestPiece = std::size_t{1} << 20;
constexpr std::size_t kLargestMemory = std::size_t{1} << 30;

// What is out of range in options, as a message; empty when nothing is.
std::string OptionsProblem(const ParallelOptions& options);

class ParallelDecoder {
 public:
  enum class Next { kData, kEnd, kStopped, kHandOver };

  // Starts the workers on the stream's first chunks; nullptr when no worker
  // could be started, memory is short or the options are out of range.
  // read must outlive the decoder.
  static std::unique_ptr<ParallelDecoder> Start(const ReadFn& read, std::uint64_t size,
                                                const ParallelOptions& options);
  ~ParallelDecoder();  // stops the workers and waits for them

  // The next decoded bytes, in order: *data stays valid until the next call.
  // kEnd once the final block is done; kStopped when the decode stopped
  // short of that (damage, a read error, data it hands to the backend),
  // with everything before it handed out.
  // kHandOver: everything decoded up to a block boundary went out; the
  // backend goes on from there (HandOverBit, and Window's last bytes
  // handed out, up to 32 KiB).
  Next Pull(const std::uint8_t** data, std::size_t* size);
  std::uint64_t HandOverBit() const;
  std::span<const std::uint8_t> Window() const;

  class Impl;

 private:
  explicit ParallelDecoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Buffers that some decoder, at its end, found had not come back to its
// budget, counted over the process's life. A lost buffer stays counted as
// in use and leaves the workers less memory; this is always 0 unless the
// decoder has a fault, which tests check for.
std::uint64_t LostBuffers();

// Whether a stream of this compressed size is worth decoding on workers, on
// a machine with this many processors; the worker count to use, or 0.
unsigned ParallelWorkers(std::uint64_t compressed_size, unsigned processors);

// The pieces' budget the program gives this many workers. While the output
// waits for one chunk, each other worker decodes one ahead and holds what it
// decoded, about a chunk's worth on the data that takes this path: 3 MiB a
// worker let two run as freely as 12 MiB did (the same times on 1 GiB
// entries, 6 MiB less resident), and gives four the 12 MiB they had.
std::size_t ParallelMemory(unsigned workers);

// Streams with less compressed data than this decode in well under a
// second on the backend alone: not worth starting threads for.
constexpr std::uint64_t kParallelThreshold = std::uint64_t{64} << 20;

}  // namespace flate
