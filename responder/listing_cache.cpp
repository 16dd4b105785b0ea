#include "responder/listing_cache.hpp"

#include <vector>

namespace dovecote::responder {
namespace {

// Room for the page of a 100,000-entry directory (10 MB) beside smaller
// ones, and little enough that what the cache holds stays a small part of
// a server's memory when a load of listings is over.
constexpr size_t kKeptListingBytes = 16 << 20;
// What keeping a page costs beyond its bytes: the list and index nodes, the
// shared owner and the array.
constexpr size_t kBookkeeping = 256;

bool sameTime(core::FileTime a, core::FileTime b) { return a.sec == b.sec && a.nsec == b.nsec; }

// t is more than a second before readAt.
bool secondBefore(core::FileTime t, core::FileTime readAt) {
  if (t.sec + 1 != readAt.sec) return t.sec + 1 < readAt.sec;
  return t.nsec < readAt.nsec;
}

}  // namespace

bool sameState(const DirectoryStamp& a, const DirectoryStamp& b) {
  return a.device == b.device && a.inode == b.inode && sameTime(a.modified, b.modified) &&
         sameTime(a.changed, b.changed);
}

bool oldEnoughToKeep(const DirectoryStamp& stamp, core::FileTime readAt) {
  return secondBefore(stamp.modified, readAt) && secondBefore(stamp.changed, readAt);
}

std::shared_ptr<const Page> ListingCache::find(const DirectoryStamp& stamp) {
  std::shared_ptr<const Page> stale;  // unmapped, if it is the last share, after the lock
  std::lock_guard lock(mutex_);
  auto found = index_.find(Key{stamp.device, stamp.inode});
  if (found == index_.end()) return nullptr;
  Order::iterator at = found->second;
  if (!sameState(at->stamp, stamp)) {
    stale = drop(at);
    return nullptr;
  }
  order_.splice(order_.begin(), order_, at);
  return at->page;
}

std::shared_ptr<const Page> ListingCache::keep(const DirectoryStamp& stamp, core::FileTime readAt,
                                               std::shared_ptr<const Page> page) {
  if (!oldEnoughToKeep(stamp, readAt)) return nullptr;
  const size_t cost = page->size() + kBookkeeping;
  if (cost > budget_) return nullptr;
  std::vector<std::shared_ptr<const Page>> dropped;  // unmapped after the lock
  std::lock_guard lock(mutex_);
  const Key key{stamp.device, stamp.inode};
  if (auto found = index_.find(key); found != index_.end()) {
    // Another loop read the same state meanwhile: its page is as good, and
    // sending that one lets this copy go at once.
    if (sameState(found->second->stamp, stamp)) return found->second->page;
    dropped.push_back(drop(found->second));
  }
  while (bytes_ + cost > budget_) dropped.push_back(drop(std::prev(order_.end())));
  order_.push_front(Kept{stamp, page, cost});
  index_.emplace(key, order_.begin());
  bytes_ += cost;
  return page;
}

std::shared_ptr<const Page> ListingCache::drop(Order::iterator at) {
  std::shared_ptr<const Page> page = std::move(at->page);
  bytes_ -= at->cost;
  index_.erase(Key{at->stamp.device, at->stamp.inode});
  order_.erase(at);
  return page;
}

size_t ListingCache::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

size_t ListingCache::count() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

ListingCache& keptListings() {
  static ListingCache cache(kKeptListingBytes);
  return cache;
}

}  // namespace dovecote::responder
