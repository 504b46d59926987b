#pragma once

// Devices on a simulated air, each with a transfer engine and a small host
// that plays the Bluetooth manager's part: it links centrals to peripherals
// publishing the transfer characteristic, keeps the connected peers, forwards
// the platform's callbacks to the engine and writes down what it hears.
// Free of GoogleTest: the link's tests, its benchmark and its fuzz target all
// build on it.

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/BLEPeer.h"
#include "link/BLETransferEngine.h"
#include "platform/bluetooth/Air.h"
#include "platform/bluetooth/CentralManager.h"
#include "platform/bluetooth/Gatt.h"
#include "platform/bluetooth/Peripheral.h"
#include "platform/bluetooth/PeripheralManager.h"
#include "support/SimulatedWorld.h"

namespace veltrana::testing {

namespace bt = platform::bluetooth;

class TransferWorld;

class Device : public BLETransferEngine::Host,
               public bt::CentralManagerDelegate,
               public bt::PeripheralDelegate,
               public bt::PeripheralManagerDelegate,
               public std::enable_shared_from_this<Device> {
 public:
  struct Received {
    Bytes metadata;
    std::optional<Bytes> payload;
    std::string from;
    platform::Duration at;
  };

  Device(TransferWorld& world, std::string name, platform::Environment& env);

  /// The peer this device holds for `other` (null when not linked).
  std::shared_ptr<BLEPeer> peerOf(const Device& other) const;
  /// Sends through the engine to `other`; answers the transaction id.
  Uuid send(const Device& other, const Bytes& metadata, const std::optional<Bytes>& payload = std::nullopt);
  /// The Peripheral object and remote characteristic of `other` (central role).
  std::shared_ptr<bt::Peripheral> peripheralOf(const Device& other) const;
  std::shared_ptr<bt::Characteristic> characteristicOf(const Device& other,
                                                       bool other_characteristic = false) const;
  /// Names of the lines in `log` that start with `prefix`.
  std::size_t count(const std::string& line) const;

  const std::string name;
  platform::Environment& env;
  std::shared_ptr<BLETransferEngine> engine;
  std::shared_ptr<bt::CentralManager> central;
  std::shared_ptr<bt::PeripheralManager> peripheralManager;
  std::shared_ptr<bt::MutableCharacteristic> characteristic;
  std::shared_ptr<bt::MutableCharacteristic> otherCharacteristic;
  std::shared_ptr<bt::MutableService> service;
  std::vector<std::shared_ptr<BLEPeer>> connectedPeers;
  /// Peripherals this device connects to when it discovers them.
  std::vector<Uuid> connectTo;

  std::vector<Received> received;
  std::vector<Uuid> sent;
  /// When the engine last reported a transaction sent.
  platform::Duration lastSentAt{};
  std::vector<std::string> lost;
  /// "read from x", "write from x 0102", "update 03", "update error att 14", "ack", "ack error att 14",
  /// "ready", "cancel y", "disconnected y".
  std::vector<std::string> log;
  /// Whether `log` is kept (a long run without its lines spends nothing on them).
  bool keepsLog = true;
  /// Whether the host hands out its central manager (without it the engine cannot cancel a link).
  bool offersCentralManager = true;
  /// Whether the host hands out its peripheral manager.
  bool offersPeripheralManager = true;
  /// Whether a lost peer leaves `connectedPeers`; otherwise the host keeps the link and only the
  /// engine's transfers for it are discarded.
  bool dropsLostPeers = true;
  /// When set, writes to the other characteristic do not reach the engine: at the peripheral each
  /// is answered with success and reported here when it arrives, at the central when it is
  /// acknowledged.
  std::function<void()> onOtherCharacteristicWrite;

  void handleDisconnection(const std::shared_ptr<BLEPeer>& peer);

  // BLETransferEngine::Host
  void transferEngineDidReceivePacket(const Bytes& metadata, const std::optional<Bytes>& payload,
                                      const std::shared_ptr<BLEPeer>& from) override;
  void transferEngineDidSendTransaction(const Uuid& transactionID) override;
  void transferEngineDidLosePeer(const std::shared_ptr<BLEPeer>& peer) override;
  bool transferEngineIsLinked(const std::shared_ptr<BLEPeer>& peer) override {
    return std::find(connectedPeers.begin(), connectedPeers.end(), peer) != connectedPeers.end();
  }
  std::shared_ptr<bt::CentralManager> transferEngineCentralManager() override {
    return offersCentralManager ? central : nullptr;
  }
  std::shared_ptr<bt::PeripheralManager> transferEnginePeripheralManager() override {
    return offersPeripheralManager ? peripheralManager : nullptr;
  }
  std::shared_ptr<bt::MutableCharacteristic> transferEnginePeripheralCharacteristic() override {
    return characteristic;
  }

  // Platform delegates.
  void centralManagerDidUpdateState(bt::CentralManager&) override {}
  void centralManagerDidDiscover(bt::CentralManager& manager,
                                 const std::shared_ptr<bt::Peripheral>& peripheral,
                                 const bt::AdvertisementData& data, int rssi) override;
  void centralManagerDidConnect(bt::CentralManager& manager,
                                const std::shared_ptr<bt::Peripheral>& peripheral) override;
  void centralManagerDidDisconnectPeripheral(bt::CentralManager& manager,
                                             const std::shared_ptr<bt::Peripheral>& peripheral,
                                             const std::optional<bt::BluetoothError>& error) override;
  void peripheralDidDiscoverServices(const std::shared_ptr<bt::Peripheral>& peripheral,
                                     const std::optional<bt::BluetoothError>& error) override;
  void peripheralDidDiscoverCharacteristics(const std::shared_ptr<bt::Peripheral>& peripheral,
                                            const std::shared_ptr<bt::Service>& service,
                                            const std::optional<bt::BluetoothError>& error) override;
  void peripheralDidUpdateValue(const std::shared_ptr<bt::Peripheral>& peripheral,
                                const std::shared_ptr<bt::Characteristic>& characteristic,
                                const std::optional<bt::BluetoothError>& error) override;
  void peripheralDidWriteValue(const std::shared_ptr<bt::Peripheral>& peripheral,
                               const std::shared_ptr<bt::Characteristic>& characteristic,
                               const std::optional<bt::BluetoothError>& error) override;
  void peripheralDidUpdateNotificationState(const std::shared_ptr<bt::Peripheral>& peripheral,
                                            const std::shared_ptr<bt::Characteristic>& characteristic,
                                            const std::optional<bt::BluetoothError>& error) override;
  void peripheralManagerDidUpdateState(bt::PeripheralManager&) override {}
  void peripheralManagerDidSubscribe(
      bt::PeripheralManager& manager, const std::shared_ptr<bt::Central>& central,
      const std::shared_ptr<bt::MutableCharacteristic>& characteristic) override;
  void peripheralManagerDidUnsubscribe(
      bt::PeripheralManager& manager, const std::shared_ptr<bt::Central>& central,
      const std::shared_ptr<bt::MutableCharacteristic>& characteristic) override;
  void peripheralManagerDidReceiveRead(bt::PeripheralManager& manager,
                                       const std::shared_ptr<bt::AttRequest>& request) override;
  void peripheralManagerDidReceiveWrite(
      bt::PeripheralManager& manager, const std::vector<std::shared_ptr<bt::AttRequest>>& requests) override;
  void peripheralManagerIsReady(bt::PeripheralManager& manager) override;

 private:
  std::shared_ptr<BLEPeer> peerFor(const void* cbPeer) const;
  std::string nameOf(const Uuid& identifier) const;

  TransferWorld& world_;
  std::map<Uuid, std::shared_ptr<bt::Peripheral>> peripherals_;
};

/// Devices on one simulated runtime and one air, at the origin (all in range).
class TransferWorld {
 public:
  explicit TransferWorld(bt::AirOptions options = {});

  Device& add(const std::string& name, BLETransferEngine::Settings settings = {});
  /// Connects `central` to `peripheral`, which publishes and advertises, and
  /// subscribes: each then holds a peer for the other.
  void link(Device& central, Device& peripheral);

  void run(platform::Duration duration) { world.runtime().advance(duration); }
  /// Long enough for any transfer of these tests on an idle air.
  void settle() { run(platform::seconds(2)); }
  platform::Duration now() { return world.runtime().elapsed(); }

  SimulatedWorld world;
  bt::Air air;
  std::map<Uuid, std::string> names;

 private:
  std::vector<std::shared_ptr<Device>> devices_;
};

/// Bytes start, start + 1, ... (mod 256).
Bytes counting(std::size_t length, std::uint8_t start = 0x10);

}  // namespace veltrana::testing
