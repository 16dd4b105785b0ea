#include "transport/listener.hpp"

namespace dovecote::transport {

Result<Listener> Listen(std::string_view addressPort, const ListenOptions&) {
  return Failure::Of("listen tcp: address " + std::string(addressPort) + ": not built yet");
}
Failure AcceptLoop(const Listener&, const OnConnection&) { return Failure::Of("not built"); }
void RaiseOpenFileLimit() {}

}  // namespace dovecote::transport
