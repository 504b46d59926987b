#pragma once

// The state and the workings of one air: the simulated backend of the
// Bluetooth layer (internal). The public face is Air (controls) and the
// manager, peripheral and GATT classes, which forward here through
// BluetoothBackend. The workings are split by concern:
//   AirCore.cpp        devices, controls, delivery, managers of either kind
//   AirRadio.cpp       the radio: range, power, discovery, advertising
//   AirConnections.cpp connections and their ATT bearers
//   AirGattClient.cpp  what a central does on a connection
//   AirGattServer.cpp  the GATT server, its requests and transmit queue

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/bluetooth/Air.h"
#include "platform/bluetooth/AttBearer.h"
#include "platform/bluetooth/BluetoothBackend.h"
#include "platform/bluetooth/CentralManager.h"
#include "platform/bluetooth/Gatt.h"
#include "platform/bluetooth/Peripheral.h"
#include "platform/bluetooth/PeripheralManager.h"
#include "veltrana/platform/dispatch/Dispatch.h"
#include "veltrana/platform/log/Logger.h"
#include "veltrana/platform/types/Random.h"

namespace veltrana::platform::bluetooth {

/// Everything one air knows, under one lock.
///
/// Work that crosses the air is an Event: a step run under the lock on the
/// receiving device's main queue, which changes the state and collects the
/// delegate calls and log lines it causes in a Delivery. The lock is released
/// before the Delivery is flushed, so no delegate or log handler ever runs
/// under it. Events of one connection and direction wait in that
/// connection's inbox and are delivered in order; an inbox dies with its
/// connection, so nothing sent on a lost connection arrives.
class AirCore final : public BluetoothBackend, public std::enable_shared_from_this<AirCore> {
 public:
  using Handle = detail::AttributeHandle;
  using LinkId = std::uint64_t;

  explicit AirCore(AirOptions options);
  ~AirCore();

  // Devices.
  DeviceId addDevice(Environment& env, const Uuid& identifier) override;
  void removeDevice(DeviceId id) override;
  Authorization authorization(DeviceId id) const override;

  // Controls (see Air).
  void place(DeviceId id, std::optional<Position> position);
  void setReachable(DeviceId a, DeviceId b, bool reachable);
  void setState(DeviceId id, ManagerState state);
  void setAuthorization(DeviceId id, Authorization authorization);
  // The faults a device's next operations meet (see Air).
  enum class FaultKind {
    write,
    dropAcknowledgement,
    connect,
    serviceDiscovery,
    characteristicDiscovery,
    subscribe,
    read
  };
  void addFault(DeviceId id, FaultKind kind, std::optional<DeviceId> peer, BluetoothError error);
  void stallServer(DeviceId id, std::optional<DeviceId> central, bool stalled);
  void setHearing(DeviceId listener, DeviceId speaker, bool hears);
  void setConnectionLimit(DeviceId id, std::size_t limit);
  void setMaximumMtu(DeviceId id, int mtu);
  Duration idealTransferTime(DeviceId central, DeviceId peripheral, Air::Transfer transfer,
                             const std::vector<std::size_t>& sizes) const;
  std::optional<int> connectionMtu(DeviceId central, DeviceId peripheral) const;
  std::optional<LinkTiming> connectionTiming(DeviceId central, DeviceId peripheral) const;
  std::optional<std::uint64_t> connectionExchanges(DeviceId central, DeviceId peripheral) const;
  void failNextAdvertisingStart(DeviceId id, BluetoothError error);
  void disconnect(DeviceId a, DeviceId b, const BluetoothError& error);
  void fillTransmitQueue(DeviceId id);
  void holdTransmitQueueFull(DeviceId id, bool held);
  void setMtu(DeviceId a, DeviceId b, int mtu);
  void setLinkTiming(DeviceId a, DeviceId b, LinkTiming timing);
  AirStatistics statistics() const;

  // Managers take an id before they register, so that their first report
  // (which may run at once on another thread) finds them complete.
  ManagerId newManagerId() override;

  // Central managers.
  void addCentralManager(ManagerId id, DeviceId device, std::weak_ptr<CentralManager> handle,
                         const ManagerOptions& options) override;
  void removeCentralManager(ManagerId id) override;
  ManagerState centralState(ManagerId id) const override;
  bool isScanning(ManagerId id) const override;
  void scan(ManagerId id, const std::vector<BluetoothUuid>& services) override;
  void stopScan(ManagerId id) override;
  void connect(ManagerId id, const std::shared_ptr<Peripheral>& peripheral) override;
  void cancelConnection(ManagerId id, const std::shared_ptr<Peripheral>& peripheral) override;
  std::vector<std::shared_ptr<Peripheral>> retrievePeripherals(ManagerId id,
                                                               const std::vector<Uuid>& identifiers) override;

