#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrana/Export.h"
#include "veltrana/platform/Environment.h"
#include "veltrana/analytics/AnalyticsConfiguration.h"
#include "veltrana/analytics/AnalyticsEvent.h"
#include "veltrana/analytics/Calendar.h"

namespace veltrana::platform {
class UserDefaults;
}

namespace veltrana::analytics {

/// Counts, per calendar day, the messages of each AnalyticsEvent in the
/// environment's standard user defaults, and reports them.
///
/// User defaults (shared by every instance of an environment):
///   "recordsKey"    dictionary: day key -> list of counters, indexed by the
///                   event's raw value (at least six)
///   "lastUpdateKey" date of the last upload; read only here (whoever
///                   uploads a report records it)
/// A day key is the decimal text of the first moment of the configuration
/// date's calendar day, in whole seconds since 1970 (UTC+1: 10 March 2024
/// gives "1710025200"; UTC gives "1710028800").
///
/// Every event an instance reports goes to the day of its configuration
/// date, whatever the time of the report. No operation throws or logs.
///
/// Thread-safe: report() and cleanRecords() are serialised by one lock per
/// environment, shared by all its instances, so no count is lost. An
/// instance must not outlive its environment.
class VELTRANA_EXPORT Analytics {
 public:
  using Records = std::map<std::string, std::vector<std::int64_t>>;

  /// How a payload writes its timestamp.
  enum class DateEncodingStrategy {
    /// A number of seconds since 2001-01-01 00:00:00 UTC (the default of
    /// the platform's JSON encoder); an integer when whole.
    deferredToDate,
    /// A number of seconds since 1970-01-01 00:00:00 UTC; an integer when whole.
    secondsSince1970,
    /// "2024-03-09T16:00:00Z" (UTC, whole seconds).
    iso8601,
  };

  /// A report: when it was made, the device type (always 1) and the records.
  class Payload {
   public:
    platform::SystemTime timestamp() const { return timestamp_; }
    int deviceType() const { return deviceType_; }
    const Records& info() const { return info_; }

    /// {"timestamp": <date>, "deviceType": 1, "info": {"<day key>": [six counters], ...}},
    /// keys in that order.
    nlohmann::ordered_json toJSON(DateEncodingStrategy dates = DateEncodingStrategy::deferredToDate) const;
    std::string encode(DateEncodingStrategy dates = DateEncodingStrategy::deferredToDate) const;

   private:
    friend class Analytics;
    Payload(platform::SystemTime timestamp, Records info)
        : timestamp_(timestamp), info_(std::move(info)) {}
    platform::SystemTime timestamp_;
    int deviceType_ = 1;
    Records info_;
  };

  /// The environment's instance, made on first use (exactly once, also under
  /// concurrent first use) with a configuration dated at that moment.
  static std::shared_ptr<Analytics> shared(platform::Environment& env = platform::Environment::current());

  /// An instance on the environment's standard user defaults, with the
  /// environment's current calendar.
  explicit Analytics(std::shared_ptr<AnalyticsConfiguration> configuration,
                     platform::Environment& env = platform::Environment::current());
  virtual ~Analytics() = default;
  Analytics(const Analytics&) = delete;
  Analytics& operator=(const Analytics&) = delete;

  const std::shared_ptr<AnalyticsConfiguration>& configuration() const { return configuration_; }

  /// A payload made now with the stored records (which stay stored).
  virtual Payload generateReport() const;
  /// Adds 1 to the event's counter of the configuration's day. A stored list
  /// shorter than six counters is first extended with zeros; nothing is
  /// recorded when the day has no key.
  virtual void report(AnalyticsEvent event);
  /// The stored records; empty when none are stored or the stored value is
  /// not a dictionary of integer lists.
  virtual Records loadRecords() const;
  /// Removes every record; the last upload date stays.
  virtual void cleanRecords();
  /// True when no upload date is stored, the stored value is not a date, or
  /// 25 or more whole hours have passed since it; false otherwise (also for
  /// a date in the future).
  virtual bool isUploadRequired() const;
  /// The configuration day's key as a number, or nothing when the day has no
  /// first moment in the calendar.
  virtual std::optional<std::int64_t> timeStampRecord() const;

 private:
  struct RecordsLock;

  std::shared_ptr<AnalyticsConfiguration> configuration_;
  platform::Environment& env_;
  std::shared_ptr<platform::UserDefaults> defaults_;
  const Calendar calendar_;  // the current calendar at construction
  std::shared_ptr<RecordsLock> recordsLock_;
};

}  // namespace veltrana::analytics
