#pragma once
// Reads one request head from the bytes a connection has received.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "transport/message/request.hpp"

namespace dovecote::http {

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
std::string_view RefusalBytes(Refusal refusal);

// The request line and header block of one request may take this many bytes.
inline constexpr size_t kMaxHeadBytes = 1048576 + 4096;

enum class BodyFraming { Empty, Length, Chunked };

struct RequestHead {
  Request request;  // views into the data given to Parse (peer left empty)
  BodyFraming framing = BodyFraming::Empty;
  std::int64_t contentLength = 0;  // with BodyFraming::Length
  bool connectionClose = false;    // a Connection value holds the token "close"
  bool keepAlive = false;          // the first Connection value holds "keep-alive"
  bool expectContinue = false;     // the first Expect value holds "100-continue"
  bool expectationFailed = false;  // a first Expect value without it: 417
  // Transfer-Encoding beside Content-Length on HTTP/1.1, or any
  // Transfer-Encoding on HTTP/1.0: framed as the rules say, then closed.
  bool ambiguousFraming = false;
  bool preface = false;    // the HTTP/2 connection preface, read as PRI *
  size_t headLength = 0;   // bytes of data the head took, skipped line ends included
};

class RequestReader {
 public:
  enum class Status { NeedMore, Ready, Refused, Idle };

  // data holds every byte received for this request so far, from where the
  // previous request ended. Each call passes the same bytes again, possibly
  // more of them and at another address; complete lines are checked as they
  // arrive, so a fault is answered as soon as its line has ended. The bytes
  // may be rewritten in place (decoding, joined continuation lines).
  // afterPost: the previous request on this connection was a POST.
  // Idle: data holds only line ends that may be skipped, nothing else yet.
  Status Parse(std::span<char> data, bool afterPost, RequestHead& head, Refusal& refusal);

  // Forgets everything for the next request, keeping capacity.
  void Reset();

 private:
  size_t scanned_ = 0;
  std::vector<Field> fields_;
  std::vector<size_t> state_;
};

// Discards a chunked body as it arrives.
class ChunkedDecoder {
 public:
  enum class Status { NeedMore, Done, Bad };
  // Takes what it can of data; consumed says how much.
  Status Feed(std::string_view data, size_t& consumed);
  std::int64_t BodyBytes() const { return bodyBytes_; }
  void Reset() { *this = ChunkedDecoder(); }

 private:
  int state_ = 0;
  std::uint64_t remaining_ = 0;
  std::int64_t bodyBytes_ = 0;
  int digits_ = 0;
};

}  // namespace dovecote::http
