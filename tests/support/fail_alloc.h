// Fault injection: makes the k-th allocation or thread start from the moment
// of arming fail, so that a test can walk a procedure through every point
// where memory or a thread may be refused; or every allocation over a size.
//
// fail_alloc.cpp replaces the global operator new and delete (every form)
// of the test executable that links it, and no other. Disarmed, they
// allocate with malloc as usual.
//
//   for (std::uint64_t k = 1;; ++k) {
//     testing_support::FailAllocationAfter(k);
//     sys::Error err = Work();
//     if (!testing_support::Disarm()) break;  // the k-th never came
//     ...check that err reports the failure...
//   }
#pragma once

#include <cstddef>
#include <cstdint>

namespace testing_support {

// The k-th allocation through operator new from now on (k >= 1, counted
// over all threads) fails: the throwing forms throw std::bad_alloc, the
// nothrow ones return nullptr. Only that one fails; the allocations after
// it succeed again, as in a process whose one large request was refused
// and whose unwinding then gave memory back. (The value that reports the
// failure needs memory itself.)
void FailAllocationAfter(std::uint64_t k);

// Every allocation of more than size bytes fails from now on, until Disarm.
void FailAllocationsOver(std::size_t size);

// The k-th sys::StartThread from now on (k >= 1) fails as on a system with
// no thread to give. Only that one.
void FailThreadStartAfter(std::uint64_t k);

// Turns both off. True when an armed failure was injected since arming.
bool Disarm();

}  // namespace testing_support
