/*
 * Builds a simulated world of devices for end-to-end tests. Each added device gets an environment
 * placed in the air model, an AppRecorder that turns every kit callback into a readable event
 * string, and a Veltrana kit bound to both. The recorders share the world's user-name map, so
 * events name peers ("didConnect b") instead of printing UUIDs. Tests move simulated time with run
 * and runUntil, and judge link state by asking each kit for its connected peers.
 */
#include "E2EWorld.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include <gtest/gtest.h>

namespace veltrana::testing {

// MARK: AppRecorder

std::vector<std::string> AppRecorder::events() const {
  // Returns a copy, so callers can iterate without holding the lock while devices keep recording.
  std::lock_guard lock(mutex_);
  return events_;
}

void AppRecorder::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

std::size_t AppRecorder::count(const std::string& event) const {
  std::lock_guard lock(mutex_);
  // Counts exact matches only, so "didDisconnect b" does not match an event that carries extra
  // text.
  return std::count(events_.begin(), events_.end(), event);
}

std::vector<Uuid> AppRecorder::sentMessageIDs() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

std::string AppRecorder::name(const Uuid& id) const {
  // Users never registered through nameUser fall back to their UUID string.
  auto it = names_->find(id);
  return it == names_->end() ? id.toString() : it->second;
}

// The handler is copied under the lock and called after it is released, so a handler that records
// again or reads events() does not block on mutex_. Waiters are woken before the handler runs.
void AppRecorder::record(std::string event) {
  std::function<void(const std::string&)> onEvent;
  {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    onEvent = onEvent_;
  }
  recorded_.notify_all();
  if (onEvent) onEvent(event);
}

void AppRecorder::setOnEvent(std::function<void(const std::string&)> onEvent) {
  std::lock_guard lock(mutex_);
  onEvent_ = std::move(onEvent);
}

// Returns true once the event appears anywhere in the log, including events recorded before the
// call. The timeout is real time, not simulated time.
bool AppRecorder::waitFor(const std::string& event, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return recorded_.wait_for(
      lock, timeout, [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
}

void AppRecorder::veltranaDidStart(const Uuid& with) {
  record("didStart " + name(with));
}
void AppRecorder::veltranaDidFailToStart(const VeltranaError& with) {
  record("didFailToStart " + std::string(with.errorDescription()));
}
void AppRecorder::veltranaDidStop() {
  record("didStop");
}
void AppRecorder::veltranaDidFailToStop(const VeltranaError& with) {
  record("didFailToStop " + std::string(with.errorDescription()));
}
void AppRecorder::veltranaDidDestroySession() {
  record("didDestroySession");
}
void AppRecorder::veltranaDidFailToDestroySession(const VeltranaError& with) {
  record("didFailToDestroySession " + std::string(with.errorDescription()));
}
void AppRecorder::veltranaDidConnect(const Uuid& with) {
  record("didConnect " + name(with));
}
void AppRecorder::veltranaDidDisconnect(const Uuid& from) {
  record("didDisconnect " + name(from));
}
void AppRecorder::veltranaDidEstablishSecureConnection(const Uuid& with) {
  record("didEstablishSecureConnection " + name(with));
}
void AppRecorder::veltranaDidFailToEstablishSecureConnection(const Uuid& with, const VeltranaError& error) {
  record("didFailToEstablishSecureConnection " + name(with) + ": " + std::string(error.errorDescription()));
}
// The ID is stored before the event is recorded, so anyone woken by "didSendMessage" already finds
// it in sentMessageIDs.
void AppRecorder::veltranaDidSendMessage(const Uuid& with) {
  {
    std::lock_guard lock(mutex_);
    sent_.push_back(with);
  }
  record("didSendMessage");
}
void AppRecorder::veltranaDidFailSendingMessage(const Uuid&, const VeltranaError& error) {
  record("didFailSendingMessage " + std::string(error.errorDescription()));
}
void AppRecorder::veltranaDidReceiveData(const Bytes& data, const Uuid&, const TransmissionMode& using_) {
  // Indexed by the mode's kind. For example, a p2p message "hi" from the user named a becomes
  // "didReceiveData p2p from a: hi".
  static constexpr const char* kModes[] = {"p2p", "mesh", "broadcast"};
  record("didReceiveData " + std::string(kModes[static_cast<int>(using_.kind())]) + " from " +
         name(using_.id()) + ": " + std::string(data.begin(), data.end()));
}

// MARK: E2EWorld

E2EWorld::E2EWorld(platform::bluetooth::AirOptions options, std::uint64_t seed) : world(seed), air(options) {}

E2EDevice& E2EWorld::add(const std::string& name, const std::string& userID, platform::bluetooth::Position at,
                         VeltranaOptions options) {
  auto& env = world.addDevice(name);
  air.place(env, at);
  // The name is registered before the kit exists, so even the first callbacks resolve it.
  const Uuid id = nameUser(userID, name);
  auto app = std::make_shared<AppRecorder>(names_);
  auto kit = std::make_unique<Veltrana>(app, false, options, env);
  devices_.push_back(
      std::unique_ptr<E2EDevice>(new E2EDevice{name, env, id, app, std::move(kit), std::move(options)}));
  return *devices_.back();
}

std::vector<E2EDevice*> E2EWorld::addLine(std::size_t count, double spacing) {
  std::vector<E2EDevice*> line;
  for (std::size_t i = 0; i < count; ++i) {
    char id[37];
    // The IDs count down from the top: i=0 gives F0000000-…, and i=1 gives EFFFFFFF-…. Devices sit
    // spacing apart along the x axis.
    std::snprintf(id, sizeof id, "%08zX-0000-4000-8000-000000000000", 0xF0000000 - i);
    line.push_back(&add("d" + std::to_string(i), id, {spacing * static_cast<double>(i), 0}));
  }
  return line;
}

Uuid E2EWorld::nameUser(const std::string& userID, const std::string& name) {
  // The parse result is dereferenced directly, so userID must be a valid UUID string. Registering
  // the same ID again renames that user.
  const Uuid id = *Uuid::parse(userID);
  (*names_)[id] = name;
  return id;
}

E2EDevice& E2EWorld::device(const std::string& name) {
  for (auto& device : devices_) {
    if (device->name == name) return *device;
  }
  throw std::invalid_argument("no device " + name);
}

void E2EWorld::startPair() {
  auto& a = add("a", kHigh, {0, 0});
  auto& b = add("b", kLow, {5, 0});
  a.start();
  b.start();
  // A failed ASSERT returns only from this helper, not from the calling test.
  ASSERT_TRUE(runUntil([&] { return linked(a, b); }));
}

void E2EWorld::secure(E2EDevice& initiator, E2EDevice& responder) {
  initiator.kit->establishSecureConnection(responder.userID);
  ASSERT_TRUE(runUntil([&] {
    return initiator.app->count("didEstablishSecureConnection " + responder.name) == 1 &&
           responder.app->count("didEstablishSecureConnection " + initiator.name) == 1;
  }));
  // Both sides must see the same displayable fingerprint, and each must accept the other's
  // scannable form for the peer's user ID.
  auto ofResponder = initiator.kit->fingerprint(responder.userID);
  auto ofInitiator = responder.kit->fingerprint(initiator.userID);
  ASSERT_TRUE(ofResponder && ofInitiator);
  EXPECT_EQ(ofResponder->displayable(), ofInitiator->displayable());
  EXPECT_TRUE(initiator.kit->isFingerprintValid(ofInitiator->scannable(), responder.userID));
  EXPECT_TRUE(responder.kit->isFingerprintValid(ofResponder->scannable(), initiator.userID));
}

void E2EWorld::clearRecords() {
  for (auto& device : devices_) device->app->clear();
}

void E2EWorld::run(double seconds) {
  world.runtime().advance(platform::seconds(seconds));
}

// Returns false if done is still false when the simulated time budget runs out.
bool E2EWorld::runUntil(const std::function<bool()>& done, double seconds) {
  return world.runtime().runUntil(done, platform::seconds(seconds));
}

Uuid E2EWorld::sendAndWait(E2EDevice& from, const std::string& message, const TransmissionMode& mode,
                           const std::function<bool()>& arrived) {
  const Uuid id = from.kit->send(text(message), mode);
  // Matches this message's own ID, so an earlier didSendMessage for another message does not
  // satisfy the wait.
  auto sent = [&] {
    auto ids = from.app->sentMessageIDs();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  EXPECT_TRUE(runUntil([&] { return sent() && arrived(); })) << message;
  return id;
}

double E2EWorld::now() {
  // Simulated elapsed time in seconds, so tests can measure delays between events.
  return std::chrono::duration<double>(world.runtime().elapsed()).count();
}

bool E2EWorld::admits(const E2EDevice& of, const Uuid& user) {
  auto peers = of.kit->connectedPeers();
  // An absent peer list counts as not admitted.
  return peers && std::find(peers->begin(), peers->end(), user) != peers->end();
}

bool E2EWorld::linked(const E2EDevice& a, const E2EDevice& b) {
  // Requires admission in both directions, so a link seen from one side only does not count.
  return admits(a, b.userID) && admits(b, a.userID);
}

VeltranaOptions optionsForInterval(std::chrono::milliseconds interval) {
  VeltranaOptions options;
  // Adds 25 ms to the interval, keeps the default if that is larger, and caps the result at 4 s.
  // For example, 100 ms gives max(125 ms, default), while a 5 s interval gives 4 s.
  options.linkAttExchangeAllowance = std::min<std::chrono::milliseconds>(
      std::max(interval + std::chrono::milliseconds(25), options.linkAttExchangeAllowance),
      std::chrono::seconds(4));
  // Hour-long limits stop connection attempts and handshakes from timing out during slow-interval
  // runs.
  options.bleConnectionAttemptTimeout = std::chrono::hours(1);
  options.handshakeTimeout = std::chrono::hours(1);
  return options;
}

}  // namespace veltrana::testing
