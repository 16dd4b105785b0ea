/*
 * Reformats cached time text only when the coarse clock shows another second, and hands out views
 * into the cache, which a later call may overwrite.
 */
#include "core/clock.hpp"

#include "core/http_date.hpp"

namespace dovecote::core {
namespace {

time_t currentSecond() {
  timespec now;
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now.tv_sec;
}

}  // namespace

std::string_view CurrentHttpDate() {
  thread_local time_t second = -1;
  thread_local char text[kHttpDateLength];
  if (time_t now = currentSecond(); now != second) {
    second = now;
    FormatHttpDate(second, text);
  }
  return {text, kHttpDateLength};
}

std::string_view LogPrefix() {
  thread_local LocalTimeText prefix("%Y/%m/%d %H:%M:%S ");
  return prefix.Now();
}

std::string_view LocalTimeText::Now() {
  if (time_t now = currentSecond(); now != second_) {
    second_ = now;
    tm local;
    localtime_r(&second_, &local);
    // strftime returns 0 when the text and its terminator do not fit in text_, and the view is
    // then empty.
    length_ = strftime(text_, sizeof text_, layout_, &local);
  }
  return {text_, length_};
}

}  // namespace dovecote::core
