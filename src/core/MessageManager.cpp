#include "core/MessageManager.h"

#include <algorithm>
#include <set>
#include <utility>

#include "core/LinkFraming.h"
#include "crypto/CypherManager.h"
#include "crypto/EncryptionError.h"
#include "platform/log/Log.h"
#include "storage/MessageKeychainRepository.h"
#include "veltrana/VeltranaError.h"
#include "veltrana/analytics/Analytics.h"
#include "veltrana/platform/Environment.h"

namespace veltrana {

using analytics::AnalyticsEvent;

/// Marks one send as on its way from construction to destruction. While any
/// is, a sent report whose id is not (yet) recorded is held back for it.
class MessageManager::SendInFlight {
 public:
  explicit SendInFlight(MessageManager& manager) : manager_(manager) {
    std::lock_guard lock(manager_.sentMutex_);
    began_ = manager_.sequence_++;
    manager_.sendsInFlight_.insert(began_);
  }
  ~SendInFlight() {
    std::lock_guard lock(manager_.sentMutex_);
    manager_.sendsInFlight_.erase(manager_.sendsInFlight_.find(began_));
    // Transactions that ended before every send still on its way began
    // belong to none of them.
    const std::uint64_t oldest =
        manager_.sendsInFlight_.empty() ? manager_.sequence_ : *manager_.sendsInFlight_.begin();
    auto& ended = manager_.endedWhileSending_;
    for (auto it = ended.begin(); it != ended.end() && it->first < oldest; it = ended.erase(it)) {
      manager_.endedWhileSendingIds_.erase(it->second);
    }
  }
  SendInFlight(const SendInFlight&) = delete;
  SendInFlight& operator=(const SendInFlight&) = delete;

