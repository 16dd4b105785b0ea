/*
 * Checks how the conditional fields of a request, together with a file's modification time, lead
 * to a verdict and to the Range value that is still to be honoured. If-Match is decided first,
 * with If-Unmodified-Since used only in its absence; then comes If-None-Match, with
 * If-Modified-Since used only in its absence; If-Range is looked at last. No entity tag is passed
 * in for the file, so a listed tag never matches and only "*" does. Two parsing helpers for tag
 * lists and single tags are checked by themselves.
 */
#include "responder/preconditions.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace dovecote::responder {
namespace {

// 1994-11-06 08:49:37.7 UTC: Last-Modified shows the whole second.
constexpr core::FileTime kModified{784111777, 700000000};
// This and kZero count as having no known modification time, so date conditions are passed over:
// kSame is later than the epoch, yet If-Modified-Since does not give NotModified.
constexpr core::FileTime kEpoch{0, 0};
constexpr core::FileTime kZero{core::kZeroTimeSec, 0};
// The whole second of kModified. Its fraction of 0.7 has to be dropped before comparing, or the
// file would look newer than the date that was sent for it.
constexpr const char* kSame = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr const char* kSecondBefore = "Sun, 06 Nov 1994 08:49:36 GMT";
constexpr const char* kSecondAfter = "Sun, 06 Nov 1994 08:49:38 GMT";

struct Case {
  const char* what;
  const char* method;
  std::vector<core::Field> fields;
  core::FileTime modified;
  Verdict want;
  // Left out of a row, it demands an empty range, so the rows that lose their Range need not say
  // so.
  const char* range = "";  // what Proceed leaves of the Range value
};

// If-Modified-Since gives NotModified for the same second or a later one, and only for GET and
// HEAD in upper case. A "*" in If-None-Match gives NotModified for those two methods and
// PreconditionFailed for others. A value that is not a date is ignored, while a malformed tag list
// counts as one without a match: If-None-Match then lets the request proceed, and If-Match fails
// it.
TEST(CheckPreconditions, DecidesInTheOrderOfTheFields) {
  const auto proceed = Verdict::Proceed;
  const auto notModified = Verdict::NotModified;
  const auto failed = Verdict::PreconditionFailed;
  const Case cases[] = {
      {"no fields", "GET", {}, kModified, proceed},
      {"IMS same second", "GET", {{"If-Modified-Since", kSame}}, kModified, notModified},
      {"IMS same second, HEAD", "HEAD", {{"if-modified-since", kSame}}, kModified, notModified},
      {"IMS later", "GET", {{"If-Modified-Since", kSecondAfter}}, kModified, notModified},
      {"IMS earlier", "GET", {{"If-Modified-Since", kSecondBefore}}, kModified, proceed},
      {"IMS on POST", "POST", {{"If-Modified-Since", kSame}}, kModified, proceed},
      {"IMS lower-case method", "get", {{"If-Modified-Since", kSame}}, kModified, proceed},
      {"IMS not a date", "GET", {{"If-Modified-Since", "yesterday"}}, kModified, proceed},
      {"IMS RFC 850",
       "GET",
       {{"If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 GMT"}},
       kModified,
       notModified},
      {"IMS epoch time", "GET", {{"If-Modified-Since", kSame}}, kEpoch, proceed},
      {"IMS zero time", "GET", {{"If-Modified-Since", kSame}}, kZero, proceed},
      {"IMS second field ignored",
       "GET",
       {{"If-Modified-Since", kSecondBefore}, {"If-Modified-Since", kSame}},
       kModified,
       proceed},
      {"INM star GET", "GET", {{"If-None-Match", "*"}}, kModified, notModified},
      {"INM star HEAD", "HEAD", {{"If-None-Match", "*"}}, kModified, notModified},
      {"INM star PUT", "PUT", {{"If-None-Match", "*"}}, kModified, failed},
      {"INM tag then star",
       "GET",
       {{"If-None-Match", "\"a\", W/\"b\", *"}},
       kModified,
       notModified},
      {"INM tag disables IMS",
       "GET",
       {{"If-None-Match", "\"a\""}, {"If-Modified-Since", kSame}},
       kModified,
       proceed},
      {"INM malformed before star", "GET", {{"If-None-Match", "a, *"}}, kModified, proceed},
      {"IM tag GET", "GET", {{"If-Match", "\"a\""}}, kModified, failed},
      {"IM tag DELETE", "DELETE", {{"If-Match", "\"a\""}}, kModified, failed},
      {"IM star", "PUT", {{"If-Match", "*"}}, kModified, proceed},
      {"IM tag then star", "GET", {{"If-Match", "\"a\" , *"}}, kModified, proceed},
      {"IM malformed before star", "GET", {{"If-Match", "\"a, *"}}, kModified, failed},
      {"IM false before INM",
       "GET",
       {{"If-Match", "\"a\""}, {"If-None-Match", "*"}},
       kModified,
       failed},
      {"IUS earlier", "GET", {{"If-Unmodified-Since", kSecondBefore}}, kModified, failed},
      {"IUS same second", "PUT", {{"If-Unmodified-Since", kSame}}, kModified, proceed},
      {"IUS beside IM",
       "GET",
       {{"If-Match", "*"}, {"If-Unmodified-Since", kSecondBefore}},
       kModified,
       proceed},
      {"IUS epoch time", "GET", {{"If-Unmodified-Since", kSecondBefore}}, kEpoch, proceed},
      {"IUS not a date", "GET", {{"If-Unmodified-Since", "soon"}}, kModified, proceed},
      {"IUS true then INM",
       "GET",
       {{"If-Unmodified-Since", kSame}, {"If-None-Match", "*"}},
       kModified,
       notModified},
  };
  for (const Case& c : cases) {
    core::Request request;
    request.method = c.method;
    request.fields = c.fields;
    Preconditions got = checkPreconditions(request, c.modified);
    EXPECT_EQ(got.verdict, c.want) << c.what;
    // None of these requests has a Range field, so nothing may appear here.
    EXPECT_EQ(got.range, "") << c.what;
  }
}

// The date has to name the same second exactly: a later one, which would satisfy
// If-Modified-Since, still drops the range, and so does any entity tag. Dropping it does not
// change the verdict, so the whole file is sent. The epoch row loses its range although the dates
// agree, because that time counts as unknown. For POST, If-Range is not looked at and the range
// stays.
TEST(CheckPreconditions, IfRangeKeepsTheRangeOnlyForTheSameSecond) {
  const char* range = "bytes=0-1";
  const auto proceed = Verdict::Proceed;
  const Case cases[] = {
      {"no If-Range", "GET", {{"Range", range}}, kModified, proceed, range},
      {"same second", "GET", {{"Range", range}, {"If-Range", kSame}}, kModified, proceed, range},
      {"same second, HEAD",
       "HEAD",
       {{"Range", range}, {"If-Range", kSame}},
       kModified,
       proceed,
       range},
      {"RFC 850 form",
       "GET",
       {{"Range", range}, {"If-Range", "Sunday, 06-Nov-94 08:49:37 GMT"}},
       kModified,
       proceed,
       range},
      {"second after", "GET", {{"Range", range}, {"If-Range", kSecondAfter}}, kModified, proceed},
      {"second before", "GET", {{"Range", range}, {"If-Range", kSecondBefore}}, kModified, proceed},
      {"entity tag", "GET", {{"Range", range}, {"If-Range", "\"abc\""}}, kModified, proceed},
      {"weak tag",
       "GET",
       {{"Range", range}, {"If-Range", "W/\"abc\" trailing"}},
       kModified,
       proceed},
      {"not a date", "GET", {{"Range", range}, {"If-Range", "abc"}}, kModified, proceed},
      {"epoch time",
       "GET",
       {{"Range", range}, {"If-Range", "Thu, 01 Jan 1970 00:00:00 GMT"}},
       kEpoch,
       proceed},
      {"POST ignores it",
       "POST",
       {{"Range", range}, {"If-Range", "\"abc\""}},
       kModified,
       proceed,
       range},
      {"only the first Range",
       "GET",
       {{"Range", range}, {"Range", "bytes=5-"}},
       kModified,
       proceed,
       range},
      {"INM star wins",
       "GET",
       {{"Range", range}, {"If-None-Match", "*"}},
       kModified,
       Verdict::NotModified},
  };
  // Both results are compared in every row, since a wrong range can come with the right verdict.
  for (const Case& c : cases) {
    core::Request request;
    request.method = c.method;
    request.fields = c.fields;
    Preconditions got = checkPreconditions(request, c.modified);
    EXPECT_EQ(got.verdict, c.want) << c.what;
    EXPECT_EQ(got.range, c.range) << c.what;
  }
}

// Blanks and empty elements are skipped and well-formed tags stepped over, with or without a comma
// after them. The scan ends at the first "*", so garbage behind it does no harm, and it also ends
// at the first malformed element, so a "*" behind that is not reached. Inside the quotes, bytes
// from 0x80 up are accepted, but a space, a control byte or 0x7F is not; the weak prefix must be a
// capital W.
TEST(ListMeetsStar, ScansUpToStarOrMalformedElement) {
  const std::pair<const char*, bool> cases[] = {
      {"*", true},
      {" \t*\r\n", true},
      {"*, garbage \"", true},
      {",,*", true},
      {"\"a\",*", true},
      {"\"a\"*", true},
      {"W/\"a\", \"b\" ,*", true},
      {"\"\", *", true},
      {"\"caf\xc3\xa9\", *", true},
      {"", false},
      {"  ,  ", false},
      {"\"a\"", false},
      {"\"a\", \"b\"", false},
      {"a, *", false},
      {"\"a b\", *", false},
      {"\"a, *", false},
      {"w/\"a\", *", false},
      {"W/a, *", false},
      {"\"a\x7f\", *", false},
      {"\"a\x01\", *", false},
  };
  for (auto [list, want] : cases) EXPECT_EQ(listMeetsStar(list), want) << list;
}

// The length includes the quotes and the weak prefix, so W/"abc" gives 2 + 5 = 7. Text after the
// closing quote is not counted. 0 means that no complete tag starts at the very first byte;
// leading blanks are not skipped.
TEST(EntityTagLength, MeasuresTheTagAtTheStart) {
  const std::pair<const char*, std::size_t> cases[] = {
      {"\"abc\"", 5}, {"W/\"abc\"", 7}, {"\"\"", 2},   {"\"a\"rest", 3}, {"\"abc", 0},
      {"abc", 0},     {"W/", 0},        {" \"a\"", 0}, {"W/ \"a\"", 0},  {"", 0},
  };
  for (auto [text, want] : cases) EXPECT_EQ(entityTagLength(text), want) << text;
}

}  // namespace
}  // namespace dovecote::responder
