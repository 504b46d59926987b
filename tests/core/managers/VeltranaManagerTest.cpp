/*
 * Drives VeltranaManager through its whole lifecycle against a simulated world and checks what the
 * app hears through RecordingVeltranaDelegate, what the status becomes and what the keychain holds
 * afterwards. Each Device joins one simulated environment, one manager, FakeMessageOperator links
 * made through FakeOperatorType, a log capture and a recording app, so a test can report link
 * events by hand and read the stored user id back. The tests cover option checks at construction,
 * refused start input, the status table that decides which call is accepted when, stops and
 * session wipes with failing keychain steps, and concurrent or re-entrant calls made from inside
 * callbacks. Fingerprints are checked last, against a second device's Signal session.
 */
#include "core/VeltranaManager.h"

#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FakeMessageOperator.h"
#include "RecordingVeltranaDelegate.h"
#include "crypto/CypherManager.h"
#include "crypto/SessionManager.h"
#include "crypto/VLSignalKeychainRepository.h"
#include "crypto/VLSignalProtocolStore.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/keychain/Keychain.h"
#include "platform/log/CapturingLogHandler.h"
#include "storage/KeychainRepository.h"
#include "storage/MessageKeychainRepository.h"
#include "support/SimulatedWorld.h"
#include "veltrana/VeltranaError.h"

namespace veltrana {
namespace {

using Kind = VeltranaError::Kind;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeMessageOperator;
using testing::FakeOperatorType;
using ::testing::IsEmpty;
using testing::RecordingVeltranaDelegate;

// Turns an error kind's description into a std::string so it can be joined into the delegate's
// recorded lines, such as "didFailToStart " followed by the description.
std::string described(Kind kind) {
  return std::string(VeltranaError::description(kind));
}

/// One device with a service manager, fake operators and a recording app.
struct Device {
  // The logger's handler is set before the manager is made, so the lines logged during
  // construction (such as "Initializing the SDK") land in `logs` too.
  explicit Device(platform::Environment& environment, VeltranaOptions opts = {})
      : env(environment), options(std::move(opts)) {
    env.logger().setHandler(logs.handler());
    manager = make();
  }

  // Each call builds a new manager over the same environment, app, options and single operator
  // factory, so storage written by an earlier manager is still there; replacing `manager` with it
  // acts like a relaunch of the app.
  std::shared_ptr<VeltranaManager> make() {
    return std::make_shared<VeltranaManager>(env, app, platform::LogLevel::trace, options,
                                             std::vector<MessageOperatorFactory>{types.factory()});
  }

  // Always the most recently made operator: after a restart this is the new link, so tests that
  // must reach an older link keep their own reference to it first.
  FakeMessageOperator& link() { return types.latest(); }
  ServiceStatus status() const { return manager->serviceStatus(); }
  // A start completes only once the link reports that it has started, so this helper does both
  // steps.
  void startAndReport(std::optional<Uuid> userId) {
    manager->start(userId, PropagationProfile::standard);
    link().reportStarted();
  }
  /// The user id stored by the session (nothing when none).
  std::optional<Uuid> storedUserId() {
    // Reads through a repository made from the same environment and options as the manager's own,
    // so it sees exactly what the session stored under kUserIdKey; no bytes, or bytes that do not
    // form a Uuid, give nothing.
    auto repository = KeychainRepository::make(env, options);
    auto bytes =
        repository->keychainAccess().loadData(VeltranaManager::kUserIdKey, repository->keychainWrapper());
    return bytes ? Uuid::fromBytes(*bytes) : std::nullopt;
  }

