#pragma once

// Devices on a simulated air whose delegates write down what they hear, so a
// scenario reads as a few lines of actions and expected reports.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "veltrana/platform/Environment.h"
#include "platform/bluetooth/Air.h"
#include "platform/bluetooth/CentralManager.h"
#include "platform/bluetooth/PeripheralManager.h"
#include "support/SimulatedWorld.h"

namespace veltrana::platform::bluetooth::testing {

inline const BluetoothUuid kService = *BluetoothUuid::parse("A8FAED6A-BBF3-5C12-A4B2-6E40F6FEB19D");
inline const BluetoothUuid kCharacteristic = *BluetoothUuid::parse("CE492E1E-7E57-784A-C42E-EAA74C00B798");
inline const BluetoothUuid kOtherService = BluetoothUuid::from16Bit(0x180D);

/// Names of devices by identifier, for readable reports.
using Names = std::map<Uuid, std::string>;

/// One device with a central and a peripheral manager. Its delegates record
/// every report as a line ("connected b", "write request a 0102"; a read
/// answer "value b ...", a notification "notified b ..."); thread-safe,
/// so it also serves on a RealRuntime.
class Node : public CentralManagerDelegate,
             public PeripheralDelegate,
             public PeripheralManagerDelegate,
             public std::enable_shared_from_this<Node> {
 public:
  Node(std::string name, Environment& env, std::shared_ptr<const Names> names);

  /// Makes the two managers (their first state reports follow on the main queue).
  void start();
  /// Publishes the service (read, write, notify) and advertises it with the node's name.
  void publish(std::vector<BluetoothUuid> advertised = {kService});
  void scan(std::vector<BluetoothUuid> services = {kService});

  /// What the central does with what it finds: connect on discovery, then
  /// discover the service and characteristic, then subscribe.
  bool autoConnect = false;
  bool autoSubscribe = true;
  /// What the peripheral answers: writes with this result (none: no answer),
  /// reads with this value.
  std::optional<AttError> writeResult = AttError::success;
  Bytes readAnswer = toBytes("answer");

  std::vector<std::string> events() const;
  bool saw(const std::string& event) const;
  std::size_t count(const std::string& event) const;
  void clearEvents();
  /// The last write request received (answered or not, see writeResult).
  std::shared_ptr<AttRequest> lastWriteRequest() const;
  /// Prefix every event with the virtual time in milliseconds ("[1234] ...").
  bool stampEvents = false;
  /// Whether every report came on the device's main queue.
  bool onMainQueueOnly() const;
  /// Waits (bounded) until the event has been seen; for real-time runs.
  bool waitFor(const std::string& event, std::chrono::milliseconds timeout);

  std::shared_ptr<Peripheral> peripheralOf(const Node& other) const;
  std::shared_ptr<Characteristic> characteristicOf(const Node& other) const;
  std::vector<std::string> discoveredNames() const;
  std::vector<std::shared_ptr<Central>> subscribers() const { return characteristic->subscribedCentrals(); }
  /// Writes (with response) to the characteristic found on `other`.
  void write(const Node& other, const Bytes& value);
  void read(const Node& other);
  bool notify(const Bytes& value);

  const std::string name;
  Environment& env;
  std::shared_ptr<CentralManager> central;
  std::shared_ptr<PeripheralManager> peripheralManager;
  std::shared_ptr<MutableCharacteristic> characteristic;
  std::shared_ptr<MutableService> service;

  // CentralManagerDelegate
  void centralManagerDidUpdateState(CentralManager& central) override;
  void centralManagerDidDiscover(CentralManager& central, const std::shared_ptr<Peripheral>& peripheral,
                                 const AdvertisementData& data, int rssi) override;
  void centralManagerDidConnect(CentralManager& central, const std::shared_ptr<Peripheral>& peripheral) override;
  void centralManagerDidFailToConnect(CentralManager& central, const std::shared_ptr<Peripheral>& peripheral,
                                      const std::optional<BluetoothError>& error) override;
  void centralManagerDidDisconnectPeripheral(CentralManager& central, const std::shared_ptr<Peripheral>& peripheral,
                                             const std::optional<BluetoothError>& error) override;
  // PeripheralDelegate
  void peripheralDidDiscoverServices(const std::shared_ptr<Peripheral>& peripheral,
                                     const std::optional<BluetoothError>& error) override;
  void peripheralDidDiscoverCharacteristics(const std::shared_ptr<Peripheral>& peripheral,
                                            const std::shared_ptr<Service>& service,
                                            const std::optional<BluetoothError>& error) override;
  void peripheralDidModifyServices(const std::shared_ptr<Peripheral>& peripheral,
                                   const std::vector<std::shared_ptr<Service>>& invalidated) override;
  void peripheralDidUpdateValue(const std::shared_ptr<Peripheral>& peripheral,
                                const std::shared_ptr<Characteristic>& characteristic, ValueUpdateKind kind,
                                const std::optional<BluetoothError>& error) override;
  void peripheralDidWriteValue(const std::shared_ptr<Peripheral>& peripheral,
                               const std::shared_ptr<Characteristic>& characteristic,
                               const std::optional<BluetoothError>& error) override;
  void peripheralDidUpdateNotificationState(const std::shared_ptr<Peripheral>& peripheral,
                                            const std::shared_ptr<Characteristic>& characteristic,
                                            const std::optional<BluetoothError>& error) override;
  // PeripheralManagerDelegate
  void peripheralManagerDidUpdateState(PeripheralManager& manager) override;
  void peripheralManagerDidStartAdvertising(PeripheralManager& manager,
                                            const std::optional<BluetoothError>& error) override;
  void peripheralManagerDidSubscribe(PeripheralManager& manager, const std::shared_ptr<Central>& central,
                                     const std::shared_ptr<MutableCharacteristic>& characteristic) override;
  void peripheralManagerDidUnsubscribe(PeripheralManager& manager, const std::shared_ptr<Central>& central,
                                       const std::shared_ptr<MutableCharacteristic>& characteristic) override;
  void peripheralManagerDidReceiveRead(PeripheralManager& manager, const std::shared_ptr<AttRequest>& request) override;
  void peripheralManagerDidReceiveWrite(PeripheralManager& manager,
                                        const std::vector<std::shared_ptr<AttRequest>>& requests) override;
  void peripheralManagerIsReady(PeripheralManager& manager) override;

 private:
  std::string nameOf(const Uuid& identifier) const;
  void record(std::string event);

  std::shared_ptr<const Names> names_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;                                      // guarded by mutex_
  bool offMainQueue_ = false;                                            // guarded by mutex_
  std::map<Uuid, std::shared_ptr<Peripheral>> peripherals_;              // guarded by mutex_
  std::map<Uuid, std::shared_ptr<Characteristic>> characteristics_;      // guarded by mutex_
  std::vector<std::string> discovered_;                                  // guarded by mutex_
  std::shared_ptr<AttRequest> lastWrite_;                                // guarded by mutex_
};

/// "att 13", "bluetooth 6".
std::string describe(const BluetoothError& error);

/// Devices on one simulated runtime and one air.
class AirWorld {
 public:
  explicit AirWorld(AirOptions options = {}, std::uint64_t seed = 1);

  /// A started node placed on the air (its managers' first reports are run),
  /// with the authorisation it has before it makes its managers.
  Node& add(const std::string& name, Position position = {},
            Authorization authorization = Authorization::notDetermined);
  Node& operator[](const std::string& name);

  void run(Duration duration) { world.runtime().advance(duration); }
  /// Long enough for discovery, connection and a few transfers.
  void settle() { run(seconds(2)); }
  /// Connects `a` (central) to `b` (peripheral) and subscribes, on a fresh pair.
  void link(Node& a, Node& b);

  veltrana::testing::SimulatedWorld world;
  Air air;

 private:
  std::shared_ptr<Names> names_ = std::make_shared<Names>();
  std::vector<std::shared_ptr<Node>> nodes_;
};

}  // namespace veltrana::platform::bluetooth::testing
