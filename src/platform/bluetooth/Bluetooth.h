#pragma once

// The Bluetooth LE layer of the platform, in namespace
// veltrana::platform::bluetooth: a central/peripheral API in the manner of
// the mobile platform's, over a simulated radio medium.
//
// - CentralManager: scans, connects, and hands out remote Peripheral objects
//   (discover services and characteristics, subscribe, write with response,
//   read, maximumWriteValueLength).
// - PeripheralManager: publishes MutableService / MutableCharacteristic
//   objects, advertises, answers AttRequest reads and writes, notifies
//   subscribed Central objects (updateValue with transmit-queue back-pressure).
// - Delegates are held weakly and called on the device's main queue
//   (Environment::mainQueue()), never under a lock of this layer.
//
// The medium itself and its test controls (positions, links, power,
// authorisation, faults, MTU, timing) are class Air, in its own header
// "platform/bluetooth/Air.h", which tests and simulators include; an app
// stages the air through its public part, SimulatedAir. An environment that
// was never placed on an air uses Air::shared().
//
// Typical test set-up (with Air.h):
//   Air air;
//   air.place(envA, {0, 0});
//   air.place(envB, {3, 0});
//   auto central = CentralManager::make(envA, delegate, ManagerOptions{false});
//   ... runtime.advance(...) ...

#include "platform/bluetooth/BluetoothTypes.h"     // IWYU pragma: export
#include "platform/bluetooth/BluetoothUuid.h"      // IWYU pragma: export
#include "platform/bluetooth/CentralManager.h"     // IWYU pragma: export
#include "platform/bluetooth/Gatt.h"               // IWYU pragma: export
#include "platform/bluetooth/Peripheral.h"         // IWYU pragma: export
#include "platform/bluetooth/PeripheralManager.h"  // IWYU pragma: export
