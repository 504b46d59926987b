#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/PropagateMessage.h"
#include "core/VLMessageMetadata.h"
#include "storage/KeychainAccessManager.h"
#include "storage/KeychainWrapper.h"
#include "veltrana/PropagationProfile.h"
#include "veltrana/platform/dispatch/Dispatch.h"
#include "veltrana/platform/types/Bytes.h"
#include "veltrana/platform/types/Uuid.h"

namespace veltrana {

namespace platform {
class Environment;
}

/// The mesh constants a propagation profile stands for.
struct PropagationConstants {
  /// `hops` of a new message.
  std::int64_t hops;
  /// `propagation` (relay budget) of a new message.
  std::int64_t propagation;
  /// `propagation` a relay gives the message it passes on.
  std::int64_t relayPropagation;
  /// Added to now to give a message's `sharingTime`.
  std::uint64_t sharingWindowSeconds;
  /// Added to a message's `timestamp` by the purge.
  std::uint64_t lifetimeSeconds;
};

PropagationConstants propagationConstants(PropagationProfile profile);

/// Why a send to a neighbour failed at once.
enum class MeshSendFailure {
  /// Refused now (the link's queue for the neighbour is full, the neighbour
  /// is not admitted, the metadata did not seal): may go through later.
  refused,
  /// The neighbour's connection can never carry the message (too large for
  /// its chunks): trying again on that connection is pointless.
  cannotCarry,
};

/// Sends one message to one neighbour for the mesh manager (the message
/// manager), as one link transaction with the id `transactionID`; the mesh
/// manager draws a new one for every send, so that the link's report of the
/// transaction tells which neighbour's send has ended. A failure is reported
/// back through `didFailSendingMessage(transactionID, why)` before
/// `sendToPeer` returns and goes no further.
class MeshManagerDelegate {
 public:
  virtual ~MeshManagerDelegate() = default;
  virtual void sendToPeer(const VLMessageMetadata& metadata, const Bytes& payload, const Uuid& userID,
                          const Uuid& transactionID) = 0;
  /// Whether the link still holds the transaction (queued, or being moved),
  /// so that its end will be reported, or its peer's loss. This default
  /// knows of none.
  virtual bool isSendUnderway(const Uuid& transactionID) {
    (void)transactionID;
    return false;
  }
};

/// The users the mesh manager can reach directly (the message manager).
class MeshManagerDataSource {
 public:
  virtual ~MeshManagerDataSource() = default;
  /// The admitted users, each once, in no defined order.
  virtual std::vector<Uuid> connectedPeers() = 0;
};

/// What a mesh manager is made with besides its user and profile.
struct MeshManagerSettings {
  /// Keychain key of the saved propagation list.
  std::string keyPropagationList = "propagationList";
  /// How long one send to a neighbour may stay unreported before the
  /// delegate is asked whether the link still holds it: a send the link
  /// holds stays outstanding to its neighbour (the link's own bounds see it
  /// through, or its peer is lost) but stops holding the wait shared by
  /// every send chain, and is asked about again this much later; one it does
  /// not hold is given up as failed. The link never reports a transfer it
  /// drops, and every chain waits for the sends that hold the wait: without
  /// this bound one lost transfer would stop every chain for ever, and one
  /// slow neighbour would hold up every other.
  platform::Duration sendTimeout = platform::seconds(30);
  /// How many ids acknowledged by reach messages are remembered (at least
  /// one); past it the oldest is forgotten first.
  std::size_t maxReachMessageIds = 10'000;
  /// How many sends to one neighbour may be outstanding at once (at least
  /// one). A chain step for a neighbour that has this many passes it over:
  /// the neighbour is kept with the message's stored entry and offered it
  /// once a transaction has ended, and the chain goes on to its next target
  /// at once. Keeps relayed traffic heavier than a link carries from piling
  /// up in the link's queue for that neighbour, where the app's own direct
  /// messages would wait behind it.
  std::size_t maxOutstandingSendsPerPeer = 8;
  /// How many send chains may wait at once for the outstanding sends (at
  /// least one). A chain that would wait beyond it ends instead; the targets
  /// it had left are kept with the message's stored entry and offered it as
  /// soon as a chain may wait again. Every waiting chain holds its message,
  /// for at most sendTimeout: it waits only for the sends in the wait when it
  /// began waiting.
  std::size_t maxWaitingChains = 64;
};

/// Carries mesh and broadcast messages across several hops.
///
/// It builds new messages from the propagation profile, keeps every message
/// this device originated or relays in the propagation list (at most 51
/// entries, one per message id, saved to the keychain after every change and
/// loaded back when a manager is made), hands each message to the
/// admitted neighbours that have not had it, one at a time, and offers the
/// stored messages again whenever a user is admitted.
///
/// Served: an entry's `tracking` holds the users that have the message, as
/// far as this device knows: those it came with, and the neighbours whose
/// send from this device the link has reported. A send that was only
/// started tracks nobody in the stored entry (the copy on the wire names its
/// target, as the receiver expects), so a send cut short by a stop, a kill
/// or the loss of the link leaves its neighbour to be offered the message
/// again when the two are admitted again. At most one send of a message to
/// one neighbour is outstanding at a time, and none goes to a neighbour
/// that has it.
///
/// The send chain: a step passes over a target that has the message or a
/// send of it outstanding, enters the one wait shared by all chains and asks
/// the delegate to send, under a transaction id of that send's own; the
/// next step runs on the global queue once every send that was in the wait
/// when the step began waiting, for any message, has been reported
/// completed (`didSendMessage`) or failed (`didFailSendingMessage`), or has
/// been unreported for `MeshManagerSettings::sendTimeout`. Such a send is
/// given up, as a failure, only when the delegate says the link no longer
/// holds it; one that is queued or moving is left to the link's own bounds
/// and leaves the wait (once), but stays outstanding to its neighbour until
/// it is reported, fails, is given up later or its neighbour is lost. Sends
/// that enter the wait later do not hold up a step already waiting. So a
/// slow neighbour holds up the other targets of a chain for at most the
/// time-out per step, whatever its link's pace and the traffic. A report ends exactly the send its
/// transaction id names and tracks its user; the late report of a send
/// given up (the latest few per user are remembered) ends no other send: it
/// only tracks its user, since the message has reached it after all.
///
/// Offered again: after a send that failed or was given up, the message is
/// offered to that user again (when the user is still reachable) for one
/// unit of the stored entry's relay budget (`propagation`), while that
/// budget is above 0: after a send given up, as soon as no send holds
/// the wait; after a send refused at once, once a link transaction has
/// ended too. A send that failed because the neighbour's connection can
/// never carry the message costs nothing and is not kept to be offered it
/// again (it is offered the message again, like any user that does not
/// have it, when a user is admitted).
///
/// Own and age: an entry is this device's own only when this device's
/// `sendMeshMessage` made it (kept with the entry, never read from the
/// metadata's sender); its age is judged by this device's clock: its
/// `timestamp`, but never later than when this device stored it.
///
/// Bounds: a step passes over a neighbour with
/// `maxOutstandingSendsPerPeer` sends outstanding, which is kept with the
/// stored entry and offered the message once a transaction has ended; a
/// chain that would wait while `maxWaitingChains` others wait ends, and its
/// targets are kept with the stored entry and offered the message once a
/// chain may wait again. The list itself is what bounds the messages
/// waiting to be offered: an entry this device originated that is still on
/// its way (a send outstanding, a chain waiting or targets kept) is never
/// the one dropped to make room, and a new message that would need that is
/// refused (internalError; a relay is dropped instead).
/// Waiting chains and delayed offers hold the manager weakly: they end when
/// its owner releases it.
///
/// The saved list: each entry is an item of its own under
/// entryKey(id) (the JSON of the entry), and the item under
/// `MeshManagerSettings::keyPropagationList` holds the JSON array of the
/// entries' ids in list order. A save writes only the entries that changed
/// since the last save, deletes the ones that left the list and rewrites the
/// id array when the order changed, so one change costs the same whatever the
/// other entries hold. Entries leave before the array is rewritten and new
/// ones are written after it, so the array never misses an entry item that
/// exists; an id whose item is missing is skipped when the list is loaded.
/// A list saved whole (the array of the entries themselves, as earlier
/// versions wrote it) still loads, and the next save rewrites it this way.
/// An entry written without its origin and time (as earlier versions wrote
/// it) loads as a relay stored at the load, and is written again at once
/// with that time.
///
/// Thread-safe. The list, the reach ids and the outstanding sends are
/// guarded by one lock, which is never held while the delegate or the data
/// source is called (both re-enter the manager). Writes nothing to the log
/// and reports nothing to the app. Always owned by a shared pointer.
class MeshManager : public std::enable_shared_from_this<MeshManager> {
 public:
  /// Largest number of entries the list holds between two stores.
  static constexpr std::size_t kPropagationListLimit = 50;

