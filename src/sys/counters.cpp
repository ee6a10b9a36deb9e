// The counters build's counts (sys/counters.h): one atomic each, shared by
// every thread of the process.
#include "sys/counters.h"

#include <atomic>
#include <iterator>

namespace counters {
namespace {

std::atomic<std::uint64_t> counts[kCounterCount];

const char* const kNames[] = {
    "chunks.followed",
    "chunks.passed.no_start",
    "chunks.passed.undecided",
    "chunks.lost.false_start",
    "retries",
    "waits.piece",
    "waits.memory",
    "bytes.alone",
    "handover.ratio",
    "handover.alone",
};
static_assert(std::size(kNames) == kCounterCount);

}  // namespace

void Add(Counter counter, std::uint64_t value) {
  counts[counter].fetch_add(value, std::memory_order_relaxed);
}

std::uint64_t Get(Counter counter) { return counts[counter].load(std::memory_order_relaxed); }

const char* Name(Counter counter) { return kNames[counter]; }

void Reset() {
  for (auto& count : counts) count.store(0, std::memory_order_relaxed);
}

}  // namespace counters
