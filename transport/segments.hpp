#pragma once
// What one send of a reply is made of: the header block and the body's
// pieces, in chunked coding where the framing says so, as stretches of memory
// and ranges of files. No sockets here: the connection sends them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/reply.hpp"
#include "transport/reply_framing.hpp"

namespace dovecote::transport {

struct MemorySegment {
  const char* data;
  std::size_t length;
};

struct FileSegment {
  int fd;
  std::int64_t offset;
  std::int64_t length;
};

using Segment = std::variant<MemorySegment, FileSegment>;

// Replaces segments with the head block (when not empty) and the pieces the
// reply holds now, framed by mode. A chunked body ends with its last chunk
// when last is set. The chunk-size lines are written to chunkLines, which the
// segments point into: both stay as they are until they have been sent.
void BuildSegments(const core::Reply& reply, BodyMode mode, std::string_view headBlock, bool last,
                   std::vector<Segment>& segments, std::string& chunkLines);

}  // namespace dovecote::transport
