/*
 * Checks the body sent for several byte ranges of one file, and the length worked out for it
 * beforehand from the ranges, the file size and the type alone. The expected body is put together
 * by hand, and the same bytes check both the sending and the arithmetic, so the two cannot drift
 * apart unnoticed.
 */
#include "responder/multipart.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/reply_body.hpp"

namespace dovecote::responder {
namespace {

TEST(Multipart, ManyRangesAreFramedWhileSentAndAddUpToTheLength) {
  std::FILE* f = std::tmpfile();
  std::string data;
  for (int i = 0; i < 1000; ++i) data += static_cast<char>('a' + i % 26);
  std::fwrite(data.data(), 1, data.size(), f);
  // The parts are read through the descriptor, so the data has to leave the stdio buffer first.
  std::fflush(f);
  const int fd = fileno(f);

  std::vector<ByteRange> ranges;
  for (std::int64_t i = 0; i < 1000; i += 2) ranges.push_back(ByteRange{i, 1});
  // multipartLength is not told the boundary; its result counts on one of 60 bytes, as here.
  const std::string boundary(60, 'b');
  const std::string type = "text/plain; charset=utf-8";

  std::string want;
  for (size_t i = 0; i < ranges.size(); ++i) {
    // The line break before a delimiter belongs to the delimiter, so the first part has none.
    if (i > 0) want += "\r\n";
    std::int64_t s = ranges[i].start;
    want += "--" + boundary + "\r\nContent-Range: bytes " + std::to_string(s) + "-" +
            std::to_string(s) + "/1000\r\nContent-Type: " + type + "\r\n\r\n";
    want += data[static_cast<size_t>(s)];
  }
  want += "\r\n--" + boundary + "--\r\n";

  core::Reply reply;
  writeMultipart(reply, ranges, 1000, type, boundary, fd);
  size_t largest = 0;
  std::string got = tests::DrainBody(reply, &largest);
  EXPECT_EQ(got, want);
  EXPECT_EQ(multipartLength(ranges, 1000, type), static_cast<std::int64_t>(got.size()));
  EXPECT_LE(largest, 2u * 64 + 1);  // never all 500 parts at once
  std::fclose(f);
}

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Framing of two parts of a file of kMax bytes typed "text/plain": 64 + 46 +
// 26 + 2 bytes for the first (its Content-Range "bytes 0-0/" and 19 digits),
// 66 + 64 + 26 + 2 for the second (19 digits on either side of the "-"), and
// 68 for the closing delimiter.
constexpr std::int64_t kFraming = 138 + 158 + 68;

TEST(Multipart, LengthOrNoneWhenItDoesNotFit) {
  struct Case {
    const char* name;
    std::vector<ByteRange> ranges;
    std::int64_t size;
    std::optional<std::int64_t> length;
  };
  // The first row adds up to 132 + 136 + 68 = 336. kFraming is 364, so in the second row data of 1
  // + (kMax - 365) bytes plus framing gives kMax exactly; one more byte in the next row no longer
  // fits, and there is no length.
  const Case cases[] = {
      {"two small parts",
       {{0, 10}, {20, 10}},
       100,
       64 + 30 + 26 + 2 + 10 + 66 + 32 + 26 + 2 + 10 + 68},
      {"up to kMax exactly", {{0, 1}, {1, kMax - kFraming - 1}}, kMax, kMax},
      {"one byte more", {{0, 1}, {1, kMax - kFraming}}, kMax, std::nullopt},
      {"all of the largest file", {{0, 1}, {1, kMax - 1}}, kMax, std::nullopt},
      {"the first part alone overflows", {{0, kMax}, {0, 1}}, kMax, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(multipartLength(c.ranges, c.size, "text/plain"), c.length) << c.name;
}

}  // namespace
}  // namespace dovecote::responder
