#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "link/BLECommand.h"
#include "link/BLEIncomingPacket.h"
#include "link/BLEPeer.h"
#include "link/BLETransaction.h"
#include "platform/bluetooth/BluetoothTypes.h"
#include "veltrana/platform/dispatch/Dispatch.h"
#include "veltrana/platform/types/Bytes.h"
#include "veltrana/platform/types/Uuid.h"

namespace veltrana {

namespace platform {
class Environment;
}
namespace platform::bluetooth {
class AttRequest;
class Central;
class CentralManager;
class MutableCharacteristic;
class Peripheral;
class PeripheralManager;
}  // namespace platform::bluetooth

/// Moves transactions to the link's peers and assembles what they send: the
/// transfer state and logic of the Bluetooth manager, which owns the engine,
/// forwards the platform's callbacks to it and carries out what it reports.
///
/// Every queued step belongs to one run of the link (reset() starts the next
/// run) and to one peer object that the host still holds linked when the step
/// runs; a step of an earlier run, or for a peer whose loss is handled, is
/// dropped, and nothing of it is reported. Peers are told apart by object: a
/// new peer that the platform gives the same platform peer object as an old
/// one (a reconnection) is untouched by what is done to the old one.
///
/// Out, toward a peer of type peripheral (this device is the central): the
/// write pump writes each transaction's chunks with response. Each peripheral
/// has at most one write awaiting its acknowledgement; its own acknowledgement
/// lets the next pass write its next chunk, and its transaction ends, and is
/// reported, when its own peer has acknowledged the last chunk. Each write
/// arms one delayed check, writeTimeout() later: a write still
/// unacknowledged then drops its peer (acknowledgements of other peers do
/// not count). A peer that acknowledges at the pace the protocol allows is
/// never dropped: a long write costs one ATT exchange per connection event
/// for every MTU - 5 bytes, so the bound grows with the exchanges the write
/// costs, with kWriteTimeout as its floor.
/// Toward a peer of type central (this device is the peripheral): the engine
/// notifies the command `readRequest`, and the central pulls the chunks by
/// reading the characteristic; one such transaction is served at a time across
/// all centrals, in queue order, and only the central of that transaction is
/// served (a read of another central is refused). Each read request handed
/// to the peripheral manager and each served chunk arms one delayed check,
/// readTimeout() later: a central that has not read on by then is dropped
/// (told to close, its transfers discarded, its loss reported) and the next
/// central is served. The bound covers what a healthy central's next read may
/// wait for on its connection (the event carrying the request, one long
/// write of its own, the read's own exchanges), with
/// Settings::centralReadTimeout as its floor.
/// A command the peripheral manager cannot take now waits in `pendingCommands`
/// and goes out, oldest first, when the manager reports it is ready again; a
/// pending command belongs to the peer object it was sent to and leaves with
/// that peer's transfers only, except the command `closeConnection`: it is
/// how a central this device lets go learns it (a peripheral cannot end a
/// central's connection), so it outlives the peer's transfers and leaves when
/// it goes out, when that central's connection ends (centralDidUnsubscribe)
/// or at reset(); one waits per central at most. A central that writes while
/// it is no linked peer is answered with an error, so that it lets go too and
/// never takes a write that went nowhere for one that arrived.
///
/// In: a notified value is a command or a chunk, a read answer or a written
/// value always a chunk; each peer assembles one
/// packet at a time; a central keeps reading while its packet is incomplete;
/// a complete packet is delivered to the host. An incomplete packet that has
/// taken no chunk for longer than incomingPacketIdleTimeout() (the setting, or
/// the sender's own bound on its next chunk when that is longer) is dropped
/// when its peer's next chunk arrives.
///
/// A transaction is reported (transferEngineDidSendTransaction) once, after
/// it has left its queue; a transaction dropped with its peer is reported to
/// nobody.
///
/// withdraw() takes back a peer object's transactions of one id that have not
/// begun to move (on their way to the queue, queued behind others, or first
/// with nothing of them written, served or notified), so that they are never
/// sent nor reported, and tells whether one has begun to move: the first of a
/// peripheral's write queue once a chunk of it is handed to the platform; the
/// first of the read flow once its read request is on its way or notified
/// (only a request still waiting in `pendingCommands` is taken back with it).
///
/// Threads: `send` builds the transaction on the caller's thread (errors are
/// thrown there) and queues it on the environment's serial queue
/// "BLEProcesses", where the write pump, its reports and the discard of a gone
/// peer's transfers run too, in submission order (so a discard runs before any
/// pass queued after it, and sends from one thread are queued in order). The
/// platform callbacks are forwarded on the main queue; the time-out checks run
/// there. The transfer state is one unit guarded by `mutex_`, which is never
/// held while the host or the platform is called.
///
/// Always owned by a shared pointer (make): the queued work holds the engine
/// weakly and does nothing once it is gone.
class BLETransferEngine : public std::enable_shared_from_this<BLETransferEngine> {
 public:
  /// The shortest bound of a write: one left without its acknowledgement for
  /// this long drops its peer, unless it costs so many ATT exchanges that
  /// Settings::attExchangeAllowance gives it longer (see writeTimeout()).
  static constexpr platform::Duration kWriteTimeout = std::chrono::seconds(3);
  /// The smallest ATT MTU of any LE link (the protocol's default), taken for
  /// a link whose MTU the platform does not tell: the central role learns
  /// nothing of it, so a write's bound is what the write costs at this MTU.
  static constexpr int kMinimumAttMtu = 23;