  /// Loads the propagation list saved under `settings.keyPropagationList` in
  /// `keychainWrapper` (entries that do not read are skipped).
  static std::shared_ptr<MeshManager> make(platform::Environment& env, const Uuid& userID,
                                           PropagationProfile propagationProfile,
                                           KeychainWrapper keychainWrapper,
                                           KeychainAccessManager keychainAccess,
                                           MeshManagerSettings settings = {});

  MeshManager(platform::Environment& env, const Uuid& userID, PropagationProfile propagationProfile,
              KeychainWrapper keychainWrapper, KeychainAccessManager keychainAccess,
              MeshManagerSettings settings);
  MeshManager(const MeshManager&) = delete;
  MeshManager& operator=(const MeshManager&) = delete;

  void setDelegate(std::weak_ptr<MeshManagerDelegate> delegate);
  void setDataSource(std::weak_ptr<MeshManagerDataSource> dataSource);

  const Uuid& userID() const { return userID_; }
  PropagationProfile propagationProfile() const { return propagationProfile_; }
  const std::string& keyPropagationList() const { return settings_.keyPropagationList; }
  /// The keychain service the list is saved in.
  const std::string& service() const { return keychainWrapper_.serviceName(); }

  /// Snapshots of the state.
  std::vector<PropagateMessage> propagationList() const;
  std::vector<Uuid> idReachMessages() const;
  /// The users whose sends of message `id` are outstanding, oldest first.
  std::vector<Uuid> pendingPropagationQueue(const Uuid& id) const;
  /// How many message ids have outstanding sends.
  std::size_t pendingPropagationQueueCount() const;
  /// Sends handed to the delegate and not yet reported or given up.
  int outstandingSends() const;
  /// The outstanding sends that hold the wait shared by every chain: those
  /// whose time-out has not yet found the link still holding them.
  int sendsHoldingTheWait() const { return dispatchGroupPropagation_.count(); }
  /// Sends to `userID` handed to the delegate and not yet reported or given up.
  std::size_t outstandingSends(const Uuid& userID) const;
  /// Send chains waiting for the outstanding sends.
  std::size_t waitingChains() const;

