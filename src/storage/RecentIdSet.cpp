/*
 * Keeps the set as a deque of entries in arrival order plus a hash index from each held id to its
 * sequence number. An entry's position in the deque is its sequence minus frontSequence_, so every
 * pop at the front must also advance frontSequence_. After each change the front is either a held
 * id or the queue is empty.
 */
#include "storage/RecentIdSet.h"

#include <stdexcept>
#include <utility>

namespace veltrana {

RecentIdSet::RecentIdSet(std::size_t limit) : limit_(limit) {
  if (limit_ == 0) throw std::invalid_argument("RecentIdSet needs a limit of at least one id");
  index_.reserve(limit_ < 4096 ? limit_ : 4096);
}

bool RecentIdSet::insert(const Uuid& id) {
  if (index_.contains(id)) return false;
  // The new id's sequence counts gaps too: with frontSequence_ 10 and 3 entries queued, it gets
  // 13.
  index_.emplace(id, frontSequence_ + queue_.size());
  queue_.push_back({id, true});
  // Dropping leading gaps after each eviction keeps front() a held id, so the next pass erases a
  // real index entry.
  while (index_.size() > limit_) {
    index_.erase(queue_.front().id);
    queue_.pop_front();
    ++frontSequence_;
    dropLeadingGaps();
  }
  return true;
}

bool RecentIdSet::erase(const Uuid& id) {
  auto it = index_.find(id);
  if (it == index_.end()) return false;
  queue_[static_cast<std::size_t>(it->second - frontSequence_)].held = false;
  index_.erase(it);
  dropLeadingGaps();
  compactIfSparse();
  return true;
}

std::vector<Uuid> RecentIdSet::toVector() const {
  std::vector<Uuid> ids;
  ids.reserve(size());
  forEach([&](const Uuid& id) { ids.push_back(id); });
  return ids;
}

void RecentIdSet::dropLeadingGaps() {
  while (!queue_.empty() && !queue_.front().held) {
    queue_.pop_front();
    ++frontSequence_;
  }
}

void RecentIdSet::compactIfSparse() {
  const std::size_t gaps = queue_.size() - index_.size();
  // Rebuilds only once gaps exceed the held ids by more than 64, so small sets are not copied on
  // every erase; sequences restart from frontSequence_.
  if (gaps <= index_.size() + 64) return;
  std::deque<Entry> compacted;
  for (const Entry& entry : queue_) {
    if (!entry.held) continue;
    index_[entry.id] = frontSequence_ + compacted.size();
    compacted.push_back(entry);
  }
  queue_ = std::move(compacted);
}

}  // namespace veltrana
