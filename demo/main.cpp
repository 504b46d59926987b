// The kit's demonstration: three devices in a line (alice - bob - carol) on a
// simulated runtime, each running the whole kit over its Bluetooth LE link on
// one simulated radio (the "air"): alice and carol are out of each other's
// range, bob is in range of both. They start, discover and admit their
// neighbours by the handshake, alice and bob set up a Signal session and
// compare safety numbers, then alice sends bob a direct message, carol a mesh
// message that bob relays, and carol broadcasts to all. Every line shows the
// virtual time of its event.
//
// It is an app like any other: it sees only the installed kit's public
// headers and links only its shared library.
//
// The demonstration checks itself: each step waits, for a bounded stretch of
// virtual time, until what it expects has happened (a message delivered, with
// the id its send answered, to each device it is meant for, and its sent
// report at the sender) and otherwise ends the run with exit status 1.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <veltrana/Veltrana.h>
#include <veltrana/analytics/Analytics.h>
#include <veltrana/platform/bluetooth/SimulatedAir.h>
#include <veltrana/platform/dispatch/SimulatedRuntime.h>

using namespace veltrana;

namespace {

/// How much virtual time each step may take before the demonstration fails.
constexpr double kStepLimitSeconds = 30;

std::shared_ptr<platform::SimulatedRuntime> gRuntime;
std::map<Uuid, std::string> gNames;

std::string now() {
  char text[32];
  std::snprintf(text, sizeof text, "[%6.2f s]", std::chrono::duration<double>(gRuntime->elapsed()).count());
  return text;
}

std::string nameOf(const Uuid& id) {
  auto it = gNames.find(id);
  return it == gNames.end() ? id.toString() : it->second;
}

std::string shortId(const Uuid& id) {
  return id.toString().substr(0, 8);
}

std::string modeName(TransmissionMode::Kind kind) {
  switch (kind) {
    case TransmissionMode::Kind::p2p:
      return "p2p";
    case TransmissionMode::Kind::mesh:
      return "mesh";
    case TransmissionMode::Kind::broadcast:
      return "broadcast";
  }
  return "?";
}

/// One message as the app was handed it.
struct Delivery {
  std::string text;
  Uuid messageId;
  TransmissionMode::Kind mode;
  Uuid sender;
};

/// Prints every event of one device and keeps what the steps check. Called on
/// the runtime's thread only (the simulated runtime runs every queue there).
class PrintingDelegate final : public VeltranaDelegate {
 public:
  explicit PrintingDelegate(std::string name) : name_(std::move(name)) {}

  void veltranaDidStart(const Uuid&) override { say("started"); }
  void veltranaDidFailToStart(const VeltranaError& e) override {
    say(std::string("failed to start: ") + e.what());
  }
  void veltranaDidStop() override { say("stopped"); }
  void veltranaDidFailToStop(const VeltranaError& e) override {
    say(std::string("failed to stop: ") + e.what());
  }
  void veltranaDidDestroySession() override { say("session destroyed"); }
  void veltranaDidFailToDestroySession(const VeltranaError& e) override {
    say(std::string("failed to destroy the session: ") + e.what());
  }
  void veltranaDidConnect(const Uuid& with) override { say("connected with " + nameOf(with)); }
  void veltranaDidDisconnect(const Uuid& from) override { say("disconnected from " + nameOf(from)); }
  void veltranaDidEstablishSecureConnection(const Uuid& with) override {
    secured.push_back(with);
    say("secure connection with " + nameOf(with));
  }
  void veltranaDidFailToEstablishSecureConnection(const Uuid& with, const VeltranaError& e) override {
    say("no secure connection with " + nameOf(with) + ": " + e.what());
  }
  void veltranaDidSendMessage(const Uuid& id) override {
    sent.push_back(id);
    say("sent message " + shortId(id));
  }
  void veltranaDidFailSendingMessage(const Uuid& id, const VeltranaError& e) override {
    say("failed sending " + shortId(id) + ": " + e.what());
  }
  void veltranaDidReceiveData(const Bytes& data, const Uuid& with, const TransmissionMode& using_) override {
    deliveries.push_back({toString(data), with, using_.kind(), using_.id()});
    say("received \"" + toString(data) + "\" from " + nameOf(using_.id()) + " (" + modeName(using_.kind()) +
        ", message " + shortId(with) + ")");
  }

