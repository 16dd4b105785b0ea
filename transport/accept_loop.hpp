#pragma once
// The accept loop on the listening socket, and the options every accepted
// socket gets.
#include <functional>
#include <string>

#include "core/failure.hpp"
#include "core/unique_fd.hpp"
#include "transport/listener.hpp"

namespace dovecote::transport {

// Accepts connections until an accept fails in a way that is not retried.
// Every accepted socket has its options set and goes to onConnection with its
// peer address text ("127.0.0.1:54321", "[::1]:54321"). Returns the failure
// "accept tcp ADDRESS: accept4: MESSAGE".
// With setOptions false the options are left to SetConnectionOptions on the
// thread that serves the connection, so that one accepting thread does not
// make every connection's option calls in turn.
// onIdle, when given, runs whenever the loop is about to wait (for a
// connection, or before retrying a failed accept) and after every
// kAcceptBatch connections, so that connections handed over in a batch are
// never held back for long.
using OnConnection = std::function<void(core::UniqueFd socket, std::string peer)>;
inline constexpr int kAcceptBatch = 16;
core::Failure AcceptLoop(const Listener& listener, const OnConnection& onConnection,
                         bool setOptions = true, const std::function<void()>& onIdle = {});

// The options of an accepted socket, in order: TCP_NODELAY, SO_KEEPALIVE and
// the keep-alive idle time, probe interval and probe count.
void SetConnectionOptions(int fd);

}  // namespace dovecote::transport
