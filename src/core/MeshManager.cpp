#include "core/MeshManager.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <utility>

#include "common/EncodingError.h"
#include "platform/crypto/Hash.h"
#include "veltrana/VeltranaError.h"
#include "veltrana/platform/Environment.h"

namespace veltrana {
namespace {

// Wide enough for seconds since 1970 times 10^9 from any 64-bit value.
__extension__ typedef __int128 Wide;

constexpr std::size_t kListCapacity = MeshManager::kPropagationListLimit + 1;

/// Nanoseconds since 1970 of the clock's now.
Wide nowNanoseconds(const platform::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count();
}

/// Whole seconds since 1970 of the clock's now (the fraction dropped).
std::uint64_t nowSeconds(const platform::Clock& clock) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

/// Whether the instant `seconds` after 1970 is earlier than `now` (in ns).
bool isBefore(Wide seconds, Wide now) {
  return seconds * 1'000'000'000 < now;
}

/// value - amount, or the smallest value when that is below it.
std::int64_t saturatingSubtract(std::int64_t value, std::size_t amount) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // The distance from the smallest value, in unsigned arithmetic (no overflow).
  const std::uint64_t room = static_cast<std::uint64_t>(value) - static_cast<std::uint64_t>(kMin);
  if (amount > room) return kMin;
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(value) - amount);
}