  void say(const std::string& text) const { std::cout << now() << " " << name_ << ": " << text << std::endl; }

  /// Whether the message was delivered here once, with these contents, mode and sender.
  bool hasReceived(const Uuid& messageId, const std::string& text, TransmissionMode::Kind mode,
                   const Uuid& sender) const {
    return std::count_if(deliveries.begin(), deliveries.end(), [&](const Delivery& d) {
             return d.messageId == messageId && d.text == text && d.mode == mode && d.sender == sender;
           }) == 1;
  }

  bool hasSent(const Uuid& messageId) const {
    return std::find(sent.begin(), sent.end(), messageId) != sent.end();
  }

  std::vector<Uuid> secured;
  std::vector<Uuid> sent;
  std::vector<Delivery> deliveries;

 private:
  std::string name_;
};

struct Device {
  std::string name;
  Uuid user;
  std::unique_ptr<platform::Environment> env;
  std::shared_ptr<PrintingDelegate> delegate;
  std::unique_ptr<Veltrana> kit;

  /// How many messages of this kind the device's kit has counted, all days together.
  std::int64_t counted(analytics::AnalyticsEvent event) const {
    std::int64_t total = 0;
    const auto index = static_cast<std::size_t>(analytics::rawValue(event));
    for (const auto& [day, counters] : analytics::Analytics::shared(*env)->loadRecords()) {
      if (index < counters.size()) total += counters[index];
    }
    return total;
  }
};

/// Advances virtual time until `done` holds, at most kStepLimitSeconds.
bool runUntil(const std::function<bool()>& done) {
  return gRuntime->runUntil(done, platform::seconds(kStepLimitSeconds));
}

bool isLinked(const Device& a, const Device& b) {
  auto peers = a.kit->connectedPeers();
  return peers && std::find(peers->begin(), peers->end(), b.user) != peers->end();
}

bool hasSecured(const Device& a, const Device& b) {
  return std::find(a.delegate->secured.begin(), a.delegate->secured.end(), b.user) !=
         a.delegate->secured.end();
}

/// Why a step failed; ends the demonstration.
struct StepFailed {
  std::string why;
};

/// Fails the step unless `what` has happened.
void require(bool happened, const std::string& what) {
  if (!happened) {
    throw StepFailed{what + " did not happen within " + std::to_string(int(kStepLimitSeconds)) +
                     " s of virtual time"};
  }
}

/// The device's send; a refusal fails the step.
Uuid send(Device& from, const std::string& text, const TransmissionMode& mode) {
  try {
    return from.kit->send(toBytes(text), mode);
  } catch (const std::exception& e) {
    throw StepFailed{from.name + "'s send of \"" + text + "\" was refused: " + e.what()};
  }
}

void run(std::vector<Device>& devices) {
  auto& alice = devices[0];
  auto& bob = devices[1];
  auto& carol = devices[2];

  std::cout << "== start: alice, bob and carol in a line, 8 m apart (radio range 10 m)" << std::endl;
  for (auto& d : devices) d.kit->start(d.user, PropagationProfile::standard);
  require(runUntil([&] {
            return isLinked(alice, bob) && isLinked(bob, alice) && isLinked(bob, carol) &&
                   isLinked(carol, bob);
          }),
          "admission of the neighbours");

  std::cout << "== secure connection alice -> bob" << std::endl;
  alice.kit->establishSecureConnection(bob.user);
  require(runUntil([&] { return hasSecured(alice, bob) && hasSecured(bob, alice); }),
          "the secure connection of alice and bob");
  auto fa = alice.kit->fingerprint(bob.user);
  auto fb = bob.kit->fingerprint(alice.user);
  require(fa && fb, "a safety number at alice and at bob");
  const bool match = bob.kit->isFingerprintValid(fa->scannable(), alice.user);
  std::cout << "safety number seen by alice: " << fa->displayable() << "\n"
            << "safety number seen by bob:   " << fb->displayable() << "\n"
            << "bob scans alice's code: " << (match ? "match" : "MISMATCH") << std::endl;
  require(match, "a matching safety number");

  std::cout << "== alice sends bob a direct message (Signal-encrypted)" << std::endl;
  const std::string direct = "hello bob";
  const Uuid directId = send(alice, direct, TransmissionMode::p2p(bob.user));
  require(runUntil([&] {
            return bob.delegate->hasReceived(directId, direct, TransmissionMode::Kind::p2p, alice.user) &&
                   alice.delegate->hasSent(directId);
          }),
          "the delivery of alice's direct message to bob, and its sent report");

  std::cout << "== alice sends carol a mesh message (bob relays it)" << std::endl;
  // Bob's app is told nothing of a message it relays; its kit counts every
  // mesh message it receives, and bob receives none of its own here, so a
  // rise of that count is the relay.
  const std::string mesh = "hello carol, via bob";
  const auto meshCountedAtBob = bob.counted(analytics::AnalyticsEvent::meshMessageReceived);
  const Uuid meshId = send(alice, mesh, TransmissionMode::mesh(carol.user));
  require(runUntil(
              [&] { return bob.counted(analytics::AnalyticsEvent::meshMessageReceived) > meshCountedAtBob; }),
          "bob's relay of alice's mesh message");
  bob.delegate->say("relaying a mesh message for another user (counted by bob's kit, not delivered to bob)");
  require(runUntil([&] {
            return carol.delegate->hasReceived(meshId, mesh, TransmissionMode::Kind::mesh, alice.user) &&
                   alice.delegate->hasSent(meshId);
          }),
          "the delivery of alice's mesh message to carol, and its sent report");
  require(bob.delegate->deliveries.size() == 1, "bob relaying the mesh message without receiving it");

  std::cout << "== carol broadcasts (bob relays it to alice)" << std::endl;
  const std::string broadcast = "hello everyone";
  const Uuid broadcastId = send(carol, broadcast, TransmissionMode::broadcast(carol.user));
  require(runUntil([&] {
            return bob.delegate->hasReceived(broadcastId, broadcast, TransmissionMode::Kind::broadcast,
                                             carol.user) &&
                   alice.delegate->hasReceived(broadcastId, broadcast, TransmissionMode::Kind::broadcast,
                                               carol.user) &&
                   carol.delegate->hasSent(broadcastId);
          }),
          "the delivery of carol's broadcast to bob and alice, and its sent report");
}

}  // namespace

