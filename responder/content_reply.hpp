#pragma once
// The reply for an opened file that is not a directory: preconditions,
// content type, ranges, and the body streamed from the file.
#include <cstdint>
#include <string_view>

#include "core/http_date.hpp"
#include "core/reply.hpp"
#include "core/request.hpp"

namespace dovecote::responder {

// name: the file's base name (for its extension); modified and size: from the
// status read right after opening; fd: open, readable, seekable, at offset 0,
// owned by the reply.
void contentReply(core::Reply& reply, const core::Request& request, std::string_view name,
                  core::FileTime modified, std::int64_t size, int fd);

}  // namespace dovecote::responder
