// The link's manager on the simulated runtime and air: creation, start and
// stop, the two roles, the state reports, discovery with the tie-break,
// connection set-up, and every way a peer is lost.

#include "link/BLEManager.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "LinkTestKit.h"
#include "platform/bluetooth/CentralManager.h"
#include "platform/bluetooth/PeripheralManager.h"
#include "storage/Base85.h"

namespace veltrana {
namespace {

namespace bt = platform::bluetooth;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::kHigh;
using testing::kLinkBase;
using testing::kLow;
using testing::kMiddle;
using testing::LinkDevice;
using testing::LinkWorld;
using ::testing::Not;

// The event texts that a failure of each kind leaves in a device's recorded events: the word
// "fail", a space, then the kind's description, so tests can compare them with `events()`
// directly.
const std::string kPoweredOff =
    "fail " + std::string(VeltranaError::description(VeltranaError::Kind::BLEPoweredOff));
const std::string kUnknown =
    "fail " + std::string(VeltranaError::description(VeltranaError::Kind::BLEUnknownError));
const std::string kUnsupported =
    "fail " + std::string(VeltranaError::description(VeltranaError::Kind::BLEUnsupported));
const std::string kNotGranted =
    "fail " + std::string(VeltranaError::description(VeltranaError::Kind::BLEUsageNotGranted));
const std::string kRestricted =
    "fail " + std::string(VeltranaError::description(VeltranaError::Kind::BLEUsageRestricted));

/// An advertising string with any header.
std::string advertisingText(std::uint8_t header, const Uuid& user) {
  // Builds the record by hand so the header byte can be any value, unlike `makeAdvertisingString`,
  // which always writes the kit's own header; tests use it to make texts that the link must treat
  // as another major version.
  Bytes record;
  // One header byte followed by the sixteen bytes of a UUID.
  record.reserve(17);
  record.push_back(header);
  record.insert(record.end(), user.bytes().begin(), user.bytes().end());
  // The encoding result is dereferenced unchecked, so this helper assumes base 85 encoding of the
  // record always succeeds.
  return *base85EncodedString(record);
}

/// A device of the air that is not running the kit's link: it publishes what
/// the test asks (or nothing) and advertises what the test asks.
class RawPeripheral : public bt::PeripheralManagerDelegate,
                      public std::enable_shared_from_this<RawPeripheral> {
 public:
  // Adds a fresh environment to the world, places it at `at`, and gives it a bare peripheral
  // manager with this object as its delegate; nothing is published or advertised until the test
  // calls the methods below.
  static std::shared_ptr<RawPeripheral> make(LinkWorld& world, const std::string& name,
                                             bt::Position at = {}) {
    auto& env = world.world.addDevice(name);
    world.air.place(env, at);
    auto raw = std::make_shared<RawPeripheral>();
    raw->manager = bt::PeripheralManager::make(env, raw, bt::ManagerOptions{false});
    // Lets the new manager's queued start-up work run, so the peripheral is ready before the test
    // publishes or advertises.
    world.world.runtime().runUntilIdle();
    return raw;
  }
  // Publishes the kit's transfer service as the link would, but answers nothing, so a central that
  // finds it can subscribe while no handshake follows.
  void publishTheKitsService() { manager->add(GattIdentifiers(kLinkBase).peripheralTransferService); }
  void advertise(const bt::AdvertisementData& data) { manager->startAdvertising(data); }

  // State changes are of no interest to these tests; the delegate override only has to exist.
  void peripheralManagerDidUpdateState(bt::PeripheralManager&) override {}
  void peripheralManagerDidSubscribe(bt::PeripheralManager&, const std::shared_ptr<bt::Central>&,
                                     const std::shared_ptr<bt::MutableCharacteristic>&) override {
    // Counts every subscription a central makes to the published characteristic; tests read it to
    // tell whether `a` went as far as subscribing (1) or never did (0).
    ++subscriptions;
  }

  std::shared_ptr<bt::PeripheralManager> manager;
  int subscriptions = 0;
};

// Gives each test its own simulated world, so devices, clocks and air never carry over between
// tests.
class BLEManagerTest : public ::testing::Test {
 protected:
  /// Starts the devices' links and lets them find each other.
  void startAll(std::initializer_list<LinkDevice*> devices) {
    for (auto* device : devices) device->manager->start();
    // Runs the world until it is quiet, so by return the devices have scanned, connected and
    // reported whatever they will.
    world.settle();
  }

