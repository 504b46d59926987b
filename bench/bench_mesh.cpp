// One broadcast over 1,000 whole kits (facade, managers, in-memory stores,
// the Bluetooth link) on a random connected topology of the simulated air,
// in virtual time, on one thread.
//
// Topology: the devices are placed at random in a square sized for a mean
// of 6 (argument 6) or 12 (argument 12) devices in range (the air's 10 m),
// the same placement seed for both; each group of
// devices cut off from the largest one gets an explicit air link from its
// member nearest to the largest group, so the radio graph is connected.
// The kits use the default options, among them the connection limit of 8,
// so a device in range of many others admits only some of them: the graph
// that messages travel on is the graph of admitted users, read from each
// kit's connectedPeers once the links have settled.
//
// Phases (each timed on the wall clock): making the 1,000 kits, starting
// them and letting the links settle (until no admission for kSettleQuiet of
// virtual time), then one broadcast from device 0, run until every other
// device's app has it or until nothing is handed to a link for
// kBroadcastQuiet of virtual time. A device refused at its neighbour's
// connection limit is tried again after a back-off that doubles from 10 s,
// and some such retries still bring admissions a minute or two after the
// start: the quiet window is longer than the back-offs that usually do.
//
// Counters:
// - delivery_ratio: devices whose app received the broadcast over the 999
//   others (goal >= 0.99);
// - tx_per_reached: messages handed to the links (counted at each device's
//   message operator: one per message and neighbour, relays included) per
//   device reached; the ideal is 1.0;
// - flooding_tx_per_reached: the same for naive flooding on the admitted
//   graph, where every device that has the message (the sender and each
//   device it reaches) sends it to all its neighbours: the sum of their
//   degrees over the devices reached;
// - duplicates: deliveries to an app beyond the first (must be 0);
// - started: kits that reported their start (all 1,000);
// - wall_s (goal <= 10 s on one core), setup_s, settle_s, broadcast_s:
//   wall-clock time of the whole run and of each phase; cpu_s: the process's
//   CPU time (user and system) over the run, which a busy machine does not
//   inflate; virtual_settle_s: the virtual time the links took to settle;
//   virtual_broadcast_s: the virtual time from the send to the last delivery;
// - air_events: deliveries the air ran on the devices' main queues over the
//   run (advertisements heard, packets, connection changes, ...): the radio
//   work the kits caused;
// - peak_rss_mb: the process's peak resident set size;
// - radio_degree, link_degree: mean degree of the radio graph and of the
//   graph of admitted users; link_graph_reach: the share of the 999 others
//   that the admitted graph connects to the sender;
// - model_delivery_ratio, model_tx_per_reached: the same two figures for the
//   relay rule alone run on the admitted graph without the kit
//   (relayRuleModel, averaged over 200 runs): what the rule allows on this
//   graph, to set the kit's figures against.
//
//   taskset -c 2 build/bench/bench_mesh --benchmark_format=json

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <numbers>
#include <queue>
#include <random>
#include <vector>

#include "support/KitDevices.h"

