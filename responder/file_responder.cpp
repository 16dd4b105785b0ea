#include "responder/file_responder.hpp"

#include "responder/reply_ops.hpp"

namespace dovecote::responder {

void Answer(http::Reply& reply, const http::Request&, std::string_view) {
  ErrorReply(reply, "404 page not found", 404);
}

}  // namespace dovecote::responder
