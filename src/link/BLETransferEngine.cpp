#include "link/BLETransferEngine.h"

#include <algorithm>
#include <stdexcept>

#include "core/LinkFraming.h"
#include "platform/EnvironmentInternals.h"
#include "platform/bluetooth/CentralManager.h"
#include "platform/bluetooth/Gatt.h"
#include "platform/bluetooth/Peripheral.h"
#include "platform/bluetooth/PeripheralManager.h"
#include "veltrana/VeltranaError.h"
#include "veltrana/platform/Environment.h"

namespace veltrana {

namespace bt = platform::bluetooth;

namespace {

Bytes commandValue(BLECommand command) {
  return Bytes{static_cast<std::uint8_t>(command)};
}

// The ATT exchanges (one per connection event) that values cost on a link
// of this MTU. A write with response: one write request when the value fits
// in MTU - 3 bytes, otherwise prepared writes of MTU - 5 bytes each and an
// execute.
std::size_t attWriteExchanges(std::size_t length, int mtu) {
  const auto attMtu = static_cast<std::size_t>(std::max(mtu, BLETransferEngine::kMinimumAttMtu));
  if (length <= attMtu - 3) return 1;
  return (length + attMtu - 6) / (attMtu - 5) + 1;
}

// A read: one response of up to MTU - 1 bytes, then a read blob for as long
// as the responses come back full.
std::size_t attReadExchanges(std::size_t length, int mtu) {
  const auto attMtu = static_cast<std::size_t>(std::max(mtu, BLETransferEngine::kMinimumAttMtu));
  return length / (attMtu - 1) + 1;
}

platform::Duration perExchange(platform::Duration allowance, std::size_t exchanges) {
  return allowance * static_cast<platform::Duration::rep>(exchanges);
}

// The ATT MTU of a central-role peer's connection: its notifications carry MTU - 3 bytes.
int attMtuOf(const BLEPeer& central) {
  const auto* link = central.connectionType().central();
  if (!link) return BLETransferEngine::kMinimumAttMtu;
  return static_cast<int>(link->central->maximumUpdateValueLength() + 3);
}

}  // namespace

std::shared_ptr<BLETransferEngine> BLETransferEngine::make(platform::Environment& env,
                                                           std::weak_ptr<Host> host, Settings settings) {
  return std::make_shared<BLETransferEngine>(env, std::move(host), settings);
}

BLETransferEngine::BLETransferEngine(platform::Environment& env, std::weak_ptr<Host> host, Settings settings)
    : env_(env),
      host_(std::move(host)),
      settings_(settings),
      processes_(platform::EnvironmentInternals::serialQueue(env, "BLEProcesses")) {}

platform::Duration BLETransferEngine::writeTimeout(std::size_t length) const {
  // The event the request waits for, and one read of this device's (a chunk
  // its peer sends it, read one at a time) that may be ahead of it.
  const std::size_t exchanges = attWriteExchanges(length, kMinimumAttMtu) + 2;
  return std::max(kWriteTimeout, perExchange(settings_.attExchangeAllowance, exchanges));
}

platform::Duration BLETransferEngine::readTimeout(std::size_t length, int mtu) const {
  // The event carrying the read request, one chunk the central may be writing
  // to this device (its reads wait behind it on the connection), the event
  // the read waits for, and the read itself.
  const std::size_t exchanges =
      1 + attWriteExchanges(kLargestLinkChunkSize, mtu) + 1 + attReadExchanges(length, mtu);
  return std::max(settings_.centralReadTimeout, perExchange(settings_.attExchangeAllowance, exchanges));
}

platform::Duration BLETransferEngine::incomingPacketIdleTimeout(const BLEPeer& from) const {
  // The sender's bound on its next chunk, counted from the moment it handed
  // over the previous one (a central writes it; a peripheral serves it to our
  // read), for the longest chunk a link carries (a packet's first chunks may
  // be short metadata, its later ones full payload chunks), and the
  // connection events that carry the previous chunk's answer and the next
  // chunk itself. This side takes the smallest MTU for a peripheral, whose
  // link's MTU the central role is not told: that bound is never shorter than
  // the one the peripheral keeps.
  const platform::Duration senderBound = from.connectionType().isCentral()
                                             ? writeTimeout(kLargestLinkChunkSize)
                                             : readTimeout(kLargestLinkChunkSize, kMinimumAttMtu);
  return std::max(settings_.incomingPacketIdleTimeout,
                  senderBound + perExchange(settings_.attExchangeAllowance, 2));
}

// ---------------------------------------------------------------------------
// Sending

void BLETransferEngine::send(const Bytes& metadata, const std::optional<Bytes>& payload,
                             const std::shared_ptr<BLEPeer>& to, const Uuid& transactionID) {
  if (!to) throw std::invalid_argument("BLETransferEngine::send: no peer");
  auto transaction = std::make_shared<BLETransaction>(transactionID, *to, metadata, payload);
  std::uint64_t run;
  std::uint64_t sequence;
  {
    std::lock_guard lock(mutex_);
    std::size_t& enqueuing = enqueuing_[to.get()];
    if (enqueuing + queuedLocked(to.get()) >=
        std::max<std::size_t>(settings_.maxQueuedTransactionsPerPeer, 1)) {
      if (enqueuing == 0) enqueuing_.erase(to.get());
      throw VeltranaError(VeltranaError::Kind::internalError);
    }
    ++enqueuing;
    run = run_;
    sequence = ++nextSendSequence_;
    enqueuingTransactions_.emplace(sequence, Enqueuing{to.get(), transactionID, run});
  }
  processes_->async([weak = weak_from_this(), to, transaction, run, sequence] {
    if (auto self = weak.lock()) self->enqueue(to, transaction, run, sequence);
  });
}

bool BLETransferEngine::canQueue(const std::shared_ptr<BLEPeer>& to) const {
  std::lock_guard lock(mutex_);
  auto enqueuing = enqueuing_.find(to.get());
  const std::size_t queued = (enqueuing == enqueuing_.end() ? 0 : enqueuing->second) + queuedLocked(to.get());
  return queued < std::max<std::size_t>(settings_.maxQueuedTransactionsPerPeer, 1);
}

bool BLETransferEngine::holdsTransaction(const Uuid& transactionID) const {
  std::lock_guard lock(mutex_);
  if (std::any_of(enqueuingTransactions_.begin(), enqueuingTransactions_.end(),
                  [&](const auto& e) { return e.second.transactionID == transactionID; }))
    return true;
  auto isIt = [&](const std::shared_ptr<BLETransaction>& t) { return t->transactionID() == transactionID; };
  if (std::any_of(centralReadTransactions_.begin(), centralReadTransactions_.end(),
                  [&](const ReadEntry& e) { return isIt(e.transaction); }))
    return true;
  return std::any_of(
      peripheralWriteTransactions_.begin(), peripheralWriteTransactions_.end(),
      [&](const WriteQueue& q) { return std::any_of(q.transactions.begin(), q.transactions.end(), isIt); });
}

std::size_t BLETransferEngine::queuedLocked(const BLEPeer* peer) const {
  auto queue = std::find_if(peripheralWriteTransactions_.begin(), peripheralWriteTransactions_.end(),
                            [&](const WriteQueue& q) { return q.blePeer.get() == peer; });
  if (queue != peripheralWriteTransactions_.end()) return queue->transactions.size();
  return static_cast<std::size_t>(std::count_if(centralReadTransactions_.begin(),
                                                centralReadTransactions_.end(),
                                                [&](const ReadEntry& e) { return e.blePeer.get() == peer; }));
}

void BLETransferEngine::enqueue(const std::shared_ptr<BLEPeer>& peer,
                                const std::shared_ptr<BLETransaction>& transaction, std::uint64_t run,
                                std::uint64_t sequence) {
  {
    std::lock_guard lock(mutex_);
    // Withdrawn on its way: its count went with it.
    auto it = enqueuingTransactions_.find(sequence);
    if (it == enqueuingTransactions_.end()) return;
    enqueuingTransactions_.erase(it);
    if (auto count = enqueuing_.find(peer.get()); count != enqueuing_.end() && --count->second == 0)
      enqueuing_.erase(count);
  }
  // A send for a peer whose loss is handled (its discard may already have
  // run) or of a stopped link would wait for a peer that is gone.
  auto h = host();
  if (!h || !h->transferEngineIsLinked(peer)) return;
  peer->setLastAccess(env_.clock().now());
  if (peer->connectionType().isPeripheral()) {
    bool start = false;
    {
      std::lock_guard lock(mutex_);
      if (run != run_) return;
      auto queue = std::find_if(peripheralWriteTransactions_.begin(), peripheralWriteTransactions_.end(),
                                [&](const WriteQueue& q) { return q.blePeer == peer; });
      if (queue == peripheralWriteTransactions_.end()) {
        peripheralWriteTransactions_.push_back({peer, {transaction}, std::nullopt});
        start = true;
      } else {
        queue->transactions.push_back(transaction);
        start = !queue->unacknowledgedWrite;
      }
    }
    if (start) startWritePump();
    return;
  }
  std::shared_ptr<BLEPeer> notify;
  std::uint64_t token = 0;
  {
    std::lock_guard lock(mutex_);
    if (run != run_) return;
    centralReadTransactions_.push_back({peer, transaction});
    if (!isCentralReading_) {
      // Stays true also when the notification has to wait: it is pending then.
      notify = nextCentralReadLocked();
      token = readToken_;
    }
  }
  if (notify) requestCentralRead(notify, token);
}

BLETransferEngine::Withdrawal BLETransferEngine::withdraw(const std::shared_ptr<BLEPeer>& to,
                                                          const Uuid& transactionID) {
  if (!to) return Withdrawal::notHeld;
  // What a peer whose loss is handled still holds goes with it, unreported
  // (its discard may still be queued); a stopped link has no linked peer.
  auto h = host();
  const bool linked = h && h->transferEngineIsLinked(to);
  bool moving = false;
  bool taken = false;
  bool firstReadGone = false;
  std::shared_ptr<BLEPeer> close;
  AfterDiscard after;
  {
    std::lock_guard lock(mutex_);
    // On their way to the queue: their enqueue step finds them gone. Those of
    // an earlier run are dropped by their step anyway.
    for (auto it = enqueuingTransactions_.begin(); it != enqueuingTransactions_.end();) {
      const Enqueuing& e = it->second;
      if (e.peer != to.get() || e.transactionID != transactionID || e.run != run_) {
        ++it;
        continue;
      }
      if (auto count = enqueuing_.find(to.get()); count != enqueuing_.end() && --count->second == 0)
        enqueuing_.erase(count);
      it = enqueuingTransactions_.erase(it);
      taken = true;
    }

    auto isIt = [&](const std::shared_ptr<BLETransaction>& t) { return t->transactionID() == transactionID; };
    // Toward a peripheral: the first transaction moves from the pass that
    // hands out its first chunk (the write follows outside the lock).
    auto queue = std::find_if(peripheralWriteTransactions_.begin(), peripheralWriteTransactions_.end(),
                              [&](const WriteQueue& q) { return q.blePeer == to; });
    if (queue != peripheralWriteTransactions_.end()) {
      auto& transactions = queue->transactions;
      const bool firstMoves =
          queue->unacknowledgedWrite || transactions.front()->dataPartitioner().currentIndex() > 0;
      const std::shared_ptr<BLETransaction> first = transactions.front();
      const auto kept = std::erase_if(transactions, [&](const std::shared_ptr<BLETransaction>& t) {
        if (!isIt(t)) return false;
        if (t == first && firstMoves) {
          moving = true;
          return false;
        }
        return true;
      });
      taken = taken || kept > 0;
      if (transactions.empty()) peripheralWriteTransactions_.erase(queue);
    }

    // Toward a central: the first transaction of the read flow moves from
    // the moment its read request is on its way; only a request still
    // pending is taken back with it.
    if (!centralReadTransactions_.empty()) {
      const ReadEntry first = centralReadTransactions_.front();
      auto request = pendingCommands_.end();
      bool firstMoves = false;
      if (first.blePeer == to && isIt(first.transaction)) {
        request = std::find_if(pendingCommands_.begin(), pendingCommands_.end(), [&](const PendingCommand& c) {
          return c.peer == to && c.readToken == readToken_ && !c.goingOut;
        });
        firstMoves = first.transaction->dataPartitioner().currentIndex() > 0 ||
                     (isCentralReading_ && request == pendingCommands_.end());
      }
      const auto kept = std::erase_if(centralReadTransactions_, [&](const ReadEntry& e) {
        if (e.blePeer != to || !isIt(e.transaction)) return false;
        if (e.transaction == first.transaction && firstMoves) {
          moving = true;
          return false;
        }
        return true;
      });
      taken = taken || kept > 0;
      if (centralReadTransactions_.empty() || centralReadTransactions_.front().transaction != first.transaction) {
        firstReadGone = true;
        if (request != pendingCommands_.end()) pendingCommands_.erase(request);
      }
      // A close asked for once this central's transactions are read goes out
      // now if none is left (a gone peer's is dropped by its discard).
      auto asked = std::find(closeAfterTransfers_.begin(), closeAfterTransfers_.end(), to);
      if (taken && linked && asked != closeAfterTransfers_.end() &&
          std::none_of(centralReadTransactions_.begin(), centralReadTransactions_.end(),
                       [&](const ReadEntry& e) { return e.blePeer == to; })) {
        closeAfterTransfers_.erase(asked);
        close = to;
      }
    }
    if (taken) after = moveOnLocked(firstReadGone);
  }
  if (close) sendCommand(BLECommand::closeConnection, close);
  finishDiscard(after);
  if (moving) return Withdrawal::moving;
  return taken && linked ? Withdrawal::withdrawn : Withdrawal::notHeld;
}

void BLETransferEngine::startWritePump() {
  {
    std::lock_guard lock(mutex_);
    isPeripheralWriting_ = true;
    // One pass queued at a time: it serves every peer that is free to write.
    if (writePassQueued_) return;
    writePassQueued_ = true;
  }
  processes_->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->runWritePass();
  });
}

