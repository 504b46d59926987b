// Scenarios of devices on the simulated air, each a few lines of actions and
// the reports they must cause.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "AirTestKit.h"
#include "veltrana/platform/log/Logger.h"
#include "platform/log/CapturingLogHandler.h"

namespace veltrana::platform::bluetooth::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr auto kShortly = std::chrono::milliseconds(100);

// Keeps, in their original order, the events that begin with the prefix; rfind from position 0 can
// only match at the start, so "notified" keeps "notified b ping" but not "notifying b on", and
// "connected b" does not keep "disconnected b".
std::vector<std::string> filtered(const std::vector<std::string>& events, const std::string& prefix) {
  std::vector<std::string> kept;
  for (const auto& e : events)
    if (e.rfind(prefix, 0) == 0) kept.push_back(e);
  return kept;
}

// Pairs a test name with a body that drives a fresh AirWorld; the name becomes the parameterised
// test's suffix and what PrintTo prints, so it may use only letters, digits and underscores.
struct Scenario {
  const char* name;
  std::function<void(AirWorld&)> run;
};

// Each entry runs as its own parameterised test on its own AirWorld, so scenarios share no
// devices, time or faults.
const Scenario kScenarios[] = {
    {"DiscoveryOnlyInRangeAndByService",
     [](AirWorld& w) {
       // Only b (5 away) and other (5 away) are within range of a at the origin; far starts at 30.
       auto& a = w.add("a", {0, 0});
       auto& b = w.add("b", {5, 0});
       auto& far = w.add("far", {30, 0});
       auto& other = w.add("other", {0, 5});
       // The comma operator runs the four publishes in order; other advertises only kOtherService,
       // so a scan for the default service skips it.
       a.publish(), b.publish(), far.publish(), other.publish({kOtherService});
       a.scan();
       w.settle();
       EXPECT_THAT(a.discoveredNames(), ElementsAre("b"));  // not itself, not far, not another service
       // Moving far to 8 brings it into range, and the scan already running reports it with no new
       // scan call.
       w.air.place(far.env, {8, 0});
       w.settle();
       EXPECT_THAT(a.discoveredNames(), ElementsAre("b", "far"));  // each reported once per scan
       // A scan with an empty service list starts afresh and accepts any service, so b and far are
       // reported a second time and other for the first; earlier discoveries stay in the list.
       a.scan({});
       w.settle();
       EXPECT_THAT(a.discoveredNames(), ElementsAre("b", "b", "far", "far", "other"));
     }},

    {"ConnectDiscoverSubscribeWriteReadNotify",
     [](AirWorld& w) {
       auto& a = w.add("a");
       auto& b = w.add("b", {3, 0});
       // link takes the pair through discovery, connection, service and characteristic discovery
       // and subscription, in the order the next expectation lists.
       w.link(a, b);
       EXPECT_THAT(a.events(),
                   ElementsAre("central poweredOn", "peripheral poweredOn", "discovered b", "connected b",
                               "services b", "characteristics b", "notifying b on"));
       EXPECT_TRUE(b.saw("subscribed a"));
       a.write(b, toBytes("hello"));
       // Set before the read is issued, so b answers it with "pong".
       b.readAnswer = toBytes("pong");
       a.read(b);
       EXPECT_TRUE(b.notify(toBytes("ping")));
       w.settle();
       EXPECT_TRUE(b.saw("write request a hello"));
       EXPECT_TRUE(b.saw("read request a"));
       // The central tells the answer to its read from the notification.
       EXPECT_THAT(filtered(a.events(), "value"), ElementsAre("value b pong"));
       EXPECT_THAT(filtered(a.events(), "notified"), ElementsAre("notified b ping"));
       EXPECT_TRUE(a.saw("write acknowledged b"));
       // Fails if any report on either device was delivered off its main queue.
       EXPECT_TRUE(a.onMainQueueOnly());
       EXPECT_TRUE(b.onMainQueueOnly());
     }},

    {"TransfersOfOneConnectionArriveInOrderDespiteJitter",
     [](AirWorld& w) {
       auto& a = w.add("a");
       auto& b = w.add("b", {3, 0});
       // Widens the delay spread on this one link so that, without per-connection ordering, later
       // writes could overtake earlier ones.
       w.air.setLinkTiming(a.env, b.env, {std::chrono::milliseconds(5), std::chrono::milliseconds(80)});
       w.link(a, b);
       std::vector<std::string> expected;
       // All twenty writes are queued before any time passes, and expected is built in the same
       // order, so the equality below checks ordering, not just arrival.
       for (int i = 0; i < 20; ++i) {
         a.write(b, toBytes("w" + std::to_string(i)));
         expected.push_back("write request a w" + std::to_string(i));
       }
       w.settle();
       EXPECT_EQ(filtered(b.events(), "write request"), expected);
       EXPECT_EQ(a.count("write acknowledged b"), 20u);
     }},

    {"NotificationsMeetBackPressureThenTheReadyReport",
     [](AirWorld& w) {
       auto& a = w.add("a");
       auto& b = w.add("b", {3, 0});
       w.link(a, b);
       std::size_t sent = 0;
       while (b.notify(toBytes("n" + std::to_string(sent)))) ++sent;
       EXPECT_EQ(sent, w.air.options().transmitQueueCapacity);
       // The ready report is not given at the moment of refusal; it needs the queue to drain.
       EXPECT_FALSE(b.saw("ready"));
       w.settle();
       EXPECT_EQ(b.count("ready"), 1u);  // one report for the refusal
       EXPECT_TRUE(b.notify(toBytes("after")));
       w.settle();
       EXPECT_EQ(filtered(a.events(), "notified").size(), sent + 1);
       EXPECT_TRUE(a.saw("notified b after"));
       // Fills b's queue again without sending, so the next notification is refused.
       w.air.fillTransmitQueue(b.env);
       EXPECT_FALSE(b.notify(toBytes("full")));
       w.settle();
       EXPECT_EQ(b.count("ready"), 2u);
       // A refused update is dropped, not held for later.
       EXPECT_FALSE(a.saw("notified b full"));
     }},

    {"AHeldTransmitQueueRefusesEveryNotificationUntilReleased",
     [](AirWorld& w) {
       auto& a = w.add("a");
       auto& b = w.add("b", {3, 0});
       w.link(a, b);
       // Unlike fillTransmitQueue, the queue stays full however long time runs.
       w.air.holdTransmitQueueFull(b.env);
       EXPECT_FALSE(b.notify(toBytes("held")));
       w.settle();
       EXPECT_FALSE(b.saw("ready")) << "no room while held, however long";
       EXPECT_FALSE(b.notify(toBytes("still held")));
       w.air.holdTransmitQueueFull(b.env, false);
       w.settle();
       // Two notifications were refused while held, yet release yields a single ready report.
       EXPECT_EQ(b.count("ready"), 1u);
       EXPECT_TRUE(b.notify(toBytes("after")));
       w.settle();
       EXPECT_EQ(filtered(a.events(), "notified").size(), 1u);
       EXPECT_TRUE(a.saw("notified b after"));
     }},

    {"MtuIsAgreedAtConnectionAndLimitsNotificationsNotWrites",
     [](AirWorld& w) {
       auto& a = w.add("a");
       auto& b = w.add("b", {3, 0});
       // Set before link so the connection agrees on 23.
       w.air.setMtu(a.env, b.env, 23);
       w.link(a, b);
       CapturingLogHandler log;
       // Captures b's log to check the text of the length refusal.
       b.env.logger().setHandler(log.handler());
       auto peripheral = a.peripheralOf(b);
       // Writes with response allow 512 bytes whatever the MTU.
       EXPECT_EQ(peripheral->maximumWriteValueLength(WriteType::withResponse), 512u);  // long writes
       // 20 is the agreed 23 less the 3-byte attribute header of a notification.
       EXPECT_EQ(b.subscribers().at(0)->maximumUpdateValueLength(), 20u);
       w.air.setMtu(a.env, b.env, 185);  // the live connection keeps its MTU
       // setMtu changes only what later connections agree; the live one stays at 23.
       EXPECT_EQ(w.air.connectionMtu(a.env, b.env), 23);
       EXPECT_EQ(b.subscribers().at(0)->maximumUpdateValueLength(), 20u);
       // 513 bytes is one over the 512 limit and is refused with an error, while the 21-byte write
       // after it, above the notification limit, still goes through.
       a.write(b, Bytes(513, 'x'));
       a.write(b, Bytes(21, 'y'));
       // 21 bytes is one over the 20 a subscriber can receive, so notify refuses it.
       EXPECT_FALSE(b.notify(Bytes(21, 'z')));
       EXPECT_TRUE(b.notify(Bytes(20, 'z')));
       w.settle();
       EXPECT_TRUE(a.saw("write acknowledged b error att 13"));
       EXPECT_THAT(filtered(b.events(), "write request"),
                   ElementsAre("write request a " + std::string(21, 'y')));
       EXPECT_THAT(filtered(a.events(), "notified"), ElementsAre("notified b " + std::string(20, 'z')));
       EXPECT_FALSE(b.saw("ready"));  // a refused length owes no ready report
       EXPECT_TRUE(
           log.contains("Update refused: 21 bytes exceed the 20 bytes a subscribed central can receive"));
       // 22 is one below the 23 accepted above and throws.
       EXPECT_THROW(w.air.setMtu(a.env, b.env, 22), std::invalid_argument);
       EXPECT_THROW(w.air.setMaximumMtu(a.env, 518), std::invalid_argument);
     }},

    {"TimeoutDisconnectThenReconnectByIdentifier",
     [](AirWorld& w) {
       auto& a = w.add("a");
       auto& b = w.add("b", {3, 0});
       w.link(a, b);
       // Ends the link as a time-out would; the central's report carries bluetooth error 6.
       w.air.disconnect(a.env, b.env);
       w.settle();
       EXPECT_TRUE(a.saw("disconnected b error bluetooth 6"));
       EXPECT_TRUE(b.saw("unsubscribed a"));
       EXPECT_THAT(b.subscribers(), IsEmpty());
       // Only the identifier the central has met is resolved; the random one yields nothing.
       auto known = a.central->retrievePeripherals({w.air.identifier(b.env), Uuid::random()});
       ASSERT_EQ(known.size(), 1u);
       EXPECT_EQ(known[0], a.peripheralOf(b));  // the same object as before
       EXPECT_EQ(known[0]->state(), PeripheralState::disconnected);
       // Clears a's events so the expectation below sees only the reconnection.
       a.clearEvents();
       a.central->connect(known[0]);
       w.settle();
       // Reconnecting skips discovery but repeats service and characteristic discovery and the
       // subscription.
       EXPECT_THAT(a.events(),
                   ElementsAre("connected b", "services b", "characteristics b", "notifying b on"));
     }},

    {"PeripheralPowersOffAndOn",
     [](AirWorld& w) {
       auto& a = w.add("a");
       auto& b = w.add("b", {3, 0});
       w.link(a, b);
       a.clearEvents(), b.clearEvents();
       w.air.setPower(b.env, false);
       // Setting the same power state twice must not report twice.
       w.air.setPower(b.env, false);  // no change: no second report
       // Long enough for b's own reports, well short of the supervision time-out a needs.
       w.run(kShortly);
       EXPECT_THAT(b.events(), ElementsAre("central poweredOff", "peripheral poweredOff"));
       EXPECT_FALSE(b.peripheralManager->isAdvertising());
       EXPECT_THAT(a.events(), IsEmpty());  // the loss takes the supervision time-out
       // Only after the supervision time-out does a learn that b is gone.
       w.run(w.air.options().supervisionTimeout);
       EXPECT_THAT(a.events(), ElementsAre("disconnected b error bluetooth 6"));
       w.air.setPower(b.env, true);
       w.run(kShortly);
       // The off report from before and the on report from now; nothing else from b's central.
       EXPECT_THAT(filtered(b.events(), "central"), ElementsAre("central poweredOff", "central poweredOn"));
       b.publish();  // services and advertising do not survive a power cycle
       a.scan();
       w.settle();
       EXPECT_TRUE(a.saw("notifying b on"));
     }},

    {"CentralPoweringOffEndsItsConnectionsSilently",
     [](AirWorld& w) {
       auto& a = w.add("a");
       auto& b = w.add("b", {3, 0});
       w.link(a, b);
       a.clearEvents();
       // Powering off a's own radio ends the link without a disconnect report, as the expectation
       // below shows.
       w.air.setPower(a.env, false);
       w.settle();
       EXPECT_THAT(a.events(), ElementsAre("central poweredOff", "peripheral poweredOff"));
       EXPECT_EQ(a.peripheralOf(b)->state(), PeripheralState::disconnected);
       // Power loss also stops a's scan.
       EXPECT_FALSE(a.central->isScanning());
       EXPECT_TRUE(b.saw("unsubscribed a"));
     }},

    {"AuthorisationDecidesTheFirstState",
     [](AirWorld& w) {
       // Each authorization paired with the first central state it must lead to.
       const std::pair<Authorization, const char*> cases[] = {
           {Authorization::notDetermined, "central poweredOn"},
           {Authorization::allowedAlways, "central poweredOn"},
           {Authorization::restricted, "central unauthorized"},
           {Authorization::denied, "central unauthorized"},
       };
       int i = 0;
       for (auto [authorization, first] : cases) {
         // The empty position places the device at the default spot; only the authorization
         // differs.
         auto& n = w.add("n" + std::to_string(i++), {}, authorization);
         // The filter drops peripheral-manager reports; on failure the authorization's name is
         // printed.
         EXPECT_THAT(filtered(n.events(), "central"), ElementsAre(first)) << toString(authorization);
       }
       // Asking on the first manager grants the request.
       EXPECT_EQ(bluetooth::authorization(w["n0"].env), Authorization::allowedAlways);
     }},

    {"AuthorisationDeniedLater",
     [](AirWorld& w) {
       auto& a = w.add("a");
       auto& b = w.add("b", {3, 0});
       w.link(a, b);
       // Revoking authorization on a live link ends it, as b's unsubscribe shows.
       w.air.setAuthorization(a.env, Authorization::denied);
       w.settle();
       EXPECT_TRUE(a.saw("central unauthorized"));
       EXPECT_TRUE(a.saw("peripheral unauthorized"));
       EXPECT_TRUE(b.saw("unsubscribed a"));
       EXPECT_EQ(bluetooth::authorization(a.env), Authorization::denied);
       a.scan();
       // An unauthorized central refuses to scan.
       EXPECT_FALSE(a.central->isScanning());
     }},

    {"CutLinkLosesTheConnectionUntilRestored",
     [](AirWorld& w) {
       auto& a = w.add("a");
       auto& b = w.add("b", {3, 0});
       w.link(a, b);
       a.clearEvents();
       // Cuts the link while the connection still exists; the write below goes into it.
       w.air.cutLink(a.env, b.env);
       a.write(b, toBytes("lost"));  // sent into the lost link: never answered
       w.settle();
       EXPECT_THAT(a.events(), ElementsAre("disconnected b error bluetooth 6"));
       EXPECT_FALSE(b.saw("write request a lost"));
       EXPECT_TRUE(b.saw("unsubscribed a"));
       // With the link cut, even a fresh scan cannot see b.
       a.scan();
       w.settle();
       EXPECT_FALSE(a.saw("discovered b"));
       // Restoring the link lets the running scan discover b, and the node goes on to connect and
       // subscribe with no further call.
       w.air.addLink(a.env, b.env);
       w.settle();
       EXPECT_TRUE(a.saw("discovered b"));
       EXPECT_TRUE(a.saw("notifying b on"));
     }},

    {"TwentyInALineEachSeeOnlyTheirNeighbours",
     [](AirWorld& w) {
       // At 0.8 of the range each node hears its immediate neighbours (0.8 away) but not the next
       // ones (1.6 away).
       const double spacing = w.air.options().range * 0.8;
       // Names are padded to two digits, n00 to n19.
       auto name = [](int i) { return std::string(i < 10 ? "n0" : "n") + std::to_string(i); };
       for (int i = 0; i < 20; ++i) w.add(name(i), {i * spacing, 0});
       for (int i = 0; i < 20; ++i) w[name(i)].publish(), w[name(i)].scan();
       w.settle();
       for (int i = 0; i < 20; ++i) {
         std::vector<std::string> expected;
         // The two end nodes have one neighbour each; the others expect the lower then the higher
         // name.
         if (i > 0) expected.push_back(name(i - 1));
         if (i < 19) expected.push_back(name(i + 1));
         EXPECT_EQ(w[name(i)].discoveredNames(), expected) << name(i);
       }
     }},

    {"WriteFaultsFailOrLoseOneWrite",
     [](AirWorld& w) {
       auto& a = w.add("a");
       auto& b = w.add("b", {3, 0});
       w.link(a, b);
       // The next write from a fails with attribute error 14 before reaching b.
       w.air.failNextWrite(a.env);
       a.write(b, toBytes("one"));
       w.settle();
       EXPECT_TRUE(a.saw("write acknowledged b error att 14"));
       EXPECT_FALSE(b.saw("write request a one"));
       // From now on b answers write requests with this error instead of success.
       b.writeResult = AttError::unlikelyError;
       a.write(b, toBytes("three"));
       w.settle();
       // count matches the whole event, so error acknowledgements do not count here.
       EXPECT_EQ(a.count("write acknowledged b"), 0u);
       EXPECT_EQ(a.count("write acknowledged b error att 14"),
                 2u);  // the fault, then the peripheral's answer
       // A lost acknowledgement leaves the request outstanding: the next one
       // waits behind it until the transaction time-out ends the connection.
       w.air.dropNextWriteAcknowledgement(a.env);
       a.write(b, toBytes("two"));
       a.write(b, toBytes("after"));
       w.settle();
       EXPECT_TRUE(b.saw("write request a two"));
       // The outstanding "two" keeps "after" queued behind it.
       EXPECT_FALSE(b.saw("write request a after"));
       EXPECT_EQ(a.count("write acknowledged b error att 14"), 2u);
       EXPECT_FALSE(a.saw("disconnected b error bluetooth 6"));
       // The transaction time-out ends the connection, and the queued write is never delivered.
       w.run(w.air.options().transactionTimeout);
       EXPECT_TRUE(a.saw("disconnected b error bluetooth 6"));
       EXPECT_TRUE(b.saw("unsubscribed a"));
       EXPECT_FALSE(b.saw("write request a after"));
     }},

    {"EachRequestIsAnsweredOnce",
     [](AirWorld& w) {
       auto& a = w.add("a");
       auto& b = w.add("b", {3, 0});
       // With no preset answer, b leaves write requests unanswered so the test can respond by
       // hand.
       b.writeResult.reset();
       w.link(a, b);
       a.write(b, toBytes("x"));
       w.settle();
       auto request = b.lastWriteRequest();
       ASSERT_TRUE(request);
       EXPECT_EQ(request->characteristic(), b.characteristic);
       b.peripheralManager->respond(request, AttError::success);
       // A second response to the same request is ignored; the central sees only the first.
       b.peripheralManager->respond(request, AttError::unlikelyError);
       w.settle();
       EXPECT_THAT(filtered(a.events(), "write acknowledged"), ElementsAre("write acknowledged b"));
     }},

    {"AdvertisingOutcomes",
     [](AirWorld& w) {
       auto& b = w.add("b");
       b.publish();
       w.settle();
       EXPECT_TRUE(b.peripheralManager->isAdvertising());
       // Starting while already advertising fails with bluetooth error 9.
       b.peripheralManager->startAdvertising({});
       b.peripheralManager->stopAdvertising();
       // Makes the next start fail with bluetooth error 0, so advertising stays off.
       w.air.failNextAdvertisingStart(b.env);
       b.peripheralManager->startAdvertising({});
       w.settle();
       EXPECT_THAT(
           filtered(b.events(), "advertising"),
           ElementsAre("advertising", "advertising error bluetooth 9", "advertising error bluetooth 0"));
       EXPECT_FALSE(b.peripheralManager->isAdvertising());
     }},

    {"RemovedServiceIsReportedToConnectedCentrals",
     [](AirWorld& w) {
       auto& a = w.add("a");
       auto& b = w.add("b", {3, 0});
       w.link(a, b);
       // Removing the service invalidates it on connected centrals, clears their subscriptions and
       // turns notification off.
       b.peripheralManager->remove(b.service);
       w.settle();
       EXPECT_TRUE(a.saw("modified services b 1"));
       EXPECT_THAT(*a.peripheralOf(b)->services(), IsEmpty());
       EXPECT_FALSE(a.characteristicOf(b)->isNotifying());
       EXPECT_THAT(b.subscribers(), IsEmpty());
       a.write(b, toBytes("x"));  // through the stale characteristic
       w.settle();
       // A write through the removed characteristic gets attribute error 10.
       EXPECT_TRUE(a.saw("write acknowledged b error att 10"));
     }},

    {"ConnectionAttemptWaitsForAnAdvertiserAndFailsOnALostLink",
     [](AirWorld& w) {
       auto& a = w.add("a");
       auto& b = w.add("b", {3, 0});
       b.publish();
       a.scan();
       w.settle();
       auto peripheral = a.peripheralOf(b);
       // Without an advertiser the connection attempt stays pending rather than failing.
       b.peripheralManager->stopAdvertising();
       a.central->connect(peripheral);
       w.settle();
       EXPECT_EQ(peripheral->state(), PeripheralState::connecting);
       // Advertising again lets the pending attempt complete.
       b.peripheralManager->startAdvertising({});
       w.settle();
       EXPECT_EQ(peripheral->state(), PeripheralState::connected);
       a.central->cancelPeripheralConnection(peripheral);
       w.settle();
       EXPECT_EQ(peripheral->state(), PeripheralState::disconnected);
       // The link is cut before the attempt can complete, so it fails with bluetooth error 10 and
       // never connects.
       a.central->connect(peripheral);
       w.air.cutLink(a.env, b.env);
       w.settle();
       // Only the connection from before the cancel; the second attempt adds none.
       EXPECT_THAT(filtered(a.events(), "connected b"), ElementsAre("connected b"));
       EXPECT_TRUE(a.saw("disconnected b"));
       EXPECT_TRUE(a.saw("failed to connect b error bluetooth 10"));
       EXPECT_EQ(peripheral->state(), PeripheralState::disconnected);
     }},

    {"OperationsWithoutAConnectionAreRefused",
     [](AirWorld& w) {
       auto& a = w.add("a");
       auto& b = w.add("b", {3, 0});
       w.link(a, b);
       // Cancels the connection so that the write and read below find none.
       a.central->cancelPeripheralConnection(a.peripheralOf(b));
       w.settle();
       a.clearEvents();
       a.write(b, toBytes("x"));
       a.read(b);
       w.settle();
       EXPECT_THAT(a.events(),
                   ElementsAre("write acknowledged b error bluetooth 3", "read failed b error bluetooth 3"));
     }},

    {"DestroyedCentralManagerEndsItsConnections",
     [](AirWorld& w) {
       auto& a = w.add("a");
       auto& b = w.add("b", {3, 0});
       w.link(a, b);
       // Destroying the manager alone ends its connections; b is unsubscribed and the air counts
       // none.
       a.central.reset();
       w.settle();
       EXPECT_TRUE(b.saw("unsubscribed a"));
       EXPECT_EQ(w.air.statistics().connections, 0u);
     }},
};