  LinkWorld world;
};

// MARK: Creation

TEST_F(BLEManagerTest, TheAuthorisationIsCheckedAndReportedBeforeMakeReturns) {
  // Each case pairs a platform authorization with the status the manager should expose and the
  // failure reports `make` should send straight away; only the refused ones report anything.
  struct Case {
    bt::Authorization authorization;
    BLEAuthorizationStatus status;
    std::vector<std::string> reports;
  };
  const Case cases[] = {
      {bt::Authorization::notDetermined, BLEAuthorizationStatus::notDetermined, {}},
      {bt::Authorization::allowedAlways, BLEAuthorizationStatus::authorized, {}},
      {bt::Authorization::restricted, BLEAuthorizationStatus::restricted, {kRestricted}},
      {bt::Authorization::denied, BLEAuthorizationStatus::denied, {kNotGranted}},
  };
  // Every case adds a new device to the same world under a distinct name, d0 to d3.
  int index = 0;
  for (const Case& c : cases) {
    auto& device = world.add("d" + std::to_string(index++), kHigh, {}, c.authorization);
    // Nothing has run on any queue yet: the report came from make() itself.
    EXPECT_EQ(device.events(), c.reports);
    EXPECT_EQ(device.manager->authorizationStatus(), c.status);
    // Neither role's manager exists until `start`, whatever the authorization.
    EXPECT_FALSE(device.manager->centralManager());
    EXPECT_FALSE(device.manager->peripheralManager());
  }
  // An authorization value outside the known ones maps to notDetermined rather than failing.
  EXPECT_EQ(makeBLEAuthorizationStatus(static_cast<bt::Authorization>(7)),
            BLEAuthorizationStatus::notDetermined);
}

TEST_F(BLEManagerTest, ADeniedLinkStillStartsAndItsCentralReportsTheRefusal) {
  // A denied link is not blocked from starting: `make` reports the refusal once, and the central
  // made by `start` reports its unauthorized state again, giving two identical events.
  auto& device = world.add("a", kHigh, {}, bt::Authorization::denied);
  device.manager->start();
  world.settle();
  EXPECT_THAT(device.events(), ElementsAre(kNotGranted, kNotGranted));
  EXPECT_EQ(device.manager->lastStateBLE(), bt::ManagerState::unauthorized);
}

TEST_F(BLEManagerTest, DestructionLogsItsLine) {
  auto& device = world.add("a", kHigh);
  // Holds the device's logs in a separate object so the records can still be read once the manager
  // has been destroyed by the reset below.
  auto logs = device.logs;
  device.manager.reset();
  ASSERT_FALSE(logs.records().empty());
  EXPECT_EQ(logs.records().back().message, "BLEManager deinit");
  EXPECT_EQ(logs.records().back().function, "deinit");
  EXPECT_EQ(logs.records().back().level, platform::LogLevel::trace);
}

// MARK: Start, stop and the two roles

TEST_F(BLEManagerTest, StartBringsUpBothRolesAndReportsOnceBothRun) {
  auto& device = world.add("a", kHigh);
  device.manager->start();
  EXPECT_FALSE(device.manager->centralManager());  // made on the global queue
  // Only now does the queued start run and create both managers; the scan and the advertising
  // begin and the start is reported once.
  world.world.runtime().runUntilIdle();
  auto central = device.manager->centralManager();
  auto peripheral = device.manager->peripheralManager();
  ASSERT_TRUE(central && peripheral);
  EXPECT_TRUE(central->isScanning());
  EXPECT_TRUE(peripheral->isAdvertising());
  EXPECT_EQ(device.manager->lastStateBLE(), bt::ManagerState::poweredOn);
  EXPECT_THAT(device.events(), ElementsAre("start"));

  // Scanning came first, so the advertising start reported; each later check
  // that finds both running reports again, also at the end of a scan start.
  device.manager->stopScanning();
  // With scanning stopped only one role runs, so this check reports nothing.
  device.manager->reportManagerHasStarted();
  EXPECT_THAT(device.events(), ElementsAre("start"));
  // The end of a scan start checks again, finds both roles running and reports a second start.
  device.manager->startScanning();
  EXPECT_THAT(device.events(), ElementsAre("start", "start"));
}

TEST_F(BLEManagerTest, EveryLogLineIsAtTraceWithItsOperation) {
  auto& device = world.add("a", kHigh);
  device.manager->start();
  world.world.runtime().runUntilIdle();
  device.manager->stop();
  // The service id and advertising text are fetched so the lines that embed them can be checked
  // for them and then cut down to a fixed text.
  const std::string service = device.manager->identifiers().serviceCBUUID.toString();
  const std::string text = device.manager->advertisingString();
  std::vector<std::pair<std::string, std::string>> lines;
  for (const auto& record : device.logs.records()) {
    if (record.message.rfind("BLEManager", 0) != 0) continue;  // the air's own lines
    EXPECT_EQ(record.level, platform::LogLevel::trace) << record.message;
    EXPECT_EQ(record.file, "VeltranaSDK/BLEManager");
    // The advertising data's description is free text: keep its start.
    auto message = record.message;
    if (auto at = message.find("\nAdvertising string: "); at != std::string::npos) {
      EXPECT_NE(message.find(text, at), std::string::npos);
      message.resize(at);
    }
    // The add-service line carries the service's description; once it is shown to contain the
    // service id, only its fixed start is kept for the comparison.
    if (message.rfind("BLEManager did add service: ", 0) == 0) {
      EXPECT_NE(message.find(service), std::string::npos);
      message = "BLEManager did add service: ";
    }
    lines.emplace_back(record.function, message);
  }
  using Line = std::pair<std::string, std::string>;
  // The order is the contract: scanning starts before advertising, the start report follows the
  // advertising callback, and a stop takes advertising down before scanning.
  EXPECT_THAT(
      lines, ElementsAre(
                 Line{"startScanning()", "BLEManager did start scanning"},
                 Line{"startAdvertising()", "BLEManager will start advertising"},
                 Line{"startAdvertising()", "BLEManager did add service: "},
                 Line{"startAdvertising()", "BLEManager did set advertising data.\nService UUID: " + service},
                 Line{"peripheralManagerDidStartAdvertising(_:error:)", "BLEManager did start advertising"},
                 Line{"reportManagerHasStarted()", "BLEManager did start service"},
                 Line{"stopAdvertising()", "BLEManager will stop advertising"},
                 Line{"stopScanning()", "BLEManager may stop scanning"},
                 Line{"stopScanning()", "BLEManager did stop scanning"}));
}

TEST_F(BLEManagerTest, StopTakesEverythingDownReportsAndAllowsAnotherStart) {
  auto& a = world.add("a", kHigh, {0, 0});
  auto& b = world.add("b", kLow, {1, 0});
  startAll({&a, &b});
  ASSERT_EQ(a.peerCount(), 1u);
  // Clears the start and connect events so the stop's own reports can be compared alone.
  a.delegate->clear();

  a.manager->stop();
  EXPECT_THAT(a.events(), ElementsAre("stop"));  // no disconnect report for the dropped peer
  EXPECT_FALSE(a.manager->centralManager());
  EXPECT_FALSE(a.manager->peripheralManager());
  EXPECT_EQ(a.peerCount(), 0u);
  EXPECT_THAT(a.manager->nearbyPeers(), IsEmpty());
  // A stop also forgets the last radio state, so the next central state report is compared with
  // unknown.
  EXPECT_EQ(a.manager->lastStateBLE(), bt::ManagerState::unknown);
  world.settle();
  EXPECT_THAT(a.events(), ElementsAre("stop"));  // no callback reaches a stopped link

  // The stopped link starts again from nothing and reaches a running state.
  a.manager->start();
  world.settle();
  EXPECT_THAT(a.events(), Contains("start"));
}

TEST_F(BLEManagerTest, StopOfALinkNeverStartedOnlyReports) {
  auto& device = world.add("a", kHigh);
  // Even with no managers to take down, stop logs both of its lines and reports the stop.
  device.manager->stop();
  EXPECT_THAT(device.events(), ElementsAre("stop"));
  EXPECT_THAT(device.logs.messages(),
              ElementsAre("BLEManager will stop advertising", "BLEManager may stop scanning"));
}

TEST_F(BLEManagerTest, AStartFollowedByAStopBeforeItRanMakesNothing) {
  auto& device = world.add("a", kHigh);
  // The start only queues its work; the stop that follows at once cancels it, so settling makes no
  // manager and only the stop is reported.
  device.manager->start();
  device.manager->stop();
  world.settle();
  EXPECT_FALSE(device.manager->centralManager());
  EXPECT_FALSE(device.manager->peripheralManager());
  EXPECT_THAT(device.events(), ElementsAre("stop"));
}

TEST_F(BLEManagerTest, AnAdvertisingFailureLeavesTheLinkScanningAndNeverReportsAStart) {
  auto& device = world.add("a", kHigh);
  // Only the next advertising start on this device fails; scanning is unaffected.
  world.air.failNextAdvertisingStart(device.env);
  device.manager->start();
  world.settle();
  EXPECT_TRUE(device.manager->centralManager()->isScanning());
  EXPECT_FALSE(device.manager->peripheralManager()->isAdvertising());
  // The start report needs both roles running, so no "start" event appears after the failure.
  EXPECT_THAT(device.events(), IsEmpty());
  const auto messages = device.logs.messages();
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
    return m.rfind("BLEManager did fail to start advertising with error: ", 0) == 0;
  }));
}

