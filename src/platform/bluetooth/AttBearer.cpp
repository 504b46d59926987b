/*
 * Computes the timing of one connection's ATT traffic. The bearer keeps an anchor, a connection
 * interval and an epoch, and derives each event's time from them plus a deterministic jitter. It
 * hands out events so that client requests advance one event at a time, while packets toward the
 * client fill each event up to a packet budget. AttCost turns value lengths into the exchange
 * counts that callers pass to sendRequest and sendResponse.
 */
#include "platform/bluetooth/AttBearer.h"

#include <algorithm>

namespace veltrana::platform::bluetooth {
namespace {

// Deterministic bit scrambling of a 64-bit value: the same input always gives the same output, so
// jitter can be reproduced from the seed.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

std::size_t AttCost::write(std::size_t length, int mtu) {
  // With MTU 23, a single write holds 20 bytes; 50 bytes take prepared writes of 18, so
  // ceil(50/18) = 3, plus 1 execute, gives 4.
  auto single = static_cast<std::size_t>(mtu - 3);
  if (length <= single) return 1;
  auto prepared = static_cast<std::size_t>(mtu - 5);
  return (length + prepared - 1) / prepared + 1;
}

std::size_t AttCost::read(std::size_t length, int mtu) {
  // With MTU 23, each response carries 22 bytes: 21 bytes cost 1 exchange, 22 cost 2, and 44 cost
  // 3.
  return length / static_cast<std::size_t>(mtu - 1) + 1;
}

AttBearer::AttBearer(int mtu, LinkTiming timing, std::size_t packetsPerEvent, std::uint64_t seed,
                     Duration start)
    : mtu_(mtu),
      timing_(timing),
      packetsPerEvent_(std::max<std::size_t>(packetsPerEvent, 1)),
      seed_(seed),
      anchor_(start) {
  // Flooring the interval at 1 µs keeps the division in eventAtOrAfter nonzero and makes
  // successive events advance.
  if (timing_.connectionInterval <= Duration::zero())
    timing_.connectionInterval = std::chrono::microseconds(1);
}

void AttBearer::setTiming(LinkTiming timing, Duration now) {
  timing_ = timing;
  if (timing_.connectionInterval <= Duration::zero())
    timing_.connectionInterval = std::chrono::microseconds(1);
  // Event numbering restarts at now, and the new epoch changes every later jitter draw.
  anchor_ = now;
  ++epoch_;
}

Duration AttBearer::jitterOf(std::uint64_t event) const {
  // Below one interval, so that events never overtake each other.
  auto bound = std::min(timing_.jitter, timing_.connectionInterval - std::chrono::microseconds(1));
  auto range = std::chrono::duration_cast<std::chrono::microseconds>(bound).count();
  if (range <= 0) return Duration::zero();
  // The seed, the epoch and the event index all feed the draw, which falls in [0, range].
  auto draw = mix(seed_ ^ mix(epoch_ ^ mix(event))) % static_cast<std::uint64_t>(range + 1);
  return std::chrono::microseconds(static_cast<std::int64_t>(draw));
}

Duration AttBearer::eventTime(std::uint64_t event) const {
  return anchor_ + timing_.connectionInterval * static_cast<std::int64_t>(event) + jitterOf(event);
}

Duration AttBearer::eventAtOrAfter(Duration t) const {
  // Starts from floor((t - anchor) / interval), then steps forward, since jitter can place event n
  // before t. For example, with an interval of 1000 µs, anchor 0 and t = 2500, event 2 falls at
  // 2000 plus jitter and is kept only if that reaches 2500; otherwise event 3 is used.
  std::uint64_t n = t <= anchor_ ? 0 : static_cast<std::uint64_t>((t - anchor_) / timing_.connectionInterval);
  while (eventTime(n) < t) ++n;
  return eventTime(n);
}

Duration AttBearer::sendRequest(Duration now, std::size_t exchanges) {
  // A new request goes strictly after the previous request's event, so there is at most one
  // request per event.
  Duration from = lastRequest_ ? std::max(now, *lastRequest_ + std::chrono::microseconds(1)) : now;
  Duration event = eventAtOrAfter(from);
  for (std::size_t i = 1; i < exchanges; ++i) event = eventAfter(event);
  lastRequest_ = event;
  // A request of zero exchanges still counts as one.
  exchanges_ += std::max<std::size_t>(exchanges, 1);
  return event;
}

Duration AttBearer::packetToClient(Duration now) {
  Duration event = eventAtOrAfter(now);
  // A packet joins the latest event already used toward the client until packetsPerEvent packets
  // fill it, then moves to the next event.
  if (lastToClient_ && event <= *lastToClient_) {
    event = *lastToClient_;
    if (usedInLast_ >= packetsPerEvent_) {
      event = eventAfter(event);
      usedInLast_ = 0;
    }
  } else {
    usedInLast_ = 0;
  }
  ++usedInLast_;
  lastToClient_ = event;
  return event;
}

Duration AttBearer::sendResponse(Duration now, std::size_t blobs) {
  Duration event = packetToClient(now);
  // Each read blob takes its own following event, and the request's next event is pushed past
  // them.
  for (std::size_t i = 0; i < blobs; ++i) {
    event = eventAfter(event);
    lastToClient_ = event;
    usedInLast_ = 1;
  }
  if (blobs > 0) lastRequest_ = std::max(lastRequest_.value_or(event), event);
  exchanges_ += blobs;
  return event;
}

Duration AttBearer::sendNotification(Duration now) {
  return packetToClient(now);
}

}  // namespace veltrana::platform::bluetooth
