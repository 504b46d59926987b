// The transfer engine over the simulated air: the write pump toward
// peripherals with its acknowledgements and time-out, the read flow toward
// centrals with its commands, and the receive path in both roles.

#include <gtest/gtest.h>

#include "link/BLEError.h"
#include "support/TransferWorld.h"
#include "veltrana/VeltranaError.h"

namespace veltrana::testing {
namespace {

using platform::seconds;

// Metadata that, with the header, fills exactly `chunks` chunks toward `to`
// with a last chunk of `tail` bytes.
Bytes metadataOf(const BLEPeer& to, std::size_t chunks, std::size_t tail = 10) {
  const std::size_t size = BLETransaction::chunkSize(to);
  return counting((chunks - 1) * size + tail - DataPartitioner::kControlBytesCount, 0x20);
}

bool idle(const BLETransferEngine::State& s) {
  return !s.isCentralReading && !s.isPeripheralWriting && s.centralReadTransactions == 0 &&
         s.peripheralWriteTransactions == 0 && s.pendingCommands == 0 && s.incomingPackets == 0;
}

std::vector<std::string> linesStartingWith(const Device& device, const std::string& prefix) {
  std::vector<std::string> lines;
  for (const auto& line : device.log)
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  return lines;
}

// One central `c` linked to one peripheral `p`.
class EnginePair : public ::testing::Test {
 protected:
  EnginePair() : c(world.add("c")), p(world.add("p")) { world.link(c, p); }