// MARK: State reports

TEST_F(BLEManagerTest, CentralStatesAreReportedOncePerChange) {
  auto& device = world.add("a", kHigh);
  device.manager->start();
  world.settle();
  ASSERT_THAT(device.events(), ElementsAre("start"));  // the first report (unknown) was not a change
  device.delegate->clear();

  struct Step {
    bt::ManagerState state;
    std::vector<std::string> reports;
  };
  // Resetting reports nothing; each other failure state reports its own failure; returning to
  // poweredOn restarts scanning and advertising itself and reports a start. Each step is compared
  // with the state just before it, so the order matters.
  const Step steps[] = {
      {bt::ManagerState::resetting, {}},        {bt::ManagerState::unsupported, {kUnsupported}},
      {bt::ManagerState::unknown, {kUnknown}},  {bt::ManagerState::poweredOff, {kPoweredOff}},
      {bt::ManagerState::poweredOn, {"start"}},  // scanning and advertising again, without a call
  };
  for (const Step& step : steps) {
    world.air.setState(device.env, step.state);
    world.settle();
    EXPECT_EQ(device.events(), step.reports) << bt::toString(step.state);
    EXPECT_EQ(device.manager->lastStateBLE(), step.state);
    device.delegate->clear();
  }
  // The same state reported twice in a row is handled once.
  device.manager->centralManagerDidUpdateState(*device.manager->centralManager());
  EXPECT_THAT(device.events(), IsEmpty());
}

TEST_F(BLEManagerTest, PowerOffAndOnWithoutPeersReportsTheFailureThenTheStart) {
  auto& device = world.add("a", kHigh);
  device.manager->start();
  world.settle();
  world.air.setPower(device.env, false);
  world.settle();
  world.air.setPower(device.env, true);
  world.settle();
  // Without peers the power-off is a single failure report: no stop, no restart; power-on resumes
  // both roles and reports a start.
  EXPECT_THAT(device.events(), ElementsAre("start", kPoweredOff, "start"));
  EXPECT_TRUE(device.manager->centralManager()->isScanning());
  EXPECT_TRUE(device.manager->peripheralManager()->isAdvertising());
}

TEST_F(BLEManagerTest, PowerOffWithPeersRestartsTheLinkAndReportsPoweredOffTwice) {
  auto& a = world.add("a", kHigh, {0, 0});
  auto& b = world.add("b", kLow, {1, 0});
  startAll({&a, &b});
  ASSERT_EQ(a.peerCount(), 1u);
  a.delegate->clear();

  world.air.setPower(a.env, false);
  world.settle();
  // With a peer the loss of b is reported first, then the link's stop, then the power-off failure
  // twice; nothing starts while the radio is off.
  EXPECT_THAT(a.events(), ElementsAre("disconnect b", "stop", kPoweredOff, kPoweredOff));
  EXPECT_EQ(a.peerCount(), 0u);
  a.delegate->clear();

  world.air.setPower(a.env, true);
  world.settle();
  // Once powered on the link starts and, b still being in range, connects to it again.
  EXPECT_THAT(a.events(), ElementsAre("start", "connect b"));
}

