/*
 * Keeps the start-refusal hook in one atomic that all threads share.
 */
#include "sys/thread.h"

#include <atomic>

namespace sys {
namespace {

std::atomic<bool (*)()> thread_start_fault{nullptr};

}  // namespace

void SetThreadStartFault(bool (*refuse)()) { thread_start_fault = refuse; }

bool ThreadStartRefused() {
  // Loaded once, so a concurrent reset cannot null it before the call.
  bool (*const refuse)() = thread_start_fault;
  return refuse != nullptr && refuse();
}

}  // namespace sys
