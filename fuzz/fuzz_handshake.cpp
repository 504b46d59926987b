// Handshake messages from arbitrary bytes. The input is a flag byte and then
// one or more messages separated by 0xFF (a byte no JSON text holds). Each
// message is read as handshake message JSON: the reader never crashes and
// whatever it reads writes back to JSON that reads as the same message. Then
// it is handed to a handshake manager's handleReceivedData as received from
// a linked peer, as it came (flag bit 0 clear) or sealed with the shared key
// (bit 0 set), so the fuzzer reaches the handshake steps behind the seal.
// Flag bit 1: the peer has finished its admitting handshake; bit 2: the
// connection limit leaves room. After each input the time-outs run out, so
// no handshake outlives it.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "crypto/CypherManager.h"
#include "link/BLEPeer.h"
#include "link/handshake/BLEHandshakeManager.h"
#include "platform/bluetooth/Air.h"
#include "platform/bluetooth/CentralManager.h"
#include "platform/bluetooth/PeripheralManager.h"
#include "veltrana/platform/Environment.h"
#include "veltrana/platform/dispatch/SimulatedRuntime.h"
#include "veltrana/platform/types/Random.h"

namespace {

using namespace veltrana;
namespace bt = veltrana::platform::bluetooth;

struct HandshakeFuzzWorld : bt::CentralManagerDelegate,
                            bt::PeripheralManagerDelegate,
                            BLEHandshakeManagerDataSource,
                            BLEHandshakeManagerDelegate {
  static std::unique_ptr<platform::Environment> environment(
      const std::shared_ptr<platform::SimulatedRuntime>& runtime, const char* name, std::uint64_t seed) {
    platform::EnvironmentOptions options;
    options.name = name;
    options.random = std::make_shared<platform::SeededRandom>(seed);
    auto env = std::make_unique<platform::Environment>(runtime, std::move(options));
    env->logger().setLevel(platform::LogLevel::critical);
    return env;
  }

  // The peer: device b as device a's central discovered it.
  void setUp(const std::shared_ptr<HandshakeFuzzWorld>& self) {
    air.join(*a);
    air.join(*b);
    central = bt::CentralManager::make(*a, self);
    peripheral = bt::PeripheralManager::make(*b, self);
    runtime->runUntilIdle();
    bt::AdvertisementData advertisement;
    advertisement.localName = "b";
    peripheral->startAdvertising(advertisement);
    central->scanForPeripherals({});
    runtime->advance(std::chrono::seconds(1));
    central->stopScan();
    if (!found) std::abort();
    VeltranaOptions options;
    cypherManager = CypherManager::make(*a, userA, options.sharedKey, options);
    manager = BLEHandshakeManager::make(*a, self, self, makeAdvertisingString(userA), cypherManager);
  }

  void centralManagerDidUpdateState(bt::CentralManager&) override {}
  void centralManagerDidDiscover(bt::CentralManager&, const std::shared_ptr<bt::Peripheral>& discovered,
                                 const bt::AdvertisementData&, int) override {
    found = discovered;
  }
  void peripheralManagerDidUpdateState(bt::PeripheralManager&) override {}

  bool canAcceptConnections(const BLEPeer&) override { return accepts; }
  BLEAdmission admission(const Uuid&, const BLEPeer&, bool) override { return BLEAdmission::admit; }
  bool sendHandshakeMessage(const Bytes&, const std::shared_ptr<BLEPeer>&, const Uuid&) override {
    return true;
  }
  void disconnectPeer(const std::shared_ptr<BLEPeer>&) override {}
  void peerDidCompleteHandshake(const std::shared_ptr<BLEPeer>&) override {}
  void peerDidEstablishSecureConnection(const std::shared_ptr<BLEPeer>&) override {}
  void peerDidFailToEstablishSecureConnection(const std::shared_ptr<BLEPeer>&,
                                              const VeltranaError&) override {}

  std::shared_ptr<platform::SimulatedRuntime> runtime = std::make_shared<platform::SimulatedRuntime>();
  std::unique_ptr<platform::Environment> a = environment(runtime, "a", 1);
  std::unique_ptr<platform::Environment> b = environment(runtime, "b", 2);
  bt::Air air;
  Uuid userA = Uuid::random(a->random());
  Uuid userB = Uuid::random(b->random());
  std::shared_ptr<bt::CentralManager> central;
  std::shared_ptr<bt::PeripheralManager> peripheral;
  std::shared_ptr<bt::Peripheral> found;
  std::shared_ptr<CypherManager> cypherManager;
  std::shared_ptr<BLEHandshakeManager> manager;
  bool accepts = true;
};

HandshakeFuzzWorld& world() {
  static const std::shared_ptr<HandshakeFuzzWorld> made = [] {
    auto w = std::make_shared<HandshakeFuzzWorld>();
    w->setUp(w);
    return w;
  }();
  return *made;
}

void checkRoundTrip(std::span<const std::uint8_t> json, platform::RandomSource& random) {
  const auto message = BLEHandshakeMessage::tryDecode(json, random);
  if (!message) return;
  auto again = BLEHandshakeMessage::tryDecode(message->encodedData(), random);
  if (!again) std::abort();
  again->messageID = message->messageID;
  if (*again != *message) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  HandshakeFuzzWorld& w = world();
  const std::uint8_t flags = data[0];
  w.accepts = flags & 4;
  auto peer = std::make_shared<BLEPeer>(
      BLENearbyPeer{w.found, BLEAdvertisingInfo{w.userB, kMajorSDKVersion, DeviceType::iOS}}, nullptr,
      w.a->clock().now());
  peer->setHasFinishedHandshake(flags & 2);

  const std::span<const std::uint8_t> input(data + 1, size - 1);
  std::size_t begin = 0;
  while (begin <= input.size()) {
    std::size_t end = begin;
    while (end < input.size() && input[end] != 0xFF) ++end;
    const auto chunk = input.subspan(begin, end - begin);
    checkRoundTrip(chunk, w.a->random());
    Bytes received(chunk.begin(), chunk.end());
    if (flags & 1) received = *w.cypherManager->aes()->encrypt(received);
    w.manager->handleReceivedData(received, peer);
    begin = end + 1;
  }
  w.runtime->advance(w.manager->settings().handshakeTimeout + std::chrono::seconds(1));
  if (!w.manager->handshakes().empty()) std::abort();
  return 0;
}
