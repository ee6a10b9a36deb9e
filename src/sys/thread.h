// Starting a thread without exceptions. std::thread throws when the system
// has no thread to give (std::system_error) or no memory for the thread's
// state (std::bad_alloc); here that is a failure value, and the caller goes
// on without the thread. Portable: std::thread runs on both platforms.
#pragma once

#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "sys/sys.h"

namespace sys {

// For tests: refuse is asked before every StartThread, and a true answer
// fails that start as a system without threads would. nullptr (the
// default): every start goes to the system.
void SetThreadStartFault(bool (*refuse)());
bool ThreadStartRefused();

// Starts body on a new thread, *thread, which the caller joins. On failure
// body never runs. A template, so that body goes into the thread's state
// whole: turning it into a std::function first could fail outside the
// catch below. The texts fit inside the error itself, so that making them
// takes no memory.
template <typename Body>
Error StartThread(Body&& body, std::thread* thread) {
  if (ThreadStartRefused()) return Error::Failure("no thread free");
  try {
    *thread = std::thread(std::forward<Body>(body));
  } catch (const std::system_error&) {
    return Error::Failure("no thread free");
  } catch (const std::bad_alloc&) {
    return OutOfMemory();
  }
  return {};
}

}  // namespace sys
