// A mutex and a condition variable for threads that hand work to each other
// thousands of times a run (the copy's ring of buffers, the multi-core
// decoder's pieces). MinGW's std::mutex and std::condition_variable rest on
// Windows semaphores: every wait and every wake is a system call, and under
// Wine a round trip to its server (a hand-over back and forth took 80-115
// us, against 15 us with these). On Windows these are the system's slim
// reader/writer lock and condition variable, which wait and wake in user
// space where they can; elsewhere the standard ones. None can fail.
#pragma once

#include <mutex>

#ifndef _WIN32
#include <condition_variable>
#endif

namespace sys {

#ifdef _WIN32

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock() noexcept;
  void unlock() noexcept;

 private:
  friend class CondVar;
  void* lock_ = nullptr;  // an SRWLOCK: all zero is its initial state
};

class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;
  void notify_one() noexcept;
  void notify_all() noexcept;
  // May return without a wake (as the standard one may): callers wait for
  // a condition.
  void wait(std::unique_lock<Mutex>& lock) noexcept;
  template <typename Ready>
  void wait(std::unique_lock<Mutex>& lock, Ready ready) {
    while (!ready()) wait(lock);
  }

 private:
  void* variable_ = nullptr;  // a CONDITION_VARIABLE: all zero likewise
};

#else

using Mutex = std::mutex;
using CondVar = std::condition_variable;

#endif

}  // namespace sys
