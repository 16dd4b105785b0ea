/*
 * Runs contentReply over real descriptors and checks the status, headers and body it leaves in a
 * reply. A test first writes a file, which puts the descriptor and size into the fixture, then
 * runs requests that each overwrite the same reply, and looks at the result before the next run.
 * The body can be judged as the bytes a transport would send or as pieces, since file data has to
 * stay a reference to descriptor, offset and length. After whole files come ranges, multipart
 * bodies and conditional headers; a pipe in place of the file then reaches the seeks that fail.
 */
#include "responder/content_reply.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "core/unique_fd.hpp"
#include "support/reply_body.hpp"

namespace dovecote::responder {
namespace {

using core::BodyPiece;
using Kind = core::BodyPiece::Kind;

// 1994-11-06 08:49:37.7 UTC
constexpr core::FileTime kModified{784111777, 700000000};
// The header carries whole seconds, so the 0.7 s of kModified is dropped. The conditional tests
// use this text as the date that equals the file's own.
constexpr const char* kLastModified = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr const char* kText = "text/plain; charset=utf-8";

// The letter at offset i follows from i % 26, so a slice taken from the wrong offset shows: offset
// 50 holds 'y', because 50 % 26 is 24.
std::string letters(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

// Holds everything one request needs. A test calls file() before run(), because run() passes on
// whatever descriptor and size are stored here; the pipe tests below set both by hand.
class ContentReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/content-reply-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes the file and opens it as the responder would.
  int file(const std::string& data) {
    std::string path = dir_ + "/f";
    core::UniqueFd w(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    EXPECT_EQ(::write(w.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
    // A second open gives the reader its own offset, which starts at 0 whatever was written
    // through w.
    fd_ = core::UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK));
    size_ = static_cast<std::int64_t>(data.size());
    return fd_.get();
  }

  // The returned reference is to the one shared reply, so the next run replaces what it shows. The
  // defaults give a name without an extension, which makes the type come from the file's bytes.
  core::Reply& run(const char* method, std::vector<core::Field> fields = {},
                   std::string_view name = "notes", core::FileTime modified = kModified) {
    fields_ = std::move(fields);
    core::Request request;
    request.method = method;
    request.fields = fields_;
    reply_.Reset();
    contentReply(reply_, request, name, modified, size_, fd_.get());
    return reply_;
  }

  std::string header(std::string_view key) const {
    // The reply keeps the length as a number outside the header map, and a negative number means
    // it was not set.
    if (key == "Content-Length")
      return reply_.ContentLength() < 0 ? "<none>" : std::to_string(reply_.ContentLength());
    const std::string* v = reply_.Header().Get(key);
    return v == nullptr ? "<none>" : *v;
  }

  // The body bytes as the transport would send them.
  std::string body() const { return tests::PieceBytes(reply_); }

  void expectFilePiece(size_t index, std::int64_t offset, std::int64_t length) const {
    // A failed assertion leaves only this helper, not the test; it is here to keep the index below
    // within the pieces.
    ASSERT_GT(reply_.Pieces().size(), index);
    const BodyPiece& p = reply_.Pieces()[index];
    EXPECT_EQ(p.kind, Kind::File);
    EXPECT_EQ(p.fd, fd_.get());
    EXPECT_EQ(p.offset, offset);
    EXPECT_EQ(p.length, length);
  }

  // A 412, 304 or error reply: no Accept-Ranges, Last-Modified kept.
  void expectRefusal(int status) const {
    EXPECT_EQ(reply_.Status(), status);
    EXPECT_EQ(header("Accept-Ranges"), "<none>");
    EXPECT_EQ(header("Content-Length"), "<none>");
    EXPECT_EQ(header("Last-Modified"), kLastModified);
  }

  void expectErrorText(int status, const std::string& text) const {
    expectRefusal(status);
    EXPECT_EQ(header("Content-Type"), kText);
    EXPECT_EQ(header("X-Content-Type-Options"), "nosniff");
    // The line feed belongs to the reply and not to the message, so callers pass the text without
    // it.
    EXPECT_EQ(body(), text + "\n");
  }

  std::string dir_;
  // File pieces in reply_ name this descriptor by number. It is declared before reply_, so it is
  // closed only after the reply is gone.
  core::UniqueFd fd_;
  std::int64_t size_ = 0;
  std::vector<core::Field> fields_;
  core::Reply reply_;
};

TEST_F(ContentReplyTest, WholeFileTypedFromItsFirstBytes) {
  int fd = file(letters(1000));
  // Methods other than HEAD get the body, even one that HTTP does not define.
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "BREW"}) {
    run(method);
    EXPECT_EQ(reply_.Status(), 200) << method;
    EXPECT_EQ(header("Content-Type"), kText);
    EXPECT_EQ(header("Accept-Ranges"), "bytes");
    EXPECT_EQ(header("Content-Length"), "1000");
    EXPECT_EQ(header("Last-Modified"), kLastModified);
    EXPECT_EQ(header("Content-Range"), "<none>");
    ASSERT_EQ(reply_.Pieces().size(), 1u);
    expectFilePiece(0, 0, 1000);
    // Finding the type reads the start of the file, and the offset has to be back at 0 afterwards.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
  }
}

TEST_F(ContentReplyTest, HeadHasTheHeadersButNoBody) {
  file(letters(1000));
  run("HEAD");
  EXPECT_EQ(reply_.Status(), 200);
  EXPECT_EQ(header("Content-Type"), kText);
  EXPECT_EQ(header("Accept-Ranges"), "bytes");
  EXPECT_EQ(header("Content-Length"), "1000");
  EXPECT_EQ(header("Last-Modified"), kLastModified);
  EXPECT_TRUE(reply_.Pieces().empty());
}

TEST_F(ContentReplyTest, TypeComesFromTheExtensionFirst) {
  file(letters(10));
  // The content is plain letters, so these types can only come from the name.
  run("GET", {}, "page.html");
  EXPECT_EQ(header("Content-Type"), "text/html; charset=utf-8");
  run("GET", {}, "photo.JPG");
  EXPECT_EQ(header("Content-Type"), "image/jpeg");
}

TEST_F(ContentReplyTest, DetectionReadsTheStartEvenForRanges) {
  // The signature line is 9 bytes, which with 91 letters makes 100. Bytes 50 to 59 are letters
  // only, so the PDF type proves that detection looked at the start and not at the range.
  file("%PDF-1.7\n" + letters(91));
  for (const char* method : {"GET", "HEAD"}) {
    run(method, {{"Range", "bytes=50-59"}}, "document");
    EXPECT_EQ(reply_.Status(), 206) << method;
    EXPECT_EQ(header("Content-Type"), "application/pdf");
    EXPECT_EQ(header("Content-Range"), "bytes 50-59/100");
  }
}

TEST_F(ContentReplyTest, EmptyFile) {
  file("");
  // With no bytes to choose from, every one of these ranges is ignored instead of being refused
  // with 416.
  for (const char* range : {"", "bytes=0-0", "bytes=-5", "bytes=5-"}) {
    run("GET", {{"Range", range}});
    EXPECT_EQ(reply_.Status(), 200) << range;
    EXPECT_EQ(header("Content-Type"), kText);
    EXPECT_EQ(header("Content-Length"), "0");
    EXPECT_EQ(header("Accept-Ranges"), "bytes");
    EXPECT_EQ(header("Content-Range"), "<none>");
    EXPECT_TRUE(reply_.Pieces().empty());
  }
}

TEST_F(ContentReplyTest, SingleRangeIsOneFilePieceFromItsStart) {
  file(letters(100));
  // Each case gives the Range header, the wanted Content-Range, the start and the length. A suffix
  // counts from the end: -20 starts at 100 - 20 = 80, and -500 is cut to the whole file but stays
  // a 206. In the last case 200-300 lies past the end and is dropped, which leaves one range and
  // so no multipart body.
  const std::tuple<const char*, const char*, std::int64_t, std::int64_t> cases[] = {
      {"bytes=0-999", "bytes 0-99/100", 0, 100},     {"bytes=-20", "bytes 80-99/100", 80, 20},
      {"bytes=-500", "bytes 0-99/100", 0, 100},      {"bytes=50-", "bytes 50-99/100", 50, 50},
      {"bytes=0-9,200-300", "bytes 0-9/100", 0, 10},
  };
  for (auto [range, contentRange, start, length] : cases) {
    run("GET", {{"Range", range}});
    EXPECT_EQ(reply_.Status(), 206) << range;
    EXPECT_EQ(header("Content-Range"), contentRange) << range;
    EXPECT_EQ(header("Content-Length"), std::to_string(length)) << range;
    EXPECT_EQ(header("Content-Type"), kText);
    EXPECT_EQ(header("Accept-Ranges"), "bytes");
    ASSERT_EQ(reply_.Pieces().size(), 1u) << range;
    expectFilePiece(0, start, length);
    EXPECT_EQ(body(), letters(100).substr(static_cast<size_t>(start), static_cast<size_t>(length)));
  }
}

TEST_F(ContentReplyTest, RangesAskingMoreThanTheFileGetItWhole) {
  file(letters(100));
  // The first header asks for 51 + 50 = 101 bytes of a 100-byte file, one too many. The other two
  // name no range at all.
  for (const char* range : {"bytes=0-50,50-99", "bytes=", "bytes= , ,"}) {
    run("GET", {{"Range", range}});
    EXPECT_EQ(reply_.Status(), 200) << range;
    EXPECT_EQ(header("Content-Length"), "100");
    EXPECT_EQ(header("Content-Range"), "<none>");
    EXPECT_EQ(body(), letters(100));
  }
}

TEST_F(ContentReplyTest, MultipartBodyByteForByte) {
  std::string data = letters(100);
  file(data);
  run("GET", {{"Range", "bytes=0-9,20-29"}});
  EXPECT_EQ(reply_.Status(), 206);
  // The first part has 137 bytes of framing and the second 141, each part has 10 bytes of data,
  // and the closing line with its line ends is 68: 137 + 10 + 141 + 10 + 68 = 366.
  EXPECT_EQ(header("Content-Length"), "366");
  EXPECT_EQ(header("Accept-Ranges"), "bytes");
  EXPECT_EQ(header("Content-Range"), "<none>");
  std::string type = header("Content-Type");
  std::smatch m;
  // The match keeps iterators into the searched string, so type has to be a named string that
  // lives as long as m.
  ASSERT_TRUE(
      std::regex_match(type, m, std::regex("multipart/byteranges; boundary=([0-9a-f]{60})")))
      << type;
  std::string b = m[1];
  std::string want = "--" + b +
                     "\r\nContent-Range: bytes 0-9/100\r\nContent-Type: text/plain; "
                     "charset=utf-8\r\n\r\n" +
                     data.substr(0, 10) + "\r\n--" + b +
                     "\r\nContent-Range: bytes 20-29/100\r\nContent-Type: text/plain; "
                     "charset=utf-8\r\n\r\n" +
                     data.substr(20, 10) + "\r\n--" + b + "--\r\n";
  // Checks the expected text itself, so that a slip in building it is not blamed on the reply.
  ASSERT_EQ(want.size(), 366u);
  EXPECT_EQ(body(), want);
  EXPECT_EQ(reply_.BodyLength(), 366);
  // The parts' bytes go straight from the file, between the framing pieces.
  ASSERT_EQ(reply_.Pieces().size(), 5u);
  EXPECT_EQ(reply_.Pieces()[0].kind, Kind::Memory);
  expectFilePiece(1, 0, 10);
  EXPECT_EQ(reply_.Pieces()[2].kind, Kind::Memory);
  expectFilePiece(3, 20, 10);
  EXPECT_EQ(reply_.Pieces()[4].kind, Kind::Memory);

  run("GET", {{"Range", "bytes=0-9,20-29"}});
  EXPECT_NE(header("Content-Type"), type) << "the boundary must be new for every reply";

  run("HEAD", {{"Range", "bytes=0-9,20-29"}});
  EXPECT_EQ(reply_.Status(), 206);
  // The length must be worked out from the framing alone, as HEAD builds no pieces to add up.
  EXPECT_EQ(header("Content-Length"), "366");
  EXPECT_THAT(header("Content-Type"), ::testing::StartsWith("multipart/byteranges; boundary="));
  EXPECT_TRUE(reply_.Pieces().empty());
}

TEST_F(ContentReplyTest, MultipartKeepsOrderAndRepeats) {
  std::string data = letters(100);
  file(data);
  // Ranges are neither sorted nor merged. 50-99 with 0-49 asks for exactly 100 bytes, which is not
  // more than the file and so still goes out in parts. In the last case -1 is the final byte, 99,
  // and 500- is dropped for starting past the end.
  const std::tuple<const char*, std::vector<std::pair<std::string, std::string>>> cases[] = {
      {"bytes=0-4,0-4",
       {{"bytes 0-4/100", data.substr(0, 5)}, {"bytes 0-4/100", data.substr(0, 5)}}},
      {"bytes=50-99,0-49",
       {{"bytes 50-99/100", data.substr(50)}, {"bytes 0-49/100", data.substr(0, 50)}}},
      {"bytes=-1,0-0,500-",
       {{"bytes 99-99/100", data.substr(99)}, {"bytes 0-0/100", data.substr(0, 1)}}},
  };
  for (const auto& [range, parts] : cases) {
    run("GET", {{"Range", range}}, "notes.html");
    ASSERT_EQ(reply_.Status(), 206) << range;
    // The boundary differs in each reply, so it is cut out of the header and put into the expected
    // body.
    std::string b =
        header("Content-Type").substr(std::string_view("multipart/byteranges; boundary=").size());
    std::string want;
    for (size_t i = 0; i < parts.size(); ++i) {
      // Only the first delimiter lacks the line break in front, since nothing precedes it in the
      // body.
      want += (i == 0 ? "--" : "\r\n--") + b + "\r\nContent-Range: " + parts[i].first +
              "\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + parts[i].second;
    }
    want += "\r\n--" + b + "--\r\n";
    EXPECT_EQ(body(), want) << range;
    EXPECT_EQ(header("Content-Length"), std::to_string(want.size())) << range;
  }
}

TEST_F(ContentReplyTest, UnsatisfiableRange) {
  file("abc");
  // The last byte of a 3-byte file is number 2, so 3-3 already starts too far, and -0 asks for
  // none of the final bytes. These ranges are well formed, which is why the reply states the real
  // size in Content-Range.
  for (const char* range : {"bytes=5-", "bytes=3-3,10-20", "bytes=-0"}) {
    run("GET", {{"Range", range}});
    expectErrorText(416, "invalid range: failed to overlap");
    EXPECT_EQ(header("Content-Range"), "bytes */3") << range;
  }
}

TEST_F(ContentReplyTest, MalformedRange) {
  file(letters(100));
  // The unit is case-sensitive, a range may not end before it starts, and one bad member spoils
  // the list: 0-1 alone would have been served.
  for (const char* range : {"Bytes=0-1", "bytes=1-0", "bytes=abc", "bytes=0-1,x"}) {
    run("GET", {{"Range", range}});
    expectErrorText(416, "invalid range");
    EXPECT_EQ(header("Content-Range"), "<none>") << range;
  }
}

TEST_F(ContentReplyTest, NotModified) {
  file(letters(100));
  // The first case matches although the file's time is 0.7 s later than the header, so the
  // comparison is by whole seconds. In the last, the 304 is settled before the range is looked at.
  const std::vector<core::Field> cases[] = {
      {{"If-Modified-Since", kLastModified}},
      {{"If-None-Match", "*"}},
      {{"If-None-Match", "*"}, {"Range", "bytes=0-1"}},
  };
  for (const auto& fields : cases) {
    for (const char* method : {"GET", "HEAD"}) {
      run(method, fields);
      expectRefusal(304);
      EXPECT_EQ(header("Content-Type"), "<none>");
      EXPECT_EQ(header("Content-Range"), "<none>");
      EXPECT_TRUE(reply_.Pieces().empty());
    }
  }
}

TEST_F(ContentReplyTest, ConditionsThatLetTheFileThrough) {
  file(letters(100));
  // A date one second before the file's means it has changed. If-Modified-Since has no effect on
  // POST, when it is not a date, or next to If-None-Match. The star in If-Match is found after a
  // tag that does not match, and the older If-Unmodified-Since beside it, which alone would give
  // 412, is then not consulted.
  const std::pair<const char*, std::vector<core::Field>> cases[] = {
      {"GET", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:36 GMT"}}},
      {"POST", {{"If-Modified-Since", kLastModified}}},
      {"GET", {{"If-Modified-Since", "not a date"}}},
      {"GET", {{"If-None-Match", "\"x\""}, {"If-Modified-Since", kLastModified}}},
      {"PUT", {{"If-Match", "*"}}},
      {"GET", {{"If-Match", "\"x\", *"}, {"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:36 GMT"}}},
      {"GET", {{"If-Unmodified-Since", kLastModified}}},
  };
  for (const auto& [method, fields] : cases) {
    run(method, fields);
    EXPECT_EQ(reply_.Status(), 200) << method << " " << fields[0].name;
    EXPECT_EQ(body(), letters(100));
  }
}

TEST_F(ContentReplyTest, PreconditionFailed) {
  file(letters(100));
  // A matching If-None-Match is 412 for PUT where GET gets 304. In "x, *" the tag has no quotes,
  // which ends the list before its star is reached; the quoted form in the test above passes.
  const std::pair<const char*, std::vector<core::Field>> cases[] = {
      {"PUT", {{"If-None-Match", "*"}}},
      {"GET", {{"If-Match", "\"x\""}}},
      {"DELETE", {{"If-Match", "x, *"}}},
      {"GET", {{"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:36 GMT"}, {"Range", "bytes=0-1"}}},
  };
  for (const auto& [method, fields] : cases) {
    run(method, fields);
    expectRefusal(412);
    EXPECT_EQ(header("Content-Type"), "<none>");
    EXPECT_TRUE(reply_.Pieces().empty());
  }
}

TEST_F(ContentReplyTest, UnusableTimesSetNoDateAndIgnoreDates) {
  file(letters(100));
  for (core::FileTime t : {core::FileTime{0, 0}, core::FileTime{core::kZeroTimeSec, 0}}) {
    // If dates were compared for a file dated at the epoch, the first header would lead to 304 and
    // the second to 412. The 200 shows that both were skipped.
    run("GET",
        {{"If-Modified-Since", "Thu, 01 Jan 2099 00:00:00 GMT"},
         {"If-Unmodified-Since", "Mon, 01 Jan 0001 00:00:00 GMT"}},
        "notes", t);
    EXPECT_EQ(reply_.Status(), 200);
    EXPECT_EQ(header("Last-Modified"), "<none>");
  }
}

TEST_F(ContentReplyTest, IfRangeDecidesWhetherTheRangeStays) {
  file(letters(100));
  // The date must equal the file's: a later one, 08:49:38, also gives up the range and sends the
  // whole file. POST takes no notice of If-Range, so its range stays even with a tag that cannot
  // match.
  const std::tuple<const char*, const char*, int> cases[] = {
      {"GET", kLastModified, 206},
      {"HEAD", kLastModified, 206},
      {"GET", "Sun, 06 Nov 1994 08:49:38 GMT", 200},
      {"GET", "\"x\"", 200},
      {"POST", "\"x\"", 206},
  };
  for (auto [method, ifRange, status] : cases) {
    run(method, {{"Range", "bytes=0-9"}, {"If-Range", ifRange}});
    EXPECT_EQ(reply_.Status(), status) << method << " " << ifRange;
    EXPECT_EQ(header("Content-Length"), status == 206 ? "10" : "100");
  }
}

// A descriptor that cannot be repositioned, standing in for a named pipe or a
// device that was opened in place of a regular file.
class UnseekableTest : public ContentReplyTest {
 protected:
  void SetUp() override {
    int ends[2];
    // Non-blocking ends let a read that wants more than the five bytes return instead of waiting
    // for more.
    ASSERT_EQ(::pipe2(ends, O_NONBLOCK), 0);
    fd_ = core::UniqueFd(ends[0]);
    writer_ = core::UniqueFd(ends[1]);
    ASSERT_EQ(::write(writer_.get(), "hello", 5), 5);
  }
  // No directory was made here, so the base class's removal of dir_ must not run.
  void TearDown() override {}
  // Held open for the whole test, so that the read end does not meet end of file.
  core::UniqueFd writer_;
};

TEST_F(UnseekableTest, DetectionThatCannotSeekBackIs500) {
  // The name has no extension, so the type is read from the pipe, and going back to the start then
  // fails.
  size_ = 0;
  run("GET");
  expectErrorText(500, "seeker can't seek");
}

TEST_F(UnseekableTest, ExtensionTypeNeedsNoSeek) {
  size_ = 0;
  run("GET", {}, "pipe.html");
  EXPECT_EQ(reply_.Status(), 200);
  EXPECT_EQ(header("Content-Length"), "0");
}

TEST_F(UnseekableTest, SingleRangeThatCannotSeekIs416WithTheSystemsText) {
  size_ = 100;
  // The .html name avoids detection and its seek, so the one that fails here is the move to offset
  // 10.
  run("GET", {{"Range", "bytes=10-19"}}, "pipe.html");
  expectErrorText(416, "illegal seek");
  EXPECT_EQ(header("Content-Range"), "<none>");
}

}  // namespace
}  // namespace dovecote::responder