  // Remote peripherals.
  void discoverServices(const std::shared_ptr<Peripheral>& peripheral,
                        const std::vector<BluetoothUuid>& uuids) override;
  void discoverCharacteristics(const std::shared_ptr<Peripheral>& peripheral,
                               const std::vector<BluetoothUuid>& uuids,
                               const std::shared_ptr<Service>& service) override;
  void setNotifyValue(const std::shared_ptr<Peripheral>& peripheral, bool enabled,
                      const std::shared_ptr<Characteristic>& characteristic) override;
  void writeValue(const std::shared_ptr<Peripheral>& peripheral, const Bytes& value,
                  const std::shared_ptr<Characteristic>& characteristic) override;
  void readValue(const std::shared_ptr<Peripheral>& peripheral,
                 const std::shared_ptr<Characteristic>& characteristic) override;

  // Peripheral managers.
  void addPeripheralManager(ManagerId id, DeviceId device, std::weak_ptr<PeripheralManager> handle,
                            const ManagerOptions& options) override;
  void removePeripheralManager(ManagerId id) override;
  ManagerState peripheralManagerState(ManagerId id) const override;
  bool isAdvertising(ManagerId id) const override;
  void addService(ManagerId id, const std::shared_ptr<MutableService>& service) override;
  void removeService(ManagerId id, const std::shared_ptr<MutableService>& service) override;
  void removeAllServices(ManagerId id) override;
  void startAdvertising(ManagerId id, const AdvertisementData& data) override;
  void stopAdvertising(ManagerId id) override;
  bool updateValue(ManagerId id, const Bytes& value,
                   const std::shared_ptr<MutableCharacteristic>& characteristic,
                   const std::vector<std::shared_ptr<Central>>& centrals) override;
  void respond(ManagerId id, const std::shared_ptr<AttRequest>& request, AttError result) override;
  void setDesiredConnectionLatency(ManagerId id, ConnectionLatency latency,
                                   const std::shared_ptr<Central>& central) override;

 private:
  // What one step under the lock leaves to do once the lock is released.
  struct Delivery {
    struct Note {
      Logger* logger;
      LogLevel level;
      std::string message;
      const char* function;
      int line;
    };
    std::vector<Note> notes;
    std::vector<std::function<void()>> calls;
    void flush();
  };
  using Event = std::function<void(Delivery&)>;

  struct PublishedCharacteristic {
    Handle handle = 0;
    std::shared_ptr<MutableCharacteristic> object;
    std::vector<DeviceId> subscribers;  // central devices, in order of subscription
  };
  struct PublishedService {
    Handle handle = 0;
    ManagerId owner = 0;
    std::shared_ptr<MutableService> object;
    std::vector<PublishedCharacteristic> characteristics;
  };

  struct DeviceRecord {
    DeviceId id = 0;
    Uuid identifier;
    const Clock* clock = nullptr;  // the runtime's; it outlives the environment
    std::shared_ptr<DispatchQueue> mainQueue;
    RandomSource* random = nullptr;
    Logger* logger = nullptr;

    std::optional<Position> position;
    std::int64_t cellX = 0, cellY = 0;
    std::map<DeviceId, bool> reachability;  // explicit links (true) and cuts (false)

    ManagerState radio = ManagerState::poweredOn;
    Authorization authorization = Authorization::notDetermined;

    std::vector<ManagerId> centralManagers;     // in order of creation
    std::vector<ManagerId> peripheralManagers;  // in order of creation
    std::vector<LinkId> links;                  // in either role
    std::vector<PublishedService> services;
    Handle nextHandle = 1;
    std::unordered_set<DeviceId> known;    // discovered or connected to
    std::unordered_set<ManagerId> seenBy;  // scanners that reported this device (some may have forgotten it)
    std::uint64_t radioRandom = 0;         // the air's own random state for this device
    std::uint64_t connectionsMade = 0;     // as a central; seeds each connection's jitter

    int maximumMtu = 185;
    std::size_t connectionLimit = 0;  // 0: none
    std::set<DeviceId> deafTo;        // devices this one does not hear