bool contains(const std::vector<Uuid>& ids, const Uuid& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

PropagationConstants propagationConstants(PropagationProfile profile) {
  switch (profile) {
    case PropagationProfile::standard:
      return {100, 200, 200, 15000, 86400};
    case PropagationProfile::highDensityNetwork:
      return {50, 50, 50, 10000, 3600};
    case PropagationProfile::sparseNetwork:
      return {100, 250, 250, 10000, 302400};
    case PropagationProfile::longReach:
      return {250, 1000, 1000, 15000, 604800};
    case PropagationProfile::shortReach:
      return {50, 50, 50, 10000, 1800};
  }
  return {100, 200, 200, 15000, 86400};
}

std::shared_ptr<MeshManager> MeshManager::make(platform::Environment& env, const Uuid& userID,
                                               PropagationProfile propagationProfile,
                                               KeychainWrapper keychainWrapper,
                                               KeychainAccessManager keychainAccess,
                                               MeshManagerSettings settings) {
  return std::make_shared<MeshManager>(env, userID, propagationProfile, std::move(keychainWrapper),
                                       std::move(keychainAccess), std::move(settings));
}

MeshManager::MeshManager(platform::Environment& env, const Uuid& userID,
                         PropagationProfile propagationProfile, KeychainWrapper keychainWrapper,
                         KeychainAccessManager keychainAccess, MeshManagerSettings settings)
    : env_(env),
      userID_(userID),
      propagationProfile_(propagationProfile),
      constants_(propagationConstants(propagationProfile)),
      settings_(std::move(settings)),
      keychainWrapper_(std::move(keychainWrapper)),
      keychainAccess_(std::move(keychainAccess)) {
  loadList();
}

void MeshManager::setDelegate(std::weak_ptr<MeshManagerDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

void MeshManager::setDataSource(std::weak_ptr<MeshManagerDataSource> dataSource) {
  std::lock_guard lock(mutex_);
  dataSource_ = std::move(dataSource);
}

std::vector<PropagateMessage> MeshManager::propagationList() const {
  std::lock_guard lock(mutex_);
  return propagationList_;
}

std::vector<Uuid> MeshManager::idReachMessages() const {
  std::lock_guard lock(mutex_);
  return {reachOrder_.begin(), reachOrder_.end()};
}

std::vector<Uuid> MeshManager::pendingPropagationQueue(const Uuid& id) const {
  std::lock_guard lock(mutex_);
  std::vector<Uuid> users;
  if (auto it = pendingPropagationQueue_.find(id); it != pendingPropagationQueue_.end()) {
    for (const auto& pending : it->second) users.push_back(pending.userID);
  }
  return users;
}

std::size_t MeshManager::pendingPropagationQueueCount() const {
  std::lock_guard lock(mutex_);
  return pendingPropagationQueue_.size();
}

// MARK: The wait shared by the send chains

void MeshManager::SendWait::enter(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  ++count_;
  nextTicket_ = std::max(nextTicket_, ticket + 1);
}

void MeshManager::SendWait::leave(std::uint64_t ticket) {
  std::vector<Waiter> due;
  {
    std::lock_guard lock(mutex_);
    if (count_ == 0) return;  // a leave without its enter changes nothing
    --count_;
    std::erase_if(waiting_, [&](Waiter& waiter) {
      if (ticket >= waiter.before || --waiter.remaining > 0) return false;
      due.push_back(std::move(waiter));
      return true;
    });
  }
  for (Waiter& waiter : due) waiter.queue->async(std::move(waiter.task));
}

void MeshManager::SendWait::notify(std::shared_ptr<platform::DispatchQueue> queue, platform::Task task) {
  if (!queue) throw std::invalid_argument("MeshManager::SendWait::notify: no queue");
  {
    std::lock_guard lock(mutex_);
    if (count_ > 0) {
      waiting_.push_back(Waiter{nextTicket_, count_, std::move(queue), std::move(task)});
      return;
    }
  }
  queue->async(std::move(task));
}

int MeshManager::SendWait::count() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(count_);
}

// MARK: New messages

Uuid MeshManager::sendMeshMessage(const Bytes& payload, const std::optional<Uuid>& receiverID,
                                  const std::optional<Uuid>& messageID) {
  VLMessageMetadata metadata = makeMetadata(userID_, receiverID);
  if (messageID) metadata.messageID = *messageID;
  std::shared_ptr<MeshManagerDataSource> dataSource;
  {
    std::lock_guard lock(mutex_);
    dataSource = dataSource_.lock();
    if (!dataSource || isKnownLocked(metadata.messageID)) {
      throw VeltranaError::encodingError(EncodingError::meshMessage);
    }
    // Making room must not drop a message that is still on its way.
    if (!hasRoomLocked()) throw VeltranaError(VeltranaError::Kind::internalError);
    storeLocked(metadata, payload, /*own=*/true);
  }
  saveList();
  if (!dataSource->connectedPeers().empty()) propagate(metadata, payload);
  return metadata.messageID;
}

void MeshManager::checkNewMessage() const {
  std::lock_guard lock(mutex_);
  if (!dataSource_.lock()) throw VeltranaError::encodingError(EncodingError::meshMessage);
  if (!hasRoomLocked()) throw VeltranaError(VeltranaError::Kind::internalError);
}

VLMessageMetadata MeshManager::makeMetadata(const Uuid& senderID,
                                            const std::optional<Uuid>& receiverID) const {
  const std::uint64_t now = nowSeconds(env_.clock());
  VLMessageMetadata metadata;
  metadata.metadataType = receiverID ? VLMetadataType::mesh : VLMetadataType::broadcast;
  metadata.messageID = Uuid::random(env_.random());
  metadata.senderID = senderID;
  metadata.receiverID = receiverID;
  metadata.hops = constants_.hops;
  metadata.propagation = constants_.propagation;
  metadata.timestamp = now;
  metadata.sharingTime = now + constants_.sharingWindowSeconds;
  metadata.tracking = {userID_};
  return metadata;
}

std::uint64_t MeshManager::makeSharingTime() const {
  return nowSeconds(env_.clock()) + constants_.sharingWindowSeconds;
}

// MARK: The propagation list

void MeshManager::storePropagateMessage(const VLMessageMetadata& metadata, const Bytes& payload) {
  {
    std::lock_guard lock(mutex_);
    storeLocked(metadata, payload);
  }
  saveList();
}

bool MeshManager::storeLocked(const VLMessageMetadata& metadata, const Bytes& payload, bool own) {
  if (propagationList_.size() > kPropagationListLimit) purgeLocked();
  auto it = std::find_if(
      propagationList_.begin(), propagationList_.end(),
      [&](const PropagateMessage& entry) { return entry.metadata.messageID == metadata.messageID; });
  if (it != propagationList_.end()) {
    it->metadata = metadata;
    it->payload = payload;
  } else if (propagationList_.size() > kPropagationListLimit) {
    return false;  // every entry is still on its way
  } else {
    propagationList_.push_back(PropagateMessage{metadata, payload, own, nowSeconds(env_.clock())});
  }
  touchLocked(metadata.messageID);
  return true;
}

bool MeshManager::isOnItsWayLocked(const PropagateMessage& entry) const {
  const Uuid& id = entry.metadata.messageID;
  if (!entry.own) return false;  // whatever its sender field says
  return pendingPropagationQueue_.contains(id) || waitingByMessage_.contains(id) ||
         std::any_of(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.id == id; });
}

bool MeshManager::hasRoomLocked() const {
  // What the purge of a store leaves: the entries not spent, less the oldest
  // of them that is not on its way when more than the limit remain.
  std::size_t left = 0;
  bool droppable = false;
  for (const auto& entry : propagationList_) {
    if (isSpentLocked(entry)) continue;
    ++left;
    droppable = droppable || !isOnItsWayLocked(entry);
  }
  return left <= kPropagationListLimit || (left == kPropagationListLimit + 1 && droppable);
}

void MeshManager::touchLocked(const Uuid& id) {
  revisions_[id] = nextRevision_++;
}