// Whatever takes the radio out of the powered-on state cuts every connection:
// the link lets its peers go as a power-off does, and meets them again when
// the radio is back.
TEST_F(BLEManagerTest, EveryOutageLetsThePeersGoAndTheyAreMetAgainWhenTheRadioIsBack) {
  struct Outage {
    const char* name;
    std::function<void(platform::Environment&)> begin;
    std::function<void(platform::Environment&)> end;
  };
  // Builds a step that moves the device's radio to `state`; the inner lambda keeps its own copy of
  // the state and reaches the world through the fixture.
  const auto toState = [&](bt::ManagerState state) {
    return [&, state](platform::Environment& env) { world.air.setState(env, state); };
  };
  // As `toState`, but the outage is reached through a change of authorization rather than a radio
  // state.
  const auto toAuthorization = [&](bt::Authorization authorization) {
    return [&, authorization](platform::Environment& env) { world.air.setAuthorization(env, authorization); };
  };
  // Each outage is undone by its own end step: the radio back to poweredOn, or the authorization
  // back to allowed.
  const Outage outages[] = {
      {"poweredOff", toState(bt::ManagerState::poweredOff), toState(bt::ManagerState::poweredOn)},
      {"resetting", toState(bt::ManagerState::resetting), toState(bt::ManagerState::poweredOn)},
      {"unsupported", toState(bt::ManagerState::unsupported), toState(bt::ManagerState::poweredOn)},
      {"unknown", toState(bt::ManagerState::unknown), toState(bt::ManagerState::poweredOn)},
      {"unauthorized", toAuthorization(bt::Authorization::denied),
       toAuthorization(bt::Authorization::allowedAlways)},
  };
  auto& a = world.add("a", kHigh, {0, 0});
  auto& b = world.add("b", kLow, {1, 0});
  startAll({&a, &b});
  // The outages run one after another on the same two devices, so each relies on the previous end
  // step having brought b back; the assertion at its start checks that.
  for (const Outage& outage : outages) {
    SCOPED_TRACE(outage.name);
    ASSERT_EQ(a.peerCount(), 1u);
    a.delegate->clear();
    outage.begin(a.env);
    world.settle();
    EXPECT_THAT(a.events(), Contains("disconnect b"));
    EXPECT_EQ(a.peerCount(), 0u);
    a.delegate->clear();
    outage.end(a.env);
    world.settle();
    EXPECT_THAT(a.events(), Contains("connect b"));
  }
}

// MARK: Discovery and connection

TEST_F(BLEManagerTest, OnlyTheDeviceWithTheGreaterUserIdConnects) {
  auto& a = world.add("a", kHigh, {0, 0});
  auto& b = world.add("b", kLow, {1, 0});
  startAll({&a, &b});

  // Both see one peer: kHigh makes a the central, and b sees the same link from the peripheral
  // side.
  ASSERT_EQ(a.peerCount(), 1u);
  ASSERT_EQ(b.peerCount(), 1u);
  const auto aPeer = a.manager->connectedPeers()[0];
  const auto bPeer = b.manager->connectedPeers()[0];
  EXPECT_TRUE(aPeer->connectionType().isPeripheral());  // a is the central of the link
  EXPECT_EQ(aPeer->userID(), b.userID);
  EXPECT_EQ(aPeer->deviceType(), DeviceType::iOS);
  EXPECT_TRUE(bPeer->connectionType().isCentral());
  EXPECT_FALSE(bPeer->userID());  // told later by the handshake
  EXPECT_THAT(a.events(), ElementsAre("start", "connect b"));
  EXPECT_THAT(b.events(), ElementsAre("start", "connect central"));
  // A connected device is no longer counted as nearby.
  EXPECT_THAT(a.manager->nearbyPeers(), IsEmpty());
  // The central has switched on notifications of b's transfer characteristic, which is what b sees
  // as the subscription.
  EXPECT_TRUE(aPeer->connectionType().peripheral()->characteristic->isNotifying());
}

TEST_F(BLEManagerTest, DevicesWithTheSameUserIdBothConnect) {
  // With equal user ids no side wins the tie-break, so both connect to each other and each holds
  // two links.
  auto& a = world.add("a", kMiddle, {0, 0});
  auto& b = world.add("b", kMiddle, {1, 0});
  startAll({&a, &b});
  for (auto* device : {&a, &b}) {
    auto peers = device->manager->connectedPeers();
    ASSERT_EQ(peers.size(), 2u) << device->name;
    // The two links of each device have opposite roles: one as central, one as peripheral.
    EXPECT_NE(peers[0]->connectionType().isCentral(), peers[1]->connectionType().isCentral());
  }
}

TEST_F(BLEManagerTest, ThePeerWithTheGreaterIdWaitsForTheSubscription) {
  // The lower-case texts decide: "eeee..." is greater than "9999...", which
  // the upper-case texts would order the same way, and a is the lower one here.
  auto& a = world.add("a", kMiddle, {0, 0});
  auto& b = world.add("b", kHigh, {1, 0});
  startAll({&a, &b});
  ASSERT_EQ(a.peerCount(), 1u);
  EXPECT_TRUE(a.manager->connectedPeers()[0]->connectionType().isCentral());
  EXPECT_TRUE(b.manager->connectedPeers()[0]->connectionType().isPeripheral());
}

TEST_F(BLEManagerTest, AtTheConnectionLimitADiscoveredPeerIsNeitherConnectedNorRemembered) {
  auto& a = world.add("a", kHigh, {0, 0});
  auto& b = world.add("b", kLow, {1, 0});
  // With the delegate refusing new connections, a discovery leads to nothing, not even a
  // remembered nearby peer.
  a.delegate->canAcceptConnection = false;
  startAll({&a, &b});
  EXPECT_EQ(a.peerCount(), 0u);
  EXPECT_EQ(b.peerCount(), 0u);
  EXPECT_THAT(a.manager->nearbyPeers(), IsEmpty());
  // Not one connection was made on the air, so the refusal came before any connect request.
  EXPECT_EQ(world.air.statistics().connections, 0u);
}

TEST_F(BLEManagerTest, WithoutADelegateNothingIsConnected) {
  auto& a = world.add("a", kHigh, {0, 0});
  auto& b = world.add("b", kLow, {1, 0});
  // An empty delegate is treated as one that accepts nothing.
  a.manager->setDelegate({});
  startAll({&a, &b});
  EXPECT_EQ(a.peerCount(), 0u);
  EXPECT_EQ(b.peerCount(), 0u);
}

