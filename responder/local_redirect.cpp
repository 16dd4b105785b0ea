/*
 * Builds a permanent redirect that keeps the request's raw query, setting Location before
 * WriteHeader is called with the status.
 */
#include "responder/local_redirect.hpp"

#include <string>

namespace dovecote::responder {

void localRedirect(core::Reply& reply, const core::Request& request, std::string_view target) {
  std::string location(target);
  if (!request.rawQuery.empty()) {
    location.push_back('?');
    location.append(request.rawQuery);
  }
  reply.Header().Set("Location", location);
  reply.WriteHeader(301);
}

}  // namespace dovecote::responder
