/*
 * Feeds chunked request bodies to ChunkedDecoder and compares the final status, the bytes consumed
 * and the body bytes counted. Each row of the table runs whole, cut in two at each possible place,
 * and byte by byte, and the result has to be the same, because a read from a socket can end
 * anywhere. Separate tests cover what happens after the decoder has finished and a chunk that
 * spans many reads.
 */
#include "transport/chunked.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace dovecote::transport {
namespace {

using Status = ChunkedDecoder::Status;

struct Result {
  Status status = Status::NeedMore;
  size_t consumed = 0;  // in a row, npos stands for the whole input
  std::int64_t bodyBytes = 0;
  bool operator==(const Result&) const = default;
};

// GoogleTest finds this by its name and argument type and uses it in failure messages in place of
// a dump of raw bytes.
void PrintTo(const Result& r, std::ostream* os) {
  *os << "status " << static_cast<int>(r.status) << " consumed " << r.consumed << " body "
      << r.bodyBytes;
}

// Feeds the input in pieces ending at the given lengths, each piece starting
// where the last one ended, as the connection passes each read on.
Result feed(const std::string& input, const std::vector<size_t>& ends) {
  ChunkedDecoder decoder;
  Result r;
  size_t from = 0;
  for (size_t end : ends) {
    size_t used = 0;
    r.status = decoder.Feed(std::string_view(input).substr(from, end - from), used);
    // The decoder counts from the start of the piece; adding its offset gives a position in the
    // whole input.
    r.consumed = from + used;
    // Done and Bad are final, and what follows is not body: after Done it may be the next request.
    if (r.status != Status::NeedMore) break;
    // A decoder that wants more must have taken the whole piece, since the next one starts at its
    // end and leftover bytes would be lost.
    EXPECT_EQ(used, end - from);
    from = end;
  }
  r.bodyBytes = decoder.BodyBytes();
  return r;
}

struct Row {
  // Becomes part of the test's name, so it must be unique and made of letters and digits.
  std::string name;
  std::string input;
  Result want;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

constexpr size_t kAll = std::string::npos;
Result done(std::int64_t body, size_t consumed = kAll) { return {Status::Done, consumed, body}; }
// The position is that of the first byte refused: in "1_0" the underscore at 1, in "5\rhello" the
// h at 2, where a line feed had to be.
Result bad(size_t at, std::int64_t body = 0) { return {Status::Bad, at, body}; }
Result needMore(std::int64_t body) { return {Status::NeedMore, kAll, body}; }

// Sizes are hexadecimal: 3, A and f add up to 3 + 10 + 15 = 28. A size has at most sixteen digits,
// leading zeros included, and must fit a signed 64-bit integer, so 8000000000000000 fails at its
// last digit, position 15. A bare line feed may end a size line or a trailer but not the chunk
// data. StopsAtTheNextRequest consumes 3 + 4 + 3 + 2 = 12 bytes and leaves the GET untouched.
std::vector<Row> rows() {
  return {
      {"OneChunk", "5\r\nhello\r\n0\r\n\r\n", done(5)},
      {"SeveralChunks", "3\r\nabc\r\nA\r\n0123456789\r\nf\r\n0123456789abcde\r\n0\r\n\r\n",
       done(28)},
      {"StopsAtTheNextRequest", "2\r\nhi\r\n0\r\n\r\nGET / HTTP/1.1\r\n", done(2, 12)},
      {"EmptyBody", "0\r\n\r\n", done(0)},
      {"ZeroWithLeadingZeros", "000\r\n\r\n", done(0)},
      {"SixteenDigits", "0000000000000002\r\nhi\r\n0\r\n\r\n", done(2)},
      {"LargestSize", "7fffffffffffffff\r\nab", needMore(2)},
      {"Extensions", "2;a;b=c;d=\"x y;\\\"z\"\r\nhi\r\n0;last\r\n\r\n", done(2)},
      {"BareLineFeedAfterSizeLines", "2\nhi\r\n0\n\n", done(2)},
      {"Trailers", "2\r\nhi\r\n0\r\nX: y\r\nZ:\tw\r\n\r\n", done(2)},
      {"TrailersWithBareLineFeeds", "0\nX: y\n\n", done(0)},
      {"CutShortInData", "5\r\nhel", needMore(3)},
      {"CutShortInTrailers", "0\r\nX: y\r\n", needMore(0)},
      {"NoDigits", "\r\n", bad(0)},
      {"ExtensionWithoutSize", ";a\r\n", bad(0)},
      {"PlusSign", "+5\r\nhello\r\n0\r\n\r\n", bad(0)},
      {"MinusSign", "-5\r\n", bad(0)},
      {"Underscore", "1_0\r\n", bad(1)},
      {"HexPrefix", "0x5\r\n", bad(1)},
      {"SeventeenDigits", "00000000000000005\r\n", bad(16)},
      {"SizeOverflows", "8000000000000000\r\n", bad(15)},
      {"SpaceAfterSize", "5 \r\nhello\r\n0\r\n\r\n", bad(1)},
      {"SpaceBeforeExtension", "5 ;a\r\n", bad(1)},
      {"SpaceInExtension", "5; a\r\n", bad(2)},
      {"ExtensionWithoutName", "5;\r\n", bad(2)},
      {"ExtensionWithoutValue", "5;a=\r\nhello\r\n0\r\n\r\n", bad(4)},
      {"ExtensionValueBeforeName", "5;=x\r\n", bad(2)},
      {"ExtensionUnclosedQuote", "5;a=\"x\r\n", bad(6)},
      {"ExtensionAfterQuote", "5;a=\"x\"y\r\n", bad(7)},
      {"ControlInQuotedValue", "5;a=\"\x01\"\r\n", bad(5)},
      {"CrWithoutLf", "5\rhello", bad(2)},
      {"DataTooLong", "5\r\nhelloX\r\n0\r\n\r\n", bad(8, 5)},
      {"BareLfAfterData", "5\r\nhello\n0\r\n\r\n", bad(8, 5)},
      {"CrOnlyAfterData", "5\r\nhello\r0\r\n\r\n", bad(9, 5)},
      {"BareCrInTrailer", "0\r\nX: a\rb\r\n\r\n", bad(8)},
      {"BareCrEndingTrailers", "0\r\n\rX", bad(4)},
  };
}

class ChunkedTable : public testing::TestWithParam<Row> {};

TEST_P(ChunkedTable, SameWholeSplitAndByteByByte) {
  const Row& row = GetParam();
  Result want = row.want;
  const size_t n = row.input.size();
  // The helpers that build a row do not know the input's length, so the placeholder is filled in
  // here.
  if (want.consumed == kAll) want.consumed = n;
  ASSERT_EQ(feed(row.input, {n}), want);
  // Cuts run from 1 to n - 1, so neither piece is empty.
  for (size_t k = 1; k < n; ++k) ASSERT_EQ(feed(row.input, {k, n}), want) << "split at " << k;
  std::vector<size_t> bytes;
  for (size_t k = 1; k <= n; ++k) bytes.push_back(k);
  EXPECT_EQ(feed(row.input, bytes), want) << "byte by byte";
}

INSTANTIATE_TEST_SUITE_P(Rows, ChunkedTable, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row>& info) { return info.param.name; });

TEST(ChunkedDecoder, TakesNothingMoreOnceDoneOrBad) {
  ChunkedDecoder decoder;
  size_t used = 0;
  ASSERT_EQ(decoder.Feed("0\r\n\r\n", used), Status::Done);
  EXPECT_EQ(decoder.Feed("1\r\nx\r\n", used), Status::Done);
  // The first call left 5 in used, so this shows that a finished decoder sets it to 0 and does not
  // just leave it alone.
  EXPECT_EQ(used, 0u);
  // Reset has to bring the decoder back from Done here and from Bad further down.
  decoder.Reset();
  ASSERT_EQ(decoder.Feed("z", used), Status::Bad);
  EXPECT_EQ(decoder.Feed("0\r\n\r\n", used), Status::Bad);
  EXPECT_EQ(used, 0u);
  decoder.Reset();
  EXPECT_EQ(decoder.Feed("1\r\nx\r\n0\r\n\r\n", used), Status::Done);
  EXPECT_EQ(decoder.BodyBytes(), 1);
}

TEST(ChunkedDecoder, LargeChunkCountedAcrossFeeds) {
  ChunkedDecoder decoder;
  size_t used = 0;
  // Hex 40000 is 262144, exactly 64 blocks of 4096. Even after the last block more is needed: the
  // line end behind the data and the closing chunk.
  ASSERT_EQ(decoder.Feed("40000\r\n", used), Status::NeedMore);
  const std::string block(4096, 'x');
  for (int i = 0; i < 64; ++i) ASSERT_EQ(decoder.Feed(block, used), Status::NeedMore);
  EXPECT_EQ(decoder.BodyBytes(), 262144);
  EXPECT_EQ(decoder.Feed("\r\n0\r\n\r\n", used), Status::Done);
}

}  // namespace
}  // namespace dovecote::transport