void MeshManager::purgePropagationList() {
  {
    std::lock_guard lock(mutex_);
    purgeLocked();
  }
  saveList();
}

bool MeshManager::isSpentLocked(const PropagateMessage& entry) const {
  const Wide now = nowNanoseconds(env_.clock());
  const VLMessageMetadata& m = entry.metadata;
  if (!m.hops || *m.hops <= 0) return true;
  if (!m.propagation || *m.propagation <= 0) return true;
  if (isBefore(m.sharingTime.value_or(0), now)) return true;
  // The message is as old as its timestamp says, but never younger than the
  // time this device has held it: a timestamp in the future keeps nothing.
  std::uint64_t born = m.timestamp.value_or(0);
  if (entry.storedAt) born = std::min(born, *entry.storedAt);
  return isBefore(static_cast<Wide>(born) + constants_.lifetimeSeconds, now);
}

void MeshManager::purgeLocked() {
  std::erase_if(propagationList_, [&](const PropagateMessage& entry) {
    if (!isSpentLocked(entry)) return false;
    std::erase_if(kept_, [&](const Kept& k) { return k.id == entry.metadata.messageID; });
    return true;
  });
  if (propagationList_.size() > kPropagationListLimit) {
    // The oldest entry goes, unless this device's own message is still on
    // its way: then the oldest that is not.
    auto oldest = std::find_if(propagationList_.begin(), propagationList_.end(),
                               [&](const PropagateMessage& entry) { return !isOnItsWayLocked(entry); });
    if (oldest != propagationList_.end()) {
      std::erase_if(kept_, [&](const Kept& k) { return k.id == oldest->metadata.messageID; });
      propagationList_.erase(oldest);
    }
  }
}

bool MeshManager::isNewMessage(const VLMessageMetadata& metadata) const {
  std::lock_guard lock(mutex_);
  return !isKnownLocked(metadata.messageID);
}

bool MeshManager::isKnownLocked(const Uuid& id) const {
  if (idReachMessages_.contains(id)) return true;
  return std::any_of(propagationList_.begin(), propagationList_.end(),
                     [&](const PropagateMessage& entry) { return entry.metadata.messageID == id; });
}

std::string MeshManager::entryKey(const Uuid& id) const {
  return settings_.keyPropagationList + "/" + id.toString();
}

void MeshManager::saveList() {
  std::lock_guard saving(saveMutex_);
  std::vector<Uuid> order;
  std::vector<std::pair<PropagateMessage, std::uint64_t>> changed;  // with its revision
  {
    std::lock_guard lock(mutex_);
    order.reserve(propagationList_.size());
    for (const auto& entry : propagationList_) {
      const Uuid& id = entry.metadata.messageID;
      order.push_back(id);
      const std::uint64_t revision = revisions_[id];
      auto saved = savedRevisions_.find(id);
      if (saved == savedRevisions_.end() || saved->second != revision) changed.emplace_back(entry, revision);
    }
    if (revisions_.size() > order.size())
      std::erase_if(revisions_, [&](const auto& revision) { return !contains(order, revision.first); });
  }

  // A failed write changes nothing in memory and is reported to nobody; what
  // it left unwritten is written by the next save.
  auto writeEntries = [&] {
    bool all = true;
    for (const auto& [entry, revision] : changed) {
      const Uuid& id = entry.metadata.messageID;
      if (keychainAccess_.saveJson(toJson(entry), entryKey(id), keychainWrapper_))
        savedRevisions_[id] = revision;
      else
        all = false;
    }
    return all;
  };
  auto writeOrder = [&] {
    if (order == savedOrder_ && !savedWhole_) return true;
    Json ids = Json::array();
    for (const Uuid& id : order) ids.push_back(id);
    if (!keychainAccess_.saveJson(ids, settings_.keyPropagationList, keychainWrapper_)) return false;
    savedOrder_ = order;
    savedWhole_ = false;
    return true;
  };

  // Entries that left the list go first, while the id array still names them.
  for (auto it = savedRevisions_.begin(); it != savedRevisions_.end();) {
    if (contains(order, it->first)) {
      ++it;
      continue;
    }
    (void)keychainAccess_.removeValue(entryKey(it->first), keychainWrapper_);
    it = savedRevisions_.erase(it);
  }
  if (savedWhole_) {
    // The whole list under the array's key is replaced only once every entry has its own item.
    if (writeEntries()) writeOrder();
  } else if (writeOrder()) {
    // New entries are written once the array names them, so no entry item is ever left unnamed.
    writeEntries();
  }
}

