#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/MessageOperator.h"
#include "link/BLEManager.h"
#include "link/BLEManagerDelegate.h"
#include "link/BLEUser.h"
#include "link/BLEUserLinkPolicy.h"
#include "link/handshake/BLEHandshakeManager.h"
#include "link/handshake/BLEHandshakeManagerDataSource.h"
#include "link/handshake/BLEHandshakeManagerDelegate.h"
#include "veltrana/VeltranaError.h"

namespace veltrana {

/// The Bluetooth LE transport as the message manager sees it: owns the link
/// (BLEManager) and the handshake manager, is the delegate of both and the
/// handshake manager's data source, keeps the admitted users, enforces the
/// connection limit and turns the reports of the link and the handshake into
/// reports to the message manager.
///
/// A peer linked in either role is first run through the admitting
/// handshake (started by the link's central); when it completes, the peer's
/// user is admitted and reported connected. A linked peer of either role
/// that is not admitted within the handshake time-out is let go through the
/// link's loss path (its open packets and queued transfers go with it), so a
/// silent peer holds no connection slot and no memory. Packets without
/// payload are offered to the handshake first; any other packet reaches the
/// message manager only from an admitted user. The connection limit counts
/// running handshakes, admitted users and linked peers not yet admitted (a
/// peer counted once); a limit of 0 or less refuses every peer.
///
/// One link per user (BLEUserLinkPolicy, asked by the handshake manager at
/// every step of a claim and applied here as an admission completes): a
/// user is admitted through one link at a time, and a second claim is
/// refused, nothing changed, unless it proved the session while the user's
/// link has not; then it takes that link's place, the other link is let go,
/// and the user is reported disconnected and connected again. An admission
/// run again on the user's link reports nothing new. A peer never counts
/// against itself, and takes one slot whatever it runs. A lost peer takes
/// its admission and every handshake it still runs, also a secure-connection
/// one; its user is reported disconnected. Peers are matched by object: a
/// new link to the same device is a peer of its own, so a late report about
/// the old one leaves the new one alone.
///
/// The advertising string, the link and the handshake manager are each made
/// once, on first use, and live as long as the operator. The link holds the
/// operator weakly; so does the handshake manager.
///
/// A failure of the link (Bluetooth powered off, unsupported, not allowed) is
/// reported once per change: the same failure reported again by the link,
/// as when its restart meets the radio still off, or the central's first
/// unauthorised report after the authorisation refused when the link was
/// made (restricted or denied: one refusal), is not passed on until
/// Bluetooth has been powered on in between.
///
/// Threads: the link's reports and the handshake run on the main queue
/// (sent transactions toward peripherals on "BLEProcesses", the stop report
/// on the thread that stops the link, a refused authorisation on the thread
/// that first uses the link); the message manager's calls on the app's
/// thread. One lock guards the admitted users and the members made on first
/// use; it is never held while the link, the handshake manager or the
/// delegate is called. Always owned by a shared pointer (make()).
class BLEMessageOperator : public MessageOperator,
                           public BLEManagerDelegate,
                           public BLEHandshakeManagerDataSource,
                           public BLEHandshakeManagerDelegate,
                           public std::enable_shared_from_this<BLEMessageOperator> {
 public:
  /// The bounds of the operator's link and handshakes.
  struct Settings {
    BLEManagerSettings link;
    BLEHandshakeManagerSettings handshake;

    /// The settings among the kit's options.
    static Settings from(const VeltranaOptions& options);
  };

  /// An operator for the context: its user id, base UUID, encryption entry
  /// object and connection limit, and its settings from the context's options.
  static std::shared_ptr<BLEMessageOperator> make(const MessageOperatorContext& context);
  /// The operator type that makes Bluetooth operators.
  static MessageOperatorFactory type();

  BLEMessageOperator(platform::Environment& env, const MessageOperatorContext& context, Settings settings);
  ~BLEMessageOperator() override;
  BLEMessageOperator(const BLEMessageOperator&) = delete;
  BLEMessageOperator& operator=(const BLEMessageOperator&) = delete;

  /// "VeltranaSDK.BLEMessageOperator".
  static std::string description();

  int maximumAllowedConnections() const { return maximumAllowedConnections_; }
  const Uuid& userID() const { return userID_; }
  const Uuid& baseUUID() const { return baseUUID_; }
  const Settings& settings() const { return settings_; }

  /// This device's advertising string (empty when it cannot be made).
  const std::string& advertisingString();
  /// The link, made on first use.
  std::shared_ptr<BLEManager> bleManager();
  /// The handshake manager, made on first use.
  std::shared_ptr<BLEHandshakeManager> handshakeManager();

  /// The admitted users, a snapshot in no defined order.
  std::vector<std::shared_ptr<BLEUser>> availableUsers() const;
  /// The admitted user with this id, or null.
  std::shared_ptr<BLEUser> user(const Uuid& withID) const;
  /// The admitted user whose link is `peer` (the same peer object), or null.
  std::shared_ptr<BLEUser> user(const BLEPeer& ofPeer) const;
  /// Whether one more peer fits: the peers that run handshakes, carry
  /// admitted users or are linked waiting for their admission, each counted
  /// once, stay below the limit.
  bool canAcceptConnections();

  // BLEHandshakeManagerDataSource
  /// As canAcceptConnections(), with `for_` (a linked peer waiting for its
  /// admission) not counted among the peers not yet admitted.
  bool canAcceptConnections(const BLEPeer& for_) override;
  BLEAdmission admission(const Uuid& userId, const BLEPeer& through, bool proves) override;

  // MessageOperator
  void setDelegate(std::weak_ptr<MessageOperatorDelegate> delegate) override;
  std::vector<Uuid> availableUserIDs() const override;
  bool isUserAvailable(const Uuid& userID) const override;
  void checkSend(const Uuid& to, std::size_t metadataLength, std::size_t payloadLength) override;
  bool isTransactionUnderway(const Uuid& transactionID) override;
  void removeAllAvailableUsers() override;
  void startLink() override;
  void stopLink() override;
  void send(const Bytes& metadata, const std::optional<Bytes>& payload, const Uuid& to,
            const Uuid& transactionID) override;
  void establishSecureConnection(const Uuid& with) override;
  KeyExchange keyExchange(const Uuid& with) const override;
  bool isSessionInDoubt(const Uuid& with) const override;
  bool isConnectedSecurely(const Uuid& with) const override;

  // BLEManagerDelegate
  bool bleManagerCanAcceptConnection() override;
  void bleManagerWillStart() override;
  void bleManagerDidStart() override;
  void bleManagerDidFailToStart(const VeltranaError& with) override;
  void bleManagerDidStop() override;
  void bleManagerDidConnect(const std::shared_ptr<BLEPeer>& peer) override;
  void bleManagerDidDisconnect(const std::shared_ptr<BLEPeer>& peer) override;
  void bleManagerDidReceivePacket(const Bytes& metadata, const std::optional<Bytes>& payload,
                                  const std::shared_ptr<BLEPeer>& from) override;
  void bleManagerDidSendTransaction(const Uuid& with) override;

  // BLEHandshakeManagerDelegate
  bool sendHandshakeMessage(const Bytes& message, const std::shared_ptr<BLEPeer>& to,
                            const Uuid& transactionID) override;
  bool takeBackHandshakeMessages(const std::shared_ptr<BLEPeer>& to, const Uuid& transactionID) override;
  void disconnectPeer(const std::shared_ptr<BLEPeer>& peer) override;
  void peerDidCompleteHandshake(const std::shared_ptr<BLEPeer>& peer) override;
  void peerDidRejectAdmission(const std::shared_ptr<BLEPeer>& peer) override;
  void peerDidEstablishSecureConnection(const std::shared_ptr<BLEPeer>& peer) override;
  void peerDidFailToEstablishSecureConnection(const std::shared_ptr<BLEPeer>& peer,
                                              const VeltranaError& error) override;

  /// A peer is gone: its user leaves and is reported disconnected, and its
  /// running handshakes are dropped.
  void peerDidDisconnect(const std::shared_ptr<BLEPeer>& peer);

 private:
  std::shared_ptr<MessageOperatorDelegate> delegate() const;
  /// The peers that run handshakes, carry admitted users or are linked
  /// waiting for their admission, each once, other than `excluding`.
  long long occupiedSlots(const BLEPeer* excluding);
  /// Whether `peer` is still the link's connected peer (the same object).
  bool isLinked(const BLEPeer& peer);
  /// Ends the link to a peer that is not to be kept: asks it to go, and
  /// handles its loss at once (a central cannot be made to go).
  void letGo(const std::shared_ptr<BLEPeer>& peer);
  /// Lets the peer go when it is still linked and not admitted by then.
  void scheduleAdmissionDeadline(const std::shared_ptr<BLEPeer>& peer);
  /// A failure of the link reported next is passed on, whatever was reported before.
  void forgetReportedFailure();
  /// Whether `failure` is a change from the failure last reported (a refusal
  /// at creation, restricted or denied, and the central's unauthorised state
  /// are one); records it as the last reported.
  bool isNewFailure(const VeltranaError& failure);

  platform::Environment& env_;
  const int maximumAllowedConnections_;
  const std::shared_ptr<CypherManager> cypherManager_;
  const Uuid userID_;
  const Uuid baseUUID_;
  const Settings settings_;

  std::once_flag advertisingStringOnce_;
  std::string advertisingString_;  // written once, under advertisingStringOnce_
  std::once_flag bleManagerOnce_;
  std::once_flag handshakeManagerOnce_;
  // The thread making the link, whose creation-time start failure is held
  // until the link is published (the report may call the operator back).
  std::thread::id makingLinkOn_;                  // guarded by mutex_
  std::optional<VeltranaError> creationFailure_;  // guarded by mutex_

  mutable std::mutex mutex_;
  std::weak_ptr<MessageOperatorDelegate> delegate_;        // guarded by mutex_
  std::shared_ptr<BLEManager> bleManager_;                 // guarded by mutex_
  std::shared_ptr<BLEHandshakeManager> handshakeManager_;  // guarded by mutex_
  // The admitted users, one link each.
  BLEUserLinkPolicy links_;  // guarded by mutex_
  // The failure of the link last reported (a restricted authorisation as
  // unauthorised), until Bluetooth is powered on again, the link reports
  // that it has started or the service starts or stops it: the link restarts itself
  // when its last peer goes, and its new radio managers report the state
  // that was already reported (a power-off that took the last peer).
  std::optional<VeltranaError::Kind> reportedFailure_;  // guarded by mutex_
};

}  // namespace veltrana
