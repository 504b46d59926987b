#pragma once

// A fault soak of the whole kit: many facades on one simulated air, a stream
// of direct, mesh and broadcast messages from random senders, and random
// faults of the air (cut links, failed writes, lost acknowledgements, stalled
// ATT servers, power cycles, moved devices). Seeded and deterministic on the
// simulated runtime; free of GoogleTest so that both the soak program and the
// short soak of the test suite run it.
//
// The oracle. The engine keeps the history of the air's topology: which
// pairs of devices can hear each other (in range or explicitly linked, not
// cut), for each device the spans in which a fault impairs it (powered off,
// ATT server stalled), and for each connection given a failed write or a lost
// acknowledgement the span from that fault until the central has lost the
// peer to it (the central's next write on it, whenever that comes, consumes
// it). A pair is *steady* over a window when it could hear each other and
// neither it nor an end was impaired, for the whole window, which starts
// `settleTime` before the send
// (the time a link needs to be found and admitted again) and ends at the
// send plus `deliveryBound`. A message's receiver *stayed reachable* when a
// path of steady pairs joined sender and receiver over that window; for a
// direct message to a user the sender had admitted, which goes over that one
// link, when their own pair stayed steady. Then:
//   - a direct message to a neighbour whose pair stayed steady, and a mesh or
//     broadcast message to a user that stayed reachable, must be delivered
//     exactly once within `deliveryBound` ("lost" otherwise, a failure);
//   - no message is ever delivered twice to one user (a failure);
//   - every send whose sender kept a steady neighbour over the window (for a
//     direct message: its receiver) must be reported sent within
//     `deliveryBound` (a stuck send otherwise, a failure); the kit has no
//     failure report for sends;
// The topology keeps every device at three links at most, since a device
// with four or more admitted users hands a mesh or broadcast message to half
// of them at random, and offers it to the others only when it admits a new
// user. A mesh or broadcast send made while the sender still counts four or
// more users (a neighbour that moved away and is not yet noticed) is exempt
// from the two rules above: its misses are counted as "lost: relay".
//   - the kit's stores and the runtime's queues must not grow with the
//     message count (sampled at every tenth of the traffic);
//   - once the traffic has stopped and the last fault has healed, the
//     runtime's queued tasks come back to their idle level (what they were
//     before the traffic) within `drainBound`, and then every device
//     delivers a direct message to each neighbour it hears within
//     `deliveryBound` (no transfer queue is left stuck). A pair whose armed
//     fault had not gone off by the end is impaired: the message's own write
//     sets the fault off and the link drops with it, so for that pair the
//     message is sent again once the two have admitted each other again,
//     and that one is held to the bound.
// Heavy traffic (`heavy`): more than the links carry, so mesh and broadcast
// messages may come late or, when a neighbour's queue is full, not at all;
// their misses and missing sent reports are counted, not failures. Direct
// messages over steady one-hop links stay bound by the rules above, and so
// does the drain.
// Every other message that did not arrive is counted as lost with its reason
// (receiver unreachable, sender isolated, send refused), not as a failure.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace veltrana::soak {

/// What one soak run does.
struct SoakOptions {
  std::size_t devices = 10;
  std::size_t messages = 500;
  std::uint64_t seed = 1;
  /// Faults per device per virtual minute (0: none).
  double faultRate = 0.2;
  /// Mean virtual time between two sends, in seconds (exponentially spread).
  double sendInterval = 0.5;
  /// How long after a send its delivery and sent report may take (virtual s).
  double deliveryBound = 60;
  /// How long a pair must have been steady before a send for the send to
  /// count on it (discovery, connection and admission take a few seconds).
  double settleTime = 20;
  /// Traffic heavier than the links carry (see the oracle above).
  bool heavy = false;
  /// How long after the last send and the last healed fault the runtime's
  /// queued tasks may take to come back to their idle level (virtual s).
  double drainBound = 120;
  /// Arms a failed write on every connection once the traffic and its bounds
  /// have ended, before the drain's probes: every pair is then impaired, as
  /// a run whose last write faults had not gone off.
  bool armWritesAtEnd = false;
  /// Prints progress to stderr.
  bool verbose = false;
};

/// The outcome of one soak run.
struct SoakReport {
  struct ModeRow {
    std::size_t sent = 0;              // sends accepted by the kit
    std::size_t expected = 0;          // deliveries the oracle requires
    std::size_t delivered = 0;         // required deliveries that happened, once
    std::size_t extraDelivered = 0;    // deliveries the oracle did not require
    std::size_t duplicates = 0;        // deliveries beyond the first to one user
    std::size_t lostRequired = 0;      // required deliveries that did not happen
    std::size_t lostUnreachable = 0;   // receiver not reachable over the window
    std::size_t lostPartialRelay = 0;  // reachable, but the sender had 4+ users admitted

    std::size_t refused = 0;            // sends the kit refused (thrown)
    std::size_t reportedSent = 0;       // sends reported sent within the bound
    std::size_t unreportedExcused = 0;  // unreported, sender had no steady neighbour
    std::size_t stuck = 0;              // unreported although the sender had one
  };
  std::map<std::string, ModeRow> modes;  // "p2p", "mesh", "broadcast"
  std::size_t faults = 0;
  std::map<std::string, std::size_t> faultsByKind;
  /// Samples taken at every tenth of the traffic.
  std::vector<std::size_t> maxStoredItems;  // largest keychain of any device
  std::vector<std::size_t> pendingTasks;    // the runtime's queued tasks
  /// Virtual seconds from the delivery of each required direct message
  /// over a steady link, in send order.
  std::vector<double> p2pLatencies;
  /// Queued tasks before the traffic (the idle level), and the virtual
  /// seconds the kit took to come back to it after the traffic and the
  /// faults (negative: not within drainBound), with what was left then.
  std::size_t idleTasks = 0;
  double drainSeconds = -1;
  std::size_t tasksAfterDrain = 0;
  double virtualSeconds = 0;
  double wallSeconds = 0;
  std::size_t peakRssKiB = 0;
  /// One line per failure of the oracle (empty when the run passed).
  std::vector<std::string> failures;

  bool passed() const { return failures.empty(); }
  /// The summary table.
  std::string table() const;
};

/// Runs one soak. Throws std::invalid_argument for fewer than two devices.
SoakReport runSoak(const SoakOptions& options);

}  // namespace veltrana::soak
