#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "veltrana/Export.h"
#include "veltrana/platform/dispatch/Dispatch.h"

namespace veltrana::platform {
class Environment;
}

namespace veltrana::analytics {

/// A Gregorian calendar in one time zone: the system's local zone (with its
/// daylight-saving rules, from the process's TZ setting) or a fixed offset
/// from UTC. A value type; thread-safe: every call the kit makes into the C
/// library's time-zone functions (tzset, localtime_r) holds one process-wide
/// lock. Answers depend only on the zone and the arguments, never on earlier
/// calls (the kit does not use mktime, whose answer for a local time that
/// occurs twice depends on the call before it).
class VELTRANA_EXPORT Calendar {
 public:
  struct Day {
    int year = 1970;
    unsigned month = 1;
    unsigned day = 1;
    friend bool operator==(const Day&, const Day&) = default;
  };

  /// The system's local time zone.
  static Calendar local();
  /// A zone `offset` ahead of UTC (negative: behind), without daylight saving.
  static Calendar fixed(std::chrono::seconds offset);
  static Calendar utc() { return fixed(std::chrono::seconds(0)); }

  /// The environment's current calendar: the one set with setCurrent(), else local().
  static Calendar current(platform::Environment& env);
  /// Makes `calendar` the environment's current calendar (a device's time
  /// zone setting; tests pin it).
  static void setCurrent(platform::Environment& env, Calendar calendar);

  /// The calendar day on which `time` falls in this zone.
  Day day(platform::SystemTime time) const;
  /// The first moment of `day` in this zone (local midnight, the earlier one
  /// when the clocks go back over it, or the first moment after a gap that
  /// skipped it), or nothing when there is none.
  std::optional<platform::SystemTime> startOfDay(const Day& day) const;
  /// The whole hours from `from` to `to`, towards zero (negative when `to`
  /// comes first).
  static std::int64_t hours(platform::SystemTime from, platform::SystemTime to);

  bool isLocal() const { return !offset_; }

 private:
  explicit Calendar(std::optional<std::chrono::seconds> offset) : offset_(offset) {}
  std::optional<std::chrono::seconds> offset_;  // nothing: the local zone
};

}  // namespace veltrana::analytics
