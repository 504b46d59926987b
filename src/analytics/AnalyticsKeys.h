#pragma once

#include <optional>
#include <string_view>

namespace veltrana::analytics {

/// The user-defaults entry of the records (day key -> counters).
inline constexpr const char* kRecordsKey = "recordsKey";
/// The user-defaults entry of the last upload's date.
inline constexpr const char* kLastUpdateKey = "lastUpdateKey";

/// The keys of a report's JSON (Analytics::Payload), in the order it writes them.
enum class PayloadCodingKey { timestamp, deviceType, info };
/// The key's text: "timestamp", "deviceType" or "info".
std::string_view stringValue(PayloadCodingKey key);
/// The key written exactly as `text`, or nothing.
std::optional<PayloadCodingKey> makePayloadCodingKey(std::string_view text);

}  // namespace veltrana::analytics
