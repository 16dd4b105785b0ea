/*
 * Checks the header container and the date helpers that replies draw on. One spelling of a key
 * stands for all its letter cases, and replacing or removing a key acts on all its values
 * together. The date checks compare exact text for chosen seconds and tell set times from unset
 * ones.
 */
#include "transport/message/header_set.hpp"

#include <gtest/gtest.h>

#include "transport/message/http_date.hpp"

namespace dovecote::http {
namespace {

TEST(HeaderSet, KeysAreCanonical) {
  const std::pair<const char*, const char*> cases[] = {
      {"etag", "Etag"},
      {"ETag", "Etag"},
      {"content-length", "Content-Length"},
      {"x-CONTENT-type-OPTIONS", "X-Content-Type-Options"},
      {"Last-Modified", "Last-Modified"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CanonicalKey(in), want) << in;
}

TEST(HeaderSet, SetReplacesAllValuesAndRemoveRemovesAll) {
  HeaderSet h;
  h.Add("Vary", "a");
  h.Add("vary", "b");
  h.Add("Location", "x");
  ASSERT_EQ(h.Entries().size(), 3u);
  // Two Vary values and one Location make three entries; Set leaves a single Vary, hence two.
  h.Set("VARY", "c");
  ASSERT_EQ(h.Entries().size(), 2u);
  EXPECT_EQ(*h.Get("vary"), "c");
  h.Add("Vary", "d");
  h.Remove("vary");
  ASSERT_EQ(h.Entries().size(), 1u);
  EXPECT_EQ(h.Get("Vary"), nullptr);
  EXPECT_EQ(*h.Get("location"), "x");
}

TEST(HttpDate, FormatsImfFixdate) {
  EXPECT_EQ(HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(HttpDate(1709647329), "Tue, 05 Mar 2024 14:02:09 GMT");
  // A year divisible by 400 keeps its leap day.
  EXPECT_EQ(HttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  // Seconds before the epoch must round down: -1 is the last second of the previous day.
  EXPECT_EQ(HttpDate(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
}

TEST(HttpDate, UnsetTimeAndEpochAreUnusable) {
  EXPECT_FALSE(UsableTime({0, 0}));
  EXPECT_FALSE(UsableTime({kZeroTimeSec, 0}));
  EXPECT_TRUE(UsableTime({0, 1}));
  EXPECT_TRUE(UsableTime({1, 0}));
}

}  // namespace
}  // namespace dovecote::http
