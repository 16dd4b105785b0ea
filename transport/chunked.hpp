#pragma once
// Reads a request body in chunked transfer coding, so that it can be dropped
// and the next request found exactly where the sender's coding ends.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dovecote::transport {

// Checks and drops a chunked body as it arrives: sizes, extensions, data and
// trailer lines. Nothing about it is lenient that could let two readers find
// the body's end in different places.
class ChunkedDecoder {
 public:
  enum class Status { NeedMore, Done, Bad };
  // Takes what it can of data; consumed says how much. NeedMore takes all of
  // it; Done stops right after the body (what follows belongs to the next
  // request); Bad stops in front of the offending byte.
  Status Feed(std::string_view data, size_t& consumed);
  // Data bytes of the chunks so far, without sizes, extensions and line ends.
  std::int64_t BodyBytes() const { return bodyBytes_; }
  void Reset() { *this = ChunkedDecoder(); }

 private:
  enum class State : std::uint8_t {
    Size,
    ExtName,
    ExtNameMore,
    ExtValue,
    ExtToken,
    ExtQuoted,
    ExtEscape,
    ExtQuoteEnd,
    SizeLf,
    Data,
    DataCr,
    DataLf,
    TrailerStart,
    TrailerLine,
    TrailerLf,
    LastLf,
    Done,
    Bad,
  };
  State sizeLine(unsigned char c);
  State extension(unsigned char c);
  State sizeLineEnd();
  State afterData(unsigned char c);
  State trailer(unsigned char c);

  State state_ = State::Size;
  std::uint64_t remaining_ = 0;  // the size being read, then the data bytes still due
  std::int64_t bodyBytes_ = 0;
  int digits_ = 0;
};

}  // namespace dovecote::transport
