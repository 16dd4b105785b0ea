/*
 * Checks that LargeArray keeps its size and every value while its storage moves from the heap to a
 * mapping, whether data arrives one element at a time, in chunks or by resize. mapped() tells
 * which storage is in use, and a move must pass on the same memory and leave the source empty.
 */
#include "responder/large_array.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

namespace dovecote::responder {
namespace {

TEST(LargeArray, SmallStaysInTheHeapLargeMovesToAMappingKeepingEveryValue) {
  LargeArray<std::uint32_t> a;
  std::uint32_t i = 0;
  for (; i < 1000; ++i) a.push_back(i * 7);
  EXPECT_FALSE(a.mapped());
  // Past the threshold, and on through several growths of the mapping.
  for (; i < 1000000; ++i) a.push_back(i * 7);
  EXPECT_TRUE(a.mapped());
  ASSERT_EQ(a.size(), 1000000u);
  for (std::uint32_t k = 0; k < a.size(); ++k) ASSERT_EQ(a.data()[k], k * 7) << k;
}

TEST(LargeArray, AppendAndExactReserve) {
  LargeArray<char> bytes;
  std::string chunk(1000, 'x');
  for (int k = 0; k < 300; ++k) {
    chunk[0] = static_cast<char>('a' + k % 26);
    bytes.append(chunk.data(), chunk.size());
  }
  ASSERT_EQ(bytes.size(), 300000u);
  EXPECT_TRUE(bytes.mapped());
  for (int k = 0; k < 300; ++k) ASSERT_EQ(bytes.data()[k * 1000], 'a' + k % 26) << k;
  EXPECT_EQ(bytes.data()[299999], 'x');

  LargeArray<char> page;
  // A char is one byte, so these sizes sit on both sides of the threshold: kMappedFrom - 1 stays
  // in the heap, kMappedFrom is already mapped.
  page.resize(kMappedFrom - 1);
  EXPECT_FALSE(page.mapped());
  LargeArray<char> big;
  big.resize(kMappedFrom);
  EXPECT_TRUE(big.mapped());
}

TEST(LargeArray, MovesHandOverTheMemory) {
  LargeArray<char> a;
  a.resize(kMappedFrom * 2);
  a.data()[5] = 'q';
  const char* at = a.data();
  LargeArray<char> b(std::move(a));
  EXPECT_EQ(b.data(), at);
  EXPECT_EQ(b.size(), kMappedFrom * 2);
  EXPECT_EQ(a.size(), 0u);  // NOLINT: a moved-from array is empty
  LargeArray<char> c;
  // Gives c storage of its own, so the move assignment has something to replace.
  c.push_back('z');
  c = std::move(b);
  EXPECT_EQ(c.data()[5], 'q');
  EXPECT_TRUE(c.mapped());
}

}  // namespace
}  // namespace dovecote::responder
