/*
 * Tests the handshake message sent over BLE: how its wire type numbers and JSON keys map, how make
 * fills fields from the environment, and how encoding and tryDecode round-trip JSON text. A
 * fixture gives one simulated device for clock access and a seeded random source, which decoding
 * uses to draw message IDs. Encoding tests compare exact JSON strings, so key order and escaping
 * are part of what is checked. Decoding tests list accepted and rejected inputs side by side, and
 * error and debug text are checked last.
 */
#include "link/handshake/BLEHandshakeMessage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

#include "core/VLMessageMetadata.h"
#include "support/SimulatedWorld.h"
#include "veltrana/platform/Environment.h"
#include "veltrana/platform/types/Random.h"

namespace veltrana {
namespace {

using Type = BLEHandshakeMessageType;

class BLEHandshakeMessageTest : public ::testing::Test {
 protected:
  // Reads the encoded bytes as text so expectations can compare whole JSON strings byte for byte.
  std::string jsonOf(const BLEHandshakeMessage& message) {
    const Bytes bytes = message.encodedData();
    return std::string(bytes.begin(), bytes.end());
  }
  std::optional<BLEHandshakeMessage> decode(std::string_view json) {
    // The fixture's random is passed because tryDecode draws the message ID itself rather than
    // reading one from the input.
    return BLEHandshakeMessage::tryDecode(toBytes(json), random);
  }

