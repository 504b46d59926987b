// Arbitrary sequences of values from a peer, in either role, fed into the
// link's receive path: a central hears them as notifications or read answers,
// a peripheral as written values (over the simulated air). Nothing crashes,
// each side holds at most one open packet for its one peer, whatever is
// delivered has metadata; no work is left behind.
//
// Input: records of [flags][length][value...]. Flags bit 0: the value goes to
// the central (else it is written to the peripheral); bit 1: 11 s pass first,
// so the idle-packet rule takes effect; bit 2: the central hears it as a read
// answer (else as a notification).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>

#include "link/BLEPeer.h"
#include "link/BLETransferEngine.h"
#include "platform/bluetooth/Peripheral.h"
#include "support/TransferWorld.h"

namespace {

using namespace veltrana;
namespace bt = veltrana::platform::bluetooth;
using testing::Device;

// A central linked to a peripheral. Each device's host keeps the link whatever
// the peer sends (it drops transfers, never the link; without its central
// manager the engine cannot cancel it) and keeps no log.
struct World {
  World() : central(world.add("central")), peripheral(world.add("peripheral")) {
    for (Device* d : {&central, &peripheral}) {
      d->env.logger().setHandler([](const platform::LogRecord&) {});
      d->keepsLog = false;
      d->offersCentralManager = false;
      d->dropsLostPeers = false;
    }
    try {
      world.link(central, peripheral);
    } catch (const std::exception&) {
      std::abort();
    }
    centralPeer = central.peerOf(peripheral);
    link = centralPeer->connectionType().peripheral();
  }

  testing::TransferWorld world;
  Device& central;
  Device& peripheral;
  std::shared_ptr<BLEPeer> centralPeer;
  const BLEConnectionType::Peripheral* link = nullptr;  // the central's side of it
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World* world = new World();  // one link for the whole run
  const std::size_t writable = world->link->peripheral->maximumWriteValueLength(bt::WriteType::withResponse);
  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::uint8_t flags = data[at];
    const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
    Bytes value(data + at + 2, data + at + 2 + length);
    at += 2 + length;
    if (flags & 0x02) world->world.run(platform::seconds(11));
    if (flags & 0x01) {
      const auto kind =
          (flags & 0x04) ? bt::ValueUpdateKind::readResponse : bt::ValueUpdateKind::notification;
      world->central.engine->didUpdateValue(world->centralPeer, value, kind, std::nullopt);
    } else {
      if (value.size() > writable) value.resize(writable);
      world->link->peripheral->writeValue(value, world->link->characteristic, bt::WriteType::withResponse);
    }
    world->world.run(std::chrono::milliseconds(100));
    for (Device* d : {&world->central, &world->peripheral}) {
      if (d->engine->state().incomingPackets > 1) std::abort();
      // Nothing is sent, and a first chunk carries at least one metadata byte.
      if (!d->sent.empty()) std::abort();
      for (const Device::Received& r : d->received)
        if (r.metadata.empty()) std::abort();
      d->received.clear();
    }
  }
  // Leave no state for the next input.
  for (Device* d : {&world->central, &world->peripheral}) {
    d->engine->reset();
    d->lost.clear();
  }
  world->world.run(std::chrono::milliseconds(500));
  // Nothing the values caused is left waiting (reads are answered, no timer re-arms).
  if (world->world.world.runtime().pendingTasks() > 16) std::abort();
  return 0;
}
