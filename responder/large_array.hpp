#pragma once
// Arrays that may grow large for one reply (a big directory's names, its
// page) and must give their memory back to the system when they go.
//
// The allocator keeps what it frees for later, per thread, and raises its
// own threshold for mapping a block after a large block is freed: a worker
// that once built a 10 MB page went on holding tens of megabytes. So an array
// lives in the heap only while it is small; past kMappedFrom bytes it is a
// mapping of its own, grown in place by the kernel where it can be and
// unmapped, whole, when the array goes.
#include <cstddef>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>

namespace dovecote::responder {

inline constexpr size_t kMappedFrom = 128 * 1024;

namespace memory {
// Each throws std::bad_alloc when the system has no memory to give, as the
// standard containers do.
void* growBlock(void* block, size_t used, size_t& capacity, bool& mapped, size_t want);
void releaseBlock(void* block, size_t capacity, bool mapped);
}  // namespace memory

// A growing array of plain values (copied bytewise, never constructed).
template <typename T>
class LargeArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  LargeArray() = default;
  LargeArray(const LargeArray&) = delete;
  LargeArray& operator=(const LargeArray&) = delete;
  LargeArray(LargeArray&& other) noexcept { swap(other); }
  LargeArray& operator=(LargeArray&& other) noexcept {
    LargeArray gone(std::move(*this));
    swap(other);
    return *this;
  }
  ~LargeArray() { memory::releaseBlock(data_, bytes_, mapped_); }

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  std::span<const T> view() const { return {data_, size_}; }
  // Whether the values live in a mapping of their own.
  bool mapped() const { return mapped_; }

  // Room for n values in all, taken at once; no more than asked for.
  void reserve(size_t n) {
    if (n * sizeof(T) > bytes_) grow(n);
  }
  // n values; new ones are left as the memory holds them.
  void resize(size_t n) {
    reserve(n);
    size_ = n;
  }
  void push_back(const T& value) {
    if ((size_ + 1) * sizeof(T) > bytes_) grow(nextCapacity(size_ + 1));
    data_[size_++] = value;
  }
  void append(const T* values, size_t n) {
    if ((size_ + n) * sizeof(T) > bytes_) grow(nextCapacity(size_ + n));
    if (n > 0) std::memcpy(data_ + size_, values, n * sizeof(T));
    size_ += n;
  }

 private:
  size_t nextCapacity(size_t need) const {
    size_t doubled = 2 * (bytes_ / sizeof(T));
    return need > doubled ? (need < 16 ? 16 : need) : doubled;
  }
  void grow(size_t n) {
    data_ = static_cast<T*>(
        memory::growBlock(data_, size_ * sizeof(T), bytes_, mapped_, n * sizeof(T)));
  }
  void swap(LargeArray& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(bytes_, other.bytes_);
    std::swap(mapped_, other.mapped_);
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t bytes_ = 0;  // capacity in bytes
  bool mapped_ = false;
};

}  // namespace dovecote::responder
