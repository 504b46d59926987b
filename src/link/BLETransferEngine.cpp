#include "link/BLETransferEngine.h"

#include <algorithm>
#include <stdexcept>

#include "platform/bluetooth/CentralManager.h"
#include "platform/bluetooth/Gatt.h"
#include "platform/bluetooth/Peripheral.h"
#include "platform/bluetooth/PeripheralManager.h"
#include "veltrana/platform/Environment.h"

namespace veltrana {

namespace bt = platform::bluetooth;

namespace {

Bytes commandValue(BLECommand command) {
  return Bytes{static_cast<std::uint8_t>(command)};
}

}  // namespace

std::shared_ptr<BLETransferEngine> BLETransferEngine::make(platform::Environment& env,
                                                           std::weak_ptr<Host> host, Settings settings) {
  return std::make_shared<BLETransferEngine>(env, std::move(host), settings);
}

BLETransferEngine::BLETransferEngine(platform::Environment& env, std::weak_ptr<Host> host, Settings settings)
    : env_(env), host_(std::move(host)), settings_(settings), processes_(env.serialQueue("BLEProcesses")) {}

// ---------------------------------------------------------------------------
// Sending

void BLETransferEngine::send(const Bytes& metadata, const std::optional<Bytes>& payload,
                             const std::shared_ptr<BLEPeer>& to, const Uuid& transactionID) {
  if (!to) throw std::invalid_argument("BLETransferEngine::send: no peer");
  auto transaction = std::make_shared<BLETransaction>(transactionID, *to, metadata, payload);
  processes_->async([weak = weak_from_this(), to, transaction] {
    if (auto self = weak.lock()) self->enqueue(to, transaction);
  });
}

void BLETransferEngine::enqueue(const std::shared_ptr<BLEPeer>& peer,
                                const std::shared_ptr<BLETransaction>& transaction) {
  peer->setLastAccess(env_.clock().now());
  if (peer->connectionType().isPeripheral()) {
    bool start = false;
    {
      std::lock_guard lock(mutex_);
      auto queue = std::find_if(peripheralWriteTransactions_.begin(), peripheralWriteTransactions_.end(),
                                [&](const WriteQueue& q) { return BLEPeer::same(*q.blePeer, *peer); });
      if (queue == peripheralWriteTransactions_.end()) {
        peripheralWriteTransactions_.push_back({peer, {transaction}});
      } else {
        queue->transactions.push_back(transaction);
      }
      start = !isPeripheralWriting_;
    }
    if (start) startWritePump();
    return;
  }
  std::shared_ptr<bt::Central> notify;
  {
    std::lock_guard lock(mutex_);
    centralReadTransactions_.push_back({peer, transaction});
    if (!isCentralReading_) {
      // Stays true also when the notification has to wait: it is pending then.
      isCentralReading_ = true;
      notify = peer->connectionType().central()->central;
    }
  }
  if (notify) sendCommand(BLECommand::readRequest, notify);
}

void BLETransferEngine::startWritePump() {
  {
    std::lock_guard lock(mutex_);
    isPeripheralWriting_ = true;
  }
  processes_->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->runWritePass();
  });
}

void BLETransferEngine::runWritePass() {
  std::vector<Write> writes;
  std::shared_ptr<BLETransaction> finished;
  bool again = false;
  {
    std::lock_guard lock(mutex_);
    const platform::Duration now = env_.clock().uptime();
    for (auto queue = peripheralWriteTransactions_.begin(); queue != peripheralWriteTransactions_.end();
         ++queue) {
      const std::shared_ptr<BLETransaction>& transaction = queue->transactions.front();
      if (const Bytes* chunk = transaction->dataPartitioner().nextChunk()) {
        writes.push_back({queue->blePeer, transaction, chunk});
        lastPeripheralWritingPeer_ = queue->blePeer;
        lastPeripheralWritingDate_ = now;
        continue;
      }
      // Every chunk written: the transaction is finished; later peers wait
      // for the next pass.
      finished = transaction;
      queue->transactions.pop_front();
      if (queue->transactions.empty()) peripheralWriteTransactions_.erase(queue);
      break;
    }
    isPeripheralWriting_ = !writes.empty();
    // A queued transaction never waits for a later send.
    if (writes.empty() && finished && !peripheralWriteTransactions_.empty()) {
      isPeripheralWriting_ = true;
      again = true;
    }
  }
  for (const Write& write : writes) {
    const auto* link = write.peer->connectionType().peripheral();
    link->peripheral->writeValue(*write.chunk, link->characteristic, bt::WriteType::withResponse);
    env_.mainQueue()->asyncAfter(kWriteTimeout, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->checkWriteTimeout();
    });
  }
  if (finished) {
    if (auto h = host()) h->transferEngineDidSendTransaction(finished->transactionID());
  }
  if (again) startWritePump();
}

void BLETransferEngine::didWriteValue(const std::shared_ptr<bt::Peripheral>& peripheral,
                                      const std::shared_ptr<BLEPeer>& peer,
                                      const std::optional<bt::BluetoothError>& error) {
  if (error) {
    if (peer) {
      if (auto h = host()) h->transferEngineDidLosePeer(peer);
      cancelConnection(*peer);
    } else if (peripheral) {
      // No connected peer any more (its loss is being handled): what is still
      // queued for it cannot arrive, so it must not end as sent.
      processes_->async([weak = weak_from_this(), peripheral] {
        if (auto self = weak.lock()) self->discardNow(peripheral.get());
      });
    }
  }
  {
    std::lock_guard lock(mutex_);
    lastPeripheralWritingPeer_.reset();
    lastPeripheralWritingDate_.reset();
  }
  startWritePump();
}

