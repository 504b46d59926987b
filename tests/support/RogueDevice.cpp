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
  const Uuid linkUser = *Uuid::parse(kGreatestUserId);
  device->cypher = CypherManager::make(env, Uuid::random(env.random()), options.sharedKey, options);
  device->link = BLEManager::make(env, linkUser, makeAdvertisingString(linkUser), options.baseUUID, device);
  return device;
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
  return BLEHandshakeMessage::make(env, type, makeAdvertisingString(claimedUser), std::nullopt, halves,
                                   std::move(preKeyBundle));
}

void RogueDevice::send(const BLEHandshakeMessage& message, const std::shared_ptr<BLEPeer>& to) {
  link->send(*cypher->aes()->encrypt(message.encodedData()), std::nullopt, to, Uuid::random(env.random()));
}

std::string RogueDevice::preKeyBundle() const {
  return cypher->signalManager()->generatePreKeyBundles(1)->front();
}

void RogueDevice::writeRaw(const Bytes& value, const std::shared_ptr<BLEPeer>& to) {
  const auto* peripheral = to->connectionType().peripheral();
  peripheral->peripheral->writeValue(value, peripheral->characteristic,
                                     platform::bluetooth::WriteType::withResponse);
}

std::vector<std::string> RogueDevice::takeReceived() {
  return std::exchange(received_, {});
}

void RogueDevice::bleManagerDidReceivePacket(const Bytes& metadata, const std::optional<Bytes>&,
                                             const std::shared_ptr<BLEPeer>&) {
  try {
    auto opened =
        BLEHandshakeMessage::tryDecode(AESCipher::decrypt(metadata, cypher->aes()->key()), env.random());
    if (opened) {
      if (opened->preKeyBundle) bundles.push_back(*opened->preKeyBundle);
      received_.push_back(std::string(caseName(opened->type)) + (opened->fingerprintHash ? "+half" : ""));
      return;
    }
  } catch (const std::exception&) {
  }
  received_.push_back("sealed");
}

}  // namespace veltrana::testing