    struct Fault {
      FaultKind kind;
      std::optional<DeviceId> peer;  // every peer when empty
      BluetoothError error;
    };
    std::vector<Fault> faults;  // in order of arming; each is met once
    bool serverStalled = false;
    std::set<DeviceId> serverStalledFor;  // central devices
    bool transmitQueueHeld = false;       // notifications refused as if the queue were full
    std::optional<BluetoothError> failNextAdvertising;
  };

  // What the records of the two kinds of manager share. Each kind adds its
  // own state and says how it is known: the public class and its delegate,
  // its name in the log, its list on the device and its state report.
  template <class ManagerClass, class DelegateClass>
  struct ManagerRecord {
    using Manager = ManagerClass;
    using Delegate = DelegateClass;
    ManagerId id = 0;
    DeviceId device = 0;
    std::weak_ptr<Manager> handle;
    ManagerState reported = ManagerState::unknown;
  };
  template <class Record>
  using Records = std::unordered_map<ManagerId, Record>;

  struct CentralRecord : ManagerRecord<CentralManager, CentralManagerDelegate> {
    static constexpr const char* kName = "CentralManager";
    static constexpr auto kOnDevice = &DeviceRecord::centralManagers;
    static void didUpdateState(Manager& m, Delegate& del) { del.centralManagerDidUpdateState(m); }

    bool scanning = false;
    std::uint64_t scanRun = 0;
    std::vector<BluetoothUuid> filter;
    // Reported in this scan, with when each was last found out of range.
    std::unordered_map<DeviceId, std::optional<Duration>> seen;
    std::unordered_set<DeviceId> discoveryQueued;  // a report is on its way
    std::map<DeviceId, std::shared_ptr<Peripheral>> peripherals;
    std::map<DeviceId, LinkId> links;  // the live connection or attempt per peripheral device
  };

  struct PendingRequest {
    LinkId link = 0;
    std::uint64_t exchange = 0;              // the bearer's request it answers
    std::shared_ptr<Characteristic> remote;  // the central's object
    bool isRead = false;
  };

  struct PeripheralRecord : ManagerRecord<PeripheralManager, PeripheralManagerDelegate> {
    static constexpr const char* kName = "PeripheralManager";
    static constexpr auto kOnDevice = &DeviceRecord::peripheralManagers;
    static void didUpdateState(Manager& m, Delegate& del) { del.peripheralManagerDidUpdateState(m); }

    bool advertising = false;
    bool advertisingPending = false;
    std::uint64_t advertisingRun = 0;
    AdvertisementData advertisement;
    std::size_t queued = 0;  // notifications in the transmit queue
    bool owesReady = false;
    std::map<DeviceId, std::shared_ptr<Central>> centrals;
    std::map<std::uint64_t, PendingRequest> requests;
  };

  enum class Phase { waiting, connecting, connected };
  static constexpr int kToPeripheral = 0;
  static constexpr int kToCentral = 1;

  // A client request waiting for the bearer: it costs `exchanges` connection
  // events before the server has it, then `serve` runs on the peripheral's
  // queue with the request's number, to answer through answerRequest.
  struct ClientRequest {
    std::size_t exchanges = 1;
    std::function<void(Delivery&, std::uint64_t)> serve;
  };

  struct LinkRecord {
    LinkId id = 0;
    DeviceId central = 0;
    ManagerId manager = 0;
    DeviceId peripheral = 0;
    Phase phase = Phase::waiting;
    LinkTiming timing;  // until connected; then the bearer's
    bool timingFixed = false;
    std::uint64_t seed = 0;
    std::shared_ptr<Peripheral> peripheralObject;
    std::optional<AttBearer> bearer;  // once connected
    std::deque<ClientRequest> waiting;
    std::uint64_t outstanding = 0;  // the request in flight, 0 when none
    std::uint64_t nextRequest = 1;
    std::uint64_t lostAnswer = 0;  // a request whose answer the air loses (a fault)
    Duration deadline{};           // when the outstanding request times out
    bool timerArmed = false;
    std::array<std::deque<Event>, 2> inbox;
    std::array<Duration, 2> lastDue{};
  };

  struct PairSettings {
    std::optional<int> mtu;
    std::optional<LinkTiming> timing;
  };

  struct EndOfLink {
    bool notifyCentral = true;
    bool notifyPeripheral = true;
    bool failedAttempt = false;
    std::optional<BluetoothError> error;
    Duration delay{};
  };

