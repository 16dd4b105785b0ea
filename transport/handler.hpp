#pragma once
// What the transport calls for every request that it does not answer itself.
#include "core/reply.hpp"
#include "core/request.hpp"

namespace dovecote::transport {

class Handler {
 public:
  virtual ~Handler() = default;
  // Fills the reply; nothing is sent while it runs.
  virtual void Serve(core::Reply& reply, const core::Request& request) = 0;
  // Called once the reply has been sent, or sending it has failed. The
  // request's views are still valid here.
  virtual void Done(const core::Request& request) { (void)request; }
};

}  // namespace dovecote::transport
