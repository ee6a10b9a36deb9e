#include <atomic>

#include "sys/sys.h"

namespace sys {
namespace {

// Read by every flush, on whichever thread makes it.
std::atomic<FlushFault> flush_fault{nullptr};

}  // namespace

void SetFlushFault(FlushFault fault) { flush_fault = fault; }

FlushFault CurrentFlushFault() { return flush_fault; }

}  // namespace sys