  struct Settings {
    /// An incomplete incoming packet that has taken no chunk for longer than
    /// this is dropped when its peer's next chunk arrives; that chunk is then
    /// taken as if no packet were open. This keeps a broken transfer (a read
    /// answered with an error, a peer that restarted mid-message) from
    /// swallowing the peer's next message. On a slow link the bound grows to
    /// what the sender allows itself for one chunk (see
    /// incomingPacketIdleTimeout()): a 512-byte chunk is 30 exchanges at the
    /// smallest MTU.
    platform::Duration incomingPacketIdleTimeout = std::chrono::seconds(10);
    /// A central being served that has not read its next chunk this long
    /// after the read request was notified, or after its previous chunk, is
    /// dropped, and the next central is served: one central that stopped
    /// reading (a failed read it ignores, a stalled peer) never holds up the
    /// others. Like kWriteTimeout on the write side.
    platform::Duration centralReadTimeout = std::chrono::seconds(3);
    /// What one ATT request/response exchange may take on a healthy link:
    /// one connection event, so at least the longest connection interval in
    /// use. A write's bound and a read's bound are this many times the
    /// exchanges they may wait for, and never below kWriteTimeout and
    /// centralReadTimeout. 150 ms covers the 125 ms of low-power settings
    /// with room for the events' jitter.
    platform::Duration attExchangeAllowance = std::chrono::milliseconds(150);
    /// How many transactions may be queued for one peer, counting those
    /// still on their way to the queue (at least one). A send beyond it is
    /// refused: what the link holds for a peer that takes its messages more
    /// slowly than they come is bounded.
    std::size_t maxQueuedTransactionsPerPeer = 64;
  };

