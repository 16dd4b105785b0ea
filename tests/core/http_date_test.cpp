/*
 * Pins the HTTP date text for chosen Unix seconds, before and after the epoch, and which file
 * times count as set.
 */
#include "core/http_date.hpp"

#include <gtest/gtest.h>

namespace dovecote::core {
namespace {

TEST(HttpDate, FormatsImfFixdate) {
  EXPECT_EQ(HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(HttpDate(1709647329), "Tue, 05 Mar 2024 14:02:09 GMT");
  EXPECT_EQ(HttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(HttpDate(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
}

TEST(HttpDate, UnsetTimeAndEpochAreUnusable) {
  EXPECT_FALSE(UsableTime({0, 0}));
  EXPECT_FALSE(UsableTime({kZeroTimeSec, 0}));
  // One nanosecond past the epoch is enough, so both fields take part.
  EXPECT_TRUE(UsableTime({0, 1}));
  EXPECT_TRUE(UsableTime({1, 0}));
}

}  // namespace
}  // namespace dovecote::core
