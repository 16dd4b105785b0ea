#include "responder/listing_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace dovecote::responder {
namespace {

constexpr core::FileTime kOld{1000, 0};
constexpr core::FileTime kReadAt{2000, 500000000};

std::shared_ptr<const Page> pageOf(size_t size, char fill = 'p') {
  auto page = std::make_shared<Page>();
  page->resize(size);
  for (char& c : *page) c = fill;
  return page;
}

DirectoryStamp stampOf(std::uint64_t inode, core::FileTime modified = kOld,
                       core::FileTime changed = kOld) {
  return DirectoryStamp{7, inode, modified, changed};
}

TEST(ListingCache, OnlyPagesOfDirectoriesOlderThanASecondAreKept) {
  struct Case {
    core::FileTime modified, changed;
    bool kept;
  };
  const Case cases[] = {
      {kOld, kOld, true},
      {{1999, 499999999}, kOld, true},  // a second and a nanosecond before
      {kOld, {1999, 499999999}, true},
      {{1999, 500000000}, kOld, false},  // exactly a second
      {kOld, {1999, 500000000}, false},
      {{2000, 100000000}, kOld, false},
      {kOld, {2000, 500000000}, false},
      {{2100, 0}, kOld, false},  // a time ahead of the clock
      {kOld, {3000, 0}, false},
  };
  for (const Case& c : cases) {
    ListingCache cache(1 << 20);
    DirectoryStamp stamp = stampOf(1, c.modified, c.changed);
    auto page = pageOf(100);
    EXPECT_EQ(oldEnoughToKeep(stamp, kReadAt), c.kept);
    EXPECT_EQ(cache.keep(stamp, kReadAt, page), c.kept ? page : nullptr)
        << c.modified.sec << "." << c.modified.nsec << " " << c.changed.sec << "."
        << c.changed.nsec;
    EXPECT_EQ(cache.find(stamp), c.kept ? page : nullptr);
    EXPECT_EQ(cache.count(), c.kept ? 1u : 0u);
  }
}

TEST(ListingCache, ServesAPageOnlyForTheStateItWasReadIn) {
  ListingCache cache(1 << 20);
  auto page = pageOf(100);
  const DirectoryStamp kept = stampOf(1);
  ASSERT_TRUE(cache.keep(kept, kReadAt, page));
  EXPECT_EQ(cache.find(kept), page);
  EXPECT_EQ(cache.find(stampOf(2)), nullptr);  // another directory: the page stays
  EXPECT_EQ(cache.find(DirectoryStamp{8, 1, kOld, kOld}), nullptr);
  EXPECT_EQ(cache.find(kept), page);

  const DirectoryStamp changed[] = {
      stampOf(1, {1000, 1}, kOld),
      stampOf(1, kOld, {1000, 1}),
      stampOf(1, {1001, 0}, {1001, 0}),
  };
  for (const DirectoryStamp& now : changed) {
    ASSERT_TRUE(cache.keep(kept, kReadAt, page));
    EXPECT_EQ(cache.find(now), nullptr);
    // The page of the earlier state is gone, not just passed over.
    EXPECT_EQ(cache.count(), 0u);
    EXPECT_EQ(cache.bytes(), 0u);
    EXPECT_EQ(cache.find(kept), nullptr);
  }
}

TEST(ListingCache, ANewStateReplacesTheOldAndTheSameStateIsKeptOnce) {
  ListingCache cache(1 << 20);
  auto first = pageOf(100, 'a');
  ASSERT_EQ(cache.keep(stampOf(1), kReadAt, first), first);
  const size_t bytes = cache.bytes();
  // Kept first by another loop: that page is the one to send.
  EXPECT_EQ(cache.keep(stampOf(1), kReadAt, pageOf(100, 'b')), first);
  EXPECT_EQ(cache.find(stampOf(1)), first);
  EXPECT_EQ(cache.bytes(), bytes);

  auto next = pageOf(300, 'c');
  ASSERT_EQ(cache.keep(stampOf(1, {1500, 0}, {1500, 0}), kReadAt, next), next);
  EXPECT_EQ(cache.count(), 1u);
  EXPECT_EQ(cache.bytes(), bytes + 200);
  EXPECT_EQ(cache.find(stampOf(1, {1500, 0}, {1500, 0})), next);
  EXPECT_EQ(cache.find(stampOf(1)), nullptr);
}

TEST(ListingCache, TheLeastRecentlyServedPageMakesRoom) {
  // Room for three pages of 10,000 bytes with their bookkeeping, not four.
  ListingCache cache(35000);
  std::shared_ptr<const Page> pages[5];
  for (int i = 1; i <= 3; ++i)
    ASSERT_TRUE(cache.keep(stampOf(i), kReadAt, pages[i] = pageOf(10000)));
  ASSERT_EQ(cache.find(stampOf(1)), pages[1]);  // 2 is now the least recently served
  ASSERT_TRUE(cache.keep(stampOf(4), kReadAt, pages[4] = pageOf(10000)));
  EXPECT_EQ(cache.count(), 3u);
  EXPECT_LE(cache.bytes(), 35000u);
  EXPECT_EQ(cache.find(stampOf(2)), nullptr);
  EXPECT_EQ(cache.find(stampOf(1)), pages[1]);
  EXPECT_EQ(cache.find(stampOf(3)), pages[3]);
  EXPECT_EQ(cache.find(stampOf(4)), pages[4]);

  // A page bigger than the whole budget is not kept, and drops nothing.
  EXPECT_EQ(cache.keep(stampOf(5), kReadAt, pageOf(35000)), nullptr);
  EXPECT_EQ(cache.count(), 3u);
  EXPECT_EQ(cache.find(stampOf(5)), nullptr);

  // One that needs all the room takes it.
  ASSERT_TRUE(cache.keep(stampOf(5), kReadAt, pages[4] = pageOf(30000)));
  EXPECT_EQ(cache.count(), 1u);
  EXPECT_LE(cache.bytes(), 35000u);
}

TEST(ListingCache, LoopsShareTheCacheAtOnce) {
  // Each directory's page has a size of its own, so a page served for the
  // wrong directory shows.
  constexpr int kDirectories = 16;
  ListingCache cache(4 * 2000 + 4 * 256);
  std::atomic<int> wrong{0};
  auto loop = [&](unsigned seed) {
    std::minstd_rand random(seed);
    for (int i = 0; i < 20000; ++i) {
      const auto dir = static_cast<std::uint64_t>(random() % kDirectories);
      const size_t size = 1000 + dir * 50;
      const DirectoryStamp stamp = stampOf(dir, {1000, static_cast<std::int64_t>(random() % 2)});
      if (auto page = cache.find(stamp)) {
        if (page->size() != size) ++wrong;
      } else {
        cache.keep(stamp, kReadAt, pageOf(size));
      }
    }
  };
  std::vector<std::thread> loops;
  for (unsigned t = 0; t < 8; ++t) loops.emplace_back(loop, t + 1);
  for (auto& t : loops) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(cache.bytes(), 4u * 2000 + 4 * 256);
  EXPECT_LE(cache.count(), 8u);
}

}  // namespace
}  // namespace dovecote::responder
