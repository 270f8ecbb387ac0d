// Replaces the program's operator new and delete with ones that count what
// is held, so that a test can bound what a call allocates (libquarn's
// operator new resolves to these too). Include it in exactly one source file
// of a program.
//
// On Windows quarn.dll takes operator new from the C++ runtime DLL, not from
// the program, so only the program's own allocations are counted there.
#pragma once

#include <malloc.h>

#if defined(_WIN32)
#define QUARN_TEST_USABLE_SIZE _msize
#else
#define QUARN_TEST_USABLE_SIZE malloc_usable_size
#endif

#include <atomic>
#include <cstdlib>
#include <new>

namespace quarn::test::alloc {
inline std::atomic<bool> watching{false};
inline std::atomic<size_t> largest{0};
inline std::atomic<size_t> held{0};      // bytes allocated through operator new and not freed
inline std::atomic<size_t> mostHeld{0};  // the most held reached while watching

inline void* Allocate(size_t n) {
  if (watching.load(std::memory_order_relaxed)) {
    size_t seen = largest.load(std::memory_order_relaxed);
    while (n > seen && !largest.compare_exchange_weak(seen, n)) {
    }
  }
  void* p = std::malloc(n ? n : 1);
  if (p) {
    const size_t now = held.fetch_add(QUARN_TEST_USABLE_SIZE(p)) + QUARN_TEST_USABLE_SIZE(p);
    if (watching.load(std::memory_order_relaxed)) {
      size_t seen = mostHeld.load(std::memory_order_relaxed);
      while (now > seen && !mostHeld.compare_exchange_weak(seen, now)) {
      }
    }
  }
  return p;
}

inline void Free(void* p) noexcept {
  if (p) held.fetch_sub(QUARN_TEST_USABLE_SIZE(p));
  std::free(p);
}

// What fn allocates: the largest single request, and the most held at once
// beyond what was held before it.
struct Watched {
  size_t largest;
  size_t mostHeld;
};
template <class Fn>
Watched Watch(Fn fn) {
  largest = 0;
  const size_t before = held.load();
  mostHeld = before;
  watching = true;
  fn();
  watching = false;
  return {largest.load(), mostHeld.load() - before};
}
}  // namespace quarn::test::alloc

void* operator new(size_t n) {
  if (void* p = quarn::test::alloc::Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return quarn::test::alloc::Allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return quarn::test::alloc::Allocate(n); }
void operator delete(void* p) noexcept { quarn::test::alloc::Free(p); }
void operator delete[](void* p) noexcept { quarn::test::alloc::Free(p); }
void operator delete(void* p, size_t) noexcept { quarn::test::alloc::Free(p); }
void operator delete[](void* p, size_t) noexcept { quarn::test::alloc::Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { quarn::test::alloc::Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { quarn::test::alloc::Free(p); }
