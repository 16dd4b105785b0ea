#pragma once
// The listen backlog: the system's somaxconn, read once per process.
#include <string>
#include <string_view>

namespace dovecote::transport {

// The listen backlog for the contents of the somaxconn file (null when it
// cannot be read) on the kernel of the given release text ("6.1.0-18-amd64").
// Listen reads the file once per process; these are the uncached rules.
int BacklogFrom(const std::string* somaxconn, std::string_view kernelRelease);
int ReadBacklog(const std::string& somaxconnPath);
// ReadBacklog of the first path asked for, remembered for the process.
int CachedBacklog(const std::string& somaxconnPath);

}  // namespace dovecote::transport
