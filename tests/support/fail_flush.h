// Fault injection for sys::Flush: from the moment of arming, stands in for
// the disk below every flush, and makes one chosen flush fail as a disk that
// could not write the data reports it ("write <path>: <system message>").
//
// The flushes that do not fail succeed at once without reaching the disk,
// so that how many flushes the copy engine makes while a large file is
// copied does not hang on how fast this machine's disk is. It still hangs
// on when its flushing thread gets the processor: on a busy machine a copy
// may end before that thread made the flush chosen, which DisarmFlush tells.
//
//   testing_support::FailFlushAfter(2, testing_support::FlushedBy::kOtherThreads,
//                                   testing_support::IoErrorCode());
//   sys::Error err = Work();
//   EXPECT_TRUE(testing_support::DisarmFlush());  // the second came, and failed
#pragma once

#include <cstdint>

namespace testing_support {

// Who makes the flushes that are counted: the thread that arms (the flush
// after a file's last write, made by the caller), or the other threads (the
// copy engine's flushes while it copies).
enum class FlushedBy { kThisThread, kOtherThreads };

// The k-th sys::Flush from now on (k >= 1) that `by` makes fails with the
// system error code; only that one. Every other flush succeeds.
void FailFlushAfter(std::uint64_t k, FlushedBy by, int code);

// Gives the flushes back to the system. True when the armed failure came
// since arming.
bool DisarmFlush();

// The system's code for an I/O error of the disk: EIO; ERROR_IO_DEVICE on
// Windows.
int IoErrorCode();

}  // namespace testing_support
