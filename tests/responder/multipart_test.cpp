#include "responder/multipart.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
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
  std::fflush(f);
  const int fd = fileno(f);

  std::vector<ByteRange> ranges;
  for (std::int64_t i = 0; i < 1000; i += 2) ranges.push_back(ByteRange{i, 1});
  const std::string boundary(60, 'b');
  const std::string type = "text/plain; charset=utf-8";

  std::string want;
  for (size_t i = 0; i < ranges.size(); ++i) {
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
  EXPECT_EQ(static_cast<std::int64_t>(got.size()), multipartLength(ranges, 1000, type));
  EXPECT_LE(largest, 2u * 64 + 1);  // never all 500 parts at once
  std::fclose(f);
}

}  // namespace
}  // namespace dovecote::responder
