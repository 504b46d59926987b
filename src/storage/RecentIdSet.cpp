#include "storage/RecentIdSet.h"

#include <stdexcept>

namespace veltrana {

RecentIdSet::RecentIdSet(std::size_t limit) : limit_(limit) {
  if (limit_ == 0) throw std::invalid_argument("RecentIdSet needs a limit of at least one id");
  index_.reserve(limit_ < 4096 ? limit_ : 4096);
}

bool RecentIdSet::insert(const Uuid& id) {
  if (index_.contains(id)) return false;
  order_.push_back(id);
  index_.emplace(id, std::prev(order_.end()));
  while (order_.size() > limit_) {
    index_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

bool RecentIdSet::erase(const Uuid& id) {
  auto it = index_.find(id);
  if (it == index_.end()) return false;
  order_.erase(it->second);
  index_.erase(it);
  return true;
}

}  // namespace veltrana
