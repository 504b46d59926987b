/*
 * Checks how a PropagateMessage becomes JSON and back, and includes a short first-in-first-out
 * check of Queue. A message is written as an object with its metadata first and its payload as
 * base64 text. The optional "own" and "storedAt" fields are written only when set. Reading needs
 * both "metadata" and "payload", refuses wrongly typed optional fields and ignores unknown keys.
 */
#include "core/PropagateMessage.h"

#include <gtest/gtest.h>

#include "core/Queue.h"

namespace veltrana {
namespace {

const Uuid kMessage = *Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
const Uuid kUserA = *Uuid::parse("7C9E6679-7425-40DE-944B-E07FC1F90AE7");
const Uuid kUserB = *Uuid::parse("C9BF9E57-1685-4C89-BAFB-FF5AF830BE8A");

// Has no receiverID, so the written object leaves that key out. The broadcast type is written as
// 3.
const VLMessageMetadata kMetadata{.metadataType = VLMetadataType::broadcast, .messageID = kMessage,
                                  .senderID = kUserA, .hops = 3, .propagation = 2, .tracking = {kUserA},
                                  .timestamp = 10, .sharingTime = 20};

TEST(PropagateMessage, WritesMetadataThenBase64Payload) {
  PropagateMessage message{kMetadata, {0xFF, 0xFF, 0xFF, 0x00}};
  // The payload bytes come out as base64, and the dump writes each '/' as "\/".
  EXPECT_EQ(dumpJson(toJson(message)),
            R"({"metadata":{"metadataType":3,"messageID":"0F8FAD5B-D9CB-469F-A165-70867728950E",)"
            R"("senderID":"7C9E6679-7425-40DE-944B-E07FC1F90AE7","hops":3,"propagation":2,)"
            R"("tracking":["7C9E6679-7425-40DE-944B-E07FC1F90AE7"],"timestamp":10,"sharingTime":20},)"
            R"("payload":"\/\/\/\/AA=="})");
}

TEST(PropagateMessage, ListRoundTripsIncludingAnEmptyPayload) {
  // The first entry has an empty payload. The second entry's extra tracking id makes the two
  // entries differ, so a round trip that swapped or merged them would fail.
  std::vector<PropagateMessage> list{{kMetadata, {}}, {kMetadata, {1, 2, 3}}};
  list[1].metadata.tracking.push_back(kUserB);
  Json json = list;
  // An empty payload is still written, as an empty string rather than being left out.
  EXPECT_EQ(json[0]["payload"], "");
  // Goes through text and bytes, the same path a stored or received list takes.
  auto back = parseJson(toBytes(dumpJson(json))).get<std::vector<PropagateMessage>>();
  EXPECT_EQ(back, list);
}

TEST(PropagateMessage, BothKeysAreRequired) {
  const std::string metadata = dumpJson(toJson(kMetadata));
  // Each string breaks one rule: a missing key, a null or non-string payload, text that is not
  // base64, or metadata lacking messageID and tracking.
  const std::string refused[] = {
      R"({"payload":"AA=="})",
      R"({"metadata":)" + metadata + "}",
      R"({"metadata":)" + metadata + R"(,"payload":null})",
      R"({"metadata":)" + metadata + R"(,"payload":"not base64!"})",
      R"({"metadata":)" + metadata + R"(,"payload":[1]})",
      R"({"metadata":{"metadataType":1},"payload":"AA=="})",
  };
  for (const auto& json : refused) {
    EXPECT_THROW(PropagateMessage::fromJson(parseJson(toBytes(json))), JsonDecodingError) << json;
  }
  // The unknown "extra" key is skipped, and "AA==" reads back as the single zero byte expected
  // below.
  auto read = PropagateMessage::fromJson(parseJson(toBytes(R"({"extra":1,"metadata":)" + metadata + R"(,"payload":"AA=="})")));
  EXPECT_EQ(read, (PropagateMessage{kMetadata, {0}}));
}

TEST(PropagateMessage, WhatOnlyThisDeviceKnowsIsWrittenWhenSetAndReadBack) {
  // The third and fourth members are the own flag and the stored-at time in seconds.
  PropagateMessage message{kMetadata, {1}, true, 1'700'000'000};
  const Json json = toJson(message);
  EXPECT_EQ(json["own"], true);
  EXPECT_EQ(json["storedAt"], 1'700'000'000u);
  EXPECT_EQ(PropagateMessage::fromJson(json), message);

  const std::string metadata = dumpJson(toJson(kMetadata));
  const std::string prefix = R"({"metadata":)" + metadata + R"(,"payload":"AA==",)";
  // "own" must be a JSON boolean and "storedAt" a non-negative integer. A string or a negative
  // number is refused.
  for (const std::string& refused :
       {prefix + R"("own":"yes"})", prefix + R"("storedAt":-1})", prefix + R"("storedAt":"now"})"}) {
    EXPECT_THROW(PropagateMessage::fromJson(parseJson(toBytes(refused))), JsonDecodingError) << refused;
  }
}

TEST(PropagateMessage, CodingKeys) {
  EXPECT_EQ(PropagateMessage::codingKey("metadata"), PropagateMessage::CodingKey::metadata);
  EXPECT_EQ(PropagateMessage::codingKey("payload"), PropagateMessage::CodingKey::payload);
  // Key lookup is exact: a name differing only in case is not a key.
  EXPECT_FALSE(PropagateMessage::codingKey("Payload"));
  EXPECT_EQ(PropagateMessage::keyName(PropagateMessage::CodingKey::payload), "payload");
  EXPECT_EQ(PropagateMessage::codingKey("own"), PropagateMessage::CodingKey::own);
  EXPECT_EQ(PropagateMessage::keyName(PropagateMessage::CodingKey::storedAt), "storedAt");
}

TEST(Queue, FirstInFirstOut) {
  Queue queue;
  // Dequeue on an empty queue yields an empty result rather than throwing.
  EXPECT_FALSE(queue.dequeue());
  EXPECT_TRUE(queue.isEmpty());
  queue.enqueue(kUserA);
  queue.enqueue(kUserB);
  EXPECT_EQ(queue.dequeue(), kUserA);
  EXPECT_EQ(queue.dequeue(), kUserB);
  EXPECT_FALSE(queue.dequeue());
  EXPECT_TRUE(queue.isEmpty());
}

}  // namespace
}  // namespace veltrana
