#pragma once
// Reply operations shared by the file and directory replies.
#include <string_view>

#include "core/http_date.hpp"
#include "core/reply.hpp"
#include "core/request.hpp"

namespace dovecote::responder {

// Text body with a line feed, "text/plain; charset=utf-8", "nosniff"; every
// header already set stays, but Content-Length goes.
void ErrorReply(core::Reply& reply, std::string_view text, int status);
// 304 without Content-Type, Content-Length, Content-Encoding (and without
// Last-Modified beside a non-empty Etag), and no body.
void NotModifiedReply(core::Reply& reply);
// Last-Modified in IMF-fixdate, whole seconds; nothing for an unusable time.
void SetLastModified(core::Reply& reply, core::FileTime modified);

enum class ModifiedSince { None, Modified, NotModified };
// For GET and HEAD with a usable time and an If-Modified-Since that reads as
// a date: compares in whole seconds.
ModifiedSince IfModifiedSince(const core::Request& request, core::FileTime modified);

}  // namespace dovecote::responder