 private:
  MessageManager& manager_;
  std::uint64_t began_ = 0;
};

std::shared_ptr<MessageManager> MessageManager::make(platform::Environment& env,
                                                     Configuration configuration) {
  auto manager = std::make_shared<MessageManager>(env, std::move(configuration));
  const Configuration& config = manager->configuration_;
  MessageOperatorContext context{env, config.userID, config.baseUUID, config.cypherManager,
                                 config.maximumAllowedConnections};
  context.options = config.options;
  std::vector<std::shared_ptr<MessageOperator>> operators;
  for (const MessageOperatorFactory& type : config.messageOperatorsClasses) {
    if (auto made = type(context)) {
      made->setDelegate(std::weak_ptr<MessageOperatorDelegate>(manager));
      operators.push_back(std::move(made));
    }
  }
  {
    std::lock_guard lock(manager->operatorsMutex_);
    manager->messageOperators_ = std::move(operators);
  }
  config.meshManager->setDelegate(std::weak_ptr<MeshManagerDelegate>(manager));
  config.meshManager->setDataSource(std::weak_ptr<MeshManagerDataSource>(manager));
  return manager;
}

MessageManager::MessageManager(platform::Environment& env, Configuration configuration)
    : env_(env), configuration_(std::move(configuration)) {}

MessageManager::~MessageManager() {
  VL_LOG_FN(env_.logger(), trace, "deinit") << "Deinit " << description();
}

std::string MessageManager::description() {
  return "VeltranaSDK.MessageManager";
}

void MessageManager::setDelegate(std::weak_ptr<MessageManagerDelegate> delegate) {
  std::lock_guard lock(operatorsMutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<MessageManagerDelegate> MessageManager::delegate() const {
  std::lock_guard lock(operatorsMutex_);
  return delegate_.lock();
}

std::vector<std::shared_ptr<MessageOperator>> MessageManager::messageOperators() const {
  std::lock_guard lock(operatorsMutex_);
  return messageOperators_;
}

void MessageManager::removeAllMessageOperators() {
  std::vector<std::shared_ptr<MessageOperator>> dropped;
  {
    std::lock_guard lock(operatorsMutex_);
    dropped.swap(messageOperators_);
  }
  // The links are down: what waited for a key exchange goes as their queued
  // transactions went.
  dropHeld(std::nullopt);
  // A stop (also the one of a destroyed session) leaves no id waiting for its write.
  if (configuration_.repository) configuration_.repository->flush();
  // The operators go here, outside the lock: their destruction may report.
}

std::vector<Uuid> MessageManager::connectedPeers() {
  std::set<Uuid> ids;
  for (const auto& messageOperator : messageOperators()) {
    for (const Uuid& id : messageOperator->availableUserIDs()) ids.insert(id);
  }
  return {ids.begin(), ids.end()};
}

void MessageManager::establishSecureConnection(const Uuid& with) {
  for (const auto& messageOperator : messageOperators()) {
    if (messageOperator->isUserAvailable(with)) {
      messageOperator->establishSecureConnection(with);
      return;
    }
  }
  if (auto d = delegate())
    d->didFailToEstablishSecureConnection(with, VeltranaError(VeltranaError::Kind::peerIsNotConnected));
}

// MARK: Sending

Uuid MessageManager::send(const Bytes& data, const TransmissionMode& using_) {
  if (data.size() > kMaximumDataLength) throw VeltranaError(VeltranaError::Kind::dataLengthExceeded);
  if (data.empty()) throw VeltranaError(VeltranaError::Kind::dataValueIsEmpty);

  // Every check runs before the bytes are encrypted: Signal encryption moves
  // the session on, so a send refused after it would cost the receiver a
  // message key for nothing. Encryption only adds bytes, at most
  // kSignalEnvelopeOverhead with a session, and the checks count them.
  checkFramable(data.size());

  SendInFlight inFlight(*this);
  const Uuid& receiver = using_.id();
  switch (using_.kind()) {
    case TransmissionMode::Kind::p2p: {
      // A message that waits for a key exchange goes under its session.
      const bool held = holdsSendsFor(receiver);
      if (!held) refuseIfInDoubt(receiver);
      const bool session = hasSession(receiver);
      const std::size_t payloadLength = payloadLengthAtMost(data, session || held);
      checkFramable(payloadLength);
      VLMessageMetadata metadata;
      metadata.metadataType = VLMetadataType::direct;
      metadata.messageID = Uuid::random(env_.random());
      metadata.senderID = userID();
      metadata.receiverID = receiver;
      const Bytes sealed = sealMetadata(metadata);
      auto operators = messageOperators();
      try {
        if (operators.empty()) throw VeltranaError(VeltranaError::Kind::peerIsNotConnected);
        operators.front()->checkSend(receiver, sealed.size(), payloadLength);
        if (held) {
          hold(receiver, HeldSend{TransmissionMode::Kind::p2p, metadata.messageID, data, sealed});
        } else {
          const Bytes payload = session ? encryptFor(receiver, data) : data;
          operators.front()->send(sealed, payload, receiver, metadata.messageID);
        }
      } catch (const VeltranaError& error) {
        if (error.kind() != VeltranaError::Kind::peerIsNotConnected) throw;
        // Not connected: the same bytes go over several hops instead.
        return send(data, TransmissionMode::mesh(receiver));
      }
      report(AnalyticsEvent::directMessageSent);
      recordSent(metadata.messageID);
      if (held) settleHeld(receiver);  // the exchange may have ended meanwhile
      return metadata.messageID;
    }
    case TransmissionMode::Kind::mesh: {
      const bool held = holdsSendsFor(receiver);
      if (!held) refuseIfInDoubt(receiver);
      const bool session = hasSession(receiver);
      checkFramable(payloadLengthAtMost(data, session || held));
      meshManager()->checkNewMessage();
      Uuid id;
      if (held) {
        id = Uuid::random(env_.random());
        hold(receiver, HeldSend{TransmissionMode::Kind::mesh, id, data, {}});
      } else {
        const Bytes payload = session ? encryptFor(receiver, data) : data;
        id = meshManager()->sendMeshMessage(payload, receiver);
      }
      report(AnalyticsEvent::meshMessageSent);
      recordSent(id);
      if (held) settleHeld(receiver);
      return id;
    }
    case TransmissionMode::Kind::broadcast: {
      meshManager()->checkNewMessage();
      auto sealed = cypherManager()->aes()->encrypt(data);  // changes no state
      if (!sealed) throw VeltranaError::encryptionError(EncryptionError(EncryptionError::unknown).rawValue());
      checkFramable(sealed->size());
      const Uuid id = meshManager()->sendMeshMessage(*sealed, std::nullopt);
      report(AnalyticsEvent::broadcastMessageSent);
      recordSent(id);
      return id;
    }
  }
  throw VeltranaError(VeltranaError::Kind::internalError);
}

std::size_t MessageManager::payloadLengthAtMost(const Bytes& data, bool encrypted) {
  return encrypted ? data.size() + kSignalEnvelopeOverhead : data.size();
}

void MessageManager::checkFramable(std::size_t payloadLength) {
  if (payloadLength > kLargestFramablePayloadLength)
    throw VeltranaError(VeltranaError::Kind::dataLengthExceeded);
}

Bytes MessageManager::sealMetadata(const VLMessageMetadata& metadata) const {
  const Bytes json = metadata.encodedData();
  auto sealed = cypherManager()->aes()->encrypt(json);
  if (!sealed) throw VeltranaError::encryptionError(EncryptionError(EncryptionError::unknown).rawValue());
  return std::move(*sealed);
}

void MessageManager::sendDirect(const VLMessageMetadata& metadata, const std::optional<Bytes>& payload,
                                const Uuid& to, const Uuid& messageID) {
  const Bytes sealed = sealMetadata(metadata);
  auto operators = messageOperators();
  if (operators.empty() || !operators.front()->isUserAvailable(to)) {
    throw VeltranaError(VeltranaError::Kind::peerIsNotConnected);
  }
  operators.front()->send(sealed, payload, to, messageID);
}

void MessageManager::sendToPeer(const VLMessageMetadata& metadata, const Bytes& payload, const Uuid& userID,
                                const Uuid& transactionID) {
  try {
    sendDirect(metadata, payload, userID, transactionID);
  } catch (const VeltranaError& error) {
    // A neighbour that cannot be served is the mesh manager's business only.
    // Too much data for the neighbour's connection stays too much on it.
    meshManager()->didFailSendingMessage(
        transactionID, error.kind() == VeltranaError::Kind::dataLengthExceeded ? MeshSendFailure::cannotCarry
                                                                               : MeshSendFailure::refused);
  } catch (...) {
    meshManager()->didFailSendingMessage(transactionID, MeshSendFailure::refused);
  }
}

bool MessageManager::isSendUnderway(const Uuid& transactionID) {
  // Only the first operator sends.
  auto operators = messageOperators();
  return !operators.empty() && operators.front()->isTransactionUnderway(transactionID);
}

bool MessageManager::hasSession(const Uuid& receiver) const {
  return cypherManager()->signalManager()->hasSession(receiver);
}

Bytes MessageManager::encryptFor(const Uuid& receiver, const Bytes& data) const {
  const auto& signalManager = cypherManager()->signalManager();
  auto encrypted = signalManager->keyHelper()->encrypt(data, receiver.toString());
  if (!encrypted)
    throw VeltranaError::encryptionError(EncryptionError(EncryptionError::payloadEncryptionError).rawValue());
  return std::move(*encrypted);
}

std::optional<Bytes> MessageManager::decryptFrom(const Uuid& sender, const Bytes& payload) const {
  const auto& signalManager = cypherManager()->signalManager();
  auto decrypted = signalManager->keyHelper()->decrypt(payload, sender.toString());
  if (decrypted) return decrypted;
  // A failed decryption leaves the stored sessions as they were, so asking
  // now answers what held when the payload arrived.
  if (!signalManager->hasSession(sender)) return payload;
  VL_LOG(env_.logger(), trace) << "Dropped a message from " << sender.toString()
                               << " that does not open under the session with its sender";
  return std::nullopt;
}

void MessageManager::report(AnalyticsEvent event) const {
  analytics::Analytics::shared(env_)->report(event);
}

// MARK: Sent reports

void MessageManager::recordSent(const Uuid& id) {
  bool alreadyEnded = false;
  {
    std::lock_guard lock(sentMutex_);
    repository()->addSentMessageID(id);
    if (auto it = endedWhileSendingIds_.find(id); it != endedWhileSendingIds_.end()) {
      endedWhileSending_.erase(it->second);
      endedWhileSendingIds_.erase(it);
      alreadyEnded = true;
    }
  }
  if (alreadyEnded) reportSentIfOwn(id);
}

void MessageManager::messageOperatorDidSendMessage(const Uuid& with) {
  // A mesh send's transaction has an id of its own: the report is the message's.
  const std::optional<Uuid> message = meshManager()->didSendMessage(with);
  reportSentIfOwn(message.value_or(with));
  // Room may have come for a message that waited for it.
  settleAllHeld();
}

void MessageManager::reportSentIfOwn(const Uuid& id) {
  {
    std::lock_guard lock(sentMutex_);
    if (!repository()->containsSentMessageID(id)) {
      // Maybe a send still on its way has not recorded its id yet.
      if (!sendsInFlight_.empty() && !endedWhileSendingIds_.contains(id)) {
        const std::uint64_t ended = sequence_++;
        endedWhileSending_.emplace(ended, id);
        endedWhileSendingIds_.emplace(id, ended);
      }
      return;
    }
    repository()->removeSentMessageID(id);
  }
  if (auto d = delegate()) d->didSendMessage(id);
}

// MARK: Receiving

void MessageManager::handleReceived(const Bytes& metadata, const std::optional<Bytes>& payload,
                                    const Uuid& from) {
  const AESCipher& aes = *cypherManager()->aes();
  VLMessageMetadata message;
  try {
    message = VLMessageMetadata::decode(AESCipher::decrypt(metadata, aes.key()));
  } catch (...) {
    return;  // does not open or does not decode: dropped
  }

  switch (message.metadataType) {
    case VLMetadataType::handshake:
      return;
    case VLMetadataType::direct: {
      if (!payload || !message.senderID || !message.receiverID) return;
      if (*message.receiverID != userID() || *message.senderID != from) return;
      const Uuid sender = *message.senderID;
      auto opened = decryptFrom(sender, *payload);
      if (!opened) return;
      deliverReceivedData(*opened, message.messageID, TransmissionMode::p2p(sender));
      report(AnalyticsEvent::directMessageReceived);
      return;
    }
    case VLMetadataType::mesh: {
      if (!payload || !message.senderID || !message.receiverID) return;
      const Uuid sender = *message.senderID;
      if (*message.receiverID == userID()) {
        auto opened = decryptFrom(sender, *payload);
        if (!opened) return;
        deliverReceivedData(*opened, message.messageID, TransmissionMode::mesh(sender));
      } else {
        meshManager()->relayReceivedMessage(message, *payload);
      }
      report(AnalyticsEvent::meshMessageReceived);
      return;
    }
    case VLMetadataType::broadcast: {
      if (!payload) return;
      Bytes opened;
      try {
        opened = AESCipher::decrypt(*payload, aes.key());
      } catch (...) {
        return;
      }
      if (!message.senderID) return;
      deliverReceivedData(opened, message.messageID, TransmissionMode::broadcast(*message.senderID));
      meshManager()->relayReceivedMessage(message, *payload);
      report(AnalyticsEvent::broadcastMessageReceived);
      return;
    }
    case VLMetadataType::reach:
      meshManager()->didReceiveReach(message);
      return;
  }
}

void MessageManager::deliverReceivedData(const Bytes& data, const Uuid& messageID,
                                         const TransmissionMode& transmissionMode) {
  {
    std::lock_guard lock(receivedMutex_);
    if (repository()->containsReceivedMessageID(messageID)) return;
    repository()->addReceivedMessageID(messageID);
  }
  if (auto d = delegate()) d->didReceiveData(data, messageID, transmissionMode);
}

// MARK: Operator reports

void MessageManager::messageOperatorWillStart() {
  if (auto d = delegate()) d->willStart();
}

void MessageManager::messageOperatorDidStart() {
  if (auto d = delegate()) d->didStart();
}

void MessageManager::messageOperatorDidFailToStart(const VeltranaError& with) {
  if (auto d = delegate()) d->didFailToStart(with);
}

void MessageManager::messageOperatorDidStop() {
  if (auto d = delegate()) d->didStop();
}

// What waited for a key exchange is dealt with before the exchange's end
// reaches the app: whatever the app does inside the report (a new request, a
// new send to the user) meets a user with nothing left of that exchange.

void MessageManager::messageOperatorDidConnect(const Uuid& with) {
  settleHeld(with);  // an admission run again ends a key exchange of the link
  if (auto d = delegate()) d->didConnect(with);
  meshManager()->propagatePendingMessages(with);
}

void MessageManager::messageOperatorDidDisconnect(const Uuid& from) {
  meshManager()->didDisconnect(from);
  settleHeld(from);
  if (auto d = delegate()) d->didDisconnect(from);
}

void MessageManager::messageOperatorDidEstablishSecureConnection(const Uuid& with) {
  settleHeld(with);
  if (auto d = delegate()) d->didEstablishSecureConnection(with);
}

void MessageManager::messageOperatorDidFailToEstablishSecureConnection(const Uuid& with,
                                                                       const VeltranaError& error) {
  settleHeld(with);
  if (auto d = delegate()) d->didFailToEstablishSecureConnection(with, error);
}

// MARK: Sends waiting for a key exchange

bool MessageManager::holdsSendsFor(const Uuid& receiver) {
  // What waited for an exchange that has ended since (its report may still be
  // on its way) is dealt with first: this send is not part of that exchange.
  settleHeld(receiver);
  {
    std::lock_guard lock(heldMutex_);
    if (held_.contains(receiver)) return true;  // behind those that wait
  }
  return std::ranges::any_of(messageOperators(), [&](const auto& messageOperator) {
    return messageOperator->keyExchange(receiver) != MessageOperator::KeyExchange::none;
  });
}

void MessageManager::refuseIfInDoubt(const Uuid& receiver) {
  const bool inDoubt = std::ranges::any_of(messageOperators(), [&](const auto& messageOperator) {
    return messageOperator->isSessionInDoubt(receiver);
  });
  if (inDoubt) throw VeltranaError(VeltranaError::Kind::inconsistentConnection);
}

void MessageManager::hold(const Uuid& receiver, HeldSend send) {
  std::optional<std::uint64_t> began;
  {
    std::lock_guard lock(heldMutex_);
    auto [it, made] = held_.try_emplace(receiver);
    if (it->second.sends.size() >= configuration_.options.keyExchangeMaxHeldMessages) {
      if (made) held_.erase(it);
      throw VeltranaError(VeltranaError::Kind::internalError);
    }
    if (made) began = it->second.generation = ++heldGeneration_;
    it->second.sends.push_back(std::move(send));
  }
  if (began) scheduleHeldCheck(receiver, *began);
}

void MessageManager::scheduleHeldCheck(const Uuid& user, std::uint64_t generation) {
  // Every end of a key exchange is reported, but a wait is bounded all the
  // same: looked at again each handshake time-out while it lasts.
  env_.mainQueue()->asyncAfter(configuration_.options.handshakeTimeout,
                               [weakSelf = weak_from_this(), user, generation] {
                                 const auto self = weakSelf.lock();
                                 if (!self) return;
                                 auto waits = [&] {
                                   std::lock_guard lock(self->heldMutex_);
                                   const auto it = self->held_.find(user);
                                   return it != self->held_.end() && it->second.generation == generation;
                                 };
                                 if (!waits()) return;
                                 self->settleHeld(user);
                                 if (waits()) self->scheduleHeldCheck(user, generation);
                               });
}

void MessageManager::settleAllHeld() {
  std::vector<Uuid> users;
  {
    std::lock_guard lock(heldMutex_);
    for (const auto& [user, waiting] : held_) {
      if (!waiting.releasing) users.push_back(user);
    }
  }
  for (const Uuid& user : users) settleHeld(user);
}

void MessageManager::settleHeld(const Uuid& user) {
  {
    std::lock_guard lock(heldMutex_);
    const auto it = held_.find(user);
    if (it == held_.end() || it->second.releasing) return;
  }
  const auto operators = messageOperators();
  const bool running = std::ranges::any_of(operators, [&](const auto& messageOperator) {
    return messageOperator->keyExchange(user) != MessageOperator::KeyExchange::none;
  });
  if (running) return;  // this device's exchange, or the user's that replaced it
  // The link is marked secure before its exchange leaves the list, so an
  // exchange that ended secure is never taken for a failed one.
  if (!operators.empty() && operators.front()->isConnectedSecurely(user)) {
    releaseHeld(user);
  } else {
    dropHeld(user);
  }
}

void MessageManager::releaseHeld(const Uuid& user) {
  for (;;) {
    HeldSend next;
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(heldMutex_);
      const auto it = held_.find(user);
      if (it == held_.end()) return;
      if (it->second.sends.empty()) {
        held_.erase(it);
        return;
      }
      if (it->second.releasing) return;
      it->second.releasing = true;
      generation = it->second.generation;
      next = it->second.sends.front();
    }
    const HeldOutcome outcome = sendHeld(user, next);
    {
      std::lock_guard lock(heldMutex_);
      const auto it = held_.find(user);
      // Dropped meanwhile (the service stopped), perhaps with new sends
      // waiting since under a new exchange: none of those was this one.
      if (it == held_.end() || it->second.generation != generation) return;
      it->second.releasing = false;
      // No room yet: it stays first in line, offered again as transactions end.
      if (outcome == HeldOutcome::noRoom) return;
      it->second.sends.pop_front();
    }
    if (outcome == HeldOutcome::failed) forgetSent({next.messageID});
  }
}

MessageManager::HeldOutcome MessageManager::sendHeld(const Uuid& user, const HeldSend& send) {
  try {
    // The room is looked at before the bytes are encrypted, which moves the
    // session on. Never sent unencrypted: a secure link has its session.
    if (!hasSession(user)) return HeldOutcome::failed;
    if (send.kind == TransmissionMode::Kind::mesh) {
      meshManager()->checkNewMessage();
      meshManager()->sendMeshMessage(encryptFor(user, send.data), user, send.messageID);
      return HeldOutcome::sent;
    }
    const auto operators = messageOperators();
    if (operators.empty()) return HeldOutcome::failed;
    operators.front()->checkSend(user, send.sealedMetadata.size(),
                                 payloadLengthAtMost(send.data, /*encrypted=*/true));
    operators.front()->send(send.sealedMetadata, encryptFor(user, send.data), user, send.messageID);
    return HeldOutcome::sent;
  } catch (const VeltranaError& error) {
    // A full link queue or mesh list makes room as its transactions end.
    return error.kind() == VeltranaError::Kind::internalError ? HeldOutcome::noRoom : HeldOutcome::failed;
  } catch (...) {
    return HeldOutcome::failed;
  }
}

void MessageManager::dropHeld(const std::optional<Uuid>& user) {
  std::vector<Uuid> dropped;
  {
    std::lock_guard lock(heldMutex_);
    for (auto it = held_.begin(); it != held_.end();) {
      if (user && it->first != *user) {
        ++it;
        continue;
      }
      for (const HeldSend& send : it->second.sends) dropped.push_back(send.messageID);
      it = held_.erase(it);
    }
  }
  if (dropped.empty()) return;
  VL_TRACE(env_.logger()) << "Dropped " << dropped.size()
                          << " message(s) that waited for a key exchange that did not end secure";
  forgetSent(dropped);
}

void MessageManager::forgetSent(const std::vector<Uuid>& ids) {
  std::lock_guard lock(sentMutex_);
  for (const Uuid& id : ids) repository()->removeSentMessageID(id);
}

}  // namespace veltrana
