/*
 * Turns Unix seconds into fixed-width date text. The time splits into a day number and a second of
 * the day, and the day number becomes a civil date. Both civil conversions start the year on 1
 * March, which puts the leap day last.
 */
#include "core/http_date.hpp"

#include "core/month_names.hpp"

namespace dovecote::core {
namespace {

// Day 0, 1 January 1970, was a Thursday.
constexpr const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};

void two(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// Rounds down where C++ division truncates: second -1 falls on day -1 at 86399, which is 23:59:59.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Counts from 1 March of year 0 in eras of 400 years. Day 0 gives era 4, doe 135080, yoe 369,
  // doy 306 and mp 10, so 1 January 1970.
  z += 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = floorDiv(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void FormatHttpDate(std::int64_t t, char* out) {
  std::int64_t days = floorDiv(t, 86400);
  auto secs = static_cast<unsigned>(t - days * 86400);
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  const char* wd = kDays[((days % 7) + 7) % 7];
  std::string_view mn = kMonthNames[m - 1];
  out[0] = wd[0], out[1] = wd[1], out[2] = wd[2], out[3] = ',', out[4] = ' ';
  two(out + 5, d);
  out[7] = ' ', out[8] = mn[0], out[9] = mn[1], out[10] = mn[2], out[11] = ' ';
  // Keeps the year to four digits, so the text never changes width: 10000 is written 0000.
  auto yy = static_cast<unsigned>(((y % 10000) + 10000) % 10000);
  two(out + 12, yy / 100);
  two(out + 14, yy % 100);
  out[16] = ' ';
  two(out + 17, secs / 3600);
  out[19] = ':';
  two(out + 20, secs / 60 % 60);
  out[22] = ':';
  two(out + 23, secs % 60);
  out[25] = ' ', out[26] = 'G', out[27] = 'M', out[28] = 'T';
}

std::string HttpDate(std::int64_t t) {
  std::string s(kHttpDateLength, ' ');
  FormatHttpDate(t, s.data());
  return s;
}

}  // namespace dovecote::core
