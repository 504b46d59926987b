/*
 * Holds the per-peer state of one handshake: the user id, the peer, the advertising string it was
 * made from and the current message type. It also holds flags and a queued-message count that
 * callers set as the exchange goes on. makeInitiator() starts from a peer that already has a user
 * id, and make() starts from a received advertising string. Both pick a key exchange type instead
 * of start when the peer has finished a handshake before. Each accessor takes mutex_ on its own,
 * so reads and writes of separate fields are not atomic together.
 */
#include "link/handshake/BLEHandshake.h"

#include "link/BLEAdvertisingInfo.h"

namespace veltrana {

BLEHandshake::BLEHandshake(Uuid userId, std::shared_ptr<BLEPeer> blePeer, std::string advertisingString,
                           BLEHandshakeMessageType currentType)
    : userId_(userId),
      blePeer_(std::move(blePeer)),
      advertisingString_(std::move(advertisingString)),
      admits_(currentType == BLEHandshakeMessageType::start ||
              currentType == BLEHandshakeMessageType::startResponse),
      currentType_(currentType) {}

std::shared_ptr<BLEHandshake> BLEHandshake::makeInitiator(std::shared_ptr<BLEPeer> blePeer) {
  const auto userId = blePeer->userID();
  // Without a known user id, no initiator handshake is made.
  if (!userId) return nullptr;
  const auto type =
      blePeer->hasFinishedHandshake() ? BLEHandshakeMessageType::keyExchange : BLEHandshakeMessageType::start;
  return std::shared_ptr<BLEHandshake>(new BLEHandshake(*userId, std::move(blePeer), "", type));
}

std::shared_ptr<BLEHandshake> BLEHandshake::make(std::shared_ptr<BLEPeer> blePeer,
                                                 std::string_view advertisingString) {
  const auto info = BLEAdvertisingInfo::make(advertisingString);
  // An unparsable string gives null and leaves the peer untouched; otherwise the advertised id and
  // device type are written to the peer first.
  if (!info) return nullptr;
  blePeer->setUserID(info->uuid);
  blePeer->setDeviceType(info->deviceType);
  const auto type = blePeer->hasFinishedHandshake() ? BLEHandshakeMessageType::keyExchangeResponse
                                                    : BLEHandshakeMessageType::startResponse;
  return std::shared_ptr<BLEHandshake>(
      new BLEHandshake(info->uuid, std::move(blePeer), std::string(advertisingString), type));
}

BLEHandshakeMessageType BLEHandshake::currentType() const {
  std::lock_guard lock(mutex_);
  return currentType_;
}

void BLEHandshake::setCurrentType(BLEHandshakeMessageType type) {
  std::lock_guard lock(mutex_);
  currentType_ = type;
}

bool BLEHandshake::isValidatingSecureConnection() const {
  std::lock_guard lock(mutex_);
  return isValidatingSecureConnection_;
}

void BLEHandshake::setIsValidatingSecureConnection(bool validating) {
  std::lock_guard lock(mutex_);
  isValidatingSecureConnection_ = validating;
}

bool BLEHandshake::peerHoldsSession() const {
  std::lock_guard lock(mutex_);
  return peerHoldsSession_;
}

void BLEHandshake::setPeerHoldsSession(bool holds) {
  std::lock_guard lock(mutex_);
  peerHoldsSession_ = holds;
}

bool BLEHandshake::answersRequest() const {
  std::lock_guard lock(mutex_);
  // True even without setAnswersRequest for a handshake that does not admit, when startedHere()
  // holds.
  return answersRequest_ || (!admits_ && startedHere());
}

void BLEHandshake::setAnswersRequest(bool answers) {
  std::lock_guard lock(mutex_);
  answersRequest_ = answers;
}

int BLEHandshake::messagesQueued() const {
  std::lock_guard lock(mutex_);
  return messagesQueued_;
}

void BLEHandshake::noteMessageQueued() {
  std::lock_guard lock(mutex_);
  ++messagesQueued_;
}

bool BLEHandshake::holdsUnprovenSession() const {
  std::lock_guard lock(mutex_);
  return holdsUnprovenSession_;
}

void BLEHandshake::setHoldsUnprovenSession(bool holds) {
  std::lock_guard lock(mutex_);
  holdsUnprovenSession_ = holds;
}

}  // namespace veltrana
