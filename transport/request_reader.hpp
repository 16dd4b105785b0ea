#pragma once
// Reads one request head from the bytes a connection has received.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/request.hpp"
#include "transport/chunked.hpp"

namespace dovecote::transport {

// Requests that cannot be read are answered with one of these, byte for byte.
enum class Refusal {
  None,
  HeaderTooLarge,               // 431
  BadRequest,                   // plain 400
  UnsupportedTransferEncoding,  // 501
  VersionNotSupported,          // 505, "unsupported protocol version"
  MissingHost,                  // 400, "missing required Host header"
  MalformedHost,                // 400, "malformed Host header"
  InvalidHeaderName,            // 400, "invalid header name"
};

// The whole refusal reply: status line, Content-Type, Connection: close, body.
// Empty for Refusal::None.
std::string_view RefusalBytes(Refusal refusal);

// The request line and header block of one request may take this many bytes.
inline constexpr size_t kMaxHeadBytes = 1048576 + 4096;

enum class BodyFraming { Empty, Length, Chunked };

struct RequestHead {
  core::Request request;  // views into the data given to Parse (peer left empty)
  BodyFraming framing = BodyFraming::Empty;
  std::int64_t contentLength = 0;  // with BodyFraming::Length (also 0)
  bool connectionClose = false;    // a Connection value holds the token "close"
  bool keepAlive = false;          // the first Connection value holds "keep-alive"
  bool expectContinue = false;     // the first Expect value holds "100-continue"
  bool expectationFailed = false;  // a first Expect value without it: 417
  // Transfer-Encoding beside Content-Length on HTTP/1.1, or any
  // Transfer-Encoding on HTTP/1.0: framed as the rules say, then closed.
  bool ambiguousFraming = false;
  bool preface = false;   // the HTTP/2 connection preface, read as PRI *
  size_t headLength = 0;  // bytes of data the head took, skipped line ends included
};

class RequestReader {
 public:
  enum class Status { NeedMore, Ready, Refused, Idle };

  // data holds every byte received for this request so far, from where the
  // previous request ended. Each call passes the same bytes again, possibly
  // more of them and at another address; complete lines are checked as they
  // arrive, so a fault in a line is answered as soon as its line has ended
  // (no byte is looked at twice, however the bytes trickle in). Faults that
  // need the whole head (framing, version, Host, header names) are judged
  // once its empty line has arrived. A head that has not ended within
  // kMaxHeadBytes is refused with 431 once that many bytes are there; a
  // faulty line that ended before that point is answered as such.
  // On Ready the bytes of the head have been rewritten in place: the path is
  // percent-decoded (so request.target shows the decoded bytes where the path
  // had escapes) and continuation lines are joined to their field. The views
  // stay valid while data stays where it is and until Reset; the fields live
  // in this reader.
  // afterPost: the previous request on this connection was a POST.
  // Idle: data holds only line ends that may be skipped, nothing else yet.
  // After Ready or Refused, further calls give the same answer until Reset.
  Status Parse(std::span<char> data, bool afterPost, RequestHead& head, Refusal& refusal);

  // Forgets everything for the next request, keeping capacity (up to a
  // modest size, so one huge head does not pin its memory to the connection).
  void Reset();

 private:
  // Offsets into data: the bytes may move between calls.
  struct Span {
    std::uint32_t start = 0;
    std::uint32_t length = 0;
  };
  struct FieldSpan {
    Span name;
    Span value;
    std::uint32_t firstFold = 0;  // continuation lines, in folds_
    std::uint32_t folds = 0;
  };
  enum class Phase : std::uint8_t { Skip, RequestLine, Headers, Ready, Refused };

  bool skipLineEnds(std::span<const char> data, bool afterPost);
  bool readRequestLine(std::string_view line, size_t at);
  bool readTarget(std::string_view method, std::string_view target, size_t at);
  bool readHeaderLine(std::string_view line, size_t at);
  bool readFold(std::string_view line, size_t at);
  Status finish(std::span<char> data, size_t headLength, RequestHead& head, Refusal& refusal);
  void joinFolds(std::span<char> data);
  std::string_view decodePath(std::span<char> data) const;
  Refusal checkHead(const core::Request& request, RequestHead& head) const;
  Status refuse(Refusal why, Refusal& refusal);

  Phase phase_ = Phase::Skip;
  size_t skipped_ = 0;
  size_t lineStart_ = 0;
  size_t scanned_ = 0;  // where the search for the current line's end goes on
  Span method_, target_, version_, path_, query_;
  bool pathEscaped_ = false;
  int major_ = 1;
  int minor_ = 1;
  std::uint32_t hostLines_ = 0;
  bool nameHasSpace_ = false;
  Refusal refusal_ = Refusal::None;
  RequestHead ready_;
  std::vector<FieldSpan> spans_;
  std::vector<Span> folds_;
  std::vector<core::Field> fields_;
};

}  // namespace dovecote::transport
