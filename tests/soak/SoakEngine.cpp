#include "SoakEngine.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

#include "platform/bluetooth/Air.h"
#include "platform/keychain/Keychain.h"
#include "support/SimulatedWorld.h"
#include "veltrana/Veltrana.h"

namespace veltrana::soak {
namespace {

constexpr double kForever = std::numeric_limits<double>::infinity();
/// A relay hands a message to every neighbour when it has fewer than four, to
/// half of them otherwise; at most three links keep delivery certain.
constexpr std::size_t kMaxDegree = 3;
constexpr const char* kModeNames[] = {"p2p", "mesh", "broadcast"};

struct Interval {
  double from;
  double to;  // kForever while open
  bool overlaps(double a, double b) const { return from <= b && a <= to; }
};

/// Spans in which something was wrong, the last one possibly open.
struct History {
  std::vector<Interval> bad;
  bool isBad() const { return !bad.empty() && bad.back().to == kForever; }
  void open(double at) {
    if (!isBad()) bad.push_back({at, kForever});
  }
  void close(double at) {
    if (isBad()) bad.back().to = at;
  }
  /// Adds a closed span (faults of a known length may overlap).
  void add(double from, double to) { bad.push_back({from, to}); }
  bool clear(double a, double b) const {
    return std::none_of(bad.begin(), bad.end(), [&](const Interval& i) { return i.overlaps(a, b); });
  }
};

struct Message {
  std::size_t index = 0;
  std::size_t sender = 0;
  std::optional<std::size_t> receiver;  // none for a broadcast
  int mode = 0;
  double sentAt = 0;
  std::vector<std::size_t> admitted;  // the sender's admitted users at the send
  bool direct = false;                // a direct message to a user the sender had admitted
  std::optional<Uuid> id;             // none when the kit refused the send
  std::optional<double> reportedAt;
};

class Soak;

/// The app of one device: hands every report to the soak with its device.
class SoakApp final : public VeltranaDelegate {
 public:
  SoakApp(Soak& soak, std::size_t device) : soak_(soak), device_(device) {}
  void veltranaDidStart(const Uuid&) override {}
  void veltranaDidFailToStart(const VeltranaError&) override {}
  void veltranaDidStop() override {}
  void veltranaDidFailToStop(const VeltranaError&) override {}
  void veltranaDidDestroySession() override {}
  void veltranaDidFailToDestroySession(const VeltranaError&) override {}
  void veltranaDidConnect(const Uuid&) override {}
  void veltranaDidDisconnect(const Uuid&) override {}
  void veltranaDidEstablishSecureConnection(const Uuid&) override {}
  void veltranaDidFailToEstablishSecureConnection(const Uuid&, const VeltranaError&) override {}
  void veltranaDidSendMessage(const Uuid& with) override;
  void veltranaDidFailSendingMessage(const Uuid&, const VeltranaError&) override {}
  void veltranaDidReceiveData(const Bytes& data, const Uuid&, const TransmissionMode&) override;

 private:
  Soak& soak_;
  std::size_t device_;
};

std::size_t peakRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

class Soak {
 public:
  explicit Soak(const SoakOptions& options)
      : options_(options), random_(options.seed), world_(options.seed), air_(airOptions()) {
    if (options.devices < 2) throw std::invalid_argument("a soak needs at least two devices");
  }

  SoakReport run();

  void reportSent(std::size_t, const Uuid& id) { sentReports_.emplace(id, now()); }
  void reportReceived(std::size_t device, const Bytes& data) {
    const std::string text(data.begin(), data.end());
    if (text.rfind("probe ", 0) == 0) {
      probesDelivered_.insert({std::stoul(text.substr(6)), device});
      return;
    }
    if (text.rfind("soak ", 0) != 0) return;
    const std::size_t index = std::stoul(text.substr(5));
    deliveries_[{index, device}].push_back(now());
  }

 private:
  static platform::bluetooth::AirOptions airOptions() { return {}; }
  double now() { return std::chrono::duration<double>(world_.runtime().elapsed()).count(); }
  double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(random_); }
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
  double exponential(double mean) { return std::exponential_distribution<double>(1.0 / mean)(random_); }

  // Topology: what the air lets hear, mirrored.
  std::pair<std::size_t, std::size_t> key(std::size_t a, std::size_t b) const {
    return {std::min(a, b), std::max(a, b)};
  }
  bool hears(std::size_t a, std::size_t b) const {
    return links_.contains(key(a, b)) && !cuts_.contains(key(a, b));
  }
  /// Links, cut or not.
  std::size_t degree(std::size_t a) const {
    std::size_t d = 0;
    for (std::size_t b = 0; b < options_.devices; ++b) d += b != a && links_.contains(key(a, b));
    return d;
  }
  bool canLink(std::size_t a, std::size_t b) const {
    return a != b && !links_.contains(key(a, b)) && degree(a) < kMaxDegree && degree(b) < kMaxDegree;
  }
  bool connected() const;
  /// Brings the pair histories up to date with the mirrored topology.
  void recordTopology(std::size_t device);
  void place();