  /// A new mesh message for `receiverID`, or a broadcast when there is none:
  /// stores it, hands it to the reachable users when there are any, and
  /// answers its id. Throws VeltranaError::encodingError(2) when the data
  /// source is gone or the new id is already known, and internalError when
  /// the list holds as many messages still on their way as it can; nothing
  /// is stored then. `messageID`, when given, is the new message's id (one
  /// answered to the app before the message could go).
  Uuid sendMeshMessage(const Bytes& payload, const std::optional<Uuid>& receiverID,
                       const std::optional<Uuid>& messageID = std::nullopt);
  /// Throws what sendMeshMessage would throw for a new message now, for the
  /// data source or the room in the list, and changes nothing: lets a caller
  /// refuse a message before it encrypts it.
  void checkNewMessage() const;

  /// Chooses the targets among the reachable users the message has not been
  /// handed to (half of them, at random, when there are four or more),
  /// lowers the budget of a copy by their number, renews its sharing time,
  /// and starts a send chain with it.
  void propagate(const VLMessageMetadata& metadata, const Bytes& payload);

  /// One step of a send chain: serves the first target (passing over, and
  /// keeping, those with as many sends outstanding as they may have) and
  /// leaves the rest to a continuation that runs when no send holds the
  /// shared wait.
  void send(const VLMessageMetadata& metadata, const Bytes& payload, std::vector<Uuid> to);