TEST_F(BLEManagerTest, AdvertisingInfoReadsTheLocalNameThenTheServiceData) {
  auto& device = world.add("a", kHigh);
  const GattIdentifiers ids(kLinkBase);
  const Uuid one = *Uuid::parse("01010101-0101-4101-8101-010101010101");
  const Uuid two = *Uuid::parse("02020202-0202-4202-8202-020202020202");
  const std::string v1 = makeAdvertisingString(one);
  // The same user as `v1` but under the 0x12 header, which the cases below treat as another major
  // version.
  const std::string v2 = advertisingText(0x12, one);
  const std::string twoV1 = makeAdvertisingString(two);
  // Service data holds the advertising text as raw bytes.
  auto bytes = [](const std::string& text) { return Bytes(text.begin(), text.end()); };
  // Builds advertisement data with only a local name and service data, the two fields
  // `advertisingInfo` reads.
  auto data = [&](std::optional<std::string> name, std::map<bt::BluetoothUuid, Bytes> serviceData) {
    bt::AdvertisementData d;
    d.localName = std::move(name);
    d.serviceData = std::move(serviceData);
    return d;
  };
  struct Case {
    std::string what;
    bt::AdvertisementData data;
    std::optional<Uuid> expected;
  };
  // Order matters: the case that meets `v2` first puts it on the ignored list, so the next case
  // with the very same data skips the name and falls back to the service data. Any other field
  // stays empty.
  const Case cases[] = {
      {"local name", data(v1, {}), one},
      {"nothing", data(std::nullopt, {}), std::nullopt},
      {"service data under the kit's service", data(std::nullopt, {{ids.serviceCBUUID, bytes(v1)}}), one},
      {"service data under the auxiliary service",
       data(std::nullopt, {{ids.auxiliaryServiceCBUUID, bytes(v1)}}), one},
      {"the kit's service is tried first",
       data(std::nullopt, {{ids.auxiliaryServiceCBUUID, bytes(twoV1)}, {ids.serviceCBUUID, bytes(v1)}}), one},
      {"an undecodable name leads to the service data",
       data("not base 85", {{ids.serviceCBUUID, bytes(twoV1)}}), two},
      {"an undecodable value is passed over",
       data(std::nullopt,
            {{ids.serviceCBUUID, toBytes("???? ")}, {ids.auxiliaryServiceCBUUID, bytes(twoV1)}}),
       two},
      {"a value that is not UTF-8 is passed over",
       data(std::nullopt,
            {{ids.serviceCBUUID, Bytes{0xC3, 0x28}}, {ids.auxiliaryServiceCBUUID, bytes(twoV1)}}),
       two},
      {"other services are not read", data(std::nullopt, {{bt::BluetoothUuid::from16Bit(0x180D), bytes(v1)}}),
       std::nullopt},
      {"another major version in the name ends the search", data(v2, {{ids.serviceCBUUID, bytes(twoV1)}}),
       std::nullopt},
      {"an ignored name leads to the service data", data(v2, {{ids.serviceCBUUID, bytes(twoV1)}}), two},
      {"another major version in the service data ends the search",
       data(std::nullopt, {{ids.serviceCBUUID, bytes(advertisingText(0x13, two))},
                           {ids.auxiliaryServiceCBUUID, bytes(v1)}}),
       std::nullopt},
      {"the same user with the kit's version is taken: ignoring is by text", data(v1, {}), one},
  };
  // Runs the cases in order on the same manager, so the ignored list grows as they go.
  for (const Case& c : cases) {
    auto info = device.manager->advertisingInfo(c.data);
    EXPECT_EQ(info ? std::optional<Uuid>(info->uuid) : std::nullopt, c.expected) << c.what;
    if (info) {
      // Each accepted record is of the kit's own major version, 1.
      EXPECT_EQ(info->majorSDKVersion, 1) << c.what;
    }
  }
  // Only the texts of another major version are kept, in the order first met, and `v2`, met twice,
  // is kept once.
  EXPECT_THAT(device.manager->ignoredPeers(), ElementsAre(v2, advertisingText(0x13, two)));
}

TEST_F(BLEManagerTest, IgnoredTextsAreBoundedOldestFirstAndSurviveStop) {
  BLEManagerSettings settings;
  // A bound of two makes the third ignored text push out the first.
  settings.maxIgnoredPeers = 2;
  auto& device = world.add("a", kHigh, {}, bt::Authorization::notDetermined, settings);
  std::vector<std::string> texts;
  for (std::uint8_t version = 2; version <= 4; ++version) {
    // `version | 0x10` gives the headers 0x12, 0x13 and 0x14, three distinct texts for the same
    // user.
    texts.push_back(advertisingText(version | 0x10, device.userID));
    bt::AdvertisementData data;
    data.localName = texts.back();
    // Each is rejected and so joins the ignored list.
    EXPECT_FALSE(device.manager->advertisingInfo(data));
  }
  // The list is at its bound: the oldest text, under header 0x12, has gone.
  EXPECT_THAT(device.manager->ignoredPeers(), ElementsAre(texts[1], texts[2]));
  device.manager->stop();
  // The ignored list outlives a stop of the link.
  EXPECT_THAT(device.manager->ignoredPeers(), ElementsAre(texts[1], texts[2]));
  EXPECT_EQ(BLEManagerSettings{}.maxIgnoredPeers, 256u);
}

