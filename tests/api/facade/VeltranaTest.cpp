#include "veltrana/Veltrana.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "core/MessageOperator.h"
#include "core/VLMessageMetadata.h"
#include "core/managers/FakeMessageOperator.h"
#include "core/managers/RecordingVeltranaDelegate.h"
#include "crypto/AESCipher.h"
#include "support/SimulatedWorld.h"
#include "platform/log/CapturingLogHandler.h"

namespace veltrana {
namespace {

using ::testing::ElementsAre;
using testing::FakeOperatorType;
using testing::RecordingVeltranaDelegate;

class VeltranaTest : public ::testing::Test {
 protected:
  VeltranaTest() { setMessageOperatorTypes(env, {types.factory()}); }

  testing::SimulatedWorld world;
  platform::Environment& env = world.addDevice("me");
  FakeOperatorType types;
  std::shared_ptr<RecordingVeltranaDelegate> app = std::make_shared<RecordingVeltranaDelegate>();
  Uuid me = Uuid::random(env.random());
  Uuid peer = Uuid::random(env.random());
};

TEST_F(VeltranaTest, OneFacadePerEnvironment) {
  EXPECT_FALSE(Veltrana::isInitialized(env));
  auto first = std::make_unique<Veltrana>(app, false, VeltranaOptions{}, env);
  EXPECT_TRUE(Veltrana::isInitialized(env));

  auto other = std::make_shared<RecordingVeltranaDelegate>();
  try {
    Veltrana second(other, true, VeltranaOptions{}, env);
    FAIL() << "a second facade was made";
  } catch (const VeltranaError& error) {
    EXPECT_EQ(error.kind(), VeltranaError::Kind::alreadyInstantiated);
  }
  EXPECT_TRUE(Veltrana::isInitialized(env));
  EXPECT_EQ(env.logger().level(), platform::LogLevel::error);  // the second did not touch it

  // The living facade still reports to its own delegate.
  first->start(me, PropagationProfile::standard);
  types.latest().reportStarted();
  EXPECT_THAT(app->events, ElementsAre("didStart " + me.toString()));
  EXPECT_TRUE(other->events.empty());

  // Another environment is another device.
  platform::Environment& elsewhere = world.addDevice("elsewhere");
  EXPECT_NO_THROW(Veltrana(other, false, VeltranaOptions{}, elsewhere));

  // Releasing the facade neither stops the service nor tells the app.
  first.reset();
  EXPECT_FALSE(Veltrana::isInitialized(env));
  EXPECT_TRUE(Veltrana::isStarted(env));
  EXPECT_THAT(app->events, ElementsAre("didStart " + me.toString()));
  EXPECT_NO_THROW(Veltrana(app, true, VeltranaOptions{}, env));
  EXPECT_EQ(env.logger().level(), platform::LogLevel::info);
}

TEST_F(VeltranaTest, UnusableOptionsAreRefusedWhenTheFacadeIsMade) {
  VeltranaOptions withoutSalt;
  withoutSalt.obfuscationSalt.clear();
  EXPECT_THROW(Veltrana(app, false, withoutSalt, env), std::invalid_argument);
  EXPECT_FALSE(Veltrana::isInitialized(env));

  // With usable options, destroying the session never throws and reaches the app.
  Veltrana kit(app, false, VeltranaOptions{}, env);
  EXPECT_NO_THROW(kit.destroySession());
  EXPECT_THAT(app->events, ElementsAre("didDestroySession"));
}

TEST_F(VeltranaTest, BeforeAStartNothingIsAnsweredAndSendsAreRefused) {
  Veltrana kit(app, false, VeltranaOptions{}, env);
  platform::CapturingLogHandler logs;
  env.logger().setHandler(logs.handler());
  EXPECT_FALSE(kit.currentUserId());
  EXPECT_FALSE(kit.connectedPeers());
  EXPECT_FALSE(Veltrana::isStarted(env));
  for (const TransmissionMode& mode : {TransmissionMode::p2p(peer), TransmissionMode::broadcast(peer)}) {
    try {
      kit.send(toBytes("x"), mode);
      FAIL();
    } catch (const VeltranaError& error) {
      EXPECT_EQ(error.kind(), VeltranaError::Kind::serviceNotStarted);
    }
  }
  EXPECT_THAT(logs.messages(), ElementsAre("Cannot send message because the service is not started",
                                           "Cannot send message because the service is not started"));
  kit.start(me, PropagationProfile::standard);  // in progress counts as not started
  EXPECT_FALSE(kit.currentUserId());
  EXPECT_THROW(kit.fingerprint(peer), VeltranaError);
  EXPECT_THROW(kit.isFingerprintValid({}, peer), VeltranaError);
}

TEST_F(VeltranaTest, AnAppExchangesMessagesThroughTheFacade) {
  VeltranaOptions options;
  options.sharedKey.assign(16, 0x33);
  Veltrana kit(app, true, options, env);
  kit.start(std::nullopt, PropagationProfile::shortReach);
  auto& link = types.latest();
  link.reportStarted();
  ASSERT_TRUE(kit.currentUserId());
  const Uuid user = *kit.currentUserId();
  EXPECT_TRUE(Veltrana::isStarted(env));
  EXPECT_EQ(kit.connectedPeers(), std::vector<Uuid>{});

  link.admit(peer);
  EXPECT_EQ(kit.connectedPeers(), std::vector<Uuid>{peer});
  const Uuid id = kit.send(toBytes("ping"), TransmissionMode::p2p(peer));
  ASSERT_EQ(link.transactions.size(), 1u);
  link.complete(id);

  VLMessageMetadata incoming;
  incoming.metadataType = VLMetadataType::direct;
  incoming.messageID = Uuid::random(env.random());
  incoming.senderID = peer;
  incoming.receiverID = *kit.currentUserId();
  link.deliver(*AESCipher(Bytes(16, 0x33)).encrypt(incoming.encodedData()), toBytes("pong"), peer);

  EXPECT_FALSE(kit.fingerprint(peer));
  kit.establishSecureConnection(peer);
  EXPECT_THAT(link.secureConnectionRequests, ElementsAre(peer));

  kit.stop();
  EXPECT_FALSE(Veltrana::isStarted(env));
  kit.destroySession();
  EXPECT_THAT(app->events,
              ElementsAre("didStart " + user.toString(), "didConnect " + peer.toString(),
                          "didSendMessage " + id.toString(),
                          "didReceiveData " + incoming.messageID.toString(), "didStop", "didDestroySession"));
}

TEST_F(VeltranaTest, TheVersionSymbols) {
  const char* text = reinterpret_cast<const char*>(VeltranaSDKVersionString);
  EXPECT_STREQ(text, "@(#)PROGRAM:VeltranaSDK  PROJECT:VeltranaSDK-1\n");
  EXPECT_EQ(VeltranaSDKVersionNumber, 1.0);
}

}  // namespace
}  // namespace veltrana