  testing::SimulatedWorld world;
  platform::Environment& env = world.addDevice("a");
  // A fixed seed keeps the drawn IDs repeatable from run to run, but tests only compare IDs with
  // each other, never with fixed values.
  platform::SeededRandom random{7};
  // The test at 55 shows that start messages keep the first half and startResponse messages keep
  // the second.
  const std::pair<std::string, std::string> halves{"aaaa", "bbbb"};
};

TEST_F(BLEHandshakeMessageTest, TypesAreTheWireNumbersMinusOneToFive) {
  // The range -3..7 reaches two values past each end of the valid span -1..5, so both boundaries
  // and their neighbours are checked.
  for (std::int64_t raw = -3; raw <= 7; ++raw) {
    const auto type = makeBLEHandshakeMessageType(raw);
    EXPECT_EQ(type.has_value(), raw >= -1 && raw <= 5) << raw;
    if (type) {
      EXPECT_EQ(rawValue(*type), raw);
    }
  }
  EXPECT_EQ(caseName(Type::keyExchangeResponse), "keyExchangeResponse");
}

TEST_F(BLEHandshakeMessageTest, CodingKeysAreFoundByExactText) {
  // advertisingString is written under the key "id", and lookup goes only by that exact text, so
  // the field name and a capitalized "Type" both fail.
  EXPECT_EQ(BLEHandshakeMessage::keyName(BLEHandshakeMessage::CodingKey::advertisingString), "id");
  EXPECT_EQ(BLEHandshakeMessage::codingKey("id"), BLEHandshakeMessage::CodingKey::advertisingString);
  EXPECT_EQ(BLEHandshakeMessage::codingKey("preKeyBundle"), BLEHandshakeMessage::CodingKey::preKeyBundle);
  EXPECT_FALSE(BLEHandshakeMessage::codingKey("advertisingString"));
  EXPECT_FALSE(BLEHandshakeMessage::codingKey("Type"));
}

TEST_F(BLEHandshakeMessageTest, MakeStampsTimeAndKeepsTheHalfOfItsType) {
  // Advancing the simulated clock first gives a nonzero time, so the check at 68 proves make reads
  // the clock instead of leaving zero.
  world.runtime().advance(std::chrono::milliseconds(1234567));
  const auto start = BLEHandshakeMessage::make(env, Type::start, "adv", std::nullopt, halves);
  const auto response = BLEHandshakeMessage::make(env, Type::startResponse, "adv", std::nullopt, halves);
  const auto exchange =
      BLEHandshakeMessage::make(env, Type::keyExchange, "adv", std::nullopt, halves, "bundle");
  EXPECT_EQ(start.fingerprintHash, "aaaa");
  EXPECT_EQ(response.fingerprintHash, "bbbb");
  // keyExchange gets no fingerprint even though halves are passed.
  EXPECT_FALSE(exchange.fingerprintHash);
  EXPECT_EQ(start.metadataType, VLMetadataType::handshake);
  EXPECT_NE(start.messageID, response.messageID);
  const auto nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(env.clock().now().time_since_epoch()).count();
  EXPECT_EQ(start.timestamp, static_cast<std::uint64_t>(nowMs));
}

TEST_F(BLEHandshakeMessageTest, WriterKeepsKeyOrderAndLeavesAbsentOptionalsOut) {
  struct Case {
    BLEHandshakeMessage message;
    std::string json;
  };
  auto with = [&](Type type, std::optional<bool> canAdvertise,
                  std::optional<std::pair<std::string, std::string>> pair,
                  std::optional<std::string> bundle) {
    auto message = BLEHandshakeMessage::make(env, type, "ab/c", canAdvertise, pair, std::move(bundle));
    // The timestamp is pinned after make so the expected JSON does not depend on the clock.
    message.timestamp = 42;
    return message;
  };
  // The expected key order is type, id, canAdvertise, timestamp, fingerprintHash, preKeyBundle,
  // and a slash inside a string is written as \/.
  const Case cases[] = {
      {with(Type::reject, std::nullopt, std::nullopt, std::nullopt),
       R"({"type":-1,"id":"ab\/c","timestamp":42})"},
      {with(Type::start, std::nullopt, std::nullopt, std::nullopt),
       R"({"type":0,"id":"ab\/c","timestamp":42})"},
      {with(Type::start, std::nullopt, halves, std::nullopt),
       R"({"type":0,"id":"ab\/c","timestamp":42,"fingerprintHash":"aaaa"})"},
      {with(Type::startResponse, true, halves, std::nullopt),
       R"({"type":1,"id":"ab\/c","canAdvertise":true,"timestamp":42,"fingerprintHash":"bbbb"})"},
      {with(Type::keyExchange, std::nullopt, halves, "B+/="),
       R"({"type":2,"id":"ab\/c","timestamp":42,"preKeyBundle":"B+\/="})"},
      {with(Type::successAcknowledge, false, std::nullopt, std::nullopt),
       R"({"type":5,"id":"ab\/c","canAdvertise":false,"timestamp":42})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonOf(c.message), c.json);
    const auto decoded = decode(c.json);
    ASSERT_TRUE(decoded) << c.json;
    auto expected = c.message;
    // messageID is never written, so decoding draws a fresh one; copying it over lets equality
    // compare every other field.
    expected.messageID = decoded->messageID;
    EXPECT_EQ(*decoded, expected) << c.json;
  }
}

TEST_F(BLEHandshakeMessageTest, ReaderRequiresTypeIdAndTimestamp) {
  struct Case {
    std::string json;
    bool accepted;
  };
  // Taken together: type must be an integral number in -1..5 (5.0 passes, 1.5 fails), timestamp a
  // non-negative integer up to the uint64 maximum, and id a string. Optional keys may be null or
  // absent but not of another type, and the top level must be an object.
  const Case cases[] = {
      {R"({"type":3,"id":"x","timestamp":1})", true},
      {R"({"timestamp":1,"id":"x","type":4,"unknown":[1,2]})", true},  // order free, unknown keys ignored
      {R"({"type":0,"id":"x","timestamp":1,"canAdvertise":true})", true},
      {R"({"type":0,"id":"x","timestamp":1,"fingerprintHash":null,"preKeyBundle":null,"canAdvertise":null})",
       true},
      {R"({"type":5.0,"id":"x","timestamp":18446744073709551615})", true},
      {R"({"type":6,"id":"x","timestamp":1})", false},
      {R"({"type":-2,"id":"x","timestamp":1})", false},
      {R"({"type":"0","id":"x","timestamp":1})", false},
      {R"({"type":1.5,"id":"x","timestamp":1})", false},
      {R"({"type":null,"id":"x","timestamp":1})", false},
      {R"({"id":"x","timestamp":1})", false},
      {R"({"type":0,"timestamp":1})", false},
      {R"({"type":0,"id":7,"timestamp":1})", false},
      {R"({"type":0,"id":"x"})", false},
      {R"({"type":0,"id":"x","timestamp":-1})", false},
      {R"({"type":0,"id":"x","timestamp":"1"})", false},
      {R"({"type":0,"id":"x","timestamp":1,"canAdvertise":"yes"})", false},
      {R"({"type":0,"id":"x","timestamp":1,"fingerprintHash":5})", false},
      {R"([0,"x",1])", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.json).has_value(), c.accepted) << c.json;

  // An explicit null leaves the optional empty, and decoding sets metadataType to handshake
  // although the JSON never names it.
  const auto message = decode(R"({"type":0,"id":"x","timestamp":1,"fingerprintHash":null})");
  ASSERT_TRUE(message);
  EXPECT_FALSE(message->fingerprintHash);
  EXPECT_EQ(message->metadataType, VLMetadataType::handshake);
}

TEST_F(BLEHandshakeMessageTest, MessageMetadataNeverDecodesAsAHandshakeMessage) {
  VLMessageMetadata metadata;
  metadata.metadataType = VLMetadataType::handshake;
  metadata.messageID = Uuid::random(random);
  metadata.senderID = Uuid::random(random);
  metadata.timestamp = 5;
  // Even with metadataType set to handshake, encoded metadata is rejected by tryDecode.
  EXPECT_FALSE(BLEHandshakeMessage::tryDecode(metadata.encodedData(), random));
}

TEST_F(BLEHandshakeMessageTest, EveryDecodingDrawsANewMessageIdThatIsNeverWritten) {
  const std::string json = R"({"type":2,"id":"x","timestamp":9,"preKeyBundle":"b"})";
  const auto first = decode(json);
  const auto second = decode(json);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->messageID, second->messageID);
  // Re-encoding reproduces the input exactly, which shows that neither messageID nor metadataType
  // reaches the wire.
  EXPECT_EQ(jsonOf(*first), json);
  EXPECT_EQ(jsonOf(*first).find("messageID"), std::string::npos);
  EXPECT_EQ(jsonOf(*first).find("metadataType"), std::string::npos);
}

TEST_F(BLEHandshakeMessageTest, TextThatIsNotUtf8CannotBeEncoded) {
  // The bytes 0xff and 0xfe never occur in valid UTF-8, so encoding this name has to fail.
  auto message = BLEHandshakeMessage::make(env, Type::start, std::string("\xff\xfe"));
  try {
    message.encodedData();
    FAIL() << "encoded";
  } catch (const VeltranaError& error) {
    EXPECT_EQ(error.kind(), VeltranaError::Kind::encodingError);
    // The failure is reported as kind encodingError with code 0.
    EXPECT_EQ(error.code(), 0);
  }
}

TEST_F(BLEHandshakeMessageTest, DebugDescriptionShowsAbsentValuesAsNil) {
  auto message = BLEHandshakeMessage::make(env, Type::start, "adv", std::nullopt, halves);
  message.timestamp = 17;
  // Absent optionals print as nil, and the labels are matched exactly, including the lowercase
  // "fingerprint hash".
  EXPECT_EQ(message.debugDescription(),
            "{\n\tType: start\n\tAdvertising name: adv\n\tCan advertise: nil\n\tfingerprint hash: aaaa"
            "\n\tPreKeyBundle: nil\n\tTimestamp: 17\n}");
}

}  // namespace
}  // namespace veltrana
