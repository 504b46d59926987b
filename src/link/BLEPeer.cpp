/*
 * Builds link peers in either Bluetooth role and guards their mutable fields, so each getter or
 * setter below takes the peer's own lock for exactly one read or write.
 */
#include "link/BLEPeer.h"

namespace veltrana {

std::string BLEConnectionType::description() const { return isCentral() ? "central" : "peripheral"; }

// Here this device is the central: user id and device type come from the advertising record, and
// the creation, last-access and last-connection-change times all start at `now`.
BLEPeer::BLEPeer(const BLENearbyPeer& nearbyPeer, std::shared_ptr<platform::bluetooth::Characteristic> characteristic,
                 platform::SystemTime now)
    : connectionType_(BLEConnectionType::Peripheral{nearbyPeer.peripheral, std::move(characteristic)}),
      cbPeer_(nearbyPeer.peripheral.get()),
      cbPeerIdentifier_(nearbyPeer.peripheral->identifier()),
      creationDate_(now),
      userID_(nearbyPeer.advertisingInfo.uuid),
      deviceType_(nearbyPeer.advertisingInfo.deviceType),
      lastAccess_(now),
      lastConnectionChange_(now) {}

// Here this device is the peripheral: user id and device type stay empty until a later setter
// fills them.
BLEPeer::BLEPeer(std::shared_ptr<platform::bluetooth::Central> central, platform::SystemTime now)
    : connectionType_(BLEConnectionType::Central{central}),
      cbPeer_(central.get()),
      cbPeerIdentifier_(central->identifier()),
      creationDate_(now),
      lastAccess_(now),
      lastConnectionChange_(now) {}

// Each use expands to a getter that copies the field out under the lock and a setter that moves
// the value in under it.
#define VELTRANA_PEER_FIELD(Type, getter, setter, field) \
  Type BLEPeer::getter() const {                         \
    std::lock_guard lock(mutex_);                        \
    return field;                                        \
  }                                                      \
  void BLEPeer::setter(Type value) {                     \
    std::lock_guard lock(mutex_);                        \
    field = std::move(value);                            \
  }

VELTRANA_PEER_FIELD(std::optional<Uuid>, userID, setUserID, userID_)
VELTRANA_PEER_FIELD(std::optional<DeviceType>, deviceType, setDeviceType, deviceType_)
VELTRANA_PEER_FIELD(platform::SystemTime, lastAccess, setLastAccess, lastAccess_)
VELTRANA_PEER_FIELD(std::int64_t, transactionsNumber, setTransactionsNumber, transactionsNumber_)
VELTRANA_PEER_FIELD(std::int64_t, incomingsNumber, setIncomingsNumber, incomingsNumber_)
VELTRANA_PEER_FIELD(bool, advertising, setAdvertising, advertising_)
VELTRANA_PEER_FIELD(bool, hasFinishedHandshake, setHasFinishedHandshake, hasFinishedHandshake_)
VELTRANA_PEER_FIELD(bool, isConnectedSecurely, setIsConnectedSecurely, isConnectedSecurely_)
VELTRANA_PEER_FIELD(platform::SystemTime, lastConnectionChange, setLastConnectionChange, lastConnectionChange_)
#undef VELTRANA_PEER_FIELD

std::shared_ptr<BLEUser> BLEPeer::userReference() const {
  std::lock_guard lock(mutex_);
  // Only a weak reference is held, so this returns null once the user object is gone.
  return userReference_.lock();
}

void BLEPeer::setUserReference(std::weak_ptr<BLEUser> user) {
  std::lock_guard lock(mutex_);
  userReference_ = std::move(user);
}

std::string BLEPeer::debugDescription() const {
  std::lock_guard lock(mutex_);
  std::string text = "{\n\tUUID: ";
  text += userID_ ? userID_->toString() : "nil";
  text += "\n\tConnection type: " + connectionType_.description();
  text += "\n\tDevice type: ";
  // Any device type other than iOS is printed as "android".
  text += deviceType_ ? (*deviceType_ == DeviceType::iOS ? "iOS" : "android") : "nil";
  text += "\n}";
  return text;
}

}  // namespace veltrana
