// Two links on the simulated air moving messages through the manager's
// transfer engine: both directions (the central writes; the peripheral is
// read), the largest frame, a peer lost mid-transfer and a stop mid-transfer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "LinkTestKit.h"
#include "core/LinkFraming.h"
#include "link/BLEError.h"
#include "link/BLEManager.h"
#include "link/BLETransaction.h"

namespace veltrana {
namespace {

namespace bt = platform::bluetooth;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kHigh;
using testing::kLow;
using testing::LinkDevice;
using testing::LinkWorld;
using ::testing::Not;

// Builds a repeatable byte buffer: each byte is seed + 7i + i/251, cut to 8 bits. For seed 2,
// bytes 0 and 1 are 2 and 9, and byte 251 is (2 + 1757 + 1) mod 256 = 224. The i/251 term shifts
// the run every 251 bytes, so long payloads do not repeat on a short cycle. Different seeds keep
// metadata and payloads of one test apart.
Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
  return bytes;
}

// True only when the engine holds nothing at all: no read or write running, no transactions,
// peers, commands or packets, and no write record. Tests call it after a transfer, loss or stop to
// show that nothing was left behind.
bool isEmpty(const BLETransferEngine::State& s) {
  return !s.isCentralReading && !s.isPeripheralWriting && s.centralReadTransactions == 0 &&
         s.peripheralWriteTransactions == 0 && s.peripheralWritePeers == 0 && s.pendingCommands == 0 &&
         s.incomingPackets == 0 && !s.hasWriteRecord;
}

// Keeps the device's "sent <id>" events in the order they were logged, so a test can check both
// which sends were reported and their order.
std::vector<std::string> sentReports(const LinkDevice& device) {
  std::vector<std::string> sent;
  for (const auto& event : device.events()) {
    // rfind with position 0 only matches at the start, so this is a prefix test and does not
    // search the whole event.
    if (event.rfind("sent ", 0) == 0) sent.push_back(event);
  }
  return sent;
}

/// Two linked devices: `central` (the greater id) connects to `peripheral`.
class BLEManagerTransferTest : public ::testing::Test {
 protected:
  // Takes air options so a subclass can change the connection, for example its MTU. The central
  // gets kHigh and the peripheral gets kLow, and that sets which side connects.
  explicit BLEManagerTransferTest(bt::AirOptions options = {})
      : world(options),
        central(world.add("central", kHigh, {0, 0})),
        peripheral(world.add("peripheral", kLow, {1, 0})) {}

  // A fatal failure inside link() stops SetUp, so no test body runs on an unlinked pair.
  void SetUp() override { link(); }

  void link() {
    central.manager->start();
    peripheral.manager->start();
    // Each side must see exactly one peer within 10 seconds of the world's runtime. Every later
    // peerOf call depends on this.
    ASSERT_TRUE(runUntil([&] { return central.peerCount() == 1 && peripheral.peerCount() == 1; }, 10));
  }

  // Advances the world's runtime until done() holds or the time is used up. It returns false on
  // time-out, which the callers assert on.
  bool runUntil(const std::function<bool()>& done, double seconds) {
    return world.world.runtime().runUntil(done, platform::seconds(seconds));
  }

  /// This device's one linked peer.
  static std::shared_ptr<BLEPeer> peerOf(const LinkDevice& device) {
    // Gives null when nothing is connected. Tests dereference the result directly, so they rely on
    // link() having succeeded.
    auto peers = device.manager->connectedPeers();
    return peers.empty() ? nullptr : peers.front();
  }

  // Sixteen zero bytes with only the last set to n, so id(1) and id(2) differ in one byte. These
  // ids come back in the "sent <id>" reports.
  Uuid id(std::uint8_t n) {
    std::array<std::uint8_t, 16> bytes{};
    bytes[15] = n;
    return Uuid(bytes);
  }

