#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "link/BLEPeer.h"
#include "link/handshake/BLEHandshake.h"
#include "link/handshake/BLEHandshakeManagerDataSource.h"
#include "link/handshake/BLEHandshakeManagerDelegate.h"
#include "link/handshake/BLEHandshakeMessage.h"
#include "veltrana/platform/dispatch/Dispatch.h"
#include "veltrana/platform/types/Bytes.h"
#include "veltrana/platform/types/Uuid.h"

namespace veltrana {

namespace platform {
class Environment;
}
class CypherManager;
class VeltranaError;

/// The handshake manager's settings.
struct BLEHandshakeManagerSettings {
  /// How long a handshake may run before it is dropped (see
  /// BLEHandshakeManager); from VeltranaOptions::handshakeTimeout.
  /// Duration::max() never drops one.
  platform::Duration handshakeTimeout = std::chrono::seconds(10);
  /// How many users a key exchange in doubt is remembered with (see
  /// BLEHandshakeManager); from VeltranaOptions::keyExchangeMaxUsersInDoubt.
  std::size_t maxUsersInDoubt = 1024;
};

/// The part this device plays in a key exchange with a peer.
enum class BLEKeyExchangeRole {
  none,       // no key exchange runs with the peer
  initiator,  // this device started it (sent keyExchange)
  responder,  // this device answers the peer's
};

/// Runs the handshakes between this device and its linked peers.
///
/// The admitting handshake (start, startResponse, success,
/// successAcknowledge) is started by the central of the link; when it
/// completes each side reports the peer admitted. The secure-connection
/// handshake (keyExchange, keyExchangeResponse, success, successAcknowledge)
/// is started by either side of an admitted link; it carries one fresh
/// pre-key bundle from which the responder builds a new Signal session.
///
/// Trust: the shared key admits a device to the network, nothing more; the
/// user id a peer presents is its claim. Hence:
/// - a peer changes Signal state (sessions, identities) only after its
///   admitting handshake on this link has finished, only for the user it was
///   admitted as, and only while its link carries that user: a keyExchange
///   from a peer not yet admitted, or naming another user, is refused with
///   `reject`; so is a `start` from an admitted peer naming another user (the
///   peer keeps its user and stays admitted);
/// - one link per user (the data source's BLEUserLinkPolicy), asked at every
///   step of a claim: a claim of this device's own user, or of a user whose
///   link has proved the session, is refused before anything is compared; a
///   claim of a user carried by a link that has not proved it goes on, but
///   one whose safety-number check fails is refused before the check deletes
///   anything, and it is judged again before the responder acknowledges
///   its success (refused with `reject`) and as it completes: it takes that
///   link's place only when it proved the session itself. When the user is not
///   linked, a failed check deletes the session and identity as ever, so
///   that a device that lost its keys can set up a new session;
/// - a connection is reported secure only once the peer has shown that it
///   holds the session's keys: in the admitting handshake, when both halves
///   of the safety-number hash agree, success and successAcknowledge travel
///   under the Signal session, and a side reports secure only when the
///   peer's message opened under it (otherwise the admission completes
///   without the secure report); in a secure-connection handshake every
///   reply must open under the session, or the handshake fails. An admission
///   run again on the link that carries the user reports secure only when
///   the link was not secure before;
/// - bytes from a peer that runs a handshake here that open neither with
///   the shared key nor under the session fail that handshake at once (an
///   admitting one whose check had passed deletes the unusable session and
///   identity first, as a failed check does, unless another link carries the
///   user), so that a pair whose sessions no longer match is admitted again
///   at the next attempt and can set up a new one;
/// - an admitted peer runs one key exchange here at a time: a new one
///   replaces the one it runs as responder; when both sides start one at
///   once, the side with the greater user id keeps its own and drops the
///   other's without a word, and the other side answers.
///
/// A key exchange that ends without the secure report leaves nothing of
/// itself behind on this side: its messages still queued are taken back,
/// and the session this side set up from the peer's bundle goes unless the
/// peer has shown that it holds its half (its `success` arrived). When its
/// messages may have changed the other side's session nonetheless (one
/// went out, and the peer did not refuse the exchange), the two sessions
/// are in doubt: the user stays in doubt (isInDoubt) until a key exchange
/// with the user ends secure, or the user's admission completes, which
/// compares the two sides' safety numbers and deletes what does not match.
/// Meanwhile the message manager refuses the app's messages to the user,
/// which could otherwise be dropped by the other side, or reach its app
/// as envelope bytes. At most Settings::maxUsersInDoubt users are in doubt
/// at once; past it the oldest is forgotten. A key exchange ends in doubt,
/// or leaves the list secure, in one step under the lock, so a caller asking
/// about the user always finds the exchange running, ended secure, or
/// ended in doubt (or not).
///
/// A secure connection asked for while a key exchange with the peer runs,
/// in either role, is answered by that exchange: it sends nothing, ends
/// nothing, and hears the exchange's one outcome (the secure report, or
/// cannotCreateSecureConnection, also when this side answers and refuses
/// the peer's bundle). A request that finds the peer's admission unfinished
/// is refused with inconsistentConnection, and one whose exchange the peer's
/// admission run again on the link ends hears cannotCreateSecureConnection
/// (a lost link ends it unreported: the user's disconnection says it). The
/// secure report of a key exchange comes once it has left the list, so
/// whoever hears it finds no exchange running.
///
/// Messages are sealed with AES-GCM under the shared key, except those that
/// go under the session as said above. Received bytes are opened with AES-GCM
/// first, then with the Signal session of the peer's user.
///
/// Peers beyond the owner's connection limit are refused with `reject` and
/// disconnected; a peer whose admitting handshake fails is disconnected; a
/// failed secure connection is reported. A handshake that has not completed
/// within `Settings::handshakeTimeout` is dropped the same way: an admitting
/// handshake disconnects its peer, a secure-connection one reports
/// cannotCreateSecureConnection; so is a handshake whose message the link
/// refuses to queue, at once. Handshakes belong to one link peer object
/// (never matched by platform peer or user id).
///
/// Its one log line, at level error (the level an app shows by default):
/// bytes from a peer that is not admitted and runs no handshake here that
/// open neither with the shared key nor otherwise, which is how a `start`
/// sealed with another network's key arrives. Devices with different shared
/// keys never meet, and this line is how a developer finds out why; it
/// names the peer's platform identifier, never a key, and is written once
/// per link to a peer and at most once per kForeignKeyLogInterval, so that
/// devices of other networks (or a device sending garbage) cannot flood the
/// log. A network whose devices share one key never writes it.
///
/// Thread-safe. The link's reports (startHandshake, handleReceivedData) and
/// the time-outs run on the main queue; startSecureConnection runs on the
/// thread of the app's request. The handshake list is guarded by one lock,
/// never held while the data source, the delegate or the encryption layer
/// is called. Always owned by a shared pointer (time-outs hold it weakly).
class BLEHandshakeManager : public std::enable_shared_from_this<BLEHandshakeManager> {
 public:
  using Settings = BLEHandshakeManagerSettings;