void BLETransferEngine::runWritePass() {
  std::vector<std::shared_ptr<BLEPeer>> free;
  {
    std::lock_guard lock(mutex_);
    writePassQueued_ = false;
    for (const WriteQueue& queue : peripheralWriteTransactions_)
      if (!queue.unacknowledgedWrite) free.push_back(queue.blePeer);
  }
  // A peer whose loss is being handled gets nothing more; its transfers go
  // unreported (its discard may still be queued behind this pass).
  std::vector<const BLEPeer*> unlinked;
  if (!free.empty()) {
    auto h = host();
    for (const auto& peer : free)
      if (!h || !h->transferEngineIsLinked(peer)) unlinked.push_back(peer.get());
  }
  std::vector<Write> writes;
  std::vector<Uuid> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto queue = peripheralWriteTransactions_.begin(); queue != peripheralWriteTransactions_.end();) {
      if (queue->unacknowledgedWrite) {
        ++queue;
        continue;
      }
      if (std::find(unlinked.begin(), unlinked.end(), queue->blePeer.get()) != unlinked.end()) {
        queue = peripheralWriteTransactions_.erase(queue);
        continue;
      }
      // The peer's last write was acknowledged: a transaction whose chunks
      // are all written is finished, and the next chunk is written.
      while (!queue->transactions.empty()) {
        const std::shared_ptr<BLETransaction>& transaction = queue->transactions.front();
        if (const Bytes* chunk = transaction->dataPartitioner().nextChunk()) {
          const std::uint64_t sequence = ++nextWriteSequence_;
          writes.push_back({queue->blePeer, transaction, chunk, sequence});
          queue->unacknowledgedWrite = sequence;
          break;
        }
        finished.push_back(transaction->transactionID());
        queue->transactions.pop_front();
      }
      if (queue->transactions.empty()) {
        queue = peripheralWriteTransactions_.erase(queue);
      } else {
        ++queue;
      }
    }
    isPeripheralWriting_ =
        writePassQueued_ || !writes.empty() ||
        std::any_of(peripheralWriteTransactions_.begin(), peripheralWriteTransactions_.end(),
                    [](const WriteQueue& q) { return q.unacknowledgedWrite.has_value(); });
  }
  for (const Write& write : writes) {
    const auto* link = write.peer->connectionType().peripheral();
    link->peripheral->writeValue(*write.chunk, link->characteristic, bt::WriteType::withResponse);
    env_.mainQueue()->asyncAfter(writeTimeout(write.chunk->size()),
                                 [weak = weak_from_this(), sequence = write.sequence] {
                                   if (auto self = weak.lock()) self->checkWriteTimeout(sequence);
                                 });
  }
  if (!finished.empty()) {
    if (auto h = host())
      for (const Uuid& id : finished) h->transferEngineDidSendTransaction(id);
  }
}