  /// What the engine needs of its owner. Implemented by the Bluetooth
  /// manager; never called under the engine's lock. Reports come on the main
  /// queue, except transferEngineDidSendTransaction for a transaction toward a
  /// peripheral, which comes on "BLEProcesses". The getters are called
  /// on both queues (and answer null once the link is stopped).
  class Host {
   public:
    virtual ~Host() = default;
    /// A complete packet arrived from `from` (main queue).
    virtual void transferEngineDidReceivePacket(const Bytes& metadata, const std::optional<Bytes>& payload,
                                                const std::shared_ptr<BLEPeer>& from) = 0;
    /// The transaction with this id has ended.
    virtual void transferEngineDidSendTransaction(const Uuid& transactionID) = 0;
    /// The peer is gone (a failed or timed-out write, a central that did not
    /// read on in time, a close command): the host handles its loss once,
    /// which includes discardTransfers(peer).
    virtual void transferEngineDidLosePeer(const std::shared_ptr<BLEPeer>& peer) = 0;
    /// Whether this very peer object is still one of the link's connected
    /// peers (false once its loss is handled or the link stopped). Called on
    /// both queues before the engine acts for a peer.
    virtual bool transferEngineIsLinked(const std::shared_ptr<BLEPeer>& peer) = 0;
    /// The central manager, to cancel connections; may be null.
    virtual std::shared_ptr<platform::bluetooth::CentralManager> transferEngineCentralManager() = 0;
    /// The peripheral manager, to notify commands and answer requests; may be null.
    virtual std::shared_ptr<platform::bluetooth::PeripheralManager> transferEnginePeripheralManager() = 0;
    /// The published transfer characteristic; may be null before it is made.
    virtual std::shared_ptr<platform::bluetooth::MutableCharacteristic>
    transferEnginePeripheralCharacteristic() = 0;
  };

  /// A write request of a central with the connected peer whose platform peer
  /// is the request's central (null when there is none).
  struct WriteRequest {
    std::shared_ptr<platform::bluetooth::AttRequest> request;
    std::shared_ptr<BLEPeer> peer;
  };

  /// A snapshot of the transfer state, for diagnostics and tests.
  struct State {
    bool isCentralReading = false;
    bool isPeripheralWriting = false;
    /// Transactions toward centrals.
    std::size_t centralReadTransactions = 0;
    /// Transactions toward peripherals, and the peers they are queued for.
    std::size_t peripheralWriteTransactions = 0;
    std::size_t peripheralWritePeers = 0;
    std::size_t pendingCommands = 0;
    std::size_t incomingPackets = 0;
    /// Whether a write awaits its acknowledgement, and how many do.
    bool hasWriteRecord = false;
    std::size_t unacknowledgedWrites = 0;
    /// Centrals to be told to close once their queued transactions are read.
    std::size_t closesAfterTransfers = 0;
  };

  static std::shared_ptr<BLETransferEngine> make(platform::Environment& env, std::weak_ptr<Host> host,
                                                 Settings settings);
  static std::shared_ptr<BLETransferEngine> make(platform::Environment& env, std::weak_ptr<Host> host) {
    return make(env, std::move(host), Settings{});
  }
  BLETransferEngine(platform::Environment& env, std::weak_ptr<Host> host, Settings settings);
  BLETransferEngine(const BLETransferEngine&) = delete;
  BLETransferEngine& operator=(const BLETransferEngine&) = delete;

  /// Builds the transaction on the caller's thread, with the chunk size of
  /// the peer's connection, and queues it on "BLEProcesses". Throws
  /// BLEError::payloadDataSizeExceeded (see BLETransaction),
  /// VeltranaError::internalError when the peer already has
  /// Settings::maxQueuedTransactionsPerPeer transactions queued, and
  /// std::invalid_argument for empty metadata or a null peer; nothing is queued then.
  void send(const Bytes& metadata, const std::optional<Bytes>& payload, const std::shared_ptr<BLEPeer>& to,
            const Uuid& transactionID);
  /// Whether `send` would queue one more transaction toward `to` now (fewer
  /// than Settings::maxQueuedTransactionsPerPeer queued or on their way).
  bool canQueue(const std::shared_ptr<BLEPeer>& to) const;
  /// Whether a transaction with this id is on its way to its queue, queued
  /// toward a peer, or being moved: its end is still to be reported, unless
  /// its peer is lost first.
  bool holdsTransaction(const Uuid& transactionID) const;