namespace veltrana {
namespace {

using bench::KitDevices;
using platform::bluetooth::Position;

constexpr std::size_t kDevices = 1000;
constexpr auto kSettleQuiet = std::chrono::seconds(60);
constexpr auto kSettleLimit = std::chrono::seconds(600);
constexpr auto kBroadcastQuiet = std::chrono::seconds(90);  // past the mesh send time-out (30 s)
constexpr auto kBroadcastLimit = std::chrono::seconds(600);

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// Groups of nodes that the edges connect, as a group number per node.
std::vector<std::size_t> components(const std::vector<std::vector<std::size_t>>& edges) {
  std::vector<std::size_t> group(edges.size(), SIZE_MAX);
  std::size_t next = 0;
  for (std::size_t start = 0; start < edges.size(); ++start) {
    if (group[start] != SIZE_MAX) continue;
    std::queue<std::size_t> open;
    open.push(start);
    group[start] = next;
    while (!open.empty()) {
      auto v = open.front();
      open.pop();
      for (auto w : edges[v])
        if (group[w] == SIZE_MAX) group[w] = next, open.push(w);
    }
    ++next;
  }
  return group;
}

/// Random positions whose radio graph (range `range`) is made connected by
/// explicit links: pairs of device indices to link.
struct Topology {
  std::vector<Position> positions;
  std::vector<std::pair<std::size_t, std::size_t>> links;
  double meanDegree = 0;
};

Topology randomConnectedTopology(std::size_t n, double meanDegree, double range, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  const double side = std::sqrt(static_cast<double>(n) * std::numbers::pi * range * range / meanDegree);
  std::uniform_real_distribution<double> coordinate(0, side);
  Topology topology;
  for (std::size_t i = 0; i < n; ++i) topology.positions.push_back({coordinate(random), coordinate(random)});
  auto distance2 = [&](std::size_t a, std::size_t b) {
    double dx = topology.positions[a].x - topology.positions[b].x;
    double dy = topology.positions[a].y - topology.positions[b].y;
    return dx * dx + dy * dy;
  };
  std::vector<std::vector<std::size_t>> edges(n);
  std::size_t degrees = 0;
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t b = a + 1; b < n; ++b)
      if (distance2(a, b) <= range * range) edges[a].push_back(b), edges[b].push_back(a), degrees += 2;
  for (;;) {
    auto group = components(edges);
    std::map<std::size_t, std::size_t> sizes;
    for (auto g : group) ++sizes[g];
    if (sizes.size() == 1) break;
    auto largest = std::max_element(sizes.begin(), sizes.end(), [](auto& x, auto& y) {
                     return x.second < y.second;
                   })->first;
    // Join one other group to the largest, through its nearest pair.
    std::size_t other = group[0] == largest ? SIZE_MAX : group[0];
    for (std::size_t i = 0; other == SIZE_MAX; ++i)
      if (group[i] != largest) other = group[i];
    std::pair<std::size_t, std::size_t> best{0, 0};
    double bestDistance = INFINITY;
    for (std::size_t a = 0; a < n; ++a) {
      if (group[a] != other) continue;
      for (std::size_t b = 0; b < n; ++b)
        if (group[b] == largest && distance2(a, b) < bestDistance)
          bestDistance = distance2(a, b), best = {a, b};
    }
    topology.links.push_back(best);
    edges[best.first].push_back(best.second);
    edges[best.second].push_back(best.first);
    degrees += 2;
  }
  topology.meanDegree = static_cast<double>(degrees) / static_cast<double>(n);
  return topology;
}

/// The relay rule alone on a graph, without the kit: the sender hands the
/// message to its neighbours; each device that has it for the first time
/// hands it on to its neighbours not yet in the message's tracking list,
/// only half of them (chosen at random, rounded down) when there are four or
/// more, each target added to the list before it is sent to; a copy that
/// reaches a device that has the message already is dropped. Copies are
/// handled in the order they were sent. Averages over `trials` runs: the
/// share of the other devices reached and the sends per device reached.
std::pair<double, double> relayRuleModel(const std::vector<std::vector<std::size_t>>& edges,
                                         std::size_t sender, int trials, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  double reachedShare = 0, sendsPerReached = 0;
  for (int trial = 0; trial < trials; ++trial) {
    std::vector<bool> has(edges.size(), false);
    std::queue<std::pair<std::size_t, std::vector<std::size_t>>> copies;
    std::size_t reached = 0, sends = 0;
    has[sender] = true;
    copies.push({sender, {sender}});
    while (!copies.empty()) {
      auto [at, tracking] = std::move(copies.front());
      copies.pop();
      std::vector<std::size_t> targets;
      for (auto n : edges[at])
        if (std::find(tracking.begin(), tracking.end(), n) == tracking.end()) targets.push_back(n);
      if (targets.size() >= 4) {
        std::shuffle(targets.begin(), targets.end(), random);
        targets.resize(targets.size() / 2);
      }
      for (auto target : targets) {
        tracking.push_back(target);
        ++sends;
        if (has[target]) continue;
        has[target] = true;
        ++reached;
        copies.push({target, tracking});
      }
    }
    reachedShare += static_cast<double>(reached) / static_cast<double>(edges.size() - 1);
    sendsPerReached += static_cast<double>(sends) / std::max<double>(1, static_cast<double>(reached));
  }
  return {reachedShare / trials, sendsPerReached / trials};
}

void BM_MeshBroadcast(benchmark::State& state) {
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    const auto cpuBegin = bench::processCpuTime();
    KitDevices world;
    auto& runtime = *world.runtime;
    const Topology topology =
        randomConnectedTopology(kDevices, static_cast<double>(state.range(0)), world.air.options().range, 7);
    for (const auto& at : topology.positions) world.add(at);
    for (auto [a, b] : topology.links) world.air.addLink(*world.devices[a].env, *world.devices[b].env);
    const double setupSeconds = secondsSince(begin);

    // Start every kit and let the links settle.
    const auto settleBegin = std::chrono::steady_clock::now();
    for (auto& device : world.devices) device.start();
    auto totalConnects = [&] {
      std::uint64_t sum = 0;
      for (auto& device : world.devices) sum += device.app->connects;
      return sum;
    };
    std::uint64_t connects = 0;
    platform::Duration quiet{0}, settled{0};
    while (quiet < kSettleQuiet && settled < kSettleLimit) {
      runtime.advance(std::chrono::seconds(1));
      settled += std::chrono::seconds(1);
      auto now = totalConnects();
      quiet = now == connects ? quiet + std::chrono::seconds(1) : platform::Duration{0};
      connects = now;
    }
    std::size_t started = 0;
    for (auto& device : world.devices) started += device.app->started > 0;
    const double settleSeconds = secondsSince(settleBegin);

    // The admitted graph and naive flooding on it.
    std::map<Uuid, std::size_t> indexOf;
    for (std::size_t i = 0; i < world.devices.size(); ++i) indexOf[world.devices[i].userID] = i;
    std::vector<std::vector<std::size_t>> admitted(kDevices);
    std::size_t linkDegrees = 0;
    for (std::size_t i = 0; i < kDevices; ++i)
      for (const auto& peer : world.devices[i].peers())
        if (auto it = indexOf.find(peer); it != indexOf.end())
          admitted[i].push_back(it->second), ++linkDegrees;
    const auto linkGroups = components(admitted);
    std::size_t linkReach = 0, floodingTx = 0;
    for (std::size_t i = 0; i < kDevices; ++i) {
      if (linkGroups[i] != linkGroups[0]) continue;
      floodingTx += admitted[i].size();
      linkReach += i != 0;
    }

    // One broadcast from device 0.
    const auto broadcastBegin = std::chrono::steady_clock::now();
    world.transmissions->store(0);
    auto& sender = world.devices[0];
    const Bytes payload(64, 0x42);
    const Uuid id = sender.kit->send(payload, TransmissionMode::broadcast(sender.userID));
    const auto sentAt = runtime.clock().uptime();
    auto lastDelivery = sentAt;
    std::size_t reached = 0;
    std::uint64_t lastTx = 0;
    platform::Duration idle{0}, elapsed{0};
    std::vector<bool> has(kDevices, false);
    while (reached < kDevices - 1 && idle < kBroadcastQuiet && elapsed < kBroadcastLimit) {
      runtime.advance(std::chrono::milliseconds(100));
      elapsed += std::chrono::milliseconds(100);
      for (std::size_t i = 1; i < kDevices; ++i) {
        if (has[i] || world.devices[i].app->received == 0) continue;
        has[i] = world.devices[i].app->broadcastCount(id) > 0;
        if (has[i]) ++reached, lastDelivery = runtime.clock().uptime();
      }
      auto tx = world.transmissions->load();
      idle = tx == lastTx ? idle + std::chrono::milliseconds(100) : platform::Duration{0};
      lastTx = tx;
    }
    std::size_t duplicates = 0;
    for (std::size_t i = 1; i < kDevices; ++i) {
      auto count = world.devices[i].app->broadcastCount(id);
      duplicates += count > 1 ? count - 1 : 0;
    }
    const double broadcastSeconds = secondsSince(broadcastBegin);
    const double wall = secondsSince(begin);
    const double cpu = std::chrono::duration<double>(bench::processCpuTime() - cpuBegin).count();

    const double reachedD = std::max<double>(1, static_cast<double>(reached));
    state.counters["delivery_ratio"] = static_cast<double>(reached) / static_cast<double>(kDevices - 1);
    state.counters["tx_per_reached"] = static_cast<double>(world.transmissions->load()) / reachedD;
    state.counters["flooding_tx_per_reached"] =
        static_cast<double>(floodingTx) / std::max<double>(1, static_cast<double>(linkReach));
    state.counters["transmissions"] = static_cast<double>(world.transmissions->load());
    state.counters["reached"] = static_cast<double>(reached);
    state.counters["duplicates"] = static_cast<double>(duplicates);
    state.counters["started"] = static_cast<double>(started);
    state.counters["wall_s"] = wall;
    state.counters["cpu_s"] = cpu;
    state.counters["air_events"] = static_cast<double>(world.air.statistics().events);
    state.counters["setup_s"] = setupSeconds;
    state.counters["settle_s"] = settleSeconds;
    state.counters["broadcast_s"] = broadcastSeconds;
    state.counters["virtual_settle_s"] = std::chrono::duration<double>(settled).count();
    state.counters["virtual_broadcast_s"] = std::chrono::duration<double>(lastDelivery - sentAt).count();
    state.counters["radio_degree"] = topology.meanDegree;
    state.counters["radio_links_added"] = static_cast<double>(topology.links.size());
    state.counters["link_degree"] = static_cast<double>(linkDegrees) / kDevices;
    state.counters["link_graph_reach"] = static_cast<double>(linkReach) / static_cast<double>(kDevices - 1);
    const auto [modelReach, modelSends] = relayRuleModel(admitted, 0, 200, 11);
    state.counters["model_delivery_ratio"] = modelReach;
    state.counters["model_tx_per_reached"] = modelSends;
    state.counters["peak_rss_mb"] = bench::peakRssMiB();
  }
}

BENCHMARK(BM_MeshBroadcast)->Arg(6)->Arg(12)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace veltrana