  /// Now plus the profile's sharing window, in whole seconds since 1970.
  std::uint64_t makeSharingTime() const;

  /// A user was admitted: purges the list and offers every stored message
  /// the user has not had to the reachable users that have not had it, the
  /// n-th (from 0) after n + 0.5 seconds on the main queue.
  void propagatePendingMessages(const Uuid& toUser);

  /// Replaces the entry with the same id in its place, or appends one
  /// (purging first when the list holds more than 50), then saves the list.
  void storePropagateMessage(const VLMessageMetadata& metadata, const Bytes& payload);

  /// A link transaction ended. When it was an outstanding send of this
  /// manager, or a send given up, its user has the message and is tracked;
  /// either way its message id is answered. Any other id (a direct message,
  /// a handshake) changes nothing.
  std::optional<Uuid> didSendMessage(const Uuid& transactionID);
  /// The send with this transaction id failed: its user is offered the
  /// message again, unless its connection can never carry it (see the class
  /// comment).
  void didFailSendingMessage(const Uuid& transactionID, MeshSendFailure why = MeshSendFailure::refused);
  /// The user is no longer admitted: every outstanding send to it has been
  /// dropped by the link, which never reports it, so each ends now instead
  /// of holding every send chain until its time-out; the user is offered the
  /// messages when it is admitted again.
  void didDisconnect(const Uuid& userID);

  /// True when the id is neither in the list nor acknowledged by a reach.
  bool isNewMessage(const VLMessageMetadata& metadata) const;

  /// A received mesh message for another user, or a received broadcast:
  /// stored and passed on with one hop fewer and a fresh relay budget, once.
  /// A message whose `hops` cannot be lowered any more is dropped.
  void relayReceivedMessage(const VLMessageMetadata& metadata, const Bytes& payload);

  /// The metadata of a new message from the profile: mesh with a receiver,
  /// broadcast without.
  VLMessageMetadata makeMetadata(const Uuid& senderID, const std::optional<Uuid>& receiverID) const;

  /// The message with this id has reached its receiver: forget it and
  /// never relay it again.
  void didReceiveReach(const VLMessageMetadata& metadata);

  /// `count` users of `list` chosen uniformly at random, in the order the
  /// chain serves them (a partial Fisher-Yates shuffle from the back).
  std::vector<Uuid> randomElements(const std::vector<Uuid>& list, std::size_t count) const;

 private:
  struct PendingSend {
    Uuid userID;
    std::uint64_t ticket;  // tells this send apart for its time-out
    Uuid transactionID;
    // Counted in the wait shared by every chain: from the send until it ends
    // or its time-out finds the link still holding it.
    bool holdsTheWait = true;
  };
  /// The message and user of a send that has ended, and whether it still
  /// held the shared wait (which it then leaves, under its ticket).
  struct Ended {
    Uuid id;
    Uuid userID;
    bool heldTheWait;
    std::uint64_t ticket;
  };
  /// A send given up whose transaction the link may still report.
  struct GivenUp {
    Uuid transactionID;
    Uuid id;
  };
  /// Targets a stored message still has to be offered to.
  struct Kept {
    Uuid id;
    std::vector<Uuid> targets;
  };
  struct Targets {
    VLMessageMetadata metadata;
    std::vector<Uuid> targets;
  };