  /// What withdraw() found.
  enum class Withdrawal {
    notHeld,    // no transaction with this id toward this peer object is held
                // (never queued, ended, or dropped with the peer)
    withdrawn,  // every one held had not begun to move: all taken back
    moving,     // one has begun to move (left in place; those that had not are taken back)
  };
  /// Takes back the transactions with this id toward this very peer object
  /// that have not begun to move: on their way to the queue (their enqueue
  /// step not yet run on "BLEProcesses"), queued toward a peripheral with none
  /// of their chunks written, or queued toward a central whose read request
  /// has not been notified (none of their chunks served; a request still
  /// waiting in `pendingCommands` leaves with it). They are never sent and
  /// never reported; a later send with the same id is not affected. The write
  /// pump and the read flow go on with what is left, and a close asked for
  /// after the peer's transfers goes out when none is left. A peer whose loss
  /// is handled (or a stopped link) holds nothing any more: notHeld, unless
  /// one of its transactions had begun to move. Thread-safe: called on the
  /// main queue and on app threads.
  Withdrawal withdraw(const std::shared_ptr<BLEPeer>& to, const Uuid& transactionID);
  /// Notifies the one-byte command to the central-role peer; answers whether
  /// it went out now. Otherwise (no peripheral manager, or its transmit queue
  /// is full) it waits in `pendingCommands` until the manager is ready again
  /// or this peer object's transfers are discarded; a close waits on after
  /// the discard, until the central's connection ends (see the class
  /// comment), and is kept once per central. A null peer, or one that is not
  /// a central, is refused (false, nothing kept).
  bool sendCommand(BLECommand command, const std::shared_ptr<BLEPeer>& to);
  /// Tells the central-role peer to close the link once the transactions
  /// queued for it before this call (from this thread) have been read: the
  /// command `closeConnection` goes out right after its last one is served,
  /// or at once when none is queued. Bounded like every read: a central that
  /// stops reading is dropped after Settings::centralReadTimeout. Nothing
  /// happens for a peer that is not a linked central.
  void closeConnectionAfterTransfers(const std::shared_ptr<BLEPeer>& peer);

  // Platform callbacks, forwarded on the main queue.

  /// Central role: a notification or a read answer from `peer` (null when
  /// the peripheral is no connected peer), as `kind` says. Ignored with an
  /// error or no value. Only a peripheral sends commands, and only as
  /// notifications: a notified single byte 0x02 to 0x04 is a command, every
  /// read answer is a chunk (so a chunk may be any single byte).
  void didUpdateValue(const std::shared_ptr<BLEPeer>& peer, const std::optional<Bytes>& value,
                      platform::bluetooth::ValueUpdateKind kind,
                      const std::optional<platform::bluetooth::BluetoothError>& error);
  /// Central role: the acknowledgement of a write to `peripheral`; `peer` is
  /// its connected peer, or null.
  void didWriteValue(const std::shared_ptr<platform::bluetooth::Peripheral>& peripheral,
                     const std::shared_ptr<BLEPeer>& peer,
                     const std::optional<platform::bluetooth::BluetoothError>& error);
  /// Peripheral role: writes of centrals, each answered after its handling:
  /// with success from a linked peer, with an error (unlikely error) from a
  /// central that is no linked peer (null `peer`). A central sends no
  /// commands: every written value is a chunk.
  void didReceiveWriteRequests(const std::vector<WriteRequest>& requests);
  /// Peripheral role: a central reads the characteristic.
  void didReceiveReadRequest(const std::shared_ptr<platform::bluetooth::AttRequest>& request);
  /// Peripheral role: notifications can be queued again.
  void peripheralManagerIsReadyToUpdateSubscribers();
  /// Peripheral role: the central unsubscribed (its connection ended, or it
  /// let go); a close still waiting for it is dropped.
  void centralDidUnsubscribe(const std::shared_ptr<platform::bluetooth::Central>& central);

