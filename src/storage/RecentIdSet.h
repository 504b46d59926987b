#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

#include "veltrana/platform/types/Uuid.h"

namespace veltrana {

/// A set of ids that remembers the order they came in and keeps at most
/// `limit` of them: inserting past the limit forgets the oldest first.
/// Inserting an id already held changes nothing (not even its age). Not
/// thread-safe; its owner serialises access.
///
/// The ids are kept in one queue in arrival order, so that walking them in
/// order (every save of the set does) reads memory in sequence; an erased id
/// leaves a gap in the queue until the queue is compacted.
class RecentIdSet {
 public:
  /// `limit` is at least 1.
  explicit RecentIdSet(std::size_t limit);

  std::size_t limit() const { return limit_; }
  std::size_t size() const { return index_.size(); }
  bool contains(const Uuid& id) const { return index_.contains(id); }

  /// False when the id was already held.
  bool insert(const Uuid& id);
  /// False when the id was not held.
  bool erase(const Uuid& id);

  /// Calls `visit` with every id held, oldest first.
  template <class Visit>
  void forEach(Visit&& visit) const {
    for (const Entry& entry : queue_)
      if (entry.held) visit(entry.id);
  }
  std::vector<Uuid> toVector() const;

 private:
  struct Entry {
    Uuid id;
    bool held;
  };
  /// Drops the gaps at the front of the queue.
  void dropLeadingGaps();
  /// Rewrites the queue without gaps once they outnumber the ids held.
  void compactIfSparse();

  std::size_t limit_;
  std::deque<Entry> queue_;                        // oldest first; erased ids stay as gaps (held false)
  std::uint64_t frontSequence_ = 0;                // the sequence number of queue_.front()
  std::unordered_map<Uuid, std::uint64_t> index_;  // held id -> its sequence number
};

}  // namespace veltrana
