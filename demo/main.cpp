// The kit's demonstration: three devices in a line (alice - bob - carol) on a
// simulated runtime, each running the whole kit over its Bluetooth LE link on
// one simulated radio (the "air"): alice and carol are out of each other's
// range, bob is in range of both. They start, discover and admit their
// neighbours by the handshake, alice and bob set up a Signal session and
// compare safety numbers, then alice sends bob a direct message, carol a mesh
// message that bob relays, and carol broadcasts to all. Every line shows the
// virtual time of its event.

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "platform/bluetooth/Air.h"
#include "veltrana/Veltrana.h"
#include "veltrana/platform/dispatch/SimulatedRuntime.h"

using namespace veltrana;

namespace {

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

std::string modeName(const TransmissionMode& mode) {
  switch (mode.kind()) {
    case TransmissionMode::Kind::p2p:
      return "p2p";
    case TransmissionMode::Kind::mesh:
      return "mesh";
    case TransmissionMode::Kind::broadcast:
      return "broadcast";
  }
  return "?";
}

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
    say("secure connection with " + nameOf(with));
  }
  void veltranaDidFailToEstablishSecureConnection(const Uuid& with, const VeltranaError& e) override {
    say("no secure connection with " + nameOf(with) + ": " + e.what());
  }
  void veltranaDidSendMessage(const Uuid& id) override { say("sent message " + id.toString().substr(0, 8)); }
  void veltranaDidFailSendingMessage(const Uuid& id, const VeltranaError& e) override {
    say("failed sending " + id.toString().substr(0, 8) + ": " + e.what());
  }
  void veltranaDidReceiveData(const Bytes& data, const Uuid& with, const TransmissionMode& using_) override {
    say("received \"" + toString(data) + "\" from " + nameOf(using_.id()) + " (" + modeName(using_) +
        ", message " + with.toString().substr(0, 8) + ")");
  }

 private:
  void say(const std::string& text) { std::cout << now() << " " << name_ << ": " << text << std::endl; }
  std::string name_;
};

struct Device {
  std::string name;
  Uuid user;
  std::unique_ptr<platform::Environment> env;
  std::shared_ptr<PrintingDelegate> delegate;
  std::unique_ptr<Veltrana> kit;
};

}  // namespace

/// Advances virtual time until `done` holds, at most `limit` seconds.
bool runUntil(const std::function<bool()>& done, double limit) {
  return gRuntime->runUntil(done, platform::seconds(limit));
}

bool isLinked(const Device& a, const Device& b) {
  auto peers = a.kit->connectedPeers();
  return peers && std::find(peers->begin(), peers->end(), b.user) != peers->end();
}

int main() {
  gRuntime = std::make_shared<platform::SimulatedRuntime>();
  platform::bluetooth::Air air;  // radio range 10 m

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
  auto& alice = devices[0];
  auto& bob = devices[1];
  auto& carol = devices[2];
  int failures = 0;
  auto expect = [&](bool held, const char* what) {
    if (held) return;
    ++failures;
    std::cout << now() << " !! " << what << " did not happen" << std::endl;
  };

  std::cout << "== start: alice, bob and carol in a line, 8 m apart (radio range 10 m)" << std::endl;
  for (auto& d : devices) d.kit->start(d.user, PropagationProfile::standard);
  expect(runUntil(
             [&] {
               return isLinked(alice, bob) && isLinked(bob, alice) && isLinked(bob, carol) &&
                      isLinked(carol, bob);
             },
             30),
         "admission of the neighbours");

  std::cout << "== secure connection alice -> bob" << std::endl;
  alice.kit->establishSecureConnection(bob.user);
  expect(runUntil([&] { return alice.kit->fingerprint(bob.user) && bob.kit->fingerprint(alice.user); }, 30),
         "the secure connection");
  gRuntime->advance(platform::seconds(0.5));
  auto fa = alice.kit->fingerprint(bob.user);
  auto fb = bob.kit->fingerprint(alice.user);
  if (fa && fb) {
    std::cout << "safety number seen by alice: " << fa->displayable() << "\n"
              << "safety number seen by bob:   " << fb->displayable() << "\n"
              << "bob scans alice's code: "
              << (bob.kit->isFingerprintValid(fa->scannable(), alice.user) ? "match" : "MISMATCH")
              << std::endl;
  }

  std::cout << "== alice sends bob a direct message (Signal-encrypted)" << std::endl;
  alice.kit->send(toBytes("hello bob"), TransmissionMode::p2p(bob.user));
  gRuntime->advance(platform::seconds(2));

  std::cout << "== alice sends carol a mesh message (bob relays it)" << std::endl;
  alice.kit->send(toBytes("hello carol, via bob"), TransmissionMode::mesh(carol.user));
  gRuntime->advance(platform::seconds(3));

  std::cout << "== carol broadcasts" << std::endl;
  carol.kit->send(toBytes("hello everyone"), TransmissionMode::broadcast(carol.user));
  gRuntime->advance(platform::seconds(3));

  std::cout << "== stop" << std::endl;
  for (auto& d : devices) d.kit->stop();
  gRuntime->advance(platform::seconds(1));
  for (auto& d : devices) d.kit.reset();
  gRuntime->runUntilIdle();
  return failures == 0 ? 0 : 1;
}
