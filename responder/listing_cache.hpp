#pragma once
// Kept listing pages: a directory's page is built once and served again for
// as long as the directory stays in the state it was read in. Every request
// checks that state against the status it has read anyway, so a kept page
// is only ever served where a fresh read would give the same bytes.
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/http_date.hpp"
#include "responder/large_array.hpp"

namespace dovecote::responder {

// A built page. Pages are never changed once built, so replies on every loop
// send the one copy.
using Page = LargeArray<char>;

// A directory and its state, from the status of its open handle. Adding,
// removing or renaming an entry moves both times, and the change time can
// never be set back.
struct DirectoryStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  core::FileTime modified;
  core::FileTime changed;
};

bool sameState(const DirectoryStamp& a, const DirectoryStamp& b);

// Whether a page read at readAt may be kept: both times more than a second
// old then. A change within the same tick of the clock that stamps them
// would leave both times as they were; a change after readAt moves them.
bool oldEnoughToKeep(const DirectoryStamp& stamp, core::FileTime readAt);

// A bounded set of pages, one per directory, the least recently served
// dropped first. Safe to use from every loop at once.
class ListingCache {
 public:
  // budget: the bytes that kept pages may take, bookkeeping included.
  explicit ListingCache(size_t budget) : budget_(budget) {}

  // The page kept for the directory in exactly this state, or none. A page
  // kept for an earlier state of the directory is dropped.
  std::shared_ptr<const Page> find(const DirectoryStamp& stamp);
  // Keeps page, read from the directory in that state at readAt, if it is
  // old enough and fits in the budget at all. Returns the page now kept for
  // that state (another loop's, when it kept the same state first), or none.
  std::shared_ptr<const Page> keep(const DirectoryStamp& stamp, core::FileTime readAt,
                                   std::shared_ptr<const Page> page);

  size_t bytes() const;
  size_t count() const;

 private:
  struct Kept {
    DirectoryStamp stamp;
    std::shared_ptr<const Page> page;
    size_t cost;
  };
  using Order = std::list<Kept>;  // most recently served first
  struct Key {
    std::uint64_t device, inode;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return k.inode * 0x9E3779B97F4A7C15u ^ k.device; }
  };

  // Forgets the page at, handing it back so that it is let go of outside the lock.
  std::shared_ptr<const Page> drop(Order::iterator at);

  mutable std::mutex mutex_;
  Order order_;
  std::unordered_map<Key, Order::iterator, KeyHash> index_;
  size_t bytes_ = 0;
  const size_t budget_;
};

// The process's one cache, shared by the loops. Nothing is taken before the
// first listing is asked for.
ListingCache& keptListings();

}  // namespace dovecote::responder
