// The request reader on arbitrary bytes. The first input byte says whether a
// POST came before (its high bit) and where to split the rest (its low seven
// bits, as a fraction of the length). The rest is read whole, in two pieces
// at two different addresses, and (when short) a byte at a time: all three
// must give the same answer, and a head that is read must lie inside the data.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "transport/request_reader.hpp"

namespace {

using dovecote::transport::kMaxHeadBytes;
using dovecote::transport::Refusal;
using dovecote::transport::RefusalBytes;
using dovecote::transport::RequestHead;
using dovecote::transport::RequestReader;
using Status = RequestReader::Status;

using dovecote::fuzz::check;

bool inside(std::string_view v, std::span<const char> data) {
  return v.empty() || (v.data() >= data.data() && v.data() + v.size() <= data.data() + data.size());
}

void append(std::string& out, std::string_view v) {
  out += std::to_string(v.size());
  out += ':';
  out += v;
}

// Everything the connection would see, copied out while the data is alive.
std::string summary(Status status, Refusal refusal, const RequestHead& head,
                    std::span<const char> data) {
  std::string out = std::to_string(static_cast<int>(status));
  if (status == Status::Refused) {
    check(refusal != Refusal::None && RefusalBytes(refusal).starts_with("HTTP/1.1 "));
    return out + "/" + std::to_string(static_cast<int>(refusal));
  }
  if (status == Status::Idle) {
    for (char c : data) check(c == '\r' || c == '\n');
    check(data.size() <= 4);
  }
  if (status != Status::Ready) return out;
  const auto& r = head.request;
  check(head.headLength >= 2 && head.headLength <= data.size() && head.headLength <= kMaxHeadBytes);
  check(!r.method.empty() && r.peer.empty());
  for (std::string_view v : {r.method, r.target, r.path, r.rawQuery, r.proto}) {
    check(inside(v, data.first(head.headLength)));
    append(out, v);
  }
  for (const auto& f : r.fields) {
    check(inside(f.name, data) && inside(f.value, data) && !f.name.empty());
    append(out, f.name);
    append(out, f.value);
  }
  check(head.contentLength >= 0);
  out += std::to_string(static_cast<int>(head.framing)) + "/" + std::to_string(head.contentLength);
  for (bool flag : {head.connectionClose, head.keepAlive, head.expectContinue,
                    head.expectationFailed, head.ambiguousFraming, head.preface})
    out += flag ? '1' : '0';
  return out + "/" + std::to_string(head.headLength);
}

std::string inPieces(std::string_view input, const std::vector<size_t>& ends, bool afterPost) {
  RequestReader reader;
  RequestHead head;
  Refusal refusal = Refusal::None;
  std::vector<char> kept;
  Status status = Status::Idle;
  for (size_t end : ends) {
    // A new buffer each time, allocated while the old one lives: the data moves.
    std::vector<char> data(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(end));
    status = reader.Parse(data, afterPost, head, refusal);
    kept.swap(data);
    if (status == Status::Ready || status == Status::Refused) break;
  }
  return summary(status, refusal, head, kept);
}

std::string byteByByte(std::string_view input, bool afterPost) {
  RequestReader reader;
  RequestHead head;
  Refusal refusal = Refusal::None;
  std::vector<char> data(input.begin(), input.end());
  Status status = Status::Idle;
  size_t n = 0;
  while (n < data.size()) {
    status = reader.Parse(std::span<char>(data.data(), ++n), afterPost, head, refusal);
    if (status == Status::Ready || status == Status::Refused) break;
  }
  if (data.empty()) status = reader.Parse(data, afterPost, head, refusal);
  return summary(status, refusal, head, std::span<const char>(data.data(), n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  const bool afterPost = (bytes[0] & 0x80) != 0;
  const std::string_view input(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  const size_t split = input.size() * (bytes[0] & 0x7F) / 0x7F;
  const std::string whole = inPieces(input, {input.size()}, afterPost);
  check(inPieces(input, {split, input.size()}, afterPost) == whole);
  if (input.size() <= 1024) check(byteByByte(input, afterPost) == whole);
  return 0;
}