void BLETransferEngine::didWriteValue(const std::shared_ptr<bt::Peripheral>& peripheral,
                                      const std::shared_ptr<BLEPeer>& peer,
                                      const std::optional<bt::BluetoothError>& error) {
  // The acknowledgement is that of the one write awaiting it from this
  // peripheral (the linked peer's, when an older peer object on the same
  // peripheral still has one too).
  std::shared_ptr<BLEPeer> writer;
  {
    std::lock_guard lock(mutex_);
    for (WriteQueue& queue : peripheralWriteTransactions_) {
      if (!queue.unacknowledgedWrite || !queue.blePeer->isPeer(peripheral.get())) continue;
      if (!writer || queue.blePeer == peer) writer = queue.blePeer;
    }
    for (WriteQueue& queue : peripheralWriteTransactions_)
      if (queue.blePeer == writer) queue.unacknowledgedWrite.reset();
  }
  if (error) {
    // What was queued for a writer no longer linked cannot arrive: it must
    // not end as sent.
    if (writer && writer != peer) {
      AfterDiscard after;
      {
        std::lock_guard lock(mutex_);
        after = discardLocked(writer.get());
      }
      finishDiscard(after);
    }
    if (peer) losePeer(peer);
  }
  if (writer || error) startWritePump();
}