TEST_F(BLEManagerTest, APeerOfAnotherMajorVersionIsNeverConnected) {
  auto& a = world.add("a", kHigh, {0, 0});
  auto raw = RawPeripheral::make(world, "raw", {1, 0});
  raw->publishTheKitsService();
  bt::AdvertisementData data;
  // The name carries another major version, though the service is the kit's.
  data.localName = advertisingText(0x12, *Uuid::parse(kLow));
  data.serviceUuids = {GattIdentifiers(kLinkBase).serviceCBUUID};
  raw->advertise(data);
  startAll({&a});
  EXPECT_EQ(a.peerCount(), 0u);
  // a never subscribed, so it made no connection to the peer at all.
  EXPECT_EQ(raw->subscriptions, 0);
  // The rejected local name is now on a's ignored list.
  EXPECT_THAT(a.manager->ignoredPeers(), ElementsAre(*data.localName));
}

TEST_F(BLEManagerTest, APeerWithoutALocalNameIsFoundThroughItsServiceData) {
  auto& a = world.add("a", kHigh, {0, 0});
  auto raw = RawPeripheral::make(world, "raw", {1, 0});
  raw->publishTheKitsService();
  const std::string text = makeAdvertisingString(*Uuid::parse(kLow));
  bt::AdvertisementData data;
  // No local name: the only advertising text is the service data under the auxiliary service.
  data.serviceData = {{GattIdentifiers(kLinkBase).auxiliaryServiceCBUUID, Bytes(text.begin(), text.end())}};
  raw->advertise(data);
  startAll({&a});
  ASSERT_EQ(a.peerCount(), 1u);
  EXPECT_EQ(a.manager->connectedPeers()[0]->userID(), *Uuid::parse(kLow));
  // a subscribed once, the step that completes a connection to this peer.
  EXPECT_EQ(raw->subscriptions, 1);
}

TEST_F(BLEManagerTest, AConnectionAttemptThatNeverCompletesIsCancelledAtItsTimeOut) {
  // The device advertises the kit's service but serves none: the attempt
  // connects and then waits for a characteristic that never comes.
  BLEManagerSettings settings;
  // Shorter than the default 10 s so the test can stop just before and just after it.
  settings.connectionAttemptTimeout = platform::seconds(5);
  auto& a = world.add("a", kHigh, {0, 0}, bt::Authorization::notDetermined, settings);
  auto raw = RawPeripheral::make(world, "raw", {1, 0});
  bt::AdvertisementData data;
  data.localName = makeAdvertisingString(*Uuid::parse(kLow));
  data.serviceUuids = {GattIdentifiers(kLinkBase).serviceCBUUID};
  raw->advertise(data);
  a.manager->start();
  world.run(1);
  // After a second the attempt is under way: b is nearby and connected on the air.
  ASSERT_EQ(a.manager->nearbyPeers().size(), 1u);
  ASSERT_EQ(world.air.statistics().connections, 1u);

  world.run(3.5);  // just short of the attempt's time-out, counted from the connect request
  EXPECT_EQ(a.manager->nearbyPeers().size(), 1u);
  raw->manager->stopAdvertising();  // else the new scan finds it again
  // The time-out has passed: the attempt was cancelled and the device is no longer nearby.
  world.run(1);
  EXPECT_THAT(a.manager->nearbyPeers(), IsEmpty());
  world.run(1);
  // The air has dropped the half-made connection as well.
  EXPECT_EQ(world.air.statistics().connections, 0u);
  EXPECT_EQ(a.peerCount(), 0u);
  EXPECT_EQ(BLEManagerSettings{}.connectionAttemptTimeout, platform::seconds(10));
}

TEST_F(BLEManagerTest, ADeviceStillInRangeAfterACancelledAttemptIsTriedAgain) {
  // b cannot hear a, so a's attempt waits for a connection until its
  // time-out; b stays in range all along, so only a new scan, once b's
  // back-off (the rescan interval, 10 s) has run out, reports it again.
  BLEManagerSettings settings;
  settings.connectionAttemptTimeout = platform::seconds(5);
  auto& a = world.add("a", kHigh, {0, 0}, bt::Authorization::notDetermined, settings);
  auto& b = world.add("b", kLow, {5, 0});
  // Only b's hearing of a is cut; a still hears b's advertising and finds it.
  world.air.setHearing(b.env, a.env, false);
  startAll({&a, &b});
  ASSERT_EQ(a.manager->nearbyPeers().size(), 1u);
  world.run(6);  // cancelled
  world.air.setHearing(b.env, a.env, true);
  world.run(5);                  // 14 s: 9 s after the attempt's end
  EXPECT_EQ(a.peerCount(), 0u);  // backed off
  // At 16 s b's back-off has run out, so a new scan reports it and, hearing restored, a connects.
  world.run(2);
  EXPECT_EQ(a.peerCount(), 1u);
  EXPECT_EQ(b.peerCount(), 1u);
  // One connection in all: the cancelled attempt left no report.
  EXPECT_THAT(a.events(), ElementsAre("start", "connect b"));
}

TEST_F(BLEManagerTest, AServiceWithoutTheTransferCharacteristicEndsTheAttempt) {
  auto& a = world.add("a", kHigh, {0, 0});
  auto raw = RawPeripheral::make(world, "raw", {1, 0});
  const GattIdentifiers ids(kLinkBase);
  // A readable characteristic under a 16-bit UUID that is not the kit's transfer characteristic.
  auto other = std::make_shared<bt::MutableCharacteristic>(bt::BluetoothUuid::from16Bit(0x2A37),
                                                           bt::CharacteristicProperties::read, std::nullopt,
                                                           bt::AttributePermissions::readable);
  // The service carries the kit's service UUID, so the central finds it and then looks for the
  // transfer characteristic there.
  auto service = std::make_shared<bt::MutableService>(ids.serviceCBUUID, true);
  service->setCharacteristics({other});
  raw->manager->add(service);
  bt::AdvertisementData data;
  data.localName = makeAdvertisingString(*Uuid::parse(kLow));
  data.serviceUuids = {ids.serviceCBUUID};
  raw->advertise(data);
  a.manager->start();
  // The connection is made, then given up once the characteristic is missing.
  bool connected = false;
  // Polls in 10 ms steps, for at most a second, because the connection lasts only until the
  // missing characteristic is noticed.
  for (int step = 0; step < 100 && !connected; ++step) {
    world.run(0.01);
    connected = world.air.statistics().connections == 1;
  }
  ASSERT_TRUE(connected);
  // A further second is enough for the attempt to end: the device is not nearby and the connection
  // is gone.
  world.run(1);
  EXPECT_THAT(a.manager->nearbyPeers(), IsEmpty());
  EXPECT_EQ(world.air.statistics().connections, 0u);  // cancelled
  EXPECT_EQ(a.peerCount(), 0u);
}

