#pragma once

#include <optional>

namespace veltrana::analytics {

/// The message events counted per day. The raw value is the index of the
/// event's counter in a day's list.
enum class AnalyticsEvent : int {
  directMessageSent = 0,
  directMessageReceived = 1,
  meshMessageSent = 2,
  meshMessageReceived = 3,
  broadcastMessageSent = 4,
  broadcastMessageReceived = 5,
};

constexpr int rawValue(AnalyticsEvent event) { return static_cast<int>(event); }

/// The event with this raw value (0 to 5), or nothing.
constexpr std::optional<AnalyticsEvent> makeAnalyticsEvent(int raw) {
  if (raw < 0 || raw > 5) return std::nullopt;
  return static_cast<AnalyticsEvent>(raw);
}

}  // namespace veltrana::analytics
