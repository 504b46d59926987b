#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/MeshManager.h"
#include "core/MessageManagerDelegate.h"
#include "core/MessageOperator.h"
#include "core/VLMessageMetadata.h"
#include "veltrana/TransmissionMode.h"
#include "veltrana/analytics/AnalyticsEvent.h"
#include "veltrana/platform/types/Bytes.h"
#include "veltrana/platform/types/Uuid.h"

namespace veltrana {

namespace platform {
class Environment;
}
class CypherManager;
class MessageKeychainRepository;

/// Routes every data message.
///
/// Out: checks the app's bytes (1 to 143,360), encrypts them for the mode
/// (the Signal session of the receiver when there is one; AES-GCM under the
/// shared key for a broadcast), and hands a direct message, with its sealed
/// metadata, to the link of the first operator, or a mesh or broadcast
/// message to the mesh manager. A direct message to a user the first
/// operator has not admitted goes out as a mesh message instead. Every
/// refusal comes before the bytes are encrypted, so a refused send leaves
/// the Signal session as it was: a result no link could frame (over
/// kLargestFramablePayloadLength, 130,560 bytes, counting what encryption
/// may add), what the first operator's link would refuse for a direct
/// message (too large for the connection, its queue full), and what the
/// mesh manager would refuse for a new message.
///
/// In: opens and decodes the metadata of every packet an operator delivers,
/// delivers what is meant for this user exactly once (the received-id set
/// filters duplicates), and passes mesh and broadcast traffic on to the
/// mesh manager for relaying. Malformed input is dropped silently.
///
/// Held sends: while a key exchange with a user runs (started by either
/// side), the direct and mesh messages to that user wait here, with their
/// ids already answered and recorded: the side asked sets its session up
/// when the exchange's first message arrives and from then on drops what
/// does not open under it, so a message sent unencrypted behind that
/// message would be lost; and one the side asked seals under that session
/// before the other side holds it would reach the other app undecrypted if
/// the exchange failed. They are checked at the call like any send (a burst beyond
/// VeltranaOptions::keyExchangeMaxHeldMessages per user is refused with
/// internalError), and a later send to the user goes behind them. When the
/// exchange ends secure they go, in order, sealed under the new session; one
/// the link or the mesh list has no room for yet waits, first in line, and is
/// offered again as transactions end. When it ends any other way (failed,
/// timed out, the user lost, the service stopped) they are dropped and never
/// reported sent: the app hears that end, and they are gone before it does
/// (as are those handed on after a secure end, so far as there is room), so
/// a send or a request made inside that report starts from nothing. A send
/// that comes after the exchange has ended, whose report is still on its
/// way, first deals with what waited. They are looked at again every
/// handshake time-out while any wait, so no end goes unnoticed.
///
/// Doubt: a key exchange that did not end secure but may have changed the
/// other side's session (an operator's isSessionInDoubt) leaves the two
/// sessions unknown to each other: a direct or mesh message to that user
/// is refused at the call with inconsistentConnection (unless it waits
/// behind held ones, or for a new exchange), since the other side could
/// drop it, or hand it to its app as envelope bytes, and this side would
/// report it sent. A new key exchange that ends secure, or the user's next
/// admission, settles it.
///
/// Sent reports: every ended transaction goes to the mesh manager first; one
/// whose id is in the sent-id set is reported once to the delegate. The id of
/// a send is recorded before any transaction it queued can be reported:
/// a report that comes while a send is still on its way is held until the
/// send has recorded its id.
///
/// Counts sent and received messages for usage analytics.
///
/// Thread-safe: sends run on the app's thread, reports on the main queue
/// and the link's queue. The operator list and the sent-report bookkeeping
/// have a lock each; neither is held while a delegate, an operator or the
/// mesh manager is called. Always owned by a shared pointer (operators and
/// the mesh manager hold it weakly).
class MessageManager : public MessageOperatorDelegate,
                       public MeshManagerDelegate,
                       public MeshManagerDataSource,
                       public std::enable_shared_from_this<MessageManager> {
 public:
  /// The largest payload the app may send, in bytes (140 KiB).
  static constexpr std::size_t kMaximumDataLength = 140 * 1024;
  /// The most bytes Signal encryption adds to a payload: the one-byte type
  /// of the envelope, and a pre-key message's header (registration id,
  /// pre-key ids, base and identity keys, 93 bytes at most) around a message
  /// whose header, padding and MAC take 76 bytes at most; 170 in all,
  /// rounded up. The size checks of a send count it before they encrypt.
  static constexpr std::size_t kSignalEnvelopeOverhead = 256;

  /// What a message manager is made with.
  struct Configuration {
    Uuid userID;
    Uuid baseUUID;
    std::shared_ptr<CypherManager> cypherManager;  // must hold the shared AES key
    std::shared_ptr<MeshManager> meshManager;
    std::shared_ptr<MessageKeychainRepository> repository;
    /// The operator types; one operator is made from each, in order.
    std::vector<MessageOperatorFactory> messageOperatorsClasses;
    int maximumAllowedConnections = 0;
    /// The kit's options, handed to every operator.
    VeltranaOptions options;
  };

  /// Makes the manager and its operators, and becomes the delegate of each
  /// operator and the delegate and data source of the mesh manager.
  static std::shared_ptr<MessageManager> make(platform::Environment& env, Configuration configuration);

  MessageManager(platform::Environment& env, Configuration configuration);
  ~MessageManager() override;
  MessageManager(const MessageManager&) = delete;
  MessageManager& operator=(const MessageManager&) = delete;

  /// "VeltranaSDK.MessageManager".
  static std::string description();

  void setDelegate(std::weak_ptr<MessageManagerDelegate> delegate);

  const Uuid& userID() const { return configuration_.userID; }
  const Uuid& baseUUID() const { return configuration_.baseUUID; }
  const std::shared_ptr<CypherManager>& cypherManager() const { return configuration_.cypherManager; }
  const std::shared_ptr<MeshManager>& meshManager() const { return configuration_.meshManager; }
  const std::shared_ptr<MessageKeychainRepository>& repository() const { return configuration_.repository; }

  /// The operators, in order; only the first one ever sends.
  std::vector<std::shared_ptr<MessageOperator>> messageOperators() const;
  /// Drops every operator (the service's stop) and writes the message-id
  /// sets' pending changes to the keychain.
  void removeAllMessageOperators();

  /// The ids of the users any operator has admitted, each once, in no
  /// defined order.
  std::vector<Uuid> connectedPeers() override;

  /// Asks the first operator that has admitted the user for a secure
  /// connection; reports peerIsNotConnected when none has.
  void establishSecureConnection(const Uuid& with);

  /// Sends the app's bytes and answers the message id. Throws VeltranaError
  /// (dataLengthExceeded, dataValueIsEmpty, encryptionError, encodingError)
  /// and passes on the link's own refusal unchanged.
  Uuid send(const Bytes& data, const TransmissionMode& using_);

  /// Seals the metadata and queues one transaction toward `to` on the first
  /// operator's link, with `messageID` as the transaction id. Throws
  /// encodingError or encryptionError, peerIsNotConnected when the first
  /// operator has not admitted `to` (or there is none), or the link's error.
  void sendDirect(const VLMessageMetadata& metadata, const std::optional<Bytes>& payload, const Uuid& to,
                  const Uuid& messageID);

  /// Delivers a message to the app unless its id was delivered before.
  void deliverReceivedData(const Bytes& data, const Uuid& messageID,
                           const TransmissionMode& transmissionMode);

  // MessageOperatorDelegate
  void messageOperatorWillStart() override;
  void messageOperatorDidStart() override;
  void messageOperatorDidFailToStart(const VeltranaError& with) override;
  void messageOperatorDidStop() override;
  void messageOperatorDidConnect(const Uuid& with) override;
  void messageOperatorDidDisconnect(const Uuid& from) override;
  void messageOperatorDidEstablishSecureConnection(const Uuid& with) override;
  void messageOperatorDidFailToEstablishSecureConnection(const Uuid& with,
                                                         const VeltranaError& error) override;
  void handleReceived(const Bytes& metadata, const std::optional<Bytes>& payload, const Uuid& from) override;
  void messageOperatorDidSendMessage(const Uuid& with) override;

  // MeshManagerDelegate
  void sendToPeer(const VLMessageMetadata& metadata, const Bytes& payload, const Uuid& userID,
                  const Uuid& transactionID) override;
  /// Whether the first operator's link still holds the transaction.
  bool isSendUnderway(const Uuid& transactionID) override;

 private:
  /// Counts a send on its way for the sent-report bookkeeping.
  class SendInFlight;

  /// A message that waits for a key exchange with its receiver.
  struct HeldSend {
    TransmissionMode::Kind kind = TransmissionMode::Kind::p2p;  // p2p or mesh
    Uuid messageID;
    Bytes data;            // the app's bytes, encrypted as they go
    Bytes sealedMetadata;  // a direct message's, sealed at the call
  };
  /// The messages that wait for one user, in the order they were sent.
  struct HeldSends {
    std::deque<HeldSend> sends;
    bool releasing = false;  // one thread hands them on at a time
    std::uint64_t generation = 0;
  };
  enum class HeldOutcome { sent, noRoom, failed };

  /// Whether a send to `receiver` waits now: a key exchange with it runs,
  /// or earlier sends to it still wait (after those of an exchange that has
  /// ended are dealt with).
  bool holdsSendsFor(const Uuid& receiver);
  /// Throws inconsistentConnection when a key exchange with `receiver`
  /// ended in doubt.
  void refuseIfInDoubt(const Uuid& receiver);
  /// Adds a send to the receiver's waiting ones; throws internalError when
  /// as many wait as the options allow.
  void hold(const Uuid& receiver, HeldSend send);
  /// Hands on the waiting sends to `user` when no key exchange with it runs
  /// and its link is secure, drops them when none runs and it is not, and
  /// keeps them while one runs.
  void settleHeld(const Uuid& user);
  /// settleHeld for every user whose sends wait and are not being handed on.
  void settleAllHeld();
  void releaseHeld(const Uuid& user);
  HeldOutcome sendHeld(const Uuid& user, const HeldSend& send);
  /// Drops the waiting sends of `user` (every user when none is given): their
  /// ids leave the sent set, so they are never reported sent.
  void dropHeld(const std::optional<Uuid>& user);
  void scheduleHeldCheck(const Uuid& user, std::uint64_t generation);
  void forgetSent(const std::vector<Uuid>& ids);

  std::shared_ptr<MessageManagerDelegate> delegate() const;
  /// Whether a Signal session with `receiver` exists.
  bool hasSession(const Uuid& receiver) const;
  /// The bytes Signal-encrypted for user `receiver`, who has a session.
  Bytes encryptFor(const Uuid& receiver, const Bytes& data) const;
  /// The metadata's JSON sealed under the shared key.
  Bytes sealMetadata(const VLMessageMetadata& metadata) const;
  /// Throws dataLengthExceeded, before anything is stored or queued, for a
  /// link payload that no link could frame (kLargestFramablePayloadLength).
  static void checkFramable(std::size_t payloadLength);
  /// The most bytes `data` takes on the link, Signal-encrypted or not.
  static std::size_t payloadLengthAtMost(const Bytes& data, bool encrypted);
  /// The payload from `sender` decrypted. When this device holds a session
  /// with the sender, a payload that does not open under it is nothing (the
  /// caller drops the message: another device's bytes must not reach the app
  /// as the sender's); without a session, the payload as received when it
  /// does not decrypt.
  std::optional<Bytes> decryptFrom(const Uuid& sender, const Bytes& payload) const;
  void report(analytics::AnalyticsEvent event) const;
  /// Records the id of an accepted send; reports it at once when its
  /// transaction already ended.
  void recordSent(const Uuid& id);
  /// The sent report for transaction `id`, if it is one of the app's messages.
  void reportSentIfOwn(const Uuid& id);

  platform::Environment& env_;
  const Configuration configuration_;

  std::weak_ptr<MessageManagerDelegate> delegate_;  // guarded by operatorsMutex_
  mutable std::mutex operatorsMutex_;
  std::vector<std::shared_ptr<MessageOperator>> messageOperators_;  // guarded by operatorsMutex_

  // Serialises the sent-id set's test-and-remove with the recording of new
  // ids, and the received-id set's test-and-add.
  std::mutex sentMutex_;
  // Sends on their way, by the sequence number at which each began, and the
  // transactions that ended while any was on its way, by the sequence number
  // at which they ended. An ended transaction can only belong to a send that
  // began before it ended: once every such send is over, it is forgotten.
  std::uint64_t sequence_ = 0;                                    // guarded by sentMutex_
  std::multiset<std::uint64_t> sendsInFlight_;                    // guarded by sentMutex_
  std::map<std::uint64_t, Uuid> endedWhileSending_;               // guarded by sentMutex_
  std::unordered_map<Uuid, std::uint64_t> endedWhileSendingIds_;  // guarded by sentMutex_
  std::mutex receivedMutex_;

  std::mutex heldMutex_;
  std::unordered_map<Uuid, HeldSends> held_;  // guarded by heldMutex_
  std::uint64_t heldGeneration_ = 0;          // guarded by heldMutex_
};

}  // namespace veltrana
