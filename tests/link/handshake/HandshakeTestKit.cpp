/*
 * Runs two handshake managers against each other through the test sides, with no radio. Each
 * HandshakeSide is both data source and delegate for its own BLEHandshakeManager. It turns each
 * send into an asynchronous handleReceivedData call on the other side's main queue, or keeps it in
 * `held`, and records every request and report as a text line. Tests read those lines with
 * takeEvents. HandshakeWorld connects two nodes on the simulated air, cross-wires the sides and
 * makes both managers, then builds the BLEPeer objects from that connection. Nothing is delivered
 * until run drains the runtime.
 */
#include "link/handshake/HandshakeTestKit.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/AESCipher.h"
#include "veltrana/VeltranaError.h"
#include "veltrana/VeltranaOptions.h"

namespace veltrana::testing {
namespace {

// Names only the two kinds the tests look for; every other kind records as "other".
std::string kindName(const VeltranaError& error) {
  switch (error.kind()) {
    case VeltranaError::Kind::cannotCreateSecureConnection:
      return "cannotCreateSecureConnection";
    case VeltranaError::Kind::inconsistentConnection:
      return "inconsistentConnection";
    default:
      return "other";
  }
}

}  // namespace

// The CypherManager is built from default VeltranaOptions; opened decrypts with this manager's AES
// key.
HandshakeSide::HandshakeSide(platform::Environment& environment, Uuid id) : env(environment), userId(id) {
  VeltranaOptions options;
  cypherManager = CypherManager::make(env, userId, options.sharedKey, options);
}

void HandshakeSide::makeManager(BLEHandshakeManager::Settings settings) {
  // The test owns the sides for the whole test; the manager holds them weakly.
  std::shared_ptr<HandshakeSide> self(this, [](HandshakeSide*) {});
  // Keeping the handle keeps the control block alive, so the manager's weak references stay
  // lockable. Calling makeManager again replaces it, and the weak references held by the earlier
  // manager expire.
  selfHandle_ = self;
  manager =
      BLEHandshakeManager::make(env, self, self, makeAdvertisingString(userId), cypherManager, settings);
}

// Any exception from decrypting or decoding yields nullopt; describe reports such bytes as
// "signal".
std::optional<BLEHandshakeMessage> HandshakeSide::opened(const Bytes& sealed) const {
  try {
    return BLEHandshakeMessage::tryDecode(AESCipher::decrypt(sealed, cypherManager->aes()->key()),
                                          env.random());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string HandshakeSide::describe(const Bytes& sealed) const {
  const auto message = opened(sealed);
  if (!message) return "signal";
  // For example, a start message carrying a fingerprint hash reads "aes start+half".
  return "aes " + std::string(caseName(message->type)) + (message->fingerprintHash ? "+half" : "");
}

Bytes HandshakeSide::sealed(const BLEHandshakeMessage& message) const {
  return *cypherManager->aes()->encrypt(message.encodedData());
}

bool HandshakeSide::hasSessionWithOther() const {
  // Needs `other` to be set, which the HandshakeWorld constructor does.
  return cypherManager->signalManager()->hasSession(other->userId);
}

bool HandshakeSide::holdsIdentityOfOther() const {
  // The identity counts as held when the key helper can produce a fingerprint for the other side's
  // user id.
  return cypherManager->signalManager()
      ->keyHelper()
      ->generateFingerprint(other->userId.toString())
      .has_value();
}

std::vector<std::string> HandshakeSide::takeEvents() {
  // Returns the lines recorded so far and leaves the list empty, so each call sees only what
  // happened since the last one.
  return std::exchange(events_, {});
}

void HandshakeSide::record(std::string event) {
  events_.push_back(std::move(event));
}

bool HandshakeSide::sendHandshakeMessage(const Bytes& message, const std::shared_ptr<BLEPeer>& to,
                                         const Uuid& transactionID) {
  // The manager must address the peer this side holds for the link.
  EXPECT_TRUE(BLEPeer::same(*to, *peer));
  // With `queues` false, the send is refused and no transaction id is kept.
  if (!queues) {
    record("refused " + describe(message));
    return false;
  }
  record("send " + describe(message));
  // Every accepted send keeps its id here, whether it is delivered or held.
  transactionIDs.push_back(transactionID);
  // `held` and `heldTransactionIDs` grow together, so the same index names a message and its id.
  if (!delivers) {
    held.push_back(message);
    heldTransactionIDs.push_back(transactionID);
    return true;
  }
  HandshakeSide* receiver = other;
  // The peer is captured when the send is queued, so a relink afterwards still delivers on the old
  // link. Delivery happens only when the world runs. Bytes the receiver's manager does not consume
  // are recorded on the receiver.
  receiver->env.mainQueue()->async([receiver, message, receiverPeer = receiver->peer] {
    if (!receiver->manager->handleReceivedData(message, receiverPeer)) receiver->record("not consumed");
  });
  return true;
}

bool HandshakeSide::takeBackHandshakeMessages(const std::shared_ptr<BLEPeer>& to, const Uuid& transactionID) {
  EXPECT_TRUE(BLEPeer::same(*to, *peer));
  std::string event = "take back";
  bool tookBack = false;
  // `i` advances only on a skip, because erasing shifts the next entry into slot `i`.
  for (std::size_t i = 0; i < held.size();) {
    // While `heldAreMoving` is set, every entry is skipped, so nothing is taken back.
    if (heldTransactionIDs[i] != transactionID || heldAreMoving) {
      ++i;
      continue;
    }
    event += " " + describe(held[i]);
    held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
    heldTransactionIDs.erase(heldTransactionIDs.begin() + static_cast<std::ptrdiff_t>(i));
    tookBack = true;
  }
  // For example, "take back aes start+half". Nothing is recorded when no entry matched.
  if (tookBack) record(event);
  const bool moving =
      heldAreMoving && std::ranges::find(heldTransactionIDs, transactionID) != heldTransactionIDs.end();
  // True only when at least one held message with this id was removed.
  return tookBack && !moving;
}

void HandshakeSide::deliverHeld() {
  // `held` is emptied before queueing, so the same bytes are never handed over twice. They are
  // queued in their original order.
  for (const Bytes& message : std::exchange(held, {})) {
    HandshakeSide* receiver = other;
    receiver->env.mainQueue()->async([receiver, message, receiverPeer = receiver->peer] {
      if (!receiver->manager->handleReceivedData(message, receiverPeer)) receiver->record("not consumed");
    });
  }
  // Cleared so the ids stay parallel with the now-empty `held`.
  heldTransactionIDs.clear();
}

void HandshakeSide::disconnectPeer(const std::shared_ptr<BLEPeer>&) {
  // The disconnect is only recorded; the link and its peers stay as they are.
  record("disconnect");
}
// Checks run in this order. The side's own user is refused. A user admitted elsewhere is replaced
// only when this link proves and that one did not: with {u: false} and proves true the result is
// replace; with {u: true} it is refuse. Otherwise, the same BLEPeer object seen before runs again,
// and any other link is admitted.
BLEAdmission HandshakeSide::admission(const Uuid& user, const BLEPeer& through, bool proves) {
  if (user == userId) return BLEAdmission::refuse;
  if (const auto it = admittedElsewhere.find(user); it != admittedElsewhere.end()) {
    return proves && !it->second ? BLEAdmission::replace : BLEAdmission::refuse;
  }
  const bool again =
      std::ranges::any_of(admittedLinks, [&](const auto& link) { return link.get() == &through; });
  return again ? BLEAdmission::again : BLEAdmission::admit;
}

void HandshakeSide::peerDidCompleteHandshake(const std::shared_ptr<BLEPeer>& peer) {
  // The link is stored once, but "admitted" is recorded on every report.
  if (std::ranges::find(admittedLinks, peer) == admittedLinks.end()) admittedLinks.push_back(peer);
  record("admitted");
}
void HandshakeSide::peerDidEstablishSecureConnection(const std::shared_ptr<BLEPeer>&) {
  record("secure");
}
void HandshakeSide::peerDidFailToEstablishSecureConnection(const std::shared_ptr<BLEPeer>&,
                                                           const VeltranaError& error) {
  record("failed " + kindName(error));
}

// Members are built in declaration order, so `air` exists before the nodes and the nodes before
// the sides that use their environments.
HandshakeWorld::HandshakeWorld(BLEHandshakeManager::Settings settings)
    : nodeA(air.add("a")),
      nodeB(air.add("b", {3, 0})),
      a(nodeA.env, Uuid::random(nodeA.env.random())),
      b(nodeB.env, Uuid::random(nodeB.env.random())) {
  air.link(nodeA, nodeB);
  nodeA.central->stopScan();
  // The sides need each other in place before any traffic, because every send and delivery goes
  // through `other`.
  a.other = &b;
  b.other = &a;
  a.makeManager(settings);
  b.makeManager(settings);
  // The peers need the connection that air.link made.
  relink();
}

void HandshakeWorld::relink() {
  const auto now = nodeA.env.clock().now();
  // Device a sees b under b's user id, kMajorSDKVersion and iOS.
  BLENearbyPeer nearby{nodeA.peripheralOf(nodeB), {b.userId, kMajorSDKVersion, DeviceType::iOS}};
  a.peer = std::make_shared<BLEPeer>(nearby, nodeA.characteristicOf(nodeB), now);
  const auto subscribers = nodeB.subscribers();
  // b sees a only as the single subscriber to its characteristic; at(0) throws when there is none.
  EXPECT_EQ(subscribers.size(), 1u);
  b.peer = std::make_shared<BLEPeer>(subscribers.at(0), now);
}

void HandshakeWorld::run() {
  // Runs until idle, so chains of replies back and forth all finish within one call.
  air.world.runtime().runUntilIdle();
}

void HandshakeWorld::admit() {
  a.manager->startHandshake(a.peer);
  run();
  // A failing ASSERT returns from admit only, before the events are cleared.
  ASSERT_TRUE(a.peer->hasFinishedHandshake());
  ASSERT_TRUE(b.peer->hasFinishedHandshake());
  // The admission lines are dropped so a test starts with empty event lists.
  a.takeEvents();
  b.takeEvents();
}

void HandshakeWorld::secure(HandshakeSide& initiator) {
  // Unlike admit, this leaves the events in place for the test to read.
  initiator.manager->startSecureConnection(initiator.peer);
  run();
}

}  // namespace veltrana::testing
