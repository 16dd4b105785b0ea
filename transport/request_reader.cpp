#include "transport/request_reader.hpp"

namespace dovecote::http {

std::string_view RefusalBytes(Refusal) {
  return "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\n\r\n400 Bad Request";
}
RequestReader::Status RequestReader::Parse(std::span<char>, bool, RequestHead&, Refusal& r) {
  r = Refusal::BadRequest;
  return Status::Refused;
}
void RequestReader::Reset() {}
ChunkedDecoder::Status ChunkedDecoder::Feed(std::string_view, size_t& consumed) {
  consumed = 0;
  return Status::Bad;
}

}  // namespace dovecote::http
