#pragma once
// The reply for an opened file that is not a directory: preconditions,
// content type, ranges, and the body streamed from the file.
#include <cstdint>
#include <string_view>

#include "transport/message/http_date.hpp"
#include "transport/message/reply.hpp"
#include "transport/message/request.hpp"

namespace dovecote::responder {

// name: the file's base name (for its extension); modified and size: from the
// status read right after opening; fd: open, readable, seekable, at offset 0,
// owned by the reply.
void ContentReply(http::Reply& reply, const http::Request& request, std::string_view name,
                  http::FileTime modified, std::int64_t size, int fd);

}  // namespace dovecote::responder
