#pragma once
// HTTP dates: the IMF-fixdate form, always GMT, and the three forms a client
// may send.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dovecote::core {

// A file's modification time with nanosecond resolution.
struct FileTime {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
};

// Seconds from 0001-01-01 00:00:00 UTC to the Unix epoch: the unset time.
inline constexpr std::int64_t kZeroTimeSec = -62135596800;

// The unset time and exactly the Unix epoch carry no usable date.
inline bool UsableTime(FileTime t) {
  return !(t.nsec == 0 && (t.sec == 0 || t.sec == kZeroTimeSec));
}

inline constexpr size_t kHttpDateLength = 29;  // "Sun, 06 Nov 1994 08:49:37 GMT"

// Writes the IMF-fixdate of the UTC time into out (29 bytes).
void FormatHttpDate(std::int64_t unixSeconds, char* out);
std::string HttpDate(std::int64_t unixSeconds);

// Reads IMF-fixdate, then the RFC 850 form, then the asctime form; the first
// form that takes the whole text gives the time in Unix seconds.
std::optional<std::int64_t> ParseHttpDate(std::string_view text);

// Civil date of Unix days and back (proleptic Gregorian).
void CivilFromDays(std::int64_t days, std::int64_t& y, unsigned& m, unsigned& d);
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d);

}  // namespace dovecote::core
