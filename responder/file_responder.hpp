#pragma once
// The file responder: answers one request from one file-system path.
#include <string_view>

#include "transport/message/reply.hpp"
#include "transport/message/request.hpp"

namespace dovecote::responder {

// filePath is the directory prefix followed directly by the decoded request
// path. Writes the whole reply; every failure becomes a reply.
void Answer(http::Reply& reply, const http::Request& request, std::string_view filePath);

}  // namespace dovecote::responder
