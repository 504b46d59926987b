#pragma once

// Two handshake managers wired to each other with no radio in between: each
// side's delegate carries the sealed bytes to the other side's manager on that
// device's main queue and writes down, as lines, what its manager asks for and
// reports ("send aes start+half", "send signal", "disconnect", "admitted",
// "secure", "failed cannotCreateSecureConnection", "admission rejected"). The link's peer objects
// come from a real connection on the simulated air ("a" is the central).

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/CypherManager.h"
#include "link/BLEPeer.h"
#include "link/handshake/BLEHandshakeManager.h"
#include "platform/bluetooth/AirTestKit.h"

namespace veltrana::testing {

class HandshakeSide : public BLEHandshakeManagerDataSource, public BLEHandshakeManagerDelegate {
 public:
  HandshakeSide(platform::Environment& env, Uuid userId);

  /// Makes the manager (again, with an empty list).
  void makeManager(BLEHandshakeManager::Settings settings = {});

  /// What the other side's bytes look like: "aes <type>[+half]", or "signal"
  /// for bytes that do not open with the shared key. Consumes nothing.
  std::string describe(const Bytes& sealed) const;
  /// A message of this side sealed with the shared key, as the other side
  /// would receive it.
  Bytes sealed(const BLEHandshakeMessage& message) const;
  /// The message in bytes sealed with the shared key.
  std::optional<BLEHandshakeMessage> opened(const Bytes& sealed) const;
  bool hasSessionWithOther() const;
  bool holdsIdentityOfOther() const;

  std::vector<std::string> takeEvents();

  // BLEHandshakeManagerDataSource
  bool canAcceptConnections(const BLEPeer&) override { return acceptsConnections; }
  /// The one-link-per-user rule over `admittedElsewhere` and the links this
  /// side admitted: its own user is refused, a link it admitted runs again.
  BLEAdmission admission(const Uuid& user, const BLEPeer& through, bool proves) override;
  // BLEHandshakeManagerDelegate
  bool sendHandshakeMessage(const Bytes& message, const std::shared_ptr<BLEPeer>& to,
                            const Uuid& transactionID) override;
  /// Takes back the held messages with that id (recorded as "take back" and
  /// what went, when any did), unless `heldAreMoving`.
  bool takeBackHandshakeMessages(const std::shared_ptr<BLEPeer>& to, const Uuid& transactionID) override;
  void disconnectPeer(const std::shared_ptr<BLEPeer>& peer) override;
  void peerDidCompleteHandshake(const std::shared_ptr<BLEPeer>& peer) override;
  void peerDidRejectAdmission(const std::shared_ptr<BLEPeer>&) override { record("admission rejected"); }
  void peerDidEstablishSecureConnection(const std::shared_ptr<BLEPeer>& peer) override;
  void peerDidFailToEstablishSecureConnection(const std::shared_ptr<BLEPeer>& peer,
                                              const VeltranaError& error) override;

  platform::Environment& env;
  const Uuid userId;
  std::shared_ptr<CypherManager> cypherManager;
  std::shared_ptr<BLEHandshakeManager> manager;
  /// The other device as this one's link sees it.
  std::shared_ptr<BLEPeer> peer;
  HandshakeSide* other = nullptr;

  bool acceptsConnections = true;
  /// Users this side has admitted through another live link, and whether
  /// that link proved the session.
  std::map<Uuid, bool> admittedElsewhere;
  /// Whether the link queues what is sent (false: every send is refused).
  bool queues = true;
  /// The links whose admission this side reported, in order.
  std::vector<std::shared_ptr<BLEPeer>> admittedLinks;
  /// Whether sent bytes reach the other side; when false they are kept in `held`.
  bool delivers = true;
  std::vector<Bytes> held;
  /// The transaction ids of the held messages.
  std::vector<Uuid> heldTransactionIDs;
  /// Whether the held messages count as begun to go out (none is taken back).
  bool heldAreMoving = false;
  /// Hands the held messages to the other side, in order.
  void deliverHeld();
  /// The transaction ids of the sends, in order.
  std::vector<Uuid> transactionIDs;

 private:
  void record(std::string event);
  std::vector<std::string> events_;
  std::shared_ptr<HandshakeSide> selfHandle_;  // non-owning: what the manager's weak references lock
};

/// Device "a" (the central of the link) and device "b", with a manager each.
class HandshakeWorld {
 public:
  explicit HandshakeWorld(BLEHandshakeManager::Settings settings = {});

  /// Fresh link peers for both sides (a new link between the same devices).
  void relink();
  /// Runs every delivery and report that is due now.
  void run();
  /// Runs the admitting handshake started by the central and checks it completed.
  void admit();
  /// Runs a secure-connection handshake started by `initiator`.
  void secure(HandshakeSide& initiator);

  platform::bluetooth::testing::AirWorld air;
  platform::bluetooth::testing::Node& nodeA;
  platform::bluetooth::testing::Node& nodeB;
  HandshakeSide a;
  HandshakeSide b;
};

}  // namespace veltrana::testing
