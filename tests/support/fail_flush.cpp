#include "support/fail_flush.h"

#include <mutex>
#include <thread>

#include "sys/sys.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <errno.h>
#endif

namespace testing_support {
namespace {

// A flush takes the lock once; the copy engine makes one every 8 MiB.
std::mutex mutex;
std::thread::id arming_thread;
FlushedBy counted = FlushedBy::kThisThread;
std::uint64_t left = 0;  // counted flushes still to come, the failing one included
int failure_code = 0;
bool injected = false;

int StandInForTheDisk() {
  std::lock_guard lock(mutex);
  const bool by_this_thread = std::this_thread::get_id() == arming_thread;
  if (left == 0 || by_this_thread != (counted == FlushedBy::kThisThread)) return 0;
  if (--left != 0) return 0;
  injected = true;
  return failure_code;
}

}  // namespace

void FailFlushAfter(std::uint64_t k, FlushedBy by, int code) {
  {
    std::lock_guard lock(mutex);
    arming_thread = std::this_thread::get_id();
    counted = by;
    left = k;
    failure_code = code;
    injected = false;
  }
  sys::SetFlushFault(&StandInForTheDisk);
}

bool DisarmFlush() {
  sys::SetFlushFault(nullptr);
  std::lock_guard lock(mutex);
  left = 0;
  return injected;
}

int IoErrorCode() {
#ifdef _WIN32
  return ERROR_IO_DEVICE;
#else
  return EIO;
#endif
}

}  // namespace testing_support
