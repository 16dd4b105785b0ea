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
    grown = ::mremap(block, capacity, bytes, MREMAP_MAYMOVE);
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