  /// Steps 2 to 4 of propagate(): the targets and the adjusted copy.
  Targets chooseTargets(const VLMessageMetadata& metadata, const std::vector<Uuid>& connectedPeers) const;
  void purgePropagationList();
  /// Removes the entries the purge drops. Call with mutex_ held.
  void purgeLocked();
  /// Whether the purge drops the entry for being used up or expired.
  bool isSpentLocked(const PropagateMessage& entry) const;
  /// An entry this device originated that is still on its way: never the
  /// one dropped to make room. Call with mutex_ held.
  bool isOnItsWayLocked(const PropagateMessage& entry) const;
  /// Whether a new entry can be appended (after the purge a store runs).
  /// Call with mutex_ held.
  bool hasRoomLocked() const;
  /// Store without the save; false, storing nothing, when a new entry finds
  /// no room. A replaced entry keeps whether it is own and when it was
  /// stored; a new one is stored now, as own when `own`. Call with mutex_ held.
  bool storeLocked(const VLMessageMetadata& metadata, const Bytes& payload, bool own = false);
  /// Whether a send of message `id` to `userID` is outstanding. Call with mutex_ held.
  bool isUnderwayLocked(const Uuid& id, const Uuid& userID) const;
  /// Leaves the targets to a continuation that runs when no send holds the
  /// shared wait, unless maxWaitingChains chains wait already (the targets
  /// are kept with the stored entry then).
  void waitThenSend(const VLMessageMetadata& metadata, const Bytes& payload, std::vector<Uuid> to);
  /// Keeps `targets` with the stored entry of `id` to be offered it later;
  /// false when the entry is gone. Call with mutex_ held.
  bool keepLocked(const Uuid& id, const std::vector<Uuid>& targets);
  /// A send to `userID` of message `id` failed or was given up: keeps the
  /// user to be offered the message again, for one unit of the entry's relay
  /// budget, while that is above 0. Call with mutex_ held.
  void offerAgainLocked(const Uuid& id, const Uuid& userID);
  /// Registers the offer of the kept targets on the wait, unless registered.
  void scheduleKept();
  /// Offers every message its kept targets that are still reachable and untracked.
  void offerKept();
  /// Ends the outstanding send with this transaction id. Call with mutex_ held.
  std::optional<Ended> endLocked(const Uuid& transactionID);
  /// The outstanding send of message `id` with this ticket, or null. Call with mutex_ held.
  PendingSend* findSendLocked(const Uuid& id, std::uint64_t ticket);
  /// Forgets the send given up with this transaction id. Call with mutex_ held.
  std::optional<Ended> takeGivenUpLocked(const Uuid& transactionID);
  /// The user has the message: tracked, and not offered it again; true when
  /// the stored entry changed. Call with mutex_ held.
  bool retrackLocked(const Uuid& id, const Uuid& userID);
  /// Whether the id is in the list or acknowledged by a reach. Call with mutex_ held.
  bool isKnownLocked(const Uuid& id) const;
  /// The transaction id of one send: unique, drawn from nothing random.
  Uuid transactionIdFor(const Uuid& id, const Uuid& userID, std::uint64_t ticket) const;
  /// Sends to `userID` outstanding. Call with mutex_ held.
  std::size_t outstandingSendsLocked(const Uuid& userID) const;
  /// A send unreported for sendTimeout: looked at again later while the
  /// link holds it, given up otherwise.
  void sendTimedOut(const Uuid& id, std::uint64_t ticket);
  /// Arms the time-out of one send.
  void armTimeout(const Uuid& id, std::uint64_t ticket);
  /// Writes what changed in the list since the last save (see the class
  /// comment); a failed write is tried again by the next save, and is
  /// otherwise ignored.
  void saveList();
  void loadList();
  /// The item key of the saved entry of message `id`.
  std::string entryKey(const Uuid& id) const;
  /// Marks the entry of `id` as changed since the last save. Call with mutex_ held.
  void touchLocked(const Uuid& id);

