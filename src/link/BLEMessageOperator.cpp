#include "link/BLEMessageOperator.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "link/BLEAdvertisingInfo.h"
#include "link/BLECommand.h"
#include "link/BLEError.h"
#include "link/BLEPeer.h"
#include "platform/bluetooth/CentralManager.h"
#include "platform/log/Log.h"
#include "veltrana/platform/Environment.h"

namespace veltrana {

using Kind = VeltranaError::Kind;

BLEMessageOperator::Settings BLEMessageOperator::Settings::from(const VeltranaOptions& options) {
  Settings settings;
  settings.link = BLEManagerSettings::from(options);
  settings.handshake.handshakeTimeout = options.handshakeTimeout;
  settings.handshake.maxUsersInDoubt = options.keyExchangeMaxUsersInDoubt;
  return settings;
}

std::shared_ptr<BLEMessageOperator> BLEMessageOperator::make(const MessageOperatorContext& context) {
  return std::make_shared<BLEMessageOperator>(context.environment, context, Settings::from(context.options));
}

MessageOperatorFactory BLEMessageOperator::type() {
  return
      [](const MessageOperatorContext& context) -> std::shared_ptr<MessageOperator> { return make(context); };
}

BLEMessageOperator::BLEMessageOperator(platform::Environment& env, const MessageOperatorContext& context,
                                       Settings settings)
    : env_(env),
      maximumAllowedConnections_(context.maximumAllowedConnections),
      cypherManager_(context.cypherManager),
      userID_(context.userID),
      baseUUID_(context.baseUUID),
      settings_(std::move(settings)),
      links_(context.userID) {}

BLEMessageOperator::~BLEMessageOperator() {
  VL_LOG_FN(env_.logger(), trace, "deinit") << "Deinit " << description();
}

std::string BLEMessageOperator::description() {
  return "VeltranaSDK.BLEMessageOperator";
}

// MARK: Members made on first use

const std::string& BLEMessageOperator::advertisingString() {
  std::call_once(advertisingStringOnce_, [this] { advertisingString_ = makeAdvertisingString(userID_); });
  return advertisingString_;
}

std::shared_ptr<BLEManager> BLEMessageOperator::bleManager() {
  std::optional<VeltranaError> failure;
  std::call_once(bleManagerOnce_, [&] {
    const std::string& text = advertisingString();
    {
      std::lock_guard lock(mutex_);
      makingLinkOn_ = std::this_thread::get_id();
    }
    auto made = BLEManager::make(env_, userID_, text, baseUUID_, weak_from_this(), settings_.link);
    std::lock_guard lock(mutex_);
    bleManager_ = std::move(made);
    makingLinkOn_ = {};
    failure = std::exchange(creationFailure_, std::nullopt);
  });
  // A refusal found while the link was made is reported once it is in
  // place, so that the report may use the link; it goes through the same
  // once-per-change filter, so that the central's first report of the same
  // refusal (unauthorised) is not a second one.
  if (failure && isNewFailure(*failure)) {
    if (auto d = delegate()) d->messageOperatorDidFailToStart(*failure);
  }
  std::lock_guard lock(mutex_);
  return bleManager_;
}

std::shared_ptr<BLEHandshakeManager> BLEMessageOperator::handshakeManager() {
  std::call_once(handshakeManagerOnce_, [this] {
    auto made = BLEHandshakeManager::make(env_, weak_from_this(), weak_from_this(), advertisingString(),
                                          cypherManager_, settings_.handshake);
    std::lock_guard lock(mutex_);
    handshakeManager_ = std::move(made);
  });
  std::lock_guard lock(mutex_);
  return handshakeManager_;
}

// MARK: Users

std::vector<std::shared_ptr<BLEUser>> BLEMessageOperator::availableUsers() const {
  std::lock_guard lock(mutex_);
  return links_.users();
}

std::shared_ptr<BLEUser> BLEMessageOperator::user(const Uuid& withID) const {
  std::lock_guard lock(mutex_);
  return links_.user(withID);
}

std::shared_ptr<BLEUser> BLEMessageOperator::user(const BLEPeer& ofPeer) const {
  std::lock_guard lock(mutex_);
  return links_.user(ofPeer);
}

bool BLEMessageOperator::isLinked(const BLEPeer& peer) {
  return bleManager()->connectedPeer(peer.cbPeer()).get() == &peer;
}

long long BLEMessageOperator::occupiedSlots(const BLEPeer* excluding) {
  // One slot per peer, however many of these it is in: running handshakes,
  // admitted users, and linked peers waiting for their admission (a central
  // that has not sent `start`). An admitted peer running a key exchange, or
  // its admitting handshake again, takes no second slot.
  std::unordered_set<const BLEPeer*> peers;
  for (const auto& handshake : handshakeManager()->handshakes()) peers.insert(handshake->blePeer().get());
  for (const auto& user : availableUsers()) peers.insert(user->blePeer().get());
  for (const auto& peer : bleManager()->connectedPeers()) peers.insert(peer.get());
  peers.erase(excluding);
  return static_cast<long long>(peers.size());
}

bool BLEMessageOperator::canAcceptConnections() {
  return occupiedSlots(nullptr) < static_cast<long long>(maximumAllowedConnections_);
}

bool BLEMessageOperator::canAcceptConnections(const BLEPeer& for_) {
  return occupiedSlots(&for_) < static_cast<long long>(maximumAllowedConnections_);
}

BLEAdmission BLEMessageOperator::admission(const Uuid& userId, const BLEPeer& through, bool proves) {
  std::lock_guard lock(mutex_);
  return links_.judge(userId, through, proves);
}

// MARK: MessageOperator

void BLEMessageOperator::setDelegate(std::weak_ptr<MessageOperatorDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<MessageOperatorDelegate> BLEMessageOperator::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

std::vector<Uuid> BLEMessageOperator::availableUserIDs() const {
  std::vector<Uuid> ids;
  for (const auto& user : availableUsers()) ids.push_back(user->uuid());
  return ids;
}

bool BLEMessageOperator::isUserAvailable(const Uuid& userID) const {
  return user(userID) != nullptr;
}

void BLEMessageOperator::removeAllAvailableUsers() {
  std::vector<std::shared_ptr<BLEUser>> dropped;  // released outside the lock
  std::lock_guard lock(mutex_);
  dropped = links_.users();
  links_.clear();
}

void BLEMessageOperator::forgetReportedFailure() {
  std::lock_guard lock(mutex_);
  reportedFailure_.reset();
}

bool BLEMessageOperator::isNewFailure(const VeltranaError& failure) {
  // A restricted authorisation is found only when the link is made; the
  // central reports it as unauthorised, the state a denied one has too.
  const Kind state = failure.kind() == Kind::BLEUsageRestricted ? Kind::BLEUsageNotGranted : failure.kind();
  std::lock_guard lock(mutex_);
  return std::exchange(reportedFailure_, state) != state;
}

void BLEMessageOperator::startLink() {
  forgetReportedFailure();
  bleManager()->start();
}

void BLEMessageOperator::stopLink() {
  forgetReportedFailure();
  // The link drops its peers without reports: their handshakes go too.
  auto handshakes = handshakeManager();
  for (const auto& handshake : handshakes->handshakes()) handshakes->removeHandshakes(*handshake->blePeer());
  bleManager()->stop();
}

void BLEMessageOperator::send(const Bytes& metadata, const std::optional<Bytes>& payload, const Uuid& to,
                              const Uuid& transactionID) {
  auto receiver = user(to);
  if (!receiver) throw VeltranaError(Kind::peerIsNotConnected);
  try {
    bleManager()->send(metadata, payload, receiver->blePeer(), transactionID);
  } catch (const BLEError&) {
    // The link's own error is no type an app can name: its one refusal (a
    // payload this connection's chunks cannot frame) is too much data.
    throw VeltranaError(Kind::dataLengthExceeded);
  }
}

void BLEMessageOperator::checkSend(const Uuid& to, std::size_t metadataLength, std::size_t payloadLength) {
  auto receiver = user(to);
  if (!receiver) throw VeltranaError(Kind::peerIsNotConnected);
  try {
    bleManager()->checkSend(receiver->blePeer(), metadataLength, payloadLength);
  } catch (const BLEError&) {
    throw VeltranaError(Kind::dataLengthExceeded);  // as send() says it
  }
}

bool BLEMessageOperator::isTransactionUnderway(const Uuid& transactionID) {
  std::shared_ptr<BLEManager> link;
  {
    std::lock_guard lock(mutex_);
    link = bleManager_;
  }
  return link && link->transferEngine()->holdsTransaction(transactionID);
}

void BLEMessageOperator::establishSecureConnection(const Uuid& with) {
  auto found = user(with);
  std::optional<Kind> refusal;
  if (!found) {
    refusal = Kind::peerIsNotConnected;
  } else if (found->blePeer()->isConnectedSecurely()) {
    refusal = Kind::connectionIsAlreadySecure;
  }
  if (refusal) {
    if (auto d = delegate())
      d->messageOperatorDidFailToEstablishSecureConnection(with, VeltranaError(*refusal));
    return;
  }
  handshakeManager()->startSecureConnection(found->blePeer());
}

MessageOperator::KeyExchange BLEMessageOperator::keyExchange(const Uuid& with) const {
  const auto found = user(with);
  std::shared_ptr<BLEHandshakeManager> handshakes;
  {
    std::lock_guard lock(mutex_);
    handshakes = handshakeManager_;
  }
  if (!found || !handshakes) return KeyExchange::none;
  switch (handshakes->keyExchangeRole(*found->blePeer())) {
    case BLEKeyExchangeRole::initiator:
      return KeyExchange::startedHere;
    case BLEKeyExchangeRole::responder:
      return KeyExchange::answering;
    case BLEKeyExchangeRole::none:
      break;
  }
  return KeyExchange::none;
}

bool BLEMessageOperator::isSessionInDoubt(const Uuid& with) const {
  std::shared_ptr<BLEHandshakeManager> handshakes;
  {
    std::lock_guard lock(mutex_);
    handshakes = handshakeManager_;
  }
  return handshakes && handshakes->isInDoubt(with);
}

bool BLEMessageOperator::isConnectedSecurely(const Uuid& with) const {
  const auto found = user(with);
  return found && found->blePeer()->isConnectedSecurely();
}

// MARK: BLEManagerDelegate

bool BLEMessageOperator::bleManagerCanAcceptConnection() {
  return canAcceptConnections();
}

void BLEMessageOperator::bleManagerWillStart() {
  // Bluetooth is on again: whatever it becomes next is a change.
  forgetReportedFailure();
  if (auto d = delegate()) d->messageOperatorWillStart();
}

void BLEMessageOperator::bleManagerDidStart() {
  forgetReportedFailure();
  if (auto d = delegate()) d->messageOperatorDidStart();
}

void BLEMessageOperator::bleManagerDidFailToStart(const VeltranaError& with) {
  {
    std::lock_guard lock(mutex_);
    if (makingLinkOn_ == std::this_thread::get_id()) {
      creationFailure_ = with;
      return;
    }
  }
  // Once per change: the link's restart reports again what it already did.
  if (!isNewFailure(with)) return;
  if (auto d = delegate()) d->messageOperatorDidFailToStart(with);
}

void BLEMessageOperator::bleManagerDidStop() {
  if (auto d = delegate()) d->messageOperatorDidStop();
}

void BLEMessageOperator::bleManagerDidConnect(const std::shared_ptr<BLEPeer>& peer) {
  if (user(*peer)) return;
  // Devices that a scan reports together all pass the limit at discovery,
  // before any of their handshakes runs, and centrals subscribe unasked: a
  // peer of either role beyond the limit is let go.
  if (!canAcceptConnections(*peer)) {
    letGo(peer);
    return;
  }
  scheduleAdmissionDeadline(peer);
  handshakeManager()->startHandshake(peer);
}

void BLEMessageOperator::scheduleAdmissionDeadline(const std::shared_ptr<BLEPeer>& peer) {
  const auto timeout = settings_.handshake.handshakeTimeout;
  if (timeout == platform::Duration::max()) return;
  env_.mainQueue()->asyncAfter(timeout, [weakSelf = weak_from_this(), weakPeer = std::weak_ptr(peer)] {
    const auto self = weakSelf.lock();
    const auto peer = weakPeer.lock();
    if (!self || !peer || self->user(*peer) || !self->isLinked(*peer)) return;
    self->letGo(peer);
  });
}

void BLEMessageOperator::letGo(const std::shared_ptr<BLEPeer>& peer) {
  if (!peer) return;
  // A peripheral's cancelled connection is reported later; a central is only
  // asked to go, at once: its loss is handled right below, which drops what
  // is queued for it, so a close queued behind its transfers would never go.
  if (peer->connectionType().isCentral()) {
    bleManager()->sendCommand(BLECommand::closeConnection, peer);
  } else {
    disconnectPeer(peer);
  }
  // The loss is handled now either way (once per peer), which drops the
  // peer's handshakes, open packets and queued transfers.
  bleManager()->handleDisconnection(peer);
}

void BLEMessageOperator::bleManagerDidDisconnect(const std::shared_ptr<BLEPeer>& peer) {
  peerDidDisconnect(peer);
}

void BLEMessageOperator::bleManagerDidReceivePacket(const Bytes& metadata,
                                                    const std::optional<Bytes>& payload,
                                                    const std::shared_ptr<BLEPeer>& from) {
  if (!payload && handshakeManager()->handleReceivedData(metadata, from)) return;
  auto sender = user(*from);
  if (!sender) return;  // not admitted: dropped
  if (auto d = delegate()) d->handleReceived(metadata, payload, sender->uuid());
}

void BLEMessageOperator::bleManagerDidSendTransaction(const Uuid& with) {
  if (auto d = delegate()) d->messageOperatorDidSendMessage(with);
}

// MARK: BLEHandshakeManagerDelegate

bool BLEMessageOperator::sendHandshakeMessage(const Bytes& message, const std::shared_ptr<BLEPeer>& to,
                                              const Uuid& transactionID) {
  try {
    bleManager()->send(message, std::nullopt, to, transactionID);
    return true;
  } catch (...) {
    return false;  // the handshake manager fails the handshake
  }
}

bool BLEMessageOperator::takeBackHandshakeMessages(const std::shared_ptr<BLEPeer>& to,
                                                   const Uuid& transactionID) {
  std::shared_ptr<BLEManager> link;
  {
    std::lock_guard lock(mutex_);
    link = bleManager_;
  }
  return link && link->withdraw(to, transactionID) == BLETransferEngine::Withdrawal::withdrawn;
}

void BLEMessageOperator::disconnectPeer(const std::shared_ptr<BLEPeer>& peer) {
  if (!peer) return;
  auto link = bleManager();
  if (const auto* peripheral = peer->connectionType().peripheral()) {
    if (auto central = link->centralManager()) central->cancelPeripheralConnection(peripheral->peripheral);
    return;
  }
  link->closeConnectionAfterTransfers(peer);  // after what is queued for it, the reject included
}

void BLEMessageOperator::peerDidCompleteHandshake(const std::shared_ptr<BLEPeer>& peer) {
  // One link per user (BLEUserLinkPolicy), decided here under the lock: the
  // handshake manager asked before, but another admission may have come
  // between. An admission run again on the user's link reports nothing new;
  // a link that proves the session takes the place of one that has not,
  // and the app hears the user leave and come back.
  const auto userID = peer->userID();
  if (!userID) return;
  BLEUserLinkPolicy::Admitted admitted;
  {
    std::lock_guard lock(mutex_);
    admitted = links_.admit(*userID, peer, peer->isConnectedSecurely());
  }
  switch (admitted.admission) {
    case BLEAdmission::refuse:
      peer->setHasFinishedHandshake(false);
      letGo(peer);
      return;
    case BLEAdmission::again:
      return;
    case BLEAdmission::replace: {
      const auto& displaced = admitted.displaced->blePeer();
      // Let go as a refused claim: the link backs its device off.
      displaced->setHasFinishedHandshake(false);
      if (auto d = delegate()) d->messageOperatorDidDisconnect(admitted.displaced->uuid());
      letGo(displaced);
      break;
    }
    case BLEAdmission::admit:
      break;
  }
  if (!admitted.user) return;
  if (auto d = delegate()) d->messageOperatorDidConnect(admitted.user->uuid());
}

void BLEMessageOperator::peerDidRejectAdmission(const std::shared_ptr<BLEPeer>& peer) {
  bleManager()->noteAdmissionRejected(*peer);
}

void BLEMessageOperator::peerDidEstablishSecureConnection(const std::shared_ptr<BLEPeer>& peer) {
  // Only about the link that carries the user's traffic.
  std::shared_ptr<BLEUser> found;
  {
    std::lock_guard lock(mutex_);
    if (links_.noteProven(*peer)) found = links_.user(*peer);
  }
  if (!found) return;
  if (auto d = delegate()) d->messageOperatorDidEstablishSecureConnection(found->uuid());
}

void BLEMessageOperator::peerDidFailToEstablishSecureConnection(const std::shared_ptr<BLEPeer>& peer,
                                                                const VeltranaError& error) {
  auto found = user(*peer);
  if (!found) return;
  if (auto d = delegate()) d->messageOperatorDidFailToEstablishSecureConnection(found->uuid(), error);
}

void BLEMessageOperator::peerDidDisconnect(const std::shared_ptr<BLEPeer>& peer) {
  std::shared_ptr<BLEUser> lost;
  {
    std::lock_guard lock(mutex_);
    lost = links_.remove(*peer);
  }
  // Every handshake of the peer goes, also a secure-connection one of an
  // admitted user: it could never complete and would hold a connection slot.
  handshakeManager()->removeHandshakes(*peer);
  if (!lost) return;
  if (auto d = delegate()) d->messageOperatorDidDisconnect(lost->uuid());
}

}  // namespace veltrana
