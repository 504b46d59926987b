#pragma once

#include <cstdint>

#include "veltrana/platform/types/Uuid.h"

namespace veltrana {

/// How a message travels, with one user id.
///
/// | mode                    | when sending, the id is                  | when receiving, the id is |
/// |-------------------------|------------------------------------------|---------------------------|
/// | `p2p(userId)`           | the receiver, a connected user (a user   | the sender                |
/// |                         | who is not connected is reached as mesh) |                           |
/// | `mesh(userId)`          | the receiver, reached over several hops  | the sender                |
/// | `broadcast(senderId)`   | not read (any value will do)             | the user who created it   |
///
/// A plain value; it has no equality of its own (compare `kind()` and `id()`).
class TransmissionMode {
 public:
  enum class Kind : std::uint8_t { p2p = 0, mesh = 1, broadcast = 2 };

  static TransmissionMode p2p(const Uuid& userId) { return {Kind::p2p, userId}; }
  static TransmissionMode mesh(const Uuid& userId) { return {Kind::mesh, userId}; }
  static TransmissionMode broadcast(const Uuid& senderId) { return {Kind::broadcast, senderId}; }

  Kind kind() const { return kind_; }
  /// The user id the case carries.
  const Uuid& id() const { return id_; }

 private:
  TransmissionMode(Kind kind, const Uuid& id) : kind_(kind), id_(id) {}

  Kind kind_;
  Uuid id_;
};

}  // namespace veltrana