  /// Drops the peer's open packets and queued transactions in both
  /// directions (and its pending commands), without report, on "BLEProcesses";
  /// the write pump and the read flow move on with what is left. Only this
  /// peer object's transfers go, not those of a newer peer on the same
  /// platform peer object.
  void discardTransfers(const std::shared_ptr<BLEPeer>& peer);
  /// Empties the transfer state at once (the link's stop) and starts a new
  /// run: steps queued before are dropped when they run; nothing is reported.
  void reset();

  State state() const;
  const Settings& settings() const { return settings_; }

  /// How long a write with response of `length` bytes to a peripheral may go
  /// unacknowledged: kWriteTimeout, or Settings::attExchangeAllowance for each
  /// exchange it may take when that is longer: the write's own exchanges at
  /// the link's MTU (kMinimumAttMtu here, since the central role is not told
  /// it), the event it waits for, and one read of this device's that may be
  /// ahead of it on the connection.
  platform::Duration writeTimeout(std::size_t length) const;
  /// How long a central with ATT MTU `mtu` may take to read a chunk of
  /// `length` bytes once its read request went out or its previous chunk was
  /// served: Settings::centralReadTimeout, or Settings::attExchangeAllowance
  /// for each exchange it may take when that is longer: the event carrying
  /// the request, one long write of the central's own that its read may wait
  /// behind, the event the read waits for and the read's own exchanges.
  platform::Duration readTimeout(std::size_t length, int mtu) const;
  /// How long an incomplete packet from `from` may go without a chunk before
  /// the next one is taken as the start of a new packet:
  /// Settings::incomingPacketIdleTimeout, or, when longer, the sender's own
  /// bound on its next chunk of the longest size a link carries
  /// (writeTimeout() for a central writing to this device, readTimeout() at
  /// the smallest MTU for a peripheral this device reads) and two exchanges
  /// for the events that carry the previous chunk's answer and the next
  /// chunk. So a chunk moving at the pace the sender allows itself is never
  /// taken for the start of a new packet.
  platform::Duration incomingPacketIdleTimeout(const BLEPeer& from) const;

 private:
  struct ReadEntry {
    std::shared_ptr<BLEPeer> blePeer;
    std::shared_ptr<BLETransaction> transaction;
  };
  struct WriteQueue {
    std::shared_ptr<BLEPeer> blePeer;
    std::deque<std::shared_ptr<BLETransaction>> transactions;
    /// The write awaiting its acknowledgement from this peer, if any.
    std::optional<std::uint64_t> unacknowledgedWrite;
  };
  struct PendingCommand {
    std::uint64_t sequence;
    std::shared_ptr<BLEPeer> peer;  // the peer object it was sent to
    BLECentralCommand command;
    /// A read request: the read token of the read flow it was asked for.
    std::optional<std::uint64_t> readToken;
    /// Being handed to the peripheral manager (outside the lock): no longer
    /// to be taken back.
    bool goingOut = false;
  };
  /// A send whose enqueue step has not run yet.
  struct Enqueuing {
    const BLEPeer* peer;  // held alive by the step
    Uuid transactionID;
    std::uint64_t run;
  };
  struct OpenPacket {
    std::shared_ptr<BLEIncomingPacket> packet;
    platform::Duration lastChunkAt;
    /// incomingPacketIdleTimeout() for its sender.
    platform::Duration idleTimeout;
  };
  /// A write the pump decided on, made after the lock is released.
  struct Write {
    std::shared_ptr<BLEPeer> peer;
    std::shared_ptr<BLETransaction> transaction;  // keeps the chunk alive
    const Bytes* chunk;
    std::uint64_t sequence;
  };
  /// What a discard leaves to do once the lock is released.
  struct AfterDiscard {
    std::shared_ptr<BLEPeer> notify;  // the central now first in the read flow
    std::uint64_t readToken = 0;
    bool pump = false;  // a peer is free to write and no pass is queued
  };

