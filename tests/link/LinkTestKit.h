#pragma once

// Devices running a BLEManager on one simulated air, each with a delegate
// that writes down what the link reports, so a scenario reads as a few lines
// of actions and expected reports.

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "link/BLEManager.h"
#include "link/BLEManagerDelegate.h"
#include "link/BLEPeer.h"
#include "platform/bluetooth/Air.h"
#include "support/SimulatedWorld.h"
#include "veltrana/VeltranaError.h"
#include "veltrana/platform/Environment.h"
#include "veltrana/platform/log/Logger.h"
#include "platform/log/CapturingLogHandler.h"

namespace veltrana::testing {

/// The base UUID whose identifiers are known answers.
inline const Uuid kLinkBase = *Uuid::parse("00112233-4455-6677-8899-AABBCCDDEEFF");

/// A complete packet as the link delivered it.
struct ReceivedPacket {
  Bytes metadata;
  std::optional<Bytes> payload;
  std::shared_ptr<BLEPeer> from;
};

/// Records every report as a line: "start", "stop", "fail <error description>",
/// "connect <peer>", "disconnect <peer>", "packet <peer>", "sent <id>", where a
/// peer is named by its user id (through `names`) or "central" when it has
/// none; the packets themselves are kept too. Thread-safe.
class RecordingLinkDelegate : public BLEManagerDelegate {
 public:
  explicit RecordingLinkDelegate(std::shared_ptr<const std::map<Uuid, std::string>> names)
      : names_(std::move(names)) {}

  bool canAcceptConnection = true;
  /// Stands in for the handshake: each new peer is admitted as it connects
  /// (false: none is, so the link takes the loss of a peer it connected to
  /// as a refusal).
  bool admitsPeers = true;
  /// Runs after each record, outside the delegate's lock.
  std::function<void(const std::string&)> onEvent;

  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  std::size_t count(const std::string& event) const {
    std::lock_guard lock(mutex_);
    return std::count(events_.begin(), events_.end(), event);
  }
  /// The peers reported connected, in order.
  std::vector<std::shared_ptr<BLEPeer>> connected() const {
    std::lock_guard lock(mutex_);
    return connected_;
  }
  /// The packets received, in order.
  std::vector<ReceivedPacket> packets() const {
    std::lock_guard lock(mutex_);
    return packets_;
  }
  /// Waits (bounded) until the event has been seen; for real-time runs.
  bool waitFor(const std::string& event, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(
        lock, timeout, [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
  }

  std::string nameOf(const BLEPeer& peer) const {
    auto id = peer.userID();
    if (!id) return "central";
    auto it = names_->find(*id);
    return it == names_->end() ? id->toString() : it->second;
  }

  bool bleManagerCanAcceptConnection() override { return canAcceptConnection; }
  void bleManagerDidStart() override { record("start"); }
  void bleManagerDidFailToStart(const VeltranaError& with) override {
    record("fail " + std::string(with.errorDescription()));
  }
  void bleManagerDidStop() override { record("stop"); }
  void bleManagerDidConnect(const std::shared_ptr<BLEPeer>& peer) override {
    if (admitsPeers) peer->setHasFinishedHandshake(true);
    {
      std::lock_guard lock(mutex_);
      connected_.push_back(peer);
    }
    record("connect " + nameOf(*peer));
  }
  void bleManagerDidDisconnect(const std::shared_ptr<BLEPeer>& peer) override {
    record("disconnect " + nameOf(*peer));
  }
  void bleManagerDidReceivePacket(const Bytes& metadata, const std::optional<Bytes>& payload,
                                  const std::shared_ptr<BLEPeer>& from) override {
    {
      std::lock_guard lock(mutex_);
      packets_.push_back({metadata, payload, from});
    }
    record("packet " + nameOf(*from));
  }
  void bleManagerDidSendTransaction(const Uuid& with) override { record("sent " + with.toString()); }

 private:
  void record(std::string event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    }
    changed_.notify_all();
    if (onEvent) onEvent(event);
  }

  std::shared_ptr<const std::map<Uuid, std::string>> names_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;                  // guarded by mutex_
  std::vector<std::shared_ptr<BLEPeer>> connected_;  // guarded by mutex_
  std::vector<ReceivedPacket> packets_;              // guarded by mutex_
};

/// One device: an environment on the air, its link and the link's delegate.
struct LinkDevice {
  std::string name;
  platform::Environment& env;
  Uuid userID;
  std::shared_ptr<RecordingLinkDelegate> delegate;
  platform::CapturingLogHandler logs;
  std::shared_ptr<BLEManager> manager;

  std::vector<std::string> events() const { return delegate->events(); }
  std::size_t peerCount() const { return manager->connectedPeers().size(); }
};

/// Devices on one simulated runtime and one air, all with the same base UUID.
class LinkWorld {
 public:
  explicit LinkWorld(platform::bluetooth::AirOptions options = {}) : air(options) {}

  /// A device placed on the air (not started). Its user id is given as text
  /// so that tests choose which side of the tie-break it is on.
  LinkDevice& add(
      const std::string& name, const std::string& userID, platform::bluetooth::Position at = {},
      platform::bluetooth::Authorization authorization = platform::bluetooth::Authorization::notDetermined,
      BLEManagerSettings settings = {}) {
    auto& env = world.addDevice(name);
    air.place(env, at);
    if (authorization != platform::bluetooth::Authorization::notDetermined)
      air.setAuthorization(env, authorization);
    env.logger().setLevel(platform::LogLevel::trace);
    const Uuid id = *Uuid::parse(userID);
    (*names_)[id] = name;
    auto device = std::unique_ptr<LinkDevice>(
        new LinkDevice{name, env, id, std::make_shared<RecordingLinkDelegate>(names_), {}, nullptr});
    env.logger().setHandler(device->logs.handler());
    device->manager =
        BLEManager::make(env, id, makeAdvertisingString(id), kLinkBase, device->delegate, settings);
    devices_.push_back(std::move(device));
    return *devices_.back();
  }

  void run(double seconds) { world.runtime().advance(platform::seconds(seconds)); }
  /// Long enough for discovery, connection, service discovery and subscription.
  void settle() { run(3); }

  SimulatedWorld world;
  platform::bluetooth::Air air;

 private:
  std::shared_ptr<std::map<Uuid, std::string>> names_ = std::make_shared<std::map<Uuid, std::string>>();
  std::vector<std::unique_ptr<LinkDevice>> devices_;
};

// User ids on either side of the tie-break: the greater text connects.
inline constexpr const char* kHigh = "EEEEEEEE-EEEE-4EEE-8EEE-EEEEEEEEEEEE";
inline constexpr const char* kMiddle = "99999999-9999-4999-9999-999999999999";
inline constexpr const char* kLow = "11111111-1111-4111-8111-111111111111";

}  // namespace veltrana::testing
