#include "veltrana/analytics/Calendar.h"

#include <ctime>
#include <mutex>

#include "platform/EnvironmentInternals.h"

namespace veltrana::analytics {

using namespace std::chrono;

namespace {

// Serialises the kit's calls into the C library's time-zone code. glibc's
// mktime re-reads the zone on every call (freeing and copying its record of
// TZ) and updates a static offset guess outside any lock; concurrent reports
// from several threads would otherwise race there.
std::mutex& timeZoneLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

Calendar Calendar::local() { return Calendar(std::nullopt); }

Calendar Calendar::fixed(std::chrono::seconds offset) { return Calendar(offset); }

Calendar Calendar::current(platform::Environment& env) {
  if (auto calendar = platform::EnvironmentInternals::existingService<Calendar>(env)) return *calendar;
  return local();
}

void Calendar::setCurrent(platform::Environment& env, Calendar calendar) {
  platform::EnvironmentInternals::setService(env, std::make_shared<Calendar>(calendar));
}

Calendar::Day Calendar::day(platform::SystemTime time) const {
  if (offset_) {
    year_month_day date{floor<days>(time + *offset_)};
    return {static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
            static_cast<unsigned>(date.day())};
  }
  std::time_t t = static_cast<std::time_t>(floor<seconds>(time.time_since_epoch()).count());
  std::tm local{};
  {
    std::lock_guard guard(timeZoneLock());
    localtime_r(&t, &local);
  }
  return {local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
          static_cast<unsigned>(local.tm_mday)};
}

std::optional<platform::SystemTime> Calendar::startOfDay(const Day& day) const {
  year_month_day date{year(day.year), month(day.month), std::chrono::day(day.day)};
  if (!date.ok()) return std::nullopt;
  if (offset_) return platform::SystemTime(sys_days(date) - *offset_);
  std::tm local{};
  local.tm_year = day.year - 1900;
  local.tm_mon = static_cast<int>(day.month) - 1;
  local.tm_mday = static_cast<int>(day.day);
  local.tm_isdst = -1;  // the zone's rules decide
  std::time_t t;
  {
    std::lock_guard guard(timeZoneLock());
    t = std::mktime(&local);
  }
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return platform::SystemTime(seconds(t));
}

std::int64_t Calendar::hours(platform::SystemTime from, platform::SystemTime to) {
  std::int64_t a = duration_cast<nanoseconds>(from.time_since_epoch()).count();
  std::int64_t b = duration_cast<nanoseconds>(to.time_since_epoch()).count();
  std::int64_t elapsed;
  // More than 292 years apart: saturate.
  if (__builtin_sub_overflow(b, a, &elapsed)) return b > a ? INT64_MAX : INT64_MIN;
  return elapsed / duration_cast<nanoseconds>(std::chrono::hours(1)).count();
}

}  // namespace veltrana::analytics
