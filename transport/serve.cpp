/*
 * Raises the open-file limit, opens the listener and starts the workers, then runs the accept
 * loop, whose callbacks pass sockets to those workers.
 */
#include "transport/serve.hpp"

#include "transport/accept_loop.hpp"
#include "transport/listener.hpp"
#include "transport/open_file_limit.hpp"
#include "transport/workers.hpp"

namespace dovecote::transport {

core::Failure ListenAndServe(const ServerConfig& config) {
  transport::RaiseOpenFileLimit();
  auto listener = transport::Listen(config.addressPort);
  if (!listener) return listener.failure();
  Workers workers(*config.handler, config.detect, WorkerCount());
  if (workers.Empty()) {
    // The listener is already open here, yet the failure is worded as a listen error, with the
    // bare cause beside it.
    const std::string& cause = workers.StartFailure();
    return core::Failure{"listen tcp " + listener->address + ": " + cause, cause};
  }
  // The workers set each connection's options themselves, in parallel.
  return transport::AcceptLoop(
      *listener,
      [&](core::UniqueFd socket, std::string peer) {
        // Capturing workers by reference holds because it is destroyed only after AcceptLoop
        // returns.
        workers.Dispatch(std::move(socket), std::move(peer));
      },
      /*setOptions=*/false, [&] { workers.Flush(); });
}

}  // namespace dovecote::transport
