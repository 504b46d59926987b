/*
 * Exercises the Veltrana facade on one simulated device whose message operators are fakes. The
 * fixture registers a fake operator factory on the environment, and each test builds facades with
 * a recording delegate. The tests then drive the fake link by hand, reporting starts, admitting
 * peers, completing sends and delivering data, and check the delegate's event list and the
 * facade's queries. They cover one facade per environment, what releasing a facade does to its
 * link, option checking at construction, refusals before a start, a full message exchange, and the
 * version symbols and package files.
 */
#include "veltrana/Veltrana.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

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
  // The factory must be registered before any facade starts, because a start takes its operator
  // from it; types.latest() then reaches the operator made by the most recent start.
  VeltranaTest() { setMessageOperatorTypes(env, {types.factory()}); }

  testing::SimulatedWorld world;
  platform::Environment& env = world.addDevice("me");
  FakeOperatorType types;
  std::shared_ptr<RecordingVeltranaDelegate> app = std::make_shared<RecordingVeltranaDelegate>();
  // me is the user id passed to start; peer is the id the fake link admits, records sends for and
  // delivers from.
  Uuid me = Uuid::random(env.random());
  Uuid peer = Uuid::random(env.random());
};

// The second constructor argument sets logging: false leaves the logger at error level and true
// lowers it to info. A refused second facade must leave the level as it was.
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
  // reportStarted on the operator made by the start completes that start, which sends didStart to
  // the first facade's delegate and to no other.
  types.latest().reportStarted();
  EXPECT_THAT(app->events, ElementsAre("didStart " + me.toString()));
  EXPECT_TRUE(other->events.empty());

  // Another environment is another device.
  platform::Environment& elsewhere = world.addDevice("elsewhere");
  // The temporary facade is built and destroyed at once. It throws nothing because the one-facade
  // rule is kept per environment.
  EXPECT_NO_THROW(Veltrana(other, false, VeltranaOptions{}, elsewhere));

  // Destroying the first facade frees its environment, so a new facade with verbose logging can be
  // made, and it sets the level to info.
  first.reset();
  EXPECT_FALSE(Veltrana::isInitialized(env));
  EXPECT_NO_THROW(Veltrana(app, true, VeltranaOptions{}, env));
  EXPECT_EQ(env.logger().level(), platform::LogLevel::info);
}

// A facade released while started takes its service down silently: the link stops exactly once,
// isStarted turns false, and the delegate gets no didStop.
TEST_F(VeltranaTest, ReleasingAStartedFacadeStopsItsServiceWithoutTellingTheApp) {
  auto kit = std::make_unique<Veltrana>(app, false, VeltranaOptions{}, env);
  kit->start(me, PropagationProfile::standard);
  auto& link = types.latest();
  link.reportStarted();
  link.admit(peer);
  ASSERT_TRUE(Veltrana::isStarted(env));
  app->events.clear();

  kit.reset();
  EXPECT_FALSE(Veltrana::isStarted(env));
  EXPECT_EQ(link.linkStops, 1);  // the link is down: nothing advertises or scans for a facade that is gone
  EXPECT_TRUE(app->events.empty());

  // A new facade on the environment starts from a service that is not started.
  Veltrana next(app, false, VeltranaOptions{}, env);
  // A fresh facade on the same environment finds no started service. Its queries are empty and
  // stop is reported to the delegate as a failure with the serviceNotStarted text, yet a new start
  // with the same user id still works.
  EXPECT_FALSE(Veltrana::isStarted(env));
  EXPECT_FALSE(next.currentUserId());
  EXPECT_FALSE(next.connectedPeers());
  next.stop();
  EXPECT_THAT(app->events, ElementsAre("didFailToStop The Veltrana SDK service is not started"));
  next.start(me, PropagationProfile::standard);
  types.latest().reportStarted();
  EXPECT_EQ(next.currentUserId(), me);
}

