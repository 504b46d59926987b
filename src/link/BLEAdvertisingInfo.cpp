/*
 * Parses and builds advertising strings. make decodes the base-85 text and checks the header and
 * length before splitting the header into version and device type. makeAdvertisingString writes
 * the kit's fixed header in front of the user id.
 */
#include "link/BLEAdvertisingInfo.h"

#include <algorithm>

#include "storage/Base85.h"

namespace veltrana {

std::optional<BLEAdvertisingInfo> BLEAdvertisingInfo::make(std::string_view advertisingString) {
  const std::optional<Bytes> record = base85Decoded(advertisingString);
  if (!record || record->empty()) return std::nullopt;
  const std::uint8_t header = (*record)[0];
  // Header 0x11 gives version 1 and iOS; from 0x20 up, the high nibble would be 2 or more, which
  // no DeviceType names.
  if (header >= 0x20) return std::nullopt;
  // One header byte plus the 16 id bytes; only those are read.
  if (record->size() < 17) return std::nullopt;
  Uuid::Storage id{};
  std::copy_n(record->begin() + 1, id.size(), id.begin());
  return BLEAdvertisingInfo{Uuid(id), static_cast<std::uint8_t>(header & 0x0F),
                            static_cast<DeviceType>(header >> 4)};
}

std::string makeAdvertisingString(const Uuid& userID) {
  Bytes record;
  record.reserve(17);
  record.push_back(kAdvertisingRecordHeader);
  record.insert(record.end(), userID.bytes().begin(), userID.bytes().end());
  // Never empty input, so the encoder always answers.
  return *base85EncodedString(record);
}

}  // namespace veltrana
