// The largest messages a link can carry, both ways, and what is refused
// beyond them; a session destroyed while started and a new one begun.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "E2EWorld.h"
#include "core/LinkFraming.h"

namespace veltrana {
namespace {

using testing::E2EDevice;
using testing::E2EWorld;
using testing::lettersOfLength;
using ::testing::ElementsAre;

/// a, the central, and b, its peripheral, admitted; their records cleared.
void startPair(E2EWorld& world) {
  ASSERT_NO_FATAL_FAILURE(world.startPair());
  world.clearRecords();
}

/// A mode and the most bytes the app may send with it when no Signal session
/// is set up: all the link can frame, less the 28 bytes that sealing a
/// broadcast adds.
struct SizeCase {
  const char* name;
  std::function<TransmissionMode(const Uuid& receiver, const Uuid& sender)> mode;
  std::size_t largest;
};

void PrintTo(const SizeCase& c, std::ostream* os) {
  *os << c.name;
}

/// A notification or read answer carries at most MTU - 3 bytes, which is the
/// peripheral's chunk: only with the largest MTU (517) does a link's chunk
/// reach 512 bytes both ways, and with it the largest framable payload.
platform::bluetooth::AirOptions largestMtu() {
  platform::bluetooth::AirOptions options;
  options.mtu = 517;
  return options;
}

class LargestPayloadTest : public ::testing::TestWithParam<SizeCase> {
 protected:
  E2EDevice& a() { return world.device("a"); }
  E2EDevice& b() { return world.device("b"); }

