// A secure connection being set up between two admitted devices: messages
// sent while its key exchange runs, requests made while it runs, and what
// becomes of waiting messages when the exchange does not end secure.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "E2EWorld.h"

namespace veltrana {
namespace {

using testing::E2EDevice;
using testing::E2EWorld;
using ::testing::IsEmpty;
using testing::kHigh;
using testing::kLow;

constexpr const char* kRelayID = "55555555-5555-4555-8555-555555555555";
constexpr const char* kAlreadySecure = "The connection with the peer is already secure";

bool wasToldSent(const E2EDevice& device, const Uuid& id) {
  const auto ids = device.app->sentMessageIDs();
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::string received(const std::string& mode, const E2EDevice& from, const std::string& message) {
  return "didReceiveData " + mode + " from " + from.name + ": " + message;
}

/// The events of `device` that name failures, other than a request refused
/// because the connection was secure already.
std::vector<std::string> failures(const E2EDevice& device) {
  std::vector<std::string> found;
  for (const auto& event : device.events()) {
    if (event.find("Fail") != std::string::npos && event.find(kAlreadySecure) == std::string::npos) {
      found.push_back(event);
    }
  }
  return found;
}

/// Both sides hear one secure report, agree on the safety number, carry a
/// message each way, and a further request is refused as already secure.
void expectSecurePair(E2EWorld& world, E2EDevice& x, E2EDevice& y) {
  EXPECT_EQ(x.app->count("didEstablishSecureConnection " + y.name), 1u) << x.name;
  EXPECT_EQ(y.app->count("didEstablishSecureConnection " + x.name), 1u) << y.name;
  const auto ofY = x.kit->fingerprint(y.userID);
  const auto ofX = y.kit->fingerprint(x.userID);
  ASSERT_TRUE(ofY && ofX);
  EXPECT_EQ(ofY->displayable(), ofX->displayable());
  for (auto [from, to] : {std::pair{&x, &y}, std::pair{&y, &x}}) {
    const std::string message = "after, from " + from->name;
    world.sendAndWait(*from, message, TransmissionMode::p2p(to->userID),
                      [&] { return to->app->count(received("p2p", *from, message)) == 1; });
  }
  for (auto [asker, other] : {std::pair{&x, &y}, std::pair{&y, &x}}) {
    const std::string refused = "didFailToEstablishSecureConnection " + other->name + ": " + kAlreadySecure;
    const std::size_t before = asker->app->count(refused);
    asker->kit->establishSecureConnection(other->userID);
    EXPECT_EQ(asker->app->count(refused), before + 1) << asker->name;
  }
}

// MARK: Messages sent while the exchange runs

enum class Side { initiator, responder };

struct TimedSend {
  Side side;
  bool mesh;
  int afterMs;
  bool ask = false;  // the side asks for the secure connection instead of sending
};

struct SendCase {
  const char* name;
  bool peripheralAsks;  // b, the link's peripheral, starts the exchange (else a, the central)
  std::vector<TimedSend> sends;
  bool relay = false;    // a third device in range of both
  bool rekeyed = false;  // the pair was secure, and b is back as the same user with new keys
};

void PrintTo(const SendCase& c, std::ostream* os) {
  *os << c.name;
}

class SendWhileExchangingTest : public ::testing::TestWithParam<SendCase> {};

TEST_P(SendWhileExchangingTest, TheSenderIsToldSentOnlyOfWhatArrivedOnce) {
  const SendCase& c = GetParam();
  E2EWorld world;
  ASSERT_NO_FATAL_FAILURE(world.startPair());
  auto& a = world.device("a");
  auto& b = world.device("b");
  if (c.relay) {
    auto& relay = world.add("c", kRelayID, {2.5, 4});
    relay.start();
    ASSERT_TRUE(world.runUntil([&] { return E2EWorld::linked(a, relay) && E2EWorld::linked(b, relay); }));
  }
  if (c.rekeyed) {
    ASSERT_NO_FATAL_FAILURE(world.secure(a, b));
    b.kit->destroySession();
    ASSERT_TRUE(world.runUntil([&] { return a.app->count("didDisconnect b") == 1; }));
    b.start();
    ASSERT_TRUE(world.runUntil([&] { return E2EWorld::linked(a, b); }, 60));
  }
  world.clearRecords();
  E2EDevice& initiator = c.peripheralAsks ? b : a;
  E2EDevice& responder = c.peripheralAsks ? a : b;
  initiator.kit->establishSecureConnection(responder.userID);

  struct Sent {
    E2EDevice* from;
    E2EDevice* to;
    std::string mode;
    std::string message;
    Uuid id;
  };
  std::vector<Sent> sent;
  int elapsedMs = 0;
  for (const TimedSend& send : c.sends) {
    world.run((send.afterMs - elapsedMs) / 1000.0);
    elapsedMs = send.afterMs;
    E2EDevice& from = send.side == Side::initiator ? initiator : responder;
    E2EDevice& to = send.side == Side::initiator ? responder : initiator;
    if (send.ask) {
      from.kit->establishSecureConnection(to.userID);
      continue;
    }
    const std::string mode = send.mesh ? "mesh" : "p2p";
    const std::string message = "from " + from.name + " after " + std::to_string(send.afterMs) + " ms";
    const Uuid id = from.kit->send(testing::text(message), send.mesh ? TransmissionMode::mesh(to.userID)
                                                                     : TransmissionMode::p2p(to.userID));
    sent.push_back({&from, &to, mode, message, id});
  }
  ASSERT_TRUE(world.runUntil(
      [&] { return std::ranges::all_of(sent, [](const Sent& s) { return wasToldSent(*s.from, s.id); }); }));
  world.run(5);
  for (const Sent& s : sent) {
    EXPECT_EQ(s.to->app->count(received(s.mode, *s.from, s.message)), 1u) << s.message;
  }
  EXPECT_THAT(failures(a), IsEmpty());
  EXPECT_THAT(failures(b), IsEmpty());
  expectSecurePair(world, initiator, responder);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SendWhileExchangingTest,
    ::testing::Values(
        SendCase{"ResponderDirectAtOnce", false, {{Side::responder, false, 0}}},
        SendCase{"ResponderMeshWithin50ms", false, {{Side::responder, true, 50}}},
        SendCase{"InitiatorDirectAtOnce", false, {{Side::initiator, false, 0}}},
        SendCase{"InitiatorDirectAfter50ms", false, {{Side::initiator, false, 50}}},
        SendCase{"InitiatorDirectAfter80ms", false, {{Side::initiator, false, 80}}},
        SendCase{"PeripheralInitiatorDirectAtOnce", true, {{Side::initiator, false, 0}}},
        SendCase{"InitiatorMeshAtOnce", false, {{Side::initiator, true, 0}}},
        SendCase{"InitiatorMeshAfter50ms", false, {{Side::initiator, true, 50}}},
        SendCase{"InitiatorMeshWithARelayInRange", false, {{Side::initiator, true, 0}}, true},
        SendCase{"BothDirectAtOnce", false, {{Side::initiator, false, 0}, {Side::responder, false, 0}}},
        SendCase{"BothMeshWithin20ms", false, {{Side::responder, true, 0}, {Side::initiator, true, 20}}},
        SendCase{"InitiatorSeveralInOrder",
                 false,
                 {{Side::initiator, false, 0}, {Side::initiator, true, 0}, {Side::initiator, false, 30}}},
        SendCase{"InitiatorAfterTheExchange", false, {{Side::initiator, false, 200}}},
        SendCase{
            "BothAskAtOnceAndBothSend",
            false,
            {{Side::responder, false, 0, true}, {Side::initiator, false, 0}, {Side::responder, true, 0}}},
        SendCase{
            "PeripheralAsksIn80msWindowAndBothSend",
            true,
            {{Side::initiator, true, 0}, {Side::responder, false, 80, true}, {Side::responder, false, 80}}},
        SendCase{"RekeyedInitiatorDirectAtOnce", false, {{Side::initiator, false, 0}}, false, true},
        SendCase{"RekeyedPeripheralInitiatorMeshAtOnce", true, {{Side::initiator, true, 0}}, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// MARK: Requests made while the exchange runs

struct AskCase {
  const char* name;
  bool peripheralFirst;              // b asks first (else a)
  std::optional<int> secondAfterMs;  // the other side asks this much later
  bool fromConnect = false;          // both ask as each hears the other connected
};

void PrintTo(const AskCase& c, std::ostream* os) {
  *os << c.name;
}

class AskWhileExchangingTest : public ::testing::TestWithParam<AskCase> {};

TEST_P(AskWhileExchangingTest, OneSecureReportEachSideAndNothingLater) {
  const AskCase& c = GetParam();
  E2EWorld world;
  auto& a = world.add("a", kHigh, {0, 0});
  auto& b = world.add("b", kLow, {5, 0});
  a.start();
  b.start();
  if (c.fromConnect) {
    bool aAsked = false;
    bool bAsked = false;
    ASSERT_TRUE(world.runUntil([&] {
      if (!aAsked && a.app->count("didConnect b") == 1) {
        a.kit->establishSecureConnection(b.userID);
        aAsked = true;
      }
      if (!bAsked && b.app->count("didConnect a") == 1) {
        b.kit->establishSecureConnection(a.userID);
        bAsked = true;
      }
      return aAsked && bAsked;
    }));
  } else {
    ASSERT_TRUE(world.runUntil([&] { return E2EWorld::linked(a, b); }));
    E2EDevice& first = c.peripheralFirst ? b : a;
    E2EDevice& second = c.peripheralFirst ? a : b;
    first.kit->establishSecureConnection(second.userID);
    world.run(*c.secondAfterMs / 1000.0);
    second.kit->establishSecureConnection(first.userID);
  }
  ASSERT_TRUE(world.runUntil([&] {
    return a.app->count("didEstablishSecureConnection b") == 1 &&
           b.app->count("didEstablishSecureConnection a") == 1;
  }));
  // Past every handshake time-out: nothing more is reported.
  world.run(15);
  EXPECT_THAT(failures(a), IsEmpty());
  EXPECT_THAT(failures(b), IsEmpty());
  expectSecurePair(world, a, b);
}

std::vector<AskCase> askCases() {
  static const char* kCentral[] = {"CentralFirstThenPeripheralAt0ms",   "CentralFirstThenPeripheralAt30ms",
                                   "CentralFirstThenPeripheralAt60ms",  "CentralFirstThenPeripheralAt80ms",
                                   "CentralFirstThenPeripheralAt110ms", "CentralFirstThenPeripheralAt150ms"};
  static const char* kPeripheral[] = {
      "PeripheralFirstThenCentralAt0ms",   "PeripheralFirstThenCentralAt30ms",
      "PeripheralFirstThenCentralAt60ms",  "PeripheralFirstThenCentralAt80ms",
      "PeripheralFirstThenCentralAt110ms", "PeripheralFirstThenCentralAt150ms"};
  const int delays[] = {0, 30, 60, 80, 110, 150};
  std::vector<AskCase> cases;
  for (std::size_t i = 0; i < std::size(delays); ++i) {
    cases.push_back({kCentral[i], false, delays[i]});
    cases.push_back({kPeripheral[i], true, delays[i]});
  }
  cases.push_back({"BothFromDidConnect", false, std::nullopt, true});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Rows, AskWhileExchangingTest, ::testing::ValuesIn(askCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AskWhileExchangingTest, ThreeDevicesAskingEachOtherEndSecurePairwise) {
  E2EWorld world;
  auto& a = world.add("a", kHigh, {0, 0});
  auto& b = world.add("b", kLow, {5, 0});
  auto& c = world.add("c", kRelayID, {2.5, 4});
  for (auto* device : {&a, &b, &c}) device->start();
  ASSERT_TRUE(world.runUntil(
      [&] { return E2EWorld::linked(a, b) && E2EWorld::linked(b, c) && E2EWorld::linked(a, c); }));
  world.clearRecords();
  for (auto [asker, other] : {std::pair{&a, &b}, std::pair{&b, &c}, std::pair{&c, &a}, std::pair{&b, &a},
                              std::pair{&c, &b}, std::pair{&a, &c}}) {
    asker->kit->establishSecureConnection(other->userID);
    world.run(0.04);
  }
  ASSERT_TRUE(world.runUntil([&] {
    return a.app->count("didEstablishSecureConnection b") == 1 &&
           a.app->count("didEstablishSecureConnection c") == 1 &&
           b.app->count("didEstablishSecureConnection c") == 1;
  }));
  world.run(15);
  for (auto* device : {&a, &b, &c}) EXPECT_THAT(failures(*device), IsEmpty()) << device->name;
  expectSecurePair(world, a, b);
  expectSecurePair(world, b, c);
  expectSecurePair(world, a, c);
}

// MARK: What waits, and what becomes of it

/// a, the central, and b, admitted with no session, their records cleared.
struct HeldFixture : ::testing::Test {
  void startPair(VeltranaOptions options = {}) {
    auto& a = world.add("a", kHigh, {0, 0}, options);
    auto& b = world.add("b", kLow, {5, 0}, options);
    a.start();
    b.start();
    ASSERT_TRUE(world.runUntil([&] { return E2EWorld::linked(a, b); }));
    world.clearRecords();
  }
  E2EDevice& a() { return world.device("a"); }
  E2EDevice& b() { return world.device("b"); }
  /// What b received, in order.
  std::vector<std::string> receivedByB() {
    std::vector<std::string> found;
    for (const auto& event : b().events()) {
      if (event.rfind("didReceiveData", 0) == 0) found.push_back(event);
    }
    return found;
  }

  E2EWorld world;
};

TEST_F(HeldFixture, AsManyAsTheBoundWaitAndGoInOrderAndOneMoreIsRefusedAtTheCall) {
  VeltranaOptions options;
  options.keyExchangeMaxHeldMessages = 3;
  ASSERT_NO_FATAL_FAILURE(startPair(options));
  a().kit->establishSecureConnection(b().userID);
  std::vector<Uuid> ids;
  std::vector<std::string> expected;
  for (int i = 0; i < 3; ++i) {
    const bool mesh = i == 1;
    const std::string message = "held " + std::to_string(i);
    ids.push_back(a().kit->send(testing::text(message), mesh ? TransmissionMode::mesh(b().userID)
                                                             : TransmissionMode::p2p(b().userID)));
    expected.push_back(received(mesh ? "mesh" : "p2p", a(), message));
  }
  for (const TransmissionMode& mode :
       {TransmissionMode::p2p(b().userID), TransmissionMode::mesh(b().userID)}) {
    try {
      a().kit->send(testing::text("one too many"), mode);
      ADD_FAILURE() << "accepted";
    } catch (const VeltranaError& error) {
      EXPECT_EQ(error.kind(), VeltranaError::Kind::internalError);
    }
  }
  ASSERT_TRUE(world.runUntil(
      [&] { return std::ranges::all_of(ids, [&](const Uuid& id) { return wasToldSent(a(), id); }); }));
  world.run(2);
  EXPECT_EQ(receivedByB(), expected);
  // Once they are on their way, the bound is free again.
  world.sendAndWait(a(), "after", TransmissionMode::p2p(b().userID),
                    [&] { return b().app->count(received("p2p", a(), "after")) == 1; });
}

TEST_F(HeldFixture, SendsToOtherUsersDoNotWait) {
  ASSERT_NO_FATAL_FAILURE(startPair());
  auto& c = world.add("c", kRelayID, {2.5, 4});
  c.start();
  ASSERT_TRUE(world.runUntil([&] { return E2EWorld::linked(a(), c) && E2EWorld::linked(b(), c); }));
  world.clearRecords();
  a().kit->establishSecureConnection(b().userID);
  const Uuid toB = a().kit->send(testing::text("to b"), TransmissionMode::p2p(b().userID));
  a().kit->send(testing::text("to c"), TransmissionMode::p2p(c.userID));
  ASSERT_TRUE(world.runUntil([&] { return c.app->count(received("p2p", a(), "to c")) == 1; }));
  // c has its message while b's still waits for the exchange.
  EXPECT_EQ(a().app->count("didEstablishSecureConnection b"), 0u);
  EXPECT_FALSE(wasToldSent(a(), toB));
  ASSERT_TRUE(world.runUntil([&] { return b().app->count(received("p2p", a(), "to b")) == 1; }));
}

/// Something that ends the exchange before it is secure, while a's messages wait.
struct EndCase {
  const char* name;
  std::function<void(HeldFixture&)> end;
  const char* aHears;  // what a's app hears of the end
};

void PrintTo(const EndCase& c, std::ostream* os) {
  *os << c.name;
}

class HeldEndTest : public HeldFixture, public ::testing::WithParamInterface<EndCase> {};

TEST_P(HeldEndTest, WaitingMessagesAreNeverReportedSentNorDeliveredAndANewRequestSetsThePairUp) {
  const EndCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(startPair());
  a().kit->establishSecureConnection(b().userID);
  const Uuid direct = a().kit->send(testing::text("waits direct"), TransmissionMode::p2p(b().userID));
  const Uuid mesh = a().kit->send(testing::text("waits mesh"), TransmissionMode::mesh(b().userID));
  world.run(0.01);
  c.end(*this);
  world.run(15);
  EXPECT_FALSE(wasToldSent(a(), direct));
  EXPECT_FALSE(wasToldSent(a(), mesh));
  if (*c.aHears) EXPECT_EQ(a().app->count(c.aHears), 1u);
  // Together again, one request sets the pair up, and only later messages arrive.
  ASSERT_TRUE(world.runUntil([&] { return E2EWorld::linked(a(), b()); }, 120));
  world.clearRecords();
  ASSERT_NO_FATAL_FAILURE(world.secure(a(), b()));
  expectSecurePair(world, a(), b());
  world.run(10);
  EXPECT_EQ(receivedByB(), std::vector<std::string>{received("p2p", a(), "after, from a")});
}

/// `act` on one device, a second of virtual time, and that device started again.
std::function<void(HeldFixture&)> thenStarted(const char* device, std::function<void(E2EDevice&)> act) {
  return [=](HeldFixture& f) {
    E2EDevice& d = f.world.device(device);
    act(d);
    f.world.run(1);
    d.start();
  };
}

INSTANTIATE_TEST_SUITE_P(
    Ends, HeldEndTest,
    ::testing::Values(
        EndCase{"LinkCut",
                [](HeldFixture& f) {
                  f.world.air.unplace(f.b().env);
                  f.world.run(15);
                  f.world.air.place(f.b().env, {5, 0});
                },
                "didDisconnect b"},
        EndCase{"InitiatorStopped", thenStarted("a", [](E2EDevice& d) { d.kit->stop(); }), "didStop"},
        EndCase{"InitiatorRelaunched", thenStarted("a", [](E2EDevice& d) { d.relaunch(); }), ""},
        EndCase{"ResponderRelaunched", thenStarted("b", [](E2EDevice& d) { d.relaunch(); }),
                "didDisconnect b"},
        EndCase{"InitiatorSessionDestroyed", thenStarted("a", [](E2EDevice& d) { d.kit->destroySession(); }),
                "didDestroySession"},
        EndCase{"BluetoothCycled",
                [](HeldFixture& f) {
                  f.world.air.setPower(f.a().env, false);
                  f.world.run(1);
                  f.world.air.setPower(f.a().env, true);
                },
                "didDisconnect b"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HeldFixture, AnExchangeThatTimesOutDropsWhatWaitedAndSaysSo) {
  // A handshake time-out long enough to admit (about 80 ms) and too short
  // for a key exchange (about 150 ms).
  VeltranaOptions options;
  options.handshakeTimeout = std::chrono::milliseconds(110);
  ASSERT_NO_FATAL_FAILURE(startPair(options));
  a().kit->establishSecureConnection(b().userID);
  const Uuid id = a().kit->send(testing::text("waits"), TransmissionMode::p2p(b().userID));
  world.run(5);
  EXPECT_EQ(
      a().app->count("didFailToEstablishSecureConnection b: Is not possible to create a secure connection"),
      1u);
  EXPECT_EQ(a().app->count("didEstablishSecureConnection b"), 0u);
  EXPECT_FALSE(wasToldSent(a(), id));
  EXPECT_THAT(receivedByB(), IsEmpty());
}


// MARK: An exchange that does not end secure while the pair can still reach each other

/// What a device offered to send: refused at the call (no id) or accepted.
struct Offered {
  E2EDevice* from;
  E2EDevice* to;
  std::string message;
  std::optional<Uuid> id;
};

/// A direct and a mesh message each way; a refusal at the call must be
/// inconsistentConnection.
std::vector<Offered> offerMessagesBothWays(E2EDevice& a, E2EDevice& b) {
  std::vector<Offered> offered;
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    for (const bool mesh : {false, true}) {
      Offered o{from, to, std::string(mesh ? "mesh" : "direct") + " after, from " + from->name, std::nullopt};
      try {
        o.id = from->kit->send(testing::text(o.message),
                               mesh ? TransmissionMode::mesh(to->userID) : TransmissionMode::p2p(to->userID));
      } catch (const VeltranaError& error) {
        EXPECT_EQ(error.kind(), VeltranaError::Kind::inconsistentConnection) << o.message;
      }
      offered.push_back(o);
    }
  }
  return offered;
}

/// Each accepted message arrives intact, once, and is reported sent; a
/// refused one never arrives; no other bytes reach either app.
void expectEachArrivesIntactOrWasRefused(E2EWorld& world, const std::vector<Offered>& offered, E2EDevice& a,
                                         E2EDevice& b) {
  // A direct message to a user reached only through a relay goes as a mesh message.
  auto arrivals = [](const Offered& o) {
    return o.to->app->count(received("p2p", *o.from, o.message)) +
           o.to->app->count(received("mesh", *o.from, o.message));
  };
  world.runUntil(
      [&] {
        return std::ranges::all_of(offered, [&](const Offered& o) {
          return !o.id || (arrivals(o) == 1 && wasToldSent(*o.from, *o.id));
        });
      },
      120);
  world.run(5);
  std::size_t accepted = 0;
  for (const Offered& o : offered) {
    if (!o.id) {
      EXPECT_EQ(arrivals(o), 0u) << o.message;
      continue;
    }
    ++accepted;
    EXPECT_EQ(arrivals(o), 1u) << o.message;
    EXPECT_TRUE(wasToldSent(*o.from, *o.id)) << o.message;
  }
  // Nothing else, such as a message's envelope bytes, reached either app.
  std::size_t deliveries = 0;
  for (const E2EDevice* device : {&a, &b}) {
    for (const auto& event : device->events()) deliveries += event.rfind("didReceiveData", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(deliveries, accepted);
}

/// a asks for a secure connection with b, which both end up reporting (at
/// the request, or already at the admission that brought them together
/// again); they agree on the safety number and carry a message each way.
void expectOneRequestSetsThePairUp(E2EWorld& world, E2EDevice& a, E2EDevice& b) {
  world.clearRecords();
  a.kit->establishSecureConnection(b.userID);
  const std::string alreadySecure = std::string("didFailToEstablishSecureConnection b: ") + kAlreadySecure;
  ASSERT_TRUE(world.runUntil([&] {
    return a.app->count(alreadySecure) == 1 || (a.app->count("didEstablishSecureConnection b") == 1 &&
                                                b.app->count("didEstablishSecureConnection a") == 1);
  }));
  world.run(15);
  EXPECT_THAT(failures(a), IsEmpty());
  EXPECT_THAT(failures(b), IsEmpty());
  const auto ofB = a.kit->fingerprint(b.userID);
  const auto ofA = b.kit->fingerprint(a.userID);
  ASSERT_TRUE(ofB && ofA);
  EXPECT_EQ(ofB->displayable(), ofA->displayable());
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    const std::string message = "secure, from " + from->name;
    world.sendAndWait(*from, message, TransmissionMode::p2p(to->userID),
                      [&] { return to->app->count(received("p2p", *from, message)) == 1; });
  }
}

/// a (the central) and b admitted, with c, a relay in range of both, when
/// asked; the records cleared.
void startLinked(E2EWorld& world, const VeltranaOptions& aOptions, const VeltranaOptions& bOptions,
                 bool relay) {
  auto& a = world.add("a", kHigh, {0, 0}, aOptions);
  auto& b = world.add("b", kLow, {5, 0}, bOptions);
  E2EDevice* c = relay ? &world.add("c", kRelayID, {2.5, 4}) : nullptr;
  for (auto* device : {&a, &b, c}) {
    if (device) device->start();
  }
  ASSERT_TRUE(world.runUntil([&] {
    return E2EWorld::linked(a, b) && (!c || (E2EWorld::linked(a, *c) && E2EWorld::linked(b, *c)));
  }));
  world.clearRecords();
}

struct UnsecureCase {
  std::string name;
  /// Makes a's request for a secure connection with b fail (a is the
  /// central); answers the ids of what it queued, which go before the rest.
  std::function<std::vector<Uuid>(E2EWorld&, E2EDevice& a, E2EDevice& b)> fail;
  bool relay = false;  // a third device in range of both
  bool cut = false;    // the link between a and b was cut: it comes back after the later messages
  VeltranaOptions bOptions = {};
  /// Both devices' handshake time-out, when not the default; a new request
  /// is then not tried (it would time out the same way).
  std::optional<std::chrono::milliseconds> handshakeTimeout = std::nullopt;
};

void PrintTo(const UnsecureCase& c, std::ostream* os) {
  *os << c.name;
}

class UnsecureEndTest : public ::testing::TestWithParam<UnsecureCase> {};

TEST_P(UnsecureEndTest, LaterMessagesArriveIntactOrAreRefusedAndANewRequestSetsThePairUp) {
  const UnsecureCase& c = GetParam();
  E2EWorld world;
  VeltranaOptions aOptions;
  VeltranaOptions bOptions = c.bOptions;
  if (c.handshakeTimeout) aOptions.handshakeTimeout = bOptions.handshakeTimeout = *c.handshakeTimeout;
  ASSERT_NO_FATAL_FAILURE(startLinked(world, aOptions, bOptions, c.relay));
  auto& a = world.device("a");
  auto& b = world.device("b");
  const std::vector<Uuid> queued = c.fail(world, a, b);
  // Past both sides' time-outs and the link's loss, and what was queued before is through.
  world.run(25);
  ASSERT_TRUE(world.runUntil(
      [&] {
        return std::ranges::all_of(queued,
                                   [&](const Uuid& id) { return wasToldSent(a, id) || wasToldSent(b, id); });
      },
      120));
  world.run(1);
  world.clearRecords();
  const auto offered = offerMessagesBothWays(a, b);
  if (c.cut) world.air.addLink(a.env, b.env);
  ASSERT_NO_FATAL_FAILURE(expectEachArrivesIntactOrWasRefused(world, offered, a, b));
  ASSERT_TRUE(world.runUntil([&] { return E2EWorld::linked(a, b); }, 120));
  if (!c.handshakeTimeout) expectOneRequestSetsThePairUp(world, a, b);
}

/// `count` messages of `size` bytes from `from` to `to`, queued at once; their ids.
std::vector<Uuid> queueMessages(E2EDevice& from, const E2EDevice& to, int count, std::size_t size) {
  std::vector<Uuid> ids;
  for (int i = 0; i < count; ++i) {
    ids.push_back(
        from.kit->send(testing::text(testing::lettersOfLength(size)), TransmissionMode::p2p(to.userID)));
  }
  return ids;
}

UnsecureCase cutAt(int ms, bool relay) {
  return {std::string(relay ? "CutWithARelayAt" : "CutAt") + std::to_string(ms) + "ms",
          [ms](E2EWorld& world, E2EDevice& a, E2EDevice& b) {
            a.kit->establishSecureConnection(b.userID);
            world.run(ms / 1000.0);
            world.air.cutLink(a.env, b.env);
            return std::vector<Uuid>{};
          },
          relay, true};
}

std::vector<UnsecureCase> unsecureCases() {
  VeltranaOptions oneQueued;
  oneQueued.linkMaxQueuedTransactionsPerPeer = 1;
  std::vector<UnsecureCase> cases = {
      {"AnswerRefusedByTheAnswerersFullQueue",
       [](E2EWorld&, E2EDevice& a, E2EDevice& b) {
         auto queued = queueMessages(b, a, 1, 30 * 1024);
         a.kit->establishSecureConnection(b.userID);
         return queued;
       },
       false, false, oneQueued},
      {"AnswerBehindTheAnswerersMessages",
       [](E2EWorld&, E2EDevice& a, E2EDevice& b) {
         auto queued = queueMessages(b, a, 12, 40 * 1024);
         a.kit->establishSecureConnection(b.userID);
         return queued;
       }},
      {"RequestBehindTheAskersMessages",
       [](E2EWorld&, E2EDevice& a, E2EDevice& b) {
         auto queued = queueMessages(a, b, 6, 120 * 1024);
         a.kit->establishSecureConnection(b.userID);
         return queued;
       }},
  };
  // Both ask on a busy link, at once and 60 to 110 ms apart.
  for (const int ms : {0, 60, 110}) {
    cases.push_back({"BothAskOnABusyLink" + std::to_string(ms) + "msApart",
                     [ms](E2EWorld& world, E2EDevice& a, E2EDevice& b) {
                       auto queued = queueMessages(b, a, 12, 40 * 1024);
                       a.kit->establishSecureConnection(b.userID);
                       world.run(ms / 1000.0);
                       b.kit->establishSecureConnection(a.userID);
                       return queued;
                     }});
  }
  // A time-out landing at each step of the exchange (it takes about 150 ms
  // on an idle link; an admission about 80).
  for (const int ms : {100, 105, 110, 115, 130}) {
    UnsecureCase timedOut{"TimeOutAt" + std::to_string(ms) + "ms",
                          [](E2EWorld&, E2EDevice& a, E2EDevice& b) {
                            a.kit->establishSecureConnection(b.userID);
                            return std::vector<Uuid>{};
                          }};
    timedOut.handshakeTimeout = std::chrono::milliseconds(ms);
    cases.push_back(timedOut);
  }
  // Every 5 ms through the exchange, with a relay keeping the two in reach
  // of each other; a few moments without one.
  for (int ms = 0; ms <= 160; ms += 5) cases.push_back(cutAt(ms, true));
  for (int ms : {40, 75, 120}) cases.push_back(cutAt(ms, false));
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Ways, UnsecureEndTest, ::testing::ValuesIn(unsecureCases()),
                         [](const auto& info) { return info.param.name; });


// MARK: The app acting inside the reports that end an exchange with messages waiting

enum class InsideAct { ask, sendDirect, sendMesh, stop, destroySession };
enum class ExchangeEnd {
  answerRefused,  // b's full queue refuses its answer: a times out
  cutWithRelay,   // the link is cut; a relay keeps the two in reach
  secure,
};

struct InsideCase {
  std::string name;
  const char* report;  // the report of a's app inside which it acts
  InsideAct act;
  ExchangeEnd end;
};

void PrintTo(const InsideCase& c, std::ostream* os) {
  *os << c.name;
}

class InsideEndReportTest : public ::testing::TestWithParam<InsideCase> {};

TEST_P(InsideEndReportTest, TheCallMeetsNothingOfTheEndedExchange) {
  const InsideCase& c = GetParam();
  E2EWorld world;
  VeltranaOptions bOptions;
  if (c.end == ExchangeEnd::answerRefused) bOptions.linkMaxQueuedTransactionsPerPeer = 1;
  ASSERT_NO_FATAL_FAILURE(startLinked(world, {}, bOptions, c.end == ExchangeEnd::cutWithRelay));
  auto& a = world.device("a");
  auto& b = world.device("b");
  if (c.end == ExchangeEnd::answerRefused) queueMessages(b, a, 1, 30 * 1024);

  const std::string inside = "inside, from a";
  bool acted = false;
  std::optional<Uuid> insideID;
  std::optional<VeltranaError::Kind> insideRefusal;
  std::size_t outcomesBefore = 0;
  auto outcomes = [&] {
    std::size_t n = 0;
    for (const auto& event : a.events()) {
      n += event.rfind("didEstablishSecureConnection b", 0) == 0 ||
                   event.rfind("didFailToEstablishSecureConnection b", 0) == 0
               ? 1
               : 0;
    }
    return n;
  };
  a.app->setOnEvent([&](const std::string& event) {
    if (acted || event.rfind(c.report, 0) != 0) return;
    acted = true;
    outcomesBefore = outcomes();
    switch (c.act) {
      case InsideAct::ask:
        a.kit->establishSecureConnection(b.userID);
        return;
      case InsideAct::stop:
        a.kit->stop();
        return;
      case InsideAct::destroySession:
        a.kit->destroySession();
        return;
      default:
        break;
    }
    try {
      insideID = a.kit->send(testing::text(inside), c.act == InsideAct::sendMesh
                                                         ? TransmissionMode::mesh(b.userID)
                                                         : TransmissionMode::p2p(b.userID));
    } catch (const VeltranaError& error) {
      insideRefusal = error.kind();
    }
  });

  a.kit->establishSecureConnection(b.userID);
  const Uuid waitingDirect = a.kit->send(testing::text("waits direct"), TransmissionMode::p2p(b.userID));
  const Uuid waitingMesh = a.kit->send(testing::text("waits mesh"), TransmissionMode::mesh(b.userID));
  if (c.end == ExchangeEnd::cutWithRelay) {
    world.run(0.03);
    world.air.cutLink(a.env, b.env);
  }
  ASSERT_TRUE(world.runUntil([&] { return acted; }, 60));
  world.run(30);
  a.app->setOnEvent(nullptr);

  // What waited went with its exchange: delivered once when it ended secure
  // (unless the app stopped the service as it heard so, which drops what the
  // link still held, unreported), never delivered nor reported sent otherwise.
  const bool secure = c.end == ExchangeEnd::secure;
  const bool stopped = c.act == InsideAct::stop || c.act == InsideAct::destroySession;
  for (const auto& [id, message] :
       {std::pair{waitingDirect, "waits direct"}, std::pair{waitingMesh, "waits mesh"}}) {
    const std::size_t arrived =
        b.app->count(received("p2p", a, message)) + b.app->count(received("mesh", a, message));
    if (!secure || !stopped) {
      EXPECT_EQ(wasToldSent(a, id), secure) << message;
      EXPECT_EQ(arrived, secure ? 1u : 0u) << message;
    } else {
      EXPECT_LE(arrived, 1u) << message;
      if (wasToldSent(a, id)) EXPECT_EQ(arrived, 1u) << message;
    }
  }
  switch (c.act) {
    case InsideAct::ask:
      // The request has its one outcome of its own.
      EXPECT_EQ(outcomes(), outcomesBefore + 1);
      break;
    case InsideAct::sendDirect:
    case InsideAct::sendMesh: {
      const std::size_t arrived =
          b.app->count(received("p2p", a, inside)) + b.app->count(received("mesh", a, inside));
      if (insideRefusal) {
        EXPECT_EQ(*insideRefusal, VeltranaError::Kind::inconsistentConnection);
        EXPECT_EQ(arrived, 0u);
      } else {
        ASSERT_TRUE(insideID);
        EXPECT_EQ(arrived, 1u);
        EXPECT_TRUE(wasToldSent(a, *insideID));
      }
      break;
    }
    case InsideAct::stop:
    case InsideAct::destroySession: {
      // The service ends, and nothing of the exchange is reported after it.
      const auto events = a.events();
      const std::string ended = c.act == InsideAct::stop ? "didStop" : "didDestroySession";
      const auto at = std::find(events.begin(), events.end(), ended);
      ASSERT_NE(at, events.end());
      for (auto it = at; it != events.end(); ++it) {
        EXPECT_EQ(it->find("SecureConnection"), std::string::npos) << *it;
        EXPECT_NE(*it, "didSendMessage") << *it;
      }
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, InsideEndReportTest,
    ::testing::Values(
        InsideCase{"AskInsideTheFailure", "didFailToEstablishSecureConnection b", InsideAct::ask,
                   ExchangeEnd::answerRefused},
        InsideCase{"SendDirectInsideTheFailure", "didFailToEstablishSecureConnection b", InsideAct::sendDirect,
                   ExchangeEnd::answerRefused},
        InsideCase{"SendMeshInsideTheFailure", "didFailToEstablishSecureConnection b", InsideAct::sendMesh,
                   ExchangeEnd::answerRefused},
        InsideCase{"AskInsideTheDisconnect", "didDisconnect b", InsideAct::ask, ExchangeEnd::cutWithRelay},
        InsideCase{"SendDirectInsideTheDisconnect", "didDisconnect b", InsideAct::sendDirect,
                   ExchangeEnd::cutWithRelay},
        InsideCase{"SendMeshInsideTheDisconnect", "didDisconnect b", InsideAct::sendMesh,
                   ExchangeEnd::cutWithRelay},
        InsideCase{"AskInsideTheSecureReport", "didEstablishSecureConnection b", InsideAct::ask,
                   ExchangeEnd::secure},
        InsideCase{"SendDirectInsideTheSecureReport", "didEstablishSecureConnection b", InsideAct::sendDirect,
                   ExchangeEnd::secure},
        InsideCase{"SendMeshInsideTheSecureReport", "didEstablishSecureConnection b", InsideAct::sendMesh,
                   ExchangeEnd::secure},
        InsideCase{"StopInsideTheFailure", "didFailToEstablishSecureConnection b", InsideAct::stop,
                   ExchangeEnd::answerRefused},
        InsideCase{"DestroySessionInsideTheFailure", "didFailToEstablishSecureConnection b",
                   InsideAct::destroySession, ExchangeEnd::answerRefused},
        InsideCase{"StopInsideTheDisconnect", "didDisconnect b", InsideAct::stop, ExchangeEnd::cutWithRelay},
        InsideCase{"StopInsideTheSecureReport", "didEstablishSecureConnection b", InsideAct::stop,
                   ExchangeEnd::secure},
        InsideCase{"DestroySessionInsideTheSecureReport", "didEstablishSecureConnection b",
                   InsideAct::destroySession, ExchangeEnd::secure}),
    [](const auto& info) { return info.param.name; });
}  // namespace
}  // namespace veltrana
