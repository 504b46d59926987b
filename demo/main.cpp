// The kit's demonstration: three devices in a line (alice - bob - carol) on a
// simulated runtime. They start, admit their neighbours, alice and bob set up
// a Signal session and compare safety numbers, then alice sends bob a direct
// message, carol a mesh message that bob relays, and carol broadcasts to all.
//
// The Bluetooth link is replaced by an in-process wire (DemoWire.h) that
// carries the kit's real packets: sealed metadata and Signal or AES-GCM
// payloads, produced and consumed by the kit's own managers.

#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "DemoWire.h"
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
    case TransmissionMode::Kind::p2p: return "p2p";
    case TransmissionMode::Kind::mesh: return "mesh";
    case TransmissionMode::Kind::broadcast: return "broadcast";
  }
  return "?";
}

class PrintingDelegate final : public VeltranaDelegate {
 public:
  explicit PrintingDelegate(std::string name) : name_(std::move(name)) {}

  void veltranaDidStart(const Uuid&) override { say("started"); }
  void veltranaDidFailToStart(const VeltranaError& e) override { say(std::string("failed to start: ") + e.what()); }
  void veltranaDidStop() override { say("stopped"); }
  void veltranaDidFailToStop(const VeltranaError& e) override { say(std::string("failed to stop: ") + e.what()); }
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
    say("received \"" + toString(data) + "\" from " + nameOf(using_.id()) + " (" + modeName(using_) + ", message " +
        with.toString().substr(0, 8) + ")");
  }

 private:
  void say(const std::string& text) { std::cout << now() << " " << name_ << ": " << text << "\n"; }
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

int main() {
  gRuntime = std::make_shared<platform::SimulatedRuntime>();
  auto wire = std::make_shared<demo::Wire>(platform::seconds(0.05));

  std::vector<Device> devices;
  std::uint64_t seed = 1;
  for (const char* name : {"alice", "bob", "carol"}) {
    platform::EnvironmentOptions options{.name = name, .random = std::make_shared<platform::SeededRandom>(seed++)};
    Device d{name, Uuid::random(), std::make_unique<platform::Environment>(gRuntime, options),
             std::make_shared<PrintingDelegate>(name), nullptr};
    gNames[d.user] = name;
    setMessageOperatorTypes(*d.env, {wire->operatorType()});
    d.kit = std::make_unique<Veltrana>(d.delegate, false, VeltranaOptions{}, *d.env);
    devices.push_back(std::move(d));
  }
  auto& alice = devices[0];
  auto& bob = devices[1];
  auto& carol = devices[2];
  wire->connect(alice.user, bob.user);
  wire->connect(bob.user, carol.user);

  std::cout << "== start (alice - bob - carol in a line)\n";
  for (auto& d : devices) d.kit->start(d.user, PropagationProfile::standard);
  gRuntime->advance(platform::seconds(1));

  std::cout << "== secure connection alice -> bob\n";
  alice.kit->establishSecureConnection(bob.user);
  gRuntime->advance(platform::seconds(1));
  auto fa = alice.kit->fingerprint(bob.user);
  auto fb = bob.kit->fingerprint(alice.user);
  if (fa && fb) {
    std::cout << "safety number seen by alice: " << fa->displayable() << "\n"
              << "safety number seen by bob:   " << fb->displayable() << "\n"
              << "bob scans alice's code: " << (bob.kit->isFingerprintValid(fa->scannable(), alice.user) ? "match" : "MISMATCH")
              << "\n";
  }

  std::cout << "== alice sends bob a direct message (Signal-encrypted)\n";
  alice.kit->send(toBytes("hello bob"), TransmissionMode::p2p(bob.user));
  gRuntime->advance(platform::seconds(1));

  std::cout << "== alice sends carol a mesh message (bob relays it)\n";
  alice.kit->send(toBytes("hello carol, via bob"), TransmissionMode::mesh(carol.user));
  gRuntime->advance(platform::seconds(2));

  std::cout << "== carol broadcasts\n";
  carol.kit->send(toBytes("hello everyone"), TransmissionMode::broadcast(carol.user));
  gRuntime->advance(platform::seconds(2));

  std::cout << "== stop\n";
  for (auto& d : devices) d.kit->stop();
  gRuntime->advance(platform::seconds(1));
  for (auto& d : devices) d.kit.reset();
  gRuntime->runUntilIdle();
  return 0;
}
