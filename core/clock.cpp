#include "core/clock.hpp"

#include <time.h>

#include <cstdio>

#include "core/http_date.hpp"
#include "core/month_names.hpp"

namespace dovecote::core {
namespace {

struct SecondCache {
  time_t second = -1;
  char http[core::kHttpDateLength];
  char prefix[32];
  int prefixLen = 0;
  char access[32];
  int accessLen = 0;

  void refresh() {
    timespec now;
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec == second) return;
    second = now.tv_sec;
    core::FormatHttpDate(second, http);
    tm local;
    localtime_r(&second, &local);
    prefixLen = std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ",
                              local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                              local.tm_hour, local.tm_min, local.tm_sec);
    accessLen = std::snprintf(access, sizeof access, "%02d/%s/%04d %02d:%02d:%02d",
                              local.tm_mday, kMonthNames[local.tm_mon].data(), local.tm_year + 1900,
                              local.tm_hour, local.tm_min, local.tm_sec);
  }
};

SecondCache& cache() {
  thread_local SecondCache c;
  c.refresh();
  return c;
}

}  // namespace

std::string_view CurrentHttpDate() {
  auto& c = cache();
  return {c.http, core::kHttpDateLength};
}

std::string_view LogPrefix() {
  auto& c = cache();
  return {c.prefix, static_cast<size_t>(c.prefixLen)};
}

std::string_view AccessLogTime() {
  auto& c = cache();
  return {c.access, static_cast<size_t>(c.accessLen)};
}

}  // namespace dovecote::core
