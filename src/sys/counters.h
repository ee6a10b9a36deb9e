// A bench build's counts of the multi-core decoder's choices: chunks
// followed and passed (and why), starts that stood but were no block
// boundary, retries, waits and hand-overs to the backend. Only the
// MAPDATA_COUNTERS build (the counters preset) has them; in every other
// build the macros below are empty and nothing of this reaches the program.
//
//   COUNT(kChunkFollowed);          // adds one
//   COUNT_ADD(kBytesAlone, size);   // adds size
//   counters::Get(counters::kRetry) // the count so far (counters build only)
#pragma once

#ifdef MAPDATA_COUNTERS

#include <cstdint>

namespace counters {

enum Counter {
  kChunkFollowed,         // a worker's chunk the output went through
  kChunkPassedNoStart,    // passed: its worker found no start, or failed
  kChunkPassedUndecided,  // passed before its worker had decided
  kChunkLostFalseStart,   // passed: its start stood, yet no block began there
  kRetry,                 // a worker's start that failed early, and the search went on
  kWaitPiece,             // the output waited for a worker's piece
  kWaitMemory,            // a worker waited for a buffer of the budget
  kBytesAlone,            // bytes the calling thread decoded by itself
  kHandOverRatio,         // handed to the backend for the ratio at the stream's start
  kHandOverAlone,         // handed to the backend: nothing to follow
  kCounterCount,
};

void Add(Counter counter, std::uint64_t value);
std::uint64_t Get(Counter counter);
const char* Name(Counter counter);
void Reset();

}  // namespace counters

#define COUNT(counter) ::counters::Add(::counters::counter, 1)
#define COUNT_ADD(counter, value) ::counters::Add(::counters::counter, (value))

#else

#define COUNT(counter) \
  do {                 \
  } while (false)
#define COUNT_ADD(counter, value) \
  do {                            \
  } while (false)

#endif
