#pragma once
// The file responder: answers one request from one file-system path.
#include <string_view>

#include "core/reply.hpp"
#include "core/request.hpp"

namespace dovecote::responder {

// filePath is the directory prefix followed directly by the decoded request
// path. Writes the whole reply; every failure becomes a reply.
void Answer(core::Reply& reply, const core::Request& request, std::string_view filePath);

}  // namespace dovecote::responder
