#include "support/fail_alloc.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "sys/thread.h"

namespace testing_support {
namespace {

// Events still to come before the failing one, counting it; 0: disarmed.
std::atomic<std::uint64_t> allocations_left{0};
std::atomic<std::uint64_t> thread_starts_left{0};
std::atomic<std::size_t> largest_allowed{SIZE_MAX};
std::atomic<bool> injected{false};

// Counts one event; true for the armed one.
bool CountDown(std::atomic<std::uint64_t>* left) {
  std::uint64_t now = left->load();
  while (now != 0) {
    if (left->compare_exchange_weak(now, now - 1)) {
      if (now != 1) return false;
      injected = true;
      return true;
    }
  }
  return false;
}

bool RefuseThreadStart() { return CountDown(&thread_starts_left); }

// Counts one allocation; true when it is to fail.
bool AllocationFails(std::size_t size) {
  if (size > largest_allowed) {
    injected = true;
    return true;
  }
  return CountDown(&allocations_left);
}

void* Allocate(std::size_t size) {
  if (AllocationFails(size)) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

// Over-aligned blocks keep malloc's own pointer just before them, so that
// both builds need malloc and free only.
void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
  if (AllocationFails(size)) return nullptr;
  const auto align = static_cast<std::size_t>(alignment);
  void* raw = std::malloc(size + align + sizeof(void*));
  if (raw == nullptr) return nullptr;
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*);
  void** block = reinterpret_cast<void**>((start + align - 1) & ~(std::uintptr_t{align} - 1));
  block[-1] = raw;
  return block;
}

void FreeAligned(void* block) {
  if (block != nullptr) std::free(static_cast<void**>(block)[-1]);
}

void* AllocateOrThrow(std::size_t size) {
  void* block = Allocate(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* AllocateAlignedOrThrow(std::size_t size, std::align_val_t alignment) {
  void* block = AllocateAligned(size, alignment);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace

void FailAllocationAfter(std::uint64_t k) {
  injected = false;
  allocations_left = k;
}

void FailAllocationsOver(std::size_t size) {
  injected = false;
  largest_allowed = size;
}

void FailThreadStartAfter(std::uint64_t k) {
  injected = false;
  thread_starts_left = k;
  sys::SetThreadStartFault(&RefuseThreadStart);
}

bool Disarm() {
  allocations_left = 0;
  largest_allowed = SIZE_MAX;
  thread_starts_left = 0;
  sys::SetThreadStartFault(nullptr);
  return injected.exchange(false);
}

}  // namespace testing_support

using testing_support::AllocateAligned;
using testing_support::AllocateAlignedOrThrow;
using testing_support::AllocateOrThrow;
using testing_support::FreeAligned;

void* operator new(std::size_t size) { return AllocateOrThrow(size); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return testing_support::Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return testing_support::Allocate(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return AllocateAlignedOrThrow(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return AllocateAlignedOrThrow(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return AllocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return AllocateAligned(size, alignment);
}

void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { FreeAligned(block); }
void operator delete[](void* block, std::align_val_t) noexcept { FreeAligned(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { FreeAligned(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { FreeAligned(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  FreeAligned(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  FreeAligned(block);
}