void MeshManager::loadList() {
  // Called from the constructor: nothing else runs yet.
  auto stored = keychainAccess_.loadJson(settings_.keyPropagationList, keychainWrapper_);
  if (!stored || !stored->is_array()) return;
  bool timeless = false;  // an entry took its time now: written at once, so a relaunch keeps it
  std::unique_lock lock(mutex_);
  for (const Json& element : *stored) {
    std::optional<Uuid> savedId;  // set when the entry has an item of its own
    Json entryJson;
    if (element.is_string()) {
      savedId = Uuid::parse(element.get_ref<const std::string&>());
      if (!savedId) continue;
      savedOrder_.push_back(*savedId);
      savedRevisions_[*savedId] = 0;  // an item that does not read is deleted by the next save
      auto json = keychainAccess_.loadJson(entryKey(*savedId), keychainWrapper_);
      if (!json) continue;  // the list's last save stopped before writing it
      entryJson = std::move(*json);
    } else {
      savedWhole_ = true;  // an entry in the array itself: the list was saved whole
      entryJson = element;
    }
    try {
      PropagateMessage entry = PropagateMessage::fromJson(entryJson);
      const Uuid id = entry.metadata.messageID;
      if (savedId && id != *savedId) continue;
      if (!entry.storedAt) {
        // Written before entries kept their time: held from now on, and
        // written again with that time below.
        entry.storedAt = nowSeconds(env_.clock());
        savedId.reset();
        timeless = true;
      }
      auto it = std::find_if(propagationList_.begin(), propagationList_.end(),
                             [&](const PropagateMessage& e) { return e.metadata.messageID == id; });
      if (it != propagationList_.end()) {
        *it = std::move(entry);
      } else {
        propagationList_.push_back(std::move(entry));
      }
      touchLocked(id);
      if (savedId) savedRevisions_[id] = revisions_[id];
    } catch (const JsonDecodingError&) {
      // An entry that does not read is skipped; the others are kept.
    }
  }
  if (propagationList_.size() > kListCapacity) {
    propagationList_.erase(propagationList_.begin(),
                           propagationList_.end() - static_cast<std::ptrdiff_t>(kListCapacity));
  }
  lock.unlock();
  if (timeless) saveList();
}

// MARK: Relay, reach and admission

void MeshManager::relayReceivedMessage(const VLMessageMetadata& metadata, const Bytes& payload) {
  if (!isNewMessage(metadata)) return;
  // One hop fewer than the smallest count there is cannot be written down.
  if (metadata.hops && *metadata.hops == std::numeric_limits<std::int64_t>::min()) return;
  VLMessageMetadata relayed = metadata;
  if (relayed.hops) *relayed.hops -= 1;
  relayed.propagation = constants_.relayPropagation;
  bool stored = false;
  {
    std::lock_guard lock(mutex_);
    stored = storeLocked(relayed, payload);
  }
  // A list whose every entry is this device's own message still on its way
  // takes no relay: the relay is dropped, as the list's oldest entry would be.
  if (!stored) return;
  saveList();
  propagate(relayed, payload);
}

void MeshManager::didReceiveReach(const VLMessageMetadata& metadata) {
  {
    std::lock_guard lock(mutex_);
    if (idReachMessages_.insert(metadata.messageID).second) {
      reachOrder_.push_back(metadata.messageID);
      const std::size_t limit = std::max<std::size_t>(settings_.maxReachMessageIds, 1);
      while (reachOrder_.size() > limit) {
        idReachMessages_.erase(reachOrder_.front());
        reachOrder_.pop_front();
      }
    }
    std::erase_if(propagationList_, [&](const PropagateMessage& entry) {
      return entry.metadata.messageID == metadata.messageID;
    });
    std::erase_if(kept_, [&](const Kept& k) { return k.id == metadata.messageID; });
  }
  saveList();
}

void MeshManager::propagatePendingMessages(const Uuid& toUser) {
  std::vector<PropagateMessage> pending;
  {
    std::lock_guard lock(mutex_);
    purgeLocked();
    for (const auto& entry : propagationList_) {
      if (!contains(entry.metadata.tracking, toUser)) pending.push_back(entry);
    }
  }
  saveList();
  std::weak_ptr<MeshManager> weakSelf = weak_from_this();
  for (std::size_t n = 0; n < pending.size(); ++n) {
    env_.mainQueue()->asyncAfter(
        platform::seconds(static_cast<double>(n) + 0.5), [weakSelf, entry = std::move(pending[n])] {
          auto self = weakSelf.lock();
          if (!self) return;
          std::shared_ptr<MeshManagerDataSource> dataSource;
          {
            std::lock_guard lock(self->mutex_);
            dataSource = self->dataSource_.lock();
          }
          if (!dataSource) return;
          Targets chosen = self->chooseTargets(entry.metadata, dataSource->connectedPeers());
          self->send(chosen.metadata, entry.payload, std::move(chosen.targets));
        });
  }
}

