// One Deflate stream decoded on several cores. The compressed bytes are cut
// into chunks; a worker finds the first block boundary in its chunk and
// decodes from there before the 32 KiB window it needs is known, keeping
// back-references into that window as markers. The calling thread takes
// the chunks in order, replaces the markers once the chunk before has
// ended, and hands the output on. A boundary that proves false (the chunk
// before does not end exactly there) is decoded on by the calling thread.
// Any damage sends the stream to the sequential decoder, so that the
// output and the error are exactly the sequential decode's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "sys/sys.h"
#include "zip/deflate_decoder.h"

namespace zip {

// Receives the decoded bytes in order; an error stops the decode and is
// returned as it is.
using InflateSink = std::function<sys::Error(const std::uint8_t* data, std::size_t size)>;

struct InflateResult {
  std::uint64_t size = 0;   // bytes handed to the sink
  std::uint32_t crc32 = 0;  // of those bytes
};

// Decodes the raw Deflate stream of compressed_size bytes with the backend
// of codec.h, feeding it 256 KiB of input and taking 256 KiB of output at a
// time, as zip::Read does for Unzip. Everything the backend produced before
// it reported damage reaches the sink before the error. The errors:
// "flate: corrupt input before offset N" (N as the backend counts it),
// "unexpected EOF" when the data ends before the final block, read errors.
sys::Error InflateSequential(const deflate::ReadFn& read, std::uint64_t compressed_size,
                             const InflateSink& sink, InflateResult* result);

struct ParallelInflateOptions {
  unsigned threads = 2;
  std::size_t chunk_size = 4 << 20;  // compressed bytes per chunk
  std::size_t piece_size = 1 << 20;  // decoded bytes per hand-over
  // Pieces a worker may hold for the calling thread before it waits: a
  // literal-heavy chunk's output, so that the worker ahead need not wait.
  std::size_t pieces_per_chunk = 3;
  // When the first chunk holds stored blocks, or its output is more than
  // twice its input, the rest goes to the sequential decoder: such data
  // decodes faster on the backend than on our decoder over a few workers.
  bool ratio_check = true;
};

// The worker count for this machine: one per processor, at most 4. Each
// worker holds up to about 5 MiB of output for the calling thread; four
// keep the program within about 24 MiB (eight peaked at 38 MiB).
unsigned ParallelThreads();

// Entries with less compressed data than this decode in well under a
// second on the backend alone: not worth starting threads for.
constexpr std::uint64_t kParallelInflateThreshold = std::uint64_t{64} << 20;
// Our decoder takes about 1.6 times the backend's processor time on
// literal-heavy data (measured on x86-64 against ISA-L), and the calling
// thread still has the output to write: two workers could gain a fifth on
// two idle cores and lost time in every run on a busy two-core machine;
// three and more gain.
constexpr unsigned kParallelInflateMinThreads = 3;

// Whether an entry of this compressed size should go to InflateParallel
// on this machine.
bool WorthInflatingInParallel(std::uint64_t compressed_size);

// The parallel part of InflateParallel on its own: decodes from the
// stream's start for as long as the workers' output is sound, handing it to
// the sink. True when the stream ended; false when the decode stopped short
// of that (damage, a read error, data cut short, data the backend decodes
// faster alone, or a stream too short or too long to split), with result
// covering exactly what the sink took, so that a sequential decode can go
// on past it. *sink_error holds the sink's failure when that was the cause.
bool InflateParallelPrefix(const deflate::ReadFn& read, std::uint64_t compressed_size,
                           const InflateSink& sink, const ParallelInflateOptions& options,
                           InflateResult* result, sys::Error* sink_error);

// Same contract as InflateSequential, the same output and the same error,
// decoded on options.threads workers. Memory stays within about
// (threads + 1) x (pieces_per_chunk + 1) pieces whatever the stream.
sys::Error InflateParallel(const deflate::ReadFn& read, std::uint64_t compressed_size,
                           const InflateSink& sink, const ParallelInflateOptions& options,
                           InflateResult* result);

// CRC-32 of A followed by B, from the CRC-32 of each and B's length.
std::uint32_t Crc32Combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t size_b);

}  // namespace zip