void BLETransferEngine::checkWriteTimeout(std::uint64_t sequence) {
  std::shared_ptr<BLEPeer> timedOut;
  {
    std::lock_guard lock(mutex_);
    for (const WriteQueue& queue : peripheralWriteTransactions_) {
      if (queue.unacknowledgedWrite == sequence) {
        timedOut = queue.blePeer;
        break;
      }
    }
  }
  // Acknowledged, or dropped with its peer, meanwhile.
  if (timedOut) losePeer(timedOut);
}

void BLETransferEngine::losePeer(const std::shared_ptr<BLEPeer>& peer) {
  AfterDiscard after;
  {
    std::lock_guard lock(mutex_);
    after = discardLocked(peer.get());
  }
  // Only a peer still linked is let go: once its loss is handled, its
  // platform object may already carry a new link.
  auto h = host();
  if (h && h->transferEngineIsLinked(peer)) {
    if (peer->connectionType().isCentral()) {
      sendCommand(BLECommand::closeConnection, peer);
    } else {
      cancelConnection(*peer);
    }
    h->transferEngineDidLosePeer(peer);
  }
  finishDiscard(after);
}

void BLETransferEngine::cancelConnection(const BLEPeer& peer) {
  const auto* link = peer.connectionType().peripheral();
  if (!link) return;
  auto h = host();
  if (auto central = h ? h->transferEngineCentralManager() : nullptr)
    central->cancelPeripheralConnection(link->peripheral);
}