// MARK: The send chain

void MeshManager::propagate(const VLMessageMetadata& metadata, const Bytes& payload) {
  std::shared_ptr<MeshManagerDataSource> dataSource;
  {
    std::lock_guard lock(mutex_);
    dataSource = dataSource_.lock();
  }
  if (!dataSource) return;
  Targets chosen = chooseTargets(metadata, dataSource->connectedPeers());
  send(chosen.metadata, payload, std::move(chosen.targets));
}

MeshManager::Targets MeshManager::chooseTargets(const VLMessageMetadata& metadata,
                                                const std::vector<Uuid>& connectedPeers) const {
  Targets chosen{metadata, {}};
  {
    // A neighbour with a send of the message outstanding is not sent another copy.
    std::lock_guard lock(mutex_);
    for (const Uuid& peer : connectedPeers) {
      if (!contains(metadata.tracking, peer) && !isUnderwayLocked(metadata.messageID, peer))
        chosen.targets.push_back(peer);
    }
  }
  if (chosen.targets.size() >= 4) chosen.targets = randomElements(chosen.targets, chosen.targets.size() / 2);
  if (chosen.metadata.propagation) {
    *chosen.metadata.propagation = saturatingSubtract(*chosen.metadata.propagation, chosen.targets.size());
  }
  chosen.metadata.sharingTime = makeSharingTime();
  return chosen;
}

std::vector<Uuid> MeshManager::randomElements(const std::vector<Uuid>& list, std::size_t count) const {
  std::vector<Uuid> shuffled = list;
  const std::size_t n = shuffled.size();
  count = std::min(count, n);
  for (std::size_t i = n; i-- > n - count;) {
    const std::size_t j = env_.random().uniform(static_cast<std::uint32_t>(i + 1));
    if (j != i) std::swap(shuffled[i], shuffled[j]);
  }
  return {shuffled.end() - static_cast<std::ptrdiff_t>(count), shuffled.end()};
}

int MeshManager::outstandingSends() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& [id, sends] : pendingPropagationQueue_) count += sends.size();
  return static_cast<int>(count);
}

std::size_t MeshManager::outstandingSends(const Uuid& userID) const {
  std::lock_guard lock(mutex_);
  return outstandingSendsLocked(userID);
}

std::size_t MeshManager::outstandingSendsLocked(const Uuid& userID) const {
  std::size_t count = 0;
  for (const auto& [id, sends] : pendingPropagationQueue_) {
    count += static_cast<std::size_t>(
        std::count_if(sends.begin(), sends.end(), [&](const PendingSend& s) { return s.userID == userID; }));
  }
  return count;
}

std::size_t MeshManager::waitingChains() const {
  std::lock_guard lock(mutex_);
  return waitingChains_;
}

void MeshManager::send(const VLMessageMetadata& metadata, const Bytes& payload, std::vector<Uuid> to) {
  VLMessageMetadata stored;  // the entry's metadata: tracking holds the users that have the message
  VLMessageMetadata wire;    // what goes to the target: tracking names the target too
  std::shared_ptr<MeshManagerDelegate> delegate;
  std::uint64_t ticket = 0;
  Uuid transactionID;
  Uuid first;
  bool save = false;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(
        propagationList_.begin(), propagationList_.end(),
        [&](const PropagateMessage& entry) { return entry.metadata.messageID == metadata.messageID; });
    stored = it != propagationList_.end() ? it->metadata : metadata;
    // A target that has the message, or a send of it outstanding, is passed
    // over: one copy at a time goes to a neighbour, and none once it has it.
    std::erase_if(to, [&](const Uuid& user) {
      return contains(stored.tracking, user) || isUnderwayLocked(stored.messageID, user);
    });
    if (to.empty()) return;
    if (it == propagationList_.end()) {
      storeLocked(stored, payload);  // a list with no room sends the message unstored
      save = true;
    }
    // A neighbour with as many sends outstanding as it may have is passed
    // over for now and kept with the stored entry: it is offered the message
    // once a transaction has ended, and the chain's other targets do not wait
    // for it.
    const std::size_t cap = std::max<std::size_t>(settings_.maxOutstandingSendsPerPeer, 1);
    while (!to.empty() && outstandingSendsLocked(to.front()) >= cap) {
      keepLocked(stored.messageID, {to.front()});
      to.erase(to.begin());
    }
    if (!to.empty()) {
      first = to.front();
      wire = stored;
      wire.tracking.push_back(first);
      ticket = nextTicket_++;
      dispatchGroupPropagation_.enter(ticket);
      transactionID = transactionIdFor(stored.messageID, first, ticket);
      pendingPropagationQueue_[stored.messageID].push_back(PendingSend{first, ticket, transactionID});
      transactions_[transactionID] = stored.messageID;
      delegate = delegate_.lock();
    }
  }
  if (save) saveList();
  if (to.empty()) return;

  armTimeout(stored.messageID, ticket);
  if (delegate) delegate->sendToPeer(wire, payload, first, transactionID);

  to.erase(to.begin());
  waitThenSend(stored, payload, std::move(to));
}

