// How many bytes Signal encryption adds to a payload, measured: well within
// the 256 bytes that a send counts for it before it encrypts.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "SignalTestDevice.h"
#include "crypto/CypherManager.h"
#include "crypto/VLSignalKeyHelper.h"
#include "crypto/VLSignalManager.h"

namespace veltrana {
namespace {

using testing::SignalTestDevice;
using testing::SimulatedWorld;

// Two users with a session that has carried a message each way, as after a
// secure connection: every envelope is then a normal message (type 2), not a
// pre-key message.
class SignalEnvelopeSizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bundles = aliceCypher->signalManager()->generatePreKeyBundles(1);
    ASSERT_TRUE(bundles && bundles->size() == 1);
    ASSERT_TRUE(bobCypher->establishSession(bundles->front(), alice.userId));
    auto first = bobKeys().encrypt(Bytes{1}, alice.name());
    ASSERT_TRUE(first && aliceKeys().decryptSettingUpSession(*first, bob.name(),
                                                             [](platform::ByteView) { return true; }));
    auto reply = aliceKeys().encrypt(Bytes{2}, bob.name());
    ASSERT_TRUE(reply && bobKeys().decrypt(*reply, alice.name()));
  }
  VLSignalKeyHelper& aliceKeys() { return *aliceCypher->signalManager()->keyHelper(); }
  VLSignalKeyHelper& bobKeys() { return *bobCypher->signalManager()->keyHelper(); }
  std::size_t envelopeSize(std::size_t payload) {
    auto envelope = bobKeys().encrypt(Bytes(payload, 0x61), alice.name());
    EXPECT_TRUE(envelope) << payload;
    return envelope ? envelope->size() : 0;
  }

  SimulatedWorld world;
  SignalTestDevice alice{world.addDevice("alice")};
  SignalTestDevice bob{world.addDevice("bob")};
  std::shared_ptr<CypherManager> aliceCypher =
      CypherManager::make(alice.env, alice.userId, Bytes(32, 7), alice.options);
  std::shared_ptr<CypherManager> bobCypher =
      CypherManager::make(bob.env, bob.userId, Bytes(32, 7), bob.options);
};

TEST_F(SignalEnvelopeSizeTest, NBytesTake16TimesFloorNOver16Plus69FromN16368Up) {
  struct Case {
    std::size_t payload;
    std::size_t envelope;
  };
  const Case cases[] = {
      // Below 16,368 bytes the ciphertext's length takes one or two bytes fewer.
      {1, 67},
      {15, 67},
      {16, 83},
      {111, 163},
      {112, 180},
      {16'367, 16'420},
      // From 16,368 up: 16 x floor(n / 16) + 69.
      {16'368, 16'437},
      {16'383, 16'437},
      {46'351, 46'405},
      {46'352, 46'421},
      {130'495, 130'549},
      {130'496, 130'565},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(envelopeSize(c.payload), c.envelope) << c.payload << " bytes";
    if (c.payload >= 16'368) {
      EXPECT_EQ(c.envelope, 16 * (c.payload / 16) + 69);
    }
  }
}

TEST_F(SignalEnvelopeSizeTest, ALongRunOfMessagesOneWayGrowsTheEnvelopeByAByte) {
  // The message counter counts the messages sent since the last one received;
  // from 128 on it takes a second byte.
  std::size_t sent = 0;
  // SetUp's reply reset the counter: bob's next message has counter 0.
  for (; sent < 128; ++sent) ASSERT_EQ(envelopeSize(46'351), 46'405u) << sent;
  EXPECT_EQ(envelopeSize(46'351), 46'406u);
}

}  // namespace
}  // namespace veltrana
