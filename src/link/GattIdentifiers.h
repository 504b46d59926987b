#pragma once

// The GATT identifiers of the link, derived from a base UUID so that every
// device configured with the same base publishes and looks for the same
// service and characteristic:
//   service         = first 16 bytes of SHA-256(base)
//   characteristic  = first 16 bytes of SHA-256("CHARACTERISTIC" + base)
//   auxiliary       = the 16-bit service identifier made of the base's bytes 2 and 3
// The digest bytes become the identifier unchanged (no version or variant
// bits are set).
//
// Pure functions: safe on any thread.

#include <memory>
#include <vector>

#include "platform/bluetooth/BluetoothUuid.h"
#include "platform/bluetooth/Gatt.h"
#include "veltrana/platform/types/Bytes.h"
#include "veltrana/platform/types/Uuid.h"

namespace veltrana {

/// The 16 bytes of a UUID in the order of its text form (byte 0 is the first
/// two hexadecimal digits).
Bytes byteArray(const Uuid& uuid);

/// The UUID made of the first 16 bytes of the SHA-256 digest of the parts,
/// concatenated in order (no parts: the digest of zero bytes).
Uuid uuidSha256Of(const std::vector<Bytes>& parts);

/// The kit's primary service identifier for this base.
platform::bluetooth::BluetoothUuid makeServiceUUID(const Uuid& baseUUID);
/// The transfer characteristic's identifier for this base.
platform::bluetooth::BluetoothUuid makeCharacteristicUUID(const Uuid& baseUUID);
/// The auxiliary 16-bit service identifier 0xXXYY, XX and YY being bytes 2
/// and 3 of the base.
platform::bluetooth::BluetoothUuid makeAuxiliaryServiceUUID(const Uuid& baseUUID);

/// The identifiers and the two published GATT objects of one link, made once
/// from its base UUID and only read afterwards.
struct GattIdentifiers {
  explicit GattIdentifiers(const Uuid& baseUUID);

  platform::bluetooth::BluetoothUuid serviceCBUUID;
  platform::bluetooth::BluetoothUuid auxiliaryServiceCBUUID;
  platform::bluetooth::BluetoothUuid characteristicCBUUID;
  /// What scanning and service discovery look for: [service, auxiliary].
  std::vector<platform::bluetooth::BluetoothUuid> listeningServiceUUIDs;
  /// The one published characteristic: read, write and notify (0x1A),
  /// readable and writeable, no fixed value.
  std::shared_ptr<platform::bluetooth::MutableCharacteristic> peripheralCharacteristic;
  /// The one published primary service, holding peripheralCharacteristic.
  std::shared_ptr<platform::bluetooth::MutableService> peripheralTransferService;
};

}  // namespace veltrana
