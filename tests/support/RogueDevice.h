#pragma once

// A device of the network that speaks the link and the handshake itself. It
// holds the shared key (every device of the network does) and a Signal
// identity of its own; its link is a real BLEManager, but nothing answers for
// it: the test decides what it sends, and under which user id. Its link's own
// user id is the greatest there is, so it is the central of every link it
// makes and the devices it finds never connect to it; or else it advertises
// a user of the test's choice, as a peripheral devices connect to.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypto/CypherManager.h"
#include "link/BLEManager.h"
#include "link/BLEManagerDelegate.h"
#include "link/handshake/BLEHandshakeMessage.h"
#include "veltrana/VeltranaOptions.h"

namespace veltrana::testing {

class RogueDevice : public BLEManagerDelegate, public std::enable_shared_from_this<RogueDevice> {
 public:
  /// A device on `env` with the options' shared key and a new Signal
  /// identity; its link is made, not started.
  static std::shared_ptr<RogueDevice> make(platform::Environment& env, const VeltranaOptions& options = {});
  /// A device whose link advertises `user` (and does not connect to the
  /// devices it finds): a peripheral that claims that user.
  static std::shared_ptr<RogueDevice> advertising(platform::Environment& env, const Uuid& user,
                                                  const VeltranaOptions& options = {});

  /// Starts the link: it scans and connects to every device of the kit it finds.
  void start();
  /// The linked peer of the device advertising `user`, or null.
  std::shared_ptr<BLEPeer> peerOf(const Uuid& user) const;
  /// The first linked peer (a central linked to this device has no user id), or null.
  std::shared_ptr<BLEPeer> anyPeer() const;

  /// A handshake message whose "id" names `claimedUser`.
  BLEHandshakeMessage message(BLEHandshakeMessageType type, const Uuid& claimedUser,
                              std::optional<std::pair<std::string, std::string>> halves = {},
                              std::optional<std::string> preKeyBundle = {}) const;
  /// Sends the message sealed with the shared key.
  void send(const BLEHandshakeMessage& message, const std::shared_ptr<BLEPeer>& to);
  /// A fresh pre-key bundle of this device's own Signal identity.
  std::string preKeyBundle() const;
  /// Writes one value to the peer's characteristic, outside any transaction.
  void writeRaw(const Bytes& value, const std::shared_ptr<BLEPeer>& to);
  /// Sends bytes as they are, as the metadata of a transaction without payload.
  void sendBytes(const Bytes& metadata, const std::shared_ptr<BLEPeer>& to);
  /// Sends a packet as it came: its metadata and its payload, if any.
  void sendPacket(const Bytes& metadata, const std::optional<Bytes>& payload,
                  const std::shared_ptr<BLEPeer>& to);
  /// The metadata of every packet that reached this device, as it came, in order.
  const std::vector<Bytes>& receivedBytes() const { return receivedBytes_; }
  /// Called with each packet that reaches this device, after it is
  /// recorded: the handshake message sealed with the shared key, or nothing
  /// for other bytes. The test's answers.
  std::function<void(const std::optional<BLEHandshakeMessage>&, const std::shared_ptr<BLEPeer>&)> onPacket;
  /// Called with each packet that reaches this device as it came (metadata
  /// and payload), before onPacket: what a relay passes on.
  std::function<void(const Bytes& metadata, const std::optional<Bytes>& payload,
                     const std::shared_ptr<BLEPeer>& from)>
      onRawPacket;

  /// What reached this device, one line each: the type of a handshake message
  /// sealed with the shared key ("startResponse+half", "reject", ...),
  /// "data" for a packet with payload, or "sealed" for other bytes.
  std::vector<std::string> takeReceived();

  // BLEManagerDelegate
  bool bleManagerCanAcceptConnection() override { return connects; }
  void bleManagerDidStart() override {}
  void bleManagerDidFailToStart(const VeltranaError&) override {}
  void bleManagerDidStop() override {}
  void bleManagerDidConnect(const std::shared_ptr<BLEPeer>&) override {}
  void bleManagerDidDisconnect(const std::shared_ptr<BLEPeer>&) override {}
  void bleManagerDidReceivePacket(const Bytes& metadata, const std::optional<Bytes>& payload,
                                  const std::shared_ptr<BLEPeer>& from) override;
  void bleManagerDidSendTransaction(const Uuid&) override {}

  platform::Environment& env;
  /// Whether the link connects to the devices it finds (from now on).
  bool connects = true;
  /// The pre-key bundles of the key exchanges that reached it, in order.
  std::vector<std::string> bundles;
  std::shared_ptr<CypherManager> cypher;
  std::shared_ptr<BLEManager> link;

  explicit RogueDevice(platform::Environment& environment) : env(environment) {}

 private:
  std::vector<std::string> received_;
  std::vector<Bytes> receivedBytes_;
};

}  // namespace veltrana::testing
