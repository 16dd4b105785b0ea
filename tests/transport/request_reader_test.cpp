/*
 * Checks how the request parser turns incoming bytes into a finished head, a refusal or a wait for
 * more. Tables pair inputs with expected outcomes, and one parameterised test feeds each input
 * whole, cut in two at each position and byte by byte, expecting the same answer. Results are
 * copied into an Outcome while the buffer still exists, because a head refers to the bytes it was
 * read from. The later tests reuse one parser for several requests, with Reset between them, and
 * measure the size limit, the work done on huge heads and the memory kept afterwards.
 */
#include "transport/request_reader.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/counting_new.hpp"

namespace dovecote::transport {
namespace {

using Status = RequestReader::Status;
using Fields = std::vector<std::pair<std::string, std::string>>;

// One bit for each yes-or-no member of a head, so a row can state them as a sum: Connection lines
// holding both close and keep-alive give 1 + 2 = 3.
constexpr unsigned kClose = 1, kKeepAlive = 2, kContinue = 4, kExpectFailed = 8, kAmbiguous = 16,
                   kPreface = 32;

// What the connection sees of one Parse result, copied out of the buffer.
struct Outcome {
  // The defaults describe a head without body or flags, so a row names just what differs.
  Status status = Status::NeedMore;
  Refusal refusal = Refusal::None;
  std::string method{}, path{}, rawQuery{}, proto{};
  Fields fields{};
  BodyFraming framing = BodyFraming::Empty;
  std::int64_t contentLength = 0;
  unsigned flags = 0;
  size_t headLength = 0;  // in a row, 0 stands for the whole input
  // The defaulted comparison takes in a newly added member by itself, but capture must fill that
  // member or it compares as its default on both sides.
  bool operator==(const Outcome&) const = default;
};

// GoogleTest finds this overload by argument lookup and uses it in failure messages; PrintToString
// makes control bytes in paths and values readable.
void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "status " << static_cast<int>(o.status) << " refusal " << static_cast<int>(o.refusal);
  // For other states capture leaves the remaining members at their defaults, so there is nothing
  // more to show.
  if (o.status != Status::Ready) return;
  *os << " [" << o.method << "] [" << testing::PrintToString(o.path) << "] [" << o.rawQuery << "] ["
      << o.proto << "] fields";
  for (const auto& [n, v] : o.fields) *os << " {" << n << ": " << testing::PrintToString(v) << "}";
  *os << " framing " << static_cast<int>(o.framing) << " length " << o.contentLength << " flags "
      << o.flags << " head " << o.headLength;
}

// Copies the head into owned strings, so the Outcome outlives the buffer. It must run while the
// buffer is still there.
Outcome capture(Status status, Refusal refusal, const RequestHead& head) {
  Outcome o;
  o.status = status;
  // The refusal variable is left out in other states, where its value says nothing about the
  // result.
  if (status == Status::Refused) o.refusal = refusal;
  // A head is compared only when it is complete; what an unfinished or refused parse has left in
  // it does not count.
  if (status != Status::Ready) return o;
  const core::Request& r = head.request;
  o.method = r.method;
  o.path = r.path;
  o.rawQuery = r.rawQuery;
  o.proto = r.proto;
  for (const core::Field& f : r.fields) o.fields.emplace_back(f.name, f.value);
  o.framing = head.framing;
  o.contentLength = head.contentLength;
  o.flags = (head.connectionClose ? kClose : 0) | (head.keepAlive ? kKeepAlive : 0) |
            (head.expectContinue ? kContinue : 0) | (head.expectationFailed ? kExpectFailed : 0) |
            (head.ambiguousFraming ? kAmbiguous : 0) | (head.preface ? kPreface : 0);
  o.headLength = head.headLength;
  // Nothing in the parsed bytes supplies the peer, so the parser must leave it empty.
  EXPECT_TRUE(r.peer.empty());
  return o;
}

// Feeds the input as it would arrive in pieces ending at the given lengths.
// Every call gets a fresh copy at a new address, as when the connection's
// buffer grows, so the reader may keep no pointer across calls.
Outcome feed(const std::string& input, bool afterPost, const std::vector<size_t>& ends) {
  RequestReader reader;
  RequestHead head;
  Refusal refusal = Refusal::None;
  std::unique_ptr<std::vector<char>> buffer;
  // An input of no bytes gives no end positions in the byte-by-byte run. The loop is then skipped
  // and this value is the outcome, matching the Idle that both empty rows want.
  Status status = Status::Idle;
  for (size_t end : ends) {
    // The new copy is made while the old one is still held, so the two cannot share an address and
    // a pointer kept from the last call would be stale.
    auto next = std::make_unique<std::vector<char>>(input.begin(), input.begin() + end);
    status = reader.Parse(*next, afterPost, head, refusal);
    // Taking over the copy frees the previous one and keeps the current bytes alive for capture
    // after the loop.
    buffer = std::move(next);
    // An answer ends the feeding, as it would on a connection. Pipelined input can be answered
    // before its last piece arrives.
    if (status == Status::Ready || status == Status::Refused) break;
  }
  return capture(status, refusal, head);
}

// Feeds a large input a byte at a time into one buffer, as a slow client would.
Outcome trickle(std::string& input, bool afterPost = false) {
  RequestReader reader;
  RequestHead head;
  Refusal refusal = Refusal::None;
  Status status = Status::Idle;
  // The same buffer is shown again with one more byte. Copying each prefix, as feed does, would
  // move about 5.5e11 bytes for an input of one mebibyte.
  for (size_t n = 1; n <= input.size(); ++n) {
    // The parser gets a writable view of the caller's string. Tests that pass one string to
    // several runs therefore use inputs without escapes or folded values, which the first run
    // could rewrite.
    status = reader.Parse(std::span<char>(input.data(), n), afterPost, head, refusal);
    if (status == Status::Ready || status == Status::Refused) break;
  }
  return capture(status, refusal, head);
}

Outcome whole(std::string& input, bool afterPost = false) {
  RequestReader reader;
  RequestHead head;
  Refusal refusal = Refusal::None;
  // One call with the complete input shows whether the answer depends on how the bytes were cut
  // when set beside trickle.
  const Status status = reader.Parse(input, afterPost, head, refusal);
  return capture(status, refusal, head);
}

Outcome refused(Refusal r) { return Outcome{.status = Status::Refused, .refusal = r}; }
const Outcome kNeedMore{.status = Status::NeedMore};
const Outcome kIdle{.status = Status::Idle};
const Outcome kBad = refused(Refusal::BadRequest);

// A GET of / that the reader accepts, with the fields given.
Outcome get(Fields fields, const char* proto = "HTTP/1.1") {
  return Outcome{.status = Status::Ready,
                 .method = "GET",
                 .path = "/",
                 .proto = proto,
                 .fields = std::move(fields)};
}
// Sets the three body-related results in one go. A row with both chunked coding and
// Content-Length: 5 wants length 0, because the coding decides and the stated length is not passed
// on.
Outcome with(Outcome o, BodyFraming framing, std::int64_t length, unsigned flags = 0) {
  o.framing = framing;
  o.contentLength = length;
  o.flags = flags;
  return o;
}

struct Row {
  // This becomes the test's name in GoogleTest, so it must be unique across the tables and hold
  // just letters, digits and underscores.
  std::string name;
  std::string input;
  Outcome want;
  bool afterPost = false;
};

// Keeps the raw input out of test listings, where control bytes would be printed with the row.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// The empty line that ends a head is left off, so rows can append fields first. Its 25 bytes enter
// the size sums of the limit tests.
const std::string kGet11 = "GET / HTTP/1.1\r\nHost: x\r\n";
const std::string kGet10 = "GET / HTTP/1.0\r\n";
const Fields kHost = {{"Host", "x"}};
// The length is passed because the fifth byte is zero; without it the string would end after four
// bytes.
const std::string kClientHello(
    "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\x9a\x7b\x00\x20\x13\x01\x13\x02", 20);

// Inputs that must end Ready. A row without a headLength expects the head to span the whole input,
// so rows with bytes left over state it: the POST head ends at 51 with hello still unread, and the
// preface ends at 18 of 24 bytes. Escapes are decoded in the path and left alone in the query:
// /a%20b%2fc%41?x=%41&y?z gives the path /a b/cA and the query x=%41&y?z, split at the first
// question mark. An absolute target loses scheme and host and may leave an empty path.
std::vector<Row> acceptedRows() {
  // Folded lines join with one space, and an empty first part adds none. Beside a length, chunked
  // coding wins on HTTP/1.1; HTTP/1.0 ignores the coding, and such heads are marked ambiguous.
  // List items are compared whole and without regard to case, so closed is not close. A close
  // counts in the second Connection line too, while keep-alive counts in the first alone. For
  // Expect the first line decides: 100-continued fails although the next line says 100-continue.
  return {
      {"GetWithHost", kGet11 + "\r\n", get(kHost)},
      {"BareLineFeeds", "GET / HTTP/1.1\nHost: x\n\n", get(kHost)},
      {"Http10WithoutHost", kGet10 + "\r\n", get({}, "HTTP/1.0")},
      {"QueryAndEscapes", "GET /a%20b%2fc%41?x=%41&y?z HTTP/1.1\r\nHost: x\r\n\r\n",
       Outcome{.status = Status::Ready,
               .method = "GET",
               .path = "/a b/cA",
               .rawQuery = "x=%41&y?z",
               .proto = "HTTP/1.1",
               .fields = kHost}},
      {"EscapesDecodeToAnyByte", "GET /%2e%2e/%2F%5c%00%0d%0a%2E. HTTP/1.1\r\nHost: x\r\n\r\n",
       Outcome{.status = Status::Ready,
               .method = "GET",
               .path = std::string("/..//\\\0\r\n..", 11),
               .proto = "HTTP/1.1",
               .fields = kHost}},
      {"FragmentKeptInPath", "GET /a#b HTTP/1.1\r\nHost: x\r\n\r\n",
       Outcome{.status = Status::Ready,
               .method = "GET",
               .path = "/a#b",
               .proto = "HTTP/1.1",
               .fields = kHost}},
      {"BytesFrom0x80InTarget", "GET /\xc3\xa9 HTTP/1.1\r\nHost: x\r\n\r\n",
       Outcome{.status = Status::Ready,
               .method = "GET",
               .path = "/\xc3\xa9",
               .proto = "HTTP/1.1",
               .fields = kHost}},
      {"AbsoluteForm", "GET http://example.com:80/p%41th?q=1 HTTP/1.1\r\nHost: x\r\n\r\n",
       Outcome{.status = Status::Ready,
               .method = "GET",
               .path = "/pAth",
               .rawQuery = "q=1",
               .proto = "HTTP/1.1",
               .fields = kHost}},
      {"AbsoluteFormWithoutPath", "GET HTTPS://example.com HTTP/1.1\r\nHost: x\r\n\r\n",
       Outcome{.status = Status::Ready, .method = "GET", .proto = "HTTP/1.1", .fields = kHost}},
      {"AbsoluteFormQueryOnly", "GET http://example.com?a HTTP/1.1\r\nHost: x\r\n\r\n",
       Outcome{.status = Status::Ready,
               .method = "GET",
               .rawQuery = "a",
               .proto = "HTTP/1.1",
               .fields = kHost}},
      {"OptionsAsterisk", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
       Outcome{.status = Status::Ready,
               .method = "OPTIONS",
               .path = "*",
               .proto = "HTTP/1.1",
               .fields = kHost}},
      {"GetAsterisk", "GET * HTTP/1.0\r\n\r\n",
       Outcome{.status = Status::Ready, .method = "GET", .path = "*", .proto = "HTTP/1.0"}},
      {"ConnectNeedsNoHost", "CONNECT example.com:443 HTTP/1.1\r\n\r\n",
       Outcome{.status = Status::Ready, .method = "CONNECT", .proto = "HTTP/1.1"}},
      {"Preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
       Outcome{.status = Status::Ready,
               .method = "PRI",
               .path = "*",
               .proto = "HTTP/2.0",
               .flags = kPreface,
               .headLength = 18}},
      {"Version15AnsweredAs11", "GET / HTTP/1.5\r\nHost: x\r\n\r\n", get(kHost, "HTTP/1.5")},
      {"TokenMethod", "M-SEARCH! / HTTP/1.1\r\nHost: x\r\n\r\n",
       Outcome{.status = Status::Ready,
               .method = "M-SEARCH!",
               .path = "/",
               .proto = "HTTP/1.1",
               .fields = kHost}},
      {"ValueBlanksTrimmed", kGet11 + "X-A: \t a \tb \t\r\nX-B:\r\n\r\n",
       get({{"Host", "x"}, {"X-A", "a \tb"}, {"X-B", ""}})},
      {"ContinuationJoined", kGet11 + "X: a \r\n  b\r\n\t\tc d \r\nY: z\r\n\r\n",
       get({{"Host", "x"}, {"X", "a b c d"}, {"Y", "z"}})},
      {"ContinuationOfEmptyValue", kGet11 + "X:\r\n \r\n b\r\n\r\n",
       get({{"Host", "x"}, {"X", "b"}})},
      {"NameTokenCharacters", kGet11 + "A0!#$%&'*+-.^_`|~z: v\r\n\r\n",
       get({{"Host", "x"}, {"A0!#$%&'*+-.^_`|~z", "v"}})},
      {"ValueWithHighBytesAndTab", kGet11 + "X: \xff\xfe\ta\r\n\r\n",
       get({{"Host", "x"}, {"X", "\xff\xfe\ta"}})},
      {"HostCharacters", "GET / HTTP/1.1\r\nHost: [::1]:80!$%&'()*+,-.;=_~aZ\r\n\r\n",
       get({{"Host", "[::1]:80!$%&'()*+,-.;=_~aZ"}})},
      {"EmptyHost", "GET / HTTP/1.1\r\nhost:\r\n\r\n", get({{"host", ""}})},
      {"ContentLength", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length:  007 \r\n\r\nhello",
       Outcome{.status = Status::Ready,
               .method = "POST",
               .path = "/",
               .proto = "HTTP/1.1",
               .fields = {{"Host", "x"}, {"Content-Length", "007"}},
               .framing = BodyFraming::Length,
               .contentLength = 7,
               .headLength = 51}},
      {"ContentLengthZero", kGet11 + "Content-Length: 0\r\n\r\n",
       with(get({{"Host", "x"}, {"Content-Length", "0"}}), BodyFraming::Length, 0)},
      {"ContentLengthLargest", kGet11 + "Content-Length: 9223372036854775807\r\n\r\n",
       with(get({{"Host", "x"}, {"Content-Length", "9223372036854775807"}}), BodyFraming::Length,
            9223372036854775807)},
      {"Chunked", kGet11 + "Transfer-Encoding: CHUNKED\r\n\r\n",
       with(get({{"Host", "x"}, {"Transfer-Encoding", "CHUNKED"}}), BodyFraming::Chunked, 0)},
      {"ChunkedFoldedFromEmpty", kGet11 + "Transfer-Encoding:\r\n chunked\r\n\r\n",
       with(get({{"Host", "x"}, {"Transfer-Encoding", "chunked"}}), BodyFraming::Chunked, 0)},
      {"ChunkedWinsOverLength", kGet11 + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       with(get({{"Host", "x"}, {"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}),
            BodyFraming::Chunked, 0, kAmbiguous)},
      {"Http10LengthWinsOverCoding",
       kGet10 + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       with(get({{"Transfer-Encoding", "chunked"}, {"Content-Length", "3"}}, "HTTP/1.0"),
            BodyFraming::Length, 3, kAmbiguous)},
      {"Http10CodingIgnored", kGet10 + "Transfer-Encoding: gzip, chunked\r\n\r\n",
       with(get({{"Transfer-Encoding", "gzip, chunked"}}, "HTTP/1.0"), BodyFraming::Empty, 0,
            kAmbiguous)},
      {"ConnectionTokens", kGet11 + "Connection: Keep-Alive , x\r\nconnection: a,CLOSE\r\n\r\n",
       with(get({{"Host", "x"}, {"Connection", "Keep-Alive , x"}, {"connection", "a,CLOSE"}}),
            BodyFraming::Empty, 0, kClose | kKeepAlive)},
      {"KeepAliveOnlyInFirstConnection", kGet10 + "Connection: x\r\nConnection: keep-alive\r\n\r\n",
       get({{"Connection", "x"}, {"Connection", "keep-alive"}}, "HTTP/1.0")},
      {"ConnectionTokenNotSubstring", kGet11 + "Connection: closed, keep-alive-x\r\n\r\n",
       get({{"Host", "x"}, {"Connection", "closed, keep-alive-x"}})},
      {"ExpectContinue", kGet11 + "Expect: foo, 100-Continue\r\n\r\n",
       with(get({{"Host", "x"}, {"Expect", "foo, 100-Continue"}}), BodyFraming::Empty, 0,
            kContinue)},
      {"ExpectOther", kGet11 + "Expect: 100-continued\r\nExpect: 100-continue\r\n\r\n",
       with(get({{"Host", "x"}, {"Expect", "100-continued"}, {"Expect", "100-continue"}}),
            BodyFraming::Empty, 0, kExpectFailed)},
      {"ExpectEmpty", kGet11 + "Expect: \r\n\r\n", get({{"Host", "x"}, {"Expect", ""}})},
      {"PipelinedStopsAtFirst", kGet11 + "\r\nGET /b HTTP/1.1\r\nHost: y\r\n\r\n",
       Outcome{.status = Status::Ready,
               .method = "GET",
               .path = "/",
               .proto = "HTTP/1.1",
               .fields = kHost,
               .headLength = kGet11.size() + 2}},
      {"LineEndsSkippedAfterPost", "\r\n\n\r" + kGet11 + "\r\n",
       Outcome{.status = Status::Ready,
               .method = "GET",
               .path = "/",
               .proto = "HTTP/1.1",
               .fields = kHost},
       true},
  };
}

// Inputs that end without an answer. Idle means that no request has begun, NeedMore that one has.
std::vector<Row> waitingRows() {
  // After a POST up to four CR or LF bytes are skipped, so two CRLF pairs leave the parser Idle
  // and a fifth byte begins a request line. After a GET even a single CR does so. A request line
  // is not judged before its LF, however odd its bytes are.
  return {
      {"NothingYet", "", kIdle},
      {"NothingYetAfterPost", "", kIdle, true},
      {"OnlySkippableLineEnds", "\r\n\r\n", kIdle, true},
      {"FifthLineEndBeginsALine", "\r\n\r\n\r", kNeedMore, true},
      {"LineEndBegunAfterGet", "\r", kNeedMore},
      {"HeadNotEnded", kGet11, kNeedMore},
      {"HeadEndingWithCr", kGet11 + "\r", kNeedMore},
      {"RequestLineWithoutLineEnd", "GET / HTTP/1.1", kNeedMore},
      {"ClientHelloWithoutLineEnd", kClientHello, kNeedMore},
      // Judged only once the header block has ended.
      {"VersionFaultWaitsForBlock", "GET / HTTP/2.0\r\nHost: x\r\n", kNeedMore},
      {"NameFaultWaitsForBlock", kGet11 + "A B: c\r\n", kNeedMore},
      {"LengthFaultWaitsForBlock", kGet11 + "Content-Length: -1\r\n", kNeedMore},
  };
}

// A broken request line is answered as soon as it ends. Most rows therefore stop right there,
// without headers or a closing empty line, and waiting for more would fail them.
std::vector<Row> requestLineRows() {
  // The version must be HTTP/ with one digit on either side of the dot, in capitals, so HTTP/1.10
  // is refused and not cut to 1.1. An escape needs two hex digits: /a%4 has one. Control bytes are
  // refused in the query as well, though escapes there are not decoded. Six line ends after a POST
  // are two too many: four are skipped and the rest form an empty request line. Strings with a
  // zero byte carry an explicit length, or they would stop at it.
  return {
      {"EmptyLineBeforeRequestAfterGet", "\r\n" + kGet11 + "\r\n", kBad},
      {"BareLineFeedBeforeRequest", "\n", kBad},
      {"FifthLineEndAfterPost", "\r\n\r\n\r\n" + kGet11 + "\r\n", kBad, true},
      {"ClientHello", kClientHello + "\x01\n", kBad},
      {"ClientHelloNoHeadersNeeded", kClientHello + "\n", kBad},
      {"LowerCaseVersion", "GET / http/1.1\r\n", kBad},
      {"TwoDigitMajor", "GET / HTTP/10.0\r\n", kBad},
      {"TwoDigitMinor", "GET / HTTP/1.10\r\n", kBad},
      {"VersionWithoutMinor", "GET / HTTP/1\r\n", kBad},
      {"VersionWithTrailingSpace", "GET / HTTP/1.1 \r\n", kBad},
      {"NoVersion", "GET /\r\n", kBad},
      {"OnlyMethod", "GET\r\n", kBad},
      {"TwoSpacesEmptyTarget", "GET  / HTTP/1.1\r\n", kBad},
      {"LeadingSpace", " GET / HTTP/1.1\r\n", kBad},
      {"MethodNotToken", "GE(T / HTTP/1.1\r\n", kBad},
      {"TabSeparator", "GET\t/ HTTP/1.1\r\n", kBad},
      {"NulInMethod", std::string("G\0T / HTTP/1.1\r\n", 16), kBad},
      {"NulInTarget", std::string("GET /a\0b HTTP/1.1\r\n", 19), kBad},
      {"BareCrInTarget", "GET /a\rb HTTP/1.1\r\n", kBad},
      {"BareCrInVersion", "GET / HTTP/1.1\r\r\n", kBad},
      {"ControlInTarget", "GET /a\x01 HTTP/1.1\r\n", kBad},
      {"DelInTarget", "GET /a\x7f HTTP/1.1\r\n", kBad},
      {"ControlInQuery", "GET /?a\x1f HTTP/1.1\r\n", kBad},
      {"BadEscape", "GET /%zz HTTP/1.1\r\n", kBad},
      {"ShortEscapeAtEnd", "GET /a%4 HTTP/1.1\r\n", kBad},
      {"PercentAtEnd", "GET /a% HTTP/1.1\r\n", kBad},
      {"BadEscapeInAbsolutePath", "GET http://h/%g0 HTTP/1.1\r\n", kBad},
      {"RelativeTarget", "GET a/b HTTP/1.1\r\n", kBad},
      {"AuthorityWithoutConnect", "GET example.com:80 HTTP/1.1\r\n", kBad},
      {"SchemeWithoutSlashes", "GET http:/a HTTP/1.1\r\n", kBad},
      {"AsteriskWithQuery", "GET *?a HTTP/1.1\r\n", kBad},
  };
}

// Header lines that cannot be accepted. A line without a colon and a second Host line are answered
// when that line ends, ahead of the end of the head.
std::vector<Row> headerRows() {
  // A second Host is refused even if its value is equal, on HTTP/1.0 too. A fold directly after
  // the request line has no field to continue. A space in a name, also just before the colon, has
  // a refusal of its own; other bytes outside the token set, such as a tab or a bracket, give the
  // general one. A control byte in a value is refused in a continuation line as well.
  return {
      {"NoColon", kGet11 + "X\r\n\r\n", kBad},
      {"NoColonAnsweredAtOnce", kGet11 + "X\r\n", kBad},
      {"EmptyName", kGet11 + ": v\r\n\r\n", kBad},
      {"TabInName", kGet11 + "X\t: v\r\n\r\n", kBad},
      {"SeparatorInName", kGet11 + "X(: v\r\n\r\n", kBad},
      {"HighByteInName", kGet11 + "X\xc3\xa9: v\r\n\r\n", kBad},
      {"ControlInValue", kGet11 + "X: a\x01z\r\n\r\n", kBad},
      {"NulInValue", kGet11 + std::string("X: a\0z\r\n\r\n", 10), kBad},
      {"BareCrInValue", kGet11 + "X: a\rz\r\n\r\n", kBad},
      {"DelInValue", kGet11 + "X: a\x7f\r\n\r\n", kBad},
      {"ControlInContinuation", kGet11 + "X: a\r\n b\x02\r\n\r\n", kBad},
      {"FirstHeaderLineFolded", "GET / HTTP/1.1\r\n Host: x\r\n\r\n", kBad},
      {"FirstHeaderLineTab", "GET / HTTP/1.1\r\n\tHost: x\r\n\r\n", kBad},
      {"TwoHostLines", kGet11 + "host: x\r\n\r\n", kBad},
      {"TwoHostLinesAnsweredAtOnce", kGet11 + "HOST: y\r\n", kBad},
      {"TwoHostLinesOnHttp10", kGet10 + "Host: x\r\nHost: x\r\n\r\n", kBad},
      {"SpaceInName", kGet11 + "X Y: z\r\n\r\n", refused(Refusal::InvalidHeaderName)},
      {"SpaceBeforeColon", kGet11 + "X : z\r\n\r\n", refused(Refusal::InvalidHeaderName)},
  };
}

std::vector<Row> framingRows() {
  // Apart from chunked alone, in whatever letter case, a coding is refused here: lists, a second
  // line and an empty value count as unsupported. A fold joins to a list, so chunked followed by a
  // folded comma and gzip fails too.
  const Outcome unsupported = refused(Refusal::UnsupportedTransferEncoding);
  // A length is plain decimal digits up to 9223372036854775807, the largest signed 64-bit value;
  // one more overflows and is refused. Signs, lists and exponents are refused, and a fold of 5 and
  // 6 becomes the text 5 6. Two length lines are refused even when they agree. The length is
  // checked even where chunked coding would override it, since a bad number beside chunked is
  // still a bad request.
  return {
      {"CodingList", kGet11 + "Transfer-Encoding: gzip, chunked\r\n\r\n", unsupported},
      {"CodingLeadingComma", kGet11 + "Transfer-Encoding: , chunked\r\n\r\n", unsupported},
      {"CodingFoldedList", kGet11 + "Transfer-Encoding: chunked\r\n , gzip\r\n\r\n", unsupported},
      {"CodingTwoLines",
       kGet11 + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", unsupported},
      {"CodingIdentity", kGet11 + "Transfer-Encoding: identity\r\n\r\n", unsupported},
      {"CodingEmpty", kGet11 + "Transfer-Encoding:\r\n\r\n", unsupported},
      {"CodingOnHttp2", "GET / HTTP/2.0\r\nTransfer-Encoding: gzip\r\n\r\n", unsupported},
      {"LengthPlusSign", kGet11 + "Content-Length: +5\r\n\r\n", kBad},
      {"LengthMinusSign", kGet11 + "Content-Length: -5\r\n\r\n", kBad},
      {"LengthSpaceInside", kGet11 + "Content-Length: 5 5\r\n\r\n", kBad},
      {"LengthList", kGet11 + "Content-Length: 5, 5\r\n\r\n", kBad},
      {"LengthNotDecimal", kGet11 + "Content-Length: 0x5\r\n\r\n", kBad},
      {"LengthEmpty", kGet11 + "Content-Length:\r\n\r\n", kBad},
      {"LengthOverflows", kGet11 + "Content-Length: 9223372036854775808\r\n\r\n", kBad},
      {"LengthFoldedSecondNumber", kGet11 + "Content-Length: 5\r\n 6\r\n\r\n", kBad},
      {"LengthsDiffer", kGet11 + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", kBad},
      {"LengthsRepeated", kGet11 + "Content-Length: 5\r\ncontent-length: 5\r\n\r\n", kBad},
      {"BadLengthBesideChunked", kGet11 + "Transfer-Encoding: chunked\r\nContent-Length: x\r\n\r\n",
       kBad},
      {"BadLengthOnHttp10", kGet10 + "Content-Length: 1e3\r\n\r\n", kBad},
  };
}

// Faults judged once the header block is complete, when it is known which fields came and which
// did not.
std::vector<Row> versionAndHostRows() {
  const Outcome version = refused(Refusal::VersionNotSupported);
  const Outcome missing = refused(Refusal::MissingHost);
  const Outcome malformed = refused(Refusal::MalformedHost);
  // Major version 1 is the one served, with the HTTP/2 preface as an exception that holds just for
  // PRI, an asterisk and no fields. From HTTP/1.1 on a Host is required even when the target is
  // absolute, and a name with a space before the colon does not count as one. HTTP/1.0 may omit
  // Host, but a Host it does send must be well formed. A folded Host is checked after joining, so
  // a and b fail as a b.
  return {
      {"Http20", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", version},
      {"Http09", "GET / HTTP/0.9\r\n\r\n", version},
      {"Http30WithoutHost", "GET / HTTP/3.0\r\n\r\n", version},
      {"PrefaceWithAField", "PRI * HTTP/2.0\r\nHost: x\r\n\r\n", version},
      {"PriOtherTarget", "PRI / HTTP/2.0\r\n\r\n", version},
      {"PrefaceAsHttp11", "PRI * HTTP/1.1\r\n\r\n", missing},
      {"NoHost", "GET / HTTP/1.1\r\n\r\n", missing},
      {"NoHostVersion19", "GET / HTTP/1.9\r\n\r\n", missing},
      {"NoHostAbsoluteForm", "GET http://example.com/ HTTP/1.1\r\n\r\n", missing},
      {"HostNameWithSpaceIsNotHost", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", missing},
      {"HostWithSpace", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", malformed},
      {"HostWithAt", "GET / HTTP/1.1\r\nHost: user@example\r\n\r\n", malformed},
      {"HostWithTab", "GET / HTTP/1.1\r\nHost: a\tb\r\n\r\n", malformed},
      {"HostWithHighByte", "GET / HTTP/1.1\r\nHost: \xc3\xa9\r\n\r\n", malformed},
      {"HostFoldedIntoTwoWords", "GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n", malformed},
      {"HostMalformedOnHttp10", "GET / HTTP/1.0\r\nHost: a/b\r\n\r\n", malformed},
  };
}

// Where several faults meet, the first in reading order decides.
std::vector<Row> precedenceRows() {
  // Faults in the request line come first, then those found line by line, such as a missing colon
  // or a second Host. At the end of the block the order is transfer coding, length, version, Host
  // and last a space in a name. So Content-Length: -1 followed by gzip coding is answered for the
  // coding, although the length stands earlier in the text.
  return {
      {"BadLineBeforeName", kGet11 + "A B: c\r\nnocolon\r\n\r\n", kBad},
      {"HostCountBeforeVersion", "GET / HTTP/2.0\r\nHost: x\r\nHost: y\r\n\r\n", kBad},
      {"CodingBeforeLength", kGet11 + "Content-Length: -1\r\nTransfer-Encoding: gzip\r\n\r\n",
       refused(Refusal::UnsupportedTransferEncoding)},
      {"LengthBeforeVersion", "GET / HTTP/2.0\r\nContent-Length: x\r\n\r\n", kBad},
      {"CodingBeforeMissingHost", "GET / HTTP/1.1\r\nTransfer-Encoding: x\r\n\r\n",
       refused(Refusal::UnsupportedTransferEncoding)},
      {"LengthBeforeMissingHost", "GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n", kBad},
      {"VersionBeforeMissingHost", "GET / HTTP/2.0\r\n\r\n", refused(Refusal::VersionNotSupported)},
      {"VersionBeforeName", "GET / HTTP/2.0\r\nA B: c\r\n\r\n",
       refused(Refusal::VersionNotSupported)},
      {"MissingHostBeforeName", "GET / HTTP/1.1\r\nA B: c\r\n\r\n", refused(Refusal::MissingHost)},
      {"MalformedHostBeforeName", "GET / HTTP/1.1\r\nA B: c\r\nHost: a b\r\n\r\n",
       refused(Refusal::MalformedHost)},
      {"CodingBeforeName", kGet11 + "A B: c\r\nTransfer-Encoding: x\r\n\r\n",
       refused(Refusal::UnsupportedTransferEncoding)},
      {"RequestLineBeforeAll", "GET /%zz HTTP/2.0\r\nHost: a b\r\n\r\n", kBad},
  };
}

std::vector<Row> allRows() {
  std::vector<Row> rows;
  for (auto part : {acceptedRows, waitingRows, requestLineRows, headerRows, framingRows,
                    versionAndHostRows, precedenceRows}) {
    // The loop keeps the returned vector alive until it ends, so moving rows out of it is fine.
    for (Row& row : part()) rows.push_back(std::move(row));
  }
  return rows;
}

// Gives each row a test of its own, so one failing input does not hide the rest.
class ReaderTable : public testing::TestWithParam<Row> {};

TEST_P(ReaderTable, SameWholeSplitAndByteByByte) {
  const Row& row = GetParam();
  Outcome want = row.want;
  // Turns the row's 0 into the real length. Rows that wait or are refused keep 0, as capture
  // leaves it.
  if (want.status == Status::Ready && want.headLength == 0) want.headLength = row.input.size();
  const size_t n = row.input.size();
  // Stops here when the uncut input already differs, so the same mistake is not reported for every
  // cut.
  ASSERT_EQ(feed(row.input, row.afterPost, {n}), want);
  // Both pieces hold at least one byte. Inputs of zero or one byte have no such cut and skip the
  // loop.
  for (size_t k = 1; k < n; ++k)
    ASSERT_EQ(feed(row.input, row.afterPost, {k, n}), want) << "split at " << k;
  // The end positions run 1, 2, 3 up to n, so feed calls the parser with a prefix one byte longer
  // each time.
  std::vector<size_t> bytes;
  for (size_t k = 1; k <= n; ++k) bytes.push_back(k);
  EXPECT_EQ(feed(row.input, row.afterPost, bytes), want) << "byte by byte";
}

INSTANTIATE_TEST_SUITE_P(Rows, ReaderTable, testing::ValuesIn(allRows()),
                         [](const testing::TestParamInfo<Row>& info) { return info.param.name; });

TEST(RequestReader, VersionNumbers) {
  for (auto [version, major, minor] :
       {std::tuple{"HTTP/1.0", 1, 0}, std::tuple{"HTTP/1.1", 1, 1}, std::tuple{"HTTP/1.7", 1, 7}}) {
    std::string input = std::string("GET / ") + version + "\r\nHost: x\r\n\r\n";
    RequestReader reader;
    RequestHead head;
    Refusal refusal;
    ASSERT_EQ(reader.Parse(input, false, head, refusal), Status::Ready) << version;
    EXPECT_EQ(head.request.major, major);
    // A minor version above 1 is kept as sent, so 1.7 reports 7 and counts as at least 1.1.
    EXPECT_EQ(head.request.minor, minor);
    EXPECT_EQ(head.request.AtLeast11(), minor >= 1) << version;
  }
}

TEST(RequestReader, AnswersStayUntilReset) {
  RequestReader reader;
  RequestHead head;
  Refusal refusal = Refusal::None;
  std::string bad = "GET / HTTP/2.0\r\n\r\n";
  ASSERT_EQ(reader.Parse(bad, false, head, refusal), Status::Refused);
  // Cleared so that the repeated call must supply the reason again and not just the status.
  refusal = Refusal::None;
  EXPECT_EQ(reader.Parse(bad, false, head, refusal), Status::Refused);
  EXPECT_EQ(refusal, Refusal::VersionNotSupported);

  // Without this the parser would go on giving the refusal of the previous request, whatever the
  // new bytes say.
  reader.Reset();
  std::string good = "GET /a%20b HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(reader.Parse(good, false, head, refusal), Status::Ready);
  // A second call must not decode the path again.
  ASSERT_EQ(reader.Parse(good, false, head, refusal), Status::Ready);
  EXPECT_EQ(head.request.path, "/a b");
  EXPECT_EQ(head.request.Header("host"), "x");
}

// Walks one buffer the way a connection does: reset, parse at the current offset, step over head
// and body, repeat.
TEST(RequestReader, PipelinedRequestsReadOneAfterAnother) {
  std::string stream =
      "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi\r\n"
      "GET /b HTTP/1.1\r\nHost: x\r\n\r\nGET /c HTTP/1.0\r\n\r\n";
  RequestReader reader;
  RequestHead head;
  Refusal refusal;
  size_t at = 0;
  // Tells the parser whether line ends before the next request may be skipped. The stream has a
  // CRLF after the POST body, which would be refused if this stayed false.
  bool afterPost = false;
  std::vector<std::string> paths;
  while (at < stream.size()) {
    reader.Reset();
    std::span<char> data(stream.data() + at, stream.size() - at);
    ASSERT_EQ(reader.Parse(data, afterPost, head, refusal), Status::Ready) << at;
    paths.emplace_back(head.request.path);
    // The POST has a head of 48 bytes and a body of 2, so the next parse starts at 50. The second
    // head is 30 bytes long with the skipped CRLF, giving 80, and the last 19 bytes reach the end
    // at 99. The same head object is reused, so Parse has to clear the old length of 2, or the
    // step after the GET would overshoot.
    at += head.headLength + static_cast<size_t>(head.contentLength);
    afterPost = head.request.method == "POST";
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/a", "/b", "/c"}));
}

TEST(RequestReader, RefusalBytes) {
  // No Content-Length is sent: the body of a refusal ends where the connection is closed, which
  // the Connection line announces.
  const std::string fields =
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  // The body repeats the text of the status line, reason included, except for an unsupported
  // coding, where the body names the cause and the status line does not.
  const std::pair<Refusal, std::string> cases[] = {
      {Refusal::HeaderTooLarge, "HTTP/1.1 431 Request Header Fields Too Large" + fields +
                                    "431 Request Header Fields Too Large"},
      {Refusal::BadRequest, "HTTP/1.1 400 Bad Request" + fields + "400 Bad Request"},
      {Refusal::UnsupportedTransferEncoding,
       "HTTP/1.1 501 Not Implemented" + fields + "Unsupported transfer encoding"},
      {Refusal::VersionNotSupported,
       "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version" + fields +
           "505 HTTP Version Not Supported: unsupported protocol version"},
      {Refusal::MissingHost, "HTTP/1.1 400 Bad Request: missing required Host header" + fields +
                                 "400 Bad Request: missing required Host header"},
      {Refusal::MalformedHost, "HTTP/1.1 400 Bad Request: malformed Host header" + fields +
                                   "400 Bad Request: malformed Host header"},
      {Refusal::InvalidHeaderName, "HTTP/1.1 400 Bad Request: invalid header name" + fields +
                                       "400 Bad Request: invalid header name"},
  };
  for (const auto& [refusal, bytes] : cases) EXPECT_EQ(RefusalBytes(refusal), bytes);
  // With no refusal there is nothing to send, and the result is empty.
  EXPECT_EQ(RefusalBytes(Refusal::None), "");
}

// A head of exactly the given size: a GET with one field padded to fit.
std::string headOfSize(size_t size, const std::string& start = kGet11) {
  std::string head = start + "X: ";
  // The 4 leaves room for the two line ends added below. The size must be at least the start plus
  // 7, or the unsigned subtraction wraps. With the usual 25-byte start, a size of 100 gets 68
  // letters.
  head.append(size - head.size() - 4, 'a');
  return head + "\r\n\r\n";
}

TEST(RequestReaderLimit, HeadUpToTheLimitIsRead) {
  for (size_t size : {kMaxHeadBytes - 1, kMaxHeadBytes}) {
    // Four bytes follow the head, so the input passes the limit while the head does not: the limit
    // applies to the head alone.
    std::string input = headOfSize(size) + "next";
    Outcome o = whole(input);
    ASSERT_EQ(o.status, Status::Ready) << size;
    EXPECT_EQ(o.headLength, size);
    // The 7 stands for the name, colon and space in front of the value and the two line ends
    // behind it.
    EXPECT_EQ(o.fields.back().second.size(), size - kGet11.size() - 7);
    EXPECT_EQ(trickle(input), o);
  }
}

TEST(RequestReaderLimit, OneByteOverIsRefused) {
  std::string input = headOfSize(kMaxHeadBytes + 1);
  EXPECT_EQ(whole(input), refused(Refusal::HeaderTooLarge));
  EXPECT_EQ(trickle(input), refused(Refusal::HeaderTooLarge));
  // One byte short of the limit there is still room for the head to end.
  std::string shortOfIt = input.substr(0, kMaxHeadBytes - 1);
  EXPECT_EQ(whole(shortOfIt), kNeedMore);
  std::string atIt = input.substr(0, kMaxHeadBytes);
  // With the limit used up and no end in sight, no further byte could complete a head that fits,
  // so the refusal comes without waiting for one.
  EXPECT_EQ(whole(atIt), refused(Refusal::HeaderTooLarge));
}

TEST(RequestReaderLimit, SkippedLineEndsCount) {
  // Two skipped bytes and a head one below the limit add up to one byte too many. Made one byte
  // shorter, the input fits exactly, and headLength includes the skipped bytes.
  std::string input = "\r\n" + headOfSize(kMaxHeadBytes - 1);
  EXPECT_EQ(whole(input, true), refused(Refusal::HeaderTooLarge));
  std::string fits = "\r\n" + headOfSize(kMaxHeadBytes - 2);
  EXPECT_EQ(whole(fits, true).headLength, kMaxHeadBytes);
}

// 431 wins over every fault that would only be judged at the end of the head;
// a faulty line that ended before the limit was reached is answered as such,
// however the bytes arrived.
TEST(RequestReaderLimit, PrecedenceWithFaults) {
  // Both faults here, the version and the space in a name, are judged at the end of the head, and
  // that end lies beyond the limit.
  std::string deferred = headOfSize(kMaxHeadBytes + 1, "GET / HTTP/2.0\r\nA B: c\r\n");
  EXPECT_EQ(whole(deferred), refused(Refusal::HeaderTooLarge));
  EXPECT_EQ(trickle(deferred), refused(Refusal::HeaderTooLarge));

  // This line ends within the first bytes, so its fault is found before the size matters, even
  // when the whole input arrives in one call.
  std::string badFirstLine = headOfSize(kMaxHeadBytes + 1, "GET / http/1.1\r\n");
  EXPECT_EQ(whole(badFirstLine), kBad);
  EXPECT_EQ(trickle(badFirstLine), kBad);

  // A bad line whose line end is the last byte within the limit.
  std::string lateBadLine(kMaxHeadBytes - 1 - kGet11.size(), 'b');
  // The 25-byte start, the run of letters and this LF fill the limit exactly. The line has no
  // colon and ends in time to be answered as a bad request.
  lateBadLine = kGet11 + lateBadLine + "\n" + "Y: z\r\n\r\n";
  EXPECT_EQ(whole(lateBadLine), kBad);
  EXPECT_EQ(trickle(lateBadLine), kBad);

  // One byte later its line end lies beyond the limit.
  std::string tooLate = kGet11 + std::string(kMaxHeadBytes - kGet11.size(), 'b') + "\n\r\n";
  EXPECT_EQ(whole(tooLate), refused(Refusal::HeaderTooLarge));
  EXPECT_EQ(trickle(tooLate), refused(Refusal::HeaderTooLarge));
}

TEST(RequestReaderLimit, RequestLineOfOneMebibyte) {
  const std::string name(1 << 20, 'n');
  std::string input = "GET /" + name + " HTTP/1.1\r\nHost: x\r\n\r\n";
  Outcome o = whole(input);
  ASSERT_EQ(o.status, Status::Ready);
  EXPECT_EQ(o.path, "/" + name);
  EXPECT_EQ(trickle(input), o);

  // The target by itself has as many bytes as the limit allows, so the request line cannot end
  // within it.
  std::string over = "GET /" + std::string(kMaxHeadBytes, 'n') + " HTTP/1.1\r\n\r\n";
  EXPECT_EQ(whole(over), refused(Refusal::HeaderTooLarge));
}

// Work stays linear in the head however it arrives: these heads of a
// mebibyte and more, fed a byte at a time, would take hours if each call
// scanned again from the start.
TEST(RequestReaderLimit, ManyTinyHeaderLines) {
  std::string input = kGet11;
  size_t lines = 0;
  // The 4 is the next line and the 2 the closing empty line, so the finished input stays within
  // one mebibyte. That gives 262137 short lines and 1048575 bytes in total.
  while (input.size() + 4 + 2 <= (1u << 20)) {
    input += "a:\r\n";
    ++lines;
  }
  input += "\r\n";
  Outcome o = trickle(input);
  ASSERT_EQ(o.status, Status::Ready);
  // The one extra field is the Host in front of the short lines.
  ASSERT_EQ(o.fields.size(), lines + 1);
  EXPECT_EQ(o.fields.back(), (std::pair<std::string, std::string>{"a", ""}));

  std::string million = kGet11;
  // A million lines of three bytes make about 3 MB, past the limit, so the run must end in a
  // refusal however many fields were read by then.
  for (int i = 0; i < 1000000; ++i) million += "a:\n";
  million += "\n";
  EXPECT_EQ(whole(million), refused(Refusal::HeaderTooLarge));
  EXPECT_EQ(trickle(million), refused(Refusal::HeaderTooLarge));
}

TEST(RequestReaderLimit, LongContinuationJoinedInPlace) {
  std::string input = kGet11 + "X: a";
  // Four bytes of input become two bytes of value with each fold. Moving the whole value again at
  // each of the 100000 folds would add up to some 10 billion bytes.
  for (int i = 0; i < 100000; ++i) input += "\r\n b";
  input += "\r\n\r\n";
  Outcome o = trickle(input);
  ASSERT_EQ(o.status, Status::Ready);
  std::string want = "a";
  for (int i = 0; i < 100000; ++i) want += " b";
  EXPECT_EQ(o.fields.back().second, want);
}

TEST(RequestReader, ResetGivesBackTheMemoryOfAHugeHead) {
  std::string input = kGet11;
  for (int i = 0; i < 100000; ++i) input += "a:\n";
  input += "\n";
  RequestReader reader;
  RequestHead head;
  Refusal refusal;
  // Taken after the parser and head exist, so the differences below show what parsing left behind
  // and not what building them took.
  const long before = tests::liveBytes.load();
  ASSERT_EQ(reader.Parse(input, false, head, refusal), Status::Ready);
  const long heldForTheHead = tests::liveBytes.load() - before;
  // A connection may stay open long after one huge request, so Reset must let go of the field
  // storage and not just mark it empty.
  reader.Reset();
  const long heldAfterReset = tests::liveBytes.load() - before;
  // The fields of this head take megabytes; what stays with the reader is
  // what an ordinary head needs.
  EXPECT_GT(heldForTheHead, 1000000);
  EXPECT_LT(heldAfterReset, 64 * 1024);
  // An ordinary request must still work after the memory was given back, and none of the 100001
  // earlier fields may show up in it.
  std::string small = kGet11 + "\r\n";
  ASSERT_EQ(reader.Parse(small, false, head, refusal), Status::Ready);
  EXPECT_EQ(head.request.fields.size(), 1u);
}

}  // namespace
}  // namespace dovecote::transport
