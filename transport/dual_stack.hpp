#pragma once
// Whether the wildcard can be served by one IPv6 socket.
namespace dovecote::transport {

// True where IPv4 clients reach an IPv6 socket through mapped addresses, or
// where there is no IPv4 at all. Probed once per process.
bool DualStack();

}  // namespace dovecote::transport