  E2EWorld world{largestMtu()};
};

TEST_P(LargestPayloadTest, TheLargestFramablePayloadGoesBothWaysAndOneByteMoreIsRefused) {
  const SizeCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(startPair(world));
  const std::string largest = lettersOfLength(c.largest);
  for (auto [from, to] : {std::pair{&a(), &b()}, std::pair{&b(), &a()}}) {
    const TransmissionMode mode = c.mode(to->userID, from->userID);
    const std::string received =
        "didReceiveData " + std::string(c.name) + " from " + from->name + ": " + largest;
    world.sendAndWait(*from, largest, mode, [&] { return to->app->count(received) == 1; });
    for (std::size_t size : {c.largest + 1, std::size_t{128 * 1024}}) {
      try {
        from->kit->send(testing::text(lettersOfLength(size)), mode);
        ADD_FAILURE() << size << " bytes accepted";
      } catch (const VeltranaError& error) {
        EXPECT_EQ(error.kind(), VeltranaError::Kind::dataLengthExceeded) << size;
      }
    }
  }
  // The refused ones went nowhere, and none was kept to be offered to a user admitted later.
  world.run(10);
  EXPECT_EQ(a().events().size(), 2u);  // received one, sent one
  EXPECT_EQ(b().events().size(), 2u);
  auto& c2 = world.add("c", "22222222-2222-4222-8222-222222222222", {0, 5});
  c2.start();
  ASSERT_TRUE(world.runUntil([&] { return E2EWorld::linked(a(), c2); }));
  world.run(10);
  for (const auto& event : c2.events()) {  // a broadcast that went out is offered to c too
    if (event.rfind("didReceiveData", 0) == 0) {
      EXPECT_EQ(event.size() - event.find(": ") - 2, c.largest);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, LargestPayloadTest,
    ::testing::Values(
        SizeCase{"p2p", [](const Uuid& to, const Uuid&) { return TransmissionMode::p2p(to); },
                 kLargestFramablePayloadLength},
        SizeCase{"mesh", [](const Uuid& to, const Uuid&) { return TransmissionMode::mesh(to); },
                 kLargestFramablePayloadLength},
        SizeCase{"broadcast", [](const Uuid&, const Uuid& from) { return TransmissionMode::broadcast(from); },
                 kLargestFramablePayloadLength - 28}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LargestEncryptedPayloadTest, ASignalSessionLeavesLessThanTheLargestFramablePayload) {
  // Encrypted for the receiver's session, the link's largest payload no
  // longer fits; a payload with room for the encryption goes through intact.
  E2EWorld world{largestMtu()};
  ASSERT_NO_FATAL_FAILURE(startPair(world));
  auto& a = world.device("a");
  auto& b = world.device("b");
  ASSERT_NO_FATAL_FAILURE(world.secure(a, b));
  const std::string fits = lettersOfLength(kLargestFramablePayloadLength - 1024);
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    for (const TransmissionMode& mode :
         {TransmissionMode::p2p(to->userID), TransmissionMode::mesh(to->userID)}) {
      try {
        from->kit->send(testing::text(lettersOfLength(kLargestFramablePayloadLength)), mode);
        ADD_FAILURE() << "accepted from " << from->name;
      } catch (const VeltranaError& error) {
        EXPECT_EQ(error.kind(), VeltranaError::Kind::dataLengthExceeded) << from->name;
      }
    }
    world.sendAndWait(*from, fits, TransmissionMode::p2p(to->userID), [&] {
      return to->app->count("didReceiveData p2p from " + from->name + ": " + fits) == 1;
    });
  }
}

TEST(LinkChunkTest, APeripheralSendsAtMostAsManyBytesAsItsChunkFrames) {
  // At the usual MTU (185) the peripheral's chunk is 182 bytes: 255 of them
  // frame 46,410 bytes. A larger direct message is refused at send; a larger
  // mesh message is taken and skips that neighbour.
  E2EWorld world;
  ASSERT_NO_FATAL_FAILURE(startPair(world));
  auto& a = world.device("a");
  auto& b = world.device("b");
  const std::string largest = lettersOfLength(255 * 182);
  world.sendAndWait(b, largest, TransmissionMode::p2p(a.userID),
                    [&] { return a.app->count("didReceiveData p2p from b: " + largest) == 1; });
  try {
    b.kit->send(testing::text(largest + "x"), TransmissionMode::p2p(a.userID));
    ADD_FAILURE() << "accepted";
  } catch (const VeltranaError& error) {
    EXPECT_EQ(error.kind(), VeltranaError::Kind::dataLengthExceeded);
  }
  world.clearRecords();
  b.kit->send(testing::text(largest + "x"), TransmissionMode::mesh(a.userID));
  world.run(10);
  EXPECT_THAT(a.events(), ::testing::IsEmpty());
  EXPECT_THAT(b.events(), ::testing::IsEmpty());  // no sent report either

  const std::string fromA = largest + "x";
  world.sendAndWait(a, fromA, TransmissionMode::p2p(b.userID),
                    [&] { return b.app->count("didReceiveData p2p from a: " + fromA) == 1; });
}

TEST(SessionScenarioTest, ASessionDestroyedWhileStartedEndsTheServiceAndANewUserStartsAfresh) {
  E2EWorld world;
  ASSERT_NO_FATAL_FAILURE(startPair(world));
  auto a = [&]() -> E2EDevice& { return world.device("a"); };
  auto b = [&]() -> E2EDevice& { return world.device("b"); };
  ASSERT_NO_FATAL_FAILURE(world.secure(a(), b()));

  a().kit->destroySession();
  world.run(1);
  EXPECT_FALSE(Veltrana::isStarted(a().env));
  ASSERT_TRUE(world.runUntil([&] { return b().app->count("didDisconnect a") == 1; }));

  // The old user id is no longer bound to the device: another one starts.
  const Uuid newID = world.nameUser("DDDDDDDD-DDDD-4DDD-8DDD-DDDDDDDDDDDD", "a2");
  a().kit->start(newID, PropagationProfile::standard);
  ASSERT_TRUE(world.runUntil([&] { return a().app->count("didConnect b") == 1; }, 60));
  EXPECT_EQ(a().kit->currentUserId(), newID);
  // The new user shares no secure session with b until one is made.
  EXPECT_EQ(a().kit->fingerprint(b().userID), std::nullopt);
  world.sendAndWait(b(), "hello a2", TransmissionMode::p2p(newID),
                    [&] { return a().app->count("didReceiveData p2p from b: hello a2") == 1; });

  // A stop on the way to a destroyed session is reported as the destruction alone.
  EXPECT_THAT(a().events(), ElementsAre("didEstablishSecureConnection b", "didDestroySession", "didStart a2",
                                        "didConnect b", "didReceiveData p2p from b: hello a2"));
  EXPECT_THAT(b().events(), ElementsAre("didEstablishSecureConnection a", "didDisconnect a", "didStart b",
                                        "didConnect a2", "didSendMessage"));
}

}  // namespace
}  // namespace veltrana
