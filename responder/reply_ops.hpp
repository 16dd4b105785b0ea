#pragma once
// Reply operations shared by the file and directory replies.
#include <string_view>

#include "core/http_date.hpp"
#include "core/reply.hpp"
#include "core/request.hpp"

namespace dovecote::responder {

// Text body with a line feed, "text/plain; charset=utf-8", "nosniff"; every
// header already set stays, but Content-Length goes.
void errorReply(core::Reply& reply, std::string_view text, int status);
// 304 without Content-Type, Content-Length, Content-Encoding (and without
// Last-Modified beside a non-empty Etag), and no body.
void notModifiedReply(core::Reply& reply);
// Last-Modified in IMF-fixdate, whole seconds; nothing for an unusable time.
void setLastModified(core::Reply& reply, core::FileTime modified);

}  // namespace dovecote::responder
