// The chunked body decoder on arbitrary bytes, the input split at a position
// chosen by its first byte. Fed whole or in two pieces, it gives the same
// answer at the same place, and a body it finishes reads the same again on
// its own.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "transport/chunked.hpp"

namespace {

using dovecote::transport::ChunkedDecoder;
using Status = ChunkedDecoder::Status;

using dovecote::fuzz::check;

struct Result {
  Status status;
  size_t consumed;
  std::int64_t bodyBytes;
  bool operator==(const Result&) const = default;
};

Result decode(std::string_view input, size_t split) {
  ChunkedDecoder decoder;
  size_t used = 0;
  Status status = decoder.Feed(input.substr(0, split), used);
  size_t consumed = used;
  if (status == Status::NeedMore) {
    check(used == split);
    status = decoder.Feed(input.substr(split), used);
    consumed += used;
  }
  check(consumed <= input.size());
  check(decoder.BodyBytes() >= 0 && static_cast<std::uint64_t>(decoder.BodyBytes()) <= consumed);
  if (status == Status::NeedMore) check(consumed == input.size());
  return {status, consumed, decoder.BodyBytes()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  const size_t split = input.size() * bytes[0] / 0xFF;
  const Result whole = decode(input, input.size());
  check(decode(input, split) == whole);
  if (whole.status == Status::Done) check(decode(input.substr(0, whole.consumed), 0) == whole);
  return 0;
}
