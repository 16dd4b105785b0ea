#pragma once
// The redirect the file responder makes by itself. Targets are relative, so
// the client resolves them against the URL it asked for.
#include <string_view>

#include "core/reply.hpp"
#include "core/request.hpp"

namespace dovecote::responder {

// 301 with Location: the target, then "?" and the raw query when there is
// one; no body and no Content-Type.
void localRedirect(core::Reply& reply, const core::Request& request, std::string_view target);

}  // namespace dovecote::responder