void MeshManager::armTimeout(const Uuid& id, std::uint64_t ticket) {
  std::weak_ptr<MeshManager> weakSelf = weak_from_this();
  env_.mainQueue()->asyncAfter(settings_.sendTimeout, [weakSelf, id, ticket] {
    if (auto self = weakSelf.lock()) self->sendTimedOut(id, ticket);
  });
}

bool MeshManager::isUnderwayLocked(const Uuid& id, const Uuid& userID) const {
  auto it = pendingPropagationQueue_.find(id);
  return it != pendingPropagationQueue_.end() &&
         std::any_of(it->second.begin(), it->second.end(),
                     [&](const PendingSend& send) { return send.userID == userID; });
}

Uuid MeshManager::transactionIdFor(const Uuid& id, const Uuid& userID, std::uint64_t ticket) const {
  // The link's transaction ids never travel; this one only has to differ from
  // every other (message ids, user ids, other sends), whatever this manager's
  // user, message, neighbour and ticket.
  Bytes input;
  input.reserve(56);
  for (const Uuid* part : {&userID_, &id, &userID})
    input.insert(input.end(), part->bytes().begin(), part->bytes().end());
  for (int shift = 56; shift >= 0; shift -= 8) input.push_back(static_cast<std::uint8_t>(ticket >> shift));
  Bytes digest = platform::sha256(input);
  digest.resize(16);
  digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0F) | 0x80);  // version 8: made by this program
  digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3F) | 0x80);  // the variant of RFC 9562
  return *Uuid::fromBytes(digest);
}

void MeshManager::waitThenSend(const VLMessageMetadata& metadata, const Bytes& payload,
                               std::vector<Uuid> to) {
  // The continuation holds the manager weakly: it waits in the manager's own
  // group, so a strong hold would keep a manager whose sends are never
  // reported alive for ever. A chain ends with its manager or when it has no
  // target left; when too many chains wait already, its targets are kept
  // with the stored entry and offered it once a chain may wait again.
  if (to.empty()) return;
  std::weak_ptr<MeshManager> weakSelf = weak_from_this();
  const Uuid id = metadata.messageID;
  bool kept = false;
  {
    std::lock_guard lock(mutex_);
    if (waitingChains_ >= std::max<std::size_t>(settings_.maxWaitingChains, 1)) {
      kept = keepLocked(id, to);
      if (!kept) return;  // the entry has left the list (acknowledged or spent)
    } else {
      ++waitingChains_;
      ++waitingByMessage_[id];
    }
  }
  if (kept) {
    scheduleKept();
    return;
  }
  dispatchGroupPropagation_.notify(env_.globalQueue(),
                                   [weakSelf, tracked = metadata, payload, rest = std::move(to)]() mutable {
                                     auto self = weakSelf.lock();
                                     if (!self) return;
                                     {
                                       std::lock_guard lock(self->mutex_);
                                       --self->waitingChains_;
                                       auto waiting = self->waitingByMessage_.find(tracked.messageID);
                                       if (waiting != self->waitingByMessage_.end() && --waiting->second == 0)
                                         self->waitingByMessage_.erase(waiting);
                                     }
                                     self->send(tracked, payload, std::move(rest));
                                   });
}

bool MeshManager::keepLocked(const Uuid& id, const std::vector<Uuid>& targets) {
  const bool stored =
      std::any_of(propagationList_.begin(), propagationList_.end(),
                  [&](const PropagateMessage& entry) { return entry.metadata.messageID == id; });
  if (!stored) return false;
  auto it = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.id == id; });
  if (it == kept_.end()) it = kept_.insert(kept_.end(), Kept{id, {}});
  for (const Uuid& target : targets) {
    if (!contains(it->targets, target)) it->targets.push_back(target);
  }
  return true;
}

void MeshManager::offerAgainLocked(const Uuid& id, const Uuid& userID) {
  auto it = std::find_if(propagationList_.begin(), propagationList_.end(),
                         [&](const PropagateMessage& entry) { return entry.metadata.messageID == id; });
  if (it == propagationList_.end()) return;
  auto& budget = it->metadata.propagation;
  if (!budget || *budget <= 0) return;  // used up: the next purge drops the entry
  *budget -= 1;
  touchLocked(id);
  keepLocked(id, {userID});
}

