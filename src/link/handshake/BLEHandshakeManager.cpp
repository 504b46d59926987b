#include "link/handshake/BLEHandshakeManager.h"

#include <algorithm>
#include <stdexcept>

#include "crypto/AESCipher.h"
#include "crypto/CypherManager.h"
#include "link/BLEAdvertisingInfo.h"
#include "platform/crypto/Hash.h"
#include "platform/log/Log.h"
#include "veltrana/VeltranaError.h"
#include "veltrana/platform/Environment.h"

namespace veltrana {
namespace {

using Type = BLEHandshakeMessageType;

// A handshake belongs to one link peer object: a new link to the same device
// (which the platform may give the same peer object) is a peer of its own, so
// a late loss of the old one drops nothing of the new one.
bool isSameHandshake(const std::shared_ptr<BLEHandshake>& handshake, const BLEPeer& peer) {
  return handshake->blePeer().get() == &peer;
}

// The user a peer has been admitted as, which it keeps for the life of its
// link: also while a new admitting handshake of the same link runs (its
// admitted user then still refers to it).
std::optional<Uuid> admittedUser(const BLEPeer& peer) {
  if (peer.hasFinishedHandshake() || peer.userReference()) return peer.userID();
  return std::nullopt;
}

}  // namespace

std::shared_ptr<BLEHandshakeManager> BLEHandshakeManager::make(
    platform::Environment& env, std::weak_ptr<BLEHandshakeManagerDataSource> datasource,
    std::weak_ptr<BLEHandshakeManagerDelegate> delegate, std::string advertisingString,
    std::shared_ptr<CypherManager> cypherManager, Settings settings) {
  return std::shared_ptr<BLEHandshakeManager>(
      new BLEHandshakeManager(env, std::move(datasource), std::move(delegate), std::move(advertisingString),
                              std::move(cypherManager), settings));
}

BLEHandshakeManager::BLEHandshakeManager(platform::Environment& env,
                                         std::weak_ptr<BLEHandshakeManagerDataSource> datasource,
                                         std::weak_ptr<BLEHandshakeManagerDelegate> delegate,
                                         std::string advertisingString,
                                         std::shared_ptr<CypherManager> cypherManager, Settings settings)
    : env_(env),
      datasource_(std::move(datasource)),
      delegate_(std::move(delegate)),
      advertisingString_(std::move(advertisingString)),
      cypherManager_(std::move(cypherManager)),
      settings_(settings),
      localUser_([&]() -> std::optional<Uuid> {
        const auto info = BLEAdvertisingInfo::make(advertisingString_);
        return info ? std::optional(info->uuid) : std::nullopt;
      }()) {}

// MARK: Operations for the operator

void BLEHandshakeManager::startHandshake(const std::shared_ptr<BLEPeer>& with) {
  if (!with->connectionType().isPeripheral()) return;
  // A device advertising this device's own user, or a user whose link has
  // proved the session (which nothing replaces), is let go before anything
  // is compared, so its answer can neither delete nor replace that user's
  // state. A user whose link has not proved it may still be taken over by
  // this one, if this one proves it (checked again when it completes).
  const auto userId = with->userID();
  if (userId && admission(*userId, *with, true) == BLEAdmission::refuse) {
    abort(with);
    return;
  }
  auto handshake = BLEHandshake::makeInitiator(with);
  {
    std::lock_guard lock(mutex_);
    dropHandshakesLocked(*with);
    if (handshake) handshakes_.push_back(handshake);
  }
  if (!handshake) return;  // a peripheral always carries the user id of its advertising record
  scheduleTimeout(handshake);
  sendMessage(handshake);
}

bool BLEHandshakeManager::handleReceivedData(const Bytes& data, const std::shared_ptr<BLEPeer>& from) {
  const auto opened = openMessage(data, *from);
  if (!opened) {
    noteUnopenedFromStranger(data, from);
    failUnopened(data, from);
    return false;
  }
  switch (opened->message.type) {
    case Type::start:
      handleStart(opened->message, from);
      break;
    case Type::keyExchange:
      handleKeyExchange(opened->message, from);
      break;
    default:
      handleReply(*opened, from);
      break;
  }
  return true;
}

void BLEHandshakeManager::startSecureConnection(const std::shared_ptr<BLEPeer>& with) {
  std::shared_ptr<BLEHandshake> handshake;
  {
    std::lock_guard lock(mutex_);
    std::shared_ptr<BLEHandshake> running;
    for (const auto& h : handshakes_) {
      if (!isSameHandshake(h, *with)) continue;
      running = h;
      if (h->admits()) break;  // an admission runs: that decides
    }
    if (running && !running->admits() && with->hasFinishedHandshake()) {
      // A key exchange with the peer runs, in either role: its outcome
      // answers this request too. Ending it, or starting a second one,
      // would leave the pair with a session that neither app is told of.
      running->setAnswersRequest(true);
      return;
    }
    if (!running && with->hasFinishedHandshake()) handshake = BLEHandshake::makeInitiator(with);
    if (handshake) {
      handshakes_.push_back(handshake);
    } else {
      dropHandshakesLocked(*with);
    }
  }
  if (!handshake) {
    reportFailure(with, VeltranaError(VeltranaError::Kind::inconsistentConnection));
    return;
  }
  scheduleTimeout(handshake);
  sendMessage(handshake);
}

BLEKeyExchangeRole BLEHandshakeManager::keyExchangeRole(const BLEPeer& with) const {
  std::lock_guard lock(mutex_);
  for (const auto& h : handshakes_) {
    if (isSameHandshake(h, with) && !h->admits()) {
      return h->startedHere() ? BLEKeyExchangeRole::initiator : BLEKeyExchangeRole::responder;
    }
  }
  return BLEKeyExchangeRole::none;
}

bool BLEHandshakeManager::removeHandshake(const Uuid& forUserId) {
  std::lock_guard lock(mutex_);
  const auto it = std::ranges::find_if(handshakes_, [&](const auto& h) { return h->userId() == forUserId; });
  if (it == handshakes_.end()) return false;
  const auto peer = (*it)->blePeer();
  dropHandshakesLocked(*peer);
  return true;
}

void BLEHandshakeManager::removeHandshakes(const BLEPeer& for_) {
  dropHandshakes(for_);
}

bool BLEHandshakeManager::isInDoubt(const Uuid& user) const {
  std::lock_guard lock(mutex_);
  return inDoubt_.contains(user);
}

std::vector<std::shared_ptr<BLEHandshake>> BLEHandshakeManager::handshakes() const {
  std::lock_guard lock(mutex_);
  return handshakes_;
}

// MARK: Sending

bool BLEHandshakeManager::sendMessage(const std::shared_ptr<BLEHandshake>& handshake) {
  const auto& peer = handshake->blePeer();
  if (const auto sealed = sealedMessage(*handshake)) {
    const auto delegate = delegate_.lock();
    if (!delegate) return true;
    if (delegate->sendHandshakeMessage(*sealed, peer, handshake->userId())) {
      handshake->noteMessageQueued();
      return true;
    }
    // The last message of a key exchange answers a peer that has shown it
    // holds the session: the exchange ends secure here all the same.
    if (!handshake->admits() && handshake->currentType() == Type::successAcknowledge) return true;
    // Any other message the link refuses to queue (its queue for the peer is
    // full) fails the handshake at once: nothing would ever answer it.
    abort(peer);
    return false;
  }
  switch (handshake->currentType()) {
    case Type::keyExchangeResponse:
      reject(peer);
      break;
    case Type::keyExchange:
      removeHandshakes(*peer);
      reportFailure(peer, VeltranaError(VeltranaError::Kind::cannotCreateSecureConnection));
      break;
    default:
      abort(peer);
      break;
  }
  return false;
}

std::optional<Bytes> BLEHandshakeManager::sealedMessage(BLEHandshake& handshake) {
  const auto halves = fingerprintHashHalves(handshake);
  if (halves) handshake.setIsValidatingSecureConnection(true);
  const Type type = handshake.currentType();
  std::optional<std::string> bundle;
  if (type == Type::keyExchange) {
    auto bundles = cypherManager_->signalManager()->generatePreKeyBundles(1);
    if (!bundles || bundles->empty()) return std::nullopt;
    bundle = std::move(bundles->front());
  }
  Bytes json;
  try {
    json = BLEHandshakeMessage::make(env_, type, advertisingString_, std::nullopt, halves, std::move(bundle))
               .encodedData();
  } catch (const VeltranaError&) {
    return std::nullopt;
  }
  return seal(json, handshake);
}

std::optional<Bytes> BLEHandshakeManager::seal(const Bytes& json, BLEHandshake& handshake) {
  const BLEPeer& peer = *handshake.blePeer();
  bool underSession = false;
  switch (handshake.currentType()) {
    case Type::keyExchangeResponse:
      underSession = true;
      break;
    case Type::success:
      // In the admitting handshake, only a side that holds the session and
      // whose safety-number check passed proves it by sealing under it.
      underSession = !handshake.admits() || handshake.isValidatingSecureConnection();
      break;
    case Type::successAcknowledge:
      // The answer goes as the success came: under the session only when the
      // peer proved that it holds it.
      underSession = !handshake.admits() || handshake.peerHoldsSession();
      break;
    default:
      break;
  }
  const auto& aes = cypherManager_->aes();
  if (!underSession) return aes ? aes->encrypt(json) : std::nullopt;
  const auto userId = peer.userID();
  auto sealed =
      userId ? cypherManager_->signalManager()->keyHelper()->encrypt(json, userId->toString()) : std::nullopt;
  if (sealed || !handshake.admits()) return sealed;
  // An admission whose side cannot seal under the session (an identity kept
  // without a usable session) still completes, with the shared key and
  // without the secure report.
  handshake.setIsValidatingSecureConnection(false);
  handshake.setPeerHoldsSession(false);
  return aes ? aes->encrypt(json) : std::nullopt;
}

// MARK: Receiving

std::optional<BLEHandshakeManager::Opened> BLEHandshakeManager::openMessage(const Bytes& data,
                                                                            const BLEPeer& from) {
  if (const auto& aes = cypherManager_->aes()) {
    try {
      const Bytes opened = AESCipher::decrypt(data, aes->key());
      if (auto message = BLEHandshakeMessage::tryDecode(opened, env_.random())) {
        return Opened{std::move(*message), false};
      }
    } catch (const std::exception&) {
      // Not sealed with the shared key: maybe with the Signal session.
    }
  }
  const auto userId = from.userID();
  if (!userId) return std::nullopt;
  // A Signal session with the peer's user is set up from a received message
  // only by the reply to a key exchange this device started, over the link
  // admitted as that user; any other packet opens under a session already
  // held, or not at all.
  const auto& keyHelper = cypherManager_->signalManager()->keyHelper();
  const auto running = handshake(from);
  const bool awaitsKeyExchangeResponse = from.hasFinishedHandshake() && running &&
                                         running->currentType() == Type::keyExchange &&
                                         running->userId() == *userId;
  const auto opened = awaitsKeyExchangeResponse
                          ? keyHelper->decryptSettingUpSession(
                                data, userId->toString(),
                                [this](platform::ByteView plaintext) {
                                  const auto reply = BLEHandshakeMessage::tryDecode(plaintext, env_.random());
                                  return reply && reply->type == Type::keyExchangeResponse;
                                })
                          : keyHelper->decrypt(data, userId->toString());
  if (!opened) return std::nullopt;
  auto message = BLEHandshakeMessage::tryDecode(*opened, env_.random());
  if (!message) return std::nullopt;
  return Opened{std::move(*message), true};
}

void BLEHandshakeManager::handleStart(const BLEHandshakeMessage& message,
                                      const std::shared_ptr<BLEPeer>& from) {
  // Claims are checked before anything changes: an admitted peer keeps the
  // user it was admitted as (and stays admitted); this device's own user,
  // and a user whose link has proved the session, are not taken over, nor
  // their Signal state touched.
  if (const auto named = BLEAdvertisingInfo::make(message.advertisingString)) {
    const auto admittedAs = admittedUser(*from);
    if ((admittedAs && *admittedAs != named->uuid) ||
        admission(named->uuid, *from, true) == BLEAdmission::refuse) {
      reject(from);
      return;
    }
  }
  // The peer's admission runs again on this link and ends the key exchange
  // it finds: the request that exchange answered hears so.
  if (dropHandshakes(*from)) {
    reportFailure(from, VeltranaError(VeltranaError::Kind::cannotCreateSecureConnection));
  }
  from->setHasFinishedHandshake(false);
  const auto datasource = datasource_.lock();
  if (!datasource || !datasource->canAcceptConnections(*from)) {
    reject(from);
    return;
  }
  const auto handshake = BLEHandshake::make(from, message.advertisingString);
  if (!handshake) {
    abort(from);
    return;
  }
  if (!isFingerprintHashValid(*handshake, message)) {
    // A claim that cannot prove the session cannot take over the link of a
    // user who has one: refused before the failed check deletes anything.
    if (admission(handshake->userId(), *from, false) == BLEAdmission::refuse) {
      reject(from);
      return;
    }
    deleteSession(handshake->userId());
  }
  append(handshake);
  sendMessage(handshake);
}

void BLEHandshakeManager::handleKeyExchange(const BLEHandshakeMessage& message,
                                            const std::shared_ptr<BLEPeer>& from) {
  // Only a peer whose admitting handshake on this link has finished may
  // change Signal state, only for the user it was admitted as, and only
  // while its link is the one that carries that user: a key exchange that
  // names another user would put a session with that user behind this link.
  const auto named = BLEAdvertisingInfo::make(message.advertisingString);
  const bool admitted = from->hasFinishedHandshake();
  const auto admittedAs = admitted ? from->userID() : std::nullopt;
  const bool namesAnotherUser = named && admittedAs && *admittedAs != named->uuid;
  const bool carriesUser = admittedAs && admission(*admittedAs, *from, false) == BLEAdmission::again;
  // One key exchange per peer at a time, and no slot beyond the peer's own:
  // a new one from the peer replaces the one it runs here as responder.
  // When both sides asked at once, the side with the greater user id keeps
  // its own and drops the other's without a word (a reject would reach the
  // other side after this side's keyExchange, and break off its answer);
  // the other side gives its own up and answers (its app's request is then
  // answered by this exchange's secure report).
  if (const auto running = handshake(*from); running && !running->admits() && admitted && carriesUser) {
    const bool initiated = running->advertisingString().empty();
    if (initiated && localUser_ && admittedAs->bytes() < localUser_->bytes()) return;
  }
  const bool allowed = admitted && carriesUser && !namesAnotherUser && message.preKeyBundle;
  const auto userId = from->userID();
  if (!allowed || !userId) {
    reject(from);
    return;
  }
  // The exchange this one replaces may have been asked for here (this
  // side's own, given up for the peer's): this one answers that request.
  const bool answersRequest = dropHandshakes(*from);
  const auto responder = BLEHandshake::make(from, message.advertisingString);
  if (!responder) {
    if (answersRequest) reportFailure(from, VeltranaError(VeltranaError::Kind::cannotCreateSecureConnection));
    reject(from);
    return;
  }
  responder->setAnswersRequest(answersRequest);
  append(responder);
  const auto& signalManager = cypherManager_->signalManager();
  if (signalManager->hasSession(*userId)) deleteSession(*userId);
  if (cypherManager_->establishSession(*message.preKeyBundle, *userId)) {
    // Held only until the peer shows it holds its half: an exchange that
    // ends before then takes the session with it.
    responder->setHoldsUnprovenSession(true);
    sendMessage(responder);
  } else {
    reject(from);
  }
}

void BLEHandshakeManager::handleReply(const Opened& opened, const std::shared_ptr<BLEPeer>& from) {
  const BLEHandshakeMessage& message = opened.message;
  const auto running = handshake(*from);
  if (!running) return;
  if (message.type == Type::reject) {
    // This device's admission refused by the peer: it is let go all the
    // same, and the link is told why.
    if (running->admits() && running->advertisingString().empty()) {
      if (const auto delegate = delegate_.lock()) delegate->peerDidRejectAdmission(from);
    }
    abort(from, /*refusedByPeer=*/true);
    return;
  }
  // A secure-connection handshake goes on only with replies that opened
  // under the session: a peer that cannot seal under it holds no keys of it.
  if (!running->admits() && !opened.underSession) {
    abort(from);
    return;
  }
  running->setPeerHoldsSession(opened.underSession);
  const Type current = running->currentType();
  if (current == Type::start && message.type == Type::startResponse) {
    if (!isFingerprintHashValid(*running, message)) {
      // The user may have been admitted through another link meanwhile: its
      // Signal state is then not this peer's to delete, and a claim that
      // cannot prove the session cannot take that link over.
      if (admission(running->userId(), *from, false) == BLEAdmission::refuse) {
        abort(from);
        return;
      }
      deleteSession(running->userId());
      running->setIsValidatingSecureConnection(false);
    }
    running->setCurrentType(Type::success);
    sendMessage(running);
  } else if (current == Type::keyExchange && message.type == Type::keyExchangeResponse) {
    running->setCurrentType(Type::success);
    sendMessage(running);
  } else if ((current == Type::startResponse || current == Type::keyExchangeResponse) &&
             message.type == Type::success) {
    // The claim is judged again before this side answers: refused, the
    // peer hears `reject` instead of an acknowledgement, so that neither
    // side admits anything.
    const bool proves = running->isValidatingSecureConnection() && opened.underSession;
    if (running->admits() && admission(running->userId(), *from, proves) == BLEAdmission::refuse) {
      reject(from);
      return;
    }
    // The peer's success opened under the session: it holds its half.
    running->setHoldsUnprovenSession(false);
    running->setCurrentType(Type::successAcknowledge);
    if (sendMessage(running)) complete(running);
  } else if (current == Type::success && message.type == Type::successAcknowledge) {
    complete(running);
  } else {
    abort(from);
  }
}

// MARK: Safety numbers

bool BLEHandshakeManager::isFingerprintHashValid(BLEHandshake& handshake,
                                                 const BLEHandshakeMessage& message) {
  if (message.type != Type::start && message.type != Type::startResponse) {
    throw std::logic_error("Invalid message type");
  }
  const auto halves = fingerprintHashHalves(handshake);
  if (!halves && !message.fingerprintHash) return true;
  if (!halves || !message.fingerprintHash) return false;
  const std::string& expected = message.type == Type::start ? halves->first : halves->second;
  return *message.fingerprintHash == expected;
}

std::optional<std::pair<std::string, std::string>> BLEHandshakeManager::fingerprintHashHalves(
    const BLEHandshake& handshake) {
  const Type type = handshake.currentType();
  if (type != Type::start && type != Type::startResponse) return std::nullopt;
  const auto fingerprint =
      cypherManager_->signalManager()->keyHelper()->generateFingerprint(handshake.userId().toString());
  if (!fingerprint) return std::nullopt;
  const std::string hash = platform::sha256Hex(toBytes(fingerprint->displayable.formatted));
  const std::size_t half = (hash.size() + 1) / 2;
  return std::pair(hash.substr(0, half), hash.substr(hash.size() - half));
}

void BLEHandshakeManager::deleteSession(const Uuid& userId) {
  cypherManager_->signalManager()->keyHelper()->deleteSession(userId.toString());
}

// MARK: Endings

void BLEHandshakeManager::complete(const std::shared_ptr<BLEHandshake>& handshake) {
  const auto& peer = handshake->blePeer();
  const auto delegate = delegate_.lock();
  if (!handshake->admits()) {
    // Marked secure, then ended, then reported: whoever hears the report
    // finds no key exchange running with the peer, and whoever looks in
    // between never finds it ended and not secure.
    peer->setIsConnectedSecurely(true);
    finish(*peer, handshake->userId());
    if (delegate) delegate->peerDidEstablishSecureConnection(peer);
    return;
  }
  // Matching safety-number halves show only that the peer knows public
  // keys; it is secure once its message opened under the session too.
  const bool proves = handshake->isValidatingSecureConnection() && handshake->peerHoldsSession();
  // The claim is checked once more as it completes: the user may have
  // been admitted through another link since it began.
  const BLEAdmission verdict = admission(handshake->userId(), *peer, proves);
  if (verdict == BLEAdmission::refuse) {
    abort(peer);
    return;
  }
  // An admission run again on the link that carries the user reports
  // nothing new: secure only when it was not before.
  const bool wasSecure = verdict == BLEAdmission::again && peer->isConnectedSecurely();
  peer->setIsConnectedSecurely(proves);
  peer->setHasFinishedHandshake(true);
  // Its safety-number check has left the two sides' sessions matching, or
  // deleted: nothing of an earlier key exchange is in doubt any more.
  finish(*peer, handshake->userId());
  if (delegate) delegate->peerDidCompleteHandshake(peer);
  if (proves && !wasSecure && delegate) delegate->peerDidEstablishSecureConnection(peer);
}

void BLEHandshakeManager::reject(const std::shared_ptr<BLEPeer>& peer) {
  const auto& aes = cypherManager_->aes();
  if (!aes) return;
  std::optional<Bytes> sealed;
  try {
    sealed = aes->encrypt(BLEHandshakeMessage::make(env_, Type::reject, advertisingString_).encodedData());
  } catch (const VeltranaError&) {
    return;
  }
  if (!sealed) return;
  const auto delegate = delegate_.lock();
  // A transaction id of its own, so that a refused send drops no handshake.
  if (delegate) delegate->sendHandshakeMessage(*sealed, peer, Uuid::random(env_.random()));
  const bool answeredRequest = dropHandshakes(*peer);
  if (!peer->hasFinishedHandshake()) {
    if (delegate) delegate->disconnectPeer(peer);
  } else if (answeredRequest) {
    // The key exchange this device's app asked for ends here (also one it
    // answered): the request hears so.
    reportFailure(peer, VeltranaError(VeltranaError::Kind::cannotCreateSecureConnection));
  }
}

void BLEHandshakeManager::abort(const std::shared_ptr<BLEPeer>& peer, bool refusedByPeer) {
  dropHandshakes(*peer, refusedByPeer);
  if (peer->hasFinishedHandshake()) {
    reportFailure(peer, VeltranaError(VeltranaError::Kind::cannotCreateSecureConnection));
  } else if (const auto delegate = delegate_.lock()) {
    delegate->disconnectPeer(peer);
  }
}

void BLEHandshakeManager::reportFailure(const std::shared_ptr<BLEPeer>& peer, const VeltranaError& error) {
  if (const auto delegate = delegate_.lock()) delegate->peerDidFailToEstablishSecureConnection(peer, error);
}

void BLEHandshakeManager::handshakeTimedOut(const std::weak_ptr<BLEHandshake>& handshake) {
  const auto expired = handshake.lock();
  if (!expired) return;
  {
    std::lock_guard lock(mutex_);
    if (std::ranges::find(handshakes_, expired) == handshakes_.end()) return;
  }
  abort(expired->blePeer());
}

BLEAdmission BLEHandshakeManager::admission(const Uuid& userId, const BLEPeer& through, bool proves) {
  const auto datasource = datasource_.lock();
  return datasource ? datasource->admission(userId, through, proves) : BLEAdmission::refuse;
}

bool BLEHandshakeManager::opensWithSharedKey(const Bytes& data) const {
  const auto& aes = cypherManager_->aes();
  if (!aes) return false;
  try {
    AESCipher::decrypt(data, aes->key());
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void BLEHandshakeManager::failUnopened(const Bytes& data, const std::shared_ptr<BLEPeer>& from) {
  // Bytes sealed with the shared key are the network's (message metadata):
  // not this handshake's business. Any other bytes from a peer that runs a
  // handshake here can only be its message under a session this side does
  // not share with it: the handshake fails as a reply that fits no step
  // does, rather than waiting for its time-out and failing the same way at
  // every retry.
  const auto running = handshake(*from);
  if (!running || opensWithSharedKey(data)) return;
  if (running->admits() && running->isValidatingSecureConnection()) {
    // This side took the session for the peer's and the peer showed it does
    // not share it: the session is of no use, and as after a failed
    // safety-number check it goes with the identity, so that the next
    // admission completes and a new key exchange can set the pair up again.
    // Not while the user is carried by another link: its state is not this
    // peer's to delete.
    if (admission(running->userId(), *from, false) != BLEAdmission::refuse) deleteSession(running->userId());
  }
  abort(from);
}

void BLEHandshakeManager::noteUnopenedFromStranger(const Bytes& data, const std::shared_ptr<BLEPeer>& from) {
  // An admitted peer's metadata-only messages, and the replies of a
  // handshake running here, are not a stranger's first words.
  if (admittedUser(*from) || handshake(*from) || opensWithSharedKey(data)) return;
  const platform::Duration now = env_.clock().uptime();
  {
    std::lock_guard lock(mutex_);
    const bool samePeer = !foreignKeyPeer_.owner_before(from) && !from.owner_before(foreignKeyPeer_) &&
                          !foreignKeyPeer_.expired();
    if (samePeer || (foreignKeyLoggedAt_ && now - *foreignKeyLoggedAt_ < kForeignKeyLogInterval)) return;
    foreignKeyPeer_ = from;
    foreignKeyLoggedAt_ = now;
  }
  VL_ERROR(env_.logger()) << kForeignKeyLogText << from->cbPeerIdentifier().toString();
}

// MARK: The list

void BLEHandshakeManager::append(const std::shared_ptr<BLEHandshake>& handshake) {
  {
    std::lock_guard lock(mutex_);
    handshakes_.push_back(handshake);
  }
  scheduleTimeout(handshake);
}

void BLEHandshakeManager::scheduleTimeout(const std::shared_ptr<BLEHandshake>& handshake) {
  if (settings_.handshakeTimeout == platform::Duration::max()) return;
  env_.mainQueue()->asyncAfter(settings_.handshakeTimeout,
                               [weakSelf = weak_from_this(), weakHandshake = std::weak_ptr(handshake)] {
                                 if (auto self = weakSelf.lock()) self->handshakeTimedOut(weakHandshake);
                               });
}

std::shared_ptr<BLEHandshake> BLEHandshakeManager::handshake(const BLEPeer& of) const {
  std::lock_guard lock(mutex_);
  const auto it = std::ranges::find_if(handshakes_, [&](const auto& h) { return isSameHandshake(h, of); });
  return it == handshakes_.end() ? nullptr : *it;
}

bool BLEHandshakeManager::dropHandshakesLocked(const BLEPeer& of) {
  bool answered = false;
  std::erase_if(handshakes_, [&](const auto& h) {
    if (!isSameHandshake(h, of)) return false;
    answered = answered || (!h->admits() && h->answersRequest());
    return true;
  });
  return answered;
}

bool BLEHandshakeManager::dropHandshakes(const BLEPeer& of, bool refusedByPeer) {
  // The key exchanges are wound up while still listed, so that whoever asks
  // meanwhile finds them running (the message manager holds sends to their
  // user), and then leave the list together with their verdict.
  std::vector<std::shared_ptr<BLEHandshake>> exchanges;
  {
    std::lock_guard lock(mutex_);
    for (const auto& h : handshakes_) {
      if (isSameHandshake(h, of) && !h->admits()) exchanges.push_back(h);
    }
  }
  std::vector<Uuid> doubted;
  for (const auto& exchange : exchanges) {
    if (windUp(*exchange, refusedByPeer)) doubted.push_back(exchange->userId());
  }
  std::vector<Uuid> forgotten;
  bool answered = false;
  {
    std::lock_guard lock(mutex_);
    for (const Uuid& user : doubted) noteDoubtLocked(user, forgotten);
    answered = dropHandshakesLocked(of);
  }
  for (const Uuid& user : forgotten) {
    VL_TRACE(env_.logger()) << "Forgot a key exchange in doubt with " << user.toString()
                            << ": more users are in doubt than keyExchangeMaxUsersInDoubt";
  }
  return answered;
}

bool BLEHandshakeManager::windUp(const BLEHandshake& exchange, bool refusedByPeer) {
  // The user's state is not this peer's to touch once another link carries
  // the user (one that took this link's place).
  if (admission(exchange.userId(), *exchange.blePeer(), false) == BLEAdmission::refuse) return false;
  if (exchange.holdsUnprovenSession()) {
    // Set up from the peer's bundle, and the peer never showed that it
    // holds its half: it would answer none of what the peer sends.
    deleteSession(exchange.userId());
  }
  // A peer that refused the exchange set nothing up; nothing of an exchange
  // whose messages never reached the link can have reached the peer.
  const int queued = exchange.messagesQueued();
  if (refusedByPeer || queued == 0) return false;
  const auto delegate = delegate_.lock();
  const bool tookBack = delegate && delegate->takeBackHandshakeMessages(exchange.blePeer(), exchange.userId());
  // Its one message never left: the peer has not seen the exchange.
  return !(queued == 1 && tookBack);
}

void BLEHandshakeManager::finish(const BLEPeer& peer, const Uuid& user) {
  std::lock_guard lock(mutex_);
  settleDoubtLocked(user);
  dropHandshakesLocked(peer);
}

void BLEHandshakeManager::noteDoubtLocked(const Uuid& user, std::vector<Uuid>& forgotten) {
  settleDoubtLocked(user);
  while (!doubtOrder_.empty() && doubtOrder_.size() >= settings_.maxUsersInDoubt) {
    const auto oldest = doubtOrder_.begin();
    forgotten.push_back(oldest->second);
    inDoubt_.erase(oldest->second);
    doubtOrder_.erase(oldest);
  }
  const std::uint64_t sequence = doubtSequence_++;
  inDoubt_.emplace(user, sequence);
  doubtOrder_.emplace(sequence, user);
}

void BLEHandshakeManager::settleDoubtLocked(const Uuid& user) {
  const auto it = inDoubt_.find(user);
  if (it == inDoubt_.end()) return;
  doubtOrder_.erase(it->second);
  inDoubt_.erase(it);
}

}  // namespace veltrana
