#include "responder/large_array.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

namespace dovecote::responder::memory {
namespace {

size_t pageRounded(size_t bytes) {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

// ThreadSanitizer does not see mremap: the pages a moved mapping leaves keep
// the history of their old accesses, and when another thread's mapping lands
// there it reports races between the two that never happened. Under it a
// mapping grows by a new mapping, a copy and an unmap, which it does see.
#if defined(__SANITIZE_THREAD__)
void* remap(void* block, size_t used, size_t capacity, size_t bytes) {
  void* grown = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (grown == MAP_FAILED) return grown;
  std::memcpy(grown, block, used);
  ::munmap(block, capacity);
  return grown;
}
#else
void* remap(void* block, size_t, size_t capacity, size_t bytes) {
  return ::mremap(block, capacity, bytes, MREMAP_MAYMOVE);
}
#endif

}  // namespace

void* growBlock(void* block, size_t used, size_t& capacity, bool& mapped, size_t want) {
  if (!mapped && want < kMappedFrom) {
    void* moved = std::realloc(block, want);
    if (moved == nullptr) throw std::bad_alloc();
    capacity = want;
    return moved;
  }
  const size_t bytes = pageRounded(want);
  void* grown;
  if (mapped) {
    grown = remap(block, used, capacity, bytes);
  } else {
    grown = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (grown != MAP_FAILED) {
      if (used > 0) std::memcpy(grown, block, used);
      std::free(block);
    }
  }
  if (grown == MAP_FAILED) throw std::bad_alloc();
  capacity = bytes;
  mapped = true;
  return grown;
}

void releaseBlock(void* block, size_t capacity, bool mapped) {
  if (mapped)
    ::munmap(block, capacity);
  else
    std::free(block);
}

}  // namespace dovecote::responder::memory