void MeshManager::scheduleKept() {
  {
    std::lock_guard lock(mutex_);
    if (keptScheduled_ || kept_.empty()) return;
    keptScheduled_ = true;
  }
  std::weak_ptr<MeshManager> weakSelf = weak_from_this();
  dispatchGroupPropagation_.notify(env_.globalQueue(), [weakSelf] {
    if (auto self = weakSelf.lock()) self->offerKept();
  });
}

void MeshManager::offerKept() {
  std::vector<Kept> kept;
  std::shared_ptr<MeshManagerDataSource> dataSource;
  {
    std::lock_guard lock(mutex_);
    keptScheduled_ = false;
    kept.swap(kept_);
    dataSource = dataSource_.lock();
  }
  if (!dataSource) {
    std::lock_guard lock(mutex_);
    kept_.insert(kept_.begin(), kept.begin(), kept.end());  // waits for a data source
    return;
  }
  const std::vector<Uuid> connected = dataSource->connectedPeers();
  for (const Kept& item : kept) {
    VLMessageMetadata metadata;
    Bytes payload;
    std::vector<Uuid> targets;
    {
      std::lock_guard lock(mutex_);
      auto it =
          std::find_if(propagationList_.begin(), propagationList_.end(),
                       [&](const PropagateMessage& entry) { return entry.metadata.messageID == item.id; });
      if (it == propagationList_.end()) continue;
      // A user no longer reachable is offered the message when it is admitted again.
      for (const Uuid& target : item.targets) {
        if (contains(connected, target) && !contains(it->metadata.tracking, target) &&
            !isUnderwayLocked(item.id, target))
          targets.push_back(target);
      }
      metadata = it->metadata;
      payload = it->payload;
    }
    send(metadata, payload, std::move(targets));
  }
  saveList();
}

std::optional<Uuid> MeshManager::didSendMessage(const Uuid& transactionID) {
  std::optional<Uuid> message;
  std::optional<std::uint64_t> leave;  // the ticket of a send that leaves the wait
  bool stored = false;
  bool kept = false;
  {
    std::lock_guard lock(mutex_);
    kept = !kept_.empty();
    if (auto ended = endLocked(transactionID)) {
      // Only a reported send makes its user one that has the message.
      message = ended->id;
      if (ended->heldTheWait) leave = ended->ticket;
      stored = retrackLocked(ended->id, ended->userID);
    } else if (auto late = takeGivenUpLocked(transactionID)) {
      // A send given up has reached its user after all: the user is tracked,
      // and no longer kept to be offered the message again.
      message = late->id;
      stored = retrackLocked(late->id, late->userID);
    }
  }
  if (leave) dispatchGroupPropagation_.leave(*leave);
  if (stored) saveList();
  // Any transaction that ends (a direct message's too) may have made room in
  // the link for a send that failed at once.
  if (kept) scheduleKept();
  return message;
}

std::optional<MeshManager::Ended> MeshManager::endLocked(const Uuid& transactionID) {
  auto found = transactions_.find(transactionID);
  if (found == transactions_.end()) return std::nullopt;
  const Uuid id = found->second;
  transactions_.erase(found);
  auto it = pendingPropagationQueue_.find(id);
  if (it == pendingPropagationQueue_.end()) return std::nullopt;
  auto send = std::find_if(it->second.begin(), it->second.end(),
                           [&](const PendingSend& s) { return s.transactionID == transactionID; });
  if (send == it->second.end()) return std::nullopt;
  Ended ended{id, send->userID, send->holdsTheWait, send->ticket};
  it->second.erase(send);
  if (it->second.empty()) pendingPropagationQueue_.erase(it);
  return ended;
}

void MeshManager::didFailSendingMessage(const Uuid& transactionID, MeshSendFailure why) {
  std::optional<std::uint64_t> leave;
  {
    std::lock_guard lock(mutex_);
    auto ended = endLocked(transactionID);
    if (!ended) return;
    if (ended->heldTheWait) leave = ended->ticket;
    // A connection that can never carry the message is passed over at no
    // cost: the message stays for the neighbours that can take it, and this
    // one is offered it when it is admitted again (over another connection).
    if (why != MeshSendFailure::cannotCarry) offerAgainLocked(ended->id, ended->userID);
  }
  if (leave) dispatchGroupPropagation_.leave(*leave);
  saveList();
  // A send refused at once would most likely be refused again at once (the
  // link's queue for the user is full, or the message too large for its
  // connection): it is offered again once some transaction has ended, a send
  // was given up or another chain's targets are offered, not in a loop that
  // would spend the budget for nothing.
}

