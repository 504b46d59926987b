// The air's link rules as a real radio has them: one ATT request at a time,
// one exchange per connection event, the transaction time-out, the MTU
// agreed at connection, long values, the notification budget, re-discovery,
// legacy advertising and the faults tests can inject.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "AirTestKit.h"

namespace veltrana::platform::bluetooth::testing {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;

// 30 ms per connection event, the unit in which steady() times are counted.
constexpr auto kInterval = milliseconds(30);

// An air whose connection events come exactly on time, so times can be counted in intervals.
AirOptions steady() {
  AirOptions options;
  options.timing = {kInterval, Duration::zero()};
  return options;
}

// The virtual times (ms) at which the node saw the event (it must stamp its events).
std::vector<long> timesOf(const Node& node, const std::string& event) {
  // Events look like "[<ms>] <event>"; for example, "[120] write acknowledged b" yields 120.
  // Unstamped events, and ones with other text after the stamp, are skipped.
  std::vector<long> times;
  for (const auto& e : node.events()) {
    auto close = e.find("] ");
    if (e.rfind("[", 0) == 0 && close != std::string::npos && e.substr(close + 2) == event)
      times.push_back(std::stol(e.substr(1, close - 1)));
  }
  return times;
}

long nowMs(AirWorld& w) {
  return std::chrono::duration_cast<milliseconds>(w.world.runtime().clock().uptime()).count();
}

std::uint64_t exchangesOf(AirWorld& w, Node& central, Node& peripheral) {
  // 0 when the two have no connection.
  return w.air.connectionExchanges(central.env, peripheral.env).value_or(0);
}

// --- One request at a time, one exchange per event

TEST(AirBearer, HundredWritesTakeHundredConnectionEvents) {
  AirWorld w(steady());
  auto& a = w.add("a");
  auto& b = w.add("b", {3, 0});
  w.link(a, b);
  a.stampEvents = true;
  auto before = exchangesOf(w, a, b);
  long start = nowMs(w);
  // Each write waits for its answer, so 100 writes take one event each. The last acknowledgement
  // lands 99 to 100 intervals (2970 to 3000 ms) after the start, every gap is exactly 30 ms, and
  // the ideal time for 100 two-byte writes is 100 intervals.
  for (int i = 0; i < 100; ++i) a.write(b, toBytes("w" + std::to_string(i)));
  w.run(seconds(5));
  auto acks = timesOf(a, "write acknowledged b");
  ASSERT_EQ(acks.size(), 100u);
  EXPECT_EQ(exchangesOf(w, a, b) - before, 100u);
  EXPECT_GE(acks.back() - start, 99 * kInterval.count());
  EXPECT_LE(acks.back() - start, 100 * kInterval.count());
  for (std::size_t i = 1; i < acks.size(); ++i) EXPECT_EQ(acks[i] - acks[i - 1], kInterval.count()) << i;
  EXPECT_EQ(w.air.idealTransferTime(a.env, b.env, Air::Transfer::writes, std::vector<std::size_t>(100, 2)),
            kInterval * 100);
}

TEST(AirBearer, ALaterRequestWaitsForTheAnswerButNotificationsDoNot) {
  AirWorld w(steady());
  auto& a = w.add("a");
  auto& b = w.add("b", {3, 0});
  w.link(a, b);
  b.writeResult.reset();  // the peripheral answers by hand
  a.write(b, toBytes("first"));
  a.write(b, toBytes("second"));
  a.read(b);
  w.settle();
  EXPECT_THAT(b.events(), ::testing::Contains("write request a first"));
  // The second write and the read wait behind the unanswered first write.
  EXPECT_FALSE(b.saw("write request a second"));
  EXPECT_FALSE(b.saw("read request a"));
  // A notification needs no answer, so it travels while the write is pending.
  EXPECT_TRUE(b.notify(toBytes("meanwhile")));
  w.settle();
  EXPECT_TRUE(a.saw("notified b meanwhile"));
  b.peripheralManager->respond(b.lastWriteRequest(), AttError::success);
  w.settle();
  EXPECT_TRUE(b.saw("write request a second"));
  EXPECT_FALSE(b.saw("read request a"));  // still behind the unanswered second write
  b.peripheralManager->respond(b.lastWriteRequest(), AttError::success);
  w.settle();
  EXPECT_TRUE(b.saw("read request a"));
  EXPECT_EQ(a.count("write acknowledged b"), 2u);
}

// --- The transaction time-out

TEST(AirBearer, AnUnansweredRequestEndsTheLinkAfterTheTransactionTimeout) {
  // Tried at 30 and at 5 seconds. 100 ms before the time-out nothing has happened; 100 ms after
  // it, the central reports the disconnect and the peripheral has lost its subscriber.
  for (auto timeout : {seconds(30), seconds(5)}) {
    SCOPED_TRACE(timeout.count());
    AirOptions options;
    options.transactionTimeout = timeout;
    AirWorld w(options);
    auto& a = w.add("a");
    auto& b = w.add("b", {3, 0});
    w.link(a, b);
    w.air.stallAttServer(b.env);
    a.write(b, toBytes("x"));
    w.run(timeout - milliseconds(100));
    EXPECT_FALSE(a.saw("write acknowledged b"));
    EXPECT_FALSE(a.saw("disconnected b error bluetooth 6"));
    w.run(milliseconds(200));
    EXPECT_TRUE(a.saw("disconnected b error bluetooth 6"));
    EXPECT_TRUE(b.saw("unsubscribed a"));
    EXPECT_EQ(w.air.statistics().connections, 0u);
  }
}

TEST(AirBearer, AStallTowardOneCentralLeavesTheOthersServed) {
  AirWorld w;
  auto& a = w.add("a");
  auto& b = w.add("b", {3, 0});
  auto& c = w.add("c", {0, 3});
  w.link(a, b);
  w.link(c, b);
  // Only b's answers to c stall, so a's write to the same peripheral is still answered.
  w.air.stallAttServer(b.env, c.env);
  a.write(b, toBytes("from a"));
  c.write(b, toBytes("from c"));
  w.run(w.air.options().transactionTimeout + seconds(1));
  EXPECT_TRUE(a.saw("write acknowledged b"));
  EXPECT_FALSE(a.saw("disconnected b error bluetooth 6"));
  EXPECT_TRUE(c.saw("disconnected b error bluetooth 6"));
  EXPECT_FALSE(b.saw("write request c from c"));
  // With the stall lifted, c reconnects and subscribes again.
  w.air.stallAttServer(b.env, c.env, false);
  c.clearEvents();
  c.central->connect(c.peripheralOf(b));
  w.settle();
  EXPECT_TRUE(c.saw("notifying b on"));
}

// --- The MTU

TEST(AirBearer, TheMtuIsTheSmallerMaximumAgreedOnceAtConnection) {
  struct Case {
    int central, peripheral, agreed;
  };
  // The agreed MTU is the smaller maximum: 100 against 247 gives 100, and 517 against 23 gives 23.
  for (auto [central, peripheral, agreed] : {Case{185, 185, 185}, Case{100, 247, 100}, Case{517, 23, 23}}) {
    AirWorld w;
    auto& a = w.add("a");
    auto& b = w.add("b", {3, 0});
    w.air.setMaximumMtu(a.env, central);
    w.air.setMaximumMtu(b.env, peripheral);
    w.link(a, b);
    EXPECT_EQ(w.air.connectionMtu(a.env, b.env), agreed);
    // A notification can carry MTU - 3 bytes, for example 182 at 185.
    EXPECT_EQ(b.subscribers().at(0)->maximumUpdateValueLength(), static_cast<std::size_t>(agreed - 3));
    // The MTU exchange, then service and characteristic discovery and the subscription.
    EXPECT_EQ(exchangesOf(w, a, b), 4u);
    w.air.setMaximumMtu(a.env, 517);
    w.air.setMaximumMtu(b.env, 517);
    EXPECT_EQ(w.air.connectionMtu(a.env, b.env), agreed);  // fixed for the connection's life
  }
}

// --- Long values

TEST(AirBearer, A512ByteWriteTravelsAsPreparedWritesAndArrivesWhole) {
  struct Case {
    int mtu;
    std::uint64_t exchanges;  // prepared writes of MTU - 5 bytes and an execute, or one write
  };
  // At MTU 23, 512 bytes need 29 prepared writes of 18 bytes plus an execute, 30 exchanges. At 185
  // they need 3 of 180 plus an execute, 4 exchanges. At 517 the value fits one write.
  for (auto [mtu, exchanges] : {Case{23, 30}, Case{185, 4}, Case{517, 1}}) {
    SCOPED_TRACE(mtu);
    AirWorld w(steady());
    auto& a = w.add("a");
    auto& b = w.add("b", {3, 0});
    w.air.setMtu(a.env, b.env, mtu);
    w.link(a, b);
    a.stampEvents = true;
    auto before = exchangesOf(w, a, b);
    Bytes value(512, 0);
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(i);
    long start = nowMs(w);
    a.write(b, value);
    w.settle();
    EXPECT_EQ(exchangesOf(w, a, b) - before, exchanges);
    ASSERT_EQ(b.count("write request a " + veltrana::toString(value)), 1u);
    EXPECT_EQ(b.lastWriteRequest()->value(), value);
    auto acks = timesOf(a, "write acknowledged b");
    ASSERT_EQ(acks.size(), 1u);
    // The acknowledgement comes within the interval of the last of those exchanges.
    EXPECT_GE(acks[0] - start, static_cast<long>(exchanges - 1) * kInterval.count());
    EXPECT_LE(acks[0] - start, static_cast<long>(exchanges) * kInterval.count());
    EXPECT_EQ(w.air.idealTransferTime(a.env, b.env, Air::Transfer::writes, {512}), kInterval * exchanges);
  }
}

TEST(AirBearer, AReadResponseCarriesMtuLessOneBytesThenReadBlobs) {
  struct Case {
    std::size_t length;
    std::uint64_t exchanges;
  };
  // At MTU 185 a response carries 184 bytes; a full one asks for more.
  for (auto [length, exchanges] : {Case{183, 1}, Case{184, 2}, Case{512, 3}}) {
    SCOPED_TRACE(length);
    AirWorld w(steady());
    auto& a = w.add("a");
    auto& b = w.add("b", {3, 0});
    w.link(a, b);
    // 183 bytes fit one response. 184 fill it, so a blob read follows and brings nothing more, 2
    // exchanges. 512 arrive as 184, 184 and 144, 3 exchanges.
    b.readAnswer = Bytes(length, 'r');
    auto before = exchangesOf(w, a, b);
    a.read(b);
    w.settle();
    EXPECT_EQ(b.count("read request a"), 1u);  // the peripheral manager is asked once
    EXPECT_TRUE(a.saw("value b " + std::string(length, 'r')));
    EXPECT_EQ(exchangesOf(w, a, b) - before, exchanges);
    EXPECT_EQ(w.air.idealTransferTime(a.env, b.env, Air::Transfer::reads, {length}), kInterval * exchanges);
  }
  AirWorld w;
  auto& a = w.add("a");
  auto& b = w.add("b", {3, 0});
  w.link(a, b);
  // One byte past 512 makes the read fail with the ATT error the event names.
  b.readAnswer = Bytes(513, 'r');
  a.read(b);
  w.settle();
  EXPECT_TRUE(a.saw("read failed b error att 13"));
}

// --- Notifications

TEST(AirBearer, NotificationsFillEachEventUpToItsPacketBudget) {
  for (std::size_t budget : {1u, 4u}) {
    SCOPED_TRACE(budget);
    AirOptions options = steady();
    options.packetsPerEvent = budget;
    AirWorld w(options);
    auto& a = w.add("a");
    auto& b = w.add("b", {3, 0});
    w.link(a, b);
    a.stampEvents = true;
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(b.notify(toBytes("n")));
    w.settle();
    auto times = timesOf(a, "notified b n");
    ASSERT_EQ(times.size(), 8u);
    std::map<long, std::size_t> perEvent;
    for (long t : times) ++perEvent[t];
    // Notifications sent in one event share its stamp, so grouping by time counts events. At a
    // budget of 1, 8 notifications take 8 events; at a budget of 4, they take 2 events of 4.
    EXPECT_EQ(perEvent.size(), 8 / budget);
    for (const auto& [time, count] : perEvent) EXPECT_EQ(count, budget) << time;
    EXPECT_EQ(
        w.air.idealTransferTime(a.env, b.env, Air::Transfer::notifications, std::vector<std::size_t>(8, 1)),
        kInterval * static_cast<std::int64_t>(8 / budget));
  }
}

// --- Timing

TEST(AirBearer, LowLatencyShortensTheInterval) {
  AirWorld w(steady());
  auto& a = w.add("a");
  auto& b = w.add("b", {3, 0});
  w.link(a, b);
  EXPECT_EQ(w.air.connectionTiming(a.env, b.env)->connectionInterval,
            w.air.options().timing.connectionInterval);
  // Asking for low latency on the subscribed central switches the link to lowLatencyInterval.
  b.peripheralManager->setDesiredConnectionLatency(ConnectionLatency::low, b.subscribers().at(0));
  EXPECT_EQ(w.air.connectionTiming(a.env, b.env)->connectionInterval, w.air.options().lowLatencyInterval);
  EXPECT_FALSE(w.air.connectionTiming(b.env, a.env)) << "no connection the other way";
  EXPECT_EQ(w.air.idealTransferTime(a.env, b.env, Air::Transfer::writes, {10, 10}),
            2 * w.air.options().lowLatencyInterval);
  a.stampEvents = true;
  for (int i = 0; i < 10; ++i) a.write(b, toBytes("x"));
  w.settle();
  auto acks = timesOf(a, "write acknowledged b");
  ASSERT_EQ(acks.size(), 10u);
  // Ten writes span nine intervals; the 15 ms per interval is the low-latency interval this test
  // expects from the default options.
  EXPECT_EQ(acks.back() - acks.front(), 9 * 15);
}

// The radio draws from its own seeds: a device that uses more randomness
// elsewhere does not move the timing of its link.
TEST(AirBearer, RadioTimingDoesNotDependOnOtherRandomness) {
  // Builds the same world each time, differing only in extra draws from the device's general
  // random source before the link settles.
  auto run = [](int extraDraws) {
    AirWorld w;
    auto& a = w.add("a");
    auto& b = w.add("b", {3, 0});
    a.stampEvents = true;
    b.publish();
    a.autoConnect = true;
    a.scan();
    for (int i = 0; i < extraDraws; ++i) a.env.random().uniform(1000);
    w.settle();
    for (int i = 0; i < 5; ++i) a.write(b, toBytes("x"));
    w.settle();
    return a.events();
  };
  auto first = run(0);
  // The events, time stamps included, must match exactly.
  EXPECT_EQ(first, run(17));
  EXPECT_THAT(first, ::testing::Contains(::testing::HasSubstr("write acknowledged b")));
}

// --- Discovery

TEST(AirDiscovery, ADeviceIsReportedAgainOnlyAfterALongAbsence) {
  AirWorld w;
  auto& a = w.add("a");
  auto& b = w.add("b", {3, 0});
  b.publish();
  a.scan();
  w.settle();
  EXPECT_EQ(a.count("discovered b"), 1u);
  // Moves b out of reach for the given time, then back, and lets the scan catch up.
  auto away = [&](Duration absence) {
    w.air.place(b.env, {50, 0});
    w.run(absence);
    w.air.place(b.env, {3, 0});
    w.settle();
  };
  // An absence shorter than the rediscovery interval brings no new report; a longer one brings
  // exactly one.
  away(w.air.options().rediscoveryInterval - seconds(1));
  EXPECT_EQ(a.count("discovered b"), 1u);
  away(w.air.options().rediscoveryInterval + seconds(1));
  EXPECT_EQ(a.count("discovered b"), 2u);
  w.settle();
  EXPECT_EQ(a.count("discovered b"), 2u);  // not again while it stays
}

TEST(AirDiscovery, AdvertisementsAreCutToALegacyPacketAndScanResponse) {
  struct Case {
    std::string name;
    std::vector<BluetoothUuid> services;
    std::size_t heard;  // characters of the name that arrive
  };
  const Case cases[] = {
      {"short", {kService}, 5},
      {std::string(29, 'f'), {kService}, 29},
      {std::string(40, 'n'), {kService}, 29},                   // the scan response holds 29 characters
      {std::string(40, 'm'), {kService, kCharacteristic}, 11},  // the second identifier fills the response
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AirWorld w;
    const std::string& name = c.name;
    auto& a = w.add("a");
    auto& b = w.add(name, {3, 0});
    b.publish(c.services);
    a.scan({});
    w.settle();
    ASSERT_EQ(a.discoveredNames().size(), 1u);
    // The name that arrives is the published name cut to the number of characters the case gives.
    EXPECT_EQ(a.discoveredNames()[0], name.substr(0, c.heard));
  }
}

// --- Faults

struct Fault {
  const char* name;
  // Sets up one failure before the link is made; expected is the central event that shows the
  // failure.
  std::function<void(AirWorld&, Node& a, Node& b)> arm;
  const char* expected;  // an event of the central
};

const Fault kFaults[] = {
    {"Connect", [](AirWorld& w, Node& a, Node&) { w.air.failNextConnect(a.env); },
     "failed to connect b error bluetooth 10"},
    {"ConnectToOne", [](AirWorld& w, Node& a, Node& b) { w.air.failNextConnect(a.env, b.env); },
     "failed to connect b error bluetooth 10"},
    {"ServiceDiscovery", [](AirWorld& w, Node& a, Node&) { w.air.failNextServiceDiscovery(a.env); },
     "services b error att 14"},
    {"CharacteristicDiscovery",
     [](AirWorld& w, Node& a, Node& b) { w.air.failNextCharacteristicDiscovery(a.env, b.env); },
     "characteristics b error att 14"},
    {"Subscribe", [](AirWorld& w, Node& a, Node&) { w.air.failNextSubscribe(a.env); },
     "notifying b off error att 14"},
};

class AirFault : public ::testing::TestWithParam<Fault> {};

TEST_P(AirFault, TheNextOperationFailsThenTheRetryWorks) {
  AirWorld w;
  auto& a = w.add("a");
  auto& b = w.add("b", {3, 0});
  GetParam().arm(w, a, b);
  w.link(a, b);
  EXPECT_TRUE(a.saw(GetParam().expected));
  EXPECT_FALSE(a.saw("notifying b on"));
  // Each fault is met once.
  a.clearEvents();
  auto peripheral = a.peripheralOf(b);
  // After a failed connect the peripheral is not connected and is simply connected again.
  // Otherwise the link is cancelled and made again from the start, so discovery and subscription
  // run once more.
  if (peripheral->state() != PeripheralState::connected)
    a.central->connect(peripheral);
  else
    a.central->cancelPeripheralConnection(peripheral), w.settle(), a.central->connect(peripheral);
  w.settle();
  EXPECT_TRUE(a.saw("notifying b on"));
}

// Names the parameter in gtest output; the name generator below uses the same name for each test.
void PrintTo(const Fault& fault, std::ostream* os) {
  *os << fault.name;
}

INSTANTIATE_TEST_SUITE_P(Simulated, AirFault, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AirFaults, AFaultForOnePeerSparesTheOthers) {
  AirWorld w;
  auto& a = w.add("a");
  auto& b = w.add("b", {3, 0});
  auto& c = w.add("c", {0, 3});
  w.link(a, b);
  w.link(a, c);
  // Both faults are aimed at the link from a to c, so b's write and read succeed.
  w.air.failNextWrite(a.env, c.env);
  w.air.failNextRead(a.env, c.env, BluetoothError::att(AttError::readNotPermitted));
  a.write(b, toBytes("to b"));
  a.read(b);
  w.settle();
  EXPECT_TRUE(a.saw("write acknowledged b"));
  EXPECT_FALSE(a.saw("read failed b error att 2"));
  a.write(c, toBytes("to c"));
  a.read(c);
  w.settle();
  // The failed write still reports an acknowledgement event carrying the error.
  EXPECT_TRUE(a.saw("write acknowledged c error att 14"));
  EXPECT_TRUE(a.saw("read failed c error att 2"));
  EXPECT_FALSE(c.saw("write request a to c"));
  EXPECT_FALSE(c.saw("read request a"));  // the peripheral's stack answered
}

TEST(AirFaults, TheConnectionLimitRefusesOneConnectionTooMany) {
  AirWorld w;
  auto& a = w.add("a");
  auto& b = w.add("b", {3, 0});
  auto& c = w.add("c", {0, 3});
  // One connection is allowed, so the second link, to c, is refused while b holds the first.
  w.air.setConnectionLimit(a.env, 1);
  w.link(a, b);
  w.link(a, c);
  EXPECT_TRUE(a.saw("notifying b on"));
  EXPECT_TRUE(a.saw("failed to connect c error bluetooth 11"));
  EXPECT_FALSE(a.saw("connected c"));
  // Raising the limit lets the retry connect and subscribe.
  w.air.setConnectionLimit(a.env, 2);
  a.central->connect(a.peripheralOf(c));
  w.settle();
  EXPECT_TRUE(a.saw("notifying c on"));
}

TEST(AirFaults, OneWayReachability) {
  AirWorld w;
  auto& a = w.add("a");
  auto& b = w.add("b", {3, 0});
  w.air.setHearing(a.env, b.env, false);  // a does not hear b; b hears a
  a.publish(), b.publish();
  a.scan(), b.scan();
  w.settle();
  EXPECT_FALSE(a.saw("discovered b"));
  EXPECT_TRUE(b.saw("discovered a"));
  // A connection needs both directions.
  b.central->connect(b.peripheralOf(a));
  w.settle();
  // b heard a and tried to connect, but the attempt stays in connecting while a cannot hear b.
  EXPECT_EQ(b.peripheralOf(a)->state(), PeripheralState::connecting);
  w.air.setHearing(a.env, b.env, true);
  w.settle();
  EXPECT_TRUE(a.saw("discovered b"));
  EXPECT_TRUE(b.saw("connected a"));
  // Now b stops hearing a; after the supervision time-out, b as central reports the disconnect.
  w.air.setHearing(b.env, a.env, false);  // a live connection is lost
  w.run(w.air.options().supervisionTimeout + seconds(1));
  EXPECT_TRUE(b.saw("disconnected a error bluetooth 6"));
}

// --- Joining

TEST(AirJoining, AskingForTheAuthorisationJoinsNoAir) {
  veltrana::testing::SimulatedWorld world;
  Environment& env = world.addDevice("lonely");
  // Querying authorization leaves env unplaced, so it can still go on the first Air.
  EXPECT_EQ(bluetooth::authorization(env), Authorization::notDetermined);
  Air air;
  EXPECT_NO_THROW(air.place(env, {0, 0}));
  Air other;
  try {
    // An Environment can be on one Air only, so the second placement throws invalid_argument.
    other.place(env, {1, 0});
    ADD_FAILURE() << "placed on a second air";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("is on another air"));
  }
}

}  // namespace
}  // namespace veltrana::platform::bluetooth::testing