  // Faults.
  void injectFault();
  void at(double time, std::function<void()> action) {
    actions_.push({time, sequence_++, std::move(action)});
  }

  // Traffic.
  void sendOne(std::size_t index);

  // Oracle.
  bool steady(std::size_t a, std::size_t b, double from, double to) const {
    auto it = pairs_.find(key(a, b));
    return it != pairs_.end() && it->second.clear(from, to) && devices_[a].clear(from, to) &&
           devices_[b].clear(from, to);
  }
  /// Breadth first over the steady pairs: each reachable device's parent.
  std::vector<std::optional<std::size_t>> reachable(std::size_t from, double a, double b) const;
  void sample(SoakReport& report);
  void evaluate(SoakReport& report);
  /// After the traffic: waits for the queued tasks to come back to the idle
  /// level, then has every device send a direct message to each neighbour.
  void checkDrain(SoakReport& report, double quietSince);

  struct Action {
    double time;
    std::uint64_t sequence;
    std::function<void()> action;
    bool operator>(const Action& other) const {
      return time != other.time ? time > other.time : sequence > other.sequence;
    }
  };

  SoakOptions options_;
  std::mt19937_64 random_;
  testing::SimulatedWorld world_;
  platform::bluetooth::Air air_;
  std::set<std::pair<std::size_t, std::size_t>> links_;           // what the air links
  std::set<std::pair<std::size_t, std::size_t>> cuts_;            // links cut for a while
  std::map<std::pair<std::size_t, std::size_t>, History> pairs_;  // not hearing each other
  std::vector<History> devices_;                                  // impaired by a fault
  std::vector<platform::Environment*> envs_;
  std::vector<Uuid> users_;
  std::vector<std::shared_ptr<SoakApp>> apps_;
  std::vector<std::unique_ptr<Veltrana>> kits_;
  std::vector<bool> poweredOff_;
  std::vector<bool> stalled_;
  std::priority_queue<Action, std::vector<Action>, std::greater<>> actions_;
  std::uint64_t sequence_ = 0;
  std::vector<Message> messages_;
  std::map<Uuid, double> sentReports_;
  std::map<std::pair<std::size_t, std::size_t>, std::vector<double>> deliveries_;
  std::set<std::pair<std::size_t, std::size_t>> probesDelivered_;  // (sender, receiver)
  std::map<std::string, std::size_t> faultsByKind_;
  std::size_t faults_ = 0;
  /// A failed write or lost acknowledgement set on a connection: consumed by
  /// the central's next write on it, whenever that comes (a device that
  /// relays nothing writes only its own messages), and seen when the central
  /// loses the peer.
  struct Armed {
    std::size_t central;
    std::size_t peripheral;
    double since;
    bool admitted = false;  // the central has held the peer since the arming
  };
  std::vector<Armed> armed_;
  /// The pairs whose armed fault had not gone off when the traffic and its
  /// bounds ended (impaired for good): the drain's probe sets it off.
  std::set<std::pair<std::size_t, std::size_t>> armedAtEnd_;
  /// Impairs each armed pair whose fault has gone off, from its arming until
  /// `settleTime` after the loss; or for good at the end of the run.
  void checkArmed(bool end);
  /// Arms a failed write on every connection (SoakOptions::armWritesAtEnd).
  void armEveryWrite();
  /// Whether `a` has admitted `b` and `b` has admitted `a`.
  bool admittedBothWays(std::size_t a, std::size_t b) const;
};

void SoakApp::veltranaDidSendMessage(const Uuid& with) {
  soak_.reportSent(device_, with);
}
void SoakApp::veltranaDidReceiveData(const Bytes& data, const Uuid&, const TransmissionMode&) {
  soak_.reportReceived(device_, data);
}

bool Soak::connected() const {
  std::vector<bool> seen(options_.devices, false);
  std::vector<std::size_t> stack{0};
  seen[0] = true;
  std::size_t count = 1;
  while (!stack.empty()) {
    const std::size_t a = stack.back();
    stack.pop_back();
    for (std::size_t b = 0; b < options_.devices; ++b) {
      if (!seen[b] && links_.contains(key(a, b))) {
        seen[b] = true;
        ++count;
        stack.push_back(b);
      }
    }
  }
  return count == options_.devices;
}

void Soak::recordTopology(std::size_t device) {
  const double t = now();
  for (std::size_t b = 0; b < options_.devices; ++b) {
    if (b == device) continue;
    auto& history = pairs_[key(device, b)];
    if (hears(device, b)) {
      history.close(t);
    } else {
      history.open(t);
    }
  }
}

// A random tree (each device linked to an earlier one) and a few more links,
// every device with at most kMaxDegree links.
void Soak::place() {
  for (std::size_t d = 1; d < options_.devices; ++d) {
    std::size_t to;
    do {
      to = pick(d);
    } while (degree(to) >= kMaxDegree);
    links_.insert(key(d, to));
  }
  for (std::size_t extra = 0; extra < options_.devices / 5; ++extra) {
    const std::size_t a = pick(options_.devices);
    const std::size_t b = pick(options_.devices);
    if (canLink(a, b)) links_.insert(key(a, b));
  }
  for (std::size_t a = 0; a < options_.devices; ++a) {
    for (std::size_t b = a + 1; b < options_.devices; ++b) {
      if (!hears(a, b))
        pairs_[{a, b}].bad.push_back({-kForever, kForever});
      else
        pairs_[{a, b}];
    }
  }
}

void Soak::injectFault() {
  static constexpr const char* kKinds[] = {"link cut",     "failed write", "lost acknowledgement",
                                           "stalled peer", "power cycle",  "device moved"};
  const std::size_t kind = pick(6);
  const std::size_t d = pick(options_.devices);
  const double t = now();
  const double transactionTimeout = std::chrono::duration<double>(air_.options().transactionTimeout).count();
  const double supervision = std::chrono::duration<double>(air_.options().supervisionTimeout).count();
  switch (kind) {
    case 0: {  // cut one link the device has, restore it later
      std::vector<std::size_t> neighbours;
      for (std::size_t b = 0; b < options_.devices; ++b) {
        if (b != d && hears(d, b)) neighbours.push_back(b);
      }
      if (neighbours.empty()) return;
      const std::size_t b = neighbours[pick(neighbours.size())];
      air_.cutLink(*envs_[d], *envs_[b]);
      cuts_.insert(key(d, b));
      recordTopology(d);
      at(t + uniform(5, 30), [this, d, b] {
        cuts_.erase(key(d, b));
        if (links_.contains(key(d, b))) air_.addLink(*envs_[d], *envs_[b]);  // unless moved apart
        recordTopology(d);
      });
      break;
    }
    case 1:    // on one connection the device is the central (the writer) of,
    case 2: {  // which stays impaired until the fault has been consumed
      if (poweredOff_[d]) return;
      std::vector<std::size_t> peripherals;
      for (std::size_t b = 0; b < options_.devices; ++b) {
        if (b != d && hears(d, b) && users_[d].toLowerString() > users_[b].toLowerString()) {
          peripherals.push_back(b);
        }
      }
      if (peripherals.empty()) return;
      const std::size_t b = peripherals[pick(peripherals.size())];
      if (kind == 1) {
        air_.failNextWrite(*envs_[d], *envs_[b]);
      } else {
        air_.dropNextWriteAcknowledgement(*envs_[d], *envs_[b]);
      }
      armed_.push_back({d, b, t});
      break;
    }
    case 3: {
      if (stalled_[d] || poweredOff_[d]) return;
      const double length = uniform(5, 40);
      air_.stallAttServer(*envs_[d], true);
      stalled_[d] = true;
      devices_[d].add(t, t + length + transactionTimeout + supervision);
      at(t + length, [this, d] {
        air_.stallAttServer(*envs_[d], false);
        stalled_[d] = false;
      });
      break;
    }
    case 4: {
      if (poweredOff_[d]) return;
      const double length = uniform(2, 20);
      air_.setPower(*envs_[d], false);
      poweredOff_[d] = true;
      devices_[d].add(t, t + length);
      at(t + length, [this, d] {
        air_.setPower(*envs_[d], true);
        poweredOff_[d] = false;
      });
      break;
    }
    case 5: {  // leaves its links for one or two new ones, the topology staying connected
      const auto was = links_;
      bool moved = false;
      for (int attempt = 0; attempt < 20 && !moved; ++attempt) {
        links_ = was;
        std::erase_if(links_, [d](const auto& link) { return link.first == d || link.second == d; });
        const std::size_t count = 1 + pick(2);
        for (std::size_t n = 0; n < count; ++n) {
          const std::size_t b = pick(options_.devices);
          if (canLink(d, b)) links_.insert(key(d, b));
        }
        moved = degree(d) > 0 && connected();
      }
      if (!moved) {
        links_ = was;
        return;
      }
      for (std::size_t b = 0; b < options_.devices; ++b) {
        if (b == d) continue;
        const bool before = was.contains(key(d, b)), after = links_.contains(key(d, b));
        if (before && !after) air_.cutLink(*envs_[d], *envs_[b]);
        if (after && !before && !cuts_.contains(key(d, b))) air_.addLink(*envs_[d], *envs_[b]);
      }
      recordTopology(d);
      break;
    }
  }
  ++faults_;
  ++faultsByKind_[kKinds[kind]];
  if (options_.verbose) {
    std::cerr << "soak: " << t << " s: " << kKinds[kind] << " at device " << d << ", now linked to";
    for (std::size_t b = 0; b < options_.devices; ++b) {
      if (b != d && hears(d, b)) std::cerr << " " << b;
    }
    std::cerr << "\n";
  }
}

void Soak::sendOne(std::size_t index) {
  Message m;
  m.index = index;
  m.mode = static_cast<int>(index % 3);
  m.sender = pick(options_.devices);
  m.sentAt = now();
  auto& kit = *kits_[m.sender];
  if (auto peers = kit.connectedPeers()) {
    for (const Uuid& peer : *peers) {
      auto it = std::find(users_.begin(), users_.end(), peer);
      if (it != users_.end()) m.admitted.push_back(static_cast<std::size_t>(it - users_.begin()));
    }
  }
  if (m.mode == 0) {
    // Direct to a user the sender has admitted when there is one.
    auto peers = kit.connectedPeers();
    std::vector<std::size_t> candidates;
    if (peers) {
      for (const Uuid& peer : *peers) {
        auto it = std::find(users_.begin(), users_.end(), peer);
        if (it != users_.end()) candidates.push_back(static_cast<std::size_t>(it - users_.begin()));
      }
    }
    m.direct = !candidates.empty();
    if (candidates.empty()) {
      std::size_t r = pick(options_.devices - 1);
      candidates.push_back(r >= m.sender ? r + 1 : r);
    }
    m.receiver = candidates[pick(candidates.size())];
  } else if (m.mode == 1) {
    std::size_t r = pick(options_.devices - 1);
    m.receiver = r >= m.sender ? r + 1 : r;
  }
  const std::string text = "soak " + std::to_string(index);
  const Bytes data(text.begin(), text.end());
  try {
    const TransmissionMode mode = m.mode == 0   ? TransmissionMode::p2p(users_[*m.receiver])
                                  : m.mode == 1 ? TransmissionMode::mesh(users_[*m.receiver])
                                                : TransmissionMode::broadcast(users_[m.sender]);
    m.id = kit.send(data, mode);
  } catch (const std::exception&) {
    // Refused at once (powered off, not started, ...): counted, not a failure.
  }
  messages_.push_back(m);
}

void Soak::checkArmed(bool end) {
  std::erase_if(armed_, [&](Armed& a) {
    const auto peers = kits_[a.central]->connectedPeers();
    const bool held = peers && std::find(peers->begin(), peers->end(), users_[a.peripheral]) != peers->end();
    const bool lost = a.admitted && !held;
    a.admitted = a.admitted || held;
    if (!lost && !end) return false;
    pairs_[key(a.central, a.peripheral)].add(a.since, end && !lost ? kForever : now() + options_.settleTime);
    if (end && !lost) armedAtEnd_.insert(key(a.central, a.peripheral));
    return true;
  });
}

void Soak::armEveryWrite() {
  for (std::size_t d = 0; d < options_.devices; ++d) {
    for (std::size_t b = 0; b < options_.devices; ++b) {
      if (b == d || !hears(d, b) || users_[d].toLowerString() <= users_[b].toLowerString()) continue;
      air_.failNextWrite(*envs_[d], *envs_[b]);
      armed_.push_back({d, b, now()});
    }
  }
}

bool Soak::admittedBothWays(std::size_t a, std::size_t b) const {
  auto has = [&](std::size_t of, std::size_t who) {
    const auto peers = kits_[of]->connectedPeers();
    return peers && std::find(peers->begin(), peers->end(), users_[who]) != peers->end();
  };
  return has(a, b) && has(b, a);
}

std::vector<std::optional<std::size_t>> Soak::reachable(std::size_t from, double a, double b) const {
  std::vector<std::optional<std::size_t>> parent(options_.devices);
  std::vector<std::size_t> queue{from};
  parent[from] = from;
  for (std::size_t next = 0; next < queue.size(); ++next) {
    const std::size_t x = queue[next];
    for (std::size_t y = 0; y < options_.devices; ++y) {
      if (!parent[y] && steady(x, y, a, b)) {
        parent[y] = x;
        queue.push_back(y);
      }
    }
  }
  return parent;
}

void Soak::sample(SoakReport& report) {
  std::size_t largest = 0;
  for (auto* env : envs_) {
    platform::KeychainQuery query;
    query.matchLimit = platform::KeychainMatchLimit::all;
    query.returnAttributes = true;
    platform::KeychainResult result;
    if (platform::Keychain::of(*env)->copyMatching(query, &result) == platform::errSecSuccess) {
      if (auto* items = std::get_if<std::vector<platform::KeychainAttributes>>(&result)) {
        largest = std::max(largest, items->size());
      }
    }
  }
  report.maxStoredItems.push_back(largest);
  report.pendingTasks.push_back(world_.runtime().pendingTasks());
}

void Soak::evaluate(SoakReport& report) {
  for (const char* name : kModeNames) report.modes[name];
  for (Message& m : messages_) {
    auto& row = report.modes[kModeNames[m.mode]];
    if (!m.id) {
      ++row.refused;
      if (devices_[m.sender].clear(m.sentAt - options_.settleTime, m.sentAt)) {
        report.failures.push_back("message " + std::to_string(m.index) + " (" + kModeNames[m.mode] +
                                  " from device " + std::to_string(m.sender) + " at " +
                                  std::to_string(m.sentAt) + " s) refused, no fault near the sender");
      }
      continue;
    }
    ++row.sent;
    const double from = m.sentAt - options_.settleTime;
    const double until = m.sentAt + options_.deliveryBound;
    if (auto it = sentReports_.find(*m.id); it != sentReports_.end()) m.reportedAt = it->second;
    std::string admittedText;
    for (std::size_t a : m.admitted) admittedText += " " + std::to_string(a);
    // A direct send is reported when its transfer ends, a mesh or broadcast
    // send when its first transfer to a neighbour does; the kit never
    // reports a transfer the link dropped.
    bool steadyNeighbour = false;
    for (std::size_t b = 0; b < options_.devices && !steadyNeighbour; ++b) {
      if (m.direct && b != *m.receiver) continue;
      steadyNeighbour = b != m.sender && steady(m.sender, b, from, until);
    }
    // With four or more users admitted, a mesh send serves half of them at
    // random and offers the message to the others only when it admits a new
    // user: the sender's stale neighbours (a move not yet noticed) may take
    // the whole half.
    const bool partial = !m.direct && m.admitted.size() >= 4;
    // Under heavy traffic only direct messages over one link are held to the bound.
    const bool bound = !options_.heavy || m.direct;
    if (m.reportedAt && *m.reportedAt <= until) {
      ++row.reportedSent;
    } else if (!steadyNeighbour || partial || !bound) {
      ++row.unreportedExcused;
    } else {
      ++row.stuck;
      report.failures.push_back(
          "message " + std::to_string(m.index) + " (" + kModeNames[m.mode] + " from device " +
          std::to_string(m.sender) + " at " + std::to_string(m.sentAt) +
          " s) not reported sent within the bound" +
          (m.reportedAt ? " (reported at " + std::to_string(*m.reportedAt) + " s)" : "") +
          "; sender had admitted" + admittedText);
    }
    const auto reach = reachable(m.sender, from, until);
    std::vector<std::size_t> receivers;
    if (m.receiver) {
      receivers.push_back(*m.receiver);
    } else {
      for (std::size_t r = 0; r < options_.devices; ++r) {
        if (r != m.sender) receivers.push_back(r);
      }
    }
    for (std::size_t r : receivers) {
      const auto it = deliveries_.find({m.index, r});
      const std::size_t count = it == deliveries_.end() ? 0 : it->second.size();
      const bool inTime = count > 0 && it->second.front() <= until;
      if (count > 1) {
        row.duplicates += count - 1;
        report.failures.push_back("message " + std::to_string(m.index) + " delivered " +
                                  std::to_string(count) + " times to device " + std::to_string(r));
      }
      // A direct message to an admitted user goes over that one link only.
      const bool required = m.direct ? steady(m.sender, r, from, until) : reach[r].has_value();
      if (required && partial && !inTime) {
        ++row.lostPartialRelay;
      } else if (required) {
        ++row.expected;
        if (inTime) {
          ++row.delivered;
          if (m.direct) report.p2pLatencies.push_back(it->second.front() - m.sentAt);
        } else if (!bound) {
          ++row.lostRequired;
        } else {
          ++row.lostRequired;
          std::string path = std::to_string(r);
          for (std::size_t x = r; x != m.sender; x = *reach[x]) path = std::to_string(*reach[x]) + "-" + path;
          report.failures.push_back(
              "message " + std::to_string(m.index) + " (" + kModeNames[m.mode] + " from device " +
              std::to_string(m.sender) + " at " + std::to_string(m.sentAt) + " s) not delivered to device " +
              std::to_string(r) + ", reachable over " + path + (count > 0 ? " (delivered late)" : "") +
              "; sender had admitted" + admittedText);
        }
      } else if (count > 0) {
        ++row.extraDelivered;
      } else {
        ++row.lostUnreachable;
      }
    }
  }
  // Deliveries to a device of a message that did not address it.
  for (const auto& [key, times] : deliveries_) {
    const auto& [index, device] = key;
    if (index >= messages_.size()) continue;
    const Message& m = messages_[index];
    if ((m.receiver && *m.receiver != device) || device == m.sender) {
      report.failures.push_back("message " + std::to_string(index) + " delivered to device " +
                                std::to_string(device) + ", which it did not address");
    }
  }
}

void Soak::checkDrain(SoakReport& report, double quietSince) {
  if (report.drainSeconds < 0) {
    report.failures.push_back(
        "queued tasks not back to their idle level (" + std::to_string(report.idleTasks) + ") within " +
        std::to_string(options_.drainBound) +
        " s after the traffic and the faults: " + std::to_string(report.tasksAfterDrain) + " left at " +
        std::to_string(quietSince + options_.drainBound) + " s");
  }
  // A transfer queue left stuck (a read flow waiting for good, a write never
  // acknowledged) holds up every later message to its peer: each device
  // sends one direct message to each neighbour it hears and has admitted.
  std::vector<std::pair<std::size_t, std::size_t>> probes;
  for (std::size_t d = 0; d < options_.devices; ++d) {
    const auto peers = kits_[d]->connectedPeers().value_or(std::vector<Uuid>{});
    for (std::size_t b = 0; b < options_.devices; ++b) {
      if (b == d || !hears(d, b) || std::find(peers.begin(), peers.end(), users_[b]) == peers.end()) continue;
      const std::string text = "probe " + std::to_string(d);
      try {
        kits_[d]->send(Bytes(text.begin(), text.end()), TransmissionMode::p2p(users_[b]));
        probes.emplace_back(d, b);
      } catch (const std::exception& error) {
        report.failures.push_back("direct message after the drain from device " + std::to_string(d) +
                                  " to device " + std::to_string(b) + " refused: " + error.what());
      }
    }
  }
  auto deliver = [&](const std::vector<std::pair<std::size_t, std::size_t>>& sent) {
    world_.runtime().runUntil(
        [&] {
          return std::all_of(sent.begin(), sent.end(),
                             [&](const auto& probe) { return probesDelivered_.contains(probe); });
        },
        platform::seconds(options_.deliveryBound));
  };
  deliver(probes);
  // A pair whose armed fault had not gone off is impaired: the probe's own
  // write sets the fault off, the link drops with the probes queued on it and
  // the pair links again. Its probes are sent once more after the relink and
  // held to the bound; every other pair is held to it at once.
  std::vector<std::pair<std::size_t, std::size_t>> again;
  for (const auto& [d, b] : probes) {
    if (probesDelivered_.contains({d, b})) continue;
    if (armedAtEnd_.contains(key(d, b))) {
      again.emplace_back(d, b);
    } else {
      report.failures.push_back("direct message after the drain from device " + std::to_string(d) +
                                " to device " + std::to_string(b) + " not delivered within the bound");
    }
  }
  if (again.empty()) return;
  world_.runtime().runUntil(
      [&] {
        return std::all_of(again.begin(), again.end(),
                           [&](const auto& p) { return admittedBothWays(p.first, p.second); });
      },
      platform::seconds(options_.deliveryBound));
  std::vector<std::pair<std::size_t, std::size_t>> resent;
  for (const auto& [d, b] : again) {
    const std::string text = "probe " + std::to_string(d);
    try {
      kits_[d]->send(Bytes(text.begin(), text.end()), TransmissionMode::p2p(users_[b]));
      resent.emplace_back(d, b);
    } catch (const std::exception& error) {
      report.failures.push_back("direct message after the drain from device " + std::to_string(d) +
                                " to device " + std::to_string(b) +
                                " (impaired) refused after the relink: " + error.what());
    }
  }
  deliver(resent);
  for (const auto& [d, b] : resent) {
    if (!probesDelivered_.contains({d, b})) {
      report.failures.push_back("direct message after the drain from device " + std::to_string(d) +
                                " to device " + std::to_string(b) +
                                " (impaired) not delivered within the bound after the relink");
    }
  }
}

SoakReport Soak::run() {
  const auto wallStart = std::chrono::steady_clock::now();
  SoakReport report;
  place();
  devices_.resize(options_.devices);
  poweredOff_.assign(options_.devices, false);
  stalled_.assign(options_.devices, false);
  platform::SeededRandom ids(options_.seed * 7919 + 17);
  for (std::size_t i = 0; i < options_.devices; ++i) {
    auto& env = world_.addDevice("d" + std::to_string(i));
    air_.join(env);
    air_.unplace(env);  // reachable through its links only
    envs_.push_back(&env);
    for (std::size_t b = 0; b < i; ++b) {
      if (links_.contains(key(i, b))) air_.addLink(env, *envs_[b]);
    }
    users_.push_back(Uuid::random(ids));
    apps_.push_back(std::make_shared<SoakApp>(*this, i));
    kits_.push_back(std::make_unique<Veltrana>(apps_.back(), false, VeltranaOptions{}, env));
  }
  for (std::size_t i = 0; i < options_.devices; ++i) kits_[i]->start(users_[i], PropagationProfile::standard);
  // Everybody admits its neighbours before the traffic starts.
  auto admitted = [&] {
    for (std::size_t a = 0; a < options_.devices; ++a) {
      auto peers = kits_[a]->connectedPeers();
      if (!peers || peers->size() < degree(a)) return false;
    }
    return true;
  };
  world_.runtime().runUntil(admitted, platform::seconds(120));
  world_.runtime().advance(platform::seconds(options_.settleTime));

  report.idleTasks = world_.runtime().pendingTasks();
  // Sends and faults as two Poisson streams.
  double t = now();
  for (std::size_t i = 0; i < options_.messages; ++i) {
    t += exponential(options_.sendInterval);
    at(t, [this, i] { sendOne(i); });
  }
  const double trafficEnd = t;
  if (options_.faultRate > 0) {
    const double mean = 60.0 / (options_.faultRate * static_cast<double>(options_.devices));
    for (double f = now() + exponential(mean); f < trafficEnd; f += exponential(mean)) {
      at(f, [this] { injectFault(); });
    }
  }
  std::size_t nextSample = 0;
  if (const char* watch = std::getenv("SOAK_WATCH")) {
    // Debugging aid: "a,b" prints every second whether a and b admitted each other.
    const std::string w = watch;
    const std::size_t a = std::stoul(w), b = std::stoul(w.substr(w.find(',') + 1));
    for (double x = now(); x < trafficEnd; x += 1) {
      at(x, [this, a, b] {
        auto has = [&](std::size_t of, std::size_t who) {
          auto peers = kits_[of]->connectedPeers();
          return peers && std::find(peers->begin(), peers->end(), users_[who]) != peers->end();
        };
        std::cerr << "watch " << now() << ": linked " << hears(a, b) << " a->b " << has(a, b) << " b->a "
                  << has(b, a) << " started " << Veltrana::isStarted(*envs_[a])
                  << Veltrana::isStarted(*envs_[b]) << "\n";
      });
    }
  }
  while (!actions_.empty()) {
    Action action = actions_.top();
    actions_.pop();
    const double wait = action.time - now();
    if (wait > 0) world_.runtime().advance(platform::seconds(wait));
    action.action();
    checkArmed(false);
    if (messages_.size() * 10 >= nextSample * options_.messages && nextSample <= 10) {
      sample(report);
      if (options_.verbose) {
        std::cerr << "soak: " << messages_.size() << "/" << options_.messages << " sent, " << now()
                  << " s virtual\n";
      }
      ++nextSample;
    }
  }
  // Every fault has been healed by now; the last messages get their bound.
  const double quietSince = now();
  world_.runtime().runUntil(
      [&] {
        if (world_.runtime().pendingTasks() > report.idleTasks) return false;
        report.drainSeconds = now() - quietSince;
        return true;
      },
      platform::seconds(options_.drainBound));
  report.tasksAfterDrain = world_.runtime().pendingTasks();
  if (const double rest = quietSince + options_.deliveryBound + 1 - now(); rest > 0)
    world_.runtime().advance(platform::seconds(rest));
  if (options_.armWritesAtEnd) armEveryWrite();
  checkArmed(true);
  sample(report);

  evaluate(report);
  checkDrain(report, quietSince);
  // Every fault has healed: every device runs and has admitted each linked neighbour again.
  for (std::size_t d = 0; d < options_.devices; ++d) {
    if (!Veltrana::isStarted(*envs_[d])) {
      report.failures.push_back("device " + std::to_string(d) + " not started at the end");
      continue;
    }
    const auto peers = kits_[d]->connectedPeers().value_or(std::vector<Uuid>{});
    for (std::size_t b = 0; b < options_.devices; ++b) {
      if (b == d || !hears(d, b)) continue;
      if (std::find(peers.begin(), peers.end(), users_[b]) == peers.end()) {
        report.failures.push_back("device " + std::to_string(d) + " has not admitted its neighbour " +
                                  std::to_string(b) + " at the end");
      }
    }
  }
  report.faults = faults_;
  report.faultsByKind = faultsByKind_;
  report.virtualSeconds = now();
  for (auto& kit : kits_) kit->stop();
  world_.runtime().advance(platform::seconds(5));
  report.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  report.peakRssKiB = peakRssKiB();
  // Memory: what the stores hold and the tasks waiting on the runtime may
  // not grow with the traffic. The stores are bounded: after the first tenth
  // they may not exceed what they held then by more than a small margin. The
  // queued tasks follow the traffic's bursts: the second half's peak may not
  // exceed three times the first half's.
  const auto& items = report.maxStoredItems;
  if (items.size() >= 11) {
    const std::size_t early = *std::max_element(items.begin() + 1, items.begin() + 3);
    const std::size_t late = *std::max_element(items.begin() + 3, items.end());
    if (late > early + early / 4 + 8) {
      report.failures.push_back("stored items grow with the traffic: " + std::to_string(early) + " early, " +
                                std::to_string(late) + " later");
    }
    const auto& tasks = report.pendingTasks;
    const std::size_t firstHalf = *std::max_element(tasks.begin() + 1, tasks.begin() + 6);
    const std::size_t secondHalf = *std::max_element(tasks.begin() + 6, tasks.end());
    if (secondHalf > 3 * firstHalf + 20 * options_.devices) {
      report.failures.push_back("queued tasks grow with the traffic: " + std::to_string(firstHalf) +
                                " in the first half, " + std::to_string(secondHalf) + " in the second");
    }
  }
  return report;
}

}  // namespace