  /// The least time between two log lines about a peer whose bytes do not
  /// open with the shared key.
  static constexpr platform::Duration kForeignKeyLogInterval = std::chrono::seconds(60);
  /// The text of that log line, followed by the peer's platform identifier.
  static constexpr std::string_view kForeignKeyLogText =
      "A nearby device's handshake does not open with this device's shared key: devices with different "
      "shared keys (VeltranaOptions::sharedKey) never meet. Device: ";

  /// A manager with an empty list. `advertisingString` is this device's: the
  /// "id" of every message it builds. `cypherManager` holds the shared key.
  static std::shared_ptr<BLEHandshakeManager> make(platform::Environment& env,
                                                   std::weak_ptr<BLEHandshakeManagerDataSource> datasource,
                                                   std::weak_ptr<BLEHandshakeManagerDelegate> delegate,
                                                   std::string advertisingString,
                                                   std::shared_ptr<CypherManager> cypherManager,
                                                   Settings settings = {});

  BLEHandshakeManager(const BLEHandshakeManager&) = delete;
  BLEHandshakeManager& operator=(const BLEHandshakeManager&) = delete;

  const std::string& advertisingString() const { return advertisingString_; }
  const Settings& settings() const { return settings_; }

  /// Starts the admitting handshake with a peer this device is the central
  /// of (sends `start`); ignored for a peer that is the central.
  void startHandshake(const std::shared_ptr<BLEPeer>& with);

  /// Offers the metadata of a packet without payload. True when the bytes
  /// opened as a handshake message (then consumed, whatever came of it);
  /// false otherwise, with nothing done.
  bool handleReceivedData(const Bytes& data, const std::shared_ptr<BLEPeer>& from);

  /// Starts the secure-connection handshake with an admitted peer (sends
  /// `keyExchange`). While a key exchange with the peer runs already, the
  /// request waits for its outcome instead. A peer whose admission has not
  /// finished has its handshakes dropped and inconsistentConnection
  /// reported.
  void startSecureConnection(const std::shared_ptr<BLEPeer>& with);

  /// Whether a key exchange with the peer (the same object) runs, and who
  /// started it.
  BLEKeyExchangeRole keyExchangeRole(const BLEPeer& with) const;

  /// Drops every handshake of the peer of the first handshake with this user
  /// id (the link refused one of its messages). False when there is none.
  bool removeHandshake(const Uuid& forUserId);

  /// Drops every handshake of the peer object (a departed peer, the link's
  /// stop); a key exchange among them ends as any that does not end secure.
  void removeHandshakes(const BLEPeer& for_);

  /// Whether a key exchange with the user ended in doubt, and nothing has
  /// settled it since (see the class comment).
  bool isInDoubt(const Uuid& user) const;

  /// The running handshakes, in the order they were added (a snapshot).
  std::vector<std::shared_ptr<BLEHandshake>> handshakes() const;

