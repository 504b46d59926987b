/*
 * Counts analytics events per day in user defaults and builds the report payload from those
 * counts. Each day is stored under the decimal seconds of its start and holds one integer counter
 * per event index. report reads every day, bumps one counter and writes all days back while
 * holding a lock shared by every instance of the environment, and cleanRecords takes the same
 * lock. generateReport and isUploadRequired only read.
 */
#include "veltrana/analytics/Analytics.h"

#include <cstdio>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "analytics/AnalyticsKeys.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/EnvironmentInternals.h"

namespace veltrana::analytics {
namespace {

using namespace std::chrono;

// Event indexes 0 to 5 each get a counter; report drops any other index.
constexpr std::size_t kCounterCount = 6;
constexpr std::int64_t kSecondsFrom1970To2001 = 978307200;

// Whole seconds as an integer, otherwise a double.
nlohmann::ordered_json secondsValue(nanoseconds sinceEpoch) {
  // An exact whole number of seconds, such as 1.0 s, is written as the integer 1; 1.5 s stays the
  // double 1.5.
  if (sinceEpoch % seconds(1) == nanoseconds(0)) return duration_cast<seconds>(sinceEpoch).count();
  return duration<double>(sinceEpoch).count();
}

std::string iso8601(platform::SystemTime time) {
  // Floors rather than truncates, so fractions drop and times before 1970 still land on the right
  // day: 90061.7 s after the epoch gives 1970-01-02T01:01:01Z.
  auto secs = floor<seconds>(time);
  auto dayPoint = floor<days>(secs);
  year_month_day date{dayPoint};
  hh_mm_ss clock{secs - dayPoint};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

}  // namespace

// Serialises the read, change and write of the records by every instance of
// one environment.
struct VELTRANA_NO_EXPORT Analytics::RecordsLock {
  // Reached through the environment's services, so every Analytics of one environment locks this
  // one mutex.
  std::mutex mutex;
};

std::string_view stringValue(PayloadCodingKey key) {
  switch (key) {
    case PayloadCodingKey::timestamp: return "timestamp";
    case PayloadCodingKey::deviceType: return "deviceType";
    case PayloadCodingKey::info: return "info";
  }
  // Reached only for a value outside the three keys, and gives an empty name.
  return {};
}

std::optional<PayloadCodingKey> makePayloadCodingKey(std::string_view text) {
  for (PayloadCodingKey key :
       {PayloadCodingKey::timestamp, PayloadCodingKey::deviceType, PayloadCodingKey::info})
    if (stringValue(key) == text) return key;
  return std::nullopt;
}

nlohmann::ordered_json Analytics::Payload::toJSON(DateEncodingStrategy dates) const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  nanoseconds sinceEpoch = duration_cast<nanoseconds>(timestamp_.time_since_epoch());
  switch (dates) {
    case DateEncodingStrategy::deferredToDate:
      // Counted from kSecondsFrom1970To2001 seconds after 1970, so a timestamp 978307201 s after
      // 1970 writes the integer 1.
      json["timestamp"] = secondsValue(sinceEpoch - seconds(kSecondsFrom1970To2001));
      break;
    case DateEncodingStrategy::secondsSince1970:
      json["timestamp"] = secondsValue(sinceEpoch);
      break;
    case DateEncodingStrategy::iso8601:
      json["timestamp"] = iso8601(timestamp_);
      break;
  }
  json["deviceType"] = deviceType_;
  nlohmann::ordered_json info = nlohmann::ordered_json::object();
  for (const auto& [day, counters] : info_) info[day] = counters;
  json["info"] = std::move(info);
  return json;
}

std::string Analytics::Payload::encode(DateEncodingStrategy dates) const { return toJSON(dates).dump(); }

std::shared_ptr<Analytics> Analytics::shared(platform::Environment& env) {
  return platform::EnvironmentInternals::service<Analytics>(env, [&env] {
    return std::make_shared<Analytics>(std::make_shared<AnalyticsConfiguration>(env.clock().now()), env);
  });
}

Analytics::Analytics(std::shared_ptr<AnalyticsConfiguration> configuration, platform::Environment& env)
    : configuration_(std::move(configuration)),
      env_(env),
      defaults_(platform::UserDefaults::standard(env)),
      calendar_(Calendar::current(env)),
      recordsLock_(platform::EnvironmentInternals::service<RecordsLock>(
          env, [] { return std::make_shared<RecordsLock>(); })) {
  // Checked after the members are built; a null configuration throws invalid_argument.
  if (!configuration_) throw std::invalid_argument("Analytics needs a configuration");
}

std::optional<std::int64_t> Analytics::timeStampRecord() const {
  // The key is the start of the configuration's date, not of the moment of the report, in whole
  // seconds since 1970. When no start of day is found, report drops the event.
  Calendar::Day day = Calendar::current(env_).day(configuration_->date());
  std::optional<platform::SystemTime> start = calendar_.startOfDay(day);
  if (!start) return std::nullopt;
  return duration_cast<seconds>(start->time_since_epoch()).count();
}

Analytics::Records Analytics::loadRecords() const {
  std::optional<platform::PropertyList::Dictionary> stored = defaults_->dictionaryValue(kRecordsKey);
  if (!stored) return {};
  // A malformed day is skipped: the other days stay readable, and the next
  // report keeps them.
  Records records;
  for (const auto& [day, value] : *stored) {
    const platform::PropertyList::Array* list = value.asArray();
    if (!list) continue;
    std::vector<std::int64_t> counters;
    counters.reserve(list->size());
    for (const auto& element : *list) {
      std::optional<std::int64_t> counter = element.asInteger();
      // One non-integer element ends the scan, and the size check below then skips the whole day.
      if (!counter) break;
      counters.push_back(*counter);
    }
    if (counters.size() != list->size()) continue;
    records.emplace(day, std::move(counters));
  }
  return records;
}

void Analytics::report(AnalyticsEvent event) {
  int index = rawValue(event);
  // Out-of-range events return before the records are read or locked.
  if (index < 0 || index >= static_cast<int>(kCounterCount)) return;
  std::optional<std::int64_t> key = timeStampRecord();
  if (!key) return;

  // Held across the load, the change and the store, so two reports cannot both read the same
  // counts and lose an increment.
  std::lock_guard lock(recordsLock_->mutex);
  Records records = loadRecords();
  std::vector<std::int64_t>& counters = records[std::to_string(*key)];
  // A shorter list is padded with zeros to six counters; a longer one keeps its extra entries.
  if (counters.size() < kCounterCount) counters.resize(kCounterCount, 0);
  // Saturates at the int64 maximum instead of overflowing.
  if (counters[index] < std::numeric_limits<std::int64_t>::max()) ++counters[index];

  // Only the days that loadRecords returned are written back, so this write replaces any malformed
  // day it skipped.
  platform::PropertyList::Dictionary stored;
  for (const auto& [day, values] : records) {
    platform::PropertyList::Array list(values.begin(), values.end());
    stored.emplace(day, std::move(list));
  }
  defaults_->set(platform::PropertyList(std::move(stored)), kRecordsKey);
}

// Reads without the records lock, taking the records as stored at that moment.
Analytics::Payload Analytics::generateReport() const { return Payload(env_.clock().now(), loadRecords()); }

void Analytics::cleanRecords() {
  // Takes the records lock so the removal falls wholly before or after any report's read and
  // write.
  std::lock_guard lock(recordsLock_->mutex);
  defaults_->removeObject(kRecordsKey);
}

bool Analytics::isUploadRequired() const {
  std::optional<platform::PropertyList> stored = defaults_->object(kLastUpdateKey);
  // A missing last upload, or one that is not a date, counts as due.
  if (!stored) return true;
  std::optional<platform::PropertyList::Date> lastUpload = stored->asDate();
  if (!lastUpload) return true;
  // Due once 25 or more hours, as Calendar::hours counts them, separate the last upload from now.
  return Calendar::hours(*lastUpload, env_.clock().now()) >= 25;
}

}  // namespace veltrana::analytics