// gtest prints the scenario's name in failure messages instead of its raw bytes.
void PrintTo(const Scenario& scenario, std::ostream* os) {
  *os << scenario.name;
}

class AirScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(AirScenario, Runs) {
  // A new world for each scenario, so faults and clocks never carry over.
  AirWorld world;
  GetParam().run(world);
}

// Names each instance after its scenario, e.g. Simulated/AirScenario.Runs/AdvertisingOutcomes.
INSTANTIATE_TEST_SUITE_P(Simulated, AirScenario, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

// The same seeds give the same run, to the millisecond.
TEST(AirDeterminism, SameSeedSameRun) {
  // Builds the same world from seed 42 each time; stamped events carry their time, so equal runs
  // must match to the millisecond.
  auto run = [] {
    AirWorld w({}, 42);
    std::vector<std::string> all;
    for (int i = 0; i < 6; ++i) w.add("n" + std::to_string(i), {i * 4.0, 0}).stampEvents = true;
    // Even-indexed nodes connect on discovery, so the run includes connections as well as
    // discovery.
    for (int i = 0; i < 6; ++i) w["n" + std::to_string(i)].autoConnect = i % 2 == 0;
    for (int i = 0; i < 6; ++i) w["n" + std::to_string(i)].publish(), w["n" + std::to_string(i)].scan();
    w.settle();
    for (int i = 0; i < 6; ++i)
      for (const auto& e : w["n" + std::to_string(i)].events()) all.push_back(std::to_string(i) + e);
    return all;
  };
  auto first = run();
  // Guards against two equal but nearly empty runs passing.
  EXPECT_GT(first.size(), 30u);
  EXPECT_EQ(first, run());
}

// Environments that never joined an air (production) share the process's one.
TEST(AirShared, EnvironmentsThatNeverJoinedHearEachOther) {
  veltrana::testing::SimulatedWorld world;
  auto names = std::make_shared<Names>();
  auto a = std::make_shared<Node>("a", world.addDevice("a"), names);
  auto b = std::make_shared<Node>("b", world.addDevice("b"), names);
  a->start(), b->start();
  (*names)[Adapter::of(a->env)->identifier()] = "a";
  (*names)[Air::shared().identifier(b->env)] = "b";
  // Lets both devices power on before publishing and scanning.
  world.runtime().runUntilIdle();
  b->publish();
  a->scan();
  // Advances the simulated clock by one second; no real time passes.
  world.runtime().advance(seconds(1));
  EXPECT_TRUE(a->saw("discovered b"));
}

TEST(AirControls, RefuseDevicesOfAnotherAir) {
  AirWorld w;
  auto& a = w.add("a");
  Air other;
  // Controls reject a device that belongs to another air.
  EXPECT_THROW(other.setPower(a.env, false), std::invalid_argument);
  // A device already in one air cannot join another.
  EXPECT_THROW(other.join(a.env), std::logic_error);
  // Unauthorized cannot be set as a plain state even on the device's own air; the authorization
  // scenarios reach it through setAuthorization.
  EXPECT_THROW(w.air.setState(a.env, ManagerState::unauthorized), std::invalid_argument);
}

}  // namespace
}  // namespace veltrana::platform::bluetooth::testing