  TransferWorld world;
  Device& c;
  Device& p;
};

TEST_F(EnginePair, WritePumpWritesOneChunkPerAcknowledgementAndReportsOnce) {
  const Bytes metadata = metadataOf(*c.peerOf(p), 3);
  const Uuid id = c.send(p, metadata);

  ASSERT_TRUE(world.world.runtime().runUntil([&] { return c.count("ack") == 2; }, seconds(5)));
  EXPECT_EQ(linesStartingWith(p, "write from c").size(), 2u)
      << "the third chunk waits for the second acknowledgement";
  EXPECT_TRUE(c.sent.empty());
  EXPECT_TRUE(c.engine->state().isPeripheralWriting);

  world.settle();
  EXPECT_EQ(c.count("ack"), 3u);
  EXPECT_EQ(linesStartingWith(p, "write from c").size(), 3u);
  EXPECT_EQ(c.sent, std::vector<Uuid>{id});
  ASSERT_EQ(p.received.size(), 1u);
  EXPECT_EQ(p.received[0].metadata, metadata);
  EXPECT_FALSE(p.received[0].payload);
  EXPECT_EQ(p.received[0].from, "c");
  EXPECT_TRUE(idle(c.engine->state()));
  EXPECT_TRUE(idle(p.engine->state()));
}

TEST_F(EnginePair, QueuedTransactionsFollowEachOtherWithoutAFurtherSend) {
  const Bytes first = metadataOf(*c.peerOf(p), 2);
  const Bytes second = counting(40, 0x60);
  const Bytes payload = counting(3 * BLETransaction::chunkSize(*c.peerOf(p)) - 7, 0x90);
  const Uuid a = c.send(p, first);
  const Uuid b = c.send(p, second, payload);
  world.settle();

  EXPECT_EQ(c.sent, (std::vector<Uuid>{a, b}));
  ASSERT_EQ(p.received.size(), 2u);
  EXPECT_EQ(p.received[0].metadata, first);
  EXPECT_EQ(p.received[1].metadata, second);
  EXPECT_EQ(p.received[1].payload, payload);
  EXPECT_TRUE(idle(c.engine->state()));
}

TEST_F(EnginePair, SendRefusesWhatTheFramingCannotCarryAndQueuesNothing) {
  const std::size_t size = BLETransaction::chunkSize(*c.peerOf(p));
  for (std::size_t length : {std::size_t{143'361}, 255 * size + 1}) {
    try {
      c.send(p, counting(20), Bytes(length, 0x55));
      ADD_FAILURE() << length << " bytes were accepted";
    } catch (const BLEError& error) {
      EXPECT_EQ(error.value(), BLEError::payloadDataSizeExceeded);
    }
  }
  world.settle();
  EXPECT_TRUE(idle(c.engine->state()));
  EXPECT_TRUE(c.sent.empty());
  EXPECT_TRUE(linesStartingWith(p, "write from").empty());
}

// What is queued for one peer is bounded, toward a peripheral and toward a
// central alike: a send beyond the bound is refused at once, on the caller's
// thread, also while the earlier sends are still on their way to the queue.
TEST(QueueBound, RefusesASendBeyondItAndTakesSendsAgainOnceTransactionsEnd) {
  for (const bool towardPeripheral : {true, false}) {
    SCOPED_TRACE(towardPeripheral ? "toward a peripheral" : "toward a central");
    BLETransferEngine::Settings bounded;
    bounded.maxQueuedTransactionsPerPeer = 2;
    TransferWorld world;
    Device& c = world.add("c", towardPeripheral ? bounded : BLETransferEngine::Settings{});
    Device& p = world.add("p", towardPeripheral ? BLETransferEngine::Settings{} : bounded);
    world.link(c, p);
    Device& from = towardPeripheral ? c : p;
    Device& to = towardPeripheral ? p : c;

    const Uuid first = from.send(to, counting(20, 0x20));
    const Uuid second = from.send(to, counting(20, 0x40));
    try {
      from.send(to, counting(20, 0x60));
      ADD_FAILURE() << "a third transaction was queued";
    } catch (const VeltranaError& error) {
      EXPECT_EQ(error.kind(), VeltranaError::Kind::internalError);
    }
    world.settle();
    EXPECT_EQ(from.sent, (std::vector<Uuid>{first, second}));
    EXPECT_EQ(to.received.size(), 2u);
    EXPECT_TRUE(idle(from.engine->state()));

    const Uuid third = from.send(to, counting(20, 0x60));
    world.settle();
    EXPECT_EQ(from.sent.back(), third);
    EXPECT_EQ(to.received.size(), 3u);
  }
}

// A write left unacknowledged drops its peer after the write's bound: 3 s at
// least, longer for a long write, whose bound grows with the ATT exchanges it
// may cost (30 for 512 bytes at the smallest MTU, which the central role
// takes since it is not told the link's), the event it waits for and one read
// that may be ahead of it, at the allowance per exchange.
struct WriteBoundCase {
  const char* name;
  std::size_t firstChunk;  // bytes
  platform::Duration allowance;
  platform::Duration bound;
};

void PrintTo(const WriteBoundCase& c, std::ostream* os) {
  *os << c.name;
}

class WriteBound : public ::testing::TestWithParam<WriteBoundCase> {};

TEST_P(WriteBound, AnUnacknowledgedWriteDropsItsPeerAtTheBoundAndNotBefore) {
  TransferWorld world;
  BLETransferEngine::Settings settings;
  settings.attExchangeAllowance = GetParam().allowance;
  Device& c = world.add("c", settings);
  Device& p = world.add("p");
  world.link(c, p);
  ASSERT_EQ(BLETransaction::chunkSize(*c.peerOf(p)), 512u);
  world.air.dropNextWriteAcknowledgement(c.env);
  // The header and metadata fill the first chunk; the payload takes two more.
  c.send(p, counting(GetParam().firstChunk - DataPartitioner::kControlBytesCount), counting(1000));
  world.world.runtime().runUntilIdle();  // the first pass writes now
  EXPECT_TRUE(c.engine->state().hasWriteRecord);
  EXPECT_EQ(c.engine->writeTimeout(GetParam().firstChunk), GetParam().bound);

  world.run(GetParam().bound - std::chrono::milliseconds(100));
  EXPECT_TRUE(c.lost.empty());
  world.run(std::chrono::milliseconds(100));
  EXPECT_EQ(c.lost, std::vector<std::string>{"p"});
  world.settle();
  EXPECT_EQ(c.count("disconnected p"), 1u) << "the connection is cancelled";
  EXPECT_TRUE(c.sent.empty());
  EXPECT_TRUE(idle(c.engine->state()));
  EXPECT_FALSE(c.engine->state().hasWriteRecord);
  EXPECT_TRUE(p.received.empty());
  EXPECT_EQ(p.engine->state().incomingPackets, 0u) << "the receiver dropped the half packet with its peer";
}

INSTANTIATE_TEST_SUITE_P(WritePump, WriteBound,
                         ::testing::Values(WriteBoundCase{"AShortWriteHasTheFloorOfThreeSeconds", 20,
                                                          std::chrono::milliseconds(150), seconds(3)},
                                           WriteBoundCase{"ALongWriteHasAnAllowancePerExchange", 512,
                                                          std::chrono::milliseconds(150), seconds(4.8)},
                                           WriteBoundCase{"TheAllowanceAsSet", 512,
                                                          std::chrono::milliseconds(200), seconds(6.4)},
                                           WriteBoundCase{"ASmallAllowanceKeepsTheFloor", 512,
                                                          std::chrono::milliseconds(50), seconds(3)}),
                         [](const auto& info) { return std::string(info.param.name); });

// Slow but healthy links at the smallest MTU, where each 512-byte chunk is a
// long write of 30 exchanges, one per connection event: 3.75 s at a 125 ms
// interval. Neither side drops the other for the pace of the protocol: not
// the central for its long writes, nor the peripheral for reads that wait
// behind them on the connection.
struct SlowLinkCase {
  const char* name;
  platform::Duration interval;
  platform::Duration jitter;
  bool peripheralSendsToo;
};

void PrintTo(const SlowLinkCase& c, std::ostream* os) {
  *os << c.name;
}

class SlowLink : public ::testing::TestWithParam<SlowLinkCase> {};

TEST_P(SlowLink, CarriesEveryMessageWithoutADrop) {
  bt::AirOptions options;
  options.mtu = 23;
  TransferWorld world(options);
  Device& c = world.add("c");
  Device& p = world.add("p");
  world.air.setLinkTiming(c.env, p.env, {GetParam().interval, GetParam().jitter});
  world.link(c, p);
  const Bytes toP = metadataOf(*c.peerOf(p), 3);
  const Uuid idToP = c.send(p, toP);
  Bytes toC;
  Uuid idToC;
  if (GetParam().peripheralSendsToo) {
    // Asked to read while its first long write is still under way.
    ASSERT_TRUE(world.world.runtime().runUntil([&] { return c.engine->state().hasWriteRecord; }, seconds(5)));
    toC = counting(50, 0x70);
    idToC = p.send(c, toC);
  }
  world.run(seconds(60));

  EXPECT_TRUE(c.lost.empty());
  EXPECT_TRUE(p.lost.empty());
  ASSERT_EQ(p.received.size(), 1u);
  EXPECT_EQ(p.received[0].metadata, toP);
  EXPECT_EQ(c.sent, std::vector<Uuid>{idToP});
  if (GetParam().peripheralSendsToo) {
    ASSERT_EQ(c.received.size(), 1u);
    EXPECT_EQ(c.received[0].metadata, toC);
    EXPECT_EQ(p.sent, std::vector<Uuid>{idToC});
  }
}

INSTANTIATE_TEST_SUITE_P(
    SmallestMtu, SlowLink,
    ::testing::Values(SlowLinkCase{"LongWritesAtALowPowerInterval", std::chrono::milliseconds(125),
                                   std::chrono::milliseconds(10), false},
                      SlowLinkCase{"AReadWaitingBehindALongWrite", std::chrono::milliseconds(99),
                                   platform::Duration::zero(), true},
                      SlowLinkCase{"BothWaysAtALowPowerInterval", std::chrono::milliseconds(125),
                                   std::chrono::milliseconds(10), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EnginePair, LaterWritesAndAcknowledgementsKeepTheTimeOutAway) {
  // 200 ms per exchange: twenty chunks take far longer than one time-out.
  world.air.setLinkTiming(c.env, p.env, {std::chrono::milliseconds(200), platform::Duration::zero()});
  const Bytes metadata = metadataOf(*c.peerOf(p), 20);
  const Uuid id = c.send(p, metadata);
  world.run(seconds(20));
  EXPECT_TRUE(c.lost.empty());
  EXPECT_EQ(c.sent, std::vector<Uuid>{id});
  ASSERT_EQ(p.received.size(), 1u);
  EXPECT_EQ(p.received[0].metadata, metadata);
  EXPECT_FALSE(c.engine->state().hasWriteRecord);
}

TEST_F(EnginePair, FailedWriteToAPeripheralNoLongerLinkedEndsItsTransfersUnreported) {
  // The host has already handled the loss (no connected peer any more) when
  // the failed acknowledgement comes: the rest of the transaction is dropped
  // rather than written on and reported as sent.
  auto peer = c.peerOf(p);
  world.air.failNextWrite(c.env);
  c.engine->send(metadataOf(*peer, 3), std::nullopt, peer, Uuid::random());
  c.engine->send(counting(9), std::nullopt, peer, Uuid::random());
  world.world.runtime().runUntilIdle();  // the first chunk is written; its answer is still to come
  c.connectedPeers.clear();
  world.settle();
  EXPECT_EQ(c.count("ack error att 14"), 1u);
  EXPECT_TRUE(linesStartingWith(p, "write from c").empty());
  EXPECT_TRUE(c.sent.empty());
  EXPECT_TRUE(idle(c.engine->state()));
}

TEST_F(EnginePair, CentralReadsAfterTheCommandOnceAChunk) {
  const Bytes metadata = metadataOf(*p.peerOf(c), 3);
  const Uuid id = p.send(c, metadata);
  world.settle();

  const auto updates = linesStartingWith(c, "update");
  ASSERT_EQ(updates.size(), 4u);
  EXPECT_EQ(updates[0], "update 03");
  EXPECT_EQ(p.count("read from c"), 3u);
  ASSERT_EQ(c.received.size(), 1u);
  EXPECT_EQ(c.received[0].metadata, metadata);
  EXPECT_EQ(c.received[0].from, "p");
  EXPECT_EQ(p.sent, std::vector<Uuid>{id});
  EXPECT_TRUE(idle(p.engine->state()));
  EXPECT_TRUE(idle(c.engine->state()));
}

// A read answer carries at most 512 bytes, whatever the MTU: chunks toward a
// central are never longer, or the central's reads would fail and the read
// flow would stop.
TEST(ReadFlow, ChunksTowardACentralFitAReadAnswerAtEveryMtu) {
  const std::vector<std::pair<int, std::size_t>> cases = {{23, 20}, {185, 182}, {512, 509}, {517, 512}};
  for (const auto& [mtu, chunkSize] : cases) {
    bt::AirOptions options;
    options.mtu = mtu;
    TransferWorld world(options);
    Device& c = world.add("c");
    Device& p = world.add("p");
    world.link(c, p);
    ASSERT_EQ(BLETransaction::chunkSize(*p.peerOf(c)), chunkSize) << "MTU " << mtu;
    const Bytes metadata = counting(100, 0x20);
    const Bytes payload = counting(2 * chunkSize + 1, 0x40);
    const Uuid id = p.send(c, metadata, payload);
    world.run(seconds(5));
    ASSERT_EQ(c.received.size(), 1u) << "MTU " << mtu;
    EXPECT_EQ(c.received[0].metadata, metadata);
    EXPECT_EQ(c.received[0].payload, payload);
    EXPECT_EQ(p.sent, std::vector<Uuid>{id});
    EXPECT_TRUE(idle(p.engine->state()));
  }
}

TEST_F(EnginePair, ReadsOfAnotherCharacteristicOrWithNothingQueuedAreRefused) {
  c.peripheralOf(p)->readValue(c.characteristicOf(p, true));
  world.settle();
  EXPECT_EQ(c.count("other update error att 10"), 1u);

  c.peripheralOf(p)->readValue(c.characteristicOf(p));
  world.settle();
  EXPECT_EQ(c.count("update error att 14"), 1u);
  EXPECT_TRUE(idle(c.engine->state()));
}

TEST_F(EnginePair, ReadRequestWaitsWhileTheTransmitQueueIsFull) {
  world.air.fillTransmitQueue(p.env);
  const Bytes metadata = counting(30);
  const Uuid id = p.send(c, metadata);
  world.world.runtime().runUntilIdle();
  auto state = p.engine->state();
  EXPECT_EQ(state.pendingCommands, 1u);
  EXPECT_TRUE(state.isCentralReading);

  world.settle();
  EXPECT_EQ(p.count("ready"), 1u);
  EXPECT_EQ(c.count("update 03"), 1u);
  ASSERT_EQ(c.received.size(), 1u);
  EXPECT_EQ(c.received[0].metadata, metadata);
  EXPECT_EQ(p.sent, std::vector<Uuid>{id});
  EXPECT_TRUE(idle(p.engine->state()));
}

TEST_F(EnginePair, ResetEmptiesTheTransferState) {
  world.air.fillTransmitQueue(p.env);
  p.send(c, counting(30));
  c.send(p, metadataOf(*c.peerOf(p), 4));
  c.send(p, counting(12));
  world.world.runtime().runUntilIdle();
  p.engine->reset();
  c.engine->reset();
  EXPECT_TRUE(idle(p.engine->state()));
  EXPECT_TRUE(idle(c.engine->state()));
  EXPECT_FALSE(c.engine->state().hasWriteRecord);
  world.settle();
  EXPECT_TRUE(c.sent.empty());
  EXPECT_TRUE(p.sent.empty());
  EXPECT_TRUE(c.lost.empty());
}

// The central role: single bytes notified by the peripheral.
struct NotifiedCase {
  const char* name;
  Bytes value;
  std::size_t reads;
  bool dropsPeer;
};

void PrintTo(const NotifiedCase& c, std::ostream* os) {
  *os << c.name;
}

class NotifiedValue : public ::testing::TestWithParam<NotifiedCase> {};

TEST_P(NotifiedValue, IsACommandOrAChunk) {
  TransferWorld world;
  Device& c = world.add("c");
  Device& p = world.add("p");
  world.link(c, p);
  ASSERT_TRUE(p.peripheralManager->updateValue(GetParam().value, p.characteristic, {}));
  world.settle();
  EXPECT_EQ(p.count("read from c"), GetParam().reads);
  EXPECT_EQ(c.lost, GetParam().dropsPeer ? std::vector<std::string>{"p"} : std::vector<std::string>{});
  EXPECT_EQ(c.count("disconnected p"), GetParam().dropsPeer ? 1u : 0u);
  EXPECT_TRUE(c.received.empty());
  EXPECT_EQ(c.engine->state().incomingPackets, 0u);
}

INSTANTIATE_TEST_SUITE_P(CentralRole, NotifiedValue,
                         ::testing::Values(NotifiedCase{"ReadRequestReadsOnce", {0x03}, 1, false},
                                           NotifiedCase{"CloseConnectionDropsThePeer", {0x04}, 0, true},
                                           NotifiedCase{"NoMoreDataIsIgnored", {0x02}, 0, false},
                                           NotifiedCase{"TwoBytesAreAChunk", {0x03, 0x00}, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The peripheral role: values written by the central, one request each.
struct WrittenCase {
  const char* name;
  std::vector<Bytes> values;
  std::vector<Bytes> delivered;
  bool dropsPeer = false;
};

void PrintTo(const WrittenCase& c, std::ostream* os) {
  *os << c.name;
}

class WrittenValues : public ::testing::TestWithParam<WrittenCase> {};

TEST_P(WrittenValues, AreAssembledAndEachAnsweredWithSuccess) {
  TransferWorld world;
  Device& c = world.add("c");
  Device& p = world.add("p");
  world.link(c, p);
  for (const Bytes& value : GetParam().values) {
    c.peripheralOf(p)->writeValue(value, c.characteristicOf(p), bt::WriteType::withResponse);
    world.settle();
  }
  EXPECT_EQ(c.count("ack"), GetParam().values.size());
  std::vector<Bytes> delivered;
  for (const auto& r : p.received) delivered.push_back(r.metadata);
  EXPECT_EQ(delivered, GetParam().delivered);
  EXPECT_EQ(p.lost, GetParam().dropsPeer ? std::vector<std::string>{"c"} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    PeripheralRole, WrittenValues,
    ::testing::Values(
        // A central sends no commands: a written single byte is a chunk, which
        // alone cannot start a packet and inside one is data.
        WrittenCase{"SingleBytesAreNoCommands", {{0x04}, {0x03}, {0x02}}, {}},
        WrittenCase{"SingleBytesInsideAPacketAreData",
                    {{0x01, 0x04, 0x00, 0xAA}, {0x04}, {0x03}, {0x02}},
                    {{0xAA, 0x04, 0x03, 0x02}}},
        WrittenCase{"HeaderLikeChunkIsData",
                    {{0x01, 0x02, 0x00, 0xAA}, {0x01, 0x02, 0x00, 0xBB}},
                    {{0xAA, 0x01, 0x02, 0x00, 0xBB}}},
        WrittenCase{
            "ChunkThatCannotStartIsDropped", {{0x05, 0x01, 0x00, 0xAA}, {0x01, 0x01, 0x00, 0xCC}}, {{0xCC}}},
        WrittenCase{"HeaderWithoutMetadataChunksOpensNothing",
                    {{0x01, 0x00, 0x00, 0xAA}, {0x01, 0x00, 0x02, 0xAB, 0xAC}, {0x01, 0x01, 0x00, 0xDD}},
                    {{0xDD}}},
        WrittenCase{"ShortHeaderOpensNothing", {{0x01, 0x01, 0x00}, {0x01, 0x01, 0x00, 0xEE}}, {{0xEE}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A payload of any one byte travels as a last chunk of that byte, written by
// the central or read from the peripheral, and is never taken for a command.
class OneBytePayload : public ::testing::TestWithParam<std::uint8_t> {};

TEST_P(OneBytePayload, ArrivesOnceEitherWay) {
  for (bool centralSends : {true, false}) {
    SCOPED_TRACE(centralSends ? "written" : "read");
    TransferWorld world;
    Device& c = world.add("c");
    Device& p = world.add("p");
    world.link(c, p);
    Device& from = centralSends ? c : p;
    Device& to = centralSends ? p : c;
    const Bytes metadata = counting(30, 0x20);
    const Uuid id = from.send(to, metadata, Bytes{GetParam()});
    world.settle();
    ASSERT_EQ(to.received.size(), 1u);
    EXPECT_EQ(to.received[0].metadata, metadata);
    EXPECT_EQ(to.received[0].payload, Bytes{GetParam()});
    if (centralSends) {
      EXPECT_EQ(c.count("ack"), 2u) << "the header chunk and the payload byte, each written once";
    } else {
      EXPECT_EQ(p.count("read from c"), 2u) << "the header chunk and the payload byte, each read once";
    }
    EXPECT_EQ(from.sent, std::vector<Uuid>{id});
    EXPECT_TRUE(c.lost.empty());
    EXPECT_TRUE(p.lost.empty());
    EXPECT_TRUE(idle(c.engine->state()));
    EXPECT_TRUE(idle(p.engine->state()));
  }
}

INSTANTIATE_TEST_SUITE_P(AnyValue, OneBytePayload, ::testing::Values(0x00, 0x01, 0x02, 0x03, 0x04, 0xFF),
                         [](const auto& info) {
                           const char* hex = "0123456789ABCDEF";
                           return std::string("Byte0x") + hex[info.param >> 4] + hex[info.param & 0xF];
                         });

// A peripheral that has let a central go (its close could not be notified)
// refuses the central's writes: the central drops the link and reports
// nothing sent, rather than take a write that went nowhere for one that
// arrived.
TEST(ReceivePath, AWriteFromACentralThatIsNoPeerIsRefusedAndTheCentralLetsGo) {
  TransferWorld world;
  Device& c = world.add("c");
  Device& p = world.add("p");
  world.link(c, p);
  p.connectedPeers.clear();
  c.send(p, metadataOf(*c.peerOf(p), 2));
  world.settle();
  EXPECT_EQ(c.count("ack error att 14"), 1u);
  EXPECT_EQ(linesStartingWith(p, "write from c").size(), 1u) << "nothing is written after the refusal";
  EXPECT_TRUE(c.sent.empty());
  EXPECT_EQ(c.lost, std::vector<std::string>{"p"});
  EXPECT_EQ(c.count("disconnected p"), 1u) << "the connection is cancelled";
  EXPECT_TRUE(p.received.empty());
  EXPECT_EQ(p.engine->state().incomingPackets, 0u);
}

// A central the peripheral lets go (it did not read on) while the transmit
// queue is full: the close outlives the central's transfers and goes out once
// the queue has room, unless the central's connection ends first.
struct HeldCloseCase {
  const char* name;
  bool centralLeavesFirst;
};

void PrintTo(const HeldCloseCase& c, std::ostream* os) {
  *os << c.name;
}

class HeldClose : public ::testing::TestWithParam<HeldCloseCase> {};

TEST_P(HeldClose, GoesOutWhenTheQueueHasRoomWhileTheCentralIsConnected) {
  TransferWorld world;
  Device& c = world.add("c");
  Device& p = world.add("p");
  world.link(c, p);
  world.air.failNextRead(c.env);
  p.send(c, counting(50));
  ASSERT_TRUE(
      world.world.runtime().runUntil([&] { return c.count("update error att 14") == 1; }, seconds(5)));
  world.air.holdTransmitQueueFull(p.env);
  const auto central = p.peerOf(c);
  world.run(p.engine->readTimeout(BLETransaction::chunkSize(*central), 185));
  world.settle();
  ASSERT_EQ(p.lost, std::vector<std::string>{"c"});
  EXPECT_EQ(p.engine->state().pendingCommands, 1u) << "the close waits after the central's transfers went";
  EXPECT_FALSE(p.engine->sendCommand(BLECommand::closeConnection, central));
  EXPECT_EQ(p.engine->state().pendingCommands, 1u) << "one close waits per central";
  EXPECT_EQ(c.count("update 04"), 0u);

  if (GetParam().centralLeavesFirst) {
    world.air.disconnect(c.env, p.env);
    world.settle();
    EXPECT_EQ(p.engine->state().pendingCommands, 0u) << "its connection is gone";
  }
  world.air.holdTransmitQueueFull(p.env, false);
  world.settle();
  EXPECT_EQ(p.engine->state().pendingCommands, 0u);
  if (GetParam().centralLeavesFirst) {
    EXPECT_EQ(c.count("update 04"), 0u);
  } else {
    EXPECT_EQ(c.count("update 04"), 1u);
    EXPECT_EQ(c.lost, std::vector<std::string>{"p"});
    EXPECT_EQ(c.count("disconnected p"), 1u) << "the connection is cancelled";
  }
  EXPECT_TRUE(p.sent.empty());
  EXPECT_TRUE(c.received.empty());
}

INSTANTIATE_TEST_SUITE_P(ReadFlow, HeldClose,
                         ::testing::Values(HeldCloseCase{"TheQueueDrains", false},
                                           HeldCloseCase{"TheCentralLeavesFirst", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReceivePath, TwoPeersAssembleTheirPacketsIndependently) {
  TransferWorld world;
  Device& x = world.add("x");
  Device& y = world.add("y");
  Device& p = world.add("p");
  world.link(x, p);
  world.link(y, p);
  auto write = [&](Device& from, Bytes value) {
    from.peripheralOf(p)->writeValue(value, from.characteristicOf(p), bt::WriteType::withResponse);
    world.settle();
  };
  write(x, {0x01, 0x02, 0x01, 0xA1});
  write(y, {0x01, 0x02, 0x00, 0xB1});
  write(x, {0xA2});
  EXPECT_EQ(p.engine->state().incomingPackets, 2u);
  write(y, {0xB2});
  write(x, {0xA3, 0xA4});
  ASSERT_EQ(p.received.size(), 2u);
  EXPECT_EQ(p.received[0].from, "y");
  EXPECT_EQ(p.received[0].metadata, (Bytes{0xB1, 0xB2}));
  EXPECT_FALSE(p.received[0].payload);
  EXPECT_EQ(p.received[1].from, "x");
  EXPECT_EQ(p.received[1].metadata, (Bytes{0xA1, 0xA2}));
  EXPECT_EQ(p.received[1].payload, (Bytes{0xA3, 0xA4}));
  EXPECT_EQ(p.engine->state().incomingPackets, 0u);
}

// An incomplete packet that took no chunk for longer than the bound gives
// way to the peer's next message. The bound is the setting, or what the
// sender allows itself for its next chunk when that is longer: for a central
// writing, its write bound for a 512-byte chunk (32 exchanges, 3 s at least)
// and two exchanges more; for a peripheral read by this device, the read
// bound at the smallest MTU (56 exchanges, 3 s at least) and two more.
struct IdleCase {
  const char* name;
  platform::Duration setting;
  platform::Duration allowance;
  platform::Duration boundFromCentral;
  platform::Duration boundFromPeripheral;
  double pauseSeconds;
  Bytes delivered;
};

void PrintTo(const IdleCase& c, std::ostream* os) {
  *os << c.name;
}

class IdlePacket : public ::testing::TestWithParam<IdleCase> {};

TEST_P(IdlePacket, IsDroppedOnlyPastTheBound) {
  const IdleCase& c = GetParam();
  TransferWorld world;
  Device& central = world.add("c");
  BLETransferEngine::Settings settings;
  settings.incomingPacketIdleTimeout = c.setting;
  settings.attExchangeAllowance = c.allowance;
  Device& p = world.add("p", settings);
  world.link(central, p);
  EXPECT_EQ(p.engine->incomingPacketIdleTimeout(*p.peerOf(central)), c.boundFromCentral);
  EXPECT_EQ(p.engine->incomingPacketIdleTimeout(*central.peerOf(p)), c.boundFromPeripheral)
      << "the bound for a peripheral this device would read";
  auto write = [&](Bytes value) {
    central.peripheralOf(p)->writeValue(value, central.characteristicOf(p), bt::WriteType::withResponse);
  };
  write({0x01, 0x02, 0x00, 0xAA});
  world.run(seconds(c.pauseSeconds));
  write({0x01, 0x01, 0x00, 0xCC});
  world.settle();
  ASSERT_EQ(p.received.size(), 1u);
  EXPECT_EQ(p.received[0].metadata, c.delivered);
  EXPECT_EQ(p.engine->state().incomingPackets, 0u);
}

const Bytes kAppended{0xAA, 0x01, 0x01, 0x00, 0xCC};
const Bytes kNewPacket{0xCC};

INSTANTIATE_TEST_SUITE_P(
    ReceivePath, IdlePacket,
    ::testing::Values(
        IdleCase{"WithinTheSettingTheChunkIsAppended", seconds(12), std::chrono::milliseconds(150),
                 seconds(12), seconds(12), 11.5, kAppended},
        IdleCase{"PastTheSettingTheChunkStartsAPacket", seconds(12), std::chrono::milliseconds(150),
                 seconds(12), seconds(12), 12.5, kNewPacket},
        // 32 x 400 ms + 2 x 400 ms toward a writing central; 58 x 400 ms for a peripheral.
        IdleCase{"ASlowSenderIsWaitedForPastAShorterSetting", seconds(10), std::chrono::milliseconds(400),
                 seconds(13.6), seconds(23.2), 13.4, kAppended},
        IdleCase{"PastTheSlowSendersBoundTheChunkStartsAPacket", seconds(10), std::chrono::milliseconds(400),
                 seconds(13.6), seconds(23.2), 13.8, kNewPacket},
        // The write bound's 3 s floor and two exchanges; the read bound's 3 s floor and two exchanges.
        IdleCase{"TheSmallestSettingStillWaitsForTheSendersFloor", std::chrono::milliseconds(1),
                 std::chrono::milliseconds(50), seconds(3.1), seconds(3.1), 3.0, kAppended}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BLETransferEngineSettings, IdlePacketBoundDefaultsToTenSeconds) {
  EXPECT_EQ(BLETransferEngine::Settings{}.incomingPacketIdleTimeout, seconds(10));
  EXPECT_EQ(BLETransferEngine::kWriteTimeout, seconds(3));
}

// One central `c` linked to two peripherals.
class EngineCentralOfTwo : public ::testing::Test {
 protected:
  EngineCentralOfTwo() : c(world.add("c")), a(world.add("a")), b(world.add("b")) {
    world.link(c, a);
    world.link(c, b);
  }

  TransferWorld world;
  Device& c;
  Device& a;
  Device& b;
};

TEST_F(EngineCentralOfTwo, WritePumpServesBothPeripherals) {
  const Bytes toA = metadataOf(*c.peerOf(a), 4);
  const Bytes toB = metadataOf(*c.peerOf(b), 2);
  const Uuid idA = c.send(a, toA);
  const Uuid idB = c.send(b, toB, counting(50));
  world.world.runtime().runUntilIdle();
  EXPECT_EQ(c.engine->state().peripheralWritePeers, 2u);
  // The first pass writes one chunk to each peer.
  ASSERT_TRUE(world.world.runtime().runUntil(
      [&] {
        return !linesStartingWith(a, "write from c").empty() && !linesStartingWith(b, "write from c").empty();
      },
      seconds(5)));
  EXPECT_EQ(linesStartingWith(a, "write from c").size(), 1u);
  EXPECT_EQ(linesStartingWith(b, "write from c").size(), 1u);
  world.settle();
  ASSERT_EQ(a.received.size(), 1u);
  EXPECT_EQ(a.received[0].metadata, toA);
  ASSERT_EQ(b.received.size(), 1u);
  EXPECT_EQ(b.received[0].metadata, toB);
  EXPECT_EQ(b.received[0].payload, counting(50));
  EXPECT_EQ(c.sent.size(), 2u);
  EXPECT_EQ(std::count(c.sent.begin(), c.sent.end(), idA), 1);
  EXPECT_EQ(std::count(c.sent.begin(), c.sent.end(), idB), 1);
  EXPECT_TRUE(idle(c.engine->state()));
}

TEST_F(EngineCentralOfTwo, WriteErrorDropsThatPeerWhileTheOtherGoesOn) {
  world.air.failNextWrite(c.env);
  c.send(a, metadataOf(*c.peerOf(a), 3));  // first in the pump's order: its write fails
  const Bytes toB = metadataOf(*c.peerOf(b), 3);
  const Uuid idB = c.send(b, toB);
  world.settle();
  EXPECT_EQ(c.lost, std::vector<std::string>{"a"});
  EXPECT_EQ(c.count("disconnected a"), 1u) << "the connection is cancelled";
  EXPECT_TRUE(linesStartingWith(a, "write from c").empty()) << "the discard ran before the next pass";
  EXPECT_TRUE(a.received.empty());
  ASSERT_EQ(b.received.size(), 1u);
  EXPECT_EQ(b.received[0].metadata, toB);
  EXPECT_EQ(c.sent, std::vector<Uuid>{idB});
  EXPECT_TRUE(idle(c.engine->state()));
}

// One peripheral `p` serving two centrals.
class EnginePeripheralOfTwo : public ::testing::Test {
 protected:
  EnginePeripheralOfTwo() : x(world.add("x")), y(world.add("y")), p(world.add("p")) {
    world.link(x, p);
    world.link(y, p);
  }

  TransferWorld world;
  Device& x;
  Device& y;
  Device& p;
};

TEST_F(EnginePeripheralOfTwo, CentralsAreServedOneTransactionAtATimeInQueueOrder) {
  const Bytes x1 = metadataOf(*p.peerOf(x), 2);
  const Bytes y1 = metadataOf(*p.peerOf(y), 2);
  const Bytes x2 = counting(8);
  const Uuid idX1 = p.send(x, x1);
  const Uuid idY1 = p.send(y, y1);
  const Uuid idX2 = p.send(x, x2);
  world.settle();

  EXPECT_EQ(
      linesStartingWith(p, "read from"),
      (std::vector<std::string>{"read from x", "read from x", "read from y", "read from y", "read from x"}));
  EXPECT_EQ(p.sent, (std::vector<Uuid>{idX1, idY1, idX2}));
  ASSERT_EQ(x.received.size(), 2u);
  EXPECT_EQ(x.received[0].metadata, x1);
  EXPECT_EQ(x.received[1].metadata, x2);
  ASSERT_EQ(y.received.size(), 1u);
  EXPECT_EQ(y.received[0].metadata, y1);
  EXPECT_EQ(y.count("update 03"), 1u);
  EXPECT_TRUE(idle(p.engine->state()));
}

TEST_F(EnginePeripheralOfTwo, CentralBeingServedGoesAwayAndTheNextIsNotified) {
  p.send(x, metadataOf(*p.peerOf(x), 10));
  const Bytes toY = counting(25);
  const Uuid idY = p.send(y, toY);
  ASSERT_TRUE(world.world.runtime().runUntil([&] { return p.count("read from x") >= 2; }, seconds(5)));
  world.air.disconnect(x.env, p.env);
  world.settle();

  EXPECT_EQ(p.lost, std::vector<std::string>{"x"});
  EXPECT_TRUE(x.received.empty());
  ASSERT_EQ(y.received.size(), 1u);
  EXPECT_EQ(y.received[0].metadata, toY);
  EXPECT_EQ(p.sent, std::vector<Uuid>{idY});
  EXPECT_TRUE(idle(p.engine->state()));
}

TEST_F(EnginePeripheralOfTwo, PendingCommandOfAGoneCentralLeavesWithIt) {
  world.air.fillTransmitQueue(p.env);
  p.send(x, counting(30));
  const Uuid idY = p.send(y, counting(31));
  world.world.runtime().runUntilIdle();
  EXPECT_EQ(p.engine->state().pendingCommands, 1u);
  p.handleDisconnection(p.peerOf(x));
  world.world.runtime().runUntilIdle();
  // The read request for x is gone; the one for y waits in its place.
  EXPECT_EQ(p.engine->state().pendingCommands, 1u);
  EXPECT_EQ(p.engine->state().centralReadTransactions, 1u);
  world.settle();
  EXPECT_EQ(x.count("update 03"), 0u);
  ASSERT_EQ(y.received.size(), 1u);
  EXPECT_EQ(p.sent, std::vector<Uuid>{idY});
}

// A device `h` that is the central of peripherals `a` and `a2` and the
// peripheral of centrals `x` and `x2`: every race below is tried in both roles.
class EngineHub : public ::testing::Test {
 protected:
  EngineHub()
      : h(world.add("h")), a(world.add("a")), a2(world.add("a2")), x(world.add("x")), x2(world.add("x2")) {
    world.link(h, a);
    world.link(h, a2);
    world.link(x, h);
    world.link(x2, h);
  }

  TransferWorld world;
  Device& h;
  Device& a;
  Device& a2;
  Device& x;
  Device& x2;
};

enum class Role { towardAPeripheral, towardACentral };
enum class Race { stopBeforeTheStepRuns, peerLostBeforeTheSend };

struct StaleSendCase {
  const char* name;
  Role role;
  Race race;
};

void PrintTo(const StaleSendCase& c, std::ostream* os) {
  *os << c.name;
}

class StaleSend : public EngineHub, public ::testing::WithParamInterface<StaleSendCase> {};

// A send whose queued step runs after the link stopped, or whose peer was
// already lost, leaves nothing behind: it is neither written nor read nor
// reported, and the next send to another peer of the same role goes through.
TEST_P(StaleSend, IsDroppedUnreportedAndHoldsNothingUp) {
  const bool towardPeripheral = GetParam().role == Role::towardAPeripheral;
  Device& victim = towardPeripheral ? a : x;
  Device& other = towardPeripheral ? a2 : x2;
  auto victimPeer = h.peerOf(victim);
  const Bytes metadata = metadataOf(*victimPeer, 3);

  if (GetParam().race == Race::stopBeforeTheStepRuns) {
    h.engine->send(metadata, std::nullopt, victimPeer, Uuid::random());
    h.engine->reset();  // the link's stop, before "BLEProcesses" runs the step
  } else {
    world.air.disconnect(h.env, victim.env);
    ASSERT_TRUE(world.world.runtime().runUntil(
        [&] { return std::count(h.lost.begin(), h.lost.end(), victim.name) == 1; }, seconds(2)));
    h.engine->send(metadata, std::nullopt, victimPeer, Uuid::random());  // from a thread that held the peer
  }
  const Bytes toOther = metadataOf(*h.peerOf(other), 2);
  const Uuid otherID = h.send(other, toOther);
  world.run(seconds(10));

  EXPECT_EQ(h.sent, std::vector<Uuid>{otherID});
  EXPECT_TRUE(victim.received.empty());
  ASSERT_EQ(other.received.size(), 1u);
  EXPECT_EQ(other.received[0].metadata, toOther);
  EXPECT_TRUE(idle(h.engine->state()));
  EXPECT_FALSE(h.engine->state().hasWriteRecord);
}

INSTANTIATE_TEST_SUITE_P(
    BothRoles, StaleSend,
    ::testing::Values(
        StaleSendCase{"TowardAPeripheralAcrossAStop", Role::towardAPeripheral, Race::stopBeforeTheStepRuns},
        StaleSendCase{"TowardAPeripheralAfterItsLoss", Role::towardAPeripheral, Race::peerLostBeforeTheSend},
        StaleSendCase{"TowardACentralAcrossAStop", Role::towardACentral, Race::stopBeforeTheStepRuns},
        StaleSendCase{"TowardACentralAfterItsLoss", Role::towardACentral, Race::peerLostBeforeTheSend}),
    [](const auto& info) { return std::string(info.param.name); });

// A late discard for a peer whose platform object a new peer now uses (the
// platform keeps one object per remote device) leaves the new peer's
// transfers alone, its read request waiting for the transmit queue included:
// without it the read flow toward every central would stop for good.
struct LateDiscardCase {
  const char* name;
  Role role;
  bool readRequestWaits;  // the transmit queue is full when the new peer's transaction is queued
};

void PrintTo(const LateDiscardCase& c, std::ostream* os) {
  *os << c.name;
}

class LateDiscard : public EngineHub, public ::testing::WithParamInterface<LateDiscardCase> {};

TEST_P(LateDiscard, OfAnOldPeerSparesTheNewPeerOnTheSamePlatformObject) {
  Device& device = GetParam().role == Role::towardAPeripheral ? a : x;
  auto old = h.peerOf(device);
  std::shared_ptr<BLEPeer> fresh;
  if (const auto* link = old->connectionType().peripheral()) {
    fresh = std::make_shared<BLEPeer>(BLENearbyPeer{link->peripheral, {Uuid::random(), 1, DeviceType::iOS}},
                                      link->characteristic, h.env.clock().now());
  } else {
    fresh = std::make_shared<BLEPeer>(old->connectionType().central()->central, h.env.clock().now());
  }
  ASSERT_TRUE(BLEPeer::same(*old, *fresh));
  std::replace(h.connectedPeers.begin(), h.connectedPeers.end(), old, fresh);

  if (GetParam().readRequestWaits) world.air.fillTransmitQueue(h.env);
  const Bytes metadata = metadataOf(*fresh, 3);
  const Uuid id = Uuid::random();
  h.engine->send(metadata, std::nullopt, fresh, id);
  world.world.runtime().runUntilIdle();
  const std::size_t pending = h.engine->state().pendingCommands;
  EXPECT_EQ(pending, GetParam().readRequestWaits ? 1u : 0u);
  h.engine->discardTransfers(old);
  world.world.runtime().runUntilIdle();
  EXPECT_EQ(h.engine->state().pendingCommands, pending);
  world.settle();
  EXPECT_EQ(h.sent, std::vector<Uuid>{id});
  ASSERT_EQ(device.received.size(), 1u);
  EXPECT_EQ(device.received[0].metadata, metadata);

  // The link goes on serving the other peers of that role.
  Device& other = GetParam().role == Role::towardAPeripheral ? a2 : x2;
  const Uuid next = h.send(other, counting(40));
  world.settle();
  EXPECT_EQ(h.sent, (std::vector<Uuid>{id, next}));
  EXPECT_EQ(other.received.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    BothRoles, LateDiscard,
    ::testing::Values(LateDiscardCase{"TowardAPeripheral", Role::towardAPeripheral, false},
                      LateDiscardCase{"TowardACentral", Role::towardACentral, false},
                      LateDiscardCase{"TowardACentralWhoseReadRequestWaits", Role::towardACentral, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineCentralOfTwo, LostAcknowledgementDropsItsPeerWhileTheOtherPeersAcknowledgementsGoOn) {
  world.air.dropNextWriteAcknowledgement(c.env, a.env);
  const Uuid idA = c.send(a, metadataOf(*c.peerOf(a), 3));
  const Bytes toB = metadataOf(*c.peerOf(b), 12);
  const Uuid idB = c.send(b, toB);
  const platform::Duration bound = c.engine->writeTimeout(BLETransaction::chunkSize(*c.peerOf(a)));

  world.run(bound - std::chrono::milliseconds(100));
  EXPECT_EQ(linesStartingWith(a, "write from c").size(), 1u) << "one unacknowledged write per peripheral";
  EXPECT_TRUE(c.lost.empty());
  world.run(seconds(0.2));
  EXPECT_EQ(c.lost, std::vector<std::string>{"a"}) << "b's acknowledgements do not clear a's time-out";
  world.settle();

  EXPECT_EQ(std::count(c.sent.begin(), c.sent.end(), idA), 0) << "a never acknowledged its chunks";
  EXPECT_EQ(c.sent, std::vector<Uuid>{idB});
  EXPECT_TRUE(a.received.empty());
  ASSERT_EQ(b.received.size(), 1u);
  EXPECT_EQ(b.received[0].metadata, toB);
  EXPECT_TRUE(idle(c.engine->state()));
  EXPECT_FALSE(c.engine->state().hasWriteRecord);
}

TEST_F(EngineCentralOfTwo, TransactionIsReportedOnlyAfterItsOwnPeerAcknowledgedItsLastChunk) {
  // a answers slowly, b quickly: b's acknowledgements must not carry a's
  // transaction to its end.
  world.air.setLinkTiming(c.env, a.env, {std::chrono::milliseconds(400), platform::Duration::zero()});
  const Bytes toA = metadataOf(*c.peerOf(a), 4);
  const Uuid idA = c.send(a, toA);
  const Uuid idB = c.send(b, metadataOf(*c.peerOf(b), 20));
  world.run(seconds(10));

  ASSERT_EQ(a.received.size(), 1u);
  EXPECT_EQ(a.received[0].metadata, toA);
  EXPECT_EQ(c.sent, (std::vector<Uuid>{idB, idA}));
  // The acknowledgement comes in the connection event that delivers the chunk.
  EXPECT_GE(c.lastSentAt, a.received[0].at) << "a's report waited for a's last acknowledgement";
  EXPECT_TRUE(c.lost.empty());
}

// The read flow toward centrals is bounded: a central that does not read its
// next chunk within the bound is dropped (and told to close), and the next
// central is served.
struct ReadBoundCase {
  const char* name;
  int mtu;
  platform::Duration setting;  // centralReadTimeout
  platform::Duration bound;    // when the central is dropped
};

void PrintTo(const ReadBoundCase& c, std::ostream* os) {
  *os << c.name;
}

class ReadBound : public ::testing::TestWithParam<ReadBoundCase> {};

TEST_P(ReadBound, DropsACentralThatStopsReadingAndServesTheNext) {
  bt::AirOptions options;
  options.mtu = GetParam().mtu;
  TransferWorld world(options);
  Device& x = world.add("x");
  Device& y = world.add("y");
  BLETransferEngine::Settings settings;
  settings.centralReadTimeout = GetParam().setting;
  Device& p = world.add("p", settings);
  world.link(x, p);
  world.link(y, p);

  world.air.failNextRead(x.env, p.env);  // x ignores the failed answer: its packet stays open
  p.send(x, metadataOf(*p.peerOf(x), 3));
  const Bytes toY = counting(40);
  const Uuid idY = p.send(y, toY);
  world.world.runtime().runUntilIdle();  // the read request goes out now

  world.run(GetParam().bound - std::chrono::milliseconds(100));
  EXPECT_TRUE(p.lost.empty());
  EXPECT_TRUE(y.received.empty()) << "y waits its turn";
  world.run(std::chrono::milliseconds(200));
  EXPECT_EQ(p.lost, std::vector<std::string>{"x"});
  world.settle();

  EXPECT_EQ(x.count("update 04"), 1u) << "the dropped central is told to close";
  EXPECT_EQ(x.lost, std::vector<std::string>{"p"});
  ASSERT_EQ(y.received.size(), 1u);
  EXPECT_EQ(y.received[0].metadata, toY);
  EXPECT_EQ(p.sent, std::vector<Uuid>{idY});
  EXPECT_TRUE(idle(p.engine->state()));
}

INSTANTIATE_TEST_SUITE_P(
    ReadFlow, ReadBound,
    ::testing::Values(ReadBoundCase{"ByDefaultThreeSeconds", 185, seconds(3), seconds(3)},
                      ReadBoundCase{"AsSet", 185, seconds(7), seconds(7)},
                      // The request's event, a long write of the central's of 30
                      // exchanges, the read's event and the read: 33 at 150 ms.
                      ReadBoundCase{"ScaledAtTheSmallestMtu", 23, seconds(3), seconds(4.95)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EnginePeripheralOfTwo, ACentralReadingSteadilyIsNeverDropped) {
  // 200 ms per exchange: twenty chunks take far longer than the bound, each
  // well within it.
  world.air.setLinkTiming(x.env, p.env, {std::chrono::milliseconds(200), platform::Duration::zero()});
  const Bytes metadata = metadataOf(*p.peerOf(x), 20);
  const Uuid id = p.send(x, metadata);
  world.run(seconds(20));
  EXPECT_TRUE(p.lost.empty());
  ASSERT_EQ(x.received.size(), 1u);
  EXPECT_EQ(x.received[0].metadata, metadata);
  EXPECT_EQ(p.sent, std::vector<Uuid>{id});
}

TEST_F(EnginePeripheralOfTwo, ReadFromACentralOutOfTurnIsRefusedAndStartsNoSecondChain) {
  const Bytes toX = metadataOf(*p.peerOf(x), 3);
  const Bytes toY = counting(30);
  const Uuid idX = p.send(x, toX);
  const Uuid idY = p.send(y, toY);
  world.world.runtime().runUntilIdle();
  y.peripheralOf(p)->readValue(y.characteristicOf(p));  // y reads before its turn
  world.settle();

  EXPECT_EQ(y.count("update error att 14"), 1u);
  EXPECT_EQ(x.count("update 03"), 1u) << "x is asked to read once";
  EXPECT_EQ(p.count("read from x"), 3u);
  EXPECT_EQ(p.count("read from y"), 2u);
  ASSERT_EQ(x.received.size(), 1u);
  EXPECT_EQ(x.received[0].metadata, toX);
  ASSERT_EQ(y.received.size(), 1u);
  EXPECT_EQ(y.received[0].metadata, toY);
  EXPECT_EQ(p.sent, (std::vector<Uuid>{idX, idY}));
  EXPECT_TRUE(idle(p.engine->state()));
}


// A key exchange that gives up takes back its message while it is still
// waiting in the link, so that it never goes out after its side gave up, and
// learns whether it has begun to move. Messages: W is withdrawn (its id is the
// one withdrawn), V goes under the same id, A is queued ahead of W, N after it.
enum class Situation {
  onItsWay,               // W and N sent; W's enqueue step has not run
  queuedBehind,           // A moving, W and N queued behind it
  firstBeforeItMoves,     // W first, nothing of it written, its read request waiting
  firstAndMoving,         // W first and under way, N behind
  alreadyEnded,           // W went out and was reported
  anotherPeersSameId,     // V under the same id to another peer, W on its way
  severalWithTheSameId,   // W moving, V queued behind it
  sameIdAfterWithdrawal,  // W taken back on its way, then V sent
  peerLost,               // W on its way when its peer's loss is handled
  acrossAReset,           // W on its way across a reset, then N sent
};

using Withdrawal = BLETransferEngine::Withdrawal;

void PrintTo(Role role, std::ostream* os) {
  *os << (role == Role::towardAPeripheral ? "TowardAPeripheral" : "TowardACentral");
}

struct WithdrawCase {
  const char* name;
  Situation situation;
  Withdrawal answer;
  const char* arrives;  // at the peer, in order
};

void PrintTo(const WithdrawCase& c, std::ostream* os) {
  *os << c.name;
}

class Withdraw : public EngineHub, public ::testing::WithParamInterface<std::tuple<Role, WithdrawCase>> {};

TEST_P(Withdraw, TakesBackWhatHasNotBegunToMoveAndNothingOfItIsSentOrReported) {
  const auto& [role, param] = GetParam();
  const bool towardPeripheral = role == Role::towardAPeripheral;
  Device& to = towardPeripheral ? a : x;
  Device& other = towardPeripheral ? a2 : x2;
  const auto peer = h.peerOf(to);
  const Uuid id = Uuid::random(h.env.random());
  // A and W take several chunks: under way for a while.
  const std::map<char, Bytes> messages = {{'A', metadataOf(*peer, 4)},
                                          {'W', metadataOf(*peer, 3, 20)},
                                          {'V', counting(30, 0x40)},
                                          {'N', counting(20, 0x70)}};
  const std::map<char, Uuid> ids = {
      {'A', Uuid::random(h.env.random())}, {'W', id}, {'V', id}, {'N', Uuid::random(h.env.random())}};
  auto send = [&](char m) { h.engine->send(messages.at(m), std::nullopt, peer, ids.at(m)); };
  auto runUntil = [&](const std::function<bool()>& done) {
    return world.world.runtime().runUntil(done, seconds(5));
  };
  // The peer has had a chunk written to it, or a read request notified.
  auto underWay = [&] { return !to.log.empty(); };
  auto withdraw = [&] { return h.engine->withdraw(peer, id); };

  Withdrawal answer{};
  switch (param.situation) {
    case Situation::onItsWay:
      send('W');
      send('N');
      answer = withdraw();
      break;
    case Situation::queuedBehind:
      send('A');
      send('W');
      send('N');
      ASSERT_TRUE(runUntil(underWay));
      answer = withdraw();
      break;
    case Situation::firstBeforeItMoves:
      if (!towardPeripheral) world.air.fillTransmitQueue(h.env);
      send('W');
      send('N');
      // Both queued; the pass that writes W's first chunk has not run yet.
      ASSERT_TRUE(runUntil([&] {
        const auto s = h.engine->state();
        return s.peripheralWriteTransactions + s.centralReadTransactions == 2;
      }));
      EXPECT_EQ(h.engine->state().pendingCommands, towardPeripheral ? 0u : 1u);
      answer = withdraw();
      break;
    case Situation::firstAndMoving:
      send('W');
      send('N');
      ASSERT_TRUE(runUntil(underWay));
      answer = withdraw();
      break;
    case Situation::alreadyEnded:
      send('W');
      world.settle();
      ASSERT_EQ(h.sent, std::vector<Uuid>{id});
      answer = withdraw();
      break;
    case Situation::anotherPeersSameId:
      h.engine->send(messages.at('V'), std::nullopt, h.peerOf(other), id);
      send('W');
      answer = withdraw();
      break;
    case Situation::severalWithTheSameId:
      send('W');
      send('V');
      ASSERT_TRUE(runUntil(underWay));
      answer = withdraw();
      break;
    case Situation::sameIdAfterWithdrawal:
      send('W');
      answer = withdraw();
      send('V');
      break;
    case Situation::peerLost:
      send('W');
      h.handleDisconnection(peer);  // its discard is queued behind W's step
      answer = withdraw();
      break;
    case Situation::acrossAReset:
      send('W');
      h.engine->reset();
      answer = withdraw();
      send('N');
      break;
  }
  EXPECT_EQ(answer, param.answer);
  world.run(seconds(10));

  std::vector<Bytes> expected;
  std::vector<std::string> reported;
  for (const char m : std::string(param.arrives)) {
    expected.push_back(messages.at(m));
    reported.push_back(ids.at(m).toString());
  }
  std::vector<Bytes> arrived;
  for (const auto& r : to.received) arrived.push_back(r.metadata);
  EXPECT_EQ(arrived, expected);
  if (param.situation == Situation::anotherPeersSameId) {
    ASSERT_EQ(other.received.size(), 1u) << "the other peer's transaction is untouched";
    EXPECT_EQ(other.received[0].metadata, messages.at('V'));
    reported.push_back(id.toString());
  }
  std::vector<std::string> sent;
  for (const Uuid& s : h.sent) sent.push_back(s.toString());
  EXPECT_EQ(sent, reported) << "what arrived is reported once, a withdrawn transaction never";
  if (!towardPeripheral) {
    EXPECT_EQ(to.count("update 03"), expected.size()) << "one read request per transaction read";
  }
  EXPECT_EQ(h.lost.size(), param.situation == Situation::peerLost ? 1u : 0u);
  EXPECT_FALSE(h.engine->holdsTransaction(id));
  EXPECT_EQ(withdraw(), Withdrawal::notHeld);
  EXPECT_TRUE(idle(h.engine->state()));
  EXPECT_FALSE(h.engine->state().hasWriteRecord);
}

const WithdrawCase kWithdrawCases[] = {
    {"OnItsWayToTheQueue", Situation::onItsWay, Withdrawal::withdrawn, "N"},
    {"QueuedBehindAnother", Situation::queuedBehind, Withdrawal::withdrawn, "AN"},
    {"FirstBeforeItMoves", Situation::firstBeforeItMoves, Withdrawal::withdrawn, "N"},
    {"FirstAndMoving", Situation::firstAndMoving, Withdrawal::moving, "WN"},
    {"AlreadyEnded", Situation::alreadyEnded, Withdrawal::notHeld, "W"},
    {"AnotherPeersWithTheSameIdUntouched", Situation::anotherPeersSameId, Withdrawal::withdrawn, ""},
    {"SeveralWithTheSameIdOneMoving", Situation::severalWithTheSameId, Withdrawal::moving, "W"},
    {"ASendWithTheSameIdAfterwardsGoesOut", Situation::sameIdAfterWithdrawal, Withdrawal::withdrawn, "V"},
    {"PeerLost", Situation::peerLost, Withdrawal::notHeld, ""},
    {"AcrossAReset", Situation::acrossAReset, Withdrawal::notHeld, "N"},
};

INSTANTIATE_TEST_SUITE_P(BothRoles, Withdraw,
                         ::testing::Combine(::testing::Values(Role::towardAPeripheral, Role::towardACentral),
                                            ::testing::ValuesIn(kWithdrawCases)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == Role::towardAPeripheral
                                                  ? "TowardAPeripheral"
                                                  : "TowardACentral") +
                                  std::get<1>(info.param).name;
                         });

// A send taken back on its way frees its place in the peer's bound at once,
// and its enqueue step, when it runs, takes nothing from the sends after it.
TEST(WithdrawBound, ASendTakenBackOnItsWayFreesItsPlaceOnce) {
  for (const bool towardPeripheral : {true, false}) {
    SCOPED_TRACE(towardPeripheral ? "toward a peripheral" : "toward a central");
    BLETransferEngine::Settings bounded;
    bounded.maxQueuedTransactionsPerPeer = 1;
    TransferWorld world;
    Device& c = world.add("c", bounded);
    Device& p = world.add("p", bounded);
    world.link(c, p);
    Device& from = towardPeripheral ? c : p;
    Device& to = towardPeripheral ? p : c;
    const auto peer = from.peerOf(to);

    const Uuid withdrawn = from.send(to, counting(20, 0x20));
    EXPECT_FALSE(from.engine->canQueue(peer));
    EXPECT_EQ(from.engine->withdraw(peer, withdrawn), Withdrawal::withdrawn);
    EXPECT_TRUE(from.engine->canQueue(peer));
    EXPECT_FALSE(from.engine->holdsTransaction(withdrawn));
    const Uuid next = from.send(to, counting(20, 0x40));
    world.world.runtime().runUntilIdle();  // both steps have run; the next is still queued
    EXPECT_FALSE(from.engine->canQueue(peer));
    EXPECT_THROW(from.send(to, counting(20, 0x60)), VeltranaError);

    world.settle();
    EXPECT_EQ(from.sent, std::vector<Uuid>{next});
    ASSERT_EQ(to.received.size(), 1u);
    EXPECT_EQ(to.received[0].metadata, counting(20, 0x40));
    EXPECT_TRUE(from.engine->canQueue(peer));
  }
}

// A close asked for once a central's transactions are read goes out when the
// last of them is withdrawn: it waits for nothing that will never be read.
TEST_F(EnginePeripheralOfTwo, ACloseAfterTransfersGoesOutWhenTheirLastIsWithdrawn) {
  const Uuid idY = p.send(y, metadataOf(*p.peerOf(y), 4));
  const Uuid idX = p.send(x, counting(30));
  p.engine->closeConnectionAfterTransfers(p.peerOf(x));
  ASSERT_TRUE(world.world.runtime().runUntil([&] { return !y.log.empty(); }, seconds(5)));
  EXPECT_EQ(p.engine->state().closesAfterTransfers, 1u);

  EXPECT_EQ(p.engine->withdraw(p.peerOf(x), idX), Withdrawal::withdrawn);
  world.settle();
  EXPECT_EQ(x.count("update 04"), 1u);
  EXPECT_EQ(x.count("update 03"), 0u);
  EXPECT_TRUE(x.received.empty());
  EXPECT_EQ(p.sent, std::vector<Uuid>{idY});
  EXPECT_EQ(p.engine->state().closesAfterTransfers, 0u);
}

}  // namespace
}  // namespace veltrana::testing
