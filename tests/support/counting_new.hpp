#pragma once
// Replaces the global operator new and delete with ones that keep count, so
// a test can show that a stretch of code allocates nothing, or how much
// memory an object still holds. The definitions belong to the whole program:
// include this in one source file of a test program only.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace dovecote::tests {
inline std::atomic<long> allocations{0};  // calls of operator new so far
inline std::atomic<long> liveBytes{0};    // allocated through it and not yet freed
}  // namespace dovecote::tests

void* operator new(std::size_t n) {
  dovecote::tests::allocations.fetch_add(1, std::memory_order_relaxed);
  void* p = std::malloc(n ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  dovecote::tests::liveBytes.fetch_add(static_cast<long>(malloc_usable_size(p)),
                                       std::memory_order_relaxed);
  return p;
}
void operator delete(void* p) noexcept {
  dovecote::tests::liveBytes.fetch_sub(static_cast<long>(malloc_usable_size(p)),
                                       std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
