/*
 * Checks how Analytics counts events per local day: which day key a configuration date maps to
 * under fixed and local calendars, how counters are stored in user defaults and tolerated in other
 * shapes, the report payload and its date forms, the 25-hour upload rule, the shared instance,
 * concurrent reports and counts kept across environments. Most tests run on a simulated runtime
 * whose clock moves only through advance(), with a calendar fixed one hour ahead of UTC, so every
 * day key is an exact number.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

#include "analytics/AnalyticsKeys.h"
#include "veltrana/platform/Environment.h"
#include "platform/defaults/UserDefaults.h"
#include "veltrana/platform/dispatch/SimulatedRuntime.h"
#include "support/TempDir.h"
#include "veltrana/analytics/Analytics.h"

namespace veltrana::analytics {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using platform::PropertyList;
using Records = Analytics::Records;

// Turns seconds since the Unix epoch into a SystemTime, the form every case table below uses.
platform::SystemTime at(std::int64_t secondsSince1970) {
  return platform::SystemTime(seconds(secondsSince1970));
}

// 10 March 2024 00:00 UTC.
constexpr std::int64_t kMarch10Utc = 1710028800;
// The first moment of 10 March 2024 one hour ahead of UTC.
constexpr std::int64_t kMarch10UtcPlus1 = 1710025200;

// One device on a simulated runtime whose wall clock starts at `start`, with
// in-memory user defaults and a calendar one hour ahead of UTC.
class AnalyticsTest : public ::testing::Test {
 protected:
  // The default start is 14:00 UTC, 15:00 local under the calendar set below, well inside one
  // local day, so a test's reports share one key unless it moves the clock.
  explicit AnalyticsTest(platform::SystemTime start = at(kMarch10Utc + 14 * 3600))
      : runtime_(std::make_shared<platform::SimulatedRuntime>(start)), env_(runtime_) {
    Calendar::setCurrent(env_, Calendar::fixed(hours(1)));
  }

  // Each instance gets its own configuration but reads and writes the same user defaults of env_,
  // which is why separate instances see each other's counts.
  std::unique_ptr<Analytics> instance(platform::SystemTime date) {
    return std::make_unique<Analytics>(std::make_shared<AnalyticsConfiguration>(date), env_);
  }
  std::shared_ptr<platform::UserDefaults> defaults() { return platform::UserDefaults::standard(env_); }
  platform::SystemTime now() const { return env_.clock().now(); }

  std::shared_ptr<platform::SimulatedRuntime> runtime_;
  platform::Environment env_;
};

// The key is the start, in seconds since 1970, of the local day holding the date. For the -5 hour
// case, 03:00 UTC is 22:00 of the previous local day, whose start is one day before the UTC
// midnight plus five hours. The -1 case shows rounding toward the earlier day, not toward zero.
TEST_F(AnalyticsTest, DayKeyIsTheStartOfTheConfigurationDayInTheCalendarsZone) {
  struct Case {
    std::chrono::seconds offset;
    std::int64_t date;
    std::int64_t key;
  } cases[] = {
      {hours(1), kMarch10Utc + 14 * 3600, kMarch10UtcPlus1},       // 15:00 local
      {hours(1), kMarch10UtcPlus1, kMarch10UtcPlus1},              // 00:00 local
      {hours(1), kMarch10UtcPlus1 + 86399, kMarch10UtcPlus1},      // 23:59:59 local
      {hours(1), kMarch10UtcPlus1 - 1, kMarch10UtcPlus1 - 86400},  // the day before
      {hours(0), kMarch10Utc + 15 * 3600, kMarch10Utc},
      {hours(-5), kMarch10Utc + 3 * 3600, kMarch10Utc - 86400 + 5 * 3600},
      {minutes(330), kMarch10Utc + 15 * 3600, kMarch10Utc - 330 * 60},
      {hours(0), -1, -86400},
  };
  for (const auto& c : cases) {
    Calendar::setCurrent(env_, Calendar::fixed(c.offset));
    EXPECT_EQ(instance(at(c.date))->timeStampRecord(), c.key) << c.offset.count() << " " << c.date;
  }
}

TEST_F(AnalyticsTest, ReportsCountPerEventUnderTheDayKey) {
  auto analytics = instance(now());
  analytics->report(AnalyticsEvent::meshMessageSent);
  // The list holds one counter per event at the event's raw value: meshMessageSent lands at index
  // 2 and directMessageReceived at index 1.
  EXPECT_EQ(analytics->loadRecords(), (Records{{"1710025200", {0, 0, 1, 0, 0, 0}}}));
  analytics->report(AnalyticsEvent::meshMessageSent);
  analytics->report(AnalyticsEvent::directMessageReceived);
  EXPECT_EQ(analytics->loadRecords(), (Records{{"1710025200", {0, 1, 2, 0, 0, 0}}}));
  // Stored as a property-list dictionary of integer lists.
  auto stored = defaults()->dictionaryValue("recordsKey");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->at("1710025200"), PropertyList(PropertyList::Array{0, 1, 2, 0, 0, 0}));
}

TEST_F(AnalyticsTest, InstancesShareTheRecords) {
  auto today = instance(now());
  // Five hours after 15:00 local is still the same local day.
  auto sameDay = instance(now() + hours(5));
  // Twelve hours after 15:00 local is 03:00 of the next local day, whose key is 86400 higher.
  auto nextDay = instance(now() + hours(12));
  today->report(AnalyticsEvent::broadcastMessageSent);
  sameDay->report(AnalyticsEvent::broadcastMessageSent);
  nextDay->report(AnalyticsEvent::broadcastMessageSent);
  Records expected{{"1710025200", {0, 0, 0, 0, 2, 0}}, {"1710111600", {0, 0, 0, 0, 1, 0}}};
  EXPECT_EQ(today->loadRecords(), expected);
  // generateReport() of any instance carries every stored day, not only its own.
  EXPECT_EQ(nextDay->generateReport().info(), expected);
}

class AnalyticsBeforeMidnightTest : public AnalyticsTest {
 protected:
  // 10 March 2024, 23:59 one hour ahead of UTC.
  AnalyticsBeforeMidnightTest() : AnalyticsTest(at(kMarch10UtcPlus1 + 86400 - 60)) {}
};

// The shared instance keeps the date it was made with, so reports after local midnight still count
// under its first day, while a fresh instance made after midnight counts under the next day's key.
TEST_F(AnalyticsBeforeMidnightTest, SharedInstanceKeepsCountingIntoItsFirstDay) {
  auto shared = Analytics::shared(env_);
  EXPECT_EQ(shared->configuration()->date(), now());
  shared->report(AnalyticsEvent::directMessageSent);
  runtime_->advance(minutes(2));  // 00:01 of 11 March
  shared->report(AnalyticsEvent::directMessageSent);
  // Later calls to shared() return the same object.
  EXPECT_EQ(Analytics::shared(env_), shared);
  EXPECT_EQ(shared->loadRecords(), (Records{{"1710025200", {2, 0, 0, 0, 0, 0}}}));

  instance(now())->report(AnalyticsEvent::directMessageSent);
  EXPECT_EQ(shared->loadRecords().at("1710111600"), (std::vector<std::int64_t>{1, 0, 0, 0, 0, 0}));
}

// Each case overwrites the stored records, then reports one broadcastMessageReceived, counter
// index 5. Short lists are padded with zeros to six, longer lists kept whole, a malformed or
// non-list day is dropped even when it is today's, a non-dictionary value counts as no records, a
// double counter makes its day malformed, and a counter at INT64_MAX stays there.
TEST_F(AnalyticsTest, StoredRecordsOfAnotherShape) {
  struct Case {
    const char* what;
    PropertyList stored;
    Records afterReport;  // after one broadcastMessageReceived
  } cases[] = {
      {"short list extended",
       PropertyList::Dictionary{{"1710025200", PropertyList::Array{3, 2, 1}}},
       {{"1710025200", {3, 2, 1, 0, 0, 1}}}},
      {"long list kept",
       PropertyList::Dictionary{{"1710025200", PropertyList::Array{1, 1, 1, 1, 1, 1, 9, 9}}},
       {{"1710025200", {1, 1, 1, 1, 1, 2, 9, 9}}}},
      {"other days kept",
       PropertyList::Dictionary{{"1", PropertyList::Array{5, 5, 5, 5, 5, 5}}},
       {{"1", {5, 5, 5, 5, 5, 5}}, {"1710025200", {0, 0, 0, 0, 0, 1}}}},
      {"not a dictionary", PropertyList("records"), {{"1710025200", {0, 0, 0, 0, 0, 1}}}},
      // A malformed day is skipped; the other days are kept.
      {"a list of text",
       PropertyList::Dictionary{{"1", PropertyList::Array{5, 5, 5, 5, 5, 5}},
                                {"1710025200", PropertyList::Array{"1", "2"}}},
       {{"1", {5, 5, 5, 5, 5, 5}}, {"1710025200", {0, 0, 0, 0, 0, 1}}}},
      {"a day that is not a list",
       PropertyList::Dictionary{{"1", PropertyList("day")}, {"2", PropertyList::Array{7, 7, 7, 7, 7, 7}}},
       {{"2", {7, 7, 7, 7, 7, 7}}, {"1710025200", {0, 0, 0, 0, 0, 1}}}},
      {"a malformed earlier day",
       PropertyList::Dictionary{{"1", PropertyList::Array{1, "x", 3}},
                                {"1710025200", PropertyList::Array{4, 4, 4, 4, 4, 4}}},
       {{"1710025200", {4, 4, 4, 4, 4, 5}}}},
      {"a counter that is a double",
       PropertyList::Dictionary{{"1710025200", PropertyList::Array{1.0, 2, 3, 4, 5, 6}}},
       {{"1710025200", {0, 0, 0, 0, 0, 1}}}},
      {"a counter at its limit",
       PropertyList::Dictionary{{"1710025200", PropertyList::Array{0, 0, 0, 0, 0, INT64_MAX}}},
       {{"1710025200", {0, 0, 0, 0, 0, INT64_MAX}}}},
  };
  auto analytics = instance(now());
  for (const auto& c : cases) {
    // The write is asserted, because a failed one would leave the previous case's records in place
    // and make the expectation meaningless.
    ASSERT_TRUE(defaults()->set(c.stored, "recordsKey"));
    analytics->report(AnalyticsEvent::broadcastMessageReceived);
    EXPECT_EQ(analytics->loadRecords(), c.afterReport) << c.what;
  }
}

TEST_F(AnalyticsTest, ReportPayloadAndCleaning) {
  auto analytics = instance(now());
  defaults()->set(PropertyList(now() - hours(3)), "lastUpdateKey");

  auto empty = analytics->generateReport();
  EXPECT_EQ(empty.timestamp(), now());
  EXPECT_EQ(empty.deviceType(), 1);
  EXPECT_TRUE(empty.info().empty());
  // encode() writes the timestamp in the same numeric form as deferredToDate in the test below.
  EXPECT_EQ(empty.encode(), R"({"timestamp":731772000,"deviceType":1,"info":{}})");

  analytics->report(AnalyticsEvent::directMessageSent);
  runtime_->advance(seconds(1));
  auto full = analytics->generateReport();
  EXPECT_EQ(full.timestamp(), now());
  EXPECT_EQ(full.encode(),
            R"({"timestamp":731772001,"deviceType":1,"info":{"1710025200":[1,0,0,0,0,0]}})");
  EXPECT_FALSE(analytics->loadRecords().empty());  // a report leaves the records stored

  // Afterwards the report is empty and a date is still stored under lastUpdateKey.
  analytics->cleanRecords();
  EXPECT_TRUE(analytics->generateReport().info().empty());
  EXPECT_TRUE(defaults()->dateValue("lastUpdateKey"));
}

TEST_F(AnalyticsTest, PayloadWritesTheTimestampInTheChosenForm) {
  using Dates = Analytics::DateEncodingStrategy;
  // Half a second makes the fraction visible: both numeric forms keep it, the ISO 8601 form drops
  // it.
  runtime_->advance(std::chrono::milliseconds(500));  // 2024-03-10T14:00:00.5Z
  auto payload = instance(now())->generateReport();
  struct Case {
    Dates dates;
    nlohmann::ordered_json timestamp;
  } cases[] = {
      {Dates::deferredToDate, 731772000.5},
      {Dates::secondsSince1970, 1710079200.5},
      {Dates::iso8601, "2024-03-10T14:00:00Z"},
  };
  for (const auto& c : cases) {
    auto json = payload.toJSON(c.dates);
    EXPECT_EQ(json["timestamp"], c.timestamp);
    // The JSON keeps insertion order, so the keys come out as timestamp, deviceType, info whatever
    // the date form.
    auto it = json.begin();
    EXPECT_EQ((it++).key(), "timestamp");
    EXPECT_EQ((it++).key(), "deviceType");
    EXPECT_EQ((it++).key(), "info");
  }
  using Key = PayloadCodingKey;
  EXPECT_EQ(makePayloadCodingKey("deviceType"), Key::deviceType);
  EXPECT_EQ(makePayloadCodingKey("info"), Key::info);
  EXPECT_EQ(makePayloadCodingKey("timestamp"), Key::timestamp);
  // Coding keys match exactly, with no case folding or snake-case mapping.
  EXPECT_FALSE(makePayloadCodingKey("Timestamp"));
  EXPECT_FALSE(makePayloadCodingKey("device_type"));
}

// A missing entry or a value that is not a date counts as due, a date in the future never does,
// and the oldest representable time still counts as due.
TEST_F(AnalyticsTest, UploadIsRequiredAfterTwentyFiveHours) {
  auto analytics = instance(now());
  struct Case {
    const char* what;
    std::optional<PropertyList> lastUpdate;
    bool required;
  } cases[] = {
      {"no entry", std::nullopt, true},
      {"a text", PropertyList("yesterday"), true},
      {"a number", PropertyList(0), true},
      {"25 hours ago", PropertyList(now() - hours(25)), true},
      {"24 hours 59 minutes ago", PropertyList(now() - hours(24) - minutes(59)), false},
      {"just now", PropertyList(now()), false},
      {"in the future", PropertyList(now() + hours(30)), false},
      {"far in the past", PropertyList(platform::SystemTime::min()), true},
  };
  for (const auto& c : cases) {
    if (c.lastUpdate) {
      defaults()->set(*c.lastUpdate, "lastUpdateKey");
    } else {
      defaults()->removeObject("lastUpdateKey");
    }
    EXPECT_EQ(analytics->isUploadRequired(), c.required) << c.what;
  }

  defaults()->set(PropertyList(now()), "lastUpdateKey");
  // At 24:59:59 elapsed the upload is not yet due; one more second, exactly 25 hours, makes it
  // due, so the bound is inclusive.
  runtime_->advance(hours(24) + minutes(59) + seconds(59));
  EXPECT_FALSE(analytics->isUploadRequired());
  runtime_->advance(seconds(1));
  EXPECT_TRUE(analytics->isUploadRequired());
}

TEST_F(AnalyticsTest, EventsFromRawValues) {
  // Raw values 0 to 5 round-trip, while 6 and -1 give no event.
  for (int raw = 0; raw < 6; ++raw) EXPECT_EQ(rawValue(*makeAnalyticsEvent(raw)), raw);
  EXPECT_EQ(makeAnalyticsEvent(5), AnalyticsEvent::broadcastMessageReceived);
  EXPECT_FALSE(makeAnalyticsEvent(6));
  EXPECT_FALSE(makeAnalyticsEvent(-1));
}

// Eight threads race on the first call to shared(); all must get one object, dated at the clock
// time after the two-hour advance.
TEST_F(AnalyticsTest, SharedInstanceIsMadeOnceUnderConcurrentFirstUse) {
  runtime_->advance(hours(2));
  std::vector<std::shared_ptr<Analytics>> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = Analytics::shared(env_); });
  for (auto& t : threads) t.join();
  for (const auto& analytics : seen) EXPECT_EQ(analytics, seen[0]);
  EXPECT_EQ(seen[0]->configuration()->date(), now());
}

// Two instances on alternating threads write the same stored records; the sum of all six counters
// must equal every report made, so no update of the shared defaults may be lost.
TEST_F(AnalyticsTest, ConcurrentReportsLoseNoCount) {
  auto first = instance(now());
  auto second = instance(now());
  constexpr int kThreads = 8;
  constexpr int kReports = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Analytics& analytics = t % 2 ? *first : *second;
      for (int i = 0; i < kReports; ++i) analytics.report(*makeAnalyticsEvent((t + i) % 6));
    });
  }
  for (auto& t : threads) t.join();
  auto counters = first->loadRecords().at("1710025200");
  std::int64_t total = 0;
  for (auto counter : counters) total += counter;
  EXPECT_EQ(total, kThreads * kReports);
}

// Reports from several threads at once in the machine's own time zone: every
// report works out its day through the zone's rules (under ThreadSanitizer in
// CI this shows whether those calls race).
TEST(AnalyticsLocalZone, ConcurrentReportsFromSeveralThreadsLoseNoCount) {
  auto start = at(kMarch10Utc + 14 * 3600);
  platform::Environment env(std::make_shared<platform::SimulatedRuntime>(start));
  Calendar::setCurrent(env, Calendar::local());
  // The expected key comes from the same local calendar, since the machine's zone is not fixed by
  // the test.
  auto key = Calendar::local().startOfDay(Calendar::local().day(start));
  ASSERT_TRUE(key);
  Analytics analytics(std::make_shared<AnalyticsConfiguration>(start), env);
  constexpr int kThreads = 8;
  constexpr int kReports = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kReports; ++i) analytics.report(*makeAnalyticsEvent((t + i) % 6));
    });
  }
  for (auto& t : threads) t.join();
  Records records = analytics.loadRecords();
  // Every report happens at one simulated instant, so exactly one day is stored.
  ASSERT_EQ(records.size(), 1u);
  auto counters =
      records.at(std::to_string(std::chrono::duration_cast<seconds>(key->time_since_epoch()).count()));
  std::int64_t total = 0;
  for (auto counter : counters) total += counter;
  EXPECT_EQ(total, kThreads * kReports);
}

// Sets TZ for its lifetime, then puts the old value back.
class ScopedTimeZone {
 public:
  // tzset() makes the C library reread TZ at once, so later local-time calls in this process use
  // the new zone.
  explicit ScopedTimeZone(const std::string& zone) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone.c_str(), 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  // Lets a test skip rather than fail when the system's zone database lacks a zone.
  static bool installed(const std::string& zone) {
    return std::filesystem::exists("/usr/share/zoneinfo/" + zone);
  }

 private:
  // Empty when TZ was unset, so the destructor unsets it again instead of setting it to some
  // value.
  std::optional<std::string> previous_;
};

// Asks the C library for a local time of the year, as the app or another
// part of the kit may do: glibc's mktime keeps a guess of the offset from
// one call to the next.
void askForLocalTime(int year, int month) {
  // Noon on the 15th with tm_isdst -1 lets mktime decide whether summer time applies, leaving its
  // offset guess for that part of the year.
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = 15;
  local.tm_hour = 12;
  local.tm_isdst = -1;
  std::mktime(&local);
}

// Each case's moments lie in one local day; before each, one summer and one winter guess are left
// in the C library, and every instance must still give the day's first moment as key. The final
// read checks that all reports of the case, two per moment, landed under that one key.
TEST(AnalyticsLocalZone, DayKeyIsTheDaysFirstMomentWhateverWasAskedBefore) {
  struct Case {
    const char* what;
    const char* zone;
    std::vector<std::int64_t> moments;  // of one local day
    std::int64_t key;
  } cases[] = {
      // Summer time ends at 01:00 and the clocks go back to 00:00: midnight
      // comes twice, and the first one starts the day.
      {"Azores 2024-10-27",
       "Atlantic/Azores",
       {1729987200, 1729989000, 1729990800, 1729992600, 1730073599},
       1729987200},
      {"Havana 2024-11-03", "America/Havana", {1730606400, 1730610000, 1730656800}, 1730606400},
      // The clocks skip from 00:00 to 01:00: the day starts at 01:00.
      {"Sao Paulo 2018-11-04", "America/Sao_Paulo", {1541300400, 1541379600}, 1541300400},
      // Days with one midnight around them.
      {"Azores 2024-10-26", "Atlantic/Azores", {1729900800, 1729944000}, 1729900800},
      {"Azores 2024-10-28", "Atlantic/Azores", {1730077200, 1730120400}, 1730077200},
  };
  for (const auto& c : cases) {
    // GTEST_SKIP returns from the whole test, so one missing zone skips the remaining cases as
    // well.
    if (!ScopedTimeZone::installed(c.zone)) GTEST_SKIP() << "no zone data for " << c.zone;
    // The zone is set for this case only and restored at the end of each iteration.
    ScopedTimeZone zone(c.zone);
    // A fresh environment per case keeps one case's stored records out of the next.
    platform::Environment env(std::make_shared<platform::SimulatedRuntime>(at(c.moments.front())));
    Calendar::setCurrent(env, Calendar::local());
    int reports = 0;
    for (std::int64_t moment : c.moments) {
      for (int month : {1, 7}) {  // one guess in summer time, one out of it
        askForLocalTime(2024, month);
        Analytics analytics(std::make_shared<AnalyticsConfiguration>(at(moment)), env);
        EXPECT_EQ(analytics.timeStampRecord(), c.key)
            << c.what << " at " << moment << " after month " << month;
        analytics.report(AnalyticsEvent::directMessageSent);
        ++reports;
      }
    }
    // A fresh instance reads the stored records back to confirm the total.
    Analytics analytics(std::make_shared<AnalyticsConfiguration>(at(c.moments.front())), env);
    EXPECT_EQ(analytics.loadRecords(), (Records{{std::to_string(c.key), {reports, 0, 0, 0, 0, 0}}}))
        << c.what;
  }
}

// A local date the zone skipped entirely has no start, so startOfDay gives nothing, while the days
// on either side still have one.
TEST(AnalyticsLocalZone, ADayTheClocksSkippedHasNoStart) {
  if (!ScopedTimeZone::installed("Pacific/Apia")) GTEST_SKIP() << "no zone data for Pacific/Apia";
  ScopedTimeZone zone("Pacific/Apia");  // went from 29 to 31 December 2011
  EXPECT_FALSE(Calendar::local().startOfDay({2011, 12, 30}));
  EXPECT_EQ(Calendar::local().startOfDay({2011, 12, 31}), at(1325239200));
  EXPECT_EQ(Calendar::local().startOfDay({2011, 12, 29}), at(1325152800));
}

// Records go to the storage directory, so a second environment on the same directory reads the
// first one's count through a new shared instance. With the UTC calendar, the key is kMarch10Utc
// itself, and meshMessageReceived lands at index 3.
TEST(AnalyticsPersistence, CountsOutliveTheEnvironment) {
  testing::TempDir dir;
  auto make = [&] {
    platform::EnvironmentOptions options;
    options.storageDirectory = dir.path();
    auto env = std::make_unique<platform::Environment>(
        std::make_shared<platform::SimulatedRuntime>(at(kMarch10Utc)), options);
    Calendar::setCurrent(*env, Calendar::utc());
    return env;
  };
  {
    auto env = make();
    // The inner scope destroys the first environment before the second is made.
    Analytics::shared(*env)->report(AnalyticsEvent::meshMessageReceived);
  }
  auto env = make();
  EXPECT_EQ(Analytics::shared(*env)->generateReport().info(),
            (Records{{"1710028800", {0, 0, 0, 1, 0, 0}}}));
}

}  // namespace
}  // namespace veltrana::analytics
