// Reading the three date forms that clients send. Each form must take the
// whole text; names are matched exactly as written (the grammar spells them
// with capitals), and every field is checked against the calendar, so that a
// date that could not have come from a formatter is no date at all.
#include <array>
#include <span>

#include "core/http_date.hpp"
#include "core/month_names.hpp"

namespace dovecote::core {
namespace {

constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu",
                                                        "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

struct Zone {
  std::string_view name;
  int offsetHours;  // local time minus UTC
};
// The zones of RFC 822; any other abbreviation leaves the date unread.
constexpr std::array<Zone, 10> kZones = {{{"UT", 0},
                                          {"GMT", 0},
                                          {"EST", -5},
                                          {"EDT", -4},
                                          {"CST", -6},
                                          {"CDT", -5},
                                          {"MST", -7},
                                          {"MDT", -6},
                                          {"PST", -8},
                                          {"PDT", -7}}};

struct Civil {
  int year = 0;
  int month = 0;  // 1 to 12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

class Cursor {
 public:
  explicit Cursor(std::string_view text) : rest_(text) {}

  bool done() const { return rest_.empty(); }

  bool literal(std::string_view s) {
    if (!rest_.starts_with(s)) return false;
    rest_.remove_prefix(s.size());
    return true;
  }

  // Takes the first of the names that the text begins with.
  bool oneOf(std::span<const std::string_view> names) {
    int index;
    return name(names, index);
  }

  // Takes the first of the names that the text begins with; index from 1.
  bool name(std::span<const std::string_view> names, int& index) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (literal(names[i])) {
        index = static_cast<int>(i) + 1;
        return true;
      }
    }
    return false;
  }

  // Exactly count decimal digits.
  bool digits(size_t count, int& value) {
    if (rest_.size() < count) return false;
    int v = 0;
    for (size_t i = 0; i < count; ++i) {
      char c = rest_[i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    rest_.remove_prefix(count);
    value = v;
    return true;
  }

  // Two characters: two digits, or a space and one digit.
  bool paddedDay(int& value) {
    if (literal(" ")) return digits(1, value);
    return digits(2, value);
  }

  bool timeOfDay(Civil& t) {
    return digits(2, t.hour) && literal(":") && digits(2, t.minute) && literal(":") &&
           digits(2, t.second);
  }

 private:
  std::string_view rest_;
};

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int year, int month) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leapYear(year) ? 29 : kDays[month - 1];
}

std::optional<std::int64_t> unixTime(const Civil& t, int offsetHours) {
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > daysInMonth(t.year, t.month))
    return std::nullopt;
  if (t.hour > 23 || t.minute > 59 || t.second > 59) return std::nullopt;
  std::int64_t days =
      DaysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day));
  return days * 86400 + t.hour * 3600 + t.minute * 60 + t.second - std::int64_t{offsetHours} * 3600;
}

// Each form reads the whole text into t and the zone's offset from UTC into
// offsetHours, or fails.
using Form = bool (*)(Cursor& c, Civil& t, int& offsetHours);

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool imfFixdate(Cursor& c, Civil& t, int&) {
  return c.oneOf(kShortDays) && c.literal(", ") && c.digits(2, t.day) && c.literal(" ") &&
         c.name(kMonthNames, t.month) && c.literal(" ") && c.digits(4, t.year) && c.literal(" ") &&
         c.timeOfDay(t) && c.literal(" GMT") && c.done();
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
bool rfc850(Cursor& c, Civil& t, int& offsetHours) {
  if (!(c.oneOf(kLongDays) && c.literal(", ") && c.digits(2, t.day) && c.literal("-") &&
        c.name(kMonthNames, t.month) && c.literal("-") && c.digits(2, t.year) && c.literal(" ") &&
        c.timeOfDay(t) && c.literal(" ")))
    return false;
  // 69 to 99 are the last century; 00 to 68 this one.
  t.year += t.year >= 69 ? 1900 : 2000;
  for (const Zone& zone : kZones) {
    Cursor z = c;
    if (z.literal(zone.name) && z.done()) {
      offsetHours = zone.offsetHours;
      return true;
    }
  }
  return false;
}

// "Sun Nov  6 08:49:37 1994"
bool asctime(Cursor& c, Civil& t, int&) {
  return c.oneOf(kShortDays) && c.literal(" ") && c.name(kMonthNames, t.month) && c.literal(" ") &&
         c.paddedDay(t.day) && c.literal(" ") && c.timeOfDay(t) && c.literal(" ") &&
         c.digits(4, t.year) && c.done();
}

constexpr Form kForms[] = {imfFixdate, rfc850, asctime};

std::optional<std::int64_t> readAs(Form form, std::string_view text) {
  Cursor c(text);
  Civil t;
  int offsetHours = 0;
  if (!form(c, t, offsetHours)) return std::nullopt;
  return unixTime(t, offsetHours);
}

}  // namespace

std::optional<std::int64_t> ParseHttpDate(std::string_view text) {
  for (Form form : kForms)
    if (auto t = readAs(form, text)) return t;
  return std::nullopt;
}

}  // namespace dovecote::core
