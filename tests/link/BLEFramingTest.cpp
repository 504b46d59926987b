// The wire format of the link: chunk layouts, the limits of a transaction,
// the classifier of received values and the reassembly of packets.

#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>
#include <vector>

#include "link/BLECommand.h"
#include "link/BLEError.h"
#include "link/BLEIncomingPacket.h"
#include "link/BLETransaction.h"
#include "link/DataBuilder.h"
#include "link/DataPartitioner.h"

namespace veltrana {
namespace {

// Bytes start, start + 1, ... (mod 256), so every position is recognisable.
Bytes counting(std::size_t length, std::uint8_t start = 0x10) {
  Bytes bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(start + i);
  return bytes;
}

// Chunk sizes in order, for comparison with a LayoutCase.
std::vector<std::size_t> lengthsOf(const DataPartitioner& partitioner) {
  std::vector<std::size_t> lengths;
  for (const Bytes& chunk : partitioner.dataChunks()) lengths.push_back(chunk.size());
  return lengths;
}

// Returns the case of the BLEError that build throws; an exception of another type propagates and
// fails the test. If nothing is thrown, the failure is recorded and BLEUsageNotGranted is
// returned.
BLEError::Case refusal(const std::function<void()>& build) {
  try {
    build();
  } catch (const BLEError& error) {
    return error.value();
  }
  ADD_FAILURE() << "not refused";
  return BLEError::BLEUsageNotGranted;
}

// Raw values 0 to 6 follow the declaration order in both directions; -1 and 7 have no case.
TEST(BLEError, RawValuesInDeclaredOrder) {
  const std::vector<BLEError::Case> cases = {
      BLEError::BLEUsageNotGranted,     BLEError::BLEUsageRestricted, BLEError::BLEPoweredOff,
      BLEError::BLEUnsupported,         BLEError::BLEUnknownError,    BLEError::cannotGenerateAdvertisingName,
      BLEError::payloadDataSizeExceeded};
  for (int raw = 0; raw < 7; ++raw) {
    EXPECT_EQ(BLEError::fromRawValue(raw)->value(), cases[raw]);
    EXPECT_EQ(BLEError(cases[raw]).rawValue(), raw);
  }
  EXPECT_FALSE(BLEError::fromRawValue(-1));
  EXPECT_FALSE(BLEError::fromRawValue(7));
  EXPECT_STREQ(BLEError(BLEError::payloadDataSizeExceeded).what(), "payloadDataSizeExceeded");
}

// lengths are the expected chunk sizes in order; m and p are the metadata and payload chunk counts
// written into the first chunk.
struct LayoutCase {
  const char* name;
  std::size_t chunkSize;
  std::size_t metadataLength;
  std::optional<std::size_t> payloadLength;
  std::vector<std::size_t> lengths;
  int m;
  int p;
};

// Google Test uses this to show a case by its name in failure messages.
void PrintTo(const LayoutCase& c, std::ostream* os) {
  *os << c.name;
}

class ChunkLayout : public ::testing::TestWithParam<LayoutCase> {};

// Example: chunk size 20, 50 bytes of metadata and 45 of payload. The first chunk holds the 3
// header bytes and 17 metadata bytes, then 20 and 13 finish the metadata, so m = 3. The payload is
// cut 20, 20 and 5, so p = 3, and each part starts in a new chunk.
TEST_P(ChunkLayout, CutsAndReassembles) {
  const LayoutCase& c = GetParam();
  const Bytes metadata = counting(c.metadataLength, 0x20);
  std::optional<Bytes> payload;
  if (c.payloadLength) payload = counting(*c.payloadLength, 0x80);
  BLETransaction transaction(Uuid::random(), metadata, payload, c.chunkSize);
  const DataPartitioner& partitioner = transaction.dataPartitioner();

  EXPECT_EQ(lengthsOf(partitioner), c.lengths);
  EXPECT_EQ(partitioner.metadataChunksCount(), static_cast<std::size_t>(c.m));
  EXPECT_EQ(partitioner.payloadChunksCount(), static_cast<std::size_t>(c.p));
  const Bytes& first = partitioner.dataChunks().front();
  // The first chunk starts with 0x01, then M, then P.
  EXPECT_EQ(first[0], 0x01);
  EXPECT_EQ(first[1], c.m);
  EXPECT_EQ(first[2], c.p);
  for (std::size_t i = 0; i < partitioner.dataChunks().size(); ++i) {
    const Bytes& chunk = partitioner.dataChunks()[i];
    EXPECT_LE(chunk.size(), c.chunkSize);
    // Only a part of one chunk may end in a single byte.
    const bool partOfOne = i >= partitioner.metadataChunksCount() ? c.p == 1 : c.m == 1;
    if (!partOfOne) {
      EXPECT_GE(chunk.size(), 2u) << "chunk " << i;
    }
  }

  // The receiver, counting chunks, rebuilds exactly what was sent.
  auto packet = BLEIncomingPacket::make(nullptr, partitioner.dataChunks().front(), Uuid::random());
  ASSERT_TRUE(packet);
  for (std::size_t i = 1; i < partitioner.dataChunks().size(); ++i) {
    EXPECT_FALSE(packet->isComplete());
    EXPECT_TRUE(packet->append(partitioner.dataChunks()[i]));
  }
  ASSERT_TRUE(packet->isComplete());
  EXPECT_EQ(packet->metadata(), metadata);
  // A transaction with p = 0, including one given an empty payload, yields no payload rather than
  // empty bytes.
  EXPECT_EQ(packet->payload(), c.p == 0 ? std::nullopt : payload);
  // A complete packet refuses any further chunk.
  EXPECT_FALSE(packet->append(Bytes{0x42}));
}

// Worked cuts at chunk size 20: 3 + 58 = 61 bytes would be 20, 20, 21, so they become 20, 20, 19,
// 2. A 21-byte payload becomes 19 and 2 instead of 20 and 1. At chunk size 4, 3 + 3 = 6 header and
// metadata bytes become 4 and 2, and a 6-byte payload also becomes 4 and 2.
INSTANTIATE_TEST_SUITE_P(
    Examples, ChunkLayout,
    ::testing::Values(
        LayoutCase{"MetadataAndPayloadOfThreeChunksEach", 20, 50, 45, {20, 20, 13, 20, 20, 5}, 3, 3},
        LayoutCase{"MetadataFillingOneChunk", 20, 17, std::nullopt, {20}, 1, 0},
        // 21 bytes of header and metadata would leave a one-byte chunk.
        LayoutCase{"MetadataLeavingOneByte", 20, 18, std::nullopt, {19, 2}, 2, 0},
        LayoutCase{"MetadataLeavingOneByteAfterFullChunks", 20, 58, std::nullopt, {20, 20, 19, 2}, 4, 0},
        LayoutCase{"PayloadLeavingOneByte", 20, 10, 21, {13, 19, 2}, 1, 2},
        LayoutCase{"PayloadOfOneByte", 20, 10, 1, {13, 1}, 1, 1},
        LayoutCase{"EmptyPayloadIsNone", 20, 10, 0, {13}, 1, 0},
        LayoutCase{"SmallestChunkSize", 4, 3, 6, {4, 2, 4, 2}, 2, 2},
        LayoutCase{"MostChunksAtTwentyBytes", 20, 10, 5100,
                   [] {
                     // 3 header bytes and 10 metadata bytes, then 5100 / 20 = 255 full payload
                     // chunks, the largest count the one-byte P field can hold.
                     std::vector<std::size_t> lengths{13};
                     lengths.insert(lengths.end(), 255, 20);
                     return lengths;
                   }(),
                   1, 255}),
    [](const auto& info) { return std::string(info.param.name); });

// Header 0x01 with M = 3 and P = 3, then the first 17 metadata bytes to fill 20.
TEST(DataPartitioner, FirstChunkCarriesHeaderThenMetadata) {
  const Bytes metadata = counting(50, 0x20);
  DataPartitioner partitioner(metadata, counting(45), 20);
  Bytes expected{0x01, 0x03, 0x03};
  expected.insert(expected.end(), metadata.begin(), metadata.begin() + 17);
  EXPECT_EQ(partitioner.dataChunks().front(), expected);
}

// 3 + 30 = 33 bytes cut as 20 and 13, and 25 payload bytes cut as 20 and 5: four chunks. nextChunk
// hands out pointers into dataChunks, and currentIndex counts those handed out.
TEST(DataPartitioner, HandsOutEachChunkOnceInOrder) {
  DataPartitioner partitioner(counting(30), counting(25), 20);
  ASSERT_EQ(partitioner.dataChunks().size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(partitioner.hasMoreChunks());
    const Bytes* chunk = partitioner.nextChunk();
    ASSERT_NE(chunk, nullptr);
    EXPECT_EQ(chunk, &partitioner.dataChunks()[i]);
    EXPECT_EQ(partitioner.currentIndex(), i + 1);
  }
  EXPECT_FALSE(partitioner.hasMoreChunks());
  EXPECT_EQ(partitioner.nextChunk(), nullptr);
  EXPECT_EQ(partitioner.currentIndex(), 4u);
}

// The static cut adds no header and keeps no two-byte rule: 41 bytes become 20, 20 and 1, the last
// being byte 40 of the input.
TEST(DataPartitioner, PlainCutOfBytes) {
  EXPECT_TRUE(DataPartitioner::chunks(Bytes{}, 20).empty());
  auto slices = DataPartitioner::chunks(counting(41), 20);
  ASSERT_EQ(slices.size(), 3u);
  EXPECT_EQ(slices[2], Bytes{static_cast<std::uint8_t>(0x10 + 40)});
}

// 143,360 = 140 × 1024, so at chunk size 1024 the payload takes 140 chunks, well under 255.
TEST(BLETransaction, Limits) {
  const Bytes metadata = counting(10);
  // The size test: 143,360 bytes pass it (with chunks large enough to stay
  // within 255), one byte more does not, whatever the chunk size.
  EXPECT_NO_THROW(BLETransaction(Uuid::random(), metadata, Bytes(143'360, 0x55), 1024));
  EXPECT_EQ(refusal([&] { BLETransaction(Uuid::random(), metadata, Bytes(143'361, 0x55), 1024); }),
            BLEError::payloadDataSizeExceeded);
  EXPECT_EQ(refusal([&] { BLETransaction(Uuid::random(), metadata, Bytes(143'361, 0x55), 20); }),
            BLEError::payloadDataSizeExceeded);
  // 256 chunks of payload or metadata.
  EXPECT_NO_THROW(BLETransaction(Uuid::random(), metadata, Bytes(5'100, 0x55), 20));
  // 5100 / 20 = 255 chunks pass; 5101 bytes would need a 256th.
  EXPECT_EQ(refusal([&] { BLETransaction(Uuid::random(), metadata, Bytes(5'101, 0x55), 20); }),
            BLEError::payloadDataSizeExceeded);
  EXPECT_NO_THROW(BLETransaction(Uuid::random(), counting(5'097), std::nullopt, 20));
  // 3 header bytes + 5097 metadata bytes = 5100 = 255 × 20; one more metadata byte needs a 256th
  // chunk.
  EXPECT_EQ(refusal([&] { BLETransaction(Uuid::random(), counting(5'098), std::nullopt, 20); }),
            BLEError::payloadDataSizeExceeded);
  // Chunks too small to carry a first chunk.
  for (std::size_t size : {0u, 1u, 3u}) {
    EXPECT_EQ(refusal([&] { BLETransaction(Uuid::random(), metadata, std::nullopt, size); }),
              BLEError::payloadDataSizeExceeded)
        << size;
  }
  // A first chunk of 4 bytes cannot give up a byte.
  EXPECT_EQ(refusal([&] { BLETransaction(Uuid::random(), counting(2), std::nullopt, 4); }),
            BLEError::payloadDataSizeExceeded);
  // Empty metadata is refused with std::invalid_argument, not a BLEError.
  EXPECT_THROW(BLETransaction(Uuid::random(), Bytes{}, std::nullopt, 20), std::invalid_argument);
}

// Even byte values that classifyBLECommand reads as a command, such as 0x02 to 0x04, are taken as
// data once a header has said a payload chunk follows.
TEST(BLETransaction, OneBytePayloadOfAnyValueIsOneChunkOfThatByte) {
  const Bytes metadata = counting(10);
  for (int value = 0; value <= 0xFF; ++value) {
    const auto byte = static_cast<std::uint8_t>(value);
    BLETransaction transaction(Uuid::random(), metadata, Bytes{byte}, 20);
    const auto& chunks = transaction.dataPartitioner().dataChunks();
    ASSERT_EQ(chunks.size(), 2u) << value;
    EXPECT_EQ(chunks[0][2], 1) << "P";
    EXPECT_EQ(chunks[1], Bytes{byte});
    auto packet = BLEIncomingPacket::make(nullptr, chunks[0], Uuid::random());
    ASSERT_TRUE(packet && packet->append(chunks[1]) && packet->isComplete());
    EXPECT_EQ(packet->payload(), Bytes{byte});
  }
}

// Equality and debugDescription depend only on the id; metadata, payload and chunk size play no
// part.
TEST(BLETransaction, EqualByIdAndDescribedByIt) {
  const Uuid id = Uuid::random();
  BLETransaction a(id, counting(5), std::nullopt, 20);
  BLETransaction b(id, counting(9), counting(3), 30);
  BLETransaction c(Uuid::random(), counting(5), std::nullopt, 20);
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == c);
  EXPECT_EQ(a.debugDescription(), id.toString());
  EXPECT_EQ(b.chunkSize(), 30u);
  EXPECT_EQ(b.payload(), counting(3));
}

struct ClassifierCase {
  Bytes value;
  std::optional<BLECommand> command;
};

// 0x01 followed by at least one more byte is a message header; 0x02, 0x03 and 0x04 are commands
// only as a single byte; every other value is nothing.
TEST(BLECommand, ClassifiesReceivedValues) {
  const std::vector<ClassifierCase> cases = {
      {{}, std::nullopt},
      {{0x01}, std::nullopt},
      {{0x01, 0x00}, BLECommand::messageHeader},
      {{0x01, 0x02, 0x00, 0x41}, BLECommand::messageHeader},
      {{0x02}, BLECommand::noMoreData},
      {{0x03}, BLECommand::readRequest},
      {{0x04}, BLECommand::closeConnection},
      {{0x03, 0x00}, std::nullopt},
      {{0x04, 0x04}, std::nullopt},
      {{0x02, 0x01, 0x01}, std::nullopt},
      {{0x00}, std::nullopt},
      {{0x05}, std::nullopt},
      {{0xFF, 0x03}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyBLECommand(c.value), c.command) << toHex(c.value);
  EXPECT_EQ(makeBLECommand(3), BLECommand::readRequest);
  EXPECT_FALSE(makeBLECommand(0));
  EXPECT_FALSE(makeBLECommand(5));
}

// A header needs M of at least 1 and at least one metadata byte in the first chunk; anything else
// cannot start a message.
TEST(DataBuilder, ValuesThatCannotStartAMessage) {
  for (const Bytes& value : std::vector<Bytes>{{},
                                               {0x01},
                                               {0x01, 0x01, 0x00},        // header without metadata
                                               {0x02, 0x01, 0x00, 0x41},  // not a header
                                               {0x05, 0x01, 0x00, 0x41},
                                               {0x01, 0x00, 0x00, 0x41},  // M = 0 could never complete
                                               {0x01, 0x00, 0x02, 0x41, 0x42}}) {
    EXPECT_FALSE(DataBuilder::make(value)) << toHex(value);
    // The incoming packet refuses exactly the same first values.
    EXPECT_FALSE(BLEIncomingPacket::make(nullptr, value, Uuid::random())) << toHex(value);
  }
}

// Header M = 2, P = 1: AA BB is the first metadata chunk, the next chunk counts as the second
// metadata chunk whatever it holds, then 03 is the one payload chunk.
TEST(DataBuilder, CountsChunksWhateverTheyHold) {
  auto builder = DataBuilder::make(Bytes{0x01, 0x02, 0x01, 0xAA, 0xBB});
  ASSERT_TRUE(builder);
  EXPECT_EQ(builder->totalExpectedMetadataChunks(), 2);
  EXPECT_EQ(builder->totalExpectedPayloadChunks(), 1);
  EXPECT_EQ(builder->metadataChunks(), std::vector<Bytes>{Bytes({0xAA, 0xBB})});
  // A chunk that looks like a header is data.
  EXPECT_TRUE(builder->append(Bytes{0x01, 0x02, 0x00}));
  EXPECT_FALSE(builder->isComplete());
  EXPECT_TRUE(builder->append(Bytes{0x03}));
  EXPECT_TRUE(builder->isComplete());
  EXPECT_FALSE(builder->append(Bytes{0x77}));
  EXPECT_EQ(builder->metadataChunks().size(), 2u);
  EXPECT_EQ(builder->payloadChunks(), std::vector<Bytes>{Bytes{0x03}});
}

// M = 1, P = 1: the metadata chunk has arrived, yet neither part is given out until the payload
// chunk arrives too.
TEST(BLEIncomingPacket, YieldsNothingUntilComplete) {
  auto packet = BLEIncomingPacket::make(nullptr, Bytes{0x01, 0x01, 0x01, 0x41}, Uuid::random());
  ASSERT_TRUE(packet);
  EXPECT_FALSE(packet->metadata());
  EXPECT_FALSE(packet->payload());
  ASSERT_TRUE(packet->append(Bytes{}));  // an empty chunk still counts
  EXPECT_EQ(packet->metadata(), Bytes{0x41});
  EXPECT_EQ(packet->payload(), Bytes{});

  // With P = 0 and M = 1 the first chunk completes the packet on its own, and it has no payload.
  auto metadataOnly = BLEIncomingPacket::make(nullptr, Bytes{0x01, 0x01, 0x00, 0x41, 0x42}, Uuid::random());
  ASSERT_TRUE(metadataOnly && metadataOnly->isComplete());
  EXPECT_EQ(metadataOnly->metadata(), (Bytes{0x41, 0x42}));
  EXPECT_FALSE(metadataOnly->payload());

  const Uuid id = Uuid::random();
  auto again = BLEIncomingPacket::make(nullptr, Bytes{0x01, 0x01, 0x00, 0x43}, id);
  auto same = BLEIncomingPacket::make(nullptr, Bytes{0x01, 0x05, 0x00, 0x44}, id);
  // Packets compare by id only, so different counts and contents with the same id are equal.
  EXPECT_TRUE(*again == *same);
  EXPECT_FALSE(*again == *metadataOnly);
}

}  // namespace
}  // namespace veltrana
