/*
 * Builds and drives a test device whose link is a real BLEManager but whose handshake answers come
 * from the test. make and advertising differ in the user id the link advertises and in whether the
 * link connects to the devices it finds; both give the device a CypherManager under the options'
 * shared key. Outgoing handshake messages are sealed with the shared-key AES cipher. Each incoming
 * packet is logged raw and passed to onRawPacket, then opened if it is a sealed handshake message,
 * summed up in received_, and finally passed to onPacket.
 */
#include "support/RogueDevice.h"

#include "crypto/AESCipher.h"
#include "link/BLEAdvertisingInfo.h"
#include "link/BLEPeer.h"
#include "platform/bluetooth/Peripheral.h"
#include "veltrana/platform/Environment.h"

namespace veltrana::testing {

namespace {
constexpr const char* kGreatestUserId = "FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF";
}

std::shared_ptr<RogueDevice> RogueDevice::make(platform::Environment& env, const VeltranaOptions& options) {
  auto device = std::make_shared<RogueDevice>(env);
  // The link's user id is the greatest one, so this device is the central of every link it forms.
  const Uuid linkUser = *Uuid::parse(kGreatestUserId);
  // The cipher's id is random and separate from the link's user id.
  device->cypher = CypherManager::make(env, Uuid::random(env.random()), options.sharedKey, options);
  device->link = BLEManager::make(env, linkUser, makeAdvertisingString(linkUser), options.baseUUID, device);
  return device;
}

std::shared_ptr<RogueDevice> RogueDevice::advertising(platform::Environment& env, const Uuid& user,
                                                      const VeltranaOptions& options) {
  auto device = std::make_shared<RogueDevice>(env);
  // Cleared before the link is made, so the link never sees it true.
  device->connects = false;
  device->cypher = CypherManager::make(env, Uuid::random(env.random()), options.sharedKey, options);
  device->link = BLEManager::make(env, user, makeAdvertisingString(user), options.baseUUID, device);
  return device;
}

std::shared_ptr<BLEPeer> RogueDevice::anyPeer() const {
  const auto peers = link->connectedPeers();
  // The first connected peer, in the order the link lists them.
  return peers.empty() ? nullptr : peers.front();
}

void RogueDevice::sendBytes(const Bytes& metadata, const std::shared_ptr<BLEPeer>& to) {
  // Each send gets a random transaction id.
  link->send(metadata, std::nullopt, to, Uuid::random(env.random()));
}

void RogueDevice::sendPacket(const Bytes& metadata, const std::optional<Bytes>& payload,
                             const std::shared_ptr<BLEPeer>& to) {
  link->send(metadata, payload, to, Uuid::random(env.random()));
}

void RogueDevice::start() {
  link->start();
}

std::shared_ptr<BLEPeer> RogueDevice::peerOf(const Uuid& user) const {
  for (const auto& peer : link->connectedPeers()) {
    if (peer->userID() == user) return peer;
  }
  return nullptr;
}

BLEHandshakeMessage RogueDevice::message(BLEHandshakeMessageType type, const Uuid& claimedUser,
                                         std::optional<std::pair<std::string, std::string>> halves,
                                         std::optional<std::string> preKeyBundle) const {
  // The claimed user enters only through its advertising string, so the message can name any user,
  // not just this device's own.
  return BLEHandshakeMessage::make(env, type, makeAdvertisingString(claimedUser), std::nullopt, halves,
                                   std::move(preKeyBundle));
}

void RogueDevice::send(const BLEHandshakeMessage& message, const std::shared_ptr<BLEPeer>& to) {
  // The encoded message is encrypted with the shared key and sent as metadata with no payload.
  link->send(*cypher->aes()->encrypt(message.encodedData()), std::nullopt, to, Uuid::random(env.random()));
}

std::string RogueDevice::preKeyBundle() const {
  return cypher->signalManager()->generatePreKeyBundles(1)->front();
}

void RogueDevice::writeRaw(const Bytes& value, const std::shared_ptr<BLEPeer>& to) {
  // Goes beneath the link to the peer's peripheral and writes straight to its characteristic, so
  // the value skips the link's transaction framing.
  const auto* peripheral = to->connectionType().peripheral();
  peripheral->peripheral->writeValue(value, peripheral->characteristic,
                                     platform::bluetooth::WriteType::withResponse);
}

std::vector<std::string> RogueDevice::takeReceived() {
  // Returns the log and leaves it empty, so each call sees only what arrived since the previous
  // call.
  return std::exchange(received_, {});
}

void RogueDevice::bleManagerDidReceivePacket(const Bytes& metadata, const std::optional<Bytes>& payload,
                                             const std::shared_ptr<BLEPeer>& from) {
  receivedBytes_.push_back(metadata);
  if (onRawPacket) onRawPacket(metadata, payload, from);
  std::optional<BLEHandshakeMessage> opened;
  // Only a packet without payload is tried as a sealed handshake message; a decryption or decoding
  // error leaves it unopened, and it is logged as "sealed".
  if (!payload) {
    try {
      opened =
          BLEHandshakeMessage::tryDecode(AESCipher::decrypt(metadata, cypher->aes()->key()), env.random());
    } catch (const std::exception&) {
    }
  }
  if (opened) {
    if (opened->preKeyBundle) bundles.push_back(*opened->preKeyBundle);
    // "+half" marks a message that carries a fingerprint hash.
    received_.push_back(std::string(caseName(opened->type)) + (opened->fingerprintHash ? "+half" : ""));
  } else {
    received_.push_back(payload ? "data" : "sealed");
  }
  if (onPacket) onPacket(opened, from);
}

}  // namespace veltrana::testing
