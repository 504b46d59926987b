// The central/peripheral API sits on a backend interface: an environment
// attached to another backend than an air drives that backend alone.

#include "platform/bluetooth/BluetoothBackend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/bluetooth/Air.h"
#include "platform/bluetooth/CentralManager.h"
#include "platform/bluetooth/PeripheralManager.h"
#include "support/SimulatedWorld.h"

namespace veltrana::platform::bluetooth {
namespace {

using ::testing::_;
using ::testing::Return;

// Mocks the backend interface. Under StrictMock, any call of these methods without a matching
// expectation fails the test.
class MockBackend : public BluetoothBackend {
 public:
  MOCK_METHOD(DeviceId, addDevice, (Environment&, const Uuid&), (override));
  MOCK_METHOD(void, removeDevice, (DeviceId), (override));
  MOCK_METHOD(Authorization, authorization, (DeviceId), (const, override));
  MOCK_METHOD(ManagerId, newManagerId, (), (override));
  MOCK_METHOD(void, addCentralManager,
              (ManagerId, DeviceId, std::weak_ptr<CentralManager>, const ManagerOptions&), (override));
  MOCK_METHOD(void, removeCentralManager, (ManagerId), (override));
  MOCK_METHOD(ManagerState, centralState, (ManagerId), (const, override));
  MOCK_METHOD(bool, isScanning, (ManagerId), (const, override));
  MOCK_METHOD(void, scan, (ManagerId, const std::vector<BluetoothUuid>&), (override));
  MOCK_METHOD(void, stopScan, (ManagerId), (override));
  MOCK_METHOD(void, connect, (ManagerId, const std::shared_ptr<Peripheral>&), (override));
  MOCK_METHOD(void, cancelConnection, (ManagerId, const std::shared_ptr<Peripheral>&), (override));
  MOCK_METHOD(std::vector<std::shared_ptr<Peripheral>>, retrievePeripherals, (ManagerId, const std::vector<Uuid>&),
              (override));
  MOCK_METHOD(void, discoverServices, (const std::shared_ptr<Peripheral>&, const std::vector<BluetoothUuid>&),
              (override));
  MOCK_METHOD(void, discoverCharacteristics,
              (const std::shared_ptr<Peripheral>&, const std::vector<BluetoothUuid>&, const std::shared_ptr<Service>&),
              (override));
  MOCK_METHOD(void, setNotifyValue, (const std::shared_ptr<Peripheral>&, bool, const std::shared_ptr<Characteristic>&),
              (override));
  MOCK_METHOD(void, writeValue,
              (const std::shared_ptr<Peripheral>&, const Bytes&, const std::shared_ptr<Characteristic>&), (override));
  MOCK_METHOD(void, readValue, (const std::shared_ptr<Peripheral>&, const std::shared_ptr<Characteristic>&),
              (override));
  MOCK_METHOD(void, addPeripheralManager,
              (ManagerId, DeviceId, std::weak_ptr<PeripheralManager>, const ManagerOptions&), (override));
  MOCK_METHOD(void, removePeripheralManager, (ManagerId), (override));
  MOCK_METHOD(ManagerState, peripheralManagerState, (ManagerId), (const, override));
  MOCK_METHOD(bool, isAdvertising, (ManagerId), (const, override));
  MOCK_METHOD(void, addService, (ManagerId, const std::shared_ptr<MutableService>&), (override));
  MOCK_METHOD(void, removeService, (ManagerId, const std::shared_ptr<MutableService>&), (override));
  MOCK_METHOD(void, removeAllServices, (ManagerId), (override));
  MOCK_METHOD(void, startAdvertising, (ManagerId, const AdvertisementData&), (override));
  MOCK_METHOD(void, stopAdvertising, (ManagerId), (override));
  MOCK_METHOD(bool, updateValue,
              (ManagerId, const Bytes&, const std::shared_ptr<MutableCharacteristic>&,
               const std::vector<std::shared_ptr<Central>>&),
              (override));
  MOCK_METHOD(void, respond, (ManagerId, const std::shared_ptr<AttRequest>&, AttError), (override));
  MOCK_METHOD(void, setDesiredConnectionLatency, (ManagerId, ConnectionLatency, const std::shared_ptr<Central>&),
              (override));
};

// A minimal delegate that overrides only the required state callback, enough to build a
// CentralManager.
class NoDelegate : public CentralManagerDelegate {
 public:
  void centralManagerDidUpdateState(CentralManager&) override {}
};

// Walks the whole path: attaching, authorisation, creating a manager, scanning, reading state,
// refused re-attachment and teardown. Each step expects exactly one backend call.
TEST(BluetoothBackend, TheManagersForwardToTheAttachedBackendAlone) {
  veltrana::testing::SimulatedWorld world;
  Environment& env = world.addDevice("device");
  // Because the mock is strict, each expectation below also proves that no other backend call
  // happened at that step.
  auto backend = std::make_shared<::testing::StrictMock<MockBackend>>();
  // The device id 7 returned here becomes the adapter's device and is passed along in every later
  // per-device call.
  EXPECT_CALL(*backend, addDevice(_, _)).WillOnce(Return(7));
  auto adapter = Adapter::attach(env, backend);
  EXPECT_EQ(Adapter::of(env), adapter);
  EXPECT_EQ(adapter->device(), 7u);

  // The authorisation query goes to the backend with device id 7 rather than being answered
  // locally.
  EXPECT_CALL(*backend, authorization(7u)).WillOnce(Return(Authorization::allowedAlways));
  EXPECT_EQ(bluetooth::authorization(env), Authorization::allowedAlways);

  auto delegate = std::make_shared<NoDelegate>();
  // Creating the manager takes id 3 from the backend and then registers it under device 7 through
  // addCentralManager.
  EXPECT_CALL(*backend, newManagerId()).WillOnce(Return(3));
  EXPECT_CALL(*backend, addCentralManager(3u, 7u, _, _));
  // The scan filter reaches the backend unchanged: a single 16-bit UUID, 0x180D.
  EXPECT_CALL(*backend, scan(3u, std::vector<BluetoothUuid>{BluetoothUuid::from16Bit(0x180D)}));
  // The state is read from the backend on each query, and this expectation allows exactly one such
  // query.
  EXPECT_CALL(*backend, centralState(3u)).WillOnce(Return(ManagerState::poweredOn));
  auto central = CentralManager::make(env, delegate);
  central->scanForPeripherals({BluetoothUuid::from16Bit(0x180D)});
  EXPECT_EQ(central->state(), ManagerState::poweredOn);

  // The environment keeps its backend: no air can take it.
  Air air;
  // An environment that already has a backend is refused: join and a second attach throw
  // logic_error, and place throws invalid_argument. The strict mock shows that none of these touch
  // the backend.
  EXPECT_THROW(air.join(env), std::logic_error);
  EXPECT_THROW(air.place(env, {0, 0}), std::invalid_argument);
  EXPECT_THROW(Adapter::attach(env, std::make_shared<MockBackend>()), std::logic_error);

  // The expectation is set before reset, because dropping the only reference to the manager is
  // what triggers removeCentralManager(3).
  EXPECT_CALL(*backend, removeCentralManager(3u));
  central.reset();
  // This expectation is met only at scope end, when the world tears down the environment.
  EXPECT_CALL(*backend, removeDevice(7u));  // when the environment goes
}

}  // namespace
}  // namespace veltrana::platform::bluetooth
