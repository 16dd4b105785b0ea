#pragma once
// The process's limit on open files, which bounds its connections.
namespace dovecote::transport {

// Raises the soft limit on open files to the hard limit.
void RaiseOpenFileLimit();

}  // namespace dovecote::transport