  platform::Environment& env;
  VeltranaOptions options;
  platform::CapturingLogHandler logs;
  FakeOperatorType types;
  std::shared_ptr<RecordingVeltranaDelegate> app = std::make_shared<RecordingVeltranaDelegate>();
  std::shared_ptr<VeltranaManager> manager;
};

// Fixture members are initialised in declaration order: the world must exist before the device
// joins it, and the device must exist before `me` and `peer` draw on its random source.
class VeltranaManagerTest : public ::testing::Test {
 protected:
  testing::SimulatedWorld world;
  Device device{world.addDevice("me")};
  Uuid me = Uuid::random(device.env.random());
  Uuid peer = Uuid::random(device.env.random());
};

// MARK: Construction

TEST_F(VeltranaManagerTest, ConstructionSetsTheLevelAndClearsTheFirstLaunchFlagOnce) {
  // The first manager on a fresh environment sees a first launch and stores false under
  // kFirstLaunchKey, so the second manager on the same environment below sees no first launch.
  EXPECT_TRUE(device.manager->isFirstLaunch());
  EXPECT_EQ(platform::UserDefaults::standard(device.env)->boolValue(VeltranaManager::kFirstLaunchKey), false);
  EXPECT_EQ(VeltranaManager::kFirstLaunchKey.size(), 20u);
  EXPECT_TRUE(device.logs.contains("Initializing the SDK"));
  EXPECT_EQ(device.env.logger().level(), platform::LogLevel::trace);
  EXPECT_EQ(device.status(), ServiceStatus::notStarted());
  EXPECT_EQ(device.manager->propagationProfile(), PropagationProfile::standard);
  // Before any start, none of the sub-managers exist yet.
  EXPECT_FALSE(device.manager->keychainRepository() || device.manager->sessionManager() ||
               device.manager->cypherManager() || device.manager->messageManager());

  // The log level follows the latest construction: trace for the device's manager, then error
  // after this one.
  auto second = std::make_shared<VeltranaManager>(device.env, device.app, platform::LogLevel::error);
  EXPECT_FALSE(second->isFirstLaunch());
  EXPECT_EQ(device.env.logger().level(), platform::LogLevel::error);
}

// Each case breaks exactly one setting of otherwise default options; construction must throw
// std::invalid_argument whose text names that setting.
TEST_F(VeltranaManagerTest, UnusableOptionsAreRefusedWhenTheManagerIsMade) {
  struct Case {
    const char* what;
    std::function<void(VeltranaOptions&)> change;
  };
  // Taken with the values accepted below, these cases bound messageIdsSaveWindow to 0 through 5000
  // milliseconds, and bleRetryBackoffMax to no less than bleRescanInterval.
  const Case cases[] = {
      {"obfuscationSalt", [](VeltranaOptions& o) { o.obfuscationSalt.clear(); }},
      {"maxReceivedMessageIds", [](VeltranaOptions& o) { o.maxReceivedMessageIds = 0; }},
      {"maxSentMessageIds", [](VeltranaOptions& o) { o.maxSentMessageIds = 0; }},
      {"messageIdsSaveWindow",
       [](VeltranaOptions& o) { o.messageIdsSaveWindow = std::chrono::milliseconds(-1); }},
      {"messageIdsSaveWindow",
       [](VeltranaOptions& o) { o.messageIdsSaveWindow = std::chrono::milliseconds(5'001); }},
      {"bleStartTimeout", [](VeltranaOptions& o) { o.bleStartTimeout = std::chrono::milliseconds(0); }},
      {"bleConnectionAttemptTimeout",
       [](VeltranaOptions& o) { o.bleConnectionAttemptTimeout = std::chrono::milliseconds(0); }},
      {"bleRescanInterval", [](VeltranaOptions& o) { o.bleRescanInterval = std::chrono::milliseconds(0); }},
      {"handshakeTimeout", [](VeltranaOptions& o) { o.handshakeTimeout = std::chrono::milliseconds(-5); }},
      {"linkIncomingPacketIdleTimeout",
       [](VeltranaOptions& o) { o.linkIncomingPacketIdleTimeout = std::chrono::milliseconds(0); }},
      {"linkCentralReadTimeout",
       [](VeltranaOptions& o) { o.linkCentralReadTimeout = std::chrono::milliseconds(0); }},
      {"bleMaxIgnoredPeers", [](VeltranaOptions& o) { o.bleMaxIgnoredPeers = 0; }},
      {"bleRetryBackoffMax", [](VeltranaOptions& o) { o.bleRetryBackoffMax = std::chrono::milliseconds(0); }},
      {"bleRetryBackoffMax",
       [](VeltranaOptions& o) { o.bleRetryBackoffMax = o.bleRescanInterval - std::chrono::milliseconds(1); }},
      {"bleMaxBackedOffPeers", [](VeltranaOptions& o) { o.bleMaxBackedOffPeers = 0; }},
      {"meshSendTimeout", [](VeltranaOptions& o) { o.meshSendTimeout = std::chrono::milliseconds(0); }},
      {"maxReachMessageIds", [](VeltranaOptions& o) { o.maxReachMessageIds = 0; }},
      {"meshMaxOutstandingSendsPerPeer", [](VeltranaOptions& o) { o.meshMaxOutstandingSendsPerPeer = 0; }},
      {"meshMaxWaitingChains", [](VeltranaOptions& o) { o.meshMaxWaitingChains = 0; }},
      {"linkMaxQueuedTransactionsPerPeer",
       [](VeltranaOptions& o) { o.linkMaxQueuedTransactionsPerPeer = 0; }},
      {"keyExchangeMaxHeldMessages", [](VeltranaOptions& o) { o.keyExchangeMaxHeldMessages = 0; }},
  };
  // SCOPED_TRACE puts the setting's name on any failure, since some names appear in two cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VeltranaOptions options;
    c.change(options);
    try {
      VeltranaManager refused(device.env, device.app, platform::LogLevel::trace, options);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_THAT(error.what(), ::testing::HasSubstr(c.what));  // the error names the setting
    }
  }
  // The smallest usable values pass.
  VeltranaOptions smallest;
  // A one-character salt is the smallest accepted; the empty salt is refused above.
  smallest.obfuscationSalt = "s";
  smallest.maxReceivedMessageIds = smallest.maxSentMessageIds = smallest.maxReachMessageIds = 1;
  smallest.meshMaxOutstandingSendsPerPeer = smallest.meshMaxWaitingChains = 1;
  smallest.linkMaxQueuedTransactionsPerPeer = smallest.keyExchangeMaxHeldMessages = 1;
  // maximumAllowedConnections is left out of the refused cases above, so zero is still accepted
  // here.
  smallest.maximumAllowedConnections = 0;  // refuses every peer, but is usable
  smallest.meshSendTimeout = std::chrono::milliseconds(1);
  smallest.messageIdsSaveWindow = std::chrono::milliseconds(0);
  smallest.bleStartTimeout = smallest.bleConnectionAttemptTimeout = smallest.handshakeTimeout =
      smallest.linkIncomingPacketIdleTimeout = smallest.bleRescanInterval = smallest.linkCentralReadTimeout =
          std::chrono::milliseconds(1);
  smallest.bleMaxIgnoredPeers = smallest.bleMaxBackedOffPeers = 1;
  // Equal is the lowest that passes, since one millisecond below the rescan interval is refused
  // above.
  smallest.bleRetryBackoffMax = smallest.bleRescanInterval;  // no doubling at all
  EXPECT_NO_THROW(VeltranaManager(device.env, device.app, platform::LogLevel::trace, smallest));
  VeltranaOptions largest;
  // The upper edge of the save window: 5000 milliseconds passes, while 5001 is refused above.
  largest.messageIdsSaveWindow = std::chrono::seconds(5);
  EXPECT_NO_THROW(VeltranaManager(device.env, device.app, platform::LogLevel::trace, largest));
}

// The three SDK keychain services must differ from one another and from every Signal service name;
// each case makes one service equal to another.
TEST_F(VeltranaManagerTest, KeychainServiceNamesThatCollideAreRefused) {
  const VLSignalKeychainServices signal;
  struct Case {
    const char* what;
    std::function<void(VeltranaOptions&)> change;
  };
  const Case cases[] = {
      {"session as message ids",
       [](VeltranaOptions& o) { o.sessionKeychainService = o.messageIdsKeychainService; }},
      {"mesh as session", [](VeltranaOptions& o) { o.meshKeychainService = o.sessionKeychainService; }},
      {"message ids as mesh",
       [](VeltranaOptions& o) { o.messageIdsKeychainService = o.meshKeychainService; }},
      {"session as Signal", [&](VeltranaOptions& o) { o.sessionKeychainService = signal.genericService; }},
      {"mesh as Signal", [&](VeltranaOptions& o) { o.meshKeychainService = signal.sessionsService; }},
      {"message ids as Signal",
       [&](VeltranaOptions& o) { o.messageIdsKeychainService = signal.recordsService; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VeltranaOptions options;
    c.change(options);
    EXPECT_THROW(VeltranaManager(device.env, device.app, platform::LogLevel::trace, options),
                 std::invalid_argument);
  }
  // Three services that differ from one another and from the Signal names are accepted.
  VeltranaOptions distinct;
  distinct.sessionKeychainService = "app.session";
  distinct.meshKeychainService = "app.mesh";
  distinct.messageIdsKeychainService = "app.ids";
  EXPECT_NO_THROW(VeltranaManager(device.env, device.app, platform::LogLevel::trace, distinct));
}

TEST_F(VeltranaManagerTest, TheSharedKeyTheBaseUuidAndTheServiceNamesAreCheckedWithTheOptions) {
  struct Case {
    const char* what;  // the setting the refusal names
    std::function<void(VeltranaOptions&)> change;
    bool refused;
  };
  // Builds a case that sets a key of `size` bytes; of the sizes tried, only 16, 24 and 32 are
  // accepted.
  const auto keyOf = [](std::size_t size) {
    return [size](VeltranaOptions& o) { o.sharedKey.assign(size, 0x11); };
  };
  // A nil base UUID is refused while one whose last byte is 1 passes, and each keychain service
  // name must not be empty; one character is enough.
  const Case cases[] = {
      {"sharedKey", keyOf(0), true},
      {"sharedKey", keyOf(15), true},
      {"sharedKey", keyOf(16), false},
      {"sharedKey", keyOf(17), true},
      {"sharedKey", keyOf(24), false},
      {"sharedKey", keyOf(31), true},
      {"sharedKey", keyOf(32), false},
      {"sharedKey", keyOf(33), true},
      {"baseUUID", [](VeltranaOptions& o) { o.baseUUID = Uuid(); }, true},
      {"baseUUID",
       [](VeltranaOptions& o) { o.baseUUID = *Uuid::parse("00000000-0000-0000-0000-000000000001"); }, false},
      {"sessionKeychainService", [](VeltranaOptions& o) { o.sessionKeychainService.clear(); }, true},
      {"sessionKeychainService", [](VeltranaOptions& o) { o.sessionKeychainService = "s"; }, false},
      {"messageIdsKeychainService", [](VeltranaOptions& o) { o.messageIdsKeychainService.clear(); }, true},
      {"messageIdsKeychainService", [](VeltranaOptions& o) { o.messageIdsKeychainService = "i"; }, false},
      {"meshKeychainService", [](VeltranaOptions& o) { o.meshKeychainService.clear(); }, true},
      {"meshKeychainService", [](VeltranaOptions& o) { o.meshKeychainService = "m"; }, false},
  };
  for (const Case& c : cases) {
    VeltranaOptions options;
    c.change(options);
    // The trace also records the key length, because every shared-key case has the same `what`.
    SCOPED_TRACE(std::string(c.what) + (c.refused ? " refused" : " accepted") + " (key of " +
                 std::to_string(options.sharedKey.size()) + " bytes)");
    // An accepted case runs on a device of its own so the start can complete; a start that reaches
    // started shows the options are usable, not just that they passed the check.
    if (!c.refused) {
      // Accepted, and usable: a start with it completes.
      Device accepted(world.addDevice(), options);
      accepted.startAndReport(me);
      EXPECT_EQ(accepted.status(), ServiceStatus::started());
      continue;
    }
    try {
      VeltranaManager refused(device.env, device.app, platform::LogLevel::trace, options);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_THAT(error.what(), ::testing::HasSubstr(c.what));
    }
  }
}

// MARK: Start

TEST_F(VeltranaManagerTest, BadStartInputIsRefusedAtTheCallBeforeAnythingChanges) {
  // Profiles are cast from raw bytes so values past the enum's last member can be passed.
  struct Case {
    const char* what;
    std::optional<Uuid> userId;
    std::uint8_t profile;
    const char* refusal;  // a text of the error, or null when the start is accepted
  };
  // Profile values 0 to 4 are accepted, and 5 and 255 are refused. When both the user id is nil
  // and the profile is bad, the refusal names the profile.
  const Case cases[] = {
      {"first profile", me, 0, nullptr},
      {"last profile", me, 4, nullptr},
      {"no user id", std::nullopt, 0, nullptr},
      {"profile past the last", me, 5, "PropagationProfile"},
      {"largest profile value", me, 255, "PropagationProfile"},
      {"nil user id", Uuid(), 0, "nil UUID"},
      {"nil user id and a bad profile", Uuid(), 5, "PropagationProfile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Device d(world.addDevice());
    const auto profile = static_cast<PropagationProfile>(c.profile);
    // An accepted start with no user id still leaves a non-nil id stored, so the manager made one
    // up.
    if (!c.refusal) {
      d.manager->start(c.userId, profile);
      d.link().reportStarted();
      EXPECT_EQ(d.status(), ServiceStatus::started());
      ASSERT_TRUE(d.storedUserId());
      EXPECT_FALSE(d.storedUserId()->isNil());
      continue;
    }
    try {
      d.manager->start(c.userId, profile);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_THAT(error.what(), ::testing::HasSubstr(c.refusal));
    }
    // Refused before anything changed: no report, no link, nothing stored, and a start may follow.
    EXPECT_THAT(d.app->events, IsEmpty());
    EXPECT_EQ(d.status(), ServiceStatus::notStarted());
    EXPECT_TRUE(d.types.made().empty());
    EXPECT_FALSE(d.storedUserId());
    d.manager->start(me, PropagationProfile::shortReach);
    d.link().reportStarted();
    EXPECT_EQ(d.status(), ServiceStatus::started());
    EXPECT_EQ(d.manager->currentUserId(), me);
    EXPECT_EQ(d.manager->propagationProfile(), PropagationProfile::shortReach);
  }
}

// Until the link reports, the status stays startInProgress, the environment is not started, the
// app hears nothing and currentUserId is empty. The link and the mesh manager have already
// received the user id, base UUID, connection limit and profile.
TEST_F(VeltranaManagerTest, AStartCompletesWhenTheLinkReportsThatItHasStarted) {
  device.manager->start(me, PropagationProfile::longReach);
  EXPECT_EQ(device.status(), ServiceStatus::startInProgress());
  EXPECT_FALSE(device.env.isStarted());
  EXPECT_EQ(device.manager->propagationProfile(), PropagationProfile::longReach);
  ASSERT_EQ(device.types.made().size(), 1u);
  EXPECT_EQ(device.link().linkStarts, 1);
  EXPECT_EQ(device.link().userID, me);
  EXPECT_EQ(device.link().baseUUID, device.options.baseUUID);
  EXPECT_EQ(device.link().maximumAllowedConnections, device.options.maximumAllowedConnections);
  EXPECT_EQ(device.manager->messageManager()->meshManager()->propagationProfile(),
            PropagationProfile::longReach);
  EXPECT_THAT(device.app->events, IsEmpty());
  EXPECT_FALSE(device.manager->currentUserId());

  device.link().reportStarted();
  EXPECT_EQ(device.status(), ServiceStatus::started());
  EXPECT_TRUE(device.env.isStarted());
  EXPECT_THAT(device.app->events, ElementsAre("didStart " + me.toString()));
  EXPECT_EQ(device.manager->currentUserId(), me);
  // connectedPeers returns an optional list: started with no peers gives an empty list, while
  // elsewhere outside started it gives nothing.
  EXPECT_EQ(device.manager->connectedPeers(), std::vector<Uuid>{});  // empty, not nothing
  EXPECT_EQ(device.storedUserId(), me);
}

// The first start without an id makes and stores one; after a stop, the second start without an id
// reuses the stored id rather than making a new one.
TEST_F(VeltranaManagerTest, WithoutAUserIdTheStoredOneIsUsedOrANewOneIsStored) {
  device.startAndReport(std::nullopt);
  const auto first = device.manager->currentUserId();
  ASSERT_TRUE(first);
  EXPECT_EQ(device.storedUserId(), first);
  device.manager->stopService(false);
  device.startAndReport(std::nullopt);
  EXPECT_EQ(device.manager->currentUserId(), first);
}

TEST_F(VeltranaManagerTest, AnotherUserIdIsRefusedUntilTheSessionIsDestroyed) {
  device.startAndReport(me);
  device.manager->stopService(false);
  device.app->events.clear();

  // Once an id is stored, a start with another id is refused with inconsistentUserId and leaves
  // the status notStarted; only destroySession frees the session for a new user.
  device.manager->start(peer, PropagationProfile::standard);
  EXPECT_THAT(device.app->events, ElementsAre("didFailToStart " + described(Kind::inconsistentUserId)));
  EXPECT_EQ(device.status(), ServiceStatus::notStarted());
  EXPECT_TRUE(
      device.logs.contains("Did fail to start service with error: " + described(Kind::inconsistentUserId)));

  device.manager->destroySession();
  device.startAndReport(peer);
  EXPECT_EQ(device.manager->currentUserId(), peer);
}

TEST_F(VeltranaManagerTest, AFailedReadOfTheStoredUserIdFailsTheStartAndKeepsIt) {
  device.startAndReport(me);
  device.manager->stopService(false);
  device.app->events.clear();

  // A read that fails is not "none stored": neither another id nor a new one replaces the stored id.
  for (const std::optional<Uuid>& given : {std::optional<Uuid>(peer), std::optional<Uuid>()}) {
    SCOPED_TRACE(given ? "another id" : "no id");
    // Makes the next keychain look-up fail, so the start's read of the stored user id fails with
    // storageError whether it was given another id or none.
    platform::Keychain::of(device.env)
        ->failNext(platform::KeychainOperation::copyMatching, platform::errSecIO);
    device.manager->start(given, PropagationProfile::standard);
    EXPECT_THAT(device.app->events, ElementsAre("didFailToStart " + described(Kind::storageError)));
    EXPECT_EQ(device.status(), ServiceStatus::notStarted());
    EXPECT_EQ(device.storedUserId(), me);
    device.app->events.clear();
  }
  // Once the keychain works again, the stored id from the first start is still the one in use.
  device.startAndReport(std::nullopt);
  EXPECT_EQ(device.manager->currentUserId(), me);
}

TEST_F(VeltranaManagerTest, AFailedStartStoresNoUserId) {
  // A device of its own, so nothing from the fixture's device is stored yet.
  Device failing(world.addDevice());
  // The Signal state's first write fails, before the user id would be kept.
  platform::Keychain::of(failing.env)->failNext(platform::KeychainOperation::add, platform::errSecIO);
  failing.manager->start(me, PropagationProfile::standard);
  // Only the failure line is checked for its prefix; the description it carries is not pinned
  // here.
  ASSERT_EQ(failing.app->events.size(), 1u);
  EXPECT_THAT(failing.app->events[0], ::testing::StartsWith("didFailToStart "));
  EXPECT_EQ(failing.status(), ServiceStatus::notStarted());
  EXPECT_FALSE(failing.storedUserId());

  // No start ever succeeded, so another id is no inconsistency.
  failing.startAndReport(peer);
  EXPECT_EQ(failing.manager->currentUserId(), peer);
  EXPECT_EQ(failing.storedUserId(), peer);
}

TEST_F(VeltranaManagerTest, OnTheSimulatorEveryStartFailsAtOnce) {
  platform::EnvironmentOptions options;
  options.isSimulator = true;
  // A second environment sharing the world's runtime but flagged as a simulator.
  platform::Environment simulator(world.sharedRuntime(), options);
  Device onSimulator(simulator);
  // The refusal happens on each attempt, not only the first, and the manager never makes a link or
  // stores the given id.
  for (int attempt = 0; attempt < 2; ++attempt) {
    onSimulator.manager->start(me, PropagationProfile::standard);
    EXPECT_EQ(onSimulator.status(), ServiceStatus::notStarted());
    EXPECT_FALSE(simulator.isStarted());
  }
  EXPECT_THAT(onSimulator.app->events,
              ElementsAre("didFailToStart The Veltrana SDK cannot run in the simulator",
                          "didFailToStart The Veltrana SDK cannot run in the simulator"));
  EXPECT_TRUE(onSimulator.logs.contains("The VeltranaSDK cannot be executed on the simulator"));
  EXPECT_TRUE(onSimulator.types.made().empty());
  EXPECT_FALSE(onSimulator.storedUserId());  // the user id is not used
}

TEST_F(VeltranaManagerTest, EveryCallAnswersByTheServiceStatus) {
  // The states are also the indexes into each row's refusal array, so their order must match the
  // columns.
  enum State { notStarted, starting, started, stopping, destroying };
  // Runs `then` in the state: a stop is in progress while its link stops.
  const auto reach = [&](Device& d, State state, const std::function<void()>& then) {
    if (state != notStarted) d.manager->start(me, PropagationProfile::standard);
    if (state == notStarted || state == starting) return then();
    d.link().reportStarted();
    if (state == started) return then();
    d.link().duringStop = [then](FakeMessageOperator&) { then(); };
    if (state == stopping) d.manager->stopService(false);
    if (state == destroying) d.manager->destroySession();
  };
  // The status each state must still show after a refused call; the final return is reached only
  // for a value outside the enum.
  const auto statusOf = [](State state) {
    switch (state) {
      case notStarted:
        return ServiceStatus::notStarted();
      case starting:
        return ServiceStatus::startInProgress();
      case started:
        return ServiceStatus::started();
      case stopping:
        return ServiceStatus::stopInProgress(false);
      case destroying:
        return ServiceStatus::stopInProgress(true);
    }
    return ServiceStatus::notStarted();
  };
  const std::string notRunning = described(Kind::serviceNotStarted);
  const std::string inStart = described(Kind::startInProgress);
  const std::string inStop = described(Kind::stopInProgress);
  const std::string inDestroy = described(Kind::destroySessionInProgress);

  struct Row {
    const char* call;
    std::function<void(Device&)> run;
    // What the app hears in each state; "" means the call was accepted.
    std::array<std::string, 5> refusal;
  };
  // Read per state: start is accepted only when not started; stop only when started;
  // destroySession when not started or started; establishSecureConnection only when started, and
  // it reports serviceNotStarted in every other state, even while starting.
  const std::vector<Row> rows = {
      {"start",
       [&](Device& d) { d.manager->start(me, PropagationProfile::standard); },
       {"", "didFailToStart " + inStart, "didFailToStart " + inStart, "didFailToStart " + inStop,
        "didFailToStart " + inDestroy}},
      {"stop",
       [](Device& d) { d.manager->stopService(false); },
       {"didFailToStop " + notRunning, "didFailToStop " + inStart, "", "didFailToStop " + inStop,
        "didFailToStop " + inDestroy}},
      {"destroySession",
       [](Device& d) { d.manager->destroySession(); },
       {"", "didFailToDestroySession " + inStart, "", "didFailToDestroySession " + inStop,
        "didFailToDestroySession " + inDestroy}},
      {"establishSecureConnection",
       [&](Device& d) { d.manager->establishSecureConnection(peer); },
       {"didFailToEstablishSecureConnection " + peer.toString() + " " + notRunning,
        "didFailToEstablishSecureConnection " + peer.toString() + " " + notRunning, "",
        "didFailToEstablishSecureConnection " + peer.toString() + " " + notRunning,
        "didFailToEstablishSecureConnection " + peer.toString() + " " + notRunning}},
  };
  for (const Row& row : rows) {
    for (State state : {notStarted, starting, started, stopping, destroying}) {
      SCOPED_TRACE(std::string(row.call) + " in state " + std::to_string(state));
      Device d(world.addDevice());
      int ran = 0;
      // The refused call must leave the status as it found it, besides producing exactly one
      // refusal line.
      reach(d, state, [&] {
        ++ran;
        d.app->events.clear();
        row.run(d);
        const std::string& refusal = row.refusal[state];
        if (refusal.empty()) return;  // accepted: covered by the lifecycle tests
        EXPECT_THAT(d.app->events, ElementsAre(refusal));
        EXPECT_EQ(d.status(), statusOf(state));
      });
      // Proves the hook ran exactly once, so a state that was never reached cannot pass silently.
      EXPECT_EQ(ran, 1);
    }
  }

  // The throwing calls and the values accept `started` only.
  for (State state : {notStarted, starting, started, stopping, destroying}) {
    SCOPED_TRACE(state);
    Device d(world.addDevice());
    int ran = 0;
    reach(d, state, [&] {
      ++ran;
      if (state == started) {
        d.link().admit(peer, false);
        EXPECT_NO_THROW(d.manager->send(toBytes("x"), TransmissionMode::p2p(peer)));
        EXPECT_NO_THROW(d.manager->fingerprint(peer));
        EXPECT_TRUE(d.manager->currentUserId());
        EXPECT_TRUE(d.manager->connectedPeers());
        return;
      }
      // Logs are cleared so the "Cannot send message" line is known to come from this refused
      // send.
      d.logs.clear();
      for (const auto& call : std::vector<std::function<void()>>{
               [&] { d.manager->send(toBytes("x"), TransmissionMode::p2p(peer)); },
               [&] { d.manager->fingerprint(peer); }, [&] { d.manager->isFingerprintValid({}, peer); }}) {
        try {
          call();
          ADD_FAILURE() << "accepted";
        } catch (const VeltranaError& error) {
          EXPECT_EQ(error.kind(), Kind::serviceNotStarted);
        }
      }
      EXPECT_THAT(d.logs.messages(), Contains("Cannot send message because the service is not started"));
      EXPECT_FALSE(d.manager->currentUserId());
      EXPECT_FALSE(d.manager->connectedPeers());
    });
    EXPECT_EQ(ran, 1);
  }
}

// MARK: Stop and destruction

TEST_F(VeltranaManagerTest, AStopStopsEveryLinkAndDropsTheOperatorsSilently) {
  // The peer is admitted before the stop, yet the stop reports only didStop: no didDisconnect is
  // heard for it, the link stops once, and the message manager drops every operator.
  device.startAndReport(me);
  device.link().admit(peer);
  auto messageManager = device.manager->messageManager();
  device.app->events.clear();
  device.manager->stopService(false);
  EXPECT_THAT(device.app->events, ElementsAre("didStop"));  // no disconnect
  EXPECT_EQ(device.status(), ServiceStatus::notStarted());
  EXPECT_FALSE(device.env.isStarted());
  EXPECT_EQ(device.link().linkStops, 1);
  EXPECT_THAT(device.link().availableUserIDs(), IsEmpty());
  EXPECT_THAT(messageManager->messageOperators(), IsEmpty());
  EXPECT_TRUE(device.logs.contains("Will stop the Veltrana Manager"));
}

TEST_F(VeltranaManagerTest, AStopAndADestroyedSessionWriteTheIdsWaitingForTheirSaveWindow) {
  // The same run ending with a stop and with a session wipe.
  for (bool destroying : {false, true}) {
    SCOPED_TRACE(destroying);
    Device d(world.addDevice());
    d.startAndReport(me);
    d.link().admit(peer, false);
    const Uuid id = d.manager->send(toBytes("x"), TransmissionMode::p2p(peer));
    // Reads the sent-id list straight from the keychain, under the message-ids service and with
    // the options' salt, bypassing the manager.
    auto storedSent = [&] {
      KeychainWrapper wrapper(platform::Keychain::of(d.env), d.options.messageIdsKeychainService);
      return KeychainAccessManager(Obfuscator(d.options.obfuscationSalt))
          .loadUUIDs(MessageKeychainRepository::kDefaultKeyRecordsSendIDs, wrapper);
    };
    // Right after the send the id is still inside messageIdsSaveWindow, so nothing is in the
    // keychain yet.
    EXPECT_FALSE(storedSent());  // inside the window: not written yet
    if (destroying)
      d.manager->destroySession();
    else
      d.manager->stopService(false);
    // A destroyed session's sends are forgotten, in the keychain too.
    EXPECT_EQ(storedSent(), destroying ? std::vector<Uuid>{} : std::vector<Uuid>{id});
  }
}

// The first manager starts and stops, then is replaced, so the new manager finds a stored user id
// and Signal keys without ever having started.
TEST_F(VeltranaManagerTest, DestroyingTheSessionBeforeAnyStartWipesItAtOnce) {
  // State an earlier run left: a stored user id and a Signal identity.
  device.startAndReport(me);
  auto store = VLSignalProtocolStore::shared(device.env, device.options);
  device.manager->stopService(false);
  device.manager = device.make();
  ASSERT_TRUE(device.storedUserId());
  ASSERT_FALSE(store->signalKeychainRepository()->genericKeychainWrapper().storedKeys().empty());
  device.app->events.clear();

  // With nothing running, the wipe happens within the call: the user id and every Signal key are
  // gone when didDestroySession arrives.
  device.manager->destroySession();
  EXPECT_THAT(device.app->events, ElementsAre("didDestroySession"));
  EXPECT_FALSE(device.storedUserId());
  EXPECT_TRUE(store->signalKeychainRepository()->genericKeychainWrapper().storedKeys().empty());
}

TEST_F(VeltranaManagerTest, DestroyingTheSessionWhileStartedStopsThenWipes) {
  device.startAndReport(me);
  // Checks at the moment of the report that the service has already stopped.
  device.app->onEvent = [&](const std::string& event) {
    if (event == "didDestroySession") {
      EXPECT_EQ(device.status(), ServiceStatus::notStarted());
    }
  };
  device.app->events.clear();
  device.manager->destroySession();
  EXPECT_THAT(device.app->events, ElementsAre("didDestroySession"));  // no didStop
  EXPECT_FALSE(device.storedUserId());
  // With the stored id wiped, a different user id is accepted instead of failing with
  // inconsistentUserId.
  device.startAndReport(peer);  // a new user is welcome now
  EXPECT_EQ(device.manager->currentUserId(), peer);
}

TEST_F(VeltranaManagerTest, AWipeWhoseLookUpOrRemovalFailsReportsAStorageError) {
  // A look-up that fails is no empty repository: the wipe fails as a failed removal does.
  for (platform::KeychainOperation failing :
       {platform::KeychainOperation::copyMatching, platform::KeychainOperation::remove}) {
    SCOPED_TRACE(static_cast<int>(failing));
    Device d(world.addDevice());
    d.startAndReport(me);
    d.manager->stopService(false);
    auto store = VLSignalProtocolStore::shared(d.env, d.options);
    const auto signalKeys = store->signalKeychainRepository()->genericKeychainWrapper().storedKeys();
    d.app->events.clear();
    // The fault is armed only after the stop, so it hits the wipe and not the start or stop.
    platform::Keychain::of(d.env)->failNext(failing, platform::errSecIO);
    d.manager->destroySession();
    EXPECT_THAT(d.app->events, ElementsAre("didFailToDestroySession An error occurred while storing data"));
    EXPECT_TRUE(
        d.logs.contains("Did fail to destroy session with error: An error occurred while storing data"));
    // Nothing is removed after the failure: the stored id and the Signal keys are the same as
    // before the wipe.
    EXPECT_EQ(d.storedUserId(), me);
    EXPECT_EQ(store->signalKeychainRepository()->genericKeychainWrapper().storedKeys(),
              signalKeys);  // untouched

    // The session is still bound to its user until a wipe succeeds.
    d.app->events.clear();
    // The stored id still binds the session, so another user's start is refused until a later wipe
    // succeeds.
    d.manager->start(peer, PropagationProfile::standard);
    EXPECT_THAT(d.app->events, ElementsAre("didFailToStart " + described(Kind::inconsistentUserId)));
    d.app->events.clear();
    d.manager->destroySession();
    EXPECT_THAT(d.app->events, ElementsAre("didDestroySession"));
    d.startAndReport(peer);
    EXPECT_EQ(d.manager->currentUserId(), peer);
  }
}

TEST_F(VeltranaManagerTest, AFailedWipeOfTheSignalStateIsReportedAsAFailure) {
  // Signal state without a session repository to wipe first, so the first removal is the Signal one.
  ASSERT_TRUE(CypherManager::make(device.env, me, Bytes(32, 0x11), device.options));
  auto generic = VLSignalProtocolStore::shared(device.env, device.options)
                     ->signalKeychainRepository()
                     ->genericKeychainWrapper()
                     .storedKeys();
  ASSERT_FALSE(generic.empty());
  // Only the next removal fails; the destruction must report storageError and keep the identity
  // keys.
  platform::Keychain::of(device.env)->failNext(platform::KeychainOperation::remove, platform::errSecIO);
  device.manager->destroySession();
  EXPECT_THAT(device.app->events, ElementsAre("didFailToDestroySession " + described(Kind::storageError)));
  EXPECT_TRUE(
      device.logs.contains("Did fail to destroy session with error: " + described(Kind::storageError)));
  EXPECT_EQ(VLSignalProtocolStore::shared(device.env, device.options)
                ->signalKeychainRepository()
                ->genericKeychainWrapper()
                .storedKeys(),
            generic);  // the identity key pair is still there
}

TEST_F(VeltranaManagerTest, AWipeOfAnEmptyRepositoryDoesNotTryTheRemoval) {
  // Removals are set to fail, yet the wipe of a fresh device reports success, so an empty
  // repository is left without a removal attempt.
  platform::Keychain::of(device.env)->failNext(platform::KeychainOperation::remove, platform::errSecIO, 100);
  device.manager->destroySession();
  EXPECT_THAT(device.app->events, ElementsAre("didDestroySession"));
}

TEST_F(VeltranaManagerTest, ConcurrentLifecycleCallsAreRefusedUntilTheSessionWipeHasEnded) {
  // A fixed power-off error, used both to reach the "waiting for Bluetooth" state and to report
  // again during the wipe.
  const VeltranaError off(Kind::BLEPoweredOff);
  const Uuid next = Uuid::random(device.env.random());
  const std::string inDestroy = described(Kind::destroySessionInProgress);
  struct Before {
    const char* name;
    std::function<void(Device&)> reach;
  };
  // Three starting points: started, stopped by a power-off with links still waiting, and stopped
  // by the app.
  const Before befores[] = {
      {"started", [&](Device& d) { d.startAndReport(me); }},
      {"waiting for Bluetooth",
       [&](Device& d) {
         d.startAndReport(me);
         d.link().reportStartFailure(off);
       }},
      {"not started",
       [&](Device& d) {
         d.startAndReport(me);
         d.manager->stopService(false);
       }},
  };
  struct Call {
    const char* name;
    std::function<void(Device&)> run;
    std::string heard;
  };
  // Every lifecycle call, including a start as the very user being destroyed, is refused with
  // destroySessionInProgress while the wipe runs.
  const Call calls[] = {
      {"start as the destroyed user", [&](Device& d) { d.manager->start(me, PropagationProfile::standard); },
       "didFailToStart " + inDestroy},
      {"start as a new user", [&](Device& d) { d.manager->start(next, PropagationProfile::standard); },
       "didFailToStart " + inDestroy},
      {"start with no user id",
       [&](Device& d) { d.manager->start(std::nullopt, PropagationProfile::standard); },
       "didFailToStart " + inDestroy},
      {"stop", [](Device& d) { d.manager->stopService(false); }, "didFailToStop " + inDestroy},
      {"destroySession", [](Device& d) { d.manager->destroySession(); },
       "didFailToDestroySession " + inDestroy},
  };
  for (const Before& before : befores) {
    for (const Call& call : calls) {
      SCOPED_TRACE(std::string(before.name) + ", " + call.name);
      Device d(world.addDevice());
      before.reach(d);
      // Kept before the wipe, because later reports must come from the link of the session being
      // destroyed.
      FakeMessageOperator& ended = d.link();
      const std::size_t linksMade = d.types.made().size();
      auto store = VLSignalProtocolStore::shared(d.env, d.options);
      d.app->events.clear();

      // The wipe waits for the Signal state's lock, held here, once it has
      // removed the stored user id; the call lands meanwhile.
      std::unique_lock signalState(store->lock());
      std::thread destroying([&] { d.manager->destroySession(); });
      bool waiting = false;
      // Polls for up to 30 seconds, yielding each round, until the stored user id has gone; that
      // shows the destroying thread has reached the lock.
      for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
           !waiting && std::chrono::steady_clock::now() < deadline; std::this_thread::yield()) {
        waiting = !d.storedUserId();
      }
      // Without the window, the call is skipped and the lock is released so the thread can finish;
      // the ASSERT below then fails the case.
      if (waiting) {
        EXPECT_EQ(d.status(), ServiceStatus::stopInProgress(true));
        call.run(d);
        // Bluetooth coming back, or failing, changes nothing either.
        ended.reportStarted();
        ended.reportStartFailure(off);
        EXPECT_EQ(d.status(), ServiceStatus::stopInProgress(true));
      }
      signalState.unlock();
      destroying.join();
      ASSERT_TRUE(waiting) << "the wipe never reached the Signal state";

      // The refusal comes first because it was recorded while the wipe was blocked;
      // didDestroySession follows once the lock is released.
      EXPECT_THAT(d.app->events, ElementsAre(call.heard, "didDestroySession"));
      EXPECT_EQ(d.status(), ServiceStatus::notStarted());
      EXPECT_FALSE(d.env.isStarted());
      // The same count as before the wipe, so the refused start made no operator.
      EXPECT_EQ(d.types.made().size(), linksMade);  // the refused start made no link
      EXPECT_FALSE(d.storedUserId());
      EXPECT_TRUE(store->signalKeychainRepository()->genericKeychainWrapper().storedKeys().empty());

      // The destruction has ended: a new user starts with a state of its own.
      d.app->events.clear();
      // After the wipe, a new user's start succeeds and writes fresh Signal keys.
      d.startAndReport(next);
      EXPECT_THAT(d.app->events, ElementsAre("didStart " + next.toString()));
      EXPECT_EQ(d.storedUserId(), next);
      EXPECT_FALSE(store->signalKeychainRepository()->genericKeychainWrapper().storedKeys().empty());
    }
  }
}

TEST_F(VeltranaManagerTest, TheAppMayStartOrDestroyAgainFromInsideTheDestructionsReport) {
  struct Row {
    const char* name;
    bool started;     // destroyed from started, otherwise from not started
    bool wipeFails;   // the keychain removal fails once
    bool startAgain;  // start from inside the report, otherwise destroy again
    std::vector<std::string> heard;
    ServiceStatus after;
  };
  const std::string wipeFailed = "didFailToDestroySession " + described(Kind::storageError);
  // In every row each report arrives with the status already notStarted, so a start from inside it
  // is accepted and left in startInProgress. A second destroy from inside a failed wipe's report
  // succeeds.
  const Row rows[] = {
      {"started, start inside didDestroySession",
       true,
       false,
       true,
       {"didDestroySession"},
       ServiceStatus::startInProgress()},
      {"not started, start inside didDestroySession",
       false,
       false,
       true,
       {"didDestroySession"},
       ServiceStatus::startInProgress()},
      {"started, start inside a failed wipe's report",
       true,
       true,
       true,
       {wipeFailed},
       ServiceStatus::startInProgress()},
      {"not started, destroy again inside a failed wipe's report",
       false,
       true,
       false,
       {wipeFailed, "didDestroySession"},
       ServiceStatus::notStarted()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Device d(world.addDevice());
    d.startAndReport(me);
    if (!row.started) d.manager->stopService(false);
    d.app->events.clear();
    std::vector<ServiceStatus> statusAtReport;
    bool called = false;
    // Records the status at every report but answers only the first, so the nested call's own
    // report does not trigger another nested call.
    d.app->onEvent = [&](const std::string&) {
      statusAtReport.push_back(d.status());
      if (std::exchange(called, true)) return;
      if (row.startAgain)
        d.manager->start(me, PropagationProfile::standard);  // the stored user, if the wipe failed
      else
        d.manager->destroySession();
    };
    // Arms one failing keychain removal, which makes this wipe fail with storageError.
    if (row.wipeFails)
      platform::Keychain::of(d.env)->failNext(platform::KeychainOperation::remove, platform::errSecIO);
    d.manager->destroySession();
    EXPECT_EQ(d.app->events, row.heard);
    EXPECT_THAT(statusAtReport, ::testing::Each(ServiceStatus::notStarted()));
    EXPECT_EQ(d.status(), row.after);
    // The start made inside the report is completed here; after a failed wipe it resumes the
    // stored user, after a successful one it stores `me` afresh.
    if (row.startAgain) {
      d.link().reportStarted();
      EXPECT_EQ(d.manager->currentUserId(), me);
    }
  }
}

// MARK: Reports

TEST_F(VeltranaManagerTest, TheLinksReportsReachTheAppWithTheirLogLines) {
  device.startAndReport(me);
  device.app->events.clear();
  const Uuid message = Uuid::random(device.env.random());
  device.link().admit(peer);
  // These reports come in through the link's delegate, while sends and received data are passed to
  // the manager directly.
  device.link().delegate()->messageOperatorDidEstablishSecureConnection(peer);
  device.link().delegate()->messageOperatorDidFailToEstablishSecureConnection(
      peer, VeltranaError(Kind::connectionIsAlreadySecure));
  device.manager->didSendMessage(message);
  device.manager->didReceiveData(toBytes("hi"), message, TransmissionMode::mesh(peer));
  device.link().lose(peer);
  EXPECT_THAT(device.app->events,
              ElementsAre("didConnect " + peer.toString(), "didEstablishSecureConnection " + peer.toString(),
                          "didFailToEstablishSecureConnection " + peer.toString() + " " +
                              described(Kind::connectionIsAlreadySecure),
                          "didSendMessage " + message.toString(), "didReceiveData " + message.toString(),
                          "didDisconnect " + peer.toString()));
  // Received data is kept with its transmission kind and sender, not only as an event line.
  ASSERT_EQ(device.app->received.size(), 1u);
  EXPECT_EQ(device.app->received[0].kind, TransmissionMode::Kind::mesh);
  EXPECT_EQ(device.app->received[0].sender, peer);
  // The log line of a failed secure connection names the error kind, while the app's line carries
  // its description.
  for (const std::string& line :
       {"Did connect with user: " + peer.toString(),
        "Did establish secure connection with: " + peer.toString(),
        "Did fail establishing a secure connection with: " + peer.toString() +
            ". Error: connectionIsAlreadySecure",
        "Did send message with id: " + message.toString(), "Did disconnect from: " + peer.toString()}) {
    EXPECT_TRUE(device.logs.contains(line)) << line;
  }
}

TEST_F(VeltranaManagerTest, BluetoothFailingAndComingBackMovesTheStatusWithoutACall) {
  device.startAndReport(me);
  device.app->events.clear();
  // A power-off reported by a started link drops the status to notStarted and is heard as
  // didFailToStart; the link's later start report restores started and is heard as a new didStart,
  // with no call by the app.
  device.link().reportStartFailure(VeltranaError(Kind::BLEPoweredOff));
  EXPECT_EQ(device.status(), ServiceStatus::notStarted());
  EXPECT_FALSE(device.env.isStarted());
  device.link().reportStarted();
  EXPECT_EQ(device.status(), ServiceStatus::started());
  EXPECT_THAT(device.app->events,
              ElementsAre("didFailToStart The BLE antenna has been turned off", "didStart " + me.toString()));
  // A stop report while not stopping is the link restarting itself: ignored.
  device.link().delegate()->messageOperatorDidStop();
  EXPECT_EQ(device.status(), ServiceStatus::started());
}

// MARK: The app's last word

TEST_F(VeltranaManagerTest, AStopOrADestructionEndsTheServiceWhateverBluetoothReportsMeanwhile) {
  // Runs 30 cases: three starting points, five kinds of Bluetooth reports made during the link's
  // stop, and both a stop and a destroy.
  const VeltranaError off(Kind::BLEPoweredOff);
  struct Before {
    const char* name;
    std::function<void(Device&)> reach;
  };
  const Before befores[] = {
      {"started", [&](Device& d) { d.startAndReport(me); }},
      // The status is not started, but the links wait for Bluetooth to return.
      {"after a power-off",
       [&](Device& d) {
         d.startAndReport(me);
         d.link().reportStartFailure(off);
       }},
      {"after a power-off during the start",
       [&](Device& d) {
         d.manager->start(me, PropagationProfile::standard);
         d.link().reportStartFailure(off);
       }},
  };
  struct Meanwhile {
    const char* name;
    std::function<void(FakeMessageOperator&)> report;
  };
  const Meanwhile meanwhiles[] = {
      {"nothing", {}},
      {"off", [&](FakeMessageOperator& link) { link.reportStartFailure(off); }},
      {"on", [](FakeMessageOperator& link) { link.reportStarted(); }},
      {"two power cycles",
       [&](FakeMessageOperator& link) {
         for (int i = 0; i < 2; ++i) {
           link.reportStartFailure(off);
           link.reportStarted();
         }
       }},
      {"the link restarting itself",
       [](FakeMessageOperator& link) {
         link.delegate()->messageOperatorDidStop();
         link.reportStarted();
       }},
  };
  for (const Before& before : befores) {
    for (const Meanwhile& meanwhile : meanwhiles) {
      for (bool destroying : {false, true}) {
        SCOPED_TRACE(std::string(before.name) + ", " + meanwhile.name +
                     (destroying ? ", destroy" : ", stop"));
        Device d(world.addDevice());
        before.reach(d);
        // The link's stop runs this hook, so its reports arrive while the manager is ending the
        // service.
        d.link().duringStop = meanwhile.report;
        d.app->events.clear();
        if (destroying)
          d.manager->destroySession();
        else
          d.manager->stopService(false);
        // The outcome of the call, once, and nothing of what Bluetooth said meanwhile.
        EXPECT_THAT(d.app->events, ElementsAre(destroying ? "didDestroySession" : "didStop"));
        EXPECT_EQ(d.status(), ServiceStatus::notStarted());
        EXPECT_FALSE(d.env.isStarted());
        EXPECT_FALSE(d.manager->currentUserId());
        EXPECT_EQ(d.link().linkStops, 1);
        EXPECT_EQ(d.storedUserId(), destroying ? std::nullopt : std::optional<Uuid>(me));

        // The stopped link starts nothing when Bluetooth comes back, and the
        // service has nothing left to stop.
        d.app->events.clear();
        // The hook is cleared so these later reports do not run it again.
        d.link().duringStop = {};
        d.link().reportStarted();
        d.link().reportStartFailure(off);
        d.link().reportStarted();
        EXPECT_EQ(d.status(), ServiceStatus::notStarted());
        // The service has really ended: a second stop is refused with serviceNotStarted rather
        // than stopping anything.
        d.manager->stopService(false);
        EXPECT_THAT(d.app->events, ElementsAre("didFailToStop " + described(Kind::serviceNotStarted)));
      }
    }
  }
}

// The power-off leaves the old link waiting for Bluetooth; a new start stops it before making its
// own link.
TEST_F(VeltranaManagerTest, AStartAfterAPowerOffTakesTheWaitingLinksDown) {
  device.startAndReport(me);
  device.link().reportStartFailure(VeltranaError(Kind::BLEPoweredOff));
  FakeMessageOperator& waiting = device.link();
  device.manager->start(me, PropagationProfile::standard);
  EXPECT_EQ(waiting.linkStops, 1);
  device.app->events.clear();
  // Only the new link's report, below, completes the start.
  waiting.reportStarted();  // an old link's report does not end the new start
  EXPECT_EQ(device.status(), ServiceStatus::startInProgress());
  EXPECT_THAT(device.app->events, IsEmpty());
  device.link().reportStarted();
  EXPECT_THAT(device.app->events, ElementsAre("didStart " + me.toString()));
}

TEST_F(VeltranaManagerTest, ALinkStillToBeBroughtUpStaysDownOnceACallFromInsideTheStartEndedIt) {
  // Two links; the first reports, while it is brought up, that Bluetooth may
  // not be used, and the app answers from inside that report.
  struct Row {
    const char* name;
    std::function<void(VeltranaManager&)> answer;
    std::string heard;  // after the failure
  };
  const Row rows[] = {
      {"stop", [](VeltranaManager& m) { m.stopService(false); }, "didStop"},
      {"destroySession", [](VeltranaManager& m) { m.destroySession(); }, "didDestroySession"},
      // The second start fails the same way and is left alone.
      {"start again", [&](VeltranaManager& m) { m.start(me, PropagationProfile::standard); },
       "didFailToStart " + described(Kind::BLEUsageNotGranted)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::Environment& env = world.addDevice();
    // Every link of this type reports, while it is being brought up, that Bluetooth use is not
    // granted; the second type's links behave normally.
    FakeOperatorType refused([](FakeMessageOperator& link) {
      link.duringStart = [](FakeMessageOperator& l) {
        l.reportStartFailure(VeltranaError(Kind::BLEUsageNotGranted));
      };
    });
    FakeOperatorType second;
    auto app = std::make_shared<RecordingVeltranaDelegate>();
    auto manager = std::make_shared<VeltranaManager>(
        env, app, platform::LogLevel::error, VeltranaOptions{},
        std::vector<MessageOperatorFactory>{refused.factory(), second.factory()});
    bool answered = false;
    // Only the first report is answered, so a nested start's own failure report is not answered
    // again.
    app->onEvent = [&](const std::string&) {
      if (!std::exchange(answered, true)) row.answer(*manager);
    };
    manager->start(me, PropagationProfile::standard);
    EXPECT_THAT(app->events, ElementsAre("didFailToStart " + described(Kind::BLEUsageNotGranted), row.heard));
    // The first start's second link was never brought up.
    EXPECT_EQ(second.made().front()->linkStarts, 0);
    // Only "start again" makes a second link of the second type: that nested start brings it up
    // once, since its own failure goes unanswered. In the other rows one link is made and it stays
    // down, so front and back are the same link with zero starts.
    EXPECT_EQ(second.made().back()->linkStarts, second.made().size() == 2 ? 1 : 0);
  }
}

TEST_F(VeltranaManagerTest, TheNextUserHearsOnlyOfItsOwnSends) {
  const Uuid next = Uuid::random(device.env.random());
  device.startAndReport(me);
  device.link().admit(peer, false);
  // The id of a send made by the session that is about to be destroyed.
  const Uuid destroyed = device.manager->send(toBytes("x"), TransmissionMode::p2p(peer));
  FakeMessageOperator& ended = device.link();
  device.manager->destroySession();
  device.startAndReport(next);
  device.link().admit(peer, false);
  device.app->events.clear();

  // A late completion from the ended link, and a completion with that same id on the new link,
  // must both be ignored: the new session never sent it.
  ended.complete(destroyed);          // the ended session's link, late
  device.link().complete(destroyed);  // a transaction of the same id on the new link
  EXPECT_THAT(device.app->events, IsEmpty());

  // The new session's own send is still reported when it completes.
  const Uuid own = device.manager->send(toBytes("y"), TransmissionMode::p2p(peer));
  device.link().complete(own);
  EXPECT_THAT(device.app->events, ElementsAre("didSendMessage " + own.toString()));
}

TEST_F(VeltranaManagerTest, WithoutTheAppsDelegateEveryReportStillMovesTheStatus) {
  device.manager->start(me, PropagationProfile::standard);
  // Drops the test's reference to the app; the link's report still completes the start, the
  // connection is still logged and the stop still moves the status.
  device.app.reset();
  device.link().reportStarted();
  EXPECT_EQ(device.status(), ServiceStatus::started());
  device.link().admit(peer);
  EXPECT_TRUE(device.logs.contains("Did connect with user: " + peer.toString()));
  device.manager->stopService(false);
  EXPECT_EQ(device.status(), ServiceStatus::notStarted());
}

TEST_F(VeltranaManagerTest, TheAppMayCallBackFromInsideEveryCallback) {
  // A lock held across a callback would deadlock here.
  device.app->onEvent = [&](const std::string& event) {
    (void)device.manager->serviceStatus();
    (void)device.manager->currentUserId();
    // A start from inside didStop is accepted, so the stop has already set notStarted when it
    // reports, and the nested start leaves startInProgress.
    if (event == "didStop") device.manager->start(me, PropagationProfile::standard);
  };
  device.startAndReport(me);
  device.manager->stopService(false);
  EXPECT_EQ(device.status(), ServiceStatus::startInProgress());
}

// MARK: Fingerprints

TEST_F(VeltranaManagerTest, FingerprintsComeFromTheSignalSession) {
  device.startAndReport(me);
  // Without a Signal session with the peer, fingerprint gives nothing and no fingerprint is valid.
  EXPECT_FALSE(device.manager->fingerprint(peer));  // no session ever
  EXPECT_FALSE(device.manager->isFingerprintValid({}, peer));

  platform::Environment& peerEnv = world.addDevice("peer");
  // A second device with the same shared key and options provides the peer's Signal identity and
  // one pre-key bundle for this device to open a session with.
  auto peerCypher = CypherManager::make(peerEnv, peer, device.options.sharedKey, device.options);
  auto bundles = peerCypher->signalManager()->generatePreKeyBundles(1);
  ASSERT_TRUE(device.manager->cypherManager()->establishSession(bundles->at(0), peer));
  // The peer learns this device's identity from its first message (the reply
  // to the key exchange the peer started).
  auto envelope =
      device.manager->cypherManager()->signalManager()->keyHelper()->encrypt(toBytes("x"), peer.toString());
  // The check passed here accepts any identity, so the peer takes this device's identity from the
  // envelope.
  ASSERT_TRUE(peerCypher->signalManager()->keyHelper()->decryptSettingUpSession(
      *envelope, me.toString(), [](platform::ByteView) { return true; }));

  auto mine = device.manager->fingerprint(peer);
  auto theirs = peerCypher->signalManager()->keyHelper()->generateFingerprint(me.toString());
  ASSERT_TRUE(mine && theirs);
  // Both sides compute the same displayable fingerprint, 60 characters long.
  EXPECT_EQ(mine->displayable(), theirs->displayable.formatted);
  EXPECT_EQ(mine->displayable().size(), 60u);
  // The peer's scannable encoding validates here, while this device's own scannable form is not
  // accepted as the peer's.
  EXPECT_TRUE(device.manager->isFingerprintValid(theirs->scannable.encoding(), peer));
  EXPECT_FALSE(device.manager->isFingerprintValid(mine->scannable(), peer));
}

}  // namespace
}  // namespace veltrana
