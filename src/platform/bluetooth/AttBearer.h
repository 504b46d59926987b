#pragma once

// The timing of one connection's ATT bearer: when its connection events come,
// which event each request, response and notification travels in, and how many
// exchanges a value costs. Internal to the Bluetooth layer; pure arithmetic,
// no lock of its own (the air's lock guards each bearer).

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/bluetooth/BluetoothTypes.h"

namespace veltrana::platform::bluetooth {

/// The longest attribute value ATT carries (a long write or a long read).
inline constexpr std::size_t kMaximumAttributeValueLength = 512;

/// What the ATT protocol makes a value cost, in request/response exchanges.
struct AttCost {
  /// A write with response of `length` bytes: one write request when it fits
  /// in MTU - 3, otherwise prepared writes of MTU - 5 bytes each and an execute.
  static std::size_t write(std::size_t length, int mtu);
  /// A read of a `length`-byte value: one read response carries MTU - 1
  /// bytes; while a response comes back full the client asks for the rest
  /// with a read blob, so a value of exactly MTU - 1 bytes costs two exchanges.
  static std::size_t read(std::size_t length, int mtu);
  /// Extra exchanges (read blobs) after the first read response.
  static std::size_t readBlobs(std::size_t length, int mtu) { return read(length, mtu) - 1; }
};

/// The connection events of one connection and what each carries.
///
/// Event n of the current spacing comes at anchor + n * interval plus a jitter
/// below one interval, drawn from the bearer's own seed (so the radio's timing
/// does not depend on randomness drawn elsewhere), so events stay in order.
/// A client request takes one event (the next one after the previous
/// request's), and its response can travel in the same event when the server
/// answers at once: one exchange per connection event. Packets toward the
/// client (responses and notifications) share each event's packet budget.
class AttBearer {
 public:
  AttBearer(int mtu, LinkTiming timing, std::size_t packetsPerEvent, std::uint64_t seed, Duration start);

  int mtu() const { return mtu_; }
  const LinkTiming& timing() const { return timing_; }
  /// Exchanges carried so far (the MTU exchange included).
  std::uint64_t exchanges() const { return exchanges_; }

  /// A new timing from `now` on (a connection parameter update).
  void setTiming(LinkTiming timing, Duration now);

  /// The time of the first connection event at or after `t`.
  Duration eventAtOrAfter(Duration t) const;
  Duration eventAfter(Duration t) const { return eventAtOrAfter(t + std::chrono::microseconds(1)); }

  /// Reserves the `exchanges` events of a client request issued at `now`
  /// (each prepared write's response comes from the server's stack in its own
  /// event); answers the time of the last, when the server has the whole request.
  Duration sendRequest(Duration now, std::size_t exchanges);
  /// Reserves the event of a response answered at `now`, then `blobs` more
  /// exchanges (read blobs); answers the time the client has the whole value.
  Duration sendResponse(Duration now, std::size_t blobs);
  /// Reserves a place for a notification sent at `now` and answers its time.
  Duration sendNotification(Duration now);

 private:
  Duration jitterOf(std::uint64_t event) const;
  Duration eventTime(std::uint64_t event) const;
  Duration packetToClient(Duration now);

  int mtu_;
  LinkTiming timing_;
  std::size_t packetsPerEvent_;
  std::uint64_t seed_;
  Duration anchor_;
  std::uint64_t epoch_ = 0;
  std::optional<Duration> lastRequest_;   // the event of the latest client request
  std::optional<Duration> lastToClient_;  // the event of the latest packet toward the client
  std::size_t usedInLast_ = 0;            // packets toward the client in that event
  std::uint64_t exchanges_ = 0;
};

}  // namespace veltrana::platform::bluetooth
