#pragma once
// What the transport calls for every request that it does not answer itself.
#include "transport/message/reply.hpp"
#include "transport/message/request.hpp"

namespace dovecote::http {

class Handler {
 public:
  virtual ~Handler() = default;
  // Fills the reply; nothing is sent while it runs.
  virtual void Serve(Reply& reply, const Request& request) = 0;
  // Called once the reply has been sent, or sending it has failed. The
  // request's views are still valid here.
  virtual void Done(const Request& request) { (void)request; }
};

}  // namespace dovecote::http
