/*
 * Table-driven checks of how a Range header value and a file size turn into byte ranges, and of
 * the helpers that total those ranges and print them. One table holds values that must parse, with
 * the pieces expected, and the other holds values that must fail, with the exact failure text.
 * Ranges are written as start and length, not as first and last byte. An empty list is still a
 * success, which keeps a value that asks for nothing apart from one that asks only for bytes the
 * file does not have.
 */
#include "responder/ranges.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace dovecote::responder {
namespace {

using Ranges = std::vector<ByteRange>;

struct Case {
  const char* value;
  std::int64_t size;
  // Start and length of each piece, in the order asked for: repeated or overlapping pieces are not
  // merged, so "0-4,0-4" stays two entries.
  Ranges want;
};

TEST(ParseRanges, GivesRangesCutToTheFileInTheirOrder) {
  // The last byte is inclusive, so "50-" of 100 bytes is {50, 50}. A suffix counts back from the
  // end: "-20" starts at 100 - 20 = 80, and "-500" is held at 0 instead of starting before the
  // file.
  const Case cases[] = {
      {"", 100, {}},
      {"bytes=", 100, {}},
      {"bytes= , ,\t,", 100, {}},
      {"bytes=0-0", 100, {{0, 1}}},
      {"bytes=0-99", 100, {{0, 100}}},
      {"bytes=0-999", 100, {{0, 100}}},
      {"bytes=50-", 100, {{50, 50}}},
      {"bytes=99-", 100, {{99, 1}}},
      {"bytes=-20", 100, {{80, 20}}},
      {"bytes=-100", 100, {{0, 100}}},
      {"bytes=-500", 100, {{0, 100}}},
      {"bytes=-+5", 100, {{95, 5}}},
      {"bytes=+5-+9", 100, {{5, 5}}},
      {"bytes=-0005", 100, {{95, 5}}},
      {"bytes= 1 - 2 ,\t3-4\r\n", 100, {{1, 2}, {3, 2}}},
      {"bytes=0-9,200-300", 100, {{0, 10}}},
      {"bytes=200-300,0-9", 100, {{0, 10}}},
      {"bytes=20-29,0-9", 100, {{20, 10}, {0, 10}}},
      {"bytes=0-4,0-4", 100, {{0, 5}, {0, 5}}},
      {"bytes=0-50,50-99", 100, {{0, 51}, {50, 50}}},
      {"bytes=,,0-1,,", 100, {{0, 2}}},
      // An element beyond the end is dropped before its last part is read.
      {"bytes=0-1,500-x", 100, {{0, 2}}},
      // A zero-length suffix is unsatisfiable and dropped like one beyond the end.
      {"bytes=-0,0-1", 100, {{0, 2}}},
      {"bytes=0-9223372036854775807", 100, {{0, 100}}},
      {"bytes=9223372036854775806-",
       std::numeric_limits<std::int64_t>::max(),
       {{9223372036854775806, 1}}},
      {"bytes=-9223372036854775807", 10, {{0, 10}}},
  };
  for (const Case& c : cases) {
    auto got = parseRanges(c.value, c.size);
    ASSERT_TRUE(got.ok()) << c.value << ": " << got.failure().text;
    EXPECT_EQ(*got, c.want) << c.value;
  }
}

TEST(ParseRanges, FailsWithEitherText) {
  // Bad syntax outranks a missing overlap, and the overlap text is expected only when well-formed
  // elements leave nothing behind. So "-0" alone fails here, while "-0,0-1" succeeds in the table
  // above. 9223372036854775808 is one more than a signed 64-bit integer holds and counts as
  // malformed.
  const std::tuple<const char*, std::int64_t, std::string_view> cases[] = {
      {"Bytes=0-1", 100, kInvalidRange},
      {"bytes =0-1", 100, kInvalidRange},
      {" bytes=0-1", 100, kInvalidRange},
      {"items=0-1", 100, kInvalidRange},
      {"bytes=1-0", 100, kInvalidRange},
      {"bytes=abc", 100, kInvalidRange},
      {"bytes=0-1,x", 100, kInvalidRange},
      {"bytes=x,0-1", 100, kInvalidRange},
      {"bytes=-", 100, kInvalidRange},
      {"bytes=--5", 100, kInvalidRange},
      {"bytes=-5-", 100, kInvalidRange},
      {"bytes=-x", 100, kInvalidRange},
      {"bytes=+-5", 100, kInvalidRange},
      {"bytes=0--5", 100, kInvalidRange},
      {"bytes=0-+-5", 100, kInvalidRange},
      {"bytes=0-1x", 100, kInvalidRange},
      {"bytes=0x1-2", 100, kInvalidRange},
      {"bytes=1 2-3", 100, kInvalidRange},
      {"bytes=0-9223372036854775808", 100, kInvalidRange},
      {"bytes=-9223372036854775808", 100, kInvalidRange},
      // A malformed element fails the value even after one beyond the end.
      {"bytes=500-600,1-0", 100, kInvalidRange},
      {"bytes=5-", 3, kFailedToOverlap},
      {"bytes=3-3", 3, kFailedToOverlap},
      {"bytes=100-200,300-", 100, kFailedToOverlap},
      {"bytes=0-0", 0, kFailedToOverlap},
      {"bytes=-0", 100, kFailedToOverlap},
      {"bytes=-5", 0, kFailedToOverlap},
  };
  for (auto [value, size, want] : cases) {
    auto got = parseRanges(value, size);
    ASSERT_FALSE(got.ok()) << value;
    EXPECT_EQ(got.failure().text, want) << value;
  }
}

TEST(SumExceedsSize, ComparesTheTotalWithoutOverflow) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_FALSE(sumExceedsSize(Ranges{}, 0));
  // A total equal to the size does not exceed it: 50 + 50 = 100 passes, 51 + 50 = 101 does not.
  EXPECT_FALSE(sumExceedsSize(Ranges{{0, 50}, {50, 50}}, 100));
  EXPECT_TRUE(sumExceedsSize(Ranges{{0, 51}, {50, 50}}, 100));
  // A plain 64-bit sum of these three would wrap to kMax - 2 and look small enough.
  EXPECT_TRUE(sumExceedsSize(Ranges{{0, kMax}, {0, kMax}, {0, kMax}}, kMax));
}

TEST(ContentRangeValue, NamesFirstAndLastByte) {
  // The last byte is start + length - 1, so {80, 20} ends at 99.
  EXPECT_EQ(contentRangeValue({0, 100}, 1000), "bytes 0-99/1000");
  EXPECT_EQ(contentRangeValue({80, 20}, 100), "bytes 80-99/100");
  EXPECT_EQ(contentRangeValue({7, 1}, 8), "bytes 7-7/8");
}

}  // namespace
}  // namespace dovecote::responder
