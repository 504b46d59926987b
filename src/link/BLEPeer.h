#pragma once

// The link's peers: a device this one is linked to in either Bluetooth role
// (BLEPeer), and a discovered peripheral being connected (BLENearbyPeer).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "link/BLEAdvertisingInfo.h"
#include "platform/bluetooth/Gatt.h"
#include "platform/bluetooth/Peripheral.h"
#include "veltrana/platform/dispatch/Dispatch.h"
#include "veltrana/platform/types/Uuid.h"

namespace veltrana {

class BLEUser;

/// How a peer is linked. Fixed for the peer's life.
class BLEConnectionType {
 public:
  /// The peer connected to this device and subscribed to its characteristic:
  /// this device is the peripheral of the link.
  struct Central {
    std::shared_ptr<platform::bluetooth::Central> central;
  };
  /// This device connected to the peer as central; `characteristic` is the
  /// peer's transfer characteristic.
  struct Peripheral {
    std::shared_ptr<platform::bluetooth::Peripheral> peripheral;
    std::shared_ptr<platform::bluetooth::Characteristic> characteristic;
  };

  BLEConnectionType(Central central) : value_(std::move(central)) {}        // NOLINT(google-explicit-constructor)
  BLEConnectionType(Peripheral peripheral) : value_(std::move(peripheral)) {}  // NOLINT(google-explicit-constructor)

  bool isCentral() const { return std::holds_alternative<Central>(value_); }
  bool isPeripheral() const { return std::holds_alternative<Peripheral>(value_); }
  /// Null unless isCentral().
  const Central* central() const { return std::get_if<Central>(&value_); }
  /// Null unless isPeripheral().
  const Peripheral* peripheral() const { return std::get_if<Peripheral>(&value_); }

  /// "central" or "peripheral".
  std::string description() const;

 private:
  std::variant<Central, Peripheral> value_;
};

/// One linked device, shared by reference between the peer sets, the
/// transfer lists, the handshakes and the admitted users, which all hold the
/// same object. Its identity is its platform peer object (`cbPeer`), never its
/// user id: a central-role peer is linked before the handshake tells its user
/// id. Use BLEPeer::same() / BLEPeerHash / BLEPeerEqual for lookups.
///
/// Thread-safe: the mutable fields are guarded by one lock of the peer's own,
/// so the main queue and "BLEProcesses" may both use a peer.
class BLEPeer {
 public:
  /// A peripheral this device has connected to: user id and device type come
  /// from the nearby peer's advertising record.
  BLEPeer(const struct BLENearbyPeer& nearbyPeer, std::shared_ptr<platform::bluetooth::Characteristic> characteristic,
          platform::SystemTime now);
  /// A central that subscribed to this device's characteristic; its user id
  /// and device type come later, from the handshake.
  BLEPeer(std::shared_ptr<platform::bluetooth::Central> central, platform::SystemTime now);

  BLEPeer(const BLEPeer&) = delete;
  BLEPeer& operator=(const BLEPeer&) = delete;

  const BLEConnectionType& connectionType() const { return connectionType_; }
  /// The platform peer object (a Peripheral or a Central): the peer's identity.
  const void* cbPeer() const { return cbPeer_; }
  /// The platform identifier of `cbPeer`.
  const Uuid& cbPeerIdentifier() const { return cbPeerIdentifier_; }
  /// Whether this peer's platform peer object is `object`.
  bool isPeer(const void* object) const { return cbPeer_ == object; }
  /// Whether the two are the same link peer (same platform peer object).
  static bool same(const BLEPeer& a, const BLEPeer& b) { return a.cbPeer_ == b.cbPeer_; }

  std::optional<Uuid> userID() const;
  void setUserID(std::optional<Uuid> userID);
  std::optional<DeviceType> deviceType() const;
  void setDeviceType(std::optional<DeviceType> deviceType);
  std::shared_ptr<BLEUser> userReference() const;
  void setUserReference(std::weak_ptr<BLEUser> user);
  platform::SystemTime lastAccess() const;
  void setLastAccess(platform::SystemTime date);
  platform::SystemTime creationDate() const { return creationDate_; }
  std::int64_t transactionsNumber() const;
  void setTransactionsNumber(std::int64_t n);
  std::int64_t incomingsNumber() const;
  void setIncomingsNumber(std::int64_t n);
  bool advertising() const;
  void setAdvertising(bool advertising);
  bool hasFinishedHandshake() const;
  void setHasFinishedHandshake(bool finished);
  bool isConnectedSecurely() const;
  void setIsConnectedSecurely(bool secure);
  platform::SystemTime lastConnectionChange() const;
  void setLastConnectionChange(platform::SystemTime date);

  /// "{\n\tUUID: <id or nil>\n\tConnection type: <type>\n\tDevice type: <type or nil>\n}"
  std::string debugDescription() const;

 private:
  const BLEConnectionType connectionType_;
  const void* const cbPeer_;
  const Uuid cbPeerIdentifier_;
  const platform::SystemTime creationDate_;

  mutable std::mutex mutex_;
  std::optional<Uuid> userID_;                   // guarded by mutex_
  std::optional<DeviceType> deviceType_;         // guarded by mutex_
  std::weak_ptr<BLEUser> userReference_;         // guarded by mutex_
  platform::SystemTime lastAccess_;              // guarded by mutex_
  std::int64_t transactionsNumber_ = 0;          // guarded by mutex_
  std::int64_t incomingsNumber_ = 0;             // guarded by mutex_
  bool advertising_ = true;                      // guarded by mutex_
  bool hasFinishedHandshake_ = false;            // guarded by mutex_
  bool isConnectedSecurely_ = false;             // guarded by mutex_
  platform::SystemTime lastConnectionChange_;    // guarded by mutex_
};

/// Hash and equality of shared peers by their platform peer object, for
/// unordered sets and maps keyed by peers.
struct BLEPeerHash {
  std::size_t operator()(const std::shared_ptr<BLEPeer>& peer) const noexcept {
    return std::hash<Uuid>{}(peer->cbPeerIdentifier());
  }
};
struct BLEPeerEqual {
  bool operator()(const std::shared_ptr<BLEPeer>& a, const std::shared_ptr<BLEPeer>& b) const noexcept {
    return BLEPeer::same(*a, *b);
  }
};

/// A discovered peripheral that this device is connecting to, with the
/// advertising record it was found by. Equal when the peripherals'
/// identifiers are equal.
struct BLENearbyPeer {
  std::shared_ptr<platform::bluetooth::Peripheral> peripheral;
  BLEAdvertisingInfo advertisingInfo;

  friend bool operator==(const BLENearbyPeer& a, const BLENearbyPeer& b) {
    return a.peripheral->identifier() == b.peripheral->identifier();
  }
};

}  // namespace veltrana

template <>
struct std::hash<veltrana::BLENearbyPeer> {
  std::size_t operator()(const veltrana::BLENearbyPeer& peer) const noexcept {
    return std::hash<veltrana::Uuid>{}(peer.peripheral->identifier());
  }
};