  // Look-ups (null when gone).
  DeviceRecord* device(DeviceId id);
  const DeviceRecord* device(DeviceId id) const;
  CentralRecord* centralRecord(ManagerId id);
  PeripheralRecord* peripheralRecord(ManagerId id);
  LinkRecord* link(LinkId id);
  DeviceRecord& deviceOrThrow(DeviceId id);

  // The radio.
  static ManagerState visibleState(const DeviceRecord& d);
  static bool usable(const DeviceRecord& d) { return visibleState(d) == ManagerState::poweredOn; }
  // Whether the manager may act: it has reported poweredOn and its device still is.
  template <class Record>
  static bool poweredOn(const Record& manager, const DeviceRecord& d) {
    return manager.reported == ManagerState::poweredOn && usable(d);
  }
  bool inRange(const DeviceRecord& a, const DeviceRecord& b) const;
  // Whether the listener hears the speaker (in range, not deaf to it).
  bool hears(const DeviceRecord& listener, const DeviceRecord& speaker) const;
  // Both hear each other, as a connection needs.
  bool twoWay(const DeviceRecord& a, const DeviceRecord& b) const { return hears(a, b) && hears(b, a); }
  bool reachable(const DeviceRecord& a, const DeviceRecord& b) const;
  void forEachNeighbour(const DeviceRecord& d, const std::function<void(DeviceRecord&)>& visit);
  const AdvertisementData* advertisementOf(const DeviceRecord& d);
  static bool matches(const std::vector<BluetoothUuid>& filter, const AdvertisementData& data);
  int rssi(const DeviceRecord& a, const DeviceRecord& b) const;
  void gridInsert(DeviceRecord& d);
  void gridRemove(DeviceRecord& d);
  PairSettings& pair(DeviceId a, DeviceId b);
  PairSettings pairOrDefault(DeviceId a, DeviceId b) const;
  std::vector<LinkId> linksBetween(const DeviceRecord& a, DeviceId b);

  // Randomness of the air's own.
  static std::uint32_t draw(DeviceRecord& d, std::uint32_t bound);
  std::optional<BluetoothError> takeFault(DeviceRecord& d, FaultKind kind, DeviceId peer);

  // Delivery.
  Duration latency(const LinkTiming& timing, DeviceRecord& sender);
  void postToDevice(DeviceRecord& target, Duration delay, Event event);
  // Delivers the event at `due` (never before an earlier event of the same direction).
  void postOnLink(LinkRecord& link, int direction, Duration due, Event event);
  void runDeviceEvent(DeviceId id, Event& event);
  void runLinkEvent(LinkId id, int direction);
  template <class Record>
  void callManager(Delivery& d, const Record& record,
                   std::function<void(typename Record::Manager&, typename Record::Delegate&)> call);
  void callPeripheral(Delivery& d, std::shared_ptr<Peripheral> peripheral,
                      std::function<void(PeripheralDelegate&, const std::shared_ptr<Peripheral>&)> call);
  void note(Delivery& d, const DeviceRecord* device, LogLevel level, const char* function,
            std::string message, int line = __builtin_LINE());

  // State and topology.
  template <class Change>
  void changeVisibility(DeviceId id, Change change);  // of the radio's state or the authorisation
  void stateChanged(DeviceRecord& d, bool wasUsable);
  void goDark(DeviceRecord& d);
  void topologyChanged(DeviceRecord& d);
  void advertisingStarted(DeviceRecord& d);
  void scheduleDiscovery(CentralRecord& scanner, DeviceRecord& scannerDevice, DeviceId target);
  void noteDepartures(DeviceRecord& d);
  void deliverDiscovery(ManagerId scanner, std::uint64_t run, DeviceId target, Delivery& d);
  template <class Record>
  void reportState(DeviceRecord& d, Records<Record>& records, ManagerId manager, ManagerState state);
  template <class Record>
  void updateReported(Delivery& d, Record& record, ManagerState state);

  // Managers of either kind.
  template <class Record>
  void addManager(Records<Record>& records, ManagerId id, DeviceId device,
                  std::weak_ptr<typename Record::Manager> handle, const ManagerOptions& options);
  template <class Record>
  void forgetManager(Records<Record>& records, ManagerId id);
  template <class Record, class Field, class Value>
  Value readManager(const Records<Record>& records, ManagerId id, Field field, Value otherwise) const;

