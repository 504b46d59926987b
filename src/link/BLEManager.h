#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "link/BLEAdvertisingInfo.h"
#include "link/BLEAuthorizationStatus.h"
#include "link/BLECommand.h"
#include "link/BLEManagerDelegate.h"
#include "link/BLEPeer.h"
#include "link/BLETransferEngine.h"
#include "link/GattIdentifiers.h"
#include "platform/bluetooth/BluetoothTypes.h"
#include "platform/bluetooth/CentralManager.h"
#include "platform/bluetooth/Gatt.h"
#include "platform/bluetooth/Peripheral.h"
#include "platform/bluetooth/PeripheralManager.h"
#include "veltrana/VeltranaOptions.h"
#include "veltrana/platform/dispatch/Dispatch.h"
#include "veltrana/platform/types/Uuid.h"

namespace veltrana {

namespace platform {
class Environment;
}

/// The link's bounds; the Bluetooth operator fills them from VeltranaOptions.
struct BLEManagerSettings {
  /// How long a connection to a discovered peripheral may take, from the
  /// connect request until its transfer characteristic is found. An attempt
  /// still open then is cancelled and its nearby-peer record forgotten, so a
  /// device that left range while being connected holds nothing and blocks
  /// no later attempt; the device is backed off like any failed attempt and
  /// tried again later (one that could not hear this one, say).
  platform::Duration connectionAttemptTimeout = platform::seconds(10);
  /// How many advertising strings of peers of another major version are
  /// remembered as ignored (at least one); past it the oldest is forgotten
  /// first (and decoded once more if seen again).
  std::size_t maxIgnoredPeers = 256;
  /// How often the link looks whether a running scan should start afresh. A
  /// scan reports a device once while it stays in range, so a device passed
  /// over while the delegate accepted no connection, or one waiting out its
  /// back-off, is otherwise never reported again while other peers keep the
  /// link up. The scan restarts (reporting every device in range once more)
  /// only when such a device is waiting and the delegate accepts a
  /// connection; it is also the first back-off after a failed attempt.
  platform::Duration rescanInterval = platform::seconds(10);
  /// The longest back-off: a device whose connection attempt failed, or that
  /// refused this one (dropped the link before its handshake admitted it), is
  /// not tried again before rescanInterval, doubled with each further failure
  /// up to this bound (at least rescanInterval). A device that went out of
  /// range and came back is tried at once; an admission forgets its failures.
  platform::Duration retryBackoffMax = platform::seconds(300);
  /// How many backed-off devices are remembered (at least one); past it the
  /// one whose last failure is oldest is forgotten first.
  std::size_t maxBackedOffPeers = 256;
  /// The transfer engine's bounds (the idle time-out of incoming packets,
  /// the read time-out of centrals).
  BLETransferEngine::Settings transfer;

