#include "veltrana/analytics/Calendar.h"

#include <ctime>
#include <mutex>

#include "platform/EnvironmentInternals.h"

namespace veltrana::analytics {

using namespace std::chrono;

namespace {

// Serialises the kit's calls into the C library's time-zone code (tzset
// re-reads the zone, freeing and copying its record of TZ), so that reports
// from several threads never see the zone half re-read. Mktime is not used:
// besides re-reading the zone it keeps a process-wide guess of the offset,
// and where a local time occurs twice that guess picks which one it means.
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
    tzset();
    localtime_r(&t, &local);
  }
  return {local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
          static_cast<unsigned>(local.tm_mday)};
}

std::optional<platform::SystemTime> Calendar::startOfDay(const Day& day) const {
  year_month_day date{year(day.year), month(day.month), std::chrono::day(day.day)};
  if (!date.ok()) return std::nullopt;
  if (offset_) return platform::SystemTime(sys_days(date) - *offset_);

  // Local midnight of the day, written as if it were UTC.
  const std::int64_t midnight = sys_seconds(sys_days(date)).time_since_epoch().count();
  // Every zone's offset is far inside a day and a bit, so the day starts
  // within this distance of `midnight`, on either side.
  constexpr std::int64_t kReach = 27 * 3600;

  std::lock_guard guard(timeZoneLock());
  tzset();  // the zone as TZ names it now, as mktime would read it
  // The local date and offset at a moment, from localtime_r alone: mktime
  // would pick between two midnights by a guess that its previous call left
  // behind, so the answer would depend on who asked before.
  struct Local {
    std::int64_t date;    // days since 1970-01-01
    std::int64_t offset;  // seconds ahead of UTC
    std::int64_t wall;    // local seconds since 1970-01-01 00:00
  };
  auto local = [](std::int64_t moment) -> std::optional<Local> {
    std::time_t t = static_cast<std::time_t>(moment);
    std::tm parts{};
    if (!localtime_r(&t, &parts)) return std::nullopt;
    std::int64_t date =
        sys_days(year_month_day{year(parts.tm_year + 1900), month(static_cast<unsigned>(parts.tm_mon + 1)),
                                std::chrono::day(static_cast<unsigned>(parts.tm_mday))})
            .time_since_epoch()
            .count();
    std::int64_t wall = date * 86400 + parts.tm_hour * 3600 + parts.tm_min * 60 + parts.tm_sec;
    return Local{date, wall - moment, wall};
  };
  const std::int64_t wanted = midnight / 86400;

  // A midnight is a moment whose local time is 00:00:00 of the day: the
  // moment `midnight - offset` for an offset in force at that moment. The
  // candidates are the offsets in force before and after the day (and those
  // they lead to), which covers a day whose midnight comes twice; the
  // earliest midnight wins.
  std::optional<std::int64_t> first;
  auto before = local(midnight - kReach);
  auto after = local(midnight + kReach);
  if (!before || !after) return std::nullopt;
  for (std::int64_t offset : {before->offset, after->offset}) {
    for (int step = 0; step < 3; ++step) {
      auto at = local(midnight - offset);
      if (!at) break;
      if (at->wall == midnight) {
        if (!first || midnight - offset < *first) first = midnight - offset;
        break;
      }
      if (at->offset == offset) break;
      offset = at->offset;
    }
  }
  if (first) return platform::SystemTime(seconds(*first));

  // No midnight: the clocks skipped it, and the day starts when they land on
  // it. That is the first moment whose local date is no earlier than the
  // day; found by halving the reach, to the second.
  if (before->date >= wanted || after->date < wanted) return std::nullopt;
  std::int64_t low = midnight - kReach;   // earlier than the day
  std::int64_t high = midnight + kReach;  // on it or later
  while (high - low > 1) {
    std::int64_t middle = low + (high - low) / 2;
    auto at = local(middle);
    if (!at) return std::nullopt;
    (at->date >= wanted ? high : low) = middle;
  }
  auto start = local(high);
  if (!start || start->date != wanted) return std::nullopt;  // the zone skipped the whole day
  return platform::SystemTime(seconds(high));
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
