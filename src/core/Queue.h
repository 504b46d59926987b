#pragma once

#include <deque>
#include <optional>

#include "veltrana/platform/types/Uuid.h"

namespace veltrana {

/// A first-in first-out list of user ids: the users whose sends of one
/// message are still outstanding. An empty queue and a missing one mean the
/// same. A plain value.
struct Queue {
  std::deque<Uuid> elements;

  /// Appends `userId` at the end.
  void enqueue(const Uuid& userId) { elements.push_back(userId); }

  /// Removes and answers the first user id; nothing when the queue is empty.
  std::optional<Uuid> dequeue() {
    if (elements.empty()) return std::nullopt;
    Uuid first = elements.front();
    elements.pop_front();
    return first;
  }

  bool isEmpty() const { return elements.empty(); }

  friend bool operator==(const Queue&, const Queue&) = default;
};

}  // namespace veltrana
