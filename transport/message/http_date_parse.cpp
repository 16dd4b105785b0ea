#include "transport/message/http_date.hpp"

namespace dovecote::http {

// Placeholder until the date reader lands: no text reads as a date.
std::optional<std::int64_t> ParseHttpDate(std::string_view) { return std::nullopt; }

}  // namespace dovecote::http
