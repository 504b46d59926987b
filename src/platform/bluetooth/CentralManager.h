#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/bluetooth/BluetoothTypes.h"
#include "platform/bluetooth/Peripheral.h"

namespace veltrana::platform {
class Environment;
}

namespace veltrana::platform::bluetooth {

class Adapter;
class CentralManager;

/// What a central manager reports. Every call comes on the device's main
/// queue; only the state report must be implemented.
class CentralManagerDelegate {
 public:
  virtual ~CentralManagerDelegate() = default;
  /// `central.state()` has changed (the first report follows the manager's creation).
  virtual void centralManagerDidUpdateState(CentralManager& central) = 0;
  /// A scan found a peripheral; each peripheral is reported once while it
  /// stays in range, and again after it was out of range for a while.
  virtual void centralManagerDidDiscover(CentralManager& central, const std::shared_ptr<Peripheral>& peripheral,
                                         const AdvertisementData& advertisementData, int rssi);
  virtual void centralManagerDidConnect(CentralManager& central, const std::shared_ptr<Peripheral>& peripheral);
  virtual void centralManagerDidFailToConnect(CentralManager& central, const std::shared_ptr<Peripheral>& peripheral,
                                              const std::optional<BluetoothError>& error);
  /// A connection ended: no error after cancelPeripheralConnection, otherwise
  /// why (a lost link reports `connectionTimeout`, code 6).
  virtual void centralManagerDidDisconnectPeripheral(CentralManager& central,
                                                     const std::shared_ptr<Peripheral>& peripheral,
                                                     const std::optional<BluetoothError>& error);
};

/// The central role of one device: scans for advertising peripherals,
/// connects to them and owns those connections. Made on an environment, whose
/// adapter puts the device on its air (see Air); reports to a weakly held
/// delegate on the environment's main queue.
///
/// A new manager's state is `unknown` until its first report. Scanning and
/// connecting are accepted only in the state `poweredOn` (otherwise they are
/// ignored with a warning in the device's log). When Bluetooth goes off, scans
/// stop and connections end without a disconnect report: the state report
/// says it all. Destroying the manager ends its scan and its connections.
/// Every method is thread-safe. The manager must not outlive its environment.
class CentralManager : public std::enable_shared_from_this<CentralManager> {
 public:
  static std::shared_ptr<CentralManager> make(Environment& env, std::weak_ptr<CentralManagerDelegate> delegate,
                                              ManagerOptions options = {});
  ~CentralManager();
  CentralManager(const CentralManager&) = delete;
  CentralManager& operator=(const CentralManager&) = delete;

  ManagerState state() const;
  bool isScanning() const;

  std::weak_ptr<CentralManagerDelegate> delegate() const;
  void setDelegate(std::weak_ptr<CentralManagerDelegate> delegate);

  /// Scans for peripherals advertising any of these services (in their
  /// service list or service data; every peripheral when empty). Each
  /// peripheral is reported once while it stays in range (again when it comes
  /// back after a long absence); a new call starts a new scan.
  void scanForPeripherals(const std::vector<BluetoothUuid>& withServices);
  void stopScan();

  /// Connects to the peripheral, without time-out: the attempt waits until
  /// the peripheral is in range and advertising. No-op when a connection to
  /// it exists or is under way.
  void connect(const std::shared_ptr<Peripheral>& peripheral);
  /// Ends a connection or an attempt; reported by centralManagerDidDisconnectPeripheral.
  void cancelPeripheralConnection(const std::shared_ptr<Peripheral>& peripheral);
  /// The peripherals with these identifiers that this device has discovered
  /// or connected to before, in the order asked; unknown identifiers are left out.
  std::vector<std::shared_ptr<Peripheral>> retrievePeripherals(const std::vector<Uuid>& withIdentifiers);

 private:
  explicit CentralManager(std::shared_ptr<Adapter> adapter);

  std::shared_ptr<Adapter> adapter_;
  detail::ManagerId id_ = 0;
  mutable std::mutex mutex_;
  std::weak_ptr<CentralManagerDelegate> delegate_;  // guarded by mutex_
};

}  // namespace veltrana::platform::bluetooth
