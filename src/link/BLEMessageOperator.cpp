#include "link/BLEMessageOperator.h"

#include <algorithm>

#include "link/BLEAdvertisingInfo.h"
#include "link/BLECommand.h"
#include "link/BLEError.h"
#include "link/BLEPeer.h"
#include "platform/bluetooth/CentralManager.h"
#include "veltrana/platform/Environment.h"
#include "platform/log/Log.h"

namespace veltrana {

using Kind = VeltranaError::Kind;

BLEMessageOperator::Settings BLEMessageOperator::Settings::from(const VeltranaOptions& options) {
  Settings settings;
  settings.link = BLEManagerSettings::from(options);
  settings.handshake.handshakeTimeout = options.handshakeTimeout;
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
      settings_(std::move(settings)) {}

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
  // place, so that the report may use the link.
  if (failure) {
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
  return availableUsers_;
}

std::shared_ptr<BLEUser> BLEMessageOperator::user(const Uuid& withID) const {
  std::lock_guard lock(mutex_);
  auto it = std::ranges::find_if(availableUsers_, [&](const auto& user) { return user->uuid() == withID; });
  return it == availableUsers_.end() ? nullptr : *it;
}

std::shared_ptr<BLEUser> BLEMessageOperator::user(const BLEPeer& ofPeer) const {
  std::lock_guard lock(mutex_);
  for (const auto* users : {&availableUsers_, &standbyUsers_}) {
    auto it =
        std::ranges::find_if(*users, [&](const auto& user) { return user->blePeer().get() == &ofPeer; });
    if (it != users->end()) return *it;
  }
  return nullptr;
}

bool BLEMessageOperator::isLinked(const BLEPeer& peer) {
  return bleManager()->connectedPeer(peer.cbPeer()).get() == &peer;
}

long long BLEMessageOperator::occupiedSlots(const BLEPeer* excluding) {
  const auto handshakes = handshakeManager()->handshakes();
  long long occupied = static_cast<long long>(handshakes.size());
  {
    std::lock_guard lock(mutex_);
    occupied += static_cast<long long>(availableUsers_.size() + standbyUsers_.size());
  }
  // A linked peer that waits for its admission with no handshake running
  // (a central that has not sent `start`) holds a slot as well.
  for (const auto& peer : bleManager()->connectedPeers()) {
    if (peer.get() == excluding || user(*peer)) continue;
    const bool running = std::ranges::any_of(handshakes, [&](const auto& h) { return h->blePeer() == peer; });
    if (!running) ++occupied;
  }
  return occupied;
}

bool BLEMessageOperator::canAcceptConnections() {
  return occupiedSlots(nullptr) < static_cast<long long>(maximumAllowedConnections_);
}

bool BLEMessageOperator::canAcceptConnections(const BLEPeer& for_) {
  return occupiedSlots(&for_) < static_cast<long long>(maximumAllowedConnections_);
}

bool BLEMessageOperator::isAdmittedThroughAnotherLink(const Uuid& userId, const BLEPeer& except) {
  std::vector<std::shared_ptr<BLEPeer>> peers;
  {
    std::lock_guard lock(mutex_);
    for (const auto* users : {&availableUsers_, &standbyUsers_}) {
      for (const auto& user : *users) {
        if (user->uuid() == userId && user->blePeer().get() != &except) peers.push_back(user->blePeer());
      }
    }
  }
  return std::ranges::any_of(peers, [&](const auto& peer) { return isLinked(*peer); });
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
  std::vector<std::shared_ptr<BLEUser>> dropped;
  std::vector<std::shared_ptr<BLEUser>> droppedStandby;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(availableUsers_);
    droppedStandby.swap(standbyUsers_);
  }
}

void BLEMessageOperator::startLink() {
  bleManager()->start();
}

void BLEMessageOperator::stopLink() {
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

// MARK: BLEManagerDelegate

bool BLEMessageOperator::bleManagerCanAcceptConnection() {
  return canAcceptConnections();
}

void BLEMessageOperator::bleManagerDidStart() {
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

void BLEMessageOperator::sendHandshakeMessage(const Bytes& message, const std::shared_ptr<BLEPeer>& to,
                                              const Uuid& transactionID) {
  try {
    bleManager()->send(message, std::nullopt, to, transactionID);
  } catch (...) {
    handshakeManager()->removeHandshake(transactionID);
  }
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
  // A peer admitted again (a new admitting handshake on the same link) keeps
  // its admission; a new peer of a user admitted through another link stands
  // by, so that the user stays admitted while any of its links is up.
  auto admitted = user(*peer);
  if (!admitted) {
    admitted = BLEUser::make(peer);
    if (!admitted) return;
    std::lock_guard lock(mutex_);
    const bool known = std::ranges::any_of(availableUsers_, [&](const auto& u) { return *u == *admitted; });
    (known ? standbyUsers_ : availableUsers_).push_back(admitted);
  }
  if (auto d = delegate()) d->messageOperatorDidConnect(admitted->uuid());
}

void BLEMessageOperator::peerDidEstablishSecureConnection(const std::shared_ptr<BLEPeer>& peer) {
  auto found = user(*peer);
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
  std::vector<std::shared_ptr<BLEUser>> dropped;
  {
    std::lock_guard lock(mutex_);
    const auto ofPeer = [&](const auto& user) { return user->blePeer() == peer; };
    for (const auto& user : standbyUsers_) {
      if (ofPeer(user)) dropped.push_back(user);
    }
    std::erase_if(standbyUsers_, ofPeer);
    auto it = std::ranges::find_if(availableUsers_, ofPeer);
    if (it != availableUsers_.end()) {
      lost = *it;
      availableUsers_.erase(it);
      // Another link of the same user takes over: the user stays admitted.
      auto next = std::ranges::find_if(standbyUsers_, [&](const auto& user) { return *user == *lost; });
      if (next != standbyUsers_.end()) {
        availableUsers_.push_back(*next);
        standbyUsers_.erase(next);
        lost.reset();
      }
    }
  }
  // Every handshake of the peer goes, also a secure-connection one of an
  // admitted user: it could never complete and would hold a connection slot.
  handshakeManager()->removeHandshakes(*peer);
  if (!lost) return;
  if (auto d = delegate()) d->messageOperatorDidDisconnect(lost->uuid());
}

}  // namespace veltrana