  void enqueue(const std::shared_ptr<BLEPeer>& peer, const std::shared_ptr<BLETransaction>& transaction,
               std::uint64_t run, std::uint64_t sequence);
  /// sendCommand; a read request carries the read token it is asked for and
  /// is kept pending only while the read flow is still at that token.
  bool notifyCommand(BLECommand command, const std::shared_ptr<BLEPeer>& to,
                     std::optional<std::uint64_t> readToken);
  /// Transactions of this peer object in either queue. Call with mutex_ held.
  std::size_t queuedLocked(const BLEPeer* peer) const;
  void startWritePump();
  void runWritePass();
  void checkWriteTimeout(std::uint64_t sequence);
  /// Under the lock: moves the read flow to the first remaining transaction;
  /// answers its peer, or null when the read flow stops.
  std::shared_ptr<BLEPeer> nextCentralReadLocked();
  /// Notifies the read request to the central first in the read flow, as of
  /// the read token `token`, and arms the read check when it went out now.
  void requestCentralRead(const std::shared_ptr<BLEPeer>& central, std::uint64_t token);
  /// Arms the read check of the transaction first in the read flow, unless
  /// the flow has moved on from `token` already.
  void armCentralReadCheck(std::uint64_t token);
  void checkCentralRead(std::uint64_t token);
  void closeAfterTransfersNow(const std::shared_ptr<BLEPeer>& peer, std::uint64_t run);
  /// Under the lock: drops every transfer of this peer object.
  AfterDiscard discardLocked(const BLEPeer* peer);
  /// Under the lock, once transactions were dropped: settles the write
  /// pump's flag and moves the read flow on when its first transaction went.
  AfterDiscard moveOnLocked(bool firstReadGone);
  void finishDiscard(const AfterDiscard& after);
  /// Drops the peer's transfers now and reports its loss (a failed or timed
  /// out write, a central that stopped reading).
  void losePeer(const std::shared_ptr<BLEPeer>& peer);
  void appendIncomingChunk(const Bytes& chunk, const std::shared_ptr<BLEPeer>& from);
  void readNextChunk(const BLEPeer& from);
  void cancelConnection(const BLEPeer& peer);
  std::shared_ptr<Host> host() const { return host_.lock(); }

  platform::Environment& env_;
  const std::weak_ptr<Host> host_;
  const Settings settings_;
  const std::shared_ptr<platform::DispatchQueue> processes_;

  mutable std::mutex mutex_;
  // Moves on with every reset(): a step queued in an earlier run does nothing.
  std::uint64_t run_ = 0;                          // guarded by mutex_
  bool isCentralReading_ = false;                  // guarded by mutex_
  std::deque<ReadEntry> centralReadTransactions_;  // guarded by mutex_
  // Moves on with each change of the read flow (a chunk served, a new first
  // transaction, a reset): a read check finding another value does nothing.
  std::uint64_t readToken_ = 0;  // guarded by mutex_
  // Linked centrals to be told to close once their transactions are read.
  std::vector<std::shared_ptr<BLEPeer>> closeAfterTransfers_;  // guarded by mutex_
  bool isPeripheralWriting_ = false;                           // guarded by mutex_
  bool writePassQueued_ = false;                               // guarded by mutex_
  std::vector<WriteQueue> peripheralWriteTransactions_;        // guarded by mutex_; in order of first use
  std::uint64_t nextWriteSequence_ = 0;                        // guarded by mutex_
  std::deque<PendingCommand> pendingCommands_;                 // guarded by mutex_
  std::uint64_t nextCommandSequence_ = 0;                      // guarded by mutex_
  std::vector<OpenPacket> incomingPackets_;                    // guarded by mutex_
  // Sends whose enqueue step has not run yet (and that were not withdrawn), per peer object.
  std::map<const BLEPeer*, std::size_t> enqueuing_;  // guarded by mutex_
  // Those sends, by their send's sequence number: a step that finds its own
  // gone was withdrawn.
  std::map<std::uint64_t, Enqueuing> enqueuingTransactions_;  // guarded by mutex_
  std::uint64_t nextSendSequence_ = 0;                          // guarded by mutex_
};

}  // namespace veltrana
