// The Deflate engine's one interface: a raw Deflate stream pulled in order,
// whichever way it is decoded underneath.
//
// One answer, whatever the path: the bytes and the error are the same on
// every build, processor count and decoder. On sound data the output is
// the stream's. On damaged data, or data cut short, the answer is zlib's
// raw inflate given the whole stream: exactly the bytes it writes before it
// stops, then "flate: corrupt input before offset N" (N: the compressed
// bytes up to and including the one that holds the last bit zlib read
// before it found the damage) or "unexpected EOF" (the stream ends before
// its final block). The faster decoders (ISA-L, our multi-core decoder)
// never give a verdict of their own: at their first sign of trouble the
// stream is decoded again with zlib from its start, what went out already
// is skipped, and only zlib's bytes and error go out. Where a faster
// decoder had already handed out more than zlib writes, Kept() says how
// much of it stands. Every decoder refuses what zlib refuses in a block
// header, a Huffman code that does not fill its code space included (ISA-L
// through the project's patch, third_party/isa-l): such a block never
// decodes on one path while another stops at it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "deflate/decoder.h"
#include "deflate/parallel.h"
#include "sys/sys.h"

namespace flate {

struct Options {
  // Workers of the multi-core decoder, 0 to kMostWorkers; 0 decodes on the
  // calling thread. It overrides parallel.workers.
  unsigned workers = 0;
  // Checked whatever the worker count (parallel.h gives the ranges).
  ParallelOptions parallel{};
};

// The options for a stream of this compressed size on this machine.
Options OptionsFor(std::uint64_t compressed_size);

// For tests and fuzzing: streams of at least `from` compressed bytes get
// *options (copied) from OptionsFor instead of this machine's, so that a
// whole extraction runs the multi-core decoder on small entries; nullptr
// puts this machine's back. Not for use while streams are being opened on
// other threads.
void OverrideOptions(const Options* options, std::uint64_t from);

class Stream {
 public:
  // read gives the compressed bytes (from several threads at once when
  // there are workers); it is copied. Fails when a setting of options is
  // out of range ("flate: options: " and what is wrong), or when memory is
  // short ("out of memory"), as every call below may; none throws.
  static sys::Error Open(const ReadFn& read, std::uint64_t compressed_size, const Options& options,
                         std::unique_ptr<Stream>* stream);
  ~Stream();

  // The next decoded bytes into out; *got == 0 once the final block is done.
  // A failure comes after every byte before it was handed out, and again on
  // every call after it. Read errors are read's own.
  sys::Error Read(std::uint8_t* out, std::size_t size, std::size_t* got);

  // Of the bytes handed out, how many stand: all of them, unless a failure
  // showed that some were not zlib's.
  std::uint64_t Kept() const;

  // For the container when its own checks fail (size, CRC-32) on the first
  // `handed` bytes: zlib's verdict on them. A failure when zlib finds damage
  // there (Kept() then says how much stands); success when it does not, and
  // the container's own failure stands.
  sys::Error Audit(std::uint64_t handed);

  struct State;

 private:
  explicit Stream(std::unique_ptr<State> state);
  sys::Error ReadOn(std::uint8_t* out, std::size_t size, std::size_t* got);
  sys::Error AuditOn(std::uint64_t handed);
  std::unique_ptr<State> state_;
};

}  // namespace flate
