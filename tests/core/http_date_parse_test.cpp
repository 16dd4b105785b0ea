/*
 * Checks the HTTP date parser against the three date forms it accepts, the zone names of the RFC
 * 850 form, a list of near misses, and the formatter's own output. Expected values are seconds
 * since 1970 in UTC, negative for earlier dates. Most texts vary one date, so a failing case
 * points at the part that was changed.
 */
#include <gtest/gtest.h>

#include "core/http_date.hpp"

namespace dovecote::core {
namespace {

constexpr std::int64_t kNov1994 = 784111777;  // 1994-11-06 08:49:37 UTC

// The leap day in 2000 is valid because the year divides by 400; 1900, which does not, is among
// the rejected dates below.
TEST(ParseHttpDate, ReadsTheThreeForms) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kNov1994},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kNov1994},
      {"Sun Nov  6 08:49:37 1994", kNov1994},
      {"Sun Nov 06 08:49:37 1994", kNov1994},
      {"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},
      {"Fri, 31 Dec 1999 23:59:59 GMT", 946684799},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Mon, 01 Jan 0001 00:00:00 GMT", kZeroTimeSec},
      // Two-digit years: 69 and later are the 1900s, 68 and earlier the 2000s.
      {"Tuesday, 01-Jul-69 00:00:00 GMT", -15897600},
      {"Sunday, 01-Jul-68 00:00:00 GMT", 3108326400},
      {"Tuesday, 29-Feb-00 12:00:00 GMT", 951825600},
      // The weekday is not checked against the date.
      {"Mon, 06 Nov 1994 08:49:37 GMT", kNov1994},
  };
  for (auto [text, want] : cases) {
    auto got = ParseHttpDate(text);
    // The assertion ends the test at the first text that fails to parse, because reading an empty
    // optional on the next line would be undefined.
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, want) << text;
  }
}

TEST(ParseHttpDate, Rfc850ZonesShiftToUtc) {
  const std::pair<const char*, int> zones[] = {
      {"UT", 0},   {"GMT", 0},  {"EST", -5}, {"EDT", -4}, {"CST", -6},
      {"CDT", -5}, {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7},
  };
  for (auto [zone, hours] : zones) {
    // 12:00 local time in the zone.
    std::string text = std::string("Sunday, 06-Nov-94 12:00:00 ") + zone;
    auto got = ParseHttpDate(text);
    ASSERT_TRUE(got.has_value()) << text;
    // 784123200 is 12:00 UTC on that day. Local time is UTC plus the offset, so the offset is
    // subtracted: noon EST, at -5, is 17:00 UTC, or 784141200.
    EXPECT_EQ(*got, 784123200 - std::int64_t{hours} * 3600) << text;
  }
}

// Each text is to be refused outright, with no partial result. Since the weekday is not compared
// with the date, a wrong weekday cannot be what gets a calendar case refused; 31 November fails
// for its day number alone.
TEST(ParseHttpDate, RejectsWhatNoFormTakesWhole) {
  const char* cases[] = {
      "",
      "Sun, 06 Nov 1994 08:49:37 UTC",
      "Sun, 06 Nov 1994 08:49:37 GMT ",
      " Sun, 06 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 08:49:37 GMTX",
      "Sun, 06 Nov 1994 08:49:37",
      "sun, 06 Nov 1994 08:49:37 GMT",
      "Sun, 06 nov 1994 08:49:37 GMT",
      "Sun, 6 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 94 08:49:37 GMT",
      "Sun,06 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 8:49:37 GMT",
      "Sun, +6 Nov 1994 08:49:37 GMT",
      "Sunday, 06 Nov 1994 08:49:37 GMT",
      // Calendar and clock ranges.
      "Sun, 00 Nov 1994 08:49:37 GMT",
      "Sun, 31 Nov 1994 08:49:37 GMT",
      "Sun, 32 Dec 1994 08:49:37 GMT",
      "Sun, 29 Feb 1995 08:49:37 GMT",
      "Thu, 29 Feb 1900 08:49:37 GMT",
      "Sun, 06 Nov 1994 24:00:00 GMT",
      "Sun, 06 Nov 1994 08:60:00 GMT",
      "Sun, 06 Nov 1994 08:49:60 GMT",
      // RFC 850: zone required and from the known list, two-digit year.
      "Sunday, 06-Nov-94 08:49:37",
      "Sunday, 06-Nov-94 08:49:37 CET",
      "Sunday, 06-Nov-94 08:49:37 gmt",
      "Sunday, 06-Nov-94 08:49:37 +0000",
      "Sunday, 06-Nov-1994 08:49:37 GMT",
      "Sunday, 6-Nov-94 08:49:37 GMT",
      "Sun, 06-Nov-94 08:49:37 GMT",
      "Sunday, 31-Apr-94 08:49:37 GMT",
      // asctime: day padded to exactly two characters, no zone.
      "Sun Nov 6 08:49:37 1994",
      "Sun Nov   6 08:49:37 1994",
      "Sun Nov  6 08:49:37 1994 GMT",
      "Sun Nov  6 08:49:37 94",
      "Sun Nov  0 08:49:37 1994",
      "Sun Nov 31 08:49:37 1994",
  };
  for (const char* text : cases) EXPECT_FALSE(ParseHttpDate(text).has_value()) << text;
}

TEST(ParseHttpDate, ReadsBackWhatItFormats) {
  // The list reaches both ends of a four-digit year: kZeroTimeSec is the start of year 1, and
  // 253402300799 is the last second of 9999. The latter does not fit in 32 bits, and -1 covers the
  // second before the epoch.
  const std::int64_t times[] = {0,          1,  kNov1994,     951825600,
                                4102444799, -1, kZeroTimeSec, 253402300799};
  for (std::int64_t t : times) {
    auto got = ParseHttpDate(HttpDate(t));
    ASSERT_TRUE(got.has_value()) << HttpDate(t);
    EXPECT_EQ(*got, t);
  }
}

}  // namespace
}  // namespace dovecote::core