void MeshManager::didDisconnect(const Uuid& userID) {
  std::vector<std::uint64_t> dropped;  // the tickets of the sends that held the wait
  {
    std::lock_guard lock(mutex_);
    for (auto it = pendingPropagationQueue_.begin(); it != pendingPropagationQueue_.end();) {
      std::erase_if(it->second, [&](const PendingSend& send) {
        if (send.userID != userID) return false;
        transactions_.erase(send.transactionID);
        if (send.holdsTheWait) dropped.push_back(send.ticket);
        return true;
      });
      it = it->second.empty() ? pendingPropagationQueue_.erase(it) : std::next(it);
    }
    // The link dropped whatever it held for the user: nothing given up can
    // be reported any more. The user is offered the messages again when it
    // is admitted again.
    givenUp_.erase(userID);
  }
  for (std::uint64_t ticket : dropped) dispatchGroupPropagation_.leave(ticket);
}

void MeshManager::sendTimedOut(const Uuid& id, std::uint64_t ticket) {
  auto find = [&]() -> std::optional<std::pair<Uuid, Uuid>> {  // user and transaction
    const PendingSend* send = findSendLocked(id, ticket);
    if (!send) return std::nullopt;  // reported in time
    return std::pair{send->userID, send->transactionID};
  };
  std::shared_ptr<MeshManagerDelegate> delegate;
  Uuid transactionID;
  {
    std::lock_guard lock(mutex_);
    auto pending = find();
    if (!pending) return;
    transactionID = pending->second;
    delegate = delegate_.lock();
  }
  // A transfer the link still holds is queued or moving: the link's own
  // bounds end it, with a report or with its peer's loss. It stays
  // outstanding to its neighbour (no second copy goes there meanwhile), but
  // it stops holding the wait shared by every chain, so that a slow
  // neighbour never holds up the others. Only a send the link has let go of
  // without either is given up here.
  if (delegate && delegate->isSendUnderway(transactionID)) {
    bool release = false;
    {
      std::lock_guard lock(mutex_);
      if (PendingSend* send = findSendLocked(id, ticket); send && send->holdsTheWait) {
        send->holdsTheWait = false;
        release = true;
      }
    }
    if (release) dispatchGroupPropagation_.leave(ticket);
    armTimeout(id, ticket);
    return;
  }
  bool leave = false;
  {
    std::lock_guard lock(mutex_);
    auto pending = find();
    if (!pending) return;  // reported meanwhile
    const Uuid user = pending->first;
    auto it = pendingPropagationQueue_.find(id);
    std::erase_if(it->second, [&](const PendingSend& s) {
      if (s.ticket != ticket) return false;
      leave = s.holdsTheWait;
      return true;
    });
    if (it->second.empty()) pendingPropagationQueue_.erase(it);
    transactions_.erase(transactionID);
    auto& given = givenUp_[user];
    given.push_back(GivenUp{transactionID, id});
    while (given.size() > std::max<std::size_t>(settings_.maxOutstandingSendsPerPeer, 1)) given.pop_front();
    offerAgainLocked(id, user);
  }
  if (leave) dispatchGroupPropagation_.leave(ticket);
  saveList();
  scheduleKept();
}

MeshManager::PendingSend* MeshManager::findSendLocked(const Uuid& id, std::uint64_t ticket) {
  auto it = pendingPropagationQueue_.find(id);
  if (it == pendingPropagationQueue_.end()) return nullptr;
  auto send = std::find_if(it->second.begin(), it->second.end(),
                           [&](const PendingSend& s) { return s.ticket == ticket; });
  return send == it->second.end() ? nullptr : &*send;
}

std::optional<MeshManager::Ended> MeshManager::takeGivenUpLocked(const Uuid& transactionID) {
  for (auto it = givenUp_.begin(); it != givenUp_.end(); ++it) {
    auto& sends = it->second;
    auto late = std::find_if(sends.begin(), sends.end(),
                             [&](const GivenUp& g) { return g.transactionID == transactionID; });
    if (late == sends.end()) continue;
    Ended ended{late->id, it->first, false, 0};
    sends.erase(late);
    if (sends.empty()) givenUp_.erase(it);
    return ended;
  }
  return std::nullopt;
}

bool MeshManager::retrackLocked(const Uuid& id, const Uuid& userID) {
  for (Kept& k : kept_) {
    if (k.id == id) std::erase(k.targets, userID);
  }
  std::erase_if(kept_, [](const Kept& k) { return k.targets.empty(); });
  auto entry = std::find_if(propagationList_.begin(), propagationList_.end(),
                            [&](const PropagateMessage& e) { return e.metadata.messageID == id; });
  if (entry == propagationList_.end() || contains(entry->metadata.tracking, userID)) return false;
  entry->metadata.tracking.push_back(userID);
  touchLocked(id);
  return true;
}

}  // namespace veltrana