  // Connections.
  std::shared_ptr<Peripheral> peripheralFor(CentralRecord& c, DeviceId target);
  std::shared_ptr<Central> centralFor(PeripheralRecord& p, DeviceId centralDevice);
  void tryConnect(LinkRecord& l);
  void completeConnect(LinkId id, Delivery& d);
  void endLink(LinkId id, EndOfLink how);
  void dropSubscriptions(DeviceId peripheralDevice, DeviceId centralDevice, Delivery& d);
  void applyMtu(LinkRecord& l);
  int negotiatedMtu(DeviceId central, DeviceId peripheral) const;
  const LinkRecord* connectedLink(DeviceId central, DeviceId peripheral) const;

  // The ATT bearer of a connection.
  void issueRequest(LinkRecord& l, ClientRequest request);
  void sendNextRequest(LinkRecord& l);
  // Answers request `exchange` if still outstanding: `atCentral` runs on the
  // central's queue when the response (and `blobs` read blobs) has arrived.
  void answerRequest(LinkRecord& l, std::uint64_t exchange, std::size_t blobs, Event atCentral);
  void armTransactionTimer(LinkRecord& l);
  void checkTransaction(LinkId id, Delivery& d);
  bool serverStalled(const LinkRecord& l);
  LinkRecord* liveLink(const Peripheral& p);
  static PeripheralState stateOf(const Peripheral& p);
  static void setStateOf(Peripheral& p, PeripheralState state);
  using PeripheralAnswer =
      std::function<void(PeripheralDelegate&, const std::shared_ptr<Peripheral>&, const BluetoothError&)>;
  // An operation on `peripheral` could not start: answers the caller with the
  // error on its main queue, unless a lost connection is still unreported.
  void refuse(const std::shared_ptr<Peripheral>& peripheral, std::optional<BluetoothError> error,
              PeripheralAnswer answer);
  // The live link of an operation on `characteristic` of `peripheral`, or
  // nothing after refusing the operation (a characteristic of another
  // peripheral, or no connection).
  LinkRecord* linkFor(const std::shared_ptr<Peripheral>& peripheral,
                      const std::shared_ptr<Characteristic>& characteristic, const PeripheralAnswer& answer);
  void answerWrite(LinkRecord& l, std::uint64_t exchange, std::shared_ptr<Characteristic> remote,
                   std::optional<BluetoothError> error);
  void answerRead(LinkRecord& l, std::uint64_t exchange, std::shared_ptr<Characteristic> remote, Bytes value,
                  std::optional<BluetoothError> error);
  std::shared_ptr<Characteristic> remoteCharacteristic(const Peripheral& p, Handle service, Handle handle);

  // The GATT server.
  PublishedService* publishedService(DeviceRecord& d, Handle handle);
  PublishedCharacteristic* publishedCharacteristic(DeviceRecord& d, Handle service, Handle handle,
                                                   PublishedService** owner = nullptr);
  void unpublish(DeviceRecord& d, const std::vector<Handle>& services);
  void receiveWrite(LinkId id, std::uint64_t exchange, const std::shared_ptr<Characteristic>& remote,
                    const Bytes& value, Delivery& d);
  void receiveRead(LinkId id, std::uint64_t exchange, const std::shared_ptr<Characteristic>& remote,
                   Delivery& d);
  void receiveSubscription(LinkId id, std::uint64_t exchange, const std::shared_ptr<Characteristic>& remote,
                           bool enabled, std::optional<BluetoothError> fault, Delivery& d);
  void drainTransmitQueue(ManagerId id, Delivery& d);

  const AirOptions options_;
  const double cellSize_;

  mutable std::mutex mutex_;
  std::unordered_map<DeviceId, DeviceRecord> devices_;             // guarded by mutex_
  std::unordered_map<Uuid, DeviceId> byIdentifier_;                // guarded by mutex_
  Records<CentralRecord> centrals_;                                // guarded by mutex_
  Records<PeripheralRecord> peripheralManagers_;                   // guarded by mutex_
  std::unordered_map<LinkId, LinkRecord> links_;                   // guarded by mutex_
  std::unordered_map<std::uint64_t, std::vector<DeviceId>> grid_;  // guarded by mutex_
  std::map<std::pair<DeviceId, DeviceId>, PairSettings> pairs_;    // guarded by mutex_
  DeviceId nextDevice_ = 1;                                        // guarded by mutex_
  ManagerId nextManager_ = 1;                                      // guarded by mutex_
  LinkId nextLink_ = 1;                                            // guarded by mutex_
  std::uint64_t nextRequest_ = 1;                                  // guarded by mutex_
  std::uint64_t events_ = 0;                                       // guarded by mutex_
  std::uint64_t callbacks_ = 0;                                    // guarded by mutex_
};

}  // namespace veltrana::platform::bluetooth
