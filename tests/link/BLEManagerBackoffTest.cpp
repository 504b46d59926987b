// Retries that back off: a device whose connection attempt failed, or that
// refused this one, is tried again after a wait that doubles up to a bound,
// at once when it went out of range and came back, and without a wait again
// once it has been admitted; and a link with nothing waiting for a report
// does not keep scanning afresh.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "LinkTestKit.h"
#include "link/BLECommand.h"
#include "link/BLEManager.h"

namespace veltrana {
namespace {

namespace bt = platform::bluetooth;
using testing::kHigh;
using testing::kLow;
using testing::kMiddle;
using testing::LinkDevice;
using testing::LinkWorld;

BLEManagerSettings backoffSettings(double rescanInterval, double backoffMax) {
  BLEManagerSettings settings;
  settings.rescanInterval = platform::seconds(rescanInterval);
  settings.retryBackoffMax = platform::seconds(backoffMax);
  return settings;
}

double inSeconds(platform::Duration d) {
  return std::chrono::duration<double>(d).count();
}

/// `a` (the central, with the settings given), `b` (a peripheral it connects
/// to) and `c`, which `a` also connects to and which keeps `a`'s link up
/// while `b` comes and goes, so that losing `b` never restarts `a`'s link;
/// `c` is out of `b`'s range. `a` admits no peer unless a test says so, so
/// losing `b` counts as a refusal.
struct Trio {
  explicit Trio(BLEManagerSettings settings)
      : a(world.add("a", kHigh, {0, 0}, bt::Authorization::notDetermined, settings)),
        b(world.add("b", kLow, {5, 0})),
        c(world.add("c", kMiddle, {-6, 0})) {
    a.delegate->admitsPeers = false;
    a.delegate->onEvent = [this](const std::string& event) {
      if (event == "connect b") connectTimes.push_back(now());
    };
  }

  double now() { return inSeconds(world.world.runtime().clock().uptime()); }
  /// Runs until the virtual clock reads `t` seconds.
  void runUntil(double t) {
    if (t > now()) world.run(t - now());
  }
  void startAll() {
    for (auto* device : {&a, &b, &c}) device->manager->start();
  }
  /// `b` refuses a central's connection (as at its connection limit: it
  /// tells the central to close) whenever `refuses()` says so.
  void bRefusesWhen(std::function<bool()> refuses) {
    b.delegate->onEvent = [this, refuses = std::move(refuses)](const std::string& event) {
      if (event == "connect central" && refuses())
        b.manager->sendCommand(BLECommand::closeConnection, b.delegate->connected().back());
    };
  }
  /// What is left of `b`'s back-off on `a`, if it has one.
  std::optional<platform::Duration> backoffOfB() {
    return a.manager->remainingBackoff(world.air.identifier(b.env));
  }
  std::size_t discoveryReports(LinkDevice& device) {
    std::size_t n = 0;
    for (const auto& message : device.logs.messages())
      n += message.starts_with("BLEManager did discover peripheral");
    return n;
  }

