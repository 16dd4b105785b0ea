#include "transport/segments.hpp"

#include <charconv>

namespace dovecote::transport {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";
// A chunk-size line: at most 16 hexadecimal digits and its line end.
constexpr std::size_t kMaxSizeLine = 16 + kLineEnd.size();

MemorySegment memory(std::string_view bytes) { return MemorySegment{bytes.data(), bytes.size()}; }

// Appends the size line of a chunk of length bytes to lines, which has room
// for it, and returns where it is.
MemorySegment sizeLine(std::string& lines, std::int64_t length) {
  const std::size_t at = lines.size();
  char hex[20];
  auto r = std::to_chars(hex, hex + sizeof hex, static_cast<unsigned long long>(length), 16);
  lines.append(hex, r.ptr).append(kLineEnd);
  return MemorySegment{lines.data() + at, lines.size() - at};
}

}  // namespace

void BuildSegments(const core::Reply& reply, BodyMode mode, std::string_view headBlock, bool last,
                   std::vector<Segment>& segments, std::string& chunkLines) {
  segments.clear();
  chunkLines.clear();
  if (!headBlock.empty()) segments.push_back(memory(headBlock));
  if (mode == BodyMode::None) return;
  const bool chunked = mode == BodyMode::Chunked;
  // The segments point into the size lines as they are written, so the
  // string gets room for all of them first and never moves.
  if (chunked) chunkLines.reserve(reply.Pieces().size() * kMaxSizeLine);
  for (const core::BodyPiece& p : reply.Pieces()) {
    if (chunked) segments.push_back(sizeLine(chunkLines, p.length));
    if (p.kind == core::BodyPiece::Kind::Memory) {
      segments.push_back(memory(reply.Memory(p)));
    } else {
      segments.push_back(FileSegment{p.fd, p.offset, p.length});
    }
    if (chunked) segments.push_back(memory(kLineEnd));
  }
  if (chunked && last) segments.push_back(memory(kLastChunk));
}

}  // namespace dovecote::transport
