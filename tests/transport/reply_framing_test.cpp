/*
 * Checks the exact bytes of a reply head and the framing decision returned with it. A reply filled
 * in by a handler and a context describing the request go into FrameReply, which writes the status
 * line, the handler's headers in key order and then the transport's own lines. The returned
 * Framing says how the body is to be sent, whether the connection closes afterwards and what
 * length the handler declared. The tests go through one helper that replaces the changing date
 * with a fixed letter, so whole heads can be compared as strings.
 */
#include "transport/reply_framing.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovecote::transport {
namespace {

// The Date value changes every second; the tests pin it.
std::string frame(const core::Reply& reply, const ReplyContext& ctx, Framing* out = nullptr) {
  std::string head;
  Framing f = FrameReply(reply, ctx, head);
  if (out) *out = f;
  // The pattern wants exactly 29 characters, the length of a date such as Thu, 01 Jan 1970
  // 00:00:00 GMT. A date of another length stays in the head and makes the comparison fail.
  return std::regex_replace(head, std::regex("Date: [A-Za-z0-9 ,:]{29}\r\n"), "Date: D\r\n");
}

ReplyContext http11() { return ReplyContext{}; }
// Both versions need a context of their own because HTTP/1.0 closes unless the client asked for
// keep-alive, while the default context is HTTP/1.1.
ReplyContext http10(bool keepAlive) {
  ReplyContext c;
  c.http11 = false;
  c.keepAliveAsked = keepAlive;
  return c;
}

TEST(ReplyFraming, HandlerHeadersSortedThenTheLayersOwn) {
  core::Reply r;
  r.Header().Set("X-Content-Type-Options", "nosniff");
  r.Header().Set("Content-Type", "text/plain; charset=utf-8");
  r.Header().Add("Vary", "b");
  r.Header().Add("Accept-Ranges", "bytes");
  r.Header().Add("Vary", "a");
  r.WriteHeader(404);
  r.Write("404 page not found\n");
  Framing f;
  // Vary keeps b before a: keys are sorted, but values of one key stay in the order they were
  // added. The length 19 counts the body's line feed.
  EXPECT_EQ(frame(r, http11(), &f),
            "HTTP/1.1 404 Not Found\r\n"
            "Accept-Ranges: bytes\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Vary: b\r\n"
            "Vary: a\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Date: D\r\n"
            "Content-Length: 19\r\n"
            "\r\n");
  EXPECT_EQ(f.mode, BodyMode::Plain);
  EXPECT_FALSE(f.closeAfter);
}

TEST(ReplyFraming, ManyHandlerHeadersSortedKeepingEachKeysOrder) {
  for (int count : {10, 64, 65, 200}) {
    core::Reply r;
    std::string want = "HTTP/1.1 200 OK\r\n";
    // Keys alternate, so the numbered values reveal a sort that is not stable. With a count of 10
    // the head must list A with 0, 2, 4, 6, 8 and then B with 1, 3, 5, 7, 9.
    for (int i = 0; i < count; ++i) r.Header().Add(i % 2 ? "B" : "A", std::to_string(i));
    for (int i = 0; i < count; i += 2) want += "A: " + std::to_string(i) + "\r\n";
    for (int i = 1; i < count; i += 2) want += "B: " + std::to_string(i) + "\r\n";
    want += "Date: D\r\nContent-Length: 0\r\n\r\n";
    EXPECT_EQ(frame(r, http11()), want) << count;
  }
}

TEST(ReplyFraming, ValuesLoseLineBreaksAndSurroundingSpace) {
  core::Reply r;
  // CR and LF each turn into a space before the ends are trimmed, so the pair after a leaves two
  // spaces and the single LF after b leaves one. A line break kept in the value would end the
  // field early and begin a new line of the head.
  r.Header().Set("Location", "  a\r\nb\nc ");
  r.WriteHeader(301);
  EXPECT_EQ(frame(r, http11()),
            "HTTP/1.1 301 Moved Permanently\r\nLocation: a  b c\r\nDate: D\r\n"
            "Content-Length: 0\r\n\r\n");
}

TEST(ReplyFraming, BodyLengthDecidesTheFraming) {
  struct Case {
    const char* name;
    size_t bodySize;
    ReplyContext ctx;
    std::string want;  // the layer's lines after Date
    BodyMode mode;
    bool closes;
  };
  ReplyContext head11;
  head11.head = true;
  ReplyContext head10 = http10(true);
  head10.head = true;
  // Up to 2048 body bytes the length is stated; from 2049 on HTTP/1.1 switches to chunks. HTTP/1.0
  // has no chunked coding, so its long body is ended by closing the connection, even though
  // keep-alive was asked for. A HEAD reply sends no body, so a long one on HTTP/1.0 can stay open
  // without a length.
  const Case cases[] = {
      {"2048 bytes get a length", 2048, http11(), "Content-Length: 2048\r\n", BodyMode::Plain,
       false},
      {"2049 bytes are chunked", 2049, http11(), "Transfer-Encoding: chunked\r\n",
       BodyMode::Chunked, false},
      {"HTTP/1.0 long body is unframed and closes", 3000, http10(true), "", BodyMode::Plain, true},
      {"HTTP/1.0 keep-alive with a length", 10, http10(true),
       "Content-Length: 10\r\nConnection: keep-alive\r\n", BodyMode::Plain, false},
      {"HTTP/1.0 without keep-alive closes silently", 10, http10(false), "Content-Length: 10\r\n",
       BodyMode::Plain, true},
      {"HEAD counts the bytes", 81, head11, "Content-Length: 81\r\n", BodyMode::None, false},
      {"HEAD of a long body gets neither", 3000, head11, "", BodyMode::None, false},
      {"HEAD on HTTP/1.0 is of known length", 3000, head10, "Connection: keep-alive\r\n",
       BodyMode::None, false},
      {"empty HEAD reply gets no length", 0, head11, "", BodyMode::None, false},
  };
  for (const Case& c : cases) {
    core::Reply r;
    r.Header().Set("Content-Type", "text/html; charset=utf-8");
    // No length is declared here, so the framing has to follow from the number of bytes written.
    r.Write(std::string(c.bodySize, 'x'));
    Framing f;
    std::string got = frame(r, c.ctx, &f);
    std::string status = c.ctx.http11 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.0 200 OK\r\n";
    EXPECT_EQ(got,
              status + "Content-Type: text/html; charset=utf-8\r\nDate: D\r\n" + c.want + "\r\n")
        << c.name;
    EXPECT_EQ(f.mode, c.mode) << c.name;
    EXPECT_EQ(f.closeAfter, c.closes) << c.name;
  }
}

TEST(ReplyFraming, NotModifiedCarriesNoBodyFields) {
  core::Reply r;
  r.Header().Set("Last-Modified", "Tue, 05 Mar 2024 14:02:09 GMT");
  r.Header().Set("Content-Type", "text/plain");
  // A declared length and a type are both dropped from a 304, while Last-Modified stays.
  r.SetContentLength(10);
  r.WriteHeader(304);
  Framing f;
  EXPECT_EQ(frame(r, http11(), &f),
            "HTTP/1.1 304 Not Modified\r\nLast-Modified: Tue, 05 Mar 2024 14:02:09 GMT\r\n"
            "Date: D\r\n\r\n");
  EXPECT_EQ(f.mode, BodyMode::None);
}

TEST(ReplyFraming, HandlerLengthIsKeptInItsSortedPlace) {
  core::Reply r;
  r.Header().Set("Last-Modified", "x");
  // Nothing is written to the body, yet 5000 stands: a declared length is taken as given and also
  // handed back in the Framing. It keeps this HTTP/1.0 connection open although 5000 is past the
  // size at which an undeclared body would close it.
  r.SetContentLength(5000);
  r.Header().Set("Accept-Ranges", "bytes");
  r.WriteHeader(200);
  Framing f;
  EXPECT_EQ(
      frame(r, http10(true), &f),
      "HTTP/1.0 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 5000\r\nLast-Modified: x\r\n"
      "Date: D\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(f.declaredLength, 5000);
}

TEST(ReplyFraming, DeclaredLengthGoesWhereItsKeySorts) {
  struct Case {
    std::vector<std::string> keys;
    std::string want;
  };
  // A declared length sorts among the handler's keys, after Content-Encoding and before
  // Content-Range and Content-Type. With no other keys it still comes before Date, whereas a
  // length worked out from the body comes after Date.
  const Case cases[] = {
      {{}, "Content-Length: 7\r\n"},
      {{"Accept-Ranges"}, "Accept-Ranges: v\r\nContent-Length: 7\r\n"},
      {{"Etag", "Content-Range"}, "Content-Length: 7\r\nContent-Range: v\r\nEtag: v\r\n"},
      {{"Content-Type", "Content-Encoding"},
       "Content-Encoding: v\r\nContent-Length: 7\r\nContent-Type: v\r\n"},
  };
  for (const Case& c : cases) {
    core::Reply r;
    for (const std::string& key : c.keys) r.Header().Set(key, "v");
    r.SetContentLength(7);
    r.WriteHeader(200);
    Framing f;
    EXPECT_EQ(frame(r, http11(), &f), "HTTP/1.1 200 OK\r\n" + c.want + "Date: D\r\n\r\n") << c.want;
    EXPECT_EQ(f.declaredLength, 7) << c.want;
  }
}

TEST(ReplyFraming, ClosingRepliesSayConnectionClose) {
  core::Reply r;
  r.WriteHeader(417);
  ReplyContext c = http11();
  // On HTTP/1.1 closeAfter alone is enough to add the Connection line. The HTTP/1.0 case below
  // sets announceClose as well; an HTTP/1.0 reply that closes just for lack of keep-alive says
  // nothing, as the framing table above shows.
  c.closeAfter = true;
  EXPECT_EQ(frame(r, c),
            "HTTP/1.1 417 Expectation Failed\r\nDate: D\r\nContent-Length: 0\r\nConnection: "
            "close\r\n\r\n");
  ReplyContext c10 = http10(false);
  c10.closeAfter = c10.announceClose = true;
  EXPECT_EQ(frame(r, c10),
            "HTTP/1.0 417 Expectation Failed\r\nDate: D\r\nContent-Length: 0\r\nConnection: "
            "close\r\n\r\n");
}

// The first line of the head, as a client reads it, for every status the
// server sends, written by each protocol version.
TEST(ReplyFraming, StatusLineOfEveryStatusTheServerSends) {
  const std::pair<int, std::string_view> cases[] = {
      {200, "200 OK"},
      {206, "206 Partial Content"},
      {301, "301 Moved Permanently"},
      {304, "304 Not Modified"},
      {400, "400 Bad Request"},
      {403, "403 Forbidden"},
      {404, "404 Not Found"},
      {412, "412 Precondition Failed"},
      {416, "416 Requested Range Not Satisfiable"},
      {417, "417 Expectation Failed"},
      {431, "431 Request Header Fields Too Large"},
      {500, "500 Internal Server Error"},
      {501, "501 Not Implemented"},
      {505, "505 HTTP Version Not Supported"},
  };
  for (auto [status, line] : cases) {
    for (const ReplyContext& c : {http11(), http10(false)}) {
      core::Reply r;
      r.WriteHeader(status);
      const std::string head = frame(r, c);
      const std::string want = (c.http11 ? "HTTP/1.1 " : "HTTP/1.0 ") + std::string(line) + "\r\n";
      // The 2 keeps the line's own CRLF in the comparison, so a wrong line end would show up.
      EXPECT_EQ(head.substr(0, head.find("\r\n") + 2), want);
    }
  }
}

TEST(ReplyFraming, DetectsATypeOnlyWhereTheHandlerNamedNone) {
  core::Reply r;
  r.Write("<html>");
  ReplyContext c = http11();
  // The detector ignores the body and returns a fixed type, which keeps this test about placement:
  // a detected type follows Content-Length, while one set by the handler is sorted among the
  // handler's headers before Date.
  c.detect = [](std::string_view) -> std::string_view { return "text/html; charset=utf-8"; };
  EXPECT_EQ(frame(r, c),
            "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 6\r\nContent-Type: text/html; "
            "charset=utf-8\r\n\r\n");
}

}  // namespace
}  // namespace dovecote::transport