// Releasing a facade while its start is pending also stops the link once. A facade that never
// starts makes no operator, so the factory still holds only the one operator from the first start.
TEST_F(VeltranaTest, ReleasingAFacadeWhileItStartsTakesItsLinkDownToo) {
  {
    Veltrana kit(app, false, VeltranaOptions{}, env);
    kit.start(me, PropagationProfile::standard);  // still in progress when the facade goes
  }
  EXPECT_FALSE(Veltrana::isStarted(env));
  EXPECT_EQ(types.latest().linkStops, 1);
  EXPECT_TRUE(app->events.empty());
  {
    Veltrana kit(app, false, VeltranaOptions{}, env);  // never started
  }
  EXPECT_EQ(types.made().size(), 1u);
  EXPECT_TRUE(app->events.empty());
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

// Until the operator reports started, the user id and peer list are empty. Each send throws
// serviceNotStarted, for p2p and broadcast alike, and logs one line per refusal.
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
  // Fingerprint queries throw rather than return empty while the start is still pending.
  EXPECT_THROW(kit.fingerprint(peer), VeltranaError);
  EXPECT_THROW(kit.isFingerprintValid({}, peer), VeltranaError);
}

// The shared key is 16 bytes of 0x33 and no user id is given, so the start makes an id of its own,
// read back after reportStarted.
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
  // send returns the message id. The fake link records it as one transaction, and complete(id)
  // turns it into didSendMessage.
  const Uuid id = kit.send(toBytes("ping"), TransmissionMode::p2p(peer));
  ASSERT_EQ(link.transactions.size(), 1u);
  link.complete(id);

  VLMessageMetadata incoming;
  incoming.metadataType = VLMetadataType::direct;
  incoming.messageID = Uuid::random(env.random());
  incoming.senderID = peer;
  incoming.receiverID = *kit.currentUserId();
  // The incoming metadata is encrypted with an AES cipher on the same shared key and delivered
  // with its payload, so the facade can read it. The app sees it as didReceiveData under the
  // metadata's message id.
  link.deliver(*AESCipher(Bytes(16, 0x33)).encrypt(incoming.encodedData()), toBytes("pong"), peer);

  // No fingerprint exists for a peer without a secure connection. The request is only forwarded to
  // the link, whose list records it.
  EXPECT_FALSE(kit.fingerprint(peer));
  kit.establishSecureConnection(peer);
  EXPECT_THAT(link.secureConnectionRequests, ElementsAre(peer));

  kit.stop();
  EXPECT_FALSE(Veltrana::isStarted(env));
  kit.destroySession();
  // The event list fixes the whole order. The secure-connection request adds no event, because the
  // test never reports its outcome.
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

// The version macros must agree with the pkg-config and CMake version files the build writes under
// VELTRANA_BINARY_DIR/package; a missing file stops the test.
TEST_F(VeltranaTest, TheVersionMacrosAreThePackageVersion) {
  static_assert(VELTRANA_VERSION_MAJOR >= 1 && VELTRANA_VERSION_MINOR >= 0 && VELTRANA_VERSION_PATCH >= 0);
  const std::string version = std::to_string(VELTRANA_VERSION_MAJOR) + "." +
                              std::to_string(VELTRANA_VERSION_MINOR) + "." +
                              std::to_string(VELTRANA_VERSION_PATCH);
  EXPECT_EQ(std::string(VELTRANA_VERSION_STRING), version);
  // The package files the build writes carry the same version.
  std::ifstream pc(std::string(VELTRANA_BINARY_DIR) + "/package/veltrana-sdk.pc");
  ASSERT_TRUE(pc) << "no pkg-config file in the build tree";
  const std::string contents((std::istreambuf_iterator<char>(pc)), std::istreambuf_iterator<char>());
  EXPECT_THAT(contents, ::testing::HasSubstr("\nVersion: " + version + "\n"));
  std::ifstream config(std::string(VELTRANA_BINARY_DIR) + "/package/VeltranaSDKConfigVersion.cmake");
  ASSERT_TRUE(config) << "no CMake package version file in the build tree";
  const std::string configText((std::istreambuf_iterator<char>(config)), std::istreambuf_iterator<char>());
  EXPECT_THAT(configText, ::testing::HasSubstr("set(PACKAGE_VERSION \"" + version + "\")"));
}

}  // namespace
}  // namespace veltrana
