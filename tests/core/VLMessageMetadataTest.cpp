/*
 * Tests the JSON form of VLMessageMetadata. Fields are written in a fixed order with upper-case
 * UUIDs, absent optionals are left out, and tracking is always present. The reader takes any key
 * order, treats null as absent, ignores unknown keys and accepts lower-case ids. It refuses any
 * missing required field, wrong type or integer out of range with JsonDecodingError. Encoding
 * failures are reported as VeltranaError with the encodingError kind, coded by the metadata type's
 * raw value.
 */
#include "core/VLMessageMetadata.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "common/EncodingError.h"

namespace veltrana {
namespace {

const Uuid kMessage = *Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
const Uuid kSender = *Uuid::parse("7C9E6679-7425-40DE-944B-E07FC1F90AE7");
const Uuid kReceiver = *Uuid::parse("C9BF9E57-1685-4C89-BAFB-FF5AF830BE8A");

std::string text(const Bytes& bytes) { return toString(bytes); }

VLMessageMetadata decodeText(const std::string& json) { return VLMessageMetadata::decode(toBytes(json)); }

// Fixes the written key order, which runs from metadataType through sharingTime. A negative
// propagation is written as is.
TEST(VLMessageMetadata, WritesFieldsInOrderWithUpperCaseIds) {
  VLMessageMetadata mesh{.metadataType = VLMetadataType::mesh,
                         .messageID = kMessage,
                         .senderID = kSender,
                         .receiverID = kReceiver,
                         .hops = 5,
                         .propagation = -2,
                         .tracking = {kSender, kReceiver},
                         .timestamp = 1700000000,
                         .sharingTime = 1700000060};
  EXPECT_EQ(text(mesh.encodedData()),
            R"({"metadataType":2,"messageID":"0F8FAD5B-D9CB-469F-A165-70867728950E",)"
            R"("senderID":"7C9E6679-7425-40DE-944B-E07FC1F90AE7","receiverID":"C9BF9E57-1685-4C89-BAFB-FF5AF830BE8A",)"
            R"("hops":5,"propagation":-2,"tracking":["7C9E6679-7425-40DE-944B-E07FC1F90AE7",)"
            R"("C9BF9E57-1685-4C89-BAFB-FF5AF830BE8A"],"timestamp":1700000000,"sharingTime":1700000060})");
}

// metadataType, messageID and tracking are the only required members. Tracking is written even
// when empty, as [].
TEST(VLMessageMetadata, LeavesAbsentOptionalsOut) {
  VLMessageMetadata bare{.metadataType = VLMetadataType::reach, .messageID = kMessage};
  EXPECT_EQ(text(bare.encodedData()), R"({"metadataType":4,"messageID":"0F8FAD5B-D9CB-469F-A165-70867728950E","tracking":[]})");

  VLMessageMetadata direct{.metadataType = VLMetadataType::direct, .messageID = kMessage, .senderID = kSender,
                           .receiverID = kReceiver};
  std::vector<std::string> keys;
  const Json json = parseJson(direct.encodedData());
  // Iterating the parsed object yields keys in their written order, so this comparison checks the
  // writer's order and not only which keys are present.
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"metadataType", "messageID", "senderID", "receiverID", "tracking"}));
}

TEST(VLMessageMetadata, RoundTripsExtremeValues) {
  // The first value puts each integer at its type's limit. The second value leaves every optional
  // out and uses a default-made Uuid.
  const VLMessageMetadata values[] = {
      {.metadataType = VLMetadataType::broadcast, .messageID = kMessage, .senderID = kSender,
       .hops = std::numeric_limits<std::int64_t>::min(), .propagation = std::numeric_limits<std::int64_t>::max(),
       .tracking = {kSender}, .timestamp = 0, .sharingTime = std::numeric_limits<std::uint64_t>::max()},
      {.metadataType = VLMetadataType::handshake, .messageID = Uuid()},
  };
  for (const auto& value : values) EXPECT_EQ(VLMessageMetadata::decode(value.encodedData()), value);
}

TEST(VLMessageMetadata, ReaderAcceptsWhatTheRulesAllow) {
  const std::string id = R"("messageID":"0f8fad5b-d9cb-469f-a165-70867728950e")";
  struct Row {
    std::string json;
    VLMessageMetadata expected;
  };
  // Each row pairs accepted text with the value it must decode to.
  const Row rows[] = {
      // null counts as absent; unknown keys are ignored; any key order.
      {R"({"tracking":[],"extra":{"x":1},)" + id +
           R"(,"metadataType":1,"hops":null,"senderID":null,"timestamp":null})",
       {.metadataType = VLMetadataType::direct, .messageID = kMessage}},
      // Lower-case ids read as the same UUIDs; integers at the ends of their ranges.
      {R"({"metadataType":2,)" + id +
           R"(,"receiverID":"c9bf9e57-1685-4c89-bafb-ff5af830be8a",)"
           R"("hops":-9223372036854775808,"propagation":9223372036854775807,)"
           R"("tracking":["7c9e6679-7425-40de-944b-e07fc1f90ae7"],"timestamp":0,"sharingTime":18446744073709551615})",
       {.metadataType = VLMetadataType::mesh,
        .messageID = kMessage,
        .receiverID = kReceiver,
        .hops = std::numeric_limits<std::int64_t>::min(),
        .propagation = std::numeric_limits<std::int64_t>::max(),
        .tracking = {kSender},
        .timestamp = 0,
        .sharingTime = std::numeric_limits<std::uint64_t>::max()}},
  };
  for (const auto& row : rows) EXPECT_EQ(decodeText(row.json), row.expected) << row.json;
}