  platform::Environment& env_;
  const Uuid userID_;
  const PropagationProfile propagationProfile_;
  const PropagationConstants constants_;
  const MeshManagerSettings settings_;
  const KeychainWrapper keychainWrapper_;
  const KeychainAccessManager keychainAccess_;

  /// The wait every send chain shares. It counts the sends that hold it,
  /// each entered under its ticket (in increasing order) and left once. A
  /// continuation registered on it is submitted to its queue once every send
  /// that held the wait when it was registered has left it (at once when
  /// none did); sends that enter later do not hold it up, so a steady
  /// stream of sends never keeps it from ending. Thread-safe; calls nothing
  /// while its lock is held.
  class SendWait {
   public:
    void enter(std::uint64_t ticket);
    void leave(std::uint64_t ticket);
    void notify(std::shared_ptr<platform::DispatchQueue> queue, platform::Task task);
    int count() const;

   private:
    struct Waiter {
      std::uint64_t before;   // the sends with a lower ticket hold it up
      std::size_t remaining;  // of those, the ones still in the wait
      std::shared_ptr<platform::DispatchQueue> queue;
      platform::Task task;
    };
    mutable std::mutex mutex_;
    std::size_t count_ = 0;         // guarded by mutex_
    std::uint64_t nextTicket_ = 0;  // guarded by mutex_: one past the latest entered
    std::vector<Waiter> waiting_;   // guarded by mutex_
  };

  SendWait dispatchGroupPropagation_;

  // Serialises saves so that the last one written holds the latest list.
  // Taken before mutex_, never while holding it.
  std::mutex saveMutex_;

  mutable std::mutex mutex_;
  std::weak_ptr<MeshManagerDelegate> delegate_;                      // guarded by mutex_
  std::weak_ptr<MeshManagerDataSource> dataSource_;                  // guarded by mutex_
  std::vector<PropagateMessage> propagationList_;                    // guarded by mutex_
  std::unordered_set<Uuid> idReachMessages_;                         // guarded by mutex_
  std::deque<Uuid> reachOrder_;                                      // guarded by mutex_
  std::map<Uuid, std::deque<PendingSend>> pendingPropagationQueue_;  // guarded by mutex_
  // The message id of each outstanding send, by its transaction id.
  std::unordered_map<Uuid, Uuid> transactions_;  // guarded by mutex_
  std::uint64_t nextTicket_ = 0;                 // guarded by mutex_
  std::size_t waitingChains_ = 0;                // guarded by mutex_
  // Per user, its latest sends given up (at most maxOutstandingSendsPerPeer,
  // the oldest forgotten first; dropped when the user is lost): a late report
  // of one still says the message reached the user.
  std::unordered_map<Uuid, std::deque<GivenUp>> givenUp_;  // guarded by mutex_
  // Waiting chains per message id.
  std::unordered_map<Uuid, std::size_t> waitingByMessage_;  // guarded by mutex_
  // Targets still to be offered their message, oldest message first; one
  // element per stored entry at most.
  std::vector<Kept> kept_;      // guarded by mutex_
  bool keptScheduled_ = false;  // guarded by mutex_
  // The revision of each entry in the list: a new one for each change.
  std::unordered_map<Uuid, std::uint64_t> revisions_;  // guarded by mutex_
  std::uint64_t nextRevision_ = 1;                     // guarded by mutex_

  // What the keychain holds: the revision of each entry item written (0 for
  // an item that did not read back) and the id array last written.
  std::unordered_map<Uuid, std::uint64_t> savedRevisions_;  // guarded by saveMutex_
  std::vector<Uuid> savedOrder_;                            // guarded by saveMutex_
  // The list was loaded in the whole-list form: its entries go first.
  bool savedWhole_ = false;  // guarded by saveMutex_
};

}  // namespace veltrana