int main() {
  gRuntime = std::make_shared<platform::SimulatedRuntime>();
  platform::bluetooth::SimulatedAir air(10);  // radio range 10 m

  std::vector<Device> devices;
  std::uint64_t seed = 1;
  double x = 0;
  for (const char* name : {"alice", "bob", "carol"}) {
    platform::EnvironmentOptions options{.name = name,
                                         .random = std::make_shared<platform::SeededRandom>(seed++)};
    Device d{name, Uuid::random(*options.random), std::make_unique<platform::Environment>(gRuntime, options),
             std::make_shared<PrintingDelegate>(name), nullptr};
    air.place(*d.env, {x, 0});
    x += 8;  // alice - 8 m - bob - 8 m - carol
    gNames[d.user] = name;
    d.kit = std::make_unique<Veltrana>(d.delegate, false, VeltranaOptions{}, *d.env);
    devices.push_back(std::move(d));
  }

  int status = 0;
  try {
    run(devices);
  } catch (const StepFailed& failed) {
    std::cout << now() << " !! " << failed.why << std::endl;
    status = 1;
  }

  std::cout << "== stop" << std::endl;
  for (auto& d : devices) d.kit->stop();  // each reports its stop before it returns
  gRuntime->runUntilIdle();
  for (auto& d : devices) d.kit.reset();
  gRuntime->runUntilIdle();
  if (status == 0) std::cout << "== every message reached the devices it was meant for" << std::endl;
  return status;
}