// ---------------------------------------------------------------------------
// Toward centrals: commands and reads

bool BLETransferEngine::sendCommand(BLECommand command, const std::shared_ptr<BLEPeer>& to) {
  return notifyCommand(command, to, std::nullopt);
}

bool BLETransferEngine::notifyCommand(BLECommand command, const std::shared_ptr<BLEPeer>& to,
                                      std::optional<std::uint64_t> readToken) {
  const auto* link = to ? to->connectionType().central() : nullptr;
  if (!link) return false;
  auto h = host();
  auto manager = h ? h->transferEnginePeripheralManager() : nullptr;
  auto characteristic = h ? h->transferEnginePeripheralCharacteristic() : nullptr;
  if (manager && characteristic &&
      manager->updateValue(commandValue(command), characteristic, {link->central})) {
    return true;
  }
  std::lock_guard lock(mutex_);
  // The read flow has moved on (a withdrawal, a discard, a reset) since this
  // request was asked for: it would have a central read out of turn.
  if (readToken && *readToken != readToken_) return false;
  // One close waiting per central is enough: it ends the connection.
  const bool closing =
      command == BLECommand::closeConnection &&
      std::any_of(pendingCommands_.begin(), pendingCommands_.end(), [&](const PendingCommand& c) {
        return c.command.command == BLECommand::closeConnection && c.command.central == link->central;
      });
  if (!closing) pendingCommands_.push_back({nextCommandSequence_++, to, {command, link->central}, readToken});
  return false;
}

void BLETransferEngine::centralDidUnsubscribe(const std::shared_ptr<bt::Central>& central) {
  if (!central) return;
  std::lock_guard lock(mutex_);
  // Its connection is gone: a close still waiting for it has nothing left to end.
  std::erase_if(pendingCommands_, [&](const PendingCommand& c) {
    return c.command.command == BLECommand::closeConnection && c.command.central == central;
  });
}

void BLETransferEngine::closeConnectionAfterTransfers(const std::shared_ptr<BLEPeer>& peer) {
  if (!peer || !peer->connectionType().isCentral()) return;
  std::uint64_t run;
  {
    std::lock_guard lock(mutex_);
    run = run_;
  }
  // Queued behind the sends made before it, so that it sees their transactions.
  processes_->async([weak = weak_from_this(), peer, run] {
    if (auto self = weak.lock()) self->closeAfterTransfersNow(peer, run);
  });
}