  LinkWorld world;
  LinkDevice& a;
  LinkDevice& b;
  LinkDevice& c;
  // When `a` reported `b` connected, in seconds of virtual time.
  std::vector<double> connectTimes;
};

TEST(BLEManagerBackoffTest, APassingFailureInRangeIsRetriedAfterItsBackOffNotBefore) {
  // Each failure happens once; the device stays in range and is tried
  // again when its first back-off (the rescan interval, 4 s) has run out.
  using Step = std::function<void(LinkWorld&, LinkDevice & a, LinkDevice & b)>;
  struct Case {
    const char* what;
    Step fail;
    Step heal;
  };
  const Case cases[] = {
      {"the connection fails",
       [](LinkWorld& w, LinkDevice& a, LinkDevice& b) { w.air.failNextConnect(a.env, b.env); },
       {}},
      {"service discovery fails",
       [](LinkWorld& w, LinkDevice& a, LinkDevice& b) { w.air.failNextServiceDiscovery(a.env, b.env); },
       {}},
      {"characteristic discovery fails",
       [](LinkWorld& w, LinkDevice& a, LinkDevice& b) {
         w.air.failNextCharacteristicDiscovery(a.env, b.env);
       },
       {}},
      {"the attempt times out (b cannot hear a)",
       [](LinkWorld& w, LinkDevice& a, LinkDevice& b) { w.air.setHearing(b.env, a.env, false); },
       [](LinkWorld& w, LinkDevice& a, LinkDevice& b) { w.air.setHearing(b.env, a.env, true); }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    LinkWorld w;
    auto settings = backoffSettings(4, 300);
    settings.connectionAttemptTimeout = platform::seconds(2);
    auto& a = w.add("a", kHigh, {0, 0}, bt::Authorization::notDetermined, settings);
    auto& b = w.add("b", kLow, {5, 0});
    test.fail(w, a, b);
    a.manager->start();
    b.manager->start();
    w.run(2.5);  // the attempt has failed (a time-out comes after 2 s)
    if (test.heal) test.heal(w, a, b);
    ASSERT_EQ(a.peerCount(), 0u);
    const auto remaining = a.manager->remainingBackoff(w.air.identifier(b.env));
    ASSERT_TRUE(remaining);
    EXPECT_GT(*remaining, platform::seconds(1.4));
    EXPECT_LE(*remaining, platform::seconds(4));

    w.run(inSeconds(*remaining) - 0.1);  // just short of the back-off
    EXPECT_EQ(a.peerCount(), 0u);
    w.run(1);  // a new scan reports b once the back-off has run out
    EXPECT_EQ(a.peerCount(), 1u);
    EXPECT_EQ(a.delegate->count("connect b"), 1u);
  }
}

TEST(BLEManagerBackoffTest, ARefusingDeviceIsRetriedWithABackOffThatDoublesUpToItsBound) {
  // b refuses every connection. Each retry comes when its back-off has run
  // out, not before. With the defaults a refusing device is tried 8 times in
  // 15 minutes, where a retry every 10 s made 90.
  struct Case {
    double rescanInterval;
    double backoffMax;
    std::vector<double> backoffs;
  };
  const Case cases[] = {
      {1, 4, {1, 2, 4, 4, 4}},                     // the bound is a doubling of the interval
      {1, 3, {1, 2, 3, 3}},                        // it is not: the last doubling is cut to it
      {1, 1, {1, 1, 1}},                           // the bound at its smallest, the interval itself
      {10, 300, {10, 20, 40, 80, 160, 300, 300}},  // the defaults
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(::testing::PrintToString(test.backoffs));
    Trio trio(backoffSettings(test.rescanInterval, test.backoffMax));
    trio.bRefusesWhen([] { return true; });
    trio.startAll();
    double end = 1;
    for (double backoff : test.backoffs) end += backoff + 0.5;
    trio.runUntil(end);

    const auto& times = trio.connectTimes;
    ASSERT_GE(times.size(), test.backoffs.size() + 1);
    for (std::size_t i = 0; i < test.backoffs.size(); ++i) {
      SCOPED_TRACE(i);
      const double gap = times[i + 1] - times[i];
      EXPECT_GE(gap, test.backoffs[i]);
      EXPECT_LT(gap, test.backoffs[i] + 0.5);
    }
    EXPECT_EQ(trio.a.peerCount(), 1u);  // c, all along
  }
}

TEST(BLEManagerBackoffTest, ADeviceThatLeftAndCameBackIsTriedAtOnce) {
  // b refuses once (back-off 30 s), then accepts. Reported again by a new
  // scan while it stayed in range, it waits; reported because it came back
  // into range, it is tried at once.
  struct Case {
    const char* what;
    bool leaves;
    std::optional<double> newScanAt;  // a new scan of a's, as after another peer's loss
    double checkAt;
    bool triedAtOnce;
  };
  const Case cases[] = {
      {"gone from 1 s to 13 s, back within one scan", true, std::nullopt, 14, true},
      {"gone from 1 s to 13 s, a new scan meanwhile", true, 5, 14, true},
      {"in range all along, a new scan reports it", false, 5, 14, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    Trio trio(backoffSettings(30, 300));
    bool refused = false;
    trio.bRefusesWhen([&] { return !std::exchange(refused, true); });
    trio.startAll();
    trio.runUntil(1);
    ASSERT_EQ(trio.connectTimes.size(), 1u);
    ASSERT_TRUE(trio.backoffOfB());
    if (test.leaves) trio.world.air.place(trio.b.env, {100, 0});
    if (test.newScanAt) {
      trio.runUntil(*test.newScanAt);
      trio.a.manager->rescan();
    }
    trio.runUntil(13);
    if (test.leaves) trio.world.air.place(trio.b.env, {5, 0});
    trio.runUntil(test.checkAt);
    EXPECT_EQ(trio.connectTimes.size(), test.triedAtOnce ? 2u : 1u);
    if (!test.triedAtOnce) {
      trio.runUntil(32);  // its back-off has run out meanwhile
      EXPECT_EQ(trio.connectTimes.size(), 2u);
    }
  }
}

TEST(BLEManagerBackoffTest, LosingAPeerBeforeItsAdmissionBacksItOffAndAnAdmissionForgetsIt) {
  // A peer lost before the handshake admitted it is backed off, with or
  // without the connection time-out that otherwise brings a reconnection;
  // an admitted one is connected again at once.
  struct Case {
    bool admitted;
    bt::ErrorCode error;
    bool connectedAgainAtOnce;
  };
  const Case cases[] = {
      {false, bt::ErrorCode::peripheralDisconnected, false},
      {false, bt::ErrorCode::connectionTimeout, false},
      {true, bt::ErrorCode::peripheralDisconnected, true},
      {true, bt::ErrorCode::connectionTimeout, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "admitted " << test.admitted << ", error " << static_cast<int>(test.error));
    Trio trio(backoffSettings(10, 300));
    trio.a.delegate->admitsPeers = test.admitted;
    trio.startAll();
    trio.runUntil(2);
    ASSERT_EQ(trio.connectTimes.size(), 1u);
    trio.world.air.disconnect(trio.a.env, trio.b.env, bt::BluetoothError::make(test.error));
    trio.runUntil(5);
    EXPECT_EQ(trio.connectTimes.size(), test.connectedAgainAtOnce ? 2u : 1u);
    EXPECT_EQ(trio.backoffOfB().has_value(), !test.connectedAgainAtOnce);
  }
}

TEST(BLEManagerBackoffTest, AnAdmissionForgetsEarlierFailures) {
  // b refuses three times (back-offs 1, 2 and 4 s), then a admits it. Once
  // that link is gone (lost, or dropped by a stop of a's link without a
  // report), b is tried at once, and refusing again starts its back-off anew
  // at 1 s rather than 8 s.
  struct Case {
    const char* what;
    std::function<void(Trio&)> endTheLink;
  };
  const Case cases[] = {
      {"lost",
       [](Trio& trio) {
         trio.world.air.disconnect(trio.a.env, trio.b.env,
                                   bt::BluetoothError::make(bt::ErrorCode::peripheralDisconnected));
       }},
      {"dropped by a stop",
       [](Trio& trio) {
         trio.a.manager->stop();
         trio.a.manager->start();
       }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    Trio trio(backoffSettings(1, 60));
    int connections = 0;
    trio.bRefusesWhen([&] {
      ++connections;
      return connections != 4;
    });
    trio.a.delegate->onEvent = [&](const std::string& event) {
      if (event != "connect b") return;
      trio.connectTimes.push_back(trio.now());
      // The next connection, the fourth, is admitted; no later one is.
      trio.a.delegate->admitsPeers = trio.connectTimes.size() == 3;
    };
    trio.startAll();
    trio.runUntil(9);
    ASSERT_EQ(trio.connectTimes.size(), 4u);
    const double endedAt = trio.now();
    test.endTheLink(trio);
    trio.runUntil(endedAt + 4);
    ASSERT_GE(trio.connectTimes.size(), 6u);
    EXPECT_LT(trio.connectTimes[4] - endedAt, 0.5);  // at once
    const double gap = trio.connectTimes[5] - trio.connectTimes[4];
    EXPECT_GE(gap, 1);
    EXPECT_LT(gap, 1.5);
  }
}

TEST(BLEManagerBackoffTest, BackedOffDevicesAreBoundedOldestFailureFirst) {
  LinkWorld w;
  auto settings = backoffSettings(10, 300);
  settings.maxBackedOffPeers = 1;
  auto& a = w.add("a", kHigh, {0, 0}, bt::Authorization::notDetermined, settings);
  auto& b = w.add("b", kLow, {5, 0});
  auto& c = w.add("c", kMiddle, {0, 5});
  w.air.failNextConnect(a.env, b.env);
  a.manager->start();
  b.manager->start();
  w.run(1);
  ASSERT_TRUE(a.manager->remainingBackoff(w.air.identifier(b.env)));
  w.air.failNextConnect(a.env, c.env);
  c.manager->start();
  w.run(1);
  EXPECT_FALSE(a.manager->remainingBackoff(w.air.identifier(b.env)));  // forgotten
  EXPECT_TRUE(a.manager->remainingBackoff(w.air.identifier(c.env)));
}

TEST(BLEManagerBackoffTest, TheScanStartsAfreshOnlyWhenADeviceIsWaitingForIt) {
  // Settled links with nothing waiting: no device is reported again.
  {
    Trio trio(backoffSettings(10, 300));
    trio.a.delegate->admitsPeers = true;
    trio.startAll();
    trio.runUntil(3);
    ASSERT_EQ(trio.a.peerCount(), 2u);
    const auto reports = trio.discoveryReports(trio.a);
    trio.runUntil(120);
    EXPECT_EQ(trio.discoveryReports(trio.a), reports);
  }
  // A device passed over at the connection limit is reported again, and
  // connected, at the first check once a connection is accepted; none while
  // the limit holds.
  {
    LinkWorld w;
    auto& a = w.add("a", kHigh, {0, 0}, bt::Authorization::notDetermined, backoffSettings(10, 300));
    auto& b = w.add("b", kLow, {5, 0});
    a.delegate->canAcceptConnection = false;
    a.manager->start();
    b.manager->start();
    w.run(25);
    EXPECT_EQ(a.peerCount(), 0u);
    std::size_t reports = 0;
    for (const auto& message : a.logs.messages())
      reports += message.starts_with("BLEManager did discover peripheral");
    EXPECT_EQ(reports, 1u);
    a.delegate->canAcceptConnection = true;
    w.run(10);
    EXPECT_EQ(a.peerCount(), 1u);
  }
}

}  // namespace
}  // namespace veltrana
