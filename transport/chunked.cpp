#include "transport/chunked.hpp"

#include <algorithm>
#include <limits>

#include "core/hex.hpp"
#include "core/token_chars.hpp"

namespace dovecote::transport {
namespace {

// Sixteen hex digits already reach 2^64; a body is counted in a signed 64-bit
// number, so no size and no total may pass this.
constexpr std::uint64_t kMaxTotal = std::numeric_limits<std::int64_t>::max();
constexpr int kMaxDigits = 16;

// Text of a quoted extension value: tab, space, visible characters, and bytes
// from 0x80 on, but not the quote or the backslash, which have their own
// states.
bool isQuotedText(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

}  // namespace

ChunkedDecoder::Status ChunkedDecoder::Feed(std::string_view data, size_t& consumed) {
  size_t i = 0;
  while (i < data.size() && state_ != State::Done && state_ != State::Bad) {
    if (state_ == State::Data) {
      const auto take = static_cast<size_t>(std::min<std::uint64_t>(remaining_, data.size() - i));
      i += take;
      remaining_ -= take;
      bodyBytes_ += static_cast<std::int64_t>(take);
      if (remaining_ == 0) state_ = State::DataCr;
      continue;
    }
    const auto c = static_cast<unsigned char>(data[i]);
    State next = State::Bad;
    switch (state_) {
      case State::Size:
      case State::SizeLf:
        next = sizeLine(c);
        break;
      case State::DataCr:
      case State::DataLf:
        next = afterData(c);
        break;
      case State::TrailerStart:
      case State::TrailerLine:
      case State::TrailerLf:
      case State::LastLf:
        next = trailer(c);
        break;
      default:
        next = extension(c);
        break;
    }
    state_ = next;
    if (state_ == State::Bad) break;
    ++i;
  }
  consumed = i;
  if (state_ == State::Done) return Status::Done;
  if (state_ == State::Bad) return Status::Bad;
  return Status::NeedMore;
}

// The chunk size: hex digits, then extensions or the line end. A bare LF ends
// the line too; a CR must be followed by LF.
ChunkedDecoder::State ChunkedDecoder::sizeLine(unsigned char c) {
  if (state_ == State::SizeLf) return c == '\n' ? sizeLineEnd() : State::Bad;
  if (const int digit = core::HexValue(static_cast<char>(c)); digit >= 0) {
    if (++digits_ > kMaxDigits || remaining_ > (kMaxTotal - digit) / 16) return State::Bad;
    remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(digit);
    return State::Size;
  }
  if (digits_ == 0) return State::Bad;
  if (c == ';') return State::ExtName;
  if (c == '\r') return State::SizeLf;
  if (c == '\n') return sizeLineEnd();
  return State::Bad;
}

// Chunk extensions: ";name" or ";name=value", the value a token or a quoted
// string. No white space is taken anywhere on the size line.
ChunkedDecoder::State ChunkedDecoder::extension(unsigned char c) {
  const bool token = core::IsTokenChar(static_cast<char>(c));
  switch (state_) {
    case State::ExtName:
      return token ? State::ExtNameMore : State::Bad;
    case State::ExtValue:
      if (c == '"') return State::ExtQuoted;
      return token ? State::ExtToken : State::Bad;
    case State::ExtQuoted:
      if (c == '"') return State::ExtQuoteEnd;
      if (c == '\\') return State::ExtEscape;
      return isQuotedText(c) ? State::ExtQuoted : State::Bad;
    case State::ExtEscape:
      return c != '\t' && (c < 0x20 || c == 0x7F) ? State::Bad : State::ExtQuoted;
    default:
      break;
  }
  if (token && (state_ == State::ExtNameMore || state_ == State::ExtToken)) return state_;
  if (c == '=' && state_ == State::ExtNameMore) return State::ExtValue;
  if (c == ';') return State::ExtName;
  if (c == '\r') return State::SizeLf;
  if (c == '\n') return sizeLineEnd();
  return State::Bad;
}

ChunkedDecoder::State ChunkedDecoder::sizeLineEnd() {
  if (remaining_ > kMaxTotal - static_cast<std::uint64_t>(bodyBytes_)) return State::Bad;
  return remaining_ == 0 ? State::TrailerStart : State::Data;
}

// Chunk data is followed by exactly CR LF.
ChunkedDecoder::State ChunkedDecoder::afterData(unsigned char c) {
  if (state_ == State::DataCr) return c == '\r' ? State::DataLf : State::Bad;
  if (c != '\n') return State::Bad;
  digits_ = 0;
  remaining_ = 0;
  return State::Size;
}

// Trailer lines are dropped unread up to the empty line. A CR anywhere but
// right before LF is refused, so that no reader can take it for a line end.
ChunkedDecoder::State ChunkedDecoder::trailer(unsigned char c) {
  switch (state_) {
    case State::TrailerStart:
      if (c == '\r') return State::LastLf;
      return c == '\n' ? State::Done : State::TrailerLine;
    case State::TrailerLine:
      if (c == '\r') return State::TrailerLf;
      return c == '\n' ? State::TrailerStart : State::TrailerLine;
    case State::TrailerLf:
      return c == '\n' ? State::TrailerStart : State::Bad;
    default:
      return c == '\n' ? State::Done : State::Bad;
  }
}

}  // namespace dovecote::transport