void BLETransferEngine::closeAfterTransfersNow(const std::shared_ptr<BLEPeer>& peer, std::uint64_t run) {
  auto h = host();
  if (!h || !h->transferEngineIsLinked(peer)) return;
  {
    std::lock_guard lock(mutex_);
    if (run != run_) return;
    const bool queued = std::any_of(centralReadTransactions_.begin(), centralReadTransactions_.end(),
                                    [&](const ReadEntry& e) { return e.blePeer == peer; });
    if (queued) {
      if (std::find(closeAfterTransfers_.begin(), closeAfterTransfers_.end(), peer) ==
          closeAfterTransfers_.end())
        closeAfterTransfers_.push_back(peer);
      return;
    }
  }
  sendCommand(BLECommand::closeConnection, peer);
}

void BLETransferEngine::peripheralManagerIsReadyToUpdateSubscribers() {
  auto h = host();
  auto manager = h ? h->transferEnginePeripheralManager() : nullptr;
  auto characteristic = h ? h->transferEnginePeripheralCharacteristic() : nullptr;
  if (!manager || !characteristic) return;
  for (;;) {
    PendingCommand next;
    {
      std::lock_guard lock(mutex_);
      if (pendingCommands_.empty()) return;
      pendingCommands_.front().goingOut = true;
      next = pendingCommands_.front();
    }
    if (!manager->updateValue(commandValue(next.command.command), characteristic, {next.command.central})) {
      std::lock_guard lock(mutex_);
      for (PendingCommand& c : pendingCommands_)
        if (c.sequence == next.sequence) c.goingOut = false;
      return;
    }
    std::optional<std::uint64_t> token;
    {
      std::lock_guard lock(mutex_);
      std::erase_if(pendingCommands_, [&](const PendingCommand& c) { return c.sequence == next.sequence; });
      // The read request of the central being served has gone out: its read
      // is awaited from now on.
      if (next.command.command == BLECommand::readRequest && !centralReadTransactions_.empty() &&
          centralReadTransactions_.front().blePeer == next.peer)
        token = readToken_;
    }
    if (token) armCentralReadCheck(*token);
  }
}

std::shared_ptr<BLEPeer> BLETransferEngine::nextCentralReadLocked() {
  ++readToken_;
  isCentralReading_ = !centralReadTransactions_.empty();
  if (!isCentralReading_) return nullptr;
  return centralReadTransactions_.front().blePeer;
}

void BLETransferEngine::requestCentralRead(const std::shared_ptr<BLEPeer>& central, std::uint64_t token) {
  // A request left pending arms its check when the manager takes it.
  if (notifyCommand(BLECommand::readRequest, central, token)) armCentralReadCheck(token);
}

void BLETransferEngine::armCentralReadCheck(std::uint64_t token) {
  platform::Duration bound;
  {
    std::lock_guard lock(mutex_);
    // The central has read on, or the flow has moved on, already.
    if (token != readToken_ || centralReadTransactions_.empty()) return;
    const ReadEntry& entry = centralReadTransactions_.front();
    bound = readTimeout(entry.transaction->chunkSize(), attMtuOf(*entry.blePeer));
  }
  env_.mainQueue()->asyncAfter(bound, [weak = weak_from_this(), token] {
    if (auto self = weak.lock()) self->checkCentralRead(token);
  });
}

void BLETransferEngine::checkCentralRead(std::uint64_t token) {
  std::shared_ptr<BLEPeer> stalled;
  {
    std::lock_guard lock(mutex_);
    // The central has read on, or the flow has moved on, since the check was armed.
    if (token != readToken_ || centralReadTransactions_.empty()) return;
    stalled = centralReadTransactions_.front().blePeer;
  }
  losePeer(stalled);
}