void BLETransferEngine::checkWriteTimeout() {
  std::shared_ptr<BLEPeer> timedOut;
  {
    std::lock_guard lock(mutex_);
    if (lastPeripheralWritingPeer_ && lastPeripheralWritingDate_) {
      if (env_.clock().uptime() - *lastPeripheralWritingDate_ < kWriteTimeout) return;
      timedOut = lastPeripheralWritingPeer_;
    }
    lastPeripheralWritingPeer_.reset();
    lastPeripheralWritingDate_.reset();
  }
  if (!timedOut) return;
  cancelConnection(*timedOut);
  if (auto h = host()) h->transferEngineDidLosePeer(timedOut);
  bool pump = false;
  {
    std::lock_guard lock(mutex_);
    pump = !peripheralWriteTransactions_.empty();
    if (!pump) isPeripheralWriting_ = false;
  }
  // The pass runs after the discard that the loss queued.
  if (pump) startWritePump();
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

bool BLETransferEngine::sendCommand(BLECommand command, const std::shared_ptr<bt::Central>& to) {
  if (!to) return false;
  auto h = host();
  auto manager = h ? h->transferEnginePeripheralManager() : nullptr;
  auto characteristic = h ? h->transferEnginePeripheralCharacteristic() : nullptr;
  if (manager && characteristic && manager->updateValue(commandValue(command), characteristic, {to})) {
    return true;
  }
  std::lock_guard lock(mutex_);
  pendingCommands_.push_back({nextCommandSequence_++, {command, to}});
  return false;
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
      next = pendingCommands_.front();
    }
    if (!manager->updateValue(commandValue(next.command.command), characteristic, {next.command.central}))
      return;
    std::lock_guard lock(mutex_);
    std::erase_if(pendingCommands_, [&](const PendingCommand& c) { return c.sequence == next.sequence; });
  }
}

std::shared_ptr<bt::Central> BLETransferEngine::nextCentralReadLocked() {
  isCentralReading_ = !centralReadTransactions_.empty();
  if (!isCentralReading_) return nullptr;
  return centralReadTransactions_.front().blePeer->connectionType().central()->central;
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
  std::shared_ptr<bt::Central> next;
  {
    std::lock_guard lock(mutex_);
    auto entry =
        std::find_if(centralReadTransactions_.begin(), centralReadTransactions_.end(),
                     [&](const ReadEntry& e) { return e.blePeer->isPeer(request->central().get()); });
    if (entry != centralReadTransactions_.end()) {
      transaction = entry->transaction;
      chunk = transaction->dataPartitioner().nextChunk();
      if (chunk && !transaction->dataPartitioner().hasMoreChunks()) {
        finished = transaction;
        centralReadTransactions_.erase(entry);
        next = nextCentralReadLocked();
      }
    }
  }
  if (!chunk) {
    manager->respond(request, bt::AttError::unlikelyError);
    return;
  }
  request->setValue(*chunk);
  manager->respond(request, bt::AttError::success);
  if (finished) {
    if (next) sendCommand(BLECommand::readRequest, next);
    h->transferEngineDidSendTransaction(finished->transactionID());
  }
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
    // One answer per request, after its handling.
    if (manager) manager->respond(write.request, bt::AttError::success);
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
    if (open != incomingPackets_.end() && now - open->lastChunkAt > settings_.incomingPacketIdleTimeout) {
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
      incomingPackets_.push_back({packet, now});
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
    if (auto self = weak.lock()) self->discardNow(peer->cbPeer());
  });
}

void BLETransferEngine::discardNow(const void* cbPeer) {
  std::shared_ptr<bt::Central> next;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(incomingPackets_, [&](const OpenPacket& o) {
      auto peer = o.packet->blePeer();
      return !peer || peer->isPeer(cbPeer);
    });
    std::erase_if(peripheralWriteTransactions_,
                  [&](const WriteQueue& q) { return q.blePeer->isPeer(cbPeer); });
    const bool heldFirst =
        !centralReadTransactions_.empty() && centralReadTransactions_.front().blePeer->isPeer(cbPeer);
    std::erase_if(centralReadTransactions_, [&](const ReadEntry& e) { return e.blePeer->isPeer(cbPeer); });
    std::erase_if(pendingCommands_,
                  [&](const PendingCommand& c) { return c.command.central.get() == cbPeer; });
    isPeripheralWriting_ = !peripheralWriteTransactions_.empty();
    if (heldFirst) {
      next = nextCentralReadLocked();
    } else {
      isCentralReading_ = !centralReadTransactions_.empty();
    }
  }
  if (next) sendCommand(BLECommand::readRequest, next);
}

void BLETransferEngine::reset() {
  std::lock_guard lock(mutex_);
  isCentralReading_ = false;
  centralReadTransactions_.clear();
  isPeripheralWriting_ = false;
  peripheralWriteTransactions_.clear();
  pendingCommands_.clear();
  incomingPackets_.clear();
  lastPeripheralWritingPeer_.reset();
  lastPeripheralWritingDate_.reset();
}

BLETransferEngine::State BLETransferEngine::state() const {
  std::lock_guard lock(mutex_);
  State state;
  state.isCentralReading = isCentralReading_;
  state.isPeripheralWriting = isPeripheralWriting_;
  state.centralReadTransactions = centralReadTransactions_.size();
  for (const WriteQueue& queue : peripheralWriteTransactions_)
    state.peripheralWriteTransactions += queue.transactions.size();
  state.peripheralWritePeers = peripheralWriteTransactions_.size();
  state.pendingCommands = pendingCommands_.size();
  state.incomingPackets = incomingPackets_.size();
  state.hasWriteRecord = lastPeripheralWritingPeer_ != nullptr;
  return state;
}

}  // namespace veltrana
