// A bench build's record of what each thread does and when (bench/timeline):
// spans of decoding, waiting, writing, checking and flushing, per thread,
// and samples of the bytes the kernel still holds unwritten. Only the
// MAPDATA_TIMELINE build (the timeline preset) has it; in every other build
// the macros below are empty and nothing of this reaches the program.
//
//   TIMELINE_SPAN(kWrite);        // from here to the end of the scope
//   TIMELINE_SPAN(kWrite, size);  // with a number the dump carries
//   err = TIMELINE_TIMED(kWrite, sys::Write(...));  // one expression
//   TIMELINE_THREAD("reader");    // names the calling thread's row
//   TIMELINE_DUMP();              // writes the record (once)
//
// Recording happens only when the environment variable MAPDATA_TIMELINE
// names the file to write it to; the dump is also made at exit.
#pragma once

#ifdef MAPDATA_TIMELINE

#include <cstdint>

namespace timeline {

// What a span shows. The names the dump gives them are in timeline.cpp.
enum Activity : std::uint16_t {
  kEntry,          // one entry extracted, open to close (the writing thread)
  kDecodeWorker,   // our decoder on a worker of the multi-core decoder
  kSearch,         // a worker looking for a block start in its chunk
  kFollow,         // the calling thread following a chunk: markers, copy out
  kDecodeOn,       // the calling thread decoding on by itself
  kDecodeBackend,  // the one-thread decode (the backend, or zlib)
  kCheck,          // CRC-32 of decoded bytes
  kWaitChunk,      // a worker waiting for a chunk to take
  kWaitMemory,     // a worker waiting for a buffer of the memory budget
  kWaitPiece,      // the calling thread waiting for a worker's piece
  kWaitBuffer,     // the reader waiting for the writer to give a buffer back
  kWaitReader,     // the writer waiting for the reader to fill one
  kWrite,          // the write system call
  kWriteback,      // starting writeback of a range
  kFlushEarly,     // a flush while the copy goes on
  kFlushFinal,     // the flush after the last write (and the run log's)
  kActivityCount,
};

class Span {
 public:
  explicit Span(Activity activity, std::uint64_t value = 0);
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  std::int64_t begin_;
  std::uint64_t value_;
  Activity activity_;
};

void NameThread(const char* name);
void Dump();

}  // namespace timeline

#define TIMELINE_JOIN2(a, b) a##b
#define TIMELINE_JOIN(a, b) TIMELINE_JOIN2(a, b)
#define TIMELINE_SPAN(activity, ...)             \
  ::timeline::Span TIMELINE_JOIN(timeline_span_, \
                                 __LINE__)(::timeline::activity __VA_OPT__(, ) __VA_ARGS__)
#define TIMELINE_TIMED(activity, expression) \
  ([&]() -> decltype(auto) {                 \
    TIMELINE_SPAN(activity);                 \
    return expression;                       \
  }())
#define TIMELINE_THREAD(name) ::timeline::NameThread(name)
#define TIMELINE_DUMP() ::timeline::Dump()

#else

#define TIMELINE_SPAN(activity, ...) \
  do {                               \
  } while (false)
#define TIMELINE_TIMED(activity, expression) (expression)
#define TIMELINE_THREAD(name) \
  do {                        \
  } while (false)
#define TIMELINE_DUMP() \
  do {                  \
  } while (false)

#endif