void BLETransferEngine::didReceiveReadRequest(const std::shared_ptr<bt::AttRequest>& request) {
  auto h = host();
  auto manager = h ? h->transferEnginePeripheralManager() : nullptr;
  if (!manager || !request) return;
  auto characteristic = h->transferEnginePeripheralCharacteristic();
  if (!characteristic || !request->characteristic() ||
      request->characteristic()->uuid() != characteristic->uuid()) {
    manager->respond(request, bt::AttError::attributeNotFound);
    return;
  }
  const Bytes* chunk = nullptr;
  std::shared_ptr<BLETransaction> transaction;
  std::shared_ptr<BLETransaction> finished;
  std::shared_ptr<BLEPeer> next;
  std::shared_ptr<BLEPeer> close;
  std::uint64_t token = 0;
  {
    std::lock_guard lock(mutex_);
    // Only the central of the transaction being served is served: a read of
    // another one would start a second read chain.
    if (!centralReadTransactions_.empty() &&
        centralReadTransactions_.front().blePeer->isPeer(request->central().get())) {
      const ReadEntry entry = centralReadTransactions_.front();
      transaction = entry.transaction;
      chunk = transaction->dataPartitioner().nextChunk();
      if (chunk && !transaction->dataPartitioner().hasMoreChunks()) {
        finished = transaction;
        centralReadTransactions_.pop_front();
        const bool more = std::any_of(centralReadTransactions_.begin(), centralReadTransactions_.end(),
                                      [&](const ReadEntry& e) { return e.blePeer == entry.blePeer; });
        auto asked = std::find(closeAfterTransfers_.begin(), closeAfterTransfers_.end(), entry.blePeer);
        if (!more && asked != closeAfterTransfers_.end()) {
          closeAfterTransfers_.erase(asked);
          close = entry.blePeer;
        }
        next = nextCentralReadLocked();
        token = readToken_;
      } else if (chunk) {
        token = ++readToken_;
      }
    }
  }
  if (!chunk) {
    manager->respond(request, bt::AttError::unlikelyError);
    return;
  }
  request->setValue(*chunk);
  manager->respond(request, bt::AttError::success);
  if (!finished) {
    armCentralReadCheck(token);
    return;
  }
  if (close) sendCommand(BLECommand::closeConnection, close);
  if (next) requestCentralRead(next, token);
  h->transferEngineDidSendTransaction(finished->transactionID());
}

// ---------------------------------------------------------------------------
// Receiving

void BLETransferEngine::didUpdateValue(const std::shared_ptr<BLEPeer>& peer,
                                       const std::optional<Bytes>& value, bt::ValueUpdateKind kind,
                                       const std::optional<bt::BluetoothError>& error) {
  if (error || !value || !peer) return;
  if (kind == bt::ValueUpdateKind::readResponse) {
    appendIncomingChunk(*value, peer);
    return;
  }
  switch (classifyBLECommand(*value).value_or(BLECommand::messageHeader)) {
    case BLECommand::readRequest:
      readNextChunk(*peer);
      return;
    case BLECommand::closeConnection:
      if (auto h = host()) h->transferEngineDidLosePeer(peer);
      cancelConnection(*peer);
      return;
    case BLECommand::noMoreData:
      return;
    case BLECommand::messageHeader:
      appendIncomingChunk(*value, peer);
      return;
  }
}

void BLETransferEngine::didReceiveWriteRequests(const std::vector<WriteRequest>& requests) {
  auto h = host();
  auto manager = h ? h->transferEnginePeripheralManager() : nullptr;
  for (const WriteRequest& write : requests) {
    if (!write.request) continue;
    const std::optional<Bytes> value = write.request->value();
    if (value && write.peer) appendIncomingChunk(*value, write.peer);
    // One answer per request, after its handling. A central this device has
    // let go (or never linked) is refused: its write went nowhere, so it must
    // not end as sent, and the error makes the central drop its side of the
    // link, which a close this device could not notify would have done.
    if (manager)
      manager->respond(write.request, write.peer ? bt::AttError::success : bt::AttError::unlikelyError);
  }
}

void BLETransferEngine::appendIncomingChunk(const Bytes& chunk, const std::shared_ptr<BLEPeer>& from) {
  std::shared_ptr<BLEIncomingPacket> complete;
  bool readMore = false;
  {
    std::lock_guard lock(mutex_);
    const platform::Duration now = env_.clock().uptime();
    // Packets whose peer is gone can never complete.
    std::erase_if(incomingPackets_, [](const OpenPacket& open) { return !open.packet->blePeer(); });
    auto open = std::find_if(incomingPackets_.begin(), incomingPackets_.end(), [&](const OpenPacket& o) {
      auto peer = o.packet->blePeer();
      return peer && BLEPeer::same(*peer, *from);
    });
    if (open != incomingPackets_.end() && now - open->lastChunkAt > open->idleTimeout) {
      incomingPackets_.erase(open);
      open = incomingPackets_.end();
    }
    std::shared_ptr<BLEIncomingPacket> packet;
    if (open != incomingPackets_.end()) {
      open->packet->append(chunk);
      open->lastChunkAt = now;
      packet = open->packet;
    } else {
      packet = BLEIncomingPacket::make(from, chunk, Uuid::random(env_.random()));
      if (!packet) return;  // cannot start a packet: dropped
      incomingPackets_.push_back({packet, now, incomingPacketIdleTimeout(*from)});
    }
    if (packet->isComplete()) {
      std::erase_if(incomingPackets_, [&](const OpenPacket& o) { return *o.packet == *packet; });
      complete = packet;
    } else {
      readMore = from->connectionType().isPeripheral();
    }
  }
  if (complete) {
    from->setLastAccess(env_.clock().now());
    if (auto h = host()) h->transferEngineDidReceivePacket(*complete->metadata(), complete->payload(), from);
  } else if (readMore) {
    readNextChunk(*from);
  }
}

