/*
 * Tries to raise the soft descriptor limit, carrying on with the present one if either call fails.
 */
#include "transport/open_file_limit.hpp"

#include <sys/resource.h>

namespace dovecote::transport {

void RaiseOpenFileLimit() {
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace dovecote::transport