 private:
  BLEHandshakeManager(platform::Environment& env, std::weak_ptr<BLEHandshakeManagerDataSource> datasource,
                      std::weak_ptr<BLEHandshakeManagerDelegate> delegate, std::string advertisingString,
                      std::shared_ptr<CypherManager> cypherManager, Settings settings);

  // A received message, and whether it opened under the Signal session with
  // the peer's user (rather than with the shared key).
  struct Opened {
    BLEHandshakeMessage message;
    bool underSession = false;
  };

  // Sending.
  /// Sends the handshake's current message; false when it could not be
  /// sent and the handshake was ended for it.
  bool sendMessage(const std::shared_ptr<BLEHandshake>& handshake);
  std::optional<Bytes> sealedMessage(BLEHandshake& handshake);
  std::optional<Bytes> seal(const Bytes& json, BLEHandshake& handshake);

  // Receiving.
  std::optional<Opened> openMessage(const Bytes& data, const BLEPeer& from);
  void handleStart(const BLEHandshakeMessage& message, const std::shared_ptr<BLEPeer>& from);
  void handleKeyExchange(const BLEHandshakeMessage& message, const std::shared_ptr<BLEPeer>& from);
  void handleReply(const Opened& opened, const std::shared_ptr<BLEPeer>& from);

  // Safety numbers.
  bool isFingerprintHashValid(BLEHandshake& handshake, const BLEHandshakeMessage& message);
  std::optional<std::pair<std::string, std::string>> fingerprintHashHalves(const BLEHandshake& handshake);
  void deleteSession(const Uuid& userId);

  // Endings.
  void complete(const std::shared_ptr<BLEHandshake>& handshake);
  void reject(const std::shared_ptr<BLEPeer>& peer);
  /// Drops the peer's handshakes without a message; `refusedByPeer` when
  /// the peer answered `reject`.
  void abort(const std::shared_ptr<BLEPeer>& peer, bool refusedByPeer = false);
  void reportFailure(const std::shared_ptr<BLEPeer>& peer, const VeltranaError& error);
  void handshakeTimedOut(const std::weak_ptr<BLEHandshake>& handshake);
  BLEAdmission admission(const Uuid& userId, const BLEPeer& through, bool proves);
  bool opensWithSharedKey(const Bytes& data) const;
  void failUnopened(const Bytes& data, const std::shared_ptr<BLEPeer>& from);
  /// Logs, within its bounds, that bytes from a peer that is not admitted
  /// and runs no handshake here do not open with the shared key.
  void noteUnopenedFromStranger(const Bytes& data, const std::shared_ptr<BLEPeer>& from);

  // The list.
  void append(const std::shared_ptr<BLEHandshake>& handshake);
  void scheduleTimeout(const std::shared_ptr<BLEHandshake>& handshake);
  std::shared_ptr<BLEHandshake> handshake(const BLEPeer& of) const;
  /// Drops the peer's handshakes; whether one of them was a key exchange
  /// that answered a request of this device's app.
  bool dropHandshakesLocked(const BLEPeer& of);
  /// The same, winding up each key exchange among them first (windUp),
  /// while it is still listed.
  bool dropHandshakes(const BLEPeer& of, bool refusedByPeer = false);
  /// Undoes what a key exchange that did not end secure left on this side:
  /// takes back its queued messages, removes a session it set up that the
  /// peer has not proved. Whether the two sides' sessions are now in doubt.
  bool windUp(const BLEHandshake& exchange, bool refusedByPeer);
  /// Drops the peer's handshakes after one of them completed, settling any
  /// doubt with `user`.
  void finish(const BLEPeer& peer, const Uuid& user);
  /// Puts the user in doubt, newest; adds to `forgotten` the users the
  /// bound lets go of.
  void noteDoubtLocked(const Uuid& user, std::vector<Uuid>& forgotten);
  void settleDoubtLocked(const Uuid& user);

  platform::Environment& env_;
  const std::weak_ptr<BLEHandshakeManagerDataSource> datasource_;
  const std::weak_ptr<BLEHandshakeManagerDelegate> delegate_;
  const std::string advertisingString_;
  const std::shared_ptr<CypherManager> cypherManager_;
  const Settings settings_;
  // This device's user, read from its advertising string.
  const std::optional<Uuid> localUser_;

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<BLEHandshake>> handshakes_;  // guarded by mutex_
  // The users in doubt, each with the sequence number at which it came in,
  // and the same by sequence number (oldest first), for the bound.
  std::unordered_map<Uuid, std::uint64_t> inDoubt_;  // guarded by mutex_
  std::map<std::uint64_t, Uuid> doubtOrder_;         // guarded by mutex_
  std::uint64_t doubtSequence_ = 0;                  // guarded by mutex_
  // The peer of the last line about bytes that do not open with the shared
  // key, and when it was written (the clock's uptime).
  std::weak_ptr<BLEPeer> foreignKeyPeer_;                 // guarded by mutex_
  std::optional<platform::Duration> foreignKeyLoggedAt_;  // guarded by mutex_
};

}  // namespace veltrana