  // Declared before the two references, so the world is built before world.add is called on it in
  // the initializer list. Reordering these fields would break that.
  LinkWorld world;
  LinkDevice& central;
  LinkDevice& peripheral;
};

TEST_F(BLEManagerTransferTest, MessagesGoBothWaysInOrderAndEachIsReportedSent) {
  // The central's peer is the far peripheral, and the peripheral's peer is its central. This shows
  // the roles the comments on the sends below rely on.
  ASSERT_TRUE(peerOf(central)->connectionType().isPeripheral());
  ASSERT_TRUE(peerOf(peripheral)->connectionType().isCentral());
  // payload1 is 3000 bytes, more than one chunk, so it needs several writes. meta2 travels with no
  // payload at all.
  const Bytes meta1 = pattern(40, 1), payload1 = pattern(3000, 2), meta2 = pattern(300, 3);
  const Bytes meta3 = pattern(25, 4), payload3 = pattern(700, 5);

  central.manager->send(meta1, payload1, peerOf(central), id(1));        // written
  central.manager->send(meta2, std::nullopt, peerOf(central), id(2));    // written, after the first
  peripheral.manager->send(meta3, payload3, peerOf(peripheral), id(3));  // read by the central

  // Twenty seconds covers the two writes in sequence and the one read. Only the counts are awaited
  // here; contents and order are checked after.
  ASSERT_TRUE(runUntil(
      [&] { return peripheral.delegate->packets().size() == 2 && central.delegate->packets().size() == 1; },
      20));
  auto atPeripheral = peripheral.delegate->packets();
  EXPECT_EQ(atPeripheral[0].metadata, meta1);
  EXPECT_EQ(atPeripheral[0].payload, payload1);
  EXPECT_EQ(atPeripheral[1].metadata, meta2);
  EXPECT_EQ(atPeripheral[1].payload, std::nullopt);
  // The received packet names its sender as the same platform peer the peripheral holds.
  EXPECT_TRUE(BLEPeer::same(*atPeripheral[0].from, *peerOf(peripheral)));
  auto atCentral = central.delegate->packets();
  EXPECT_EQ(atCentral[0].metadata, meta3);
  EXPECT_EQ(atCentral[0].payload, payload3);

  // Reports may come after delivery, so they get their own wait. The vector comparison also checks
  // that id(1) is reported before id(2).
  ASSERT_TRUE(
      runUntil([&] { return sentReports(central).size() == 2 && sentReports(peripheral).size() == 1; }, 5));
  EXPECT_EQ(sentReports(central),
            (std::vector<std::string>{"sent " + id(1).toString(), "sent " + id(2).toString()}));
  EXPECT_EQ(sentReports(peripheral), std::vector<std::string>{"sent " + id(3).toString()});
  // One more second lets the engines finish clearing up before their state is checked.
  world.run(1);
  EXPECT_TRUE(isEmpty(central.manager->transferEngine()->state()));
  EXPECT_TRUE(isEmpty(peripheral.manager->transferEngine()->state()));
}

TEST_F(BLEManagerTransferTest, SendRefusesOnTheCallersThreadWhatTheFramingCannotCarry) {
  // Empty metadata and a null peer are rejected with invalid_argument, thrown on the caller's
  // thread before anything is queued.
  EXPECT_THROW(central.manager->send({}, std::nullopt, peerOf(central), id(1)), std::invalid_argument);
  EXPECT_THROW(central.manager->send({1}, std::nullopt, nullptr, id(1)), std::invalid_argument);
  // MTU 185: reads carry 182 bytes, so 255 chunks hold 46,410 payload bytes.
  EXPECT_THROW(peripheral.manager->send({1}, Bytes(255 * 182 + 1), peerOf(peripheral), id(2)), BLEError);
  // Even after two seconds, no refused send has been reported or left state behind.
  world.run(2);
  EXPECT_THAT(sentReports(central), IsEmpty());
  EXPECT_THAT(sentReports(peripheral), IsEmpty());
  EXPECT_TRUE(isEmpty(peripheral.manager->transferEngine()->state()));
}

TEST_F(BLEManagerTransferTest, WithdrawTakesBackASendOnItsWayAndTheNextGoesOut) {
  central.manager->send(pattern(30, 1), std::nullopt, peerOf(central), id(1));
  central.manager->send(pattern(30, 2), std::nullopt, peerOf(central), id(2));
  // No world time has passed since the sends, so id(1) is still held and can be taken back.
  EXPECT_EQ(central.manager->withdraw(peerOf(central), id(1)), BLEManager::Withdrawal::withdrawn);
  ASSERT_TRUE(runUntil([&] { return sentReports(central).size() == 1; }, 5));
  world.run(2);
  EXPECT_EQ(sentReports(central), std::vector<std::string>{"sent " + id(2).toString()});
  ASSERT_EQ(peripheral.delegate->packets().size(), 1u);
  EXPECT_EQ(peripheral.delegate->packets()[0].metadata, pattern(30, 2));
  // Once id(2) has gone out the manager no longer holds it, so withdrawing it reports notHeld.
  EXPECT_EQ(central.manager->withdraw(peerOf(central), id(2)), BLEManager::Withdrawal::notHeld);
}

TEST_F(BLEManagerTransferTest, SendCommandGoesOnlyToACentral) {
  // The central's peer is a peripheral, so the command is refused. A null peer is refused as well.
  EXPECT_FALSE(central.manager->sendCommand(BLECommand::closeConnection, peerOf(central)));
  EXPECT_FALSE(central.manager->sendCommand(BLECommand::closeConnection, nullptr));
  // The central hears the close command and drops the link.
  EXPECT_TRUE(peripheral.manager->sendCommand(BLECommand::closeConnection, peerOf(peripheral)));
  ASSERT_TRUE(runUntil([&] { return central.delegate->count("disconnect peripheral") == 1; }, 5));
}

/// A link whose connection carries the largest values: MTU 517.
class BLEManagerLargestFrameTest : public BLEManagerTransferTest {
 protected:
  // Raises the connection MTU to 517 for every link in this fixture.
  static bt::AirOptions options() {
    bt::AirOptions options;
    options.mtu = 517;
    return options;
  }
  BLEManagerLargestFrameTest() : BLEManagerTransferTest(options()) {}
};

TEST_F(BLEManagerLargestFrameTest, TheLargestFramablePayloadGoesBothWaysAndOneByteMoreIsRefused) {
  // A read may carry 514 bytes here, but the link's chunks stay at 512, so
  // both directions take exactly what the message manager lets through.
  EXPECT_EQ(BLETransaction::chunkSize(*peerOf(central)), kLargestLinkChunkSize);
  EXPECT_EQ(BLETransaction::chunkSize(*peerOf(peripheral)), kLargestLinkChunkSize);
  // Each side refuses a payload one byte past kLargestFramablePayloadLength before anything is
  // sent.
  for (LinkDevice* device : {&central, &peripheral}) {
    EXPECT_THROW(device->manager->send({9}, Bytes(kLargestFramablePayloadLength + 1), peerOf(*device), id(9)),
                 BLEError);
  }

  const Bytes toPeripheral = pattern(kLargestFramablePayloadLength, 11);
  const Bytes toCentral = pattern(kLargestFramablePayloadLength, 12);
  central.manager->send(pattern(500, 1), toPeripheral, peerOf(central), id(1));
  peripheral.manager->send(pattern(500, 2), toCentral, peerOf(peripheral), id(2));
  // The 120-second budget allows for two maximum-size payloads going through at once.
  ASSERT_TRUE(runUntil(
      [&] { return !peripheral.delegate->packets().empty() && !central.delegate->packets().empty(); }, 120));
  EXPECT_EQ(peripheral.delegate->packets()[0].payload, toPeripheral);
  EXPECT_EQ(peripheral.delegate->packets()[0].metadata, pattern(500, 1));
  EXPECT_EQ(central.delegate->packets()[0].payload, toCentral);
  ASSERT_TRUE(
      runUntil([&] { return sentReports(central).size() == 1 && sentReports(peripheral).size() == 1; }, 5));
}

TEST_F(BLEManagerTransferTest, APeerLostMidTransferTakesItsTransfersWithItUnreported) {
  // 40,000 bytes is below the 46,410-byte read limit at MTU 185, so the send is accepted. It is
  // still large enough that both transfers are unfinished after half a second.
  const Bytes large = pattern(40'000, 3);
  central.manager->send({1, 2, 3}, large, peerOf(central), id(1));
  peripheral.manager->send({4, 5, 6}, large, peerOf(peripheral), id(2));
  world.run(0.5);
  ASSERT_FALSE(isEmpty(central.manager->transferEngine()->state()));
  ASSERT_FALSE(isEmpty(peripheral.manager->transferEngine()->state()));

  // Cuts the link on the air, not through either manager, so both sides learn of the loss only
  // from the connection.
  world.air.cutLink(central.env, peripheral.env);
  ASSERT_TRUE(runUntil(
      [&] {
        return central.delegate->count("disconnect peripheral") == 1 &&
               peripheral.delegate->count("disconnect central") == 1;
      },
      10));
  world.run(5);  // the write time-out and every queued pass have run
  // On each side a lost transfer produces no sent report, no partial packet and no leftover engine
  // state.
  for (LinkDevice* device : {&central, &peripheral}) {
    SCOPED_TRACE(device->name);
    EXPECT_THAT(sentReports(*device), IsEmpty());
    EXPECT_THAT(device->delegate->packets(), IsEmpty());
    EXPECT_TRUE(isEmpty(device->manager->transferEngine()->state()));
  }
}

TEST_F(BLEManagerTransferTest, StopMidTransferEmptiesTheTransferStateAndTheLinkWorksAfterARestart) {
  const Bytes large = pattern(40'000, 4);
  central.manager->send({1, 2, 3}, large, peerOf(central), id(1));
  peripheral.manager->send({4, 5, 6}, large, peerOf(peripheral), id(2));
  world.run(0.5);
  ASSERT_FALSE(isEmpty(central.manager->transferEngine()->state()));

  // stop() empties the engine at once. The check below runs with no world time in between.
  central.manager->stop();
  EXPECT_EQ(central.events().back(), "stop");
  EXPECT_TRUE(isEmpty(central.manager->transferEngine()->state()));
  // A stopped manager drops its peers without reporting a disconnect to its delegate.
  EXPECT_THAT(central.events(), Not(Contains("disconnect peripheral")));  // dropped without reports
  // Ten seconds lets the peripheral see the loss and clear its own half-done read.
  world.run(10);  // the peripheral loses the link and restarts its own
  EXPECT_THAT(sentReports(central), IsEmpty());
  EXPECT_THAT(sentReports(peripheral), IsEmpty());
  EXPECT_TRUE(isEmpty(peripheral.manager->transferEngine()->state()));
  EXPECT_THAT(central.delegate->packets(), IsEmpty());
  EXPECT_THAT(peripheral.delegate->packets(), IsEmpty());

  // After a restart the pair links again within 15 seconds, and new sends in both directions
  // arrive whole.
  central.manager->start();
  ASSERT_TRUE(runUntil([&] { return central.peerCount() == 1 && peripheral.peerCount() == 1; }, 15));
  central.manager->send({7}, pattern(1000, 5), peerOf(central), id(3));
  peripheral.manager->send({8}, pattern(1000, 6), peerOf(peripheral), id(4));
  ASSERT_TRUE(runUntil(
      [&] { return peripheral.delegate->packets().size() == 1 && central.delegate->packets().size() == 1; },
      10));
  EXPECT_EQ(peripheral.delegate->packets()[0].payload, pattern(1000, 5));
  EXPECT_EQ(central.delegate->packets()[0].payload, pattern(1000, 6));
}

TEST(BLEManagerTransferSettingsTest, TheTransferBoundsComeFromTheKitsOptions) {
  VeltranaOptions options;
  // Defaults are a 3-second central read timeout and a 0.15-second ATT exchange allowance.
  EXPECT_EQ(options.linkCentralReadTimeout, std::chrono::seconds(3));
  EXPECT_EQ(BLEManagerSettings::from(options).transfer.centralReadTimeout, platform::seconds(3));
  EXPECT_EQ(BLEManagerSettings::from(options).transfer.attExchangeAllowance, platform::seconds(0.15));
  // Millisecond settings carry over to platform seconds: 4500 ms becomes 4.5 and 250 ms becomes
  // 0.25.
  options.linkCentralReadTimeout = std::chrono::milliseconds(4500);
  options.linkAttExchangeAllowance = std::chrono::milliseconds(250);
  EXPECT_EQ(BLEManagerSettings::from(options).transfer.centralReadTimeout, platform::seconds(4.5));
  EXPECT_EQ(BLEManagerSettings::from(options).transfer.attExchangeAllowance, platform::seconds(0.25));
}

// A send whose queued step runs after a stop belongs to the stopped link: it
// is dropped unreported, and after the restart the link serves new sends.
struct StopRaceCase {
  const char* name;
  // When false, the central is the sender and its message is written to the peripheral.
  bool fromThePeripheral;  // the sender is the link's peripheral (its peer is read)
};

// Makes gtest print the case's name instead of its raw bytes.
void PrintTo(const StopRaceCase& c, std::ostream* os) {
  *os << c.name;
}

class BLEManagerStopRaceTest : public BLEManagerTransferTest,
                               public ::testing::WithParamInterface<StopRaceCase> {};

TEST_P(BLEManagerStopRaceTest, ASendQueuedJustBeforeStopDoesNotSurviveIt) {
  LinkDevice& sender = GetParam().fromThePeripheral ? peripheral : central;
  LinkDevice& receiver = GetParam().fromThePeripheral ? central : peripheral;
  // The peer object from before the stop, kept so withdraw can be asked about it afterwards.
  const auto stale = peerOf(sender);
  sender.manager->send({1, 2, 3}, pattern(2000, 1), stale, id(1));
  // No world time runs between send and stop, so the send's queued step is still pending when the
  // stop happens.
  sender.manager->stop();  // before "BLEProcesses" runs the queued step
  EXPECT_EQ(sender.manager->withdraw(stale, id(1)), BLEManager::Withdrawal::notHeld)
      << "a stopped manager holds nothing";
  sender.manager->start();
  // Thirty seconds covers the peer noticing the loss and the pair linking again.
  ASSERT_TRUE(runUntil([&] { return central.peerCount() == 1 && peripheral.peerCount() == 1; }, 30));

  sender.manager->send({4}, pattern(1000, 2), peerOf(sender), id(2));
  ASSERT_TRUE(runUntil([&] { return !receiver.delegate->packets().empty(); }, 10));
  // Five more seconds give any leftover step from the first send a chance to surface. The checks
  // below show it never does: only id(2) is reported and received.
  world.run(5);
  EXPECT_EQ(sentReports(sender), std::vector<std::string>{"sent " + id(2).toString()});
  ASSERT_EQ(receiver.delegate->packets().size(), 1u);
  EXPECT_EQ(receiver.delegate->packets()[0].payload, pattern(1000, 2));
  EXPECT_TRUE(isEmpty(sender.manager->transferEngine()->state()));
}

INSTANTIATE_TEST_SUITE_P(BothRoles, BLEManagerStopRaceTest,
                         ::testing::Values(StopRaceCase{"TheCentralWrites", false},
                                           StopRaceCase{"ThePeripheralIsRead", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A close toward a central waits for what is queued for it: the refused
// central reads the last message before it drops the link.
struct CloseCase {
  const char* name;
  // When true, a message for the central is queued before the close is requested.
  bool messageQueued;
};

void PrintTo(const CloseCase& c, std::ostream* os) {
  *os << c.name;
}

class BLEManagerCloseTest : public BLEManagerTransferTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(BLEManagerCloseTest, CloseConnectionAfterTransfersGoesOutBehindTheCentralsTransactions) {
  // The peripheral's message is read by its central, so it waits among the central's read
  // transactions.
  if (GetParam().messageQueued) peripheral.manager->send({7, 7}, pattern(900, 3), peerOf(peripheral), id(5));
  peripheral.manager->closeConnectionAfterTransfers(peerOf(peripheral));
  ASSERT_TRUE(runUntil([&] { return central.delegate->count("disconnect peripheral") == 1; }, 10));
  if (GetParam().messageQueued) {
    // The disconnect has already been seen, so the packet must have been read before the close
    // took effect.
    ASSERT_EQ(central.delegate->packets().size(), 1u) << "the message was read before the close";
    EXPECT_EQ(central.delegate->packets()[0].payload, pattern(900, 3));
    EXPECT_EQ(sentReports(peripheral), std::vector<std::string>{"sent " + id(5).toString()});
  } else {
    EXPECT_THAT(central.delegate->packets(), IsEmpty());
  }
  world.run(5);
  // Whether or not a message was queued, the close leaves no state behind in the peripheral's
  // engine.
  EXPECT_TRUE(isEmpty(peripheral.manager->transferEngine()->state()));
}

INSTANTIATE_TEST_SUITE_P(TowardACentral, BLEManagerCloseTest,
                         ::testing::Values(CloseCase{"WithAMessageQueued", true},
                                           CloseCase{"WithNothingQueued", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The platform keeps one peripheral object per remote device for a central
// manager's life: after a reconnection the new peer shares it with the old
// one. A late loss of the old peer object leaves the new peer alone.
TEST(BLEManagerPeerIdentityTest, ALateLossOfAnOldPeerSparesTheNewPeerOnTheSamePlatformObject) {
  LinkWorld world;
  auto& central = world.add("central", kHigh, {0, 0});
  auto& peripheral = world.add("peripheral", kLow, {1, 0});
  // A second peer keeps the central linked while its connection to the peripheral drops and comes
  // back.
  auto& other = world.add("other", testing::kMiddle, {0, 1});  // keeps the central's link up
  for (LinkDevice* device : {&central, &peripheral, &other}) device->manager->start();
  // Finds the central's connected peer whose delegate name matches. It returns null if there is
  // none.
  auto peerTo = [&](const std::string& name) -> std::shared_ptr<BLEPeer> {
    for (const auto& peer : central.manager->connectedPeers())
      if (central.delegate->nameOf(*peer) == name) return peer;
    return nullptr;
  };
  auto& runtime = world.world.runtime();
  ASSERT_TRUE(
      runtime.runUntil([&] { return peerTo("peripheral") && peerTo("other"); }, platform::seconds(10)));
  const auto old = peerTo("peripheral");

  world.air.disconnect(central.env, peripheral.env);  // a connection time-out: the central connects again
  // Waits for a new peer object named peripheral, compared by pointer with the old one.
  ASSERT_TRUE(runtime.runUntil([&] { return peerTo("peripheral") && peerTo("peripheral") != old; },
                               platform::seconds(20)));
  const auto fresh = peerTo("peripheral");
  // Distinct peer objects that still count as the same platform peer.
  ASSERT_TRUE(BLEPeer::same(*old, *fresh));

  // A late loss of the old object does not add a second disconnect report, and the fresh peer
  // stays connected and usable for a send.
  central.manager->handleDisconnection(old);
  EXPECT_EQ(central.delegate->count("disconnect peripheral"), 1u);
  EXPECT_EQ(peerTo("peripheral"), fresh);
  // This free test has no fixture, so the id is built by hand with the same layout as id(9).
  std::array<std::uint8_t, 16> bytes{};
  bytes[15] = 9;
  central.manager->send({9}, pattern(800, 9), fresh, Uuid(bytes));
  ASSERT_TRUE(
      runtime.runUntil([&] { return !peripheral.delegate->packets().empty(); }, platform::seconds(10)));
  EXPECT_EQ(peripheral.delegate->packets().back().payload, pattern(800, 9));
}

TEST(BLEManagerCommandTest, ACommandTheTransmitQueueCannotTakeGoesOutWhenThePeripheralManagerIsReady) {
  bt::AirOptions options;
  // With room for one notification, the second close command cannot be sent at once.
  options.transmitQueueCapacity = 1;
  LinkWorld world(options);
  auto& first = world.add("first", kHigh, {0, 0});
  auto& second = world.add("second", testing::kMiddle, {0, 1});
  // Lowest of the three, so both others connect to it and it serves as their peripheral.
  auto& served = world.add("served", kLow, {1, 0});  // the peripheral of both others
  for (LinkDevice* device : {&first, &second, &served}) device->manager->start();
  ASSERT_TRUE(world.world.runtime().runUntil([&] { return served.peerCount() == 2; }, platform::seconds(10)));

  // Both centrals are told to go at once: one notification fits, the other waits.
  int sentNow = 0;
  // Exactly one sendCommand returns true; the other command is kept as pending.
  for (const auto& central : served.manager->connectedPeers()) {
    sentNow += served.manager->sendCommand(BLECommand::closeConnection, central) ? 1 : 0;
  }
  EXPECT_EQ(sentNow, 1);
  EXPECT_EQ(served.manager->transferEngine()->state().pendingCommands, 1u);
  ASSERT_TRUE(world.world.runtime().runUntil(
      [&] {
        return first.delegate->count("disconnect served") == 1 &&
               second.delegate->count("disconnect served") == 1;
      },
      platform::seconds(5)));
  // Once the transmit queue is ready again the pending command goes out, both centrals disconnect,
  // and nothing stays pending.
  EXPECT_EQ(served.manager->transferEngine()->state().pendingCommands, 0u);
}

}  // namespace
}  // namespace veltrana