void BLETransferEngine::readNextChunk(const BLEPeer& from) {
  if (const auto* link = from.connectionType().peripheral())
    link->peripheral->readValue(link->characteristic);
}

// ---------------------------------------------------------------------------
// Discarding and resetting

void BLETransferEngine::discardTransfers(const std::shared_ptr<BLEPeer>& peer) {
  if (!peer) return;
  processes_->async([weak = weak_from_this(), peer] {
    auto self = weak.lock();
    if (!self) return;
    AfterDiscard after;
    {
      std::lock_guard lock(self->mutex_);
      after = self->discardLocked(peer.get());
    }
    self->finishDiscard(after);
  });
}

BLETransferEngine::AfterDiscard BLETransferEngine::discardLocked(const BLEPeer* peer) {
  std::erase_if(incomingPackets_, [&](const OpenPacket& o) {
    auto from = o.packet->blePeer();
    return !from || from.get() == peer;
  });
  std::erase_if(peripheralWriteTransactions_, [&](const WriteQueue& q) { return q.blePeer.get() == peer; });
  const bool heldFirst =
      !centralReadTransactions_.empty() && centralReadTransactions_.front().blePeer.get() == peer;
  std::erase_if(centralReadTransactions_, [&](const ReadEntry& e) { return e.blePeer.get() == peer; });
  std::erase_if(closeAfterTransfers_, [&](const auto& p) { return p.get() == peer; });
  // Only this peer object's commands: a newer peer on the same platform
  // object keeps its own. A close stays: it is how a central this device has
  // let go learns it, and it goes out once the peripheral manager can take it
  // (or leaves when the central's connection ends).
  std::erase_if(pendingCommands_, [&](const PendingCommand& c) {
    return c.peer.get() == peer && c.command.command != BLECommand::closeConnection;
  });
  return moveOnLocked(heldFirst);
}

BLETransferEngine::AfterDiscard BLETransferEngine::moveOnLocked(bool firstReadGone) {
  AfterDiscard after;
  const bool writing = std::any_of(peripheralWriteTransactions_.begin(), peripheralWriteTransactions_.end(),
                                   [](const WriteQueue& q) { return q.unacknowledgedWrite.has_value(); });
  const bool waiting = std::any_of(peripheralWriteTransactions_.begin(), peripheralWriteTransactions_.end(),
                                   [](const WriteQueue& q) { return !q.unacknowledgedWrite.has_value(); });
  isPeripheralWriting_ = writePassQueued_ || writing;
  after.pump = waiting && !writePassQueued_;
  if (firstReadGone) {
    after.notify = nextCentralReadLocked();
    after.readToken = readToken_;
  } else {
    isCentralReading_ = !centralReadTransactions_.empty();
  }
  return after;
}

void BLETransferEngine::finishDiscard(const AfterDiscard& after) {
  if (after.notify) requestCentralRead(after.notify, after.readToken);
  if (after.pump) startWritePump();
}

void BLETransferEngine::reset() {
  std::lock_guard lock(mutex_);
  ++run_;
  ++readToken_;
  isCentralReading_ = false;
  centralReadTransactions_.clear();
  closeAfterTransfers_.clear();
  isPeripheralWriting_ = false;
  peripheralWriteTransactions_.clear();
  pendingCommands_.clear();
  incomingPackets_.clear();
}

BLETransferEngine::State BLETransferEngine::state() const {
  std::lock_guard lock(mutex_);
  State state;
  state.isCentralReading = isCentralReading_;
  state.isPeripheralWriting = isPeripheralWriting_;
  state.centralReadTransactions = centralReadTransactions_.size();
  for (const WriteQueue& queue : peripheralWriteTransactions_) {
    state.peripheralWriteTransactions += queue.transactions.size();
    if (queue.unacknowledgedWrite) ++state.unacknowledgedWrites;
  }
  state.peripheralWritePeers = peripheralWriteTransactions_.size();
  state.pendingCommands = pendingCommands_.size();
  state.incomingPackets = incomingPackets_.size();
  state.hasWriteRecord = state.unacknowledgedWrites > 0;
  state.closesAfterTransfers = closeAfterTransfers_.size();
  return state;
}

}  // namespace veltrana
