#pragma once

#include <cstddef>
#include <list>
#include <unordered_map>
#include <vector>

#include "veltrana/platform/types/Uuid.h"

namespace veltrana {

/// A set of ids that remembers the order they came in and keeps at most
/// `limit` of them: inserting past the limit forgets the oldest first.
/// Inserting an id already held changes nothing (not even its age). Not
/// thread-safe; its owner serialises access.
class RecentIdSet {
 public:
  /// `limit` is at least 1.
  explicit RecentIdSet(std::size_t limit);

  std::size_t limit() const { return limit_; }
  std::size_t size() const { return order_.size(); }
  bool contains(const Uuid& id) const { return index_.contains(id); }

  /// False when the id was already held.
  bool insert(const Uuid& id);
  /// False when the id was not held.
  bool erase(const Uuid& id);

  /// Oldest first.
  const std::list<Uuid>& ids() const { return order_; }
  std::vector<Uuid> toVector() const { return {order_.begin(), order_.end()}; }

 private:
  std::size_t limit_;
  std::list<Uuid> order_;  // oldest first
  std::unordered_map<Uuid, std::list<Uuid>::iterator> index_;
};

}  // namespace veltrana