std::string SoakReport::table() const {
  std::ostringstream out;
  char line[256];
  std::snprintf(line, sizeof line, "%-10s %7s %9s %9s %7s %6s %9s %11s %10s %8s %8s %8s %6s\n", "mode",
                "sent", "expected", "delivered", "extra", "dupl", "lost:req", "lost:unrch", "lost:relay",
                "refused", "reported", "excused", "stuck");
  out << line;
  using Values = std::array<std::size_t, 12>;
  auto print = [&](const std::string& name, const Values& v) {
    std::snprintf(line, sizeof line, "%-10s %7zu %9zu %9zu %7zu %6zu %9zu %11zu %10zu %8zu %8zu %8zu %6zu\n",
                  name.c_str(), v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11]);
    out << line;
  };
  Values total{};
  for (const auto& [name, r] : modes) {
    const Values v{r.sent,       r.expected,     r.delivered,         r.extraDelivered,
                   r.duplicates, r.lostRequired, r.lostUnreachable,   r.lostPartialRelay,
                   r.refused,    r.reportedSent, r.unreportedExcused, r.stuck};
    print(name, v);
    for (std::size_t i = 0; i < v.size(); ++i) total[i] += v[i];
  }
  print("total", total);
  out << "faults: " << faults;
  for (const auto& [kind, n] : faultsByKind) out << ", " << kind << " " << n;
  out << "\nlargest store (items) per tenth:";
  for (auto n : maxStoredItems) out << " " << n;
  out << "\nqueued tasks per tenth:";
  for (auto n : pendingTasks) out << " " << n;
  if (!p2pLatencies.empty()) {
    std::vector<double> sorted = p2pLatencies;
    std::sort(sorted.begin(), sorted.end());
    auto at = [&](double q) {
      return sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))];
    };
    std::snprintf(line, sizeof line, "\ndirect latency (s): p50 %.2f, p90 %.2f, p99 %.2f, max %.2f", at(0.5),
                  at(0.9), at(0.99), sorted.back());
    out << line;
  }
  if (drainSeconds >= 0) {
    std::snprintf(line, sizeof line, "\ndrained to the idle level (%zu queued tasks) in %.1f s: %zu left",
                  idleTasks, drainSeconds, tasksAfterDrain);
  } else {
    std::snprintf(line, sizeof line, "\nnot drained to the idle level (%zu queued tasks): %zu left",
                  idleTasks, tasksAfterDrain);
  }
  out << line;
  std::snprintf(line, sizeof line, "\nvirtual time %.1f s, wall time %.2f s, peak RSS %zu KiB\n",
                virtualSeconds, wallSeconds, peakRssKiB);
  out << line;
  out << (failures.empty() ? "PASSED" : "FAILED (" + std::to_string(failures.size()) + " failures)") << "\n";
  return out.str();
}

SoakReport runSoak(const SoakOptions& options) {
  Soak soak(options);
  return soak.run();
}

}  // namespace veltrana::soak
