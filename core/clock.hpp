#pragma once
// Timestamps that change once a second, formatted once a second per thread
// rather than once a request.
#include <string_view>

namespace dovecote::core {

// The current UTC time as an IMF-fixdate ("Tue, 05 Mar 2024 14:02:09 GMT").
std::string_view CurrentHttpDate();
// The local time as the diagnostic prefix "2024/03/05 14:02:09 " (with the space).
std::string_view LogPrefix();
// The local time as the access log shows it: "05/Mar/2024 14:02:09".
std::string_view AccessLogTime();

}  // namespace dovecote::core