TEST(VLMessageMetadata, ReaderRefusesAnyBrokenRule) {
  const std::string id = R"("messageID":"0F8FAD5B-D9CB-469F-A165-70867728950E")";
  const std::string rest = id + R"(,"tracking":[])";
  // The reader accepts only an object. metadataType must be an integer from 0 to 4. Both hops and
  // propagation must fit in int64, while timestamp and sharingTime must fit in uint64, so -1 is
  // refused for them. Ids must parse as UUIDs, and tracking must be an array of them.
  const std::string refused[] = {
      "",
      "[]",
      "null",
      R"({"metadataType":1,)" + id + "}",     // no tracking
      R"({"metadataType":1,"tracking":[]})",  // no messageID
      R"({"metadataType":1,"messageID":"not-a-uuid","tracking":[]})",
      R"({"metadataType":1,"messageID":null,"tracking":[]})",
      R"({"metadataType":1,)" + id + R"(,"tracking":null})",
      R"({"metadataType":1,)" + id + R"(,"tracking":["nope"]})",
      R"({"metadataType":1,)" + id + R"(,"tracking":"0F8FAD5B-D9CB-469F-A165-70867728950E"})",
      R"({)" + rest + "}",  // no metadataType
      R"({"metadataType":5,)" + rest + "}",
      R"({"metadataType":-1,)" + rest + "}",
      R"({"metadataType":"1",)" + rest + "}",
      R"({"metadataType":true,)" + rest + "}",
      R"({"metadataType":1.5,)" + rest + "}",
      R"({"metadataType":1,"hops":"3",)" + rest + "}",
      R"({"metadataType":1,"propagation":9223372036854775808,)" + rest + "}",
      R"({"metadataType":1,"timestamp":-1,)" + rest + "}",
      R"({"metadataType":1,"sharingTime":18446744073709551616,)" + rest + "}",
      // Only JSON integers in range are integers.
      R"({"metadataType":1,"hops":-9223372036854775809,)" + rest + "}",
      R"({"metadataType":1,"hops":3.0,)" + rest + "}",
      R"({"metadataType":1,"propagation":1e2,)" + rest + "}",
      R"({"metadataType":2.0,)" + rest + "}",
      R"({"metadataType":1,"timestamp":1.0,)" + rest + "}",
      R"({"metadataType":1,"sharingTime":1E3,)" + rest + "}",
      R"({"metadataType":1,"senderID":"",)" + rest + "}",
      R"({"metadataType":1,"receiverID":7,)" + rest + "}",
  };
  for (const auto& json : refused) EXPECT_THROW(decodeText(json), JsonDecodingError) << json;
}

TEST(VLMessageMetadata, CodingKeysAreTheFieldNames) {
  using Key = VLMessageMetadata::CodingKey;
  const std::pair<Key, const char*> keys[] = {
      {Key::metadataType, "metadataType"}, {Key::messageID, "messageID"}, {Key::senderID, "senderID"},
      {Key::receiverID, "receiverID"},     {Key::hops, "hops"},           {Key::propagation, "propagation"},
      {Key::tracking, "tracking"},         {Key::timestamp, "timestamp"}, {Key::sharingTime, "sharingTime"},
  };
  // The mapping is checked both ways for every key: key to name and name back to key.
  for (const auto& [key, name] : keys) {
    EXPECT_EQ(VLMessageMetadata::keyName(key), name);
    EXPECT_EQ(VLMessageMetadata::codingKey(name), key);
  }
  // Lookup is exact, so a case change, a trailing space, a different spelling or an empty name
  // gives no key.
  for (const char* other : {"", "messageId", "MetadataType", "hops ", "type"}) {
    EXPECT_FALSE(VLMessageMetadata::codingKey(other)) << other;
  }
}

// A metadata type whose JSON cannot be written: its text is not UTF-8.
struct UnwritableMetadata {
  VLMetadataType metadataType;
  Uuid messageID;
};
// Found for this type in place of the real metadata writer. It puts text into the JSON that the
// test expects the dump inside defaultEncodedData to fail on.
Json toJson(const UnwritableMetadata&) { return Json{{"bad", std::string("\xc3\x28")}}; }

TEST(VLMetadata, EncodingFailureBecomesTheEncodingErrorOfTheType) {
  // Raw values 0 through 4 are exactly the valid types, as RawValues confirms.
  for (int raw = 0; raw <= 4; ++raw) {
    UnwritableMetadata value{*makeVLMetadataType(raw), kMessage};
    try {
      defaultEncodedData(value);
      ADD_FAILURE() << "encoding succeeded for type " << raw;
    } catch (const VeltranaError& error) {
      EXPECT_EQ(error.kind(), VeltranaError::Kind::encodingError);
      // The error code is the metadata type's raw value, so each type reports a distinct encoding
      // failure.
      EXPECT_EQ(error.code(), raw);
    }
  }
}

TEST(VLMetadataType, RawValues) {
  // The loop runs from one below the valid range to one above it, so both edges are refused.
  for (int raw = -1; raw <= 5; ++raw) {
    auto type = makeVLMetadataType(raw);
    ASSERT_EQ(type.has_value(), raw >= 0 && raw <= 4) << raw;
    if (type) {
      EXPECT_EQ(rawValue(*type), raw);
    }
  }
  // Each type's raw value is the code of its encoding failure.
  EXPECT_EQ(rawValue(VLMetadataType::mesh), EncodingError(EncodingError::meshMessage).rawValue());
  EXPECT_EQ(rawValue(VLMetadataType::handshake), EncodingError(EncodingError::handshakeMessage).rawValue());
}

}  // namespace
}  // namespace veltrana
