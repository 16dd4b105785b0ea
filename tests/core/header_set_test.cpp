/*
 * Exercises the header set through its public operations: keys match without regard to case, and
 * entries keep the order in which they were added. Each test builds its own set, and later checks
 * depend on the steps before them. The tested header is included first, so it has to compile
 * without help from other includes.
 */
#include "core/header_set.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace dovecote::core {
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
  // Both Vary entries give way to one, taking the count from three to two.
  h.Set("VARY", "c");
  ASSERT_EQ(h.Entries().size(), 2u);
  EXPECT_EQ(*h.Get("vary"), "c");
  h.Add("Vary", "d");
  h.Remove("vary");
  ASSERT_EQ(h.Entries().size(), 1u);
  EXPECT_EQ(h.Get("Vary"), nullptr);
  EXPECT_EQ(*h.Get("location"), "x");
}

// Copies the entries into plain strings, so one comparison covers keys, values and order.
std::vector<std::pair<std::string, std::string>> pairs(const HeaderSet& h) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const HeaderEntry& e : h.Entries()) out.emplace_back(e.key, e.value);
  return out;
}

TEST(HeaderSet, KeepsInsertionOrderAcrossSetRemoveAndReuse) {
  using P = std::vector<std::pair<std::string, std::string>>;
  HeaderSet h;
  h.Add("A", "1");
  h.Add("b", "2");
  h.Add("a", "3");
  h.Add("C", "4");
  h.Add("a", "5");
  // The new value takes the place of the first A, and the entries holding 3 and 5 disappear. The
  // extra parentheses below keep the commas inside the braces from splitting the macro's
  // arguments.
  h.Set("A", "6");
  EXPECT_EQ(pairs(h), (P{{"A", "6"}, {"B", "2"}, {"C", "4"}}));
  h.Remove("b");
  EXPECT_EQ(pairs(h), (P{{"A", "6"}, {"C", "4"}}));
  // A set cleared for the next reply starts empty, whatever it held.
  h.Clear();
  EXPECT_EQ(h.Get("a"), nullptr);
  h.Add("location", std::string(100000, 'x'));
  h.Add("D", "7");
  h.Clear();
  h.Add("E", "8");
  EXPECT_EQ(pairs(h), (P{{"E", "8"}}));
  // D was held before the last Clear; setting it now must append a fresh entry after E.
  h.Set("D", "9");
  EXPECT_EQ(pairs(h), (P{{"E", "8"}, {"D", "9"}}));
}

}  // namespace
}  // namespace dovecote::core