  /// The link's settings among the kit's options.
  static BLEManagerSettings from(const VeltranaOptions& options);
};

/// The kit's Bluetooth LE transport. One manager plays both roles at once: as
/// a central it scans for the kit's service, connects to the peers it finds
/// and subscribes to their characteristic; as a peripheral it publishes the
/// kit's one service with its one characteristic and advertises the
/// advertising string as its local name. It keeps the link's peers in either
/// role, reports new and lost ones to its delegate, and restarts the whole
/// link when its last peer goes.
///
/// Lifecycle: made with make() (an authorisation of restricted or denied is
/// reported before make() returns; the manager exists all the same). start()
/// makes the two platform managers on the global queue; scanning begins on the
/// central's powered-on report (first reported as bleManagerWillStart, for
/// the link's own starts too) and advertising on the peripheral's, and the
/// start is reported whenever a check finds both running. Any other state of
/// the central (off, resetting, unsupported, unauthorised) has lost every
/// connection: the service is withdrawn and every peer is let go, reported
/// as its disconnection would be; all but resetting are reported as a
/// failure to start. stop() takes
/// everything down without reporting the dropped peers, then reports the stop
/// before it returns; start() may follow on the same instance.
///
/// Retries: a device whose connection attempt fails (or times out), or that
/// drops the link before its handshake has admitted it (a refusal, as at its
/// connection limit), is backed off: it is not tried again before the rescan
/// interval, doubled with each further failure up to retryBackoffMax, unless
/// it went out of range and came back, which has it tried at once. An
/// admission forgets its failures. A device that refused this one with a
/// `reject` (its user is carried there by another link) waits the rescan
/// interval only; and when an admitted peer is lost, every device backed off
/// while advertising its user forgets its failures and is tried at once. The scan starts afresh only when
/// that can lead to a connection: a back-off has run out, a device was passed over at the connection limit
/// and one is accepted now, or an admitted peer was lost.
///
/// Threads: the platform reports on the device's main queue; start() returns
/// at once; make(), stop() and handleDisconnection() run on their caller's
/// thread (the app's, the main queue, or "BLEProcesses" for the transfer
/// engine). One lock guards the peer sets, the back-off records and the two
/// platform managers; it is never held while the delegate or the platform is
/// called. The transfer state is a unit of its own: the BLETransferEngine
/// made with the manager, with its own lock, to which the manager forwards
/// the transfer callbacks of the platform (with the connected peer they
/// concern) and whose Host it is. Always owned by a shared pointer.
class BLEManager : public platform::bluetooth::CentralManagerDelegate,
                   public platform::bluetooth::PeripheralManagerDelegate,
                   public platform::bluetooth::PeripheralDelegate,
                   public BLETransferEngine::Host,
                   public std::enable_shared_from_this<BLEManager> {
 public:
  /// A manager for the local user `userID`, advertising `advertisingString`,
  /// with the GATT identifiers of `baseUUID`. Makes no platform manager; reads
  /// the device's Bluetooth authorisation and reports restricted
  /// (BLEUsageRestricted) or denied (BLEUsageNotGranted) to the delegate
  /// before it returns.
  static std::shared_ptr<BLEManager> make(platform::Environment& env, const Uuid& userID,
                                          std::string advertisingString, const Uuid& baseUUID,
                                          std::weak_ptr<BLEManagerDelegate> delegate,
                                          BLEManagerSettings settings = {});
  ~BLEManager() override;
  BLEManager(const BLEManager&) = delete;
  BLEManager& operator=(const BLEManager&) = delete;

  void setDelegate(std::weak_ptr<BLEManagerDelegate> delegate);

  const Uuid& userID() const { return userID_; }
  const std::string& advertisingString() const { return advertisingString_; }
  const Uuid& baseUUID() const { return baseUUID_; }
  const BLEManagerSettings& settings() const { return settings_; }
  BLEAuthorizationStatus authorizationStatus() const { return authorizationStatus_; }
  const GattIdentifiers& identifiers() const { return identifiers_; }

  // The current state, as copies.
  platform::bluetooth::ManagerState lastStateBLE() const;
  std::shared_ptr<platform::bluetooth::CentralManager> centralManager() const;
  std::shared_ptr<platform::bluetooth::PeripheralManager> peripheralManager() const;
  std::vector<std::shared_ptr<BLEPeer>> connectedPeers() const;
  std::vector<BLENearbyPeer> nearbyPeers() const;
  /// Oldest first.
  std::vector<std::string> ignoredPeers() const;
  /// The connected peer whose platform peer object is `cbPeer`, if any.
  std::shared_ptr<BLEPeer> connectedPeer(const void* cbPeer) const;

  /// Makes the two platform managers, asynchronously on the global queue
  /// (nothing happens when this manager is gone by then, or was stopped
  /// meanwhile).
  void start();
  /// Takes the link down (no platform callback reaches this manager
  /// afterwards), drops every peer and all transfer state without reports,
  /// keeps the ignored advertising strings, and reports the stop.
  void stop();

  /// Queues one transaction with the id `transactionID` toward the connected
  /// peer `to`, built on the caller's thread: throws BLEError
  /// payloadDataSizeExceeded when the framing cannot carry it at the peer's
  /// chunk size, and std::invalid_argument for empty metadata or a null peer
  /// (nothing is queued then). Its end is reported with
  /// bleManagerDidSendTransaction; a transaction dropped with its peer is
  /// reported to nobody. Any thread; sends from one thread keep their order.
  void send(const Bytes& metadata, const std::optional<Bytes>& payload, const std::shared_ptr<BLEPeer>& to,
            const Uuid& transactionID);
  using Withdrawal = BLETransferEngine::Withdrawal;
  /// Takes back the transactions with this id toward the peer object `to`
  /// that have not begun to move, so that they are never sent nor reported,
  /// and tells whether one has begun to move (see
  /// BLETransferEngine::withdraw). A stopped manager holds nothing: notHeld.
  /// Any thread.
  Withdrawal withdraw(const std::shared_ptr<BLEPeer>& to, const Uuid& transactionID);
  /// Throws what `send` would throw now for a transaction of these lengths
  /// toward the connected peer `to` (BLEError payloadDataSizeExceeded), or
  /// VeltranaError::internalError when the peer's queue is full; queues nothing.
  void checkSend(const std::shared_ptr<BLEPeer>& to, std::size_t metadataLength,
                 std::size_t payloadLength) const;
  /// Notifies the one-byte command to a central-role peer; answers whether
  /// it went out now (otherwise it waits until the peripheral manager is
  /// ready again, or until the central is gone). False, sending nothing, for
  /// a peer that is not a central.
  bool sendCommand(BLECommand command, const std::shared_ptr<BLEPeer>& to);
  /// Tells a central-role peer to close the link once the transactions
  /// queued for it by earlier sends from this thread have been read (at once
  /// when there are none); a central that stops reading is dropped after the
  /// read time-out all the same. Nothing happens for a peer that is not a
  /// linked central. Any thread.
  void closeConnectionAfterTransfers(const std::shared_ptr<BLEPeer>& peer);
  /// The peripheral `peer` refused to admit this device with a `reject`
  /// (its user is carried there by another link, or it is full): when its
  /// link ends, it is backed off for the rescan interval only, however
  /// often it refused before, so that it is tried again soon after the
  /// other link ends. (A device refused at its connection limit mostly just
  /// drops the link, and its back-off grows.) Any thread.
  void noteAdmissionRejected(const BLEPeer& peer);
  /// The transfer engine, for diagnostics and tests.
  const std::shared_ptr<BLETransferEngine>& transferEngine() const { return engine_; }

  /// Reports the start when the central is scanning and the peripheral
  /// manager advertising.
  void reportManagerHasStarted();
  void startScanning();
  void stopScanning();
  /// Restarts a running scan: every device in range is reported once more.
  void rescan();
  /// Every rescanInterval until the link stops: rescan() when a device is
  /// waiting for a report (rescanIsUseful()).
  void scheduleRescan(std::uint64_t generation);
  /// Whether a new scan could lead to a connection: the delegate accepts one,
  /// and a device was passed over at its limit during the running scan, or a
  /// device's back-off has run out since the scan last started.
  bool rescanIsUseful();
  /// The wait before a device that has failed `failures` times in a row is
  /// tried again: rescanInterval doubled per further failure, at most
  /// retryBackoffMax.
  platform::Duration backoffAfter(unsigned failures) const;
  /// The back-off still to run for the device with this platform identifier
  /// (zero when it may be tried now), or none when nothing is recorded for it.
  std::optional<platform::Duration> remainingBackoff(const Uuid& peripheralIdentifier) const;
  /// Removes and re-adds the service, then advertises.
  void startAdvertising();
  void stopAdvertising();

  /// Decides whether to connect to a discovered peripheral, and connects.
  void handleDiscovery(const std::shared_ptr<platform::bluetooth::Peripheral>& peripheral,
                       const platform::bluetooth::AdvertisementData& advertisementData);
  /// The advertising record of a peer of the kit's major version, from the
  /// local name or else the service data; nothing otherwise. Records another
  /// major version's text as ignored.
  std::optional<BLEAdvertisingInfo> advertisingInfo(const platform::bluetooth::AdvertisementData& from);
  /// A peer is gone: backs the device off when this one connected to it and
  /// it had not been admitted, reports it, has its transfers discarded and,
  /// when it was the last one, restarts the link, or else scans afresh when
  /// that can lead somewhere (an admitted peer still in range is connected
  /// again; a device passed over at the limit may take the freed place).
  /// Handled once per peer; a peer that is not connected (any more) changes
  /// nothing. Any thread.
  void handleDisconnection(const std::shared_ptr<BLEPeer>& of);
  /// handleDisconnection for every connected peer.
  void handleDisconnectionOfAllPeers();

  // CentralManagerDelegate
  void centralManagerDidUpdateState(platform::bluetooth::CentralManager& central) override;
  void centralManagerDidDiscover(platform::bluetooth::CentralManager& central,
                                 const std::shared_ptr<platform::bluetooth::Peripheral>& peripheral,
                                 const platform::bluetooth::AdvertisementData& advertisementData,
                                 int rssi) override;
  void centralManagerDidConnect(platform::bluetooth::CentralManager& central,
                                const std::shared_ptr<platform::bluetooth::Peripheral>& peripheral) override;
  void centralManagerDidFailToConnect(
      platform::bluetooth::CentralManager& central,
      const std::shared_ptr<platform::bluetooth::Peripheral>& peripheral,
      const std::optional<platform::bluetooth::BluetoothError>& error) override;
  void centralManagerDidDisconnectPeripheral(
      platform::bluetooth::CentralManager& central,
      const std::shared_ptr<platform::bluetooth::Peripheral>& peripheral,
      const std::optional<platform::bluetooth::BluetoothError>& error) override;
  // PeripheralManagerDelegate
  void peripheralManagerDidUpdateState(platform::bluetooth::PeripheralManager& peripheral) override;
  void peripheralManagerDidStartAdvertising(
      platform::bluetooth::PeripheralManager& peripheral,
      const std::optional<platform::bluetooth::BluetoothError>& error) override;
  void peripheralManagerDidSubscribe(
      platform::bluetooth::PeripheralManager& peripheral,
      const std::shared_ptr<platform::bluetooth::Central>& central,
      const std::shared_ptr<platform::bluetooth::MutableCharacteristic>& characteristic) override;
  void peripheralManagerDidUnsubscribe(
      platform::bluetooth::PeripheralManager& peripheral,
      const std::shared_ptr<platform::bluetooth::Central>& central,
      const std::shared_ptr<platform::bluetooth::MutableCharacteristic>& characteristic) override;
  void peripheralManagerDidReceiveRead(
      platform::bluetooth::PeripheralManager& peripheral,
      const std::shared_ptr<platform::bluetooth::AttRequest>& request) override;
  void peripheralManagerDidReceiveWrite(
      platform::bluetooth::PeripheralManager& peripheral,
      const std::vector<std::shared_ptr<platform::bluetooth::AttRequest>>& requests) override;
  void peripheralManagerIsReady(platform::bluetooth::PeripheralManager& peripheral) override;
  // PeripheralDelegate
  void peripheralDidDiscoverServices(
      const std::shared_ptr<platform::bluetooth::Peripheral>& peripheral,
      const std::optional<platform::bluetooth::BluetoothError>& error) override;
  void peripheralDidDiscoverCharacteristics(
      const std::shared_ptr<platform::bluetooth::Peripheral>& peripheral,
      const std::shared_ptr<platform::bluetooth::Service>& service,
      const std::optional<platform::bluetooth::BluetoothError>& error) override;
  void peripheralDidModifyServices(
      const std::shared_ptr<platform::bluetooth::Peripheral>& peripheral,
      const std::vector<std::shared_ptr<platform::bluetooth::Service>>& invalidatedServices) override;
  void peripheralDidUpdateNotificationState(
      const std::shared_ptr<platform::bluetooth::Peripheral>& peripheral,
      const std::shared_ptr<platform::bluetooth::Characteristic>& characteristic,
      const std::optional<platform::bluetooth::BluetoothError>& error) override;
  void peripheralDidUpdateValue(const std::shared_ptr<platform::bluetooth::Peripheral>& peripheral,
                                const std::shared_ptr<platform::bluetooth::Characteristic>& characteristic,
                                platform::bluetooth::ValueUpdateKind kind,
                                const std::optional<platform::bluetooth::BluetoothError>& error) override;
  void peripheralDidWriteValue(const std::shared_ptr<platform::bluetooth::Peripheral>& peripheral,
                               const std::shared_ptr<platform::bluetooth::Characteristic>& characteristic,
                               const std::optional<platform::bluetooth::BluetoothError>& error) override;

  // BLETransferEngine::Host
  void transferEngineDidReceivePacket(const Bytes& metadata, const std::optional<Bytes>& payload,
                                      const std::shared_ptr<BLEPeer>& from) override;
  void transferEngineDidSendTransaction(const Uuid& transactionID) override;
  void transferEngineDidLosePeer(const std::shared_ptr<BLEPeer>& peer) override;
  bool transferEngineIsLinked(const std::shared_ptr<BLEPeer>& peer) override;
  std::shared_ptr<platform::bluetooth::CentralManager> transferEngineCentralManager() override;
  std::shared_ptr<platform::bluetooth::PeripheralManager> transferEnginePeripheralManager() override;
  std::shared_ptr<platform::bluetooth::MutableCharacteristic> transferEnginePeripheralCharacteristic()
      override;

 private:
  struct Token {};

 public:
  BLEManager(Token, platform::Environment& env, const Uuid& userID, std::string advertisingString,
             const Uuid& baseUUID, std::weak_ptr<BLEManagerDelegate> delegate, BLEManagerSettings settings);

 private:
  // A discovered peripheral being connected, with the attempt its time-out belongs to.
  struct NearbyRecord {
    BLENearbyPeer peer;
    std::uint64_t attempt = 0;
  };
  // What a state report's handler is to do with the report.
  enum class Report { handle, defer, ignore };
  // A device whose last connection attempts failed, or that refused this one.
  struct BackOff {
    unsigned failures = 0;
    // Uptime from which it may be tried again.
    platform::Duration retryAt{};
    // The scan during which it was last reported (or failed): a second
    // report during one scan means it was out of range and came back.
    std::uint64_t lastScan = 0;
    // Whether a scan has started since retryAt passed.
    bool scannedWhenDue = false;
    // Moves on with every failure: the lowest is forgotten first.
    std::uint64_t order = 0;
    // The user it advertised when it was last refused, when known.
    std::optional<Uuid> user;
  };

  std::shared_ptr<BLEManagerDelegate> delegate() const;
  /// Step 2 of creation: reads and records the authorisation, reports a refusal.
  void checkAuthorization();
  /// The body of start(), on the global queue.
  void makeManagers(std::uint64_t generation);
  /// Whether a state report of `manager` is handled now, later (the start
  /// that made it has not published it yet) or not at all (a stale manager).
  template <class Manager>
  Report classifyReportLocked(const Manager& manager, const std::shared_ptr<Manager>& current) const;
  /// Handles the report again on the main queue, once `manager` is published.
  template <class Manager>
  void deferStateReport(Manager& manager);

  /// Records `nearby` (an equal record stays) and asks the central to
  /// connect; the attempt is cancelled after the connection-attempt time-out
  /// and the device backed off.
  void connect(BLENearbyPeer nearby);
  void expireConnectionAttempt(const std::shared_ptr<platform::bluetooth::Peripheral>& peripheral,
                               std::uint64_t attempt);
  /// Forgets the nearby peer of this peripheral, if any; answers whether there was one.
  bool removeNearbyPeer(const platform::bluetooth::Peripheral* peripheral);
  std::optional<BLENearbyPeer> nearbyPeer(const platform::bluetooth::Peripheral* peripheral) const;
  /// Whether a report of the device (platform identifier) in the running
  /// scan may lead to an attempt now; notes the report.
  bool mayTryNow(const Uuid& peripheralIdentifier);
  /// The device's attempt failed or it refused this one (or was refused):
  /// its back-off grows. `user` is the user it advertises, when known.
  void noteFailedAttempt(const Uuid& peripheralIdentifier, std::optional<Uuid> user = std::nullopt,
                         bool grows = true);
  /// A peer is gone: a peripheral this device connected to is backed off
  /// unless its handshake had admitted it, and then forgets its failures; an
  /// admitted peer's loss also has every other device backed off while
  /// advertising its user forget its failures. Answers whether a rescan
  /// should follow at once (an admitted peripheral lost, or a device freed).
  bool noteLoss(const BLEPeer& peer);
  /// A scan (re)starts: reports from now on belong to a new scan.
  void noteScanStartLocked();
  /// Whether `text` is an ignored advertising string.
  bool isIgnored(const std::string& text) const;
  void ignore(const std::string& text);
  /// The reconnection after a connection time-out, carried on to a peer with
  /// the advertising record last known for the peripheral.
  void reconnect(const std::shared_ptr<platform::bluetooth::Peripheral>& peripheral,
                 std::optional<BLEAdvertisingInfo> info);

  /// Has the engine drop the lost peer's open incoming packets, queued
  /// transactions and pending commands; the drop runs on "BLEProcesses",
  /// before any write pass queued after this call.
  void discardTransfers(const std::shared_ptr<BLEPeer>& peer);
  /// Empties every transfer list and ends both transfer flags; part of stop().
  void emptyTransferState();

  platform::Environment& env_;
  const Uuid userID_;
  const std::string advertisingString_;
  const Uuid baseUUID_;
  const BLEManagerSettings settings_;
  const GattIdentifiers identifiers_;
  BLEAuthorizationStatus authorizationStatus_ = BLEAuthorizationStatus::notDetermined;  // set once in make()
  std::shared_ptr<BLETransferEngine> engine_;                                           // set once in make()

  mutable std::mutex mutex_;
  std::weak_ptr<BLEManagerDelegate> delegate_;    // guarded by mutex_
  std::deque<std::string> ignoredOrder_;          // guarded by mutex_
  std::unordered_set<std::string> ignoredPeers_;  // guarded by mutex_
  std::vector<NearbyRecord> nearbyPeers_;         // guarded by mutex_
  std::unordered_set<std::shared_ptr<BLEPeer>, BLEPeerHash, BLEPeerEqual>
      connectedPeers_;                                                         // guarded by mutex_
  std::shared_ptr<platform::bluetooth::CentralManager> centralManager_;        // guarded by mutex_
  std::shared_ptr<platform::bluetooth::PeripheralManager> peripheralManager_;  // guarded by mutex_
  platform::bluetooth::ManagerState lastStateBLE_ =
      platform::bluetooth::ManagerState::unknown;  // guarded by mutex_
  // Moves on with every stop(): a start submitted before a stop makes nothing.
  std::uint64_t generation_ = 0;  // guarded by mutex_
  // start() blocks submitted and not yet finished.
  int startsInFlight_ = 0;         // guarded by mutex_
  std::uint64_t nextAttempt_ = 0;  // guarded by mutex_
  // The generation whose periodic rescan is scheduled (one chain per start).
  std::optional<std::uint64_t> rescanGeneration_;  // guarded by mutex_
  // Linked peripherals (platform identifiers) that refused to admit this
  // device with a `reject`; each goes with its link.
  std::unordered_set<Uuid> rejectedAdmission_;  // guarded by mutex_
  // Backed-off devices by platform identifier; at most maxBackedOffPeers.
  std::unordered_map<Uuid, BackOff> backOffs_;  // guarded by mutex_
  std::uint64_t nextBackOffOrder_ = 0;          // guarded by mutex_
  // Counts the scans started; the running one is the current value.
  std::uint64_t scan_ = 0;  // guarded by mutex_
  // Uptime at which the running scan started.
  platform::Duration scanStartedAt_{};  // guarded by mutex_
  // Whether a device was passed over because the delegate accepted no
  // connection, since the running scan started.
  bool passedOverAtLimit_ = false;  // guarded by mutex_
};

}  // namespace veltrana