TEST_F(BLEManagerTest, StateReportsOfAManagerThatIsNotTheLinksChangeNothing) {
  auto& device = world.add("a", kHigh);
  // A delegate for a second central manager on the same device, which the link never made.
  struct Stray : bt::CentralManagerDelegate {
    void centralManagerDidUpdateState(bt::CentralManager&) override {}
  };
  auto stray = std::make_shared<Stray>();
  auto foreign = bt::CentralManager::make(device.env, stray, bt::ManagerOptions{false});
  world.world.runtime().runUntilIdle();
  ASSERT_EQ(foreign->state(), bt::ManagerState::poweredOn);
  // The report names a manager that is not the link's, so the state stays unknown and no manager
  // is made.
  device.manager->centralManagerDidUpdateState(*foreign);
  EXPECT_EQ(device.manager->lastStateBLE(), bt::ManagerState::unknown);
  EXPECT_FALSE(device.manager->centralManager());

  // While a start is under way the report waits for the start's managers,
  // then still is not theirs.
  device.manager->start();
  device.manager->centralManagerDidUpdateState(*foreign);
  world.settle();
  EXPECT_THAT(device.events(), ElementsAre("start"));
}

TEST_F(BLEManagerTest, SettingsComeFromTheKitsOptions) {
  VeltranaOptions options;
  // The defaults: a 10 s attempt time-out and 256 ignored texts.
  EXPECT_EQ(options.bleConnectionAttemptTimeout, std::chrono::seconds(10));
  EXPECT_EQ(options.bleMaxIgnoredPeers, 256u);
  options.bleConnectionAttemptTimeout = std::chrono::milliseconds(1500);
  options.bleMaxIgnoredPeers = 3;
  options.bleRescanInterval = std::chrono::milliseconds(2500);
  EXPECT_EQ(options.bleRetryBackoffMax, std::chrono::minutes(5));
  EXPECT_EQ(options.bleMaxBackedOffPeers, 256u);
  options.bleRetryBackoffMax = std::chrono::milliseconds(40'000);
  options.bleMaxBackedOffPeers = 7;
  // Millisecond options become second settings: 2500 ms gives 2.5 s, 40000 ms gives 40 s, 1500 ms
  // gives 1.5 s; the counts pass through unchanged.
  const auto settings = BLEManagerSettings::from(options);
  EXPECT_EQ(settings.rescanInterval, platform::seconds(2.5));
  EXPECT_EQ(settings.retryBackoffMax, platform::seconds(40));
  EXPECT_EQ(settings.maxBackedOffPeers, 7u);
  EXPECT_EQ(settings.connectionAttemptTimeout, platform::seconds(1.5));
  EXPECT_EQ(settings.maxIgnoredPeers, 3u);
}

// MARK: Losing peers

TEST_F(BLEManagerTest, TheLastPeerGoingRestartsTheLinkOnceOnBothSides) {
  auto& a = world.add("a", kHigh, {0, 0});
  auto& b = world.add("b", kLow, {1, 0});
  startAll({&a, &b});
  a.delegate->clear();
  b.delegate->clear();

  // Cutting the link makes both sides lose their only peer.
  world.air.cutLink(a.env, b.env);
  world.settle();
  // a lost b with the time-out error, but the restart leaves no central to reconnect with.
  EXPECT_THAT(a.events(), ElementsAre("disconnect b", "stop", "start"));
  EXPECT_THAT(b.events(), ElementsAre("disconnect central", "stop", "start"));
  EXPECT_EQ(a.peerCount(), 0u);
  EXPECT_THAT(a.manager->nearbyPeers(), IsEmpty());
  // Neither side reconnected: each restarted link is left with no connection on the air.
  EXPECT_EQ(world.air.statistics().connections, 0u);
}

TEST_F(BLEManagerTest, ALossReportedTwiceIsHandledOnce) {
  auto& a = world.add("a", kHigh, {0, 0});
  auto& b = world.add("b", kLow, {1, 0});
  auto& c = world.add("c", kMiddle, {0, 1});
  startAll({&a, &b, &c});
  ASSERT_EQ(a.peerCount(), 2u);
  a.delegate->clear();

  // Takes the peers at the time of the first loss, so the calls below can repeat the same pointers
  // after they are gone.
  auto peers = a.manager->connectedPeers();
  a.manager->handleDisconnection(peers[0]);
  // The repeat of a loss already handled is ignored.
  a.manager->handleDisconnection(peers[0]);
  EXPECT_EQ(a.events().size(), 1u);
  // Losing the last peer makes the link stop once; repeats of this loss or of the earlier one add
  // nothing.
  a.manager->handleDisconnection(peers[1]);  // the last one: one restart
  a.manager->handleDisconnection(peers[1]);
  a.manager->handleDisconnection(peers[0]);
  EXPECT_EQ(a.delegate->count("stop"), 1u);
  // The three events are the two loss reports and the single stop; no settle has run, so the
  // restart has not reported yet.
  EXPECT_EQ(a.events().size(), 3u);
}

TEST_F(BLEManagerTest, APeerLostWhileOthersRemainIsFoundAgainByAFreshScan) {
  // Still in range after the loss, b would not be reported again by a scan
  // that kept running: the link scans afresh and connects to it again.
  auto& a = world.add("a", kHigh, {0, 0});
  auto& b = world.add("b", kLow, {1, 0});
  auto& c = world.add("c", kMiddle, {0, 1});
  startAll({&a, &b, &c});
  ASSERT_EQ(a.peerCount(), 2u);
  a.delegate->clear();
  // A plain peripheral disconnection, unlike the time-out error, is not followed by a reconnection
  // by itself; only the fresh scan brings b back.
  world.air.disconnect(a.env, b.env, bt::BluetoothError::make(bt::ErrorCode::peripheralDisconnected));
  world.settle();
  // c keeps the link up, so there is no stop and no restart, only the loss and the new connection.
  EXPECT_THAT(a.events(), ElementsAre("disconnect b", "connect b"));
  EXPECT_EQ(a.peerCount(), 2u);
}

TEST_F(BLEManagerTest, AFailedConnectionAttemptIsTriedAgainAfterTheRescanInterval) {
  BLEManagerSettings settings;
  // Eight seconds, shorter than the default, which is also b's first back-off after the failed
  // attempt.
  settings.rescanInterval = platform::seconds(8);
  auto& a = world.add("a", kHigh, {0, 0}, bt::Authorization::notDetermined, settings);
  auto& b = world.add("b", kLow, {1, 0});
  world.air.failNextConnect(a.env, b.env);
  startAll({&a, &b});
  EXPECT_EQ(a.peerCount(), 0u);  // the attempt failed; b stays in range, unreported
  world.run(4);                  // 7 s after the start
  EXPECT_EQ(a.peerCount(), 0u);
  world.run(2);  // its back-off has run out at 8 s: a new scan reports b again
  EXPECT_EQ(a.peerCount(), 1u);
  // The default interval is 10 s.
  EXPECT_EQ(BLEManagerSettings{}.rescanInterval, platform::seconds(10));
}

TEST_F(BLEManagerTest, ACentralRolePeerThatUnsubscribesIsLostAndTheLinkRestarts) {
  auto& a = world.add("a", kHigh, {0, 0});
  auto& b = world.add("b", kLow, {1, 0});
  startAll({&a, &b});
  // b's only peer is a, seen from its peripheral side.
  auto central = b.manager->connectedPeers()[0];
  central->setUserID(a.userID);  // as the handshake does
  a.delegate->clear();
  b.delegate->clear();

  // a leaves b's notifications: b hears an unsubscribe.
  auto aPeer = a.manager->connectedPeers()[0];
  aPeer->connectionType().peripheral()->peripheral->setNotifyValue(
      false, aPeer->connectionType().peripheral()->characteristic);
  world.settle();
  // The restarted links find each other again.
  EXPECT_THAT(b.events(), ElementsAre("disconnect a", "stop", "start", "connect central"));
  // a, told that notifying ended, dropped its peer too.
  EXPECT_THAT(a.events(), ElementsAre("disconnect b", "stop", "start", "connect b"));
}

TEST_F(BLEManagerTest, AServiceChangeThatRemovesTheKitsServiceDropsThePeer) {
  auto& a = world.add("a", kHigh, {0, 0});
  auto& b = world.add("b", kLow, {1, 0});
  startAll({&a, &b});
  a.delegate->clear();
  // Advertising again replaces b's service, which a, connected to it, sees as its service being
  // removed.
  b.manager->startAdvertising();  // removes the service and adds it again
  world.settle();
  // The restarted link finds b again.
  EXPECT_THAT(a.events(), ElementsAre("disconnect b", "stop", "start", "connect b"));
}

TEST_F(BLEManagerTest, ATimedOutPeerIsConnectedAgainWhileOthersRemain) {
  auto& a = world.add("a", kHigh, {0, 0});
  auto& b = world.add("b", kLow, {1, 0});
  auto& c = world.add("c", kMiddle, {0, 1});
  startAll({&a, &b, &c});
  ASSERT_EQ(a.peerCount(), 2u);
  auto before = a.delegate->connected();
  a.delegate->clear();

  // The time-out error leads a to reconnect to b at once; c keeps a's link running meanwhile.
  world.air.disconnect(a.env, b.env, bt::BluetoothError::make(bt::ErrorCode::connectionTimeout));
  world.settle();
  // b, which lost its last peer, restarted; a connected to it again without a new discovery.
  EXPECT_THAT(a.events(), ElementsAre("disconnect b", "connect b"));
  EXPECT_EQ(a.peerCount(), 2u);
  // The peer made again still knows b's user id and device type, though no new advertisement was
  // read.
  auto again = a.delegate->connected().back();
  EXPECT_EQ(again->userID(), b.userID);
  EXPECT_EQ(again->deviceType(), DeviceType::iOS);
  // b, restarted after losing its only peer, accepts a as its central again.
  EXPECT_THAT(b.events(), Contains("connect central"));
}

TEST_F(BLEManagerTest, ADisconnectWithAnotherErrorIsNotFollowedByAReconnection) {
  auto& a = world.add("a", kHigh, {0, 0});
  auto& b = world.add("b", kLow, {1, 0});
  auto& c = world.add("c", kMiddle, {0, 1});
  startAll({&a, &b, &c});
  a.delegate->clear();
  // With the scan stopped, b cannot come back through discovery either.
  a.manager->stopScanning();  // no rediscovery either
  world.air.disconnect(a.env, b.env, bt::BluetoothError::make(bt::ErrorCode::peripheralDisconnected));
  world.settle();
  // Only the loss is reported; no reconnection, stop or restart follows.
  EXPECT_THAT(a.events(), ElementsAre("disconnect b"));
  // c alone remains connected.
  EXPECT_EQ(a.peerCount(), 1u);
}

}  // namespace
}  // namespace veltrana
